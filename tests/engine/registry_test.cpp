/*
 * Tests the type registry through its public calls, and the three fixed values of fb_get_target.
 * registered_codes turns an iterator walk into a list of codes in registration order, which the
 * tests compare with expected_order or with the lists that read_table parses from the registration
 * source. The registry is shared by the whole process, so the fixture empties it around each test.
 */
#include "engine/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The fixed registration order of the program's 89 type codes.
const uint8_t expected_order[] = {
    0x64, 0x01, 0x02, 0x68, 0x6e, 0x69, 0x6d, 0x78, 0x6c, 0x77, 0x6b, 0x6a, 0x12, 0x13, 0x75,
    0x76, 0x03, 0x05, 0x06, 0x09, 0x0a, 0x0b, 0x67, 0x65, 0x66, 0x79, 0x07, 0x08, 0x0c, 0x0d,
    0x0e, 0x0f, 0x10, 0x11, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1c, 0x1b, 0x1d, 0x04,
    0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x31, 0x27, 0x28, 0x29, 0x2a, 0x2b,
    0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x6f, 0x70, 0x71, 0x72, 0x73, 0x74, 0x82, 0x83, 0x84, 0x86,
    0x89, 0x8a, 0x8b, 0x88, 0x85, 0x87, 0x8c, 0x8d, 0x8e, 0x8f, 0x90, 0x91, 0x92, 0x93};
// Entries are single bytes, so the size is the number of codes; dropping or adding one by mistake
// stops the build.
static_assert(sizeof(expected_order) == 89);

// Keeps the low byte of type_code, the part that lookup compares.
std::vector<uint8_t> registered_codes() {
  std::vector<uint8_t> codes;
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it)) {
    codes.push_back(static_cast<uint8_t>(fb_iter_type(it)->type_code));
  }
  return codes;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { fb_types_clear(); }
  void TearDown() override { fb_types_clear(); }
};

TEST_F(Registry, EmptyRegistryYieldsNothing) {
  fb_iter it = fb_types_begin();
  EXPECT_EQ(it.ptr, nullptr);
  EXPECT_TRUE(fb_types_end(&it));
  EXPECT_EQ(fb_find_type(0x05), nullptr);
}

// descs is static because the registry holds pointers to it until TearDown, which runs after the
// body has returned. The five descriptors beyond the capacity must be dropped without disturbing
// the earlier ones.
TEST_F(Registry, RefusesTheHundredAndFirst) {
  static fb_type_desc descs[fb_registry_capacity + 5];
  for (unsigned i = 0; i < std::size(descs); ++i) {
    descs[i] = fb_type_desc{};
    descs[i].type_code = i;
    fb_register_type(&descs[i]);
  }
  EXPECT_EQ(fb_types_count(), fb_registry_capacity);
  std::vector<uint8_t> codes = registered_codes();
  ASSERT_EQ(codes.size(), fb_registry_capacity);
  for (unsigned i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i);
  // next past the end is zero-filled
  fb_iter last{const_cast<fb_type_desc*>(&descs[99]), 99};
  fb_iter past = fb_types_next(&last);
  EXPECT_EQ(past.ptr, nullptr);
  EXPECT_EQ(past.index, 0);
}

// 0x105 and 0x05 share the low byte 0x05, so a and b compete and a wins by coming first. c,
// registered before both, shows that lookup really matches codes.
TEST_F(Registry, FirstRegistrationOfACodeWinsLookup) {
  static fb_type_desc a{}, b{}, c{};
  a.type_code = 0x105;  // only the low byte counts
  b.type_code = 0x05;
  c.type_code = 0x06;
  fb_register_type(&c);
  fb_register_type(&a);
  fb_register_type(&b);
  EXPECT_EQ(fb_find_type(0x05), &a);
  EXPECT_EQ(fb_find_type(0x06), &c);
  EXPECT_EQ(fb_find_type(0x07), nullptr);
}

TEST_F(Registry, AllTypesFollowTheFixedOrder) {
  fb_register_all_types();
  std::vector<uint8_t> codes = registered_codes();
  ASSERT_LE(codes.size(), sizeof(expected_order));
  // Every registered code appears once, in the fixed order.
  size_t pos = 0;
  // pos only moves forward, so a repeated or swapped code runs it to the end and fails. Skipped
  // entries are allowed: 0x64 then 0x02 steps over 0x01 and leaves pos at 3.
  for (uint8_t code : codes) {
    while (pos < sizeof(expected_order) && expected_order[pos] != code) ++pos;
    ASSERT_LT(pos, sizeof(expected_order)) << "code 0x" << std::hex << int(code) << " out of order";
    ++pos;
  }
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it)) {
    EXPECT_EQ(fb_iter_type(it)->reserved, 0u);
    EXPECT_NE(fb_iter_type(it)->create, nullptr);
    EXPECT_NE(fb_iter_type(it)->exec, nullptr);
  }
}

// The registration table's lines: every line names its codes in a comment; enabled lines are
// calls, a line commented out is a module left out of the table.
struct table_lines {
  std::vector<uint8_t> all;
  std::vector<uint8_t> enabled;
};

// Without the variable or the file both lists stay empty, and the comparison with expected_order
// then fails instead of passing unnoticed.
table_lines read_table() {
  table_lines t;
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  if (src == nullptr) return t;
  std::ifstream in(std::string(src) + "/types/register_all.cpp");
  // Group 1 matches on a commented-out line; group 2 holds one or more lower-case codes, so "0x65
  // 0x66" yields two entries.
  const std::regex line(R"(^\s*(//\s*)?fb_\w+_register\(\);\s*//\s*((0x[0-9a-f]{2}\s*)+)$)");
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const bool enabled = !m[1].matched;
    std::string codes = m[2];
    for (size_t at = codes.find("0x"); at != std::string::npos; at = codes.find("0x", at + 2)) {
      const uint8_t code = static_cast<uint8_t>(std::stoul(codes.substr(at + 2, 2), nullptr, 16));
      t.all.push_back(code);
      if (enabled) t.enabled.push_back(code);
    }
  }
  return t;
}

TEST_F(Registry, TableHoldsTheFixedOrderAndRegistersItsEnabledLines) {
  const table_lines t = read_table();
  EXPECT_EQ(t.all, std::vector<uint8_t>(std::begin(expected_order), std::end(expected_order)));
  fb_register_all_types();
  EXPECT_EQ(registered_codes(), t.enabled);
}

TEST(Target, AlwaysTheSameThreeValues) {
  // The second pass starts from cleared variables, so values left from the first cannot satisfy
  // it.
  for (int i = 0; i < 2; ++i) {
    const char* id = nullptr;
    uint32_t version = 0;
    uint16_t revision = 0;
    EXPECT_EQ(fb_get_target(&id, &version, &revision), 0);
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id, "VALDERPLANE");
    EXPECT_EQ(version, 0x10002u);
    EXPECT_EQ(revision, 1u);
  }
}

}  // namespace
