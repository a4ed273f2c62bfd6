#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Laid out as u8, u16, u32, f32 (1 + 2 + 4 + 4 = 11 bytes): 34 12 reads as 0x1234, and the last
// four bytes form 0x3F800000, which is 1.0f.
const uint8_t sample[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F};

TEST(BytesReader, ReadsLittleEndianInOrder) {
  bytes_reader r(sample, sizeof sample);
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  float f = 0;
  ASSERT_TRUE(r.u8(a));
  ASSERT_TRUE(r.u16(b));
  ASSERT_TRUE(r.u32(c));
  ASSERT_TRUE(r.f32(f));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0x12345678u);
  EXPECT_EQ(f, 1.0f);
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.ok);
}

// Each read asks for more than is left: it fails, does not move, and the reader stays failed.
TEST(BytesReader, ShortReadFailsWithoutMovingAndSticks) {
  struct Case {
    uint32_t avail;
    const char* what;
  };
  const Case cases[] = {{0, "u8"},     {1, "u16"},    {3, "u32"},    {3, "f32"},  {7, "u64"},
                        {1, "u16_be"}, {2, "u32_be"}, {4, "bytes5"}, {4, "skip5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes_reader r(sample, c.avail);
    std::string w = c.what;
    uint8_t u8v;
    uint16_t u16v;
    uint32_t u32v;
    uint64_t u64v;
    float f;
    uint8_t out[5];
    bool got = w == "u8"       ? r.u8(u8v)
               : w == "u16"    ? r.u16(u16v)
               : w == "u32"    ? r.u32(u32v)
               : w == "f32"    ? r.f32(f)
               : w == "u64"    ? r.u64(u64v)
               : w == "u16_be" ? r.u16_be(u16v)
               : w == "u32_be" ? r.u32_be(u32v)
               : w == "bytes5" ? r.bytes(out, 5)
                               : r.skip(5);
    EXPECT_FALSE(got);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_FALSE(r.ok);
    // Once failed, even a read that would fit is refused.
    if (c.avail > 0) {
      EXPECT_FALSE(r.u8(u8v));
    }
    EXPECT_EQ(r.left(), 0u);
  }
}

TEST(BytesReader, BigEndianAndSignedReads) {
  const uint8_t d[] = {0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFE, 0xFF};
  bytes_reader r(d, sizeof d);
  uint16_t a;
  uint32_t b;
  int8_t c;
  int16_t e;
  ASSERT_TRUE(r.u16_be(a));
  ASSERT_TRUE(r.u32_be(b));
  ASSERT_TRUE(r.i8(c));
  ASSERT_TRUE(r.i16(e));
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0xDEADBEEFu);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(e, -2);
}

TEST(BytesReader, Text16TableCutsAtZeroAndRefusesOverlongLength) {
  struct Case {
    std::vector<uint8_t> data;
    bool ok;
    std::string text;
    uint32_t pos_after;
  };
  const Case cases[] = {
      {{3, 0, 'a', 'b', 'c'}, true, "abc", 5},
      {{4, 0, 'a', 'b', 0, 0}, true, "ab", 6},  // zero-terminated within the length
      {{0, 0}, true, "", 2},                    // empty text
      {{5, 0, 'a', 'b', 'c'}, false, "", 0},    // length beyond the data
      {{3}, false, "", 0},                      // length itself cut
  };
  for (const auto& c : cases) {
    bytes_reader r(c.data.data(), uint32_t(c.data.size()));
    std::string_view s;
    EXPECT_EQ(r.text16(s), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(s), c.text);
    }
    EXPECT_EQ(r.pos, c.pos_after);
  }
}

TEST(BytesReader, NullDataReadsNothing) {
  bytes_reader r(nullptr, 100);
  uint8_t v;
  EXPECT_EQ(r.left(), 0u);
  EXPECT_FALSE(r.u8(v));
}

TEST(BytesWriter, RoundTripsThroughReader) {
  bytes_writer w;
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708ull);
  w.i32(-5);
  w.f32(2.5f);
  w.f64(-0.125);
  w.u16_be(0xCAFE);
  w.u32_be(0x01020304);
  ASSERT_TRUE(w.text16("hello"));
  w.bytes(nullptr, 2);

  bytes_reader r(w.data(), w.size());
  uint8_t a;
  uint16_t b, h;
  uint32_t c, i;
  uint64_t d;
  int32_t e;
  float f;
  double g;
  std::string_view t;
  uint8_t z[2];
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.i32(e) && r.f32(f) && r.f64(g) &&
              r.u16_be(h) && r.u32_be(i) && r.text16(t) && r.bytes(z, 2));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(a, 0xAB);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 0x0102030405060708ull);
  EXPECT_EQ(e, -5);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(g, -0.125);
  EXPECT_EQ(h, 0xCAFE);
  EXPECT_EQ(i, 0x01020304u);
  EXPECT_EQ(t, "hello");
  EXPECT_EQ(z[0] | z[1], 0);
  // Byte order on the wire.
  EXPECT_EQ(w.buf[1], 0x34);
  EXPECT_EQ(w.buf[2], 0x12);
}

TEST(BytesWriter, PatchInsideOnlyAndOverlongTextRefused) {
  bytes_writer w;
  w.u16(0);
  w.u8(7);
  EXPECT_TRUE(w.patch_u16(0, 0xBEEF));
  EXPECT_EQ(w.buf[0], 0xEF);
  EXPECT_EQ(w.buf[1], 0xBE);
  EXPECT_TRUE(w.patch_u16_be(1, 0x0102));
  EXPECT_EQ(w.buf[1], 0x01);
  EXPECT_EQ(w.buf[2], 0x02);
  EXPECT_FALSE(w.patch_u16(2, 1));  // would run past the end
  EXPECT_FALSE(w.patch_u32(0, 1));
  EXPECT_FALSE(w.patch_u16(0xFFFFFFFFu, 1));
  EXPECT_EQ(w.size(), 3u);

  std::string big(70000, 'x');
  EXPECT_FALSE(w.text16(big));
  EXPECT_EQ(w.size(), 3u);
}

}  // namespace
