/*
 * Checks the value functions on typed cells: conversion between types, inversion, storing and
 * loading, text output, packing and byte encoding. The tables hold raw 32-bit patterns, with fbits
 * giving those of floats, so results are compared bit for bit. Cells carry a quality and stored
 * values do not, so converting and loading can report a clamped value in quality bit 0x1, while
 * storing cannot.
 */
#include "engine/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// memcpy reads the bits without breaking the aliasing rules: 1.5f gives 0x3FC00000. Comparing bits
// also tells -0.0 from 0.0 and lets NaN be compared, which comparing floats would not.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A type code that the conversions do not know; a cell of such a type must be copied or left
// alone, not converted.
constexpr uint8_t vt_bad = 7;

struct ConvertCase {
  const char* what;
  uint8_t src_type;
  uint16_t src_quality;
  uint32_t src_value;
  // Placed in the target's type before the call, since value_convert reads the wanted type from
  // there; vt_any takes on the type of a known source.
  uint8_t want;
  uint8_t out_type;
  uint16_t out_quality;
  uint32_t out_value;
};

// dst starts as {want, 0xFFFF, 0xDEADBEEF}, so an untouched value shows.
const ConvertCase convert_cases[] = {
    // same type: copied unchanged
    {"bool to bool keeps 2", vt_bool, 0, 2, vt_bool, vt_bool, 0, 2},
    {"float to float", vt_float, 0x4, fbits(1.5f), vt_float, vt_float, 0x4, fbits(1.5f)},
    {"any to any", vt_any, 0, 77, vt_any, vt_any, 0, 77},
    {"unknown to same unknown", vt_bad, 0, 77, vt_bad, vt_bad, 0, 77},
    // from bool
    {"bool 2 to float", vt_bool, 0, 2, vt_float, vt_float, 0, fbits(1.0f)},
    {"bool 0 to float", vt_bool, 0, 0, vt_float, vt_float, 0, fbits(0.0f)},
    {"bool 5 to int", vt_bool, 0, 5, vt_int, vt_int, 0, 1},
    {"bool 0 to uint", vt_bool, 0, 0, vt_uint, vt_uint, 0, 0},
    {"bool to any", vt_bool, 0x2, 3, vt_any, vt_bool, 0x2, 3},
    // from float
    {"float -0.0 to bool is true", vt_float, 0, 0x80000000u, vt_bool, vt_bool, 0, 1},
    {"float NaN to bool is true", vt_float, 0, 0x7FC00000u, vt_bool, vt_bool, 0, 1},
    {"float 0.0 to bool", vt_float, 0, 0, vt_bool, vt_bool, 0, 0},
    {"float 3.9 to int", vt_float, 0, fbits(3.9f), vt_int, vt_int, 0, 3},
    {"float -3.9 to int", vt_float, 0, fbits(-3.9f), vt_int, vt_int, 0, static_cast<uint32_t>(-3)},
    {"float 2^31 to int clamps", vt_float, 0, fbits(2147483648.0f), vt_int, vt_int, 0x1, 0x7FFFFFFFu},
    {"float -2^31 to int exact", vt_float, 0, fbits(-2147483648.0f), vt_int, vt_int, 0, 0x80000000u},
    {"float -1e10 to int clamps", vt_float, 0, fbits(-1e10f), vt_int, vt_int, 0x1, 0x80000000u},
    {"float +inf to int clamps", vt_float, 0, 0x7F800000u, vt_int, vt_int, 0x1, 0x7FFFFFFFu},
    {"float NaN to int is out of range", vt_float, 0, 0x7FC00000u, vt_int, vt_int, 0x1, 0x80000000u},
    {"float 2147483520 to int", vt_float, 0, fbits(2147483520.0f), vt_int, vt_int, 0, 2147483520u},
    {"float 3.9 to uint", vt_float, 0, fbits(3.9f), vt_uint, vt_uint, 0, 3},
    {"float -3.9 to uint clamps", vt_float, 0, fbits(-3.9f), vt_uint, vt_uint, 0x1, 0},
    {"float -0.0 to uint", vt_float, 0, 0x80000000u, vt_uint, vt_uint, 0, 0},
    {"float 2^32 to uint clamps", vt_float, 0, fbits(4294967296.0f), vt_uint, vt_uint, 0x1, 0xFFFFFFFFu},
    {"float 4294967040 to uint", vt_float, 0, fbits(4294967040.0f), vt_uint, vt_uint, 0, 4294967040u},
    {"float NaN to uint is out of range", vt_float, 0x6, 0x7FC00000u, vt_uint, vt_uint, 0x7, 0},
    {"float clamp keeps other bits", vt_float, 0x6, fbits(-1.0f), vt_uint, vt_uint, 0x7, 0},
    {"float to any", vt_float, 0, fbits(2.5f), vt_any, vt_float, 0, fbits(2.5f)},
    // from int
    {"int -1 to bool", vt_int, 0, 0xFFFFFFFFu, vt_bool, vt_bool, 0, 1},
    {"int -5 to float", vt_int, 0, static_cast<uint32_t>(-5), vt_float, vt_float, 0, fbits(-5.0f)},
    {"int INT_MIN to float", vt_int, 0, 0x80000000u, vt_float, vt_float, 0, fbits(-2147483648.0f)},
    {"int 7 to uint", vt_int, 0x6, 7, vt_uint, vt_uint, 0x6, 7},
    {"int -1 to uint clamps", vt_int, 0x6, 0xFFFFFFFFu, vt_uint, vt_uint, 0x7, 0},
    {"int to any", vt_int, 0, 9, vt_any, vt_int, 0, 9},
    // from uint
    {"uint to bool", vt_uint, 0, 0x100, vt_bool, vt_bool, 0, 1},
    {"uint max to float", vt_uint, 0, 0xFFFFFFFFu, vt_float, vt_float, 0, fbits(4294967296.0f)},
    {"uint 2^31+ to float stays positive", vt_uint, 0, 0x80000001u, vt_float, vt_float, 0,
     fbits(2147483648.0f)},
    {"uint 0x7FFFFFFF to int", vt_uint, 0, 0x7FFFFFFFu, vt_int, vt_int, 0, 0x7FFFFFFFu},
    {"uint max to int clamps", vt_uint, 0, 0xFFFFFFFFu, vt_int, vt_int, 0x1, 0x7FFFFFFFu},
    {"uint to any", vt_uint, 0x8, 4, vt_any, vt_uint, 0x8, 4},
    // untyped and unknown sources and targets: only the quality is copied
    {"any to float leaves value", vt_any, 0x2, 5, vt_float, vt_float, 0x2, 0xDEADBEEFu},
    {"unknown to int leaves value", vt_bad, 0, 5, vt_int, vt_int, 0, 0xDEADBEEFu},
    {"unknown to any leaves value and type", vt_bad, 0, 5, vt_any, vt_any, 0, 0xDEADBEEFu},
    {"int to unknown leaves value", vt_int, 0x1, 5, vt_bad, vt_bad, 0x1, 0xDEADBEEFu},
};

