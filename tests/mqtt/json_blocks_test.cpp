// JSON document blocks in a loaded project: the document a build root makes from its members,
// when it is rebuilt, and what readers and matchers take out of received documents (hostile
// ones included).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "mqtt/blocks.h"
#include "platform/sock_peer.h"
#include "project.h"

namespace {

using namespace mqtt_test;
using imgb::text;
using imgb::u16;
using imgb::u8;

value_cell F(float f) { return value_make_float(f, 0); }

std::string doc_text(fb_instance* root) {
  bytebuf b{};
  bytebuf_init(&b, 100);
  std::string s = json_doc_to_text(root, &b) ? std::string(reinterpret_cast<char*>(b.data)) : "<none>";
  bytebuf_free(&b);
  return s;
}

struct build_side : ::testing::Test {
  project p;
  void SetUp() override {
    p.block(fb_json_build_doc_code, 10, {});
    p.block(fb_json_build_value_code, 11, {text("temp"), u8(0)});
    p.block(fb_json_build_obj_code, 12, {text("info")});
    p.block(fb_json_build_text_code, 13, {text("state"), text("o\"k")});
    p.block(fb_json_build_value_code, 14, {text("big"), u8(0)});
    p.block(fb_json_build_value_code, 15, {text("at"), u8(1)});
    // The root's outgoing links, in the order its members appear.
    p.link(10, 2, 11, 1);
    p.link(10, 2, 12, 1);
    p.link(10, 2, 14, 1);
    p.link(12, 1, 13, 1);
    p.link(driver_id, 1, 11, 2);
    p.link(driver_id, 2, 14, 2);
    p.link(driver_id, 3, 13, 2);
    ASSERT_TRUE(p.load());
    p.set(1, F(21.5f));
    p.set(2, value_make_uint(0x80000000u, 0));
    p.set(3, value_make_uint(1, 0));
  }
};

TEST_F(build_side, DocumentInLinkOrderAndRebuildOnChange) {
  fb_instance* root = p.get(10);
  uint32_t n = 0;
  EXPECT_FALSE(json_doc_build_time(root, &n)) << "nothing built before the first run";
  p.run(100);  // members mark the root dirty; the root ran before them
  p.run(200);
  ASSERT_TRUE(json_doc_build_time(root, &n));
  // The text member's content is escaped; a uint of 2^31 or more becomes a string; block 15
  // has no parent link and never reaches the document.
  EXPECT_EQ(doc_text(root), "{\"temp\":21.5,\"info\":{\"state\":\"o\\\"k\"},\"big\":\"2147483648\"}");
  uint32_t first = n;
  p.run(300);
  ASSERT_TRUE(json_doc_build_time(root, &n));
  EXPECT_EQ(n, first) << "no change, no rebuild";

  p.set(2, value_make_uint(7, 0));
  p.run(300);  // the same millisecond as the last build still counts as a new build
  p.run(300);
  ASSERT_TRUE(json_doc_build_time(root, &n));
  EXPECT_NE(n, first);
  EXPECT_EQ(doc_text(root), "{\"temp\":21.5,\"info\":{\"state\":\"o\\\"k\"},\"big\":7}");

  // Switching the text member off shows at the next rebuild another member causes.
  p.set(3, value_make_uint(0, 0));
  p.run(400);
  p.run(400);
  EXPECT_NE(doc_text(root).find("state"), std::string::npos);
  p.set(1, F(-3.25f));
  p.run(500);
  p.run(500);
  EXPECT_EQ(doc_text(root), "{\"temp\":-3.25,\"info\":{},\"big\":7}");
}

// Members of one object with the same name: a value or an object set under a name already
// there takes that member's place, a text member removes it and comes last; an enabled text
// member with an empty content only removes; a value member of an unknown mode sets nothing.
// The documents stay so through rebuilds in which members come and go.
TEST(JsonBlocks, SameNamesReplaceInPlaceAndTextMembersComeLast) {
  project p;
  p.block(fb_json_build_doc_code, 10, {});
  p.block(fb_json_build_value_code, 11, {text("a"), u8(0)});
  p.block(fb_json_build_text_code, 12, {text("t"), text("x")});
  p.block(fb_json_build_value_code, 13, {text("a"), u8(0)});
  p.block(fb_json_build_obj_code, 14, {text("o")});
  p.block(fb_json_build_value_code, 15, {text("v"), u8(0)});
  p.block(fb_json_build_value_code, 16, {text("o"), u8(0)});
  p.block(fb_json_build_text_code, 17, {text("a"), text("y")});
  p.block(fb_json_build_text_code, 18, {text("t"), text("")});
  p.block(fb_json_build_value_code, 19, {text("m"), u8(2)});
  p.block(fb_json_build_value_code, 27, {text("b"), u8(0)});
  for (uint16_t m : {11, 12, 13, 14, 16, 17, 18, 19, 27}) p.link(10, 2, m, 1);
  p.link(14, 1, 15, 1);
  p.block(fb_json_build_doc_code, 20, {});
  p.block(fb_json_build_obj_code, 21, {text("p")});
  p.block(fb_json_build_obj_code, 22, {text("p")});
  p.block(fb_json_build_value_code, 23, {text("x"), u8(0)});
  p.block(fb_json_build_value_code, 24, {text("y"), u8(0)});
  p.block(fb_json_build_value_code, 25, {text("q"), u8(0)});
  p.block(fb_json_build_obj_code, 26, {text("q")});
  p.block(fb_json_build_value_code, 28, {text("z"), u8(0)});
  p.block(fb_json_build_value_code, 29, {text("r"), u8(0)});
  for (uint16_t m : {21, 22, 25, 26, 29}) p.link(20, 2, m, 1);
  p.link(21, 1, 23, 1);
  p.link(22, 1, 24, 1);
  p.link(26, 1, 28, 1);
  p.link(driver_id, 1, 11, 2);
  p.link(driver_id, 2, 12, 2);
  p.link(driver_id, 3, 13, 2);
  p.link(driver_id, 3, 27, 2);
  p.link(driver_id, 4, 15, 2);
  p.link(driver_id, 5, 16, 2);
  p.link(driver_id, 1, 23, 2);
  p.link(driver_id, 4, 24, 2);
  p.link(driver_id, 3, 25, 2);
  p.link(driver_id, 6, 28, 2);
  p.link(driver_id, 5, 29, 2);
  ASSERT_TRUE(p.load());
  p.set(1, value_make_int(-7, 0));
  p.set(2, value_make_uint(1, 0));
  p.set(3, value_make_bool(true, 0));
  p.set(4, value_make_uint(0x80000001u, 0));
  p.set(5, F(2.5f));
  p.set(6, value_cell{vt_any, 0, 0});
  p.run(100);
  p.run(200);
  EXPECT_EQ(doc_text(p.get(10)), "{\"o\":2.5,\"a\":\"y\",\"b\":true}");
  // (The root's links come in the order the loader grouped them: r, the second p, the first.)
  EXPECT_EQ(doc_text(p.get(20)), "{\"r\":2.5,\"p\":{\"x\":-7},\"q\":{\"z\":null}}");
  // The empty text member named t stands behind the one with content: without it, t stays.
  // Switching t off and changing the value of o and r: the next rebuild drops t.
  p.set(2, value_make_uint(0, 0));
  p.set(5, F(-0.125f));
  p.set(1, value_make_int(2147483647, 0));
  p.run(300);
  p.run(400);
  EXPECT_EQ(doc_text(p.get(10)), "{\"o\":-0.125,\"a\":\"y\",\"b\":true}");
  EXPECT_EQ(doc_text(p.get(20)), "{\"r\":-0.125,\"p\":{\"x\":2147483647},\"q\":{\"z\":null}}");
  for (uint32_t k = 0; k < 50; ++k) {
    p.set(3, value_make_bool(k % 2 == 0, 0));
    p.set(1, value_make_int(static_cast<int32_t>(3 * k), 0));
    p.set(5, k % 3 ? F(static_cast<float>(k) / 4) : value_make_uint(k % 2 ? 0x80000000u + k : k, 0));
    p.run(500 + 2 * k);
    p.run(501 + 2 * k);
  }
  EXPECT_EQ(doc_text(p.get(10)), "{\"o\":12.25,\"a\":\"y\",\"b\":false}");
  EXPECT_EQ(doc_text(p.get(20)), "{\"r\":12.25,\"p\":{\"x\":147},\"q\":{\"z\":null}}");
  p.set(5, value_make_uint(0x80000030u, 0));
  p.run(700);
  p.run(701);
  EXPECT_EQ(doc_text(p.get(10)), "{\"o\":\"2147483696\",\"a\":\"y\",\"b\":false}");
}

// Member names that need escaping (a quote, a backslash, a control byte) still give a document
// that a strict JSON parser reads, with the names as the blocks carry them; the parse side
// finds members of such names too.
TEST(JsonBlocks, MemberNamesThatNeedEscapingGiveValidJson) {
  project p;
  const std::string quoted = "na\"me\\", tab = "a\tb", nested = "o\"bj";
  p.block(fb_json_build_doc_code, 10, {});
  p.block(fb_json_build_value_code, 11, {text(quoted), u8(0)});
  p.block(fb_json_build_obj_code, 12, {text(nested)});
  p.block(fb_json_build_text_code, 13, {text(tab), text("x")});
  p.block(fb_json_parse_doc_code, 20, {});
  p.block(fb_json_parse_value_code, 21, {text(quoted), u8(vt_int), u16(0), u8(0)});
  p.block(fb_json_parse_obj_code, 22, {text(nested)});
  p.block(fb_json_parse_match_code, 23, {text(tab), text("x"), u16(0), u8(0)});
  p.link(10, 2, 11, 1);
  p.link(10, 2, 12, 1);
  p.link(12, 1, 13, 1);
  p.link(driver_id, 1, 11, 2);
  p.link(20, 2, 21, 1);
  p.link(20, 2, 22, 1);
  p.link(22, 1, 23, 1);
  p.link(21, 1, sink_id, 1);
  p.link(23, 1, sink_id, 2);
  ASSERT_TRUE(p.load());
  p.set(1, value_make_int(5, 0));
  p.run(100);
  p.run(200);
  const std::string doc = doc_text(p.get(10));
  sock_test::temp_dir dir;
  std::ofstream(dir.file("doc.json")) << doc;
  const char* script =
      "const d = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "process.stdout.write(JSON.stringify([Object.keys(d).sort(), Object.keys(d['o\"bj'])]));";
  ASSERT_TRUE(sock_test::run_command({"node", "-e", script, dir.file("doc.json")}, dir.file("keys.out")))
      << "not valid JSON: " << doc << "\n"
      << sock_test::read_file(dir.file("keys.out"));
  EXPECT_EQ(sock_test::read_file(dir.file("keys.out")), R"([["na\"me\\","o\"bj"],["a\tb"]])") << doc;

  json_doc_parse(p.get(20), doc.c_str());
  p.run(300);
  EXPECT_EQ(p.seen(1).value, 5u) << "reader of an escaped name";
  EXPECT_EQ(p.seen(2).type, vt_bool);
  EXPECT_EQ(p.seen(2).value, 1u) << "matcher of an escaped name";
}

