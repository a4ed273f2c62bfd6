#include "platform/bytebuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

std::string unread(bytebuf* b) {
  uint32_t n = 0;
  uint8_t* p = bytebuf_data(b, &n);
  return n ? std::string(reinterpret_cast<char*>(p), n) : std::string();
}

const uint8_t* u(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(Bytebuf, InitWithZeroThenFirstAppendAllocatesExactly) {
  bytebuf b;
  ASSERT_EQ(bytebuf_init(&b, 0), &b);
  uint32_t n = 99;
  bytebuf_data(&b, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(b.data, nullptr);
  ASSERT_EQ(bytebuf_append(&b, u("hello"), 5), 1);
  EXPECT_EQ(b.capacity, 5u);
  EXPECT_EQ(unread(&b), "hello");
  bytebuf_free(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity + b.length + b.read_pos, 0u);
  EXPECT_EQ(bytebuf_init(nullptr, 4), nullptr);
}

TEST(Bytebuf, InitAndSetWithoutSourceGiveValidBytes) {
  bytebuf b;
  bytebuf_init(&b, 7);
  EXPECT_EQ(b.length, 7u);
  EXPECT_EQ(b.capacity, 7u);
  ASSERT_EQ(bytebuf_set(&b, nullptr, 5), 1);
  EXPECT_EQ(b.length, 5u);
  EXPECT_EQ(b.capacity, 7u);  // room enough: storage kept
  ASSERT_EQ(bytebuf_set(&b, u("0123456789"), 10), 1);
  EXPECT_EQ(b.capacity, 10u);
  EXPECT_EQ(unread(&b), "0123456789");
  uint8_t* block = b.data;
  ASSERT_EQ(bytebuf_set(&b, nullptr, 0), 1);
  EXPECT_EQ(b.data, block);  // empty, storage kept
  EXPECT_EQ(unread(&b), "");
  bytebuf_free(&b);
  EXPECT_EQ(bytebuf_set(nullptr, u("x"), 1), 0);
  EXPECT_EQ(bytebuf_append(nullptr, u("x"), 1), 0);
}

TEST(Bytebuf, AppendAfterConsumingMovesUnreadToFront) {
  bytebuf b;
  bytebuf_init(&b, 0);
  bytebuf_append(&b, u("abcdefgh"), 8);
  EXPECT_EQ(bytebuf_consume(&b, 5), 5u);
  EXPECT_EQ(unread(&b), "fgh");
  uint8_t* block = b.data;
  ASSERT_EQ(bytebuf_append(&b, u("XY"), 2), 1);
  EXPECT_EQ(b.data, block);  // fitted after the move, no new block
  EXPECT_EQ(b.read_pos, 0u);
  EXPECT_EQ(unread(&b), "fghXY");
  ASSERT_EQ(bytebuf_append(&b, u("0123456"), 7), 1);
  EXPECT_EQ(b.capacity, 12u);  // exactly unread + n
  EXPECT_EQ(unread(&b), "fghXY0123456");
  EXPECT_EQ(bytebuf_consume(&b, 100), 12u);
  EXPECT_EQ(unread(&b), "");
  bytebuf_free(&b);
}

TEST(Bytebuf, AppendOfOwnBytesCopiesThemFirst) {
  bytebuf b;
  bytebuf_init(&b, 0);
  bytebuf_append(&b, u("0123456789"), 10);
  bytebuf_consume(&b, 4);
  // Append the last three unread bytes again: they move while the buffer compacts.
  ASSERT_EQ(bytebuf_append(&b, b.data + 7, 3), 1);
  EXPECT_EQ(unread(&b), "456789789");
  // And through a growth.
  ASSERT_EQ(bytebuf_append(&b, b.data, 9), 1);
  EXPECT_EQ(unread(&b), "456789789456789789");
  ASSERT_EQ(bytebuf_set(&b, b.data + 3, 6), 1);
  EXPECT_EQ(unread(&b), "789789");
  bytebuf_free(&b);
}

TEST(Bytebuf, AppendSizeOverflowIsRefusedAndChangesNothing) {
  bytebuf b;
  bytebuf_init(&b, 0);
  bytebuf_append(&b, u("abcdef"), 6);
  bytebuf_consume(&b, 1);
  for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFFBu, 0xFFFFFFF0u + 11u}) {
    uint8_t* block = b.data;
    EXPECT_EQ(bytebuf_append(&b, nullptr, n), 0) << n;
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.capacity, 6u);
    EXPECT_EQ(unread(&b), "bcdef");
  }
  bytebuf_free(&b);
}