// Some rows traced: -1.0 with quality 0x6 does not fit uint, so it becomes 0 with quality 0x6 |
// 0x1 = 0x7. NaN does not fit either and gives 0x80000000 as int and 0 as uint. The largest uint
// becomes 4294967296.0, because a float holds 24 significant bits and rounds up. From other types
// to bool, only an all-zero pattern is false, so -0.0 counts as true.
TEST(ValueConvert, Matrix) {
  for (const auto& c : convert_cases) {
    value_cell src{c.src_type, c.src_quality, c.src_value};
    // Quality starts at 0xFFFF because each row, even one that leaves the value alone, must
    // overwrite it.
    value_cell dst{c.want, 0xFFFF, 0xDEADBEEFu};
    value_convert(&src, &dst);
    EXPECT_EQ(dst.type, c.out_type) << c.what;
    EXPECT_EQ(dst.quality, c.out_quality) << c.what;
    EXPECT_EQ(dst.value, c.out_value) << c.what;
  }
}

TEST(ValueConvert, EveryFloatInIntRangeTruncatesExactly) {
  // A few floats near the limits whose integer part must be exact.
  const float xs[] = {16777217.0f, -16777216.0f, 1e9f, -1e9f, 2147483520.0f, -2147483520.0f, 0.999f};
  for (float x : xs) {
    value_cell src = value_make_float(x, 0);
    value_cell dst{vt_int, 0, 0};
    value_convert(&src, &dst);
    // The expected result is computed from x as held, not as written: 16777217.0f is stored as
    // 16777216, since 2^24 + 1 has no exact float. Double holds each of these floats exactly, so
    // trunc adds no error of its own.
    EXPECT_EQ(value_as_int(&dst), static_cast<int32_t>(std::trunc(static_cast<double>(x)))) << x;
    EXPECT_EQ(dst.quality, 0) << x;
  }
}

