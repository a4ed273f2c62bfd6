// The program fuzz target's seeds load with the program's own types, and every block of them
// is created (a module that refused a well-formed record would leave it out).
#include <gtest/gtest.h>

#include <string>

#include "engine/instance.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "loader_seeds.h"

namespace {

TEST(ProgramSeeds, EveryBlockOfEverySeedIsCreated) {
  fb_types_clear();
  fb_register_all_types();
  auto seeds = engine_test::program_seed_images();
  ASSERT_EQ(seeds.size(), 5u);
  for (const auto& [name, bytes] : seeds) {
    std::vector<uint8_t> img = bytes;
    // The block records of the top level and of the definitions, by their codes.
    std::vector<uint8_t> codes;
    for (size_t at = 12 + 3; at + 3 < img.size(); ++at) {
      if (img[at] == 0xF1 && at + 3 < img.size() && img[at + 1] >= 6 && img[at + 2] == 0)
        codes.push_back(img[at + 3]);
    }
    unsigned registered = 0;
    for (uint8_t c : codes) registered += fb_find_type(c) != nullptr ? 1 : 0;
    ASSERT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0) << name;
    const fb_instance_table* t = fb_get_instance_capacity();
    std::string missing;
    for (uint8_t c : codes) {
      if (fb_find_type(c) == nullptr) continue;
      bool found = false;
      for (uint32_t i = 0; i < t->created && !found; ++i)
        found = (t->entries[i]->desc->type_code & 0xFF) == c;
      if (!found) missing += " " + std::to_string(c);
    }
    EXPECT_EQ(missing, "") << name << ": registered codes not created";
    if (name != "composites") {
      EXPECT_EQ(t->created, registered) << name;
    }
  }
  fb_reset_program();
  fb_types_clear();
}

}  // namespace