TEST(Bytebuf, HeapRecordIsReleasedWithItsData) {
  bytebuf* b = bytebuf_new(3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->heap, 1u);
  EXPECT_EQ(b->length, 3u);
  bytebuf_append(b, u("z"), 1);
  bytebuf_free(b);  // LSan reports a leak if the record stays
  bytebuf_free(nullptr);
}

// Random appends, consumes and sets against a model: unread bytes, exact growth, and no new
// block while there is room.
TEST(Bytebuf, MatchesModelOverRandomOperations) {
  std::mt19937 rng(12345);
  bytebuf b;
  bytebuf_init(&b, 0);
  std::deque<uint8_t> model;
  for (int step = 0; step < 5000; ++step) {
    int op = int(rng() % 4);
    uint32_t n = rng() % 40;
    std::vector<uint8_t> src(n);
    for (auto& c : src) c = uint8_t(rng());
    uint32_t before_unread = uint32_t(model.size());
    uint32_t cap = b.capacity;
    uint8_t* block = b.data;
    if (op == 0 || op == 1) {
      ASSERT_EQ(bytebuf_append(&b, src.data(), n), 1);
      model.insert(model.end(), src.begin(), src.end());
      if (cap - before_unread < n) {
        EXPECT_EQ(b.capacity, before_unread + n);
      } else {
        EXPECT_EQ(b.data, block);
      }
    } else if (op == 2) {
      uint32_t k = bytebuf_consume(&b, n);
      EXPECT_EQ(k, std::min<uint32_t>(n, before_unread));
      model.erase(model.begin(), model.begin() + k);
    } else if (rng() % 8 == 0) {
      ASSERT_EQ(bytebuf_set(&b, src.data(), n), 1);
      model.assign(src.begin(), src.end());
      EXPECT_EQ(b.capacity, std::max(cap, n));
    }
    uint32_t count = 0;
    uint8_t* p = bytebuf_data(&b, &count);
    ASSERT_EQ(count, model.size());
    ASSERT_TRUE(std::equal(model.begin(), model.end(), p));
    ASSERT_LE(b.read_pos, b.length);
    ASSERT_LE(b.length, b.capacity);
  }
  bytebuf_free(&b);
}

// ---- list ----

TEST(List, OwnedAndBorrowedEntries) {
  list* l = list_create(2, 2);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->header_size, 40u);
  int borrowed = 5;
  char text[] = "copy";
  EXPECT_EQ(list_append(l, &borrowed, 0), 0);
  EXPECT_EQ(list_append(l, text, 5), 1);
  uint32_t owned = 99;
  EXPECT_EQ(list_get(l, 0, &owned), &borrowed);
  EXPECT_EQ(owned, 0u);
  char* c = static_cast<char*>(list_get(l, 1, &owned));
  EXPECT_NE(c, text);
  EXPECT_STREQ(c, "copy");
  EXPECT_EQ(owned, 5u);
  EXPECT_EQ(list_get(l, 2, nullptr), nullptr);
  // Replace the owned copy by a borrowed pointer (the copy is released: LSan checks).
  EXPECT_EQ(list_set(l, 1, &borrowed, 0), 1);
  EXPECT_EQ(list_get(l, 1, &owned), &borrowed);
  EXPECT_EQ(owned, 0u);
  EXPECT_EQ(list_set(l, 5, &borrowed, 0), -1);
  EXPECT_EQ(list_count(l), 2u);
  list_destroy(&l);
  EXPECT_EQ(l, nullptr);
  list_destroy(&l);
}

