// Random bytes from the system's source: every length is filled, and draws differ.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

TEST(Random, FillsEveryLengthAndDrawsDiffer) {
  for (uint32_t n : {0u, 1u, 4u, 16u, 300u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> a(n + 1, 0xA5), b(n + 1, 0xA5);
    ASSERT_EQ(sys_random_bytes(a.data(), n), 1);
    ASSERT_EQ(sys_random_bytes(b.data(), n), 1);
    EXPECT_EQ(a[n], 0xA5);  // nothing written past the end
    if (n >= 16) {
      EXPECT_NE(a, b);
      EXPECT_GT(std::set<uint8_t>(a.begin(), a.end() - 1).size(), 4u);  // not one repeated byte
    }
  }
  // Identifiers drawn in a row are not in sequence.
  std::set<uint32_t> ids;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(sys_random_bytes(&v, sizeof v), 1);
    ids.insert(v);
  }
  EXPECT_EQ(ids.size(), 64u);
  uint32_t in_sequence = 0;
  for (auto it = ids.begin(); std::next(it) != ids.end(); ++it) in_sequence += *std::next(it) - *it < 16;
  EXPECT_EQ(in_sequence, 0u);
}

}  // namespace
