// Every type of the block library through the real loader: a block record one byte shorter
// than its type fields creates no instance; a full record creates one with the state words
// its type uses; the descriptors leave the optional slots empty.
#include "blocks/harness.h"

using namespace blockbench;

namespace {

struct type_case {
  uint8_t code;
  uint8_t type_data;  // bytes of type data from byte 6
  uint8_t words;      // state words of an instance
};

const type_case all_types[] = {
    {0x05, 1, 1}, {0x04, 1, 1}, {0x06, 1, 1}, {0x07, 1, 1},  {0x28, 0, 1}, {0x25, 1, 1}, {0x14, 1, 1},
    {0x2a, 1, 2}, {0x0c, 1, 1}, {0x0d, 1, 1}, {0x2c, 1, 1},  {0x10, 0, 2}, {0x1e, 0, 1}, {0x11, 0, 1},
    {0x0f, 0, 1}, {0x0e, 0, 1}, {0x09, 1, 1}, {0x29, 40, 1}, {0x17, 0, 1}, {0x22, 0, 1}, {0x0b, 2, 1},
    {0x15, 0, 1}, {0x23, 2, 2}, {0x24, 1, 2}, {0x31, 0, 1},  {0x26, 0, 1}, {0x1c, 0, 1}, {0x19, 0, 1},
    {0x2f, 1, 1}, {0x2d, 0, 1}, {0x2e, 1, 1}, {0x0a, 1, 2},  {0x16, 1, 2}, {0x08, 0, 2}, {0x27, 0, 2},
    {0x1f, 0, 3}, {0x20, 0, 4}, {0x21, 0, 4}, {0x1d, 0, 3},  {0x30, 0, 2}, {0x2b, 0, 1}, {0x1a, 1, 3},
    {0x18, 2, 1}, {0x1b, 1, 2},
};

TEST(BlockTypes, FortyFourTypesAreRegistered) {
  { bench warm_up(config{0x15, {}, {}}); }  // the bench registers the program's types
  int found = 0;
  for (const auto& t : all_types) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(t.code));
    const fb_type_desc* d = fb_find_type(t.code);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->link_accept, nullptr);
    EXPECT_EQ(d->pin_filter, nullptr);
    EXPECT_EQ(d->reserved, 0u);
    ++found;
  }
  EXPECT_EQ(found, 44);
}

TEST(BlockTypes, RecordLengthDecidesCreation) {
  for (const auto& t : all_types) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(t.code));
    config full{t.code, {}, {}};
    if (t.type_data) full.data = {imgb::raw(std::vector<uint8_t>(t.type_data, 0))};
    {
      bench b(full);
      ASSERT_TRUE(b.loaded);
      EXPECT_EQ(b.dut->word_count, t.words);
      EXPECT_TRUE(b.first_run());
      for (uint8_t n = 2; n <= t.words; ++n) EXPECT_EQ(b.word(n), 0u) << "word " << int(n);
    }
    if (t.type_data) {
      config cut = full;
      cut.size = uint16_t(6 + t.type_data - 1);
      bench b(cut);
      EXPECT_EQ(b.dut, nullptr);
    }
  }
}

}  // namespace