TEST(JsonBlocks, WiringLoopDoesNotHang) {
  project p;
  // Two nested objects linked into each other, with a value member hanging on them.
  p.block(fb_json_build_obj_code, 10, {text("a")});
  p.block(fb_json_build_obj_code, 11, {text("b")});
  p.block(fb_json_build_value_code, 12, {text("v"), u8(0)});
  p.link(10, 1, 11, 1);
  p.link(11, 1, 10, 1);
  p.link(11, 1, 12, 1);
  ASSERT_TRUE(p.load());
  p.run(10);
  p.run(20);
  SUCCEED() << "returned";
  EXPECT_FALSE(json_doc_build_time(p.get(10), nullptr));
}

struct parse_side : ::testing::Test {
  project p;
  void SetUp() override {
    p.block(fb_json_parse_doc_code, 20, {});
    p.block(fb_json_parse_value_code, 21, {text("temp"), u8(vt_float), u16(0), u8(0)});
    p.block(fb_json_parse_value_code, 22, {text("n"), u8(vt_int), u16(2000), u8(0)});
    p.block(fb_json_parse_value_code, 23, {text("s"), u8(vt_int), u16(0), u8(0)});
    p.block(fb_json_parse_match_code, 24, {text("mode"), text("on"), u16(0), u8(0)});
    p.block(fb_json_parse_obj_code, 25, {text("o")});
    p.block(fb_json_parse_value_code, 26, {text("x"), u8(vt_float), u16(0), u8(0)});
    p.block(fb_json_parse_value_code, 27, {text("e"), u8(vt_int), u16(0), u8(0)});
    p.block(fb_json_parse_value_code, 28, {text("keep"), u8(vt_int), u16(0), u8(1)});
    for (uint16_t id : {21, 22, 23, 24, 25, 27, 28}) p.link(20, 2, id, 1);
    p.link(25, 1, 26, 1);
    uint8_t in = 1;
    for (uint16_t id : {21, 22, 23, 24, 26, 27, 28}) p.link(id, 1, sink_id, in++);
    p.params.push_back(imgb::param_int(1, 28, 1, 5));
    ASSERT_TRUE(p.load());
  }
};

