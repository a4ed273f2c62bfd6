// The project's target fields, read from crafted images: every read stays inside the info
// block and the bytes held.
#include "host/startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Header + info + 1 record byte.
std::vector<uint8_t> with_info(const std::vector<uint8_t>& info, uint32_t declared_info = UINT32_MAX) {
  const uint32_t a = declared_info == UINT32_MAX ? uint32_t(info.size()) : declared_info;
  std::vector<uint8_t> v = {0xA5, 0x55, 0xFF, 0x00};
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(a >> (8 * i)));
  v.insert(v.end(), {1, 0, 0, 0});
  v.insert(v.end(), info.begin(), info.end());
  v.push_back(0xF0);
  return v;
}

// 20 bytes, L, L bytes, number, text length, text bytes.
std::vector<uint8_t> info(uint16_t l, uint32_t number, uint16_t t, const std::string& text, size_t pad = 0) {
  std::vector<uint8_t> v(20, 0);
  v.push_back(uint8_t(l));
  v.push_back(uint8_t(l >> 8));
  v.insert(v.end(), l, 0xEE);
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(number >> (8 * i)));
  v.push_back(uint8_t(t));
  v.push_back(uint8_t(t >> 8));
  v.insert(v.end(), text.begin(), text.end());
  v.insert(v.end(), pad, 0);
  return v;
}

// The zero is appended separately because construction from a literal stops at the first zero. The
// result is 12 bytes: 11 letters and the zero.
const std::string ours = std::string("VALDERPLANE") + '\0';

TEST(Target, ReadAndCompared) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint32_t number;   // what sys_program_target reads
    std::string text;  // empty: no text
    int matches;
  };
  const Case cases[] = {
      {"ours", with_info(info(0, 0x10002, 12, ours)), 0x10002, "VALDERPLANE", 1},
      {"ours after extra bytes", with_info(info(5, 0x10002, 12, ours)), 0x10002, "VALDERPLANE", 1},
      {"other number", with_info(info(0, 0x10003, 12, ours)), 0x10003, "VALDERPLANE", 0},
      {"other text", with_info(info(0, 0x10002, 6, std::string("OTHER") + '\0')), 0x10002, "OTHER", 0},
      {"longer text", with_info(info(0, 0x10002, 13, std::string("VALDERPLANEX") + '\0')), 0x10002,
       "VALDERPLANEX", 0},
      {"empty text passes", with_info(info(0, 0x10003, 0, "", 1)), 0x10003, "", 1},
      {"number 0 passes", with_info(info(0, 0, 6, std::string("OTHER") + '\0')), 0, "OTHER", 1},
      {"text without its zero", with_info(info(0, 0x10002, 11, "VALDERPLANE")), 0x10002, "VALDERPLANE", 1},
      {"no info", with_info({}), 0, "", 1},
      {"info too short for L", with_info(std::vector<uint8_t>(21, 0)), 0, "", 1},
      {"fields absent when A equals L + 28", with_info(info(0, 0x10003, 0, "")), 0, "", 1},
      {"text runs past the info", with_info(info(0, 0x10002, 200, ours)), 0x10002, "", 0},
      {"L runs past the info", with_info([] {
         auto v = info(0, 0x10002, 12, ours);
         v[20] = 0xFF;
         v[21] = 0xFF;
         return v;
       }()),
       0, "", 1},
      {"info length past the image", with_info(info(0, 0x10002, 12, ours), 5000), 0, "", 1},
      {"info length near 4 GiB", with_info(info(0, 0x10002, 12, ours), 0xFFFFFFF8u), 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint8_t* text = reinterpret_cast<const uint8_t*>(1);
    uint32_t len = 99, number = 99;
    sys_program_target(c.image.data(), uint32_t(c.image.size()), &text, &len, &number);
    EXPECT_EQ(number, c.number);
    if (c.text.empty()) {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(len, 0u);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), len), c.text);
      EXPECT_GE(text, c.image.data());
      EXPECT_LE(text + len, c.image.data() + c.image.size());
    }
    EXPECT_EQ(sys_target_matches(c.image.data(), uint32_t(c.image.size())), c.matches);
  }
}

TEST(Target, ProgramInfoBoundedByTheImage) {
  auto img = with_info(info(0, 0x10002, 12, ours));
  sys_image = img.data();
  sys_image_size = uint32_t(img.size());
  uint32_t len = 0;
  uint8_t* p = nullptr;
  EXPECT_EQ(sys_program_info(&len, &p), 0);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(p, img.data() + 12);

  auto lying = with_info(info(0, 0x10002, 12, ours), 5000);
  sys_image = lying.data();
  sys_image_size = uint32_t(lying.size());
  len = 7;
  p = nullptr;
  EXPECT_EQ(sys_program_info(&len, &p), 0);
  EXPECT_EQ(len, 7u);  // nothing set
  EXPECT_EQ(p, nullptr);

  sys_image = nullptr;
  sys_image_size = 0;
  EXPECT_EQ(sys_program_info(&len, &p), 0);
  EXPECT_EQ(len, 7u);
}

}  // namespace