TEST(List, SetOnFullListIsRefused) {
  list* l = list_create(2, 0);
  int a = 1;
  EXPECT_EQ(list_set(l, 0, &a, 0), 0);
  EXPECT_EQ(list_set(l, 1, &a, 4), 1);
  EXPECT_EQ(list_set(l, 2, &a, 4), -1);  // i == count, but no room: never past the array
  EXPECT_EQ(list_count(l), 2u);
  EXPECT_EQ(list_append(l, &a, 0), -1);  // grow-by 0
  EXPECT_EQ(list_count(l), 2u);
  EXPECT_EQ(l->capacity, 2u);
  list_destroy(&l);

  list* empty = list_create(0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(list_set(empty, 0, &a, 0), -1);
  EXPECT_EQ(list_append(empty, &a, 0), -1);
  list_destroy(&empty);
}

TEST(List, GrowsByStepAndOwnedCopiesNeverMove) {
  list* l = list_create(1, 3);
  uint32_t first = 0xABCD1234;
  ASSERT_EQ(list_append(l, &first, 4), 0);
  auto* kept = static_cast<uint32_t*>(list_get(l, 0, nullptr));
  for (uint32_t i = 1; i < 1000; ++i) ASSERT_EQ(list_append(l, &i, 4), int32_t(i));
  EXPECT_EQ(l->capacity, 1u + 333u * 3u);
  EXPECT_EQ(l->capacity_bytes, l->capacity * 16u);
  EXPECT_EQ(list_get(l, 0, nullptr), kept);
  EXPECT_EQ(*kept, 0xABCD1234u);
  EXPECT_EQ(*static_cast<uint32_t*>(list_get(l, 999, nullptr)), 999u);
  list_clear(l);
  EXPECT_EQ(list_count(l), 0u);
  EXPECT_EQ(l->capacity, 1000u);
  list_destroy(&l);
}

TEST(List, RemoveKeepsOrderAndClearsFreedSlot) {
  struct Case {
    uint32_t remove;
    std::vector<int> left;
  };
  const Case cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  for (const auto& c : cases) {
    list* l = list_create(3, 0);
    for (int i = 0; i < 3; ++i) list_append(l, &i, sizeof i);
    EXPECT_EQ(list_remove(l, c.remove), 1);
    ASSERT_EQ(list_count(l), 2u);
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(*static_cast<int*>(list_get(l, i, nullptr)), c.left[i]);
    EXPECT_EQ(l->entries[2].data, nullptr);
    EXPECT_EQ(l->entries[2].owned, 0u);
    EXPECT_EQ(list_remove(l, 2), 0);
    list_destroy(&l);
  }
}

TEST(List, FindTable) {
  list* l = list_create(8, 0);
  const char a[] = "abcdWXYZ";
  const char b[] = "abceWXYZ";
  char borrowed[] = "zzzzabcd";
  list_append(l, const_cast<char*>(a), 9);     // 0
  list_append(l, nullptr, 0);                  // 1: NULL data
  list_append(l, const_cast<char*>(b), 9);     // 2
  list_append(l, const_cast<char*>("ab"), 2);  // 3: owned copy too short for 4 bytes
  list_append(l, borrowed, 0);                 // 4: borrowed pointer
  list_append(l, const_cast<char*>(a), 9);     // 5
  struct Case {
    const void* key;
    uint32_t len, offset, start;
    int32_t found;
  };
  const Case cases[] = {
      {"abcd", 4, 0, 0, 0},   {"abcd", 4, 0, 1, 5},             // start index honoured
      {"abce", 4, 0, 0, 2},   {"WXYZ", 4, 4, 0, 0},             // offset
      {"abcd", 4, 4, 0, 4},                                     // borrowed entry compared at its offset
      {"ab", 2, 0, 3, 3},                                       // short entry matches when the range fits
      {"abzz", 4, 0, 3, -1},                                    // ... and is skipped when it does not
      {"YZ", 2, 8, 5, -1},                                      // range past the owned copy
      {borrowed, 0, 0, 0, 4},                                   // by pointer
      {nullptr, 0, 0, 0, 1},                                    // the NULL entry by pointer
      {"abcd", 4, 0, 6, -1},  {"abcd", 4, 0xFFFFFFFFu, 5, -1},  // offset + len wraps: refused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_find(l, c.key, c.len, c.offset, c.start), c.found)
        << c.len << "/" << c.offset << "/" << c.start;
  }
  list_destroy(&l);
  EXPECT_EQ(list_find(nullptr, "a", 1, 0, 0), -1);
}

}  // namespace