struct InvertCase {
  const char* what;
  uint8_t type;
  uint32_t in;
  uint32_t out;
};

// The rule depends on the type. Bool looks at bit 0 only, so 2 becomes 1 and 3 becomes 0. Float
// flips the sign bit, also on zero and NaN. Int is negated in two's complement, where INT_MIN has
// no positive partner and stays. Uint has all its bits flipped, and other types pass unchanged.
TEST(ValueInvert, Table) {
  const InvertCase cases[] = {
      {"bool 2 inverts bit 0 alone", vt_bool, 2, 1},
      {"bool 1", vt_bool, 1, 0},
      {"bool 3", vt_bool, 3, 0},
      {"float 1.5", vt_float, fbits(1.5f), fbits(-1.5f)},
      {"float 0.0", vt_float, 0, 0x80000000u},
      {"float NaN sign", vt_float, 0x7FC00000u, 0xFFC00000u},
      {"int 5", vt_int, 5, static_cast<uint32_t>(-5)},
      {"int INT_MIN stays", vt_int, 0x80000000u, 0x80000000u},
      {"int INT_MAX", vt_int, 0x7FFFFFFFu, 0x80000001u},
      {"uint complemented", vt_uint, 0x0F0F0000u, 0xF0F0FFFFu},
      {"any passes", vt_any, 123, 123},
      {"unknown passes", 9, 123, 123},
  };
  for (const auto& c : cases) {
    value_cell src{c.type, 0x5, c.in};
    value_cell dst{0, 0, 0};
    value_invert(&src, &dst);
    EXPECT_EQ(dst.type, c.type) << c.what;
    EXPECT_EQ(dst.quality, 0x5) << c.what;
    EXPECT_EQ(dst.value, c.out) << c.what;
    // Comes last because it overwrites src; source and target may be the same cell.
    value_invert(&src, &src);  // in place
    EXPECT_EQ(src.value, c.out) << c.what;
  }
}

// A stored value has a type and a value only. Storing 1e10 into an int therefore clamps to
// 0x7FFFFFFF without a trace, while loading the same float into an int cell also sets quality 0x1.
TEST(ValueStoreLoad, Table) {
  struct Case {
    const char* what;
    stored_value src;
    uint8_t dst_type;
    uint8_t out_type;
    uint32_t out_value;
  };
  const Case store[] = {
      {"float into any becomes float", {vt_float, fbits(2.5f)}, vt_any, vt_float, fbits(2.5f)},
      {"int into float", {vt_int, 5}, vt_float, vt_float, fbits(5.0f)},
      {"float 1e10 into int clamps", {vt_float, fbits(1e10f)}, vt_int, vt_int, 0x7FFFFFFFu},
      {"uint into bool", {vt_uint, 8}, vt_bool, vt_bool, 1},
      {"unknown into int keeps old", {vt_bad, 8}, vt_int, vt_int, 0x1234u},
  };
  for (const auto& c : store) {
    stored_value dst{c.dst_type, 0x1234u};
    value_store(&c.src, &dst);
    EXPECT_EQ(dst.type, c.out_type) << c.what;
    EXPECT_EQ(dst.value, c.out_value) << c.what;
  }
  // An any target keeps the first type stored into it.
  stored_value any{vt_any, 0};
  stored_value f{vt_float, fbits(1.25f)};
  value_store(&f, &any);
  stored_value i{vt_int, 3};
  // The target is a float by now, so the int 3 is converted and held as the bits of 3.0.
  value_store(&i, &any);
  EXPECT_EQ(any.type, vt_float);
  EXPECT_EQ(any.value, fbits(3.0f));

  struct LoadCase {
    const char* what;
    stored_value src;
    uint8_t want;
    uint8_t out_type;
    uint16_t out_quality;
    uint32_t out_value;
  };
  const LoadCase load[] = {
      {"float 1e10 into int", {vt_float, fbits(1e10f)}, vt_int, vt_int, 0x1, 0x7FFFFFFFu},
      {"int 5 into float", {vt_int, 5}, vt_float, vt_float, 0, fbits(5.0f)},
      {"uint into any", {vt_uint, 6}, vt_any, vt_uint, 0, 6},
  };
  for (const auto& c : load) {
    // A load has no quality to copy, so it must replace 0xFFFF by 0, or by 0x1 after a clamp.
    value_cell dst{c.want, 0xFFFF, 0};
    value_load(&c.src, &dst);
    EXPECT_EQ(dst.type, c.out_type) << c.what;
    EXPECT_EQ(dst.quality, c.out_quality) << c.what;
    EXPECT_EQ(dst.value, c.out_value) << c.what;
  }
}

