// The dump and the engine's loader read the same bytes the same way: an image the dump finds
// well formed loads, an image whose structure it reports as a fault is refused, and both see
// the same target.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "tools/image_builder.h"

namespace {

// Builds the smallest image the cases start from. The order of calls matters: the cases reach the
// sections by position, with blocks at records[0], links at records[1] and params at records[2].
imgb::image minimal() {
  imgb::image img;
  img.blocks({{.type = 0x64, .id = 1, .period = 1000, .data = {imgb::text(""), imgb::u16(0), imgb::u16(0)}},
              {.type = 0x6f, .id = 2, .period = 100, .data = {imgb::u8(1)}},
              {.type = 0x05, .id = 3, .data = {imgb::u8(1)}}});
  // The link runs from block 3 back to itself, output 1 to input 2, so both ends name a block that
  // exists.
  img.links({{.id = 1, .src = 3, .src_out = 1, .dst = 3, .dst_in = 2}});
  img.params({imgb::param_uint(1, 1, 1, 2)});
  return img;
}

class DumpAndLoader : public ::testing::Test {
 protected:
  void SetUp() override { fb_types_clear(); }
  // Runs even when an ASSERT leaves the test body early, so a loaded program does not reach the
  // next test.
  void TearDown() override { fb_reset_program(); }
};

TEST_F(DumpAndLoader, AgreeOnWhatIsWellFormed) {
  struct Case {
    const char* name;
    imgb::image img;
    bool loads;
  };
  // Each call edits a fresh minimal image, so a change made for one case cannot leak into another.
  auto edit = [](auto f) {
    imgb::image i = minimal();
    f(i);
    return i;
  };
  imgb::composite_def def(1);
  def.blocks({{.type = 0x65, .id = 10, .data = {imgb::u8(1)}}});
  def.raw(0xF9, {1, 2, 3});
  // Position decides whether a tag is a fault: 0xF8 as a top-level record still loads, but the
  // same tag on an entry inside the blocks section is refused. The info length 0xFFFFFFF8 is 8
  // below 2^32, so adding 8 or more to it in 32 bits wraps to a small number that would pass a
  // plain bounds check.
  const Case cases[] = {
      {"minimal", minimal(), true},
      {"with target and library", edit([&](imgb::image& i) {
         i.target = imgb::target_info{};
         i.library({def});
       }),
       true},
      {"unknown top-level tag", edit([](imgb::image& i) {
         i.raw(0xF8, {1, 2});
       }),
       true},
      {"bad magic", edit([](imgb::image& i) { i.magic = 0x00FF55A4; }), false},
      {"records length 0", edit([](imgb::image& i) { i.records_length = 0; }), false},
      {"records length past the bytes", edit([](imgb::image& i) { i.records_length = 200; }), false},
      {"info length wraps", edit([](imgb::image& i) { i.info_length = 0xFFFFFFF8; }), false},
      {"section past the records", edit([](imgb::image& i) { i.records[1].declared_length = 20; }), false},
      {"wrong tag in blocks", edit([](imgb::image& i) { i.records[0].blocks[1].tag = 0xF8; }), false},
      {"block past its section", edit([](imgb::image& i) { i.records[0].declared_length = 20; }), false},
      {"wrong tag in links", edit([](imgb::image& i) { i.records[1].links[0].tag = 0xF5; }), false},
      {"link length 12", edit([](imgb::image& i) { i.records[1].links[0].length = 12; }), false},
      {"param length 9", edit([](imgb::image& i) { i.records[2].params[0].length = 9; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.img.bytes();
    ASSERT_FALSE(bytes.empty());
    std::string text;
    const int rc = imgb::dump(bytes.data(), bytes.size(), text);
    // The two sides signal a fault differently, 1 from the dump and -1 from the loader, so the one
    // flag is mapped separately for each.
    EXPECT_EQ(rc, c.loads ? 0 : 1) << text;
    EXPECT_EQ(fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())), c.loads ? 0 : -1) << text;
    // TearDown runs once per test, not per case, so the program is dropped here before the next
    // image loads.
    fb_reset_program();
  }
}

TEST_F(DumpAndLoader, AgreeOnTheTarget) {
  struct Case {
    const char* name;
    std::vector<uint8_t> info;
    int present;  // fb_read_target: 1 present, 0 absent, -1 malformed
    const char* dump_line;
  };
  // Twenty zero bytes come first, so the bytes a case passes start at offset 20 of the info.
  std::vector<uint8_t> head(20, 0);
  auto info = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> v = head;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // Offset 20 holds the 16-bit count of extra bytes, low byte first. With a count of 0 the number
  // takes offsets 22 to 25, the text length 26 and 27, and the text starts at 28. An info of
  // exactly 28 bytes counts as having no target, while one more byte, even 0xAA with text length
  // 0, makes it present.
  const Case cases[] = {
      {"runtime's target", info({0, 0, 2, 0, 1, 0, 3, 0, 'V', 'X', 0}), 1, "text \"VX\" (another target)"},
      {"no text", info({0, 0, 2, 0, 1, 0, 0, 0, 0xAA}), 1, "text length 0, no text"},
      {"ends at the text length", info({0, 0, 2, 0, 1, 0, 0, 0}), 0,
       "no target fields (the info ends before them)"},
      {"short info", std::vector<uint8_t>(21, 0), 0, "no target fields (the info is shorter than 22 bytes)"},
      {"extra past the info", info({40, 0, 1, 2, 3}), 0,
       "no target fields (the 40 extra bytes run past the info)"},
      {"text without zero", info({0, 0, 2, 0, 1, 0, 2, 0, 'A', 'B'}), -1, "no terminating zero"},
      {"text past the info", info({0, 0, 2, 0, 1, 0, 9, 0, 'A', 0}), -1, "runs past the info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imgb::image img = minimal();
    img.info = c.info;
    std::vector<uint8_t> bytes = img.bytes();
    uint32_t number = 0;
    const char* text = nullptr;
    EXPECT_EQ(fb_read_target(bytes.data(), static_cast<uint32_t>(bytes.size()), &number, &text), c.present);
    std::string out;
    // An absent target is not a fault: only -1 makes the dump return 1.
    EXPECT_EQ(imgb::dump(bytes.data(), bytes.size(), out), c.present < 0 ? 1 : 0) << out;
    EXPECT_NE(out.find(c.dump_line), std::string::npos) << out;
    if (c.present == 1) {
      // Bytes 2, 0, 1, 0 read low byte first give 0x00010002.
      EXPECT_EQ(number, 0x10002u);
    }
  }
  // The cases above use handwritten bytes; this part checks that a target written by the builder
  // reads back with the same number and text.
  imgb::image own = minimal();
  own.target = imgb::target_info{};
  std::vector<uint8_t> bytes = own.bytes();
  uint32_t number = 0;
  const char* text = nullptr;
  ASSERT_EQ(fb_read_target(bytes.data(), static_cast<uint32_t>(bytes.size()), &number, &text), 1);
  EXPECT_EQ(number, imgb::target_number);
  EXPECT_STREQ(text, imgb::target_text);
}

}  // namespace
