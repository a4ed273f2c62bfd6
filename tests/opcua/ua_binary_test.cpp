// Binary encoding of the built-in types: hand-checked byte fixtures both ways, and decoders
// that must refuse truncated, oversized or too deeply nested input without reading past it.
#include <gtest/gtest.h>

#include "opcua/stack/ua_binary.h"

namespace {

// Takes int rather than char so that a fixture can list values such as 0xFF without a narrowing
// error inside the braces; the cast keeps the low eight bits.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

// Spells each byte as two digits and a space, so the bytes 0A FF become "0A FF ". Comparing
// encodings in this form lets a failed EXPECT_EQ print something that can be read against the
// fixture.
std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would give a negative
  // index into the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

TEST(UaBinary, NodeIdFormsEncodeShortestAndDecodeBack) {
  // The first three guid fields are little-endian on the wire, so 78 56 34 12 is 0x12345678 and CD
  // AB is 0xABCD. The last eight bytes go as they stand.
  std::string guid_bytes = bytes({0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB, 1, 2, 3, 4, 5, 6, 7, 8});
  // Namespace and number pick the form: 85 fits the two-byte one, 256 no longer does and takes the
  // four-byte one, 70000 (0x11170) needs the full one, and so does 5 once its namespace is 300.
  // The Guid case must stay at index 6, which the end of the test uses.
  struct Case {
    ua::NodeId id;
    std::string wire;
  } cases[] = {
      {ua::nid(85), bytes({0x00, 0x55})},
      {ua::nid(1000, 1), bytes({0x01, 0x01, 0xE8, 0x03})},
      {ua::nid(256, 0), bytes({0x01, 0x00, 0x00, 0x01})},
      {ua::nid(70000, 0), bytes({0x02, 0x00, 0x00, 0x70, 0x11, 0x01, 0x00})},
      {ua::nid(5, 300), bytes({0x02, 0x2C, 0x01, 0x05, 0x00, 0x00, 0x00})},
      {ua::sid(1, "T1"), bytes({0x03, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 'T', '1'})},
      {ua::NodeId{2, 4, 0, guid_bytes}, bytes({0x04, 0x02, 0x00}) + guid_bytes},
      {ua::NodeId{0, 5, 0, "ab"}, bytes({0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 'a', 'b'})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(ua::encode(c.id)), hex(c.wire)) << ua::to_text(c.id);
    // Decoding starts from the fixture, not from our own output, so a mistake made alike in both
    // directions can't cancel out.
    ua::NodeId back;
    ASSERT_TRUE(ua::decode(c.wire, back)) << ua::to_text(c.id);
    EXPECT_TRUE(back == c.id) << ua::to_text(back);
  }
  // A numeric id sent in a longer form than needed still decodes to the same id.
  ua::NodeId n;
  ASSERT_TRUE(ua::decode(bytes({0x02, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00}), n));
  EXPECT_TRUE(n == ua::nid(85));
  // Guid node ids keep their field order through the C record.
  UA_NodeId c = ua::to_c(cases[6].id);
  EXPECT_EQ(c.identifier.guid.data1, 0x12345678u);
  EXPECT_EQ(c.identifier.guid.data3, 0xABCDu);
  EXPECT_TRUE(ua::from_c(c) == cases[6].id);
  UA_NodeId_clear(&c);
}

TEST(UaBinary, ExpandedNodeIdFlagsCarryUriAndServer) {
  ua::ExpandedNodeId e{ua::nid(85), "urn:x", 2};
  // 0xC0 is the URI flag 0x80 and the server flag 0x40 on top of the two-byte form 0x00. The id
  // byte 0x55 comes first, then the URI with its length of 5, then the server index.
  std::string wire = bytes({0xC0, 0x55, 0x05, 0, 0, 0, 'u', 'r', 'n', ':', 'x', 2, 0, 0, 0});
  EXPECT_EQ(hex(ua::encode(e)), hex(wire));
  ua::ExpandedNodeId back;
  ASSERT_TRUE(ua::decode(wire, back));
  EXPECT_EQ(back.uri, "urn:x");
  EXPECT_EQ(back.server, 2u);
  // The same flags are not allowed inside a plain node id.
  ua::NodeId plain;
  EXPECT_FALSE(ua::decode(wire, plain));
}

TEST(UaBinary, VariantsScalarsArraysAndDimensions) {
  // The first wire byte holds the built-in type in its low six bits and the array flag in 0x80, so
  // an array of UInt16 (5) starts with 0x85. The Int32 case must stay first, because the typed
  // reads at the end use cases[0].
  struct Case {
    const char* name;
    ua::Variant v;
    std::string wire;
  } cases[] = {
      {"int32", ua::scalar(ua::kInt32, int32_t(42)), bytes({0x06, 42, 0, 0, 0})},
      {"bool", ua::scalar(ua::kBoolean, true), bytes({0x01, 0x01})},
      {"double", ua::scalar(ua::kDouble, 1.0), bytes({0x0B, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"string", ua::scalar(ua::kString, std::string("ab")), bytes({0x0C, 2, 0, 0, 0, 'a', 'b'})},
      {"uint16[]", ua::array(ua::kUInt16, std::vector<uint16_t>{1, 2}),
       bytes({0x85, 2, 0, 0, 0, 1, 0, 2, 0})},
      {"string[]", ua::array(ua::kString, std::vector<std::string>{"a", ""}),
       bytes({0x8C, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0xFF, 0xFF, 0xFF, 0xFF})},
      {"empty", ua::Variant{}, bytes({0x00})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(ua::encode(c.v)), hex(c.wire)) << c.name;
    ua::Variant back;
    ASSERT_TRUE(ua::decode(c.wire, back)) << c.name;
    EXPECT_TRUE(back == c.v) << c.name;
  }
  // A matrix: 2x1 Int32 with dimensions.
  std::string matrix = bytes({0xC6, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0});
  // 0xC6 is Int32 (6) with the array flag 0x80 and the dimensions flag 0x40. Two values, 7 and 8,
  // come before the dimension list, whose product 2 * 1 matches the value count.
  ua::Variant m;
  ASSERT_TRUE(ua::decode(matrix, m));
  EXPECT_EQ(m.dims, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(hex(ua::encode(m)), hex(matrix));
  int32_t i = 0;
  EXPECT_TRUE(ua::get(cases[0].v, ua::kInt32, i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(ua::get(cases[0].v, ua::kUInt32, i));  // type is checked
}

TEST(UaBinary, DataValueMaskOrderAndLocalizedText) {
  ua::DataValue dv;
  dv.has_value = dv.has_status = dv.has_src = true;
  dv.value = ua::scalar(ua::kInt32, int32_t(5));
  dv.status = UA_STATUSCODE_BADOUTOFRANGE;
  dv.src_ts = 0x0102030405060708;
  // The mask 0x07 announces value (1), status (2) and source time (4), and the fields follow in
  // that order. The status 0x803C0000 goes out little-endian as 00 00 3C 80.
  std::string wire = bytes({0x07, 0x06, 5, 0, 0, 0, 0x00, 0x00, 0x3C, 0x80, 8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(hex(ua::encode(dv)), hex(wire));
  ua::DataValue back;
  ASSERT_TRUE(ua::decode(wire, back));
  EXPECT_EQ(back.status, UA_STATUSCODE_BADOUTOFRANGE);
  EXPECT_EQ(back.src_ts, dv.src_ts);
  EXPECT_FALSE(back.has_srv);

  // The mask has bit 1 for the locale and bit 2 for the text, so a text without a locale starts
  // with 0x02 and has no locale field at all.
  ua::LocalizedText t{"en-US", "x"};
  EXPECT_EQ(hex(ua::encode(t)), hex(bytes({0x03, 5, 0, 0, 0, 'e', 'n', '-', 'U', 'S', 1, 0, 0, 0, 'x'})));
  EXPECT_EQ(hex(ua::encode(ua::LocalizedText{"", "y"})), hex(bytes({0x02, 1, 0, 0, 0, 'y'})));
}

TEST(UaBinary, ExtensionObjectAndDiagnosticInfoAreSkippedByLength) {
  ua::ExtensionObject e = ua::extension(ua::id::AnonymousToken, ua::AnonymousIdentityToken{"anon"});
  // The type id takes the four-byte form, then encoding 1 marks a byte string body. Its length 8
  // covers the token's own four length bytes and the four letters of "anon".
  std::string wire = bytes({0x01, 0x00, 0x41, 0x01, 0x01, 8, 0, 0, 0, 4, 0, 0, 0, 'a', 'n', 'o', 'n'});
  EXPECT_EQ(hex(ua::encode(e)), hex(wire));
  ua::ExtensionObject back;
  ASSERT_TRUE(ua::decode(wire, back));
  ua::AnonymousIdentityToken tok;
  // The first decode leaves the body as raw bytes; only a caller that knows the type decodes it in
  // a second step.
  ASSERT_TRUE(ua::decode(back.body, tok));
  EXPECT_EQ(tok.policy_id, "anon");

  // A diagnostic info with every field and one inner level is read and dropped.
  std::string diag = bytes({0x7F, 1, 0, 0, 0, 2,   0,   0, 0, 3,    0,    0,    0, 4, 0, 0,
                            0,    2, 0, 0, 0, 'h', 'i', 0, 0, 0x80, 0x80, 0x01, 9, 0, 0, 0});
  ua::DiagnosticInfo d;
  EXPECT_TRUE(ua::decode(diag, d));
}

TEST(UaBinary, RequestHeaderFieldOrder) {
  std::string wire = bytes({0x04, 0x00, 0x00}) + std::string(16, '\x11') +          // token (guid)
                     bytes({1, 0, 0, 0, 0, 0, 0, 0}) +                              // timestamp
                     bytes({7, 0, 0, 0}) + bytes({0, 0, 0, 0}) +                    // handle, diagnostics
                     bytes({0xFF, 0xFF, 0xFF, 0xFF}) + bytes({0x10, 0x27, 0, 0}) +  // audit, hint
                     bytes({0, 0, 0});                                              // no extension
  ua::RequestHeader h;
  ASSERT_TRUE(ua::decode(wire, h));
  EXPECT_EQ(h.token.kind, 4);
  EXPECT_EQ(h.handle, 7u);
  EXPECT_EQ(h.timeout_hint, 10000u);
  EXPECT_EQ(hex(ua::encode(h)), hex(wire));
}

// Each leading byte is the type byte of a scalar variant that holds another variant, so depth
// counts the wrappers around one Int32 of value 1. The result is well formed at any depth.
std::string nested_variants(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s.push_back(char(ua::kVariant));
  s.push_back(char(ua::kInt32));
  s += bytes({1, 0, 0, 0});
  return s;
}

TEST(UaBinary, MalformedInputIsRefusedNotOverread) {
  // The array counts cover two separate limits. 0x7FFFFFFF is more than the bytes left by any
  // measure, while two doubles pass a plain comparison of count and bytes left (2 against 8) but
  // need 16 bytes. A string length of -2 is refused because only -1 stands for a null string.
  struct Case {
    const char* name;
    std::string wire;
  } variants[] = {
      {"truncated int32", bytes({0x06, 1, 0})},
      {"string longer than input", bytes({0x0C, 0xFF, 0xFF, 0x00, 0x00, 'a'})},
      {"negative string length", bytes({0x0C, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"array count past input", bytes({0x86, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0})},
      {"array count of 8-byte values past input", bytes({0x8B, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown built-in type", bytes({0x1F})},
      {"dimensions on a scalar", bytes({0x46, 1, 0, 0, 0})},
      {"empty variant with array flag", bytes({0x80, 0, 0, 0, 0})},
      {"node id form 6", bytes({0x11, 0x06, 0x00})},
      {"extension object encoding 3", bytes({0x16, 0x00, 0x00, 0x03})},
      {"nesting too deep", nested_variants(ua::kMaxDepth + 2)},
  };
  for (const Case& c : variants) {
    ua::Variant v;
    EXPECT_FALSE(ua::decode(c.wire, v)) << c.name;
  }
  ua::Variant ok;
  // The same shape with fewer levels passes, so the refusal above comes from the depth and not
  // from nesting as such.
  EXPECT_TRUE(ua::decode(nested_variants(ua::kMaxDepth - 1), ok));

  // Diagnostic infos nested past the cap are refused as well.
  std::string deep;
  // 0x40 flags nothing but an inner record, so every byte opens one more level and the final 0x00
  // closes the chain. Nothing is missing from the input; only its depth can make it fail.
  for (int i = 0; i < 100; ++i) deep.push_back(0x40);
  deep.push_back(0x00);
  ua::DiagnosticInfo d;
  EXPECT_FALSE(ua::decode(deep, d));

  // A request whose array of nodes claims more entries than bytes remain.
  ua::ReadRequest rr;
  std::string req = ua::encode(ua::ReadRequest{});
  // The empty request ends with the four-byte count of its node array. Replacing that count with
  // 0x40000000 leaves the rest of the message valid.
  req.resize(req.size() - 4);
  req += bytes({0x00, 0x00, 0x00, 0x40});
  EXPECT_FALSE(ua::decode(req, rr));
  // Every prefix of a valid request fails cleanly.
  ua::ReadRequest full;
  full.nodes.push_back(ua::ReadValueId{ua::sid(1, "T1"), 13, {}, {}});
  std::string good = ua::encode(full);
  // The loop starts with the empty prefix and stops one byte short of the whole request, which
  // must then decode.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ua::decode(good.substr(0, n), rr)) << n;
  ASSERT_TRUE(ua::decode(good, rr));
  EXPECT_TRUE(rr.nodes.at(0).node == ua::sid(1, "T1"));
}

TEST(UaBinary, VariantsConvertToCRecordsAndBack) {
  std::vector<ua::Variant> cases = {
      ua::scalar(ua::kFloat, 2.5f),
      ua::scalar(ua::kInt16, int16_t(-1)),
      ua::scalar(ua::kString, std::string("hello")),
      ua::scalar(ua::kLocalizedText, ua::LocalizedText{"en", "t"}),
      ua::scalar(ua::kNodeId, ua::sid(1, "a")),
      ua::array(ua::kUInt32, std::vector<uint32_t>{1, 2, 3}),
      ua::array(ua::kString, std::vector<std::string>{"x", "yz"}),
  };
  for (const ua::Variant& v : cases) {
    UA_Variant c;
    ASSERT_EQ(ua::to_c(v, c), UA_STATUSCODE_GOOD);
    // The C type table counts from 0 while the built-in type numbers start at 1.
    ASSERT_EQ(c.type, &UA_TYPES[v.type - 1]);
    // Converting back from the copy instead of the original puts UA_Variant_copy into the round
    // trip as well. Both records are cleared on their own below.
    UA_Variant copy;
    ASSERT_EQ(UA_Variant_copy(&c, &copy), UA_STATUSCODE_GOOD);
    ua::Variant back;
    ASSERT_EQ(ua::from_c(copy, back), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(back == v) << int(v.type);
    UA_Variant_clear(&c);
    UA_Variant_clear(&copy);
  }
  UA_Variant s;
  ASSERT_EQ(ua::to_c(cases[2], s), UA_STATUSCODE_GOOD);
  ASSERT_TRUE(UA_Variant_isScalar(&s));
  auto* str = static_cast<UA_String*>(s.data);
  // The text is built from pointer and length, so nothing here relies on a terminating zero.
  // cases[2] has to stay the "hello" string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(str->data), str->length), "hello");
  UA_Variant_clear(&s);
}

}  // namespace