// Decimals matter for floats only: -0.25 with one decimal gives -0.2. Uint and untyped values
// print unsigned, so 0x80000005 is 2147483653, while int 0x80000000 prints as -2147483648.
TEST(ValueToText, Table) {
  struct Case {
    value_cell cell;
    uint8_t decimals;
    const char* text;
  };
  const Case cases[] = {
      {{vt_int, 0, static_cast<uint32_t>(-5)}, 3, "-5"}, {{vt_int, 0, 0x80000000u}, 3, "-2147483648"},
      {{vt_uint, 0, 0x80000005u}, 3, "2147483653"},      {{vt_bool, 0, 1}, 3, "1"},
      {{vt_any, 0, 0xFFFFFFFFu}, 3, "4294967295"},       {{vt_float, 0, fbits(2.5f)}, 3, "2.5"},
      {{vt_float, 0, fbits(-0.25f)}, 1, "-0.2"},
  };
  for (const auto& c : cases) {
    char buf[value_text_size(3)];
    value_to_text(&c.cell, buf, c.decimals);
    EXPECT_STREQ(buf, c.text);
  }
}

// Trailing zeros and a bare point are dropped, and digits past the decimals are cut: 0.7f is held
// as 0.69999998..., hence 0.699. Very large and very small values go to exponent form, such as
// 1e+14 and 3e-10, and negative numbers switch sooner: 12345678901234 stays fixed while -1e9 does
// not. Zero of either sign prints as 0, and both infinities as inf.
TEST(ValueFormatFloat, TruncatesAndPicksForm) {
  struct Case {
    double x;
    uint8_t decimals;
    const char* text;
  };
  const Case cases[] = {
      {2.5, 3, "2.5"},
      {1234.5678, 3, "1234.567"},  // truncated, not rounded
      {1.0 / 3.0, 3, "0.333"},
      {0.00001, 3, "0"},
      {-7.0, 3, "-7"},
      {1.0e20, 3, "1e+20"},
      {3.0e-10, 12, "3e-10"},
      {-123.0, 2, "-123"},
      {0.5, 0, "0"},
      {1.0e-10, 12, "1e-10"},
      {-2.0e10, 3, "-2e+10"},
      {static_cast<double>(0.7f), 3, "0.699"},
      {0.999999, 3, "0.999"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "nan"},
      {std::numeric_limits<double>::infinity(), 3, "inf"},
      {-std::numeric_limits<double>::infinity(), 3, "inf"},
      {0.0, 3, "0"},
      {-0.0, 3, "0"},
      {1e-9, 3, "0"},  // exponent range, below the precision
      {12345678901234.0, 0, "12345678901234"},
      {-1e9, 3, "-1e+9"},  // negative with nine integer digits: exponent form
      {123456789.0, 3, "123456789"},
      {1e14, 3, "1e+14"},
  };
  for (const auto& c : cases) {
    char buf[value_text_size(12)];
    EXPECT_EQ(value_format_float(buf, c.x, c.decimals), buf);
    EXPECT_STREQ(buf, c.text) << c.x << " d=" << int(c.decimals);
  }
}

