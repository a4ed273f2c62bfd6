// JSON library: parse results, the trees they give, the compact and indented texts, and
// received texts built to exhaust or crash a parser.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"

namespace {

// Counts live allocations, so that every test also checks that nothing leaks.
int live = 0;
// A failed allocation is not counted, so `live` rises only for pointers that later have to come
// back through t_free.
void* t_alloc(uint32_t n) {
  void* p = std::calloc(1, n);
  if (p) ++live;
  return p;
}
void t_free(void* p) {
  if (p) --live;
  std::free(p);
}
const json_allocator A{t_alloc, t_free};

// Parses in the constructor and frees in the destructor, so a test can return early from a failed
// ASSERT without leaking. The root node lives inside the struct: json_free releases what hangs
// below it, and the node itself is not passed to the allocator.
struct tree {
  json_node n{};
  json_result r;
  // The length handed to json_parse counts the terminator, so the text "1" goes in as 2 and an
  // empty text as 1.
  explicit tree(const std::string& s)
      : r(json_parse(&A, s.c_str(), static_cast<uint32_t>(s.size() + 1), &n)) {}
  ~tree() {
    // Only a successful parse leaves something to release; after any other result the parser must
    // already have given everything back.
    if (r == json_ok) json_free(&A, &n);
  }
};

// A failure comes back as the result code in angle brackets, which no expected JSON text equals,
// so a comparison fails and shows the code.
std::string write(const json_node* n, bool pretty, json_result* res = nullptr) {
  std::string out(65536, '\0');
  // In and out value: the buffer's capacity before the call, the length of the text after it.
  uint32_t len = static_cast<uint32_t>(out.size());
  json_result r = json_write(n, out.data(), &len, pretty ? 1 : 0);
  if (res) *res = r;
  if (r != json_ok) return "<" + std::to_string(r) + ">";
  out.resize(len);
  return out;
}

class Json : public ::testing::Test {
 protected:
  void SetUp() override { live = 0; }
  // Runs after the locals of the test body are destroyed, so each tree has released its nodes by
  // the time of the count.
  void TearDown() override { EXPECT_EQ(live, 0) << "allocations left"; }
};

TEST_F(Json, ParseResults) {
  struct Case {
    const char* text;
    json_result r;
  } cases[] = {
      {"{\"a\":1,\"b\":[true,null,2.5]}", json_ok},
      {"[1,2}", json_ok},  // brackets are not matched by kind
      {"]", json_bad_escape},
      {"[1", json_incomplete},
      {"\"abc", json_incomplete},
      {"\"a\\xb\"", json_bad_escape},
      {"\"\\u12G4\"", json_bad_escape},
      {"\"\\u00e9\"", json_ok},
      {"1e5", json_bad_token},
      {"1e+5", json_ok},
      {"nul", json_bad_token},
      {":", json_bad_token},  // a colon with no key before it
      {":1", json_bad_token},
      {"", json_bad_argument},
      {"   ", json_bad_argument},
      {"{\"x\":\"\"}", json_ok},
      {"{s\"\":1}", json_bad_token},  // a key that is not a string
      {"{1:2}", json_bad_token},
  };
  for (auto& c : cases) {
    tree t(c.text);
    EXPECT_EQ(t.r, c.r) << c.text;
  }
}

TEST_F(Json, NumbersAndTheirKinds) {
  struct Case {
    const char* text;
    uint32_t type;
    // Every 32-bit integer is exact in a double, so one field serves both kinds. A leading 0 means
    // octal (012 is 1 x 8 + 2 = 10) unless a digit rules it out, as in 09.
    double value;
  } cases[] = {
      {"012", json_int, 10},
      {"0x10", json_int, 16},
      {"0X1f", json_int, 31},
      {"09", json_int, 9},
      {"-", json_int, 0},
      {"-42", json_int, -42},
      {"1e+5", json_double, 100000},
      {"2.5", json_double, 2.5},
      {"-0.25", json_double, -0.25},
      {"1.5e-2", json_double, 0.015},
      {"2147483647", json_int, 2147483647},
      {"-2147483648", json_int, -2147483648.0},
      // Beyond 32 bits a decimal integer stays a number instead of wrapping.
      {"5000000000", json_double, 5e9},
      {"1e+2147483647", json_double, INFINITY},
      {"1e-2147483647", json_double, 0},
  };
  for (auto& c : cases) {
    tree t(c.text);
    ASSERT_EQ(t.r, json_ok) << c.text;
    ASSERT_EQ(t.n.type, c.type) << c.text;
    if (c.type == json_int) {
      EXPECT_EQ(t.n.integer, static_cast<int32_t>(c.value)) << c.text;
    } else if (std::isinf(c.value)) {
      // Infinity minus infinity is NaN, so a check by difference cannot work here.
      EXPECT_TRUE(std::isinf(t.n.number)) << c.text;
    } else {
      // The tolerance grows with the value: about 1e-9 near zero, about 5 for 5e9.
      EXPECT_NEAR(t.n.number, c.value, 1e-9 * (1 + std::fabs(c.value))) << c.text;
    }
  }
}

TEST_F(Json, CompactAndPrettyTexts) {
  tree t("{\"a\":1,\"b\":[true,null,2.5]}");
  ASSERT_EQ(t.r, json_ok);
  ASSERT_EQ(t.n.type, json_object);
  // Direct members only: the array under "b" counts as one, whatever it holds.
  EXPECT_EQ(t.n.container->count, 2u);
  EXPECT_EQ(write(&t.n, false), "{\"a\":1,\"b\":[true,null,2.5]}");
  EXPECT_EQ(write(&t.n, true), "{\n    \"a\": 1,\n    \"b\": [ true, null, 2.5 ]\n}");

  struct Case {
    const char* text;
    const char* pretty;
  } cases[] = {
      {"[]", "[ ]"},
      {"{}", "{\n}"},
      {"[{\"a\":1},{\"b\":2}]", "[\n    {\n        \"a\": 1\n    },\n    {\n        \"b\": 2\n    }\n]"},
      {"[1,{\"a\":1}]", "[ 1,\n    {\n        \"a\": 1\n    }\n]"},
      {"{\"o\":{}}", "{\n    \"o\": {\n    }\n}"},
  };
  for (auto& c : cases) {
    tree p(c.text);
    ASSERT_EQ(p.r, json_ok) << c.text;
    EXPECT_EQ(write(&p.n, true), c.pretty) << c.text;
    // The inputs contain no whitespace, so the compact text must give back the input exactly.
    EXPECT_EQ(write(&p.n, false), c.text) << c.text;
  }
}

TEST_F(Json, EscapesAreKeptAsWritten) {
  tree t("\"a\\\"b\"");
  ASSERT_EQ(t.r, json_ok);
  ASSERT_EQ(t.n.type, json_string);
  EXPECT_STREQ(t.n.str.text, "a\\\"b");
  // Four characters, the backslash among them, plus the terminator.
  EXPECT_EQ(t.n.str.length, 5u);
  EXPECT_EQ(write(&t.n, false), "\"a\\\"b\"");
}

TEST_F(Json, EmptyStringHasAText) {
  // Readers of a member compare or convert its text: "" must not leave it without one.
  tree t("{\"x\":\"\"}");
  ASSERT_EQ(t.r, json_ok);
  json_node* x = json_object_get(&t.n, "x", 0);
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->type, json_string);
  ASSERT_NE(x->str.text, nullptr);
  EXPECT_STREQ(x->str.text, "");
  EXPECT_EQ(write(&t.n, false), "{\"x\":\"\"}");
}

