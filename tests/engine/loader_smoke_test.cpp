#include <gtest/gtest.h>

#include "engine/loader.h"
#include "test_types.h"

namespace {

using namespace engine_test;

// The minimal image: a system block (id 1), a task block (id 2) and a summing block (id 3),
// with parameter 1 of the system block. System and task types are not registered here: they
// are skipped, the summing block is created.
const char* minimal_image =
    "A5 55 FF 00 00 00 00 00 35 00 00 00"
    "F0 23 00  F1 0C 00 64 00 01 00 E8 03 00 00 00 00 00 00"
    "          F1 07 00 6F 00 02 00 64 00 01"
    "          F1 07 00 05 00 03 00 00 00 01"
    "F4 0C 00  F5 0A 01 00 01 00 01 03 02 00 00 00";

// A composite of type 1 (id 5) whose definition holds terminals 10 (in 1) and 11 (out 1) and
// a link 10.1 -> 11.1.
const char* composite_image =
    "A5 55 FF 00 00 00 00 00 3B 00 00 00"
    "F0 0A 00 F1 07 00 67 00 05 00 64 00 01"
    "F6 2B 00 F7 28 00 01  F0 14 00 F1 07 00 65 00 0A 00 00 00 01 F1 07 00 66 00 0B 00 00 00 01"
    "                      F2 0D 00 F3 0B 01 00 0A 00 01 0B 00 01 00 00 00";

class LoaderSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_types();
    clear_logs();
  }
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
};

TEST_F(LoaderSmoke, MinimalImageBuildsItsKnownBlock) {
  std::vector<uint8_t> img = hex(minimal_image);
  ASSERT_EQ(img.size(), 65u);
  ASSERT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0);
  const fb_instance_table* t = fb_get_instance_capacity();
  ASSERT_EQ(t->created, 1);
  fb_instance* sum = t->entries[0];
  EXPECT_EQ(sum->block_id, 3);
  EXPECT_EQ(sum->period, 0);
  EXPECT_EQ(reinterpret_cast<probe_inst*>(sum)->cfg, 1);
  // The parameter belongs to the unregistered system block: dropped.
  EXPECT_EQ(fb_get_param_table()->capacity, 0);
}

TEST_F(LoaderSmoke, CompositeGetsItsChildrenAndInnerLink) {
  std::vector<uint8_t> img = hex(composite_image);
  ASSERT_EQ(img.size(), 12u + 0x3B);
  ASSERT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0);
  const fb_instance_table* t = fb_get_instance_capacity();
  ASSERT_EQ(t->created, 3);
  auto* comp = reinterpret_cast<composite_inst*>(t->entries[0]);
  EXPECT_EQ(comp->head.hdr.block_id, 5);
  EXPECT_EQ(comp->head.first_child, t->entries[1]);
  EXPECT_EQ(t->entries[1]->block_id, 10);
  EXPECT_EQ(t->entries[1]->parent, &comp->head.hdr);
  EXPECT_EQ(t->entries[2]->block_id, 11);
  ASSERT_EQ(fb_get_link_table()->capacity, 1);
  EXPECT_EQ(t->entries[1]->out_count, 1);
  EXPECT_EQ(t->entries[2]->in_count, 1);
  EXPECT_EQ(fb_find_link_by_id(1), nullptr);  // inside a composite: never found
}

}  // namespace

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "loader_seeds.h"

namespace {

// The fuzzer's seeds must be images that load, or the fuzzer starts from refused inputs only.
TEST(LoaderSeeds, EverySeedLoads) {
  engine_test::register_test_types();
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::filesystem::path dir = std::filesystem::path(src) / "tests/fuzz/corpus/fuzz_loader";
  unsigned n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0) << entry.path();
    EXPECT_GT(fb_get_instance_capacity()->created, 0) << entry.path();
    ++n;
  }
  EXPECT_GE(n, 4u);
  for (const auto& [name, bytes] : engine_test::loader_seed_images()) {
    std::vector<uint8_t> img = bytes;
    EXPECT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0) << name;
    EXPECT_GT(fb_get_link_table()->capacity, 1) << name;
  }
  fb_reset_program();
  fb_types_clear();
}

}  // namespace