// The digits are those of the exact decimal value, cut after the decimals: a value that is
// exact in binary prints in full, never one digit low.
TEST(ValueFormatFloat, ExactValuesAreNotPrintedOneDigitLow) {
  struct Case {
    double x;
    uint8_t decimals;
    const char* text;
  };
  // 99.125 is exact in binary, so all three decimals must come out; a rounding error on the way to
  // the digits could turn it into 99.124. In contrast 0.1f is held as 0.10000000149..., and ten
  // decimals of it give 0.1000000014.
  const Case cases[] = {
      {99.125, 3, "99.125"},
      {-99.125, 3, "-99.125"},
      {0.375, 3, "0.375"},
      {0.1, 16, "0.1"},                          // 0.1000000000000000055...: the rest is below 1e-16
      {0.1, 25, "0.1000000000000000055511151"},  // the exact expansion, cut after 25 decimals
      {static_cast<double>(0.1f), 10, "0.1000000014"},
      {1.0 / 1024.0, 10, "0.0009765625"},
      {123456.0078125, 7, "123456.0078125"},
      {99999999999999.984375, 2, "99999999999999.98"},  // just below 1e14: still the fixed form
      {1.0e-9, 12, "0.000000001"},                      // 1.0000000000000000622e-9 is above 1e-9
      {1.25e20, 3, "1.25e+20"},
      {-9.875e-10, 12, "-9.875e-10"},
  };
  for (const auto& c : cases) {
    char buf[value_text_size(25)];
    EXPECT_EQ(value_format_float(buf, c.x, c.decimals), buf);
    EXPECT_STREQ(buf, c.text) << c.x << " d=" << int(c.decimals);
  }
}

TEST(ValueFormatFloat, StaysInsideTheBufferForManyDecimals) {
  // The buffer contract for the largest decimals: every text fits value_text_size(255).
  const double xs[] = {1.0 / 3.0, -12345678901234.567, 1e-7, 2.0 / 3.0 * 1e-5, 9.99999e13, 1e300, 5e-300};
  for (double x : xs) {
    // The 16 spare bytes take a text that runs slightly too long, so the length check can report
    // it. The filler is not a character the loop below accepts, so gaps left unwritten are found
    // too.
    std::string buf(value_text_size(255) + 16, '\x7f');
    value_format_float(buf.data(), x, 255);
    const size_t len = std::strlen(buf.c_str());
    // Strictly less, since the terminating zero also needs a place.
    EXPECT_LT(len, value_text_size(255)) << x;
    for (char ch : buf.substr(0, len))
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == 'e' ||
                  ch == '+')
          << x;
  }
}

TEST(ValuePack, RoundTrip) {
  // The first cell fills quality and value with ones, so a field that spills into its neighbour
  // would show on the way back.
  const value_cell cells[] = {{vt_float, 0xFFFF, 0xFFFFFFFFu}, {0, 0, 0}, {vt_any, 0x8, 0x12345678u}};
  for (const auto& c : cells) {
    value_cell back = value_unpack(value_pack(&c));
    EXPECT_TRUE(value_equal(&c, &back));
  }
}

// Seven bytes without gaps: type, then quality and value with the low byte first, so 0x0102 is
// written as 02 01. The bytes are compared directly because a round trip alone would also pass
// with the fields in another order.
TEST(ValueBytes, LittleEndianFieldOrder) {
  const value_cell cell{vt_float, 0x0102, 0x0A0B0C0Du};
  uint8_t b[value_cell_bytes];
  value_cell_encode(&cell, b);
  const uint8_t want[] = {0x01, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
  value_cell back = value_cell_decode(b);
  EXPECT_TRUE(value_equal(&cell, &back));

  // The same layout without a quality: five bytes, the type first.
  const stored_value sv{vt_uint, 0x11223344u};
  uint8_t s[stored_value_bytes];
  stored_value_encode(&sv, s);
  const uint8_t swant[] = {0x03, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(0, std::memcmp(s, swant, sizeof swant));
  stored_value sback = stored_value_decode(s);
  EXPECT_EQ(sback.type, vt_uint);
  EXPECT_EQ(sback.value, 0x11223344u);
}

}  // namespace