TEST_F(Json, TokenArrayGrowsToItsLimit) {
  auto array_of = [](int items) {  // 1 token for the array + one per item
    std::string s = "[";
    for (int i = 0; i < items; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  tree ok(array_of(4999));
  EXPECT_EQ(ok.r, json_ok);
  EXPECT_EQ(ok.n.container->count, 4999u);
  // 5000 tokens pass and 9000 are refused; the test leaves open where between them the limit lies.
  tree too_many(array_of(8999));
  EXPECT_EQ(too_many.r, json_no_memory);
}

TEST_F(Json, DeepNestingIsRefusedNotRecursed) {
  std::string deep(8000, '[');
  // The brackets balance, so the refusal cannot be put down to an incomplete text.
  deep += std::string(8000, ']');
  tree t(deep);
  EXPECT_EQ(t.r, json_no_memory);
  std::string fine(30, '[');
  fine += std::string(30, ']');
  tree f(fine);
  EXPECT_EQ(f.r, json_ok);
}

// One multiplication per unit of exponent would mean over five thousand million steps for each
// text, far beyond the two seconds allowed for a hundred.
TEST_F(Json, HugeExponentTakesNoTime) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    tree t("[1e+2147483647,1e-2147483647,1.0e+999999999]");
    EXPECT_EQ(t.r, json_ok);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Json, WriteIntoTooSmallBuffer) {
  json_node* o = json_new_object(&A);
  ASSERT_EQ(json_object_set(&A, o, json_new_int(&A, 1), "a", 0), json_ok);
  char buf[5];
  uint32_t len = 5;
  EXPECT_EQ(json_write(o, buf, &len, 0), json_no_memory);
  // These five characters fill the buffer, leaving no room for the value or a terminator, hence
  // the explicit length.
  EXPECT_EQ(std::string(buf, 5), "{\"a\":");
  // Contents first, then the node: json_free still reads the node, and unlike a tree's root this
  // one came from the allocator.
  json_free(&A, o);
  A.free(o);
}

TEST_F(Json, ObjectSetReplacesInPlaceAndRemove) {
  json_node* o = json_new_object(&A);
  ASSERT_EQ(json_object_set(&A, o, json_new_int(&A, 1), "a", 0), json_ok);
  ASSERT_EQ(json_object_set(&A, o, json_new_int(&A, 2), "b", 0), json_ok);
  // The new value takes the old one's place, so "a" stays ahead of "b". The replaced integer must
  // be freed by the call, or the count in TearDown is off.
  ASSERT_EQ(json_object_set(&A, o, json_new_string(&A, "x", 0), "a", 0), json_ok);
  EXPECT_EQ(write(o, false), "{\"a\":\"x\",\"b\":2}");
  EXPECT_EQ(json_object_remove(&A, o, "a", 0), json_ok);
  EXPECT_EQ(json_object_remove(&A, o, "zz", 0), json_not_found);
  EXPECT_EQ(write(o, false), "{\"b\":2}");
  json_node* v = json_new_int(&A, 3);
  EXPECT_EQ(json_object_set(&A, o, v, "", 0), json_bad_argument);  // caller keeps v
  A.free(v);
  json_free(&A, o);
  A.free(o);
}

TEST_F(Json, PlainTextsAreEscaped) {
  json_node* s = json_new_plain_string(&A, "say \"hi\"\\\n");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(write(s, false), "\"say \\\"hi\\\"\\\\\\u000a\"");
  json_free(&A, s);
  A.free(s);
}

TEST_F(Json, DoubleTexts) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.05, "1.05"},           {1.5, "1.5"},   {2, "2.0"},         {-0.25, "-0.25"},
      {1.0 / 3, "0.333333333"}, {0.05, "0.05"}, {-0.5, "-0.5"},     {3000000000.5, "3000000000.5"},
      {21.5, "21.5"},           {NAN, "null"},  {INFINITY, "null"}, {-INFINITY, "null"},
  };
  for (auto& c : cases) {
    char buf[json_double_text_size];
    // The eps of 1e-9 ends the fraction after at most nine digits, as 1/3 shows; a whole number
    // still gets one, so 2 becomes "2.0".
    ASSERT_NE(json_write_double(c.v, buf, sizeof buf, 1e-9), nullptr) << c.text;
    EXPECT_STREQ(buf, c.text);
  }
  char buf[json_double_text_size];
  ASSERT_NE(json_write_double(1e300, buf, sizeof buf, 1e-9), nullptr);
  // Only the leading digits are compared, because the double nearest to 1e300 is not a one
  // followed by zeros alone.
  EXPECT_EQ(std::string(buf).substr(0, 4), "1000");
}