TEST_F(parse_side, ReadersAndMatcher) {
  fb_instance* root = p.get(20);
  p.run(0);
  // The reader with a stored value and no time-out puts it out at once.
  ASSERT_TRUE(p.written(7));
  EXPECT_EQ(static_cast<int32_t>(p.seen(7).value), 5);
  json_doc_parse(root,
                 "{\"temp\":21.5,\"n\":42,\"s\":\"42abc\",\"mode\":\"on\",\"o\":{\"x\":21},"
                 "\"e\":\"\",\"keep\":9}");
  p.run(100);
  struct Case {
    uint8_t in;
    uint8_t type;
    uint32_t value;
  } cases[] = {
      {1, vt_float, value_make_float(21.5f, 0).value},
      {2, vt_int, 42},
      {3, vt_int, 42},
      {4, vt_bool, 1},
      {5, vt_float, value_make_float(21.0f, 0).value},  // a JSON integer read as a float
      {6, vt_int, 0},
      {7, vt_int, 9},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(p.written(c.in)) << int(c.in);
    value_cell v = p.seen(c.in);
    EXPECT_EQ(v.type, c.type) << int(c.in);
    EXPECT_EQ(v.value, c.value) << int(c.in);
  }
  // The stored value follows what was received, so it is kept with the project.
  fb_iter it;
  fb_find_param(&it, p.get(28), 1);
  EXPECT_EQ(static_cast<int32_t>(fb_param_value(fb_iter_param(it)).value), 9);

  json_doc_parse(root, "{\"mode\":\"off\"}");
  p.run(200);
  EXPECT_TRUE(p.written(4));
  EXPECT_EQ(p.seen(4).value, 0u);
  json_doc_parse(root, "{\"mode\":1}");
  p.run(300);
  EXPECT_FALSE(p.written(4)) << "a member of another kind changes nothing";

  // Two seconds after the last document holding n its reader falls to 0.
  p.run(2099);
  EXPECT_FALSE(p.written(2));
  p.run(2100);
  EXPECT_TRUE(p.written(2));
  EXPECT_EQ(p.seen(2).value, 0u);
}

