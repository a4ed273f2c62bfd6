// The number texts of the JSON writer against the printf forms they replace: a million random
// values of each kind a document member holds (an int, a float widened to a double, a double)
// and the edges (zeros, the ends of the integer ranges, 2^53 and 2^64 on both sides, 1e21 and
// beyond, the largest and the smallest values, denormals, NaN and infinities).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// The texts as the writer made them with snprintf: the integer part with "%.0f", the fraction
// digits with "%0*.0f".
std::string printf_double(double v, double eps) {
  if (!std::isfinite(v)) return "null";
  double ip = std::trunc(v);
  char head[330];
  int hn = std::snprintf(head, sizeof head, "%s%.0f", v < 0 ? "-" : "", std::fabs(ip));
  double f = std::fabs(v - ip);
  int k = 0;
  if (!(eps > 0) || eps >= 1) eps = 1e-9;
  for (double scale = eps; scale < 1.0; scale *= 10) {
    f *= 10;
    ++k;
    if (f - std::floor(f) < eps) break;
    if (k >= 17) break;
  }
  if (k == 0) k = 1;
  char tail[40];
  std::snprintf(tail, sizeof tail, "%0*.0f", k, std::floor(f));
  return std::string(head, static_cast<size_t>(hn)) + "." + tail;
}

std::string printf_int(int32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%ld", static_cast<long>(v));
  return t;
}

std::string written(double v, double eps = 1e-9) {
  char buf[json_double_text_size];
  if (!json_write_double(v, buf, sizeof buf, eps)) return "(nothing)";
  return buf;
}

std::string written(int32_t v) {
  char buf[16];
  if (!json_int_to_text(v, buf, sizeof buf)) return "(nothing)";
  return buf;
}

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}
float float_from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Counts the values whose texts differ and keeps the first few for the message.
struct mismatches {
  size_t count = 0;
  std::string first;
  void check(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return;
    if (++count <= 5) first += "\n  " + what + ": written " + got + ", printf " + want;
  }
};

std::string hex_of(double v) {
  char t[64];
  std::snprintf(t, sizeof t, "%a", v);
  return t;
}

constexpr int random_values = 1000000;

TEST(JsonNumbers, EdgeValuesMatchThePrintfForms) {
  const double two53 = 9007199254740992.0, two63 = 9223372036854775808.0, two64 = 18446744073709551616.0;
  const std::vector<double> edges = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.5,
      -0.5,
      0.1,
      0.05,
      0.999999999,
      0.9999999999,
      0.99999999999999989,
      1e-9,
      1e-10,
      2e-9,
      1.0000000005,
      123456789.987654321,
      two53,
      -two53,
      two53 - 1,
      two53 + 2,
      two53 + 0.5 - 0.5,
      std::nextafter(two53, 0.0),
      two63,
      std::nextafter(two63, 0.0),
      std::nextafter(two63, INFINITY),
      -two63,
      two64,
      std::nextafter(two64, 0.0),
      std::nextafter(two64, INFINITY),
      -two64,
      two64 * 2,
      two64 * 1024,
      1e15 + 0.3,
      1e16 + 2,
      1e17,
      1e19,
      1e20,
      1e21,
      1e21 + 65536.0,
      -1e21,
      1e22,
      1e23,
      1.5e24,
      1e100,
      1e300,
      -1e300,
      1e308,
      DBL_MAX,
      -DBL_MAX,
      std::nextafter(DBL_MAX, 0.0),
      DBL_MIN,
      -DBL_MIN,
      DBL_TRUE_MIN,
      -DBL_TRUE_MIN,
      DBL_MIN / 3,
      5e-324,
      1e-310,
      static_cast<double>(FLT_MAX),
      static_cast<double>(FLT_MIN),
      static_cast<double>(FLT_TRUE_MIN),
      static_cast<double>(16777216.0f),
      static_cast<double>(21.5f),
      static_cast<double>(0.1f),
      NAN,
      -NAN,
      INFINITY,
      -INFINITY,
      2147483647.0,
      -2147483648.0,
      4294967295.5,
      3000000000.5,
  };
  mismatches m;
  for (double v : edges) {
    m.check(written(v), printf_double(v, 1e-9), hex_of(v));
    // The writer takes any eps; the loop's other ends (a tiny and an unusable one).
    m.check(written(v, 1e-300), printf_double(v, 1e-300), hex_of(v) + " eps 1e-300");
    m.check(written(v, 2.0), printf_double(v, 2.0), hex_of(v) + " eps 2");
    m.check(written(v, 0.01), printf_double(v, 0.01), hex_of(v) + " eps 0.01");
  }
  const std::vector<int32_t> ints = {
      0,   1,         -1,         9,           -9,        10,        -10,           99,
      100, 999999999, 1000000000, -1000000000, INT32_MAX, INT32_MIN, INT32_MIN + 1, INT32_MAX - 1};
  for (int32_t v : ints) m.check(written(v), printf_int(v), std::to_string(v));
  EXPECT_EQ(m.count, 0u) << m.first;
}

TEST(JsonNumbers, RandomValuesMatchThePrintfForms) {
  std::mt19937_64 rng(20270104);
  mismatches ints, floats, doubles, decimals;
  for (int i = 0; i < random_values; ++i) {
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(rng()));
    ints.check(written(v), printf_int(v), std::to_string(v));
  }
  // Floats of every exponent, widened as a float member's value is.
  for (int i = 0; i < random_values; ++i) {
    const double v = static_cast<double>(float_from_bits(static_cast<uint32_t>(rng())));
    floats.check(written(v), printf_double(v, 1e-9), hex_of(v));
  }
  // Doubles of every exponent (NaNs, infinities and denormals among them).
  for (int i = 0; i < random_values; ++i) {
    const double v = from_bits(rng());
    doubles.check(written(v), printf_double(v, 1e-9), hex_of(v));
  }
  // Values as measurements look: a few decimals, up to 2^64 and a little beyond.
  std::uniform_int_distribution<int> places(0, 12), magnitude(0, 66);
  for (int i = 0; i < random_values; ++i) {
    const double whole = std::ldexp(static_cast<double>(rng() >> 11), magnitude(rng) - 53);
    const double v =
        (rng() & 1 ? -1 : 1) * std::round(whole * std::pow(10.0, places(rng))) / std::pow(10.0, places(rng));
    decimals.check(written(v), printf_double(v, 1e-9), hex_of(v));
  }
  EXPECT_EQ(ints.count, 0u) << ints.first;
  EXPECT_EQ(floats.count, 0u) << floats.first;
  EXPECT_EQ(doubles.count, 0u) << doubles.first;
  EXPECT_EQ(decimals.count, 0u) << decimals.first;
}

TEST(JsonNumbers, TooSmallBuffersGiveNothing) {
  char buf[8];
  EXPECT_EQ(json_write_double(1.5, buf, 4, 1e-9), nullptr);
  EXPECT_EQ(json_write_double(123.25, buf, 6, 1e-9), nullptr);  // "123.25" needs 7 bytes
  ASSERT_NE(json_write_double(123.25, buf, 7, 1e-9), nullptr);
  EXPECT_STREQ(buf, "123.25");
  EXPECT_EQ(json_int_to_text(-10, buf, 3), nullptr);
  ASSERT_NE(json_int_to_text(-10, buf, 4), nullptr);
  EXPECT_STREQ(buf, "-10");
}

}  // namespace