TEST_F(Json, IntegerTexts) {
  struct Case {
    int32_t v;
    // Includes the terminator: 123 fits in 4 bytes but not in 3, and the smallest integer needs 11
    // + 1 = 12.
    uint32_t size;
    const char* text;  // nullptr: does not fit
  } cases[] = {
      {0, 2, "0"}, {-2147483647 - 1, 12, "-2147483648"}, {123, 3, nullptr}, {123, 4, "123"}, {5, 1, nullptr}};
  for (auto& c : cases) {
    char buf[16];
    char* r = json_int_to_text(c.v, buf, c.size);
    if (!c.text) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(buf, c.text);
    }
  }
}

TEST_F(Json, BadArguments) {
  json_node n{};
  // An allocator that cannot free is refused up front.
  const json_allocator half{t_alloc, nullptr};
  EXPECT_EQ(json_parse(&half, "1", 2, &n), json_bad_argument);
  EXPECT_EQ(json_parse(&A, nullptr, 2, &n), json_bad_argument);
  EXPECT_EQ(json_parse(&A, "1", 0, &n), json_bad_argument);
  EXPECT_EQ(json_object_get(&n, "a", 0), nullptr);
  json_node s{};
  s.type = json_string;  // without text
  char buf[8];
  uint32_t len = 8;
  EXPECT_EQ(json_write(&s, buf, &len, 0), json_bad_argument);
}

TEST_F(Json, FailedParseLeavesNothingAllocated) {
  // The first member is built before the bad token is reached.
  tree t("{\"a\":[1,2,3],\"b\":1e5}");
  // The tree's destructor frees nothing after this result, so the zero count in TearDown shows
  // that json_parse itself released the finished array.
  EXPECT_EQ(t.r, json_bad_token);
}

}  // namespace