TEST_F(parse_side, HostileDocumentsChangeNothing) {
  fb_instance* root = p.get(20);
  p.run(0);
  json_doc_parse(root, "{\"temp\":1.5}");
  p.run(10);
  ASSERT_TRUE(p.written(1));
  std::string deep = "{\"temp\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const std::string texts[] = {
      "{\"temp\":", "not json",           "{\"temp\":1e5}",        deep,
      "]",          "{\"temp\":\"\\x\"}", std::string(20000, '{'), "{\"o\":{\"o\":{\"o\":{}}}}",
      "",
  };
  for (const auto& t : texts) {
    json_doc_parse(root, t.c_str());
    p.run(20);
    EXPECT_FALSE(p.written(1)) << t.substr(0, 40);
  }
  EXPECT_EQ(p.seen(1).value, value_make_float(1.5f, 0).value);
}

// A received document that holds a name twice: every reader and matcher of that name takes the
// first member of it, and a nested object reads only when that first member is an object.
TEST_F(parse_side, FirstMemberOfANameCounts) {
  fb_instance* root = p.get(20);
  p.run(0);
  ASSERT_TRUE(p.written(7)) << "the stored value of keep";
  json_doc_parse(root,
                 "{\"n\":7,\"o\":{\"x\":1},\"n\":8,\"mode\":\"on\",\"mode\":\"off\","
                 "\"o\":{\"x\":2},\"temp\":[1],\"temp\":2.5}");
  p.run(100);
  ASSERT_TRUE(p.written(2));
  EXPECT_EQ(p.seen(2).value, 7u);
  ASSERT_TRUE(p.written(4));
  EXPECT_EQ(p.seen(4).value, 1u) << "the first mode is on";
  ASSERT_TRUE(p.written(5));
  EXPECT_EQ(p.seen(5).value, value_make_float(1.0f, 0).value);
  EXPECT_FALSE(p.written(1)) << "the first temp is an array: nothing";
  // The first o is no object: its reader is left alone.
  json_doc_parse(root, "{\"o\":5,\"o\":{\"x\":3}}");
  p.run(200);
  EXPECT_FALSE(p.written(5));
  // Without the names, nothing.
  json_doc_parse(root, "[1,2]");
  json_doc_parse(root, "{\"N\":1,\"nn\":2,\"\":3}");
  p.run(300);
  for (uint8_t in = 1; in <= 7; ++in) EXPECT_FALSE(p.written(in)) << int(in);
}

}  // namespace
