// A JSON document rebuilt and written as text again and again allocates no memory once the
// first rebuilds have sized what it keeps: the allocation functions of the C library are
// counted here (this test program replaces malloc and its kin with counting forwarders, so it
// is built without sanitizers, which replace them themselves).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "mqtt/blocks.h"
#include "project.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// Allocations made by the counting thread while counting is on.
thread_local bool counting = false;
thread_local size_t counted = 0;

void* malloc(size_t n) {
  if (counting) ++counted;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  if (counting) ++counted;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  if (counting) ++counted;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

using namespace mqtt_test;
using imgb::text;
using imgb::u8;

size_t allocations_in(void (*f)(project&), project& p) {
  counted = 0;
  counting = true;
  f(p);
  counting = false;
  return counted;
}

TEST(JsonAlloc, RebuildAndTextAllocateNothingOnceSized) {
  project p;
  // A root with value members of every kind, a text member and a nested object.
  p.block(fb_json_build_doc_code, 10, {});
  p.block(fb_json_build_obj_code, 11, {text("inner")});
  p.block(fb_json_build_text_code, 12, {text("state"), text("o\"k")});
  p.link(10, 2, 11, 1);
  p.link(11, 1, 12, 1);
  for (uint16_t m = 0; m < 40; ++m) {
    const uint16_t id = static_cast<uint16_t>(100 + m);
    p.block(fb_json_build_value_code, id, {text("value_" + std::to_string(m)), u8(0)});
    p.link(m % 4 == 0 ? 11 : 10, m % 4 == 0 ? 1 : 2, id, 1);
    p.link(driver_id, static_cast<uint8_t>(1 + m % 4), id, 2);
  }
  ASSERT_TRUE(p.load());
  static uint32_t step = 0;
  auto round = [](project& q) {
    ++step;
    q.set(1, value_make_float(0.1f * static_cast<float>(step), 0));
    q.set(2, value_make_int(-static_cast<int32_t>(step), 0));
    q.set(3, value_make_uint(0x80000000u + step, 0));
    q.set(4, value_make_bool(step % 2 == 0, 0));
    q.run(step * 10);
    q.run(step * 10 + 1);
  };
  static bytebuf text_buf{};
  ASSERT_TRUE(bytebuf_init(&text_buf, 100));
  auto round_and_text = [](project& q) {
    for (int i = 0; i < 20; ++i) {
      ++step;
      q.set(1, value_make_float(0.1f * static_cast<float>(step), 0));
      q.set(2, value_make_int(-static_cast<int32_t>(step), 0));
      q.set(3, value_make_uint(0x80000000u + step, 0));
      q.set(4, value_make_bool(step % 2 == 0, 0));
      q.run(step * 10);
      q.run(step * 10 + 1);
      json_doc_to_text(q.get(10), &text_buf);
    }
  };
  // The first rebuilds and texts size the document's memory and the buffer.
  for (int i = 0; i < 3; ++i) {
    round(p);
    ASSERT_TRUE(json_doc_to_text(p.get(10), &text_buf));
  }
  const std::string before(reinterpret_cast<char*>(text_buf.data));
  EXPECT_EQ(allocations_in(round_and_text, p), 0u) << "allocations in 20 rebuilds with their texts";
  const std::string after(reinterpret_cast<char*>(text_buf.data));
  EXPECT_NE(before, after) << "the document was rebuilt";
  EXPECT_NE(after.find("\"inner\":{"), std::string::npos) << after;
  EXPECT_NE(after.find("\"state\":\"o\\\"k\""), std::string::npos) << after;
  bytebuf_free(&text_buf);
}

}  // namespace
