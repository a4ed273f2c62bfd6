// An image back into its description: building the description gives the same bytes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tools/image_builder.h"

namespace {

// Failures are recorded with ADD_FAILURE because the ASSERT macros return void and can't be used
// in a function that returns a value. When to_json fails the result is empty, so comparing it with
// a non-empty image fails as well.
std::vector<uint8_t> round_trip(const std::vector<uint8_t>& bytes, std::string* json_out = nullptr) {
  std::string json, error;
  if (!imgb::to_json(bytes.data(), bytes.size(), json, error)) {
    ADD_FAILURE() << "to_json: " << error;
    return {};
  }
  // Stored before building, so the caller can still print the description when build_json fails.
  if (json_out) *json_out = json;
  std::vector<uint8_t> again;
  if (!imgb::build_json(json, again, error)) ADD_FAILURE() << "build_json: " << error << "\n" << json;
  return again;
}

imgb::image everything() {
  imgb::image img;
  img.target = imgb::target_info{};
  img.target->head[3] = 7;
  img.target->extra = {1, 2};
  imgb::composite_def def(2);
  def.blocks({imgb::composite_in(1, 1), imgb::composite_out(2, 1)});
  def.raw(0xF9, {9, 9});
  def.params({imgb::param_float(1, 1, 1, -0.0f)});
  def.links({{.id = 1, .src = 1, .src_out = 1, .dst = 2, .dst_in = 1, .options = 0x81, .mask = 0xFFFF}});
  img.library({def, imgb::composite_def(3)});
  img.blocks(
      {imgb::system_block(1, 1000, "10.1.2.3", 514, 60),
       imgb::task_block(2, 100, 2),
       imgb::composite_block(3, 2, 1, 100),
       {.type = 0x68,
        .id = 4,
        .data = {imgb::text("b"), imgb::u16(1), imgb::text(""), imgb::text("u"), imgb::text("p"),
                 imgb::u16(2), imgb::u16(3), imgb::u8(1), imgb::raw({3, 0, 'P', 'E', 'M'}), imgb::text("w"),
                 imgb::text("m"), imgb::text("t")}},
       {.type = 0x29,
        .id = 5,
        .data = {imgb::f32(1.1f), imgb::f32(-1e30f), imgb::f32(INFINITY), imgb::f32(0), imgb::f32(FLT_MAX),
                 imgb::f32(-FLT_MAX), imgb::f32(0), imgb::f32(0), imgb::f32(0), imgb::f32(3.14159265f)}},
       {.type = 0xEE, .id = 6, .data = {imgb::raw({1, 2, 3})}},
       {.type = 0x2d, .id = 7}});
  img.raw(0xF8, {});
  img.links({{.id = 9, .src = 7, .src_out = 1, .dst = 3, .dst_in = 1}});
  img.params({imgb::param_bool(1, 1, 1, true),
              {.id = 2, .block = 1, .no = 2, .type = imgb::vt_bool, .value = 5},
              imgb::param_int(3, 5, 1, -2147483647 - 1),
              imgb::param_uint(4, 5, 2, 0xFFFFFFFF),
              {.id = 5, .block = 5, .no = 3, .type = imgb::vt_any, .value = 77},
              {.id = 6, .block = 5, .no = 4, .type = 9, .value = 1},
              {.id = 7, .block = 5, .no = 5, .type = imgb::vt_float, .value = 0x7FC00001}});
  img.blocks({{.type = 0x05, .id = 8, .data = {imgb::u8(1)}}});  // a second blocks section
  return img;
}

TEST(ImageToJson, BuildingTheDescriptionGivesTheSameBytes) {
  struct Case {
    const char* name;
    imgb::image img;
  };
  // Starts from an empty image, not from everything(), so each case holds only the feature it
  // names.
  auto with = [](auto f) {
    imgb::image i;
    f(i);
    return i;
  };
  // The three info bytes are too few for target fields, so they have to travel raw. In the target
  // text, C3 A9 is valid UTF-8 but the last E9 stands alone and is not, so it can't go into a JSON
  // string unchanged. The text 3, 0, 'a', 0, 0 has a zero inside its declared length, where
  // reading it as a C string would stop after one character.
  const Case cases[] = {
      {"everything", everything()},
      {"no target, only params", with([](imgb::image& i) { i.params({imgb::param_uint(1, 1, 1, 0)}); })},
      {"raw info", with([](imgb::image& i) {
         i.info = std::vector<uint8_t>{1, 2, 3};
         i.blocks({imgb::task_block(1, 10)});
       })},
      {"target text not ASCII", with([](imgb::image& i) {
         i.target = imgb::target_info{};
         i.target->text = "\xC3\xA9t\xE9";
         i.blocks({imgb::task_block(1, 10)});
       })},
      {"text with inner zero or not ASCII", with([](imgb::image& i) {
         i.blocks({{.type = 0x85, .id = 1, .data = {imgb::raw({3, 0, 'a', 0, 0})}},
                   {.type = 0x85, .id = 2, .data = {imgb::text("\xFF\x01")}}});
       })},
      {"record longer than its layout", with([](imgb::image& i) {
         i.blocks({{.type = 0x6f, .id = 1, .data = {imgb::u8(1), imgb::u8(2)}}});
       })},
      {"library after use, links first", with([](imgb::image& i) {
         i.links({{.id = 1, .src = 1, .src_out = 1, .dst = 2, .dst_in = 1}});
         i.blocks({imgb::composite_block(1, 1)});
         i.library({imgb::composite_def(1)});
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.img.bytes();
    ASSERT_FALSE(bytes.empty());
    std::string json;
    EXPECT_EQ(round_trip(bytes, &json), bytes) << json;
  }
}

TEST(ImageToJson, ReadableFormOfACommonImage) {
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({imgb::system_block(1, 1000), {.type = 0x05, .id = 3, .data = {imgb::u8(1)}}});
  img.params({imgb::param_float(1, 3, 1, 0.1f)});
  std::string json, error;
  std::vector<uint8_t> bytes = img.bytes();
  ASSERT_TRUE(imgb::to_json(bytes.data(), bytes.size(), json, error)) << error;
  for (const char* l : {"\"target\": {\"number\":\"0x10002\",\"text\":\"VALDERPLANE\"}",
                        "{\"type\":\"fb_system\",\"id\":1,\"period\":1000,\"fields\":{\"debug_address\":\"\","
                        "\"debug_port\":0,\"time_bias\":0}}",
                        "{\"type\":\"fb_sum\",\"id\":3,\"fields\":{\"value_type\":1}}",
                        "{\"id\":1,\"block\":3,\"no\":1,\"type\":\"float\",\"value\":0.100000001}"})
    EXPECT_NE(json.find(l), std::string::npos) << l << "\n" << json;
}

TEST(ImageToJson, RefusesImagesWithFaultsOrTrailingBytes) {
  imgb::image img;
  img.blocks({imgb::task_block(1, 10)});
  std::vector<uint8_t> good = img.bytes();
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  // Dropping one byte leaves the header's records length one larger than the bytes that remain.
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {{"trailing byte", trailing, "bytes after the image"},
                        {"cut", cut, "the image has faults"},
                        {"empty", {}, "the image has faults"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that the last check proves to_json clears its output on failure.
    std::string json = "x", error;
    EXPECT_FALSE(imgb::to_json(c.bytes.data(), c.bytes.size(), json, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(json.empty());
  }
}

// Uses the dump as a filter: what it accepts must survive the round trip, and what it reports as
// faulty is skipped. The fixed generator seed makes a failure repeatable.
TEST(ImageToJson, EveryWellFormedMutationRoundTrips) {
  const std::vector<uint8_t> seed = everything().bytes();
  std::mt19937 rng(777);
  int checked = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> v = seed;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Offsets start at 12 to leave the magic and the two header lengths intact; damage there would
    // mostly yield images that the dump rejects. The value is drawn before the position, since the
    // right side of an assignment is evaluated first. Edits may hit the same byte twice or write
    // the value already there.
    for (int e = 0; e < edits; ++e) v[12 + rng() % (v.size() - 12)] = static_cast<uint8_t>(rng());
    std::string listing;
    if (imgb::dump(v.data(), v.size(), listing) != 0) continue;
    ++checked;
    ASSERT_EQ(round_trip(v), v) << listing;
  }
  // Without this the test would pass even if every mutation were skipped.
  EXPECT_GT(checked, 500) << "too few mutations stayed well formed to show anything";
}

}  // namespace
