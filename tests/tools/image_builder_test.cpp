// The image builder, its JSON description and the dump, checked against hand-made bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/image_builder.h"

namespace {

// Builds binary images through the `imgb` calls and from JSON text, compares them byte for byte
// with fixtures written in hex, and reads images back through the dump. The two fixtures, minimal
// and composite, each exist as hex, as API calls and as JSON, so a change to one form has to be
// made in the others too. Most tests loop over a local case table and name the running row with
// `SCOPED_TRACE`. Byte vectors are compared as hex text so that a mismatch prints readably. The
// dump tests feed on images from the same builders, including images made wrong on purpose through
// the override fields.
std::vector<uint8_t> hex(const char* s) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair until its partner arrives, with -1 for no digit pending. For
  // "A5" it becomes 10, then 10 << 4 | 5 gives 0xA5 and it returns to -1.
  int high = -1;
  for (; *s; ++s) {
    char c = *s;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    // Anything that is not a hex digit is skipped without touching the pending digit, so the
    // fixtures can be laid out with spaces freely, and even "A 5" reads as the one byte 0xA5.
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // A digit still pending here is dropped silently: "A5 5" gives one byte, not two. Fixtures need
  // an even number of digits, or the comparison fails on a length that the text does not explain.
  return out;
}

// Writes each byte as two upper-case digits and a space. Expected bytes go through `hex` and back
// through here, so their own spacing and letter case do not affect a comparison.
std::string to_hex(const std::vector<uint8_t>& v) {
  std::string s;
  // Room for two digits, the space and the terminating zero, which is all that one formatted byte
  // needs.
  char b[4];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02X ", x);
    s += b;
  }
  return s;
}

// Hand-checked: a system block (id 1, 1000 ms, empty address), a task block (id 2, 100 ms,
// class 1) and a sum block (id 3, float), with system parameter 1 = uint 2.
const char* const minimal_hex =
    "A5 55 FF 00 00 00 00 00 35 00 00 00"
    "F0 23 00  F1 0C 00 64 00 01 00 E8 03 00 00 00 00 00 00"
    "          F1 07 00 6F 00 02 00 64 00 01"
    "          F1 07 00 05 00 03 00 00 00 01"
    "F4 0C 00  F5 0A 01 00 01 00 01 03 02 00 00 00";

// Hand-checked: a library whose definition 1 holds an input terminal (id 10, number 1), an
// output terminal (id 11, number 1) and a link 10.1 -> 11.1; then composite 5 of that type.
const char* const library_hex =
    "F6 2B 00 F7 28 00 01  F0 14 00 F1 07 00 65 00 0A 00 00 00 01 F1 07 00 66 00 0B 00 00 00 01"
    "                      F2 0D 00 F3 0B 01 00 0A 00 01 0B 00 01 00 00 00";
// The section length 10 is a 3-byte block header plus 7 bytes of body. The body is type 0x67, task
// 0, id 5, period 0x0064 = 100, then one data byte naming composite type 1.
const char* const composite_block_hex = "F0 0A 00 F1 07 00 67 00 05 00 64 00 01";

// Joins the hand-made header and the two records in either order. The records length 0x3B = 59 is
// 46 library bytes plus 13 block bytes, and a swap does not change that sum, so one header serves
// both orders.
std::vector<uint8_t> composite_image_bytes(bool library_first = true) {
  std::vector<uint8_t> v = hex("A5 55 FF 00 00 00 00 00 3B 00 00 00");
  const char* parts[] = {library_hex, composite_block_hex};
  if (!library_first) std::swap(parts[0], parts[1]);
  for (const char* p : parts)
    for (uint8_t b : hex(p)) v.push_back(b);
  return v;
}

// Spells the type data out field by field instead of using the type helpers, so it checks the
// generic block path. The system block's data is 2 + 2 + 2 = 6 bytes, which with the 6-byte head
// gives the length 0x0C in the fixture. The malformed-image cases edit this image by index: record
// 0 is the blocks, record 1 the parameters.
imgb::image minimal_image() {
  imgb::image img;
  img.blocks({
      {.type = 0x64, .id = 1, .period = 1000, .data = {imgb::text(""), imgb::u16(0), imgb::u16(0)}},
      {.type = 0x6f, .id = 2, .period = 100, .data = {imgb::u8(1)}},
      {.type = 0x05, .id = 3, .data = {imgb::u8(1)}},
  });
  // The arguments are id, block, number and value, in the order of the bytes: 01 00, 01 00, 01,
  // then the type byte 03 for uint and 02 00 00 00.
  img.params({imgb::param_uint(1, 1, 1, 2)});
  return img;
}

// The same two fixtures written with the helpers for the engine's own block types.
imgb::image minimal_image_helpers() {
  imgb::image img;
  img.blocks({imgb::system_block(1, 1000),
              imgb::task_block(2, 100, 1),
              {.type = 0x05, .id = 3, .data = {imgb::u8(1)}}});
  img.params({imgb::param_uint(1, 1, 1, 2)});
  return img;
}

// Must give the same bytes as `composite_image()` with the library first. A helper that picked a
// wrong type code or data layout would show up as a difference between the two.
imgb::image composite_image_helpers() {
  imgb::composite_def def(1);
  def.blocks({imgb::composite_in(10, 1), imgb::composite_out(11, 1)});
  def.links({{.id = 1, .src = 10, .src_out = 1, .dst = 11, .dst_in = 1}});
  imgb::image img;
  img.library({def});
  img.blocks({imgb::composite_block(5, 1, 0, 100)});
  return img;
}

// Gives the terminals by type code, 0x65 for the input and 0x66 for the output, independently of
// the helpers. Its encoded length is 40: one byte of type id, 23 for the block section (3 + 2 *
// 10) and 16 for the link section (3 + 2 + 11).
imgb::composite_def terminal_pair_def() {
  imgb::composite_def def(1);
  def.blocks(
      {{.type = 0x65, .id = 10, .data = {imgb::u8(1)}}, {.type = 0x66, .id = 11, .data = {imgb::u8(1)}}});
  def.links({{.id = 1, .src = 10, .src_out = 1, .dst = 11, .dst_in = 1}});
  return def;
}

// Records are encoded in the order of the calls, so the flag only decides whether `library` is
// called before or after `blocks`. With false, the composite block comes ahead of the definition
// it refers to.
imgb::image composite_image(bool library_first = true) {
  imgb::image img;
  if (library_first) img.library({terminal_pair_def()});
  img.blocks({{.type = 0x67, .id = 5, .period = 100, .data = {imgb::u8(1)}}});
  if (!library_first) img.library({terminal_pair_def()});
  return img;
}

// Mixes the accepted spellings on purpose: two types by name and one by the number 5, which is
// 0x05 in the bytes. The last block leaves out its period, and the fixture holds 00 00 there.
const char* const minimal_json = R"({
  "blocks": [
    {"type": "fb_system", "id": 1, "period": 1000, "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
    {"type": "fb_task", "id": 2, "period": 100, "data": [{"u8": 1}]},
    {"type": 5, "task": 0, "id": 3, "data": [{"u8": 1}]}
  ],
  "params": [{"id": 1, "block": 1, "no": 1, "type": "uint", "value": 2}]
})";

// Uses "records", where the order in the array is the order in the image. It also covers a type
// code given as the text "0x66" and a top-level "comment", which adds no bytes.
const char* const composite_json = R"({
  "comment": "definition 1: one input terminal wired to one output terminal",
  "records": [
    {"composites": [{"type_id": 1,
      "blocks": [{"type": "fb_composite_in", "id": 10, "data": [{"u8": 1}]},
                 {"type": "0x66", "id": 11, "data": [{"u8": 1}]}],
      "links": [{"id": 1, "src": 10, "out": 1, "dst": 11, "in": 1}]}]},
    {"blocks": [{"type": "fb_composite", "id": 5, "period": 100, "data": [{"u8": 1}]}]}
  ]
})";

// The definition lists its sections in a nested "records" array, where the JSON above uses the
// short form with "blocks" and "links" directly. Both spellings have to encode the definition
// alike.
const char* const composite_after_json = R"({
  "records": [
    {"blocks": [{"type": "fb_composite", "id": 5, "period": 100, "data": [{"u8": 1}]}]},
    {"composites": [{"type_id": 1, "records": [
      {"blocks": [{"type": "fb_composite_in", "id": 10, "data": [{"u8": 1}]},
                  {"type": "fb_composite_out", "id": 11, "data": [{"u8": 1}]}]},
      {"links": [{"id": 1, "src": 10, "out": 1, "dst": 11, "in": 1}]}]}]}
  ]
})";

// Ties the three forms of each fixture together: the API result and the JSON result are both
// compared with the hand-made bytes and not merely with each other, so an error shared by both
// paths still fails.
TEST(ImageBuilder, HandCheckedFixturesFromApiAndJson) {
  struct Case {
    const char* name;
    imgb::image api;
    const char* json;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"minimal", minimal_image(), minimal_json, hex(minimal_hex)},
      {"composite", composite_image(), composite_json, composite_image_bytes()},
      {"library after use", composite_image(false), composite_after_json, composite_image_bytes(false)},
      {"minimal from helpers", minimal_image_helpers(), minimal_json, hex(minimal_hex)},
      {"composite from helpers", composite_image_helpers(), composite_json, composite_image_bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    std::string error;
    // An `ASSERT` leaves the whole test function, so later rows do not run after a failed build.
    // The byte comparisons use `EXPECT` and let the remaining rows go on.
    ASSERT_TRUE(c.api.build(got, error)) << error;
    EXPECT_EQ(to_hex(got), to_hex(c.want));
    // Builds into the vector that still holds the API result. The comparison after it passes only
    // if `build_json` replaces the old contents; appending would double the bytes.
    ASSERT_TRUE(imgb::build_json(c.json, got, error)) << error;
    EXPECT_EQ(to_hex(got), to_hex(c.want));
  }
}

// Encodes one record alone, without the 12-byte image header. Record 0 is the library because
// `composite_image()` adds it first by default.
TEST(ImageBuilder, LibraryRecordMatchesHandCheckedBytes) {
  imgb::image img = composite_image();
  std::vector<uint8_t> got;
  std::string error;
  ASSERT_TRUE(imgb::build_record(img.records.at(0), got, error)) << error;
  EXPECT_EQ(to_hex(got), to_hex(hex(library_hex)));
}

// Puts each field kind as the only data of an otherwise fixed block, so a difference after the
// 6-byte block head comes from that field. Multi-byte values are little-endian: 0x1234 is written
// as 34 12.
TEST(ImageBuilder, FieldEncodings) {
  struct Case {
    const char* name;
    imgb::field f;
    const char* want;
  };
  const Case cases[] = {
      {"u8", imgb::u8(0xAB), "AB"},
      {"u16", imgb::u16(0x1234), "34 12"},
      {"u32", imgb::u32(0x01020304), "04 03 02 01"},
      {"i32 negative", imgb::i32(-2), "FE FF FF FF"},
      {"f32", imgb::f32(1.5f), "00 00 C0 3F"},
      {"text counts its zero", imgb::text("ab"), "03 00 61 62 00"},
      {"empty text is length 0", imgb::text(""), "00 00"},
      {"raw", imgb::raw({1, 2, 3}), "01 02 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imgb::record_list l;
    l.blocks({{.type = 0x0b, .task = 2, .id = 0x0102, .period = 0x0304, .data = {c.f}}});
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(imgb::build_record(l.records[0], got, error)) << error;
    // The block head as it should be encoded: type 0B, task 02, id 0x0102 as 02 01 and period
    // 0x0304 as 04 03. The bytes differ within each number so that a swapped byte order is
    // noticed.
    std::vector<uint8_t> want = hex("0B 02 02 01 04 03");
    for (uint8_t b : hex(c.want)) want.push_back(b);
    // Section header, block header, then the block body.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], imgb::img_blocks);
    EXPECT_EQ(got[3], imgb::img_block);
    // The length at offsets 4 and 5 counts what follows the 3-byte block header, head included.
    // For the u8 case that is 6 + 1 = 7; for the text "ab" it is 6 + 5 = 11.
    EXPECT_EQ(got[4] | got[5] << 8, static_cast<int>(want.size()));
    EXPECT_EQ(to_hex(std::vector<uint8_t>(got.begin() + 6, got.end())), to_hex(want));
  }
}

// Link and parameter entries have a one-byte length that leaves out the tag and the length byte
// itself: 0x0B for a link, 0x0A for a parameter. An override pads with zeros or cuts the entry,
// and the section length follows what is really written: length 12 gives 2 + 12 = 0x0E, length 4
// gives 2 + 4 = 6.
TEST(ImageBuilder, LinkAndParameterRecords) {
  struct Case {
    const char* name;
    imgb::record_list list;
    const char* want;
  };
  // Wraps one entry in a list of its own, because `build_record` encodes a whole section and not a
  // lone entry. The expected bytes therefore start with the section header, F2 for links and F4
  // for parameters.
  auto links = [](imgb::link l) {
    imgb::record_list r;
    r.links({l});
    return r;
  };
  auto params = [](imgb::param p) {
    imgb::record_list r;
    r.params({p});
    return r;
  };
  const Case cases[] = {
      {"link all fields",
       links({.id = 0x0201,
              .src = 0x0403,
              .src_out = 5,
              .dst = 0x0706,
              .dst_in = 8,
              .options = 1,
              .mask = 0x0A09}),
       "F2 0D 00 F3 0B 01 02 03 04 05 06 07 08 01 09 0A"},
      {"link length 12 pads", links({.id = 1, .src = 2, .src_out = 1, .dst = 3, .dst_in = 1, .length = 12}),
       "F2 0E 00 F3 0C 01 00 02 00 01 03 00 01 00 00 00 00"},
      {"link length 4 cuts", links({.id = 1, .src = 2, .length = 4}), "F2 06 00 F3 04 01 00 02 00"},
      {"link wrong tag", links({.id = 1, .tag = 0xF8}), "F2 0D 00 F8 0B 01 00 00 00 00 00 00 00 00 00 00"},
      {"param float", params(imgb::param_float(7, 3, 2, -1.0f)),
       "F4 0C 00 F5 0A 07 00 03 00 02 01 00 00 80 BF"},
      {"param int", params(imgb::param_int(1, 2, 1, -5)), "F4 0C 00 F5 0A 01 00 02 00 01 02 FB FF FF FF"},
      {"param bool", params(imgb::param_bool(1, 2, 3, true)), "F4 0C 00 F5 0A 01 00 02 00 03 00 01 00 00 00"},
      {"param any", params({.id = 1, .block = 2, .no = 1, .type = imgb::vt_any, .value = 9}),
       "F4 0C 00 F5 0A 01 00 02 00 01 04 09 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(imgb::build_record(c.list.records[0], got, error)) << error;
    EXPECT_EQ(to_hex(got), to_hex(hex(c.want)));
  }
}

TEST(ImageBuilder, TargetInfoAndHeaderOverrides) {
  imgb::image img;
  // Giving `target` a value is what makes the image carry an info part. The info length 0x29 = 41
  // is 20 head bytes, 2 for L, 1 extra byte, 4 for the number, 2 for T and 12 of text.
  img.target = imgb::target_info{};
  img.target->extra = {0xEE};
  img.raw(0xF8, {0x55});
  std::vector<uint8_t> got = img.bytes();
  // 20 head bytes, L = 1, one extra byte, number 0x10002, T = 12, "VALDERPLANE\0".
  std::string info =
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 EE 02 00 01 00 0C 00 "
      "56 41 4C 44 45 52 50 4C 41 4E 45 00";
  EXPECT_EQ(to_hex(got),
            to_hex(hex(("A5 55 FF 00 29 00 00 00 04 00 00 00 " + info + " F8 01 00 55").c_str())));

  // The three header fields are written as given, with no check against the real contents. The
  // malformed-image cases below depend on this to get headers that lie about their sizes. Only the
  // 12 header bytes are compared here.
  img.magic = 0x11223344;
  img.info_length = 0xFFFFFFF0;
  img.records_length = 0;
  got = img.bytes();
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(to_hex(std::vector<uint8_t>(got.begin(), got.begin() + 12)),
            to_hex(hex("44 33 22 11 F0 FF FF FF 00 00 00 00")));
}

// Keeps the two kinds of override apart: `size` changes how many bytes of a block are written,
// while `declared_length` changes only the number announced for a section or a definition.
TEST(ImageBuilder, SizeOverridesAndDeclaredLengths) {
  imgb::image img;
  // Head and text take 6 + 6 = 12 bytes, and size 7 cuts them to the head and the first byte of
  // the text length, 04. The records length stays true to the bytes written, 3 + 3 + 7 = 13, even
  // though the section announces 0x40.
  img.blocks({{.type = 0x64, .id = 1, .data = {imgb::text("abc")}, .size = 7}});
  img.records[0].declared_length = 0x40;
  std::vector<uint8_t> got = img.bytes();
  EXPECT_EQ(to_hex(got),
            to_hex(hex("A5 55 FF 00 00 00 00 00 0D 00 00 00 F0 40 00 F1 07 00 64 00 01 00 00 00 04")));

  // An empty definition has a body of one byte, its type id. It announces 9, yet the library
  // around it still gives the real 3 + 1 = 4 bytes, so the false length does not spread outwards.
  imgb::composite_def def(3);
  def.declared_length = 9;
  imgb::image lib;
  lib.library({def});
  got = lib.bytes();
  EXPECT_EQ(to_hex(got), to_hex(hex("A5 55 FF 00 00 00 00 00 07 00 00 00 F6 04 00 F7 09 00 03")));
}

// Each case passes the 65535 that a 16-bit length can hold, at a different level: a text, a
// section and the target text. The build has to refuse, since a length cut to 16 bits would give
// an image that reads as something else.
TEST(ImageBuilder, LengthsThatDoNotFitAreRefused) {
  struct Case {
    const char* name;
    imgb::image img;
    const char* message;
  };
  imgb::image long_text, long_section, long_target;
  // The terminating zero counts towards the length, hence 70001 in the message for 70000
  // characters.
  long_text.blocks({{.type = 0x64, .data = {imgb::text(std::string(70000, 'x'))}}});
  // No single block is too long here, only their sum: each takes 3 + 6 + 4 = 13 bytes, and 7000 of
  // them make 91000.
  std::vector<imgb::block> many(7000, imgb::block{.type = 0x15, .data = {imgb::u32(0)}});
  long_section.blocks(many);
  long_target.target = imgb::target_info{};
  // 65535 characters would just fit, but the terminating zero makes 65536, one more than the
  // length field can hold.
  long_target.target->text = std::string(65535, 'y');
  const Case cases[] = {
      {"text", long_text, "a text of 70001 bytes"},
      {"section", long_section, "a section of 91000 bytes"},
      {"target text", long_target, "the target text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got{1, 2};
    std::string error;
    EXPECT_FALSE(c.img.build(got, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // `bytes()` has no way to return an error text and answers with an empty vector instead. A
    // test that uses it on an image that cannot be built therefore sees no bytes at all, not a
    // partial image.
    EXPECT_TRUE(c.img.bytes().empty());
  }
}

// Walks all 256 values of the one-byte code, so two codes sharing a name would fail the way back
// for at least one of them.
TEST(ImageBuilder, EveryTypeNameMapsBackToItsCode) {
  int named = 0;
  for (int code = 0; code < 256; ++code) {
    const char* name = imgb::type_name(static_cast<uint8_t>(code));
    if (!name) continue;
    ++named;
    EXPECT_EQ(imgb::type_code(name), code) << name;
  }
  // Pins the size of the name table. Registering or removing a type changes this count, so the
  // number has to be updated along with the table.
  EXPECT_EQ(named, 89);
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {{"fb_system", 0x64},
                        {"fb_sum", 0x05},
                        {"fb_sine_gen", 0x08},
                        {"fb_task", 0x6f},
                        {"fb_composite", 0x67},
                        {"fb_cycle_time", 0x79},
                        {"fb_opcua_read_item", 0x93},
                        {"fb_json_parse_doc", 0x88},
                        {"fb_sub", 0x04},
                        {"fb_sumx", -1},
                        {"", -1}};
  // Lookup takes the whole name: "fb_sumx" is not accepted for its prefix "fb_sum", and both it
  // and the empty text give -1, which cannot be mistaken for a code in 0..255.
  for (const Case& c : cases) EXPECT_EQ(imgb::type_code(c.name), c.code) << c.name;
  EXPECT_EQ(imgb::type_name(0x00), nullptr);
}

// Covers the JSON spellings that the fixtures do not use: numbers as hex text, each kind of data
// field, raw records and the override keys.
TEST(ImageJson, DescriptionFields) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // the bytes after the 12-byte header
  };
  // In the first row the block length 0x1D = 29 is the 6-byte head plus 1 + 2 + 4 + 4 + 4 + 5 + 3
  // bytes of data. In the link row, "invert" sets bit 0 on top of the given options, so 2 becomes
  // 3. In the parameter row, "bits" supplies the 32 bits directly, with no conversion from a
  // number. The short form is written as library, blocks, links, parameters, whatever the order of
  // its keys.
  const Case cases[] = {
      {"typed data", R"({"blocks":[{"type":"0x0b","task":1,"id":"0x10","period":50,
          "data":[{"u8":255},{"u16":"0xBEEF"},{"u32":4294967295},{"i32":-1},{"f32":-2.5},{"text":"hi"},{"raw":"0a0B 0c"}]}]})",
       "F0 20 00 F1 1D 00 0B 01 10 00 32 00 FF EF BE FF FF FF FF FF FF FF FF 00 00 20 C0 03 00 68 69 00 0A "
       "0B 0C"},
      {"link options and invert",
       R"({"links":[{"id":1,"src":2,"out":3,"dst":4,"in":5,"options":2,"invert":true,"mask":"0x8"}]})",
       "F2 0D 00 F3 0B 01 00 02 00 03 04 00 05 03 08 00"},
      {"parameter kinds", R"({"params":[{"id":1,"block":2,"no":3,"type":"float","value":0.5},
          {"id":2,"block":2,"no":4,"type":"vt_int","value":-7},{"id":3,"block":2,"no":5,"type":"bool","value":true},
          {"id":4,"block":2,"no":6,"type":"any","bits":"0x3F800000"},{"id":5,"block":2,"no":7,"type":9,"value":1}]})",
       "F4 3C 00 F5 0A 01 00 02 00 03 01 00 00 00 3F F5 0A 02 00 02 00 04 02 F9 FF FF FF"
       "         F5 0A 03 00 02 00 05 00 01 00 00 00 F5 0A 04 00 02 00 06 04 00 00 80 3F"
       "         F5 0A 05 00 02 00 07 09 01 00 00 00"},
      {"short form order: composites, blocks, links, params",
       R"({"params":[{"id":1,"block":1,"no":1,"type":"uint","value":1}],"blocks":[{"type":"fb_passive","id":1}],
           "composites":[{"type_id":2}]})",
       "F6 04 00 F7 01 00 02 F0 09 00 F1 06 00 15 00 01 00 00 00 F4 0C 00 F5 0A 01 00 01 00 01 03 01 00 00 "
       "00"},
      {"raw record and overrides",
       R"({"records":[{"raw":"01 02","tag":"0xF8"},{"blocks":[],"tag":240,"declared_length":5},
           {"blocks":[{"type":1,"id":1,"size":8,"tag":"0xF9"}]}]})",
       "F8 02 00 01 02 F0 05 00 F0 0B 00 F9 08 00 01 00 01 00 00 00 00 00"},
      {"entry length bytes", R"({"links":[{"id":1,"src":1,"out":1,"dst":1,"in":1,"length":12}],
           "params":[{"id":1,"block":1,"no":1,"type":"uint","value":0,"length":9}]})",
       "F2 0E 00 F3 0C 01 00 01 00 01 01 00 01 00 00 00 00 F4 0B 00 F5 09 01 00 01 00 01 03 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> got;
    std::string error;
    ASSERT_TRUE(imgb::build_json(c.json, got, error)) << error;
    ASSERT_GE(got.size(), 12u);
    // The header is left out of the comparison, so the expected strings need no records length
    // worked out for each row.
    EXPECT_EQ(to_hex(std::vector<uint8_t>(got.begin() + 12, got.end())), to_hex(hex(c.want)));
  }
}

// A target is encoded into the info part, while "info" gives those bytes directly. An empty target
// object still produces a full default info, whereas null means no target and leaves the info
// empty.
TEST(ImageJson, TargetInHeaderOrRaw) {
  struct Case {
    const char* name;
    const char* json;
    const char* want_info;
  };
  const Case cases[] = {
      {"default target", R"({"target":{}})",
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 0C 00 "
       "56 41 4C 44 45 52 50 4C 41 4E 45 00"},
      {"own target",
       R"({"target":{"number":"0x20003","text":"X","head":"0102030405060708090a0b0c0d0e0f1011121314","extra":"AA BB"}})",
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 02 00 AA BB 03 00 02 00 02 00 58 00"},
      {"raw info", R"({"info":"01 02 03"})", "01 02 03"},
      {"no target", R"({"target":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imgb::image img;
    std::string error;
    // Parses into an image first and encodes it afterwards, so a failure shows whether the JSON
    // was refused or the bytes came out wrong.
    ASSERT_TRUE(imgb::from_json(c.json, img, error)) << error;
    std::vector<uint8_t> got = img.bytes();
    std::vector<uint8_t> want = hex(c.want_info);
    // These descriptions have no records, so the image is exactly the header and the info. For the
    // second row that is 12 + 32 bytes, the 32 being 20 + 2 + 2 + 4 + 2 + 2.
    ASSERT_EQ(got.size(), 12 + want.size());
    EXPECT_EQ(got[4] | got[5] << 8, static_cast<int>(want.size()));
    EXPECT_EQ(to_hex(std::vector<uint8_t>(got.begin() + 12, got.end())), to_hex(want));
  }
}

// The messages are part of what is checked: a writer of a description finds the fault by its path,
// in which indexes count from 0, so "blocks[1].type" is the second block.
TEST(ImageJson, FaultsAreNamedWithTheirPlace) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  };
  // Range cases sit close to the limit where they can: 256 for a u8, 2147483648 for an i32. The
  // value 3.4028236e38 lies beyond the midpoint above the largest float, about 3.4028235e38, so
  // converting it would round to infinity. The rows give only a part of the message where the rest
  // does not matter.
  const Case cases[] = {
      {"unknown type name", R"({"blocks":[{"type":"fb_sum","id":1},{"type":"fb_sumx","id":2}]})",
       "blocks[1].type: unknown block type name \"fb_sumx\""},
      {"missing id", R"({"blocks":[{"type":"fb_sum"}]})", "blocks[0]: missing field \"id\""},
      {"missing link input", R"({"links":[{"id":1,"src":1,"out":1,"dst":2}]})",
       "links[0]: missing field \"in\""},
      {"missing param value", R"({"params":[{"id":1,"block":1,"no":1,"type":"uint"}]})",
       "params[0]: missing field \"value\""},
      {"u8 out of range", R"({"blocks":[{"type":5,"id":1,"data":[{"u8":256}]}]})",
       "blocks[0].data[0].u8: value 256 is out of range 0..255"},
      {"negative id", R"({"blocks":[{"type":5,"id":-1}]})",
       "blocks[0].id: value -1 is out of range 0..65535"},
      {"type code out of range", R"({"blocks":[{"type":"0x100","id":1}]})",
       "blocks[0].type: value \"0x100\" is out of range"},
      {"i32 out of range", R"({"blocks":[{"type":5,"id":1,"data":[{"i32":2147483648}]}]})",
       "out of range -2147483648..2147483647"},
      {"f32 out of range", R"({"blocks":[{"type":5,"id":1,"data":[{"f32":1e39}]}]})",
       "out of range of a 32-bit float"},
      {"f32 past the largest float by half a step",
       R"({"blocks":[{"type":5,"id":1,"data":[{"f32":3.4028236e38}]}]})", "out of range of a 32-bit float"},
      {"param int out of range", R"({"params":[{"id":1,"block":1,"no":1,"type":"int","value":-2147483649}]})",
       "params[0].value: value -2147483649 is out of range"},
      {"fraction for an integer", R"({"links":[{"id":1.5,"src":1,"out":1,"dst":2,"in":1}]})",
       "links[0].id: expected an integer, found 1.5"},
      {"not a number text", R"({"blocks":[{"type":5,"id":"0xZZ"}]})",
       "blocks[0].id: \"0xZZ\" is not an integer"},
      {"unknown key", R"({"blocks":[{"type":5,"id":1,"perod":100}]})", "blocks[0]: unknown key \"perod\""},
      {"unknown field kind", R"({"blocks":[{"type":5,"id":1,"data":[{"u64":1}]}]})",
       "unknown field kind \"u64\""},
      {"field with two keys", R"({"blocks":[{"type":5,"id":1,"data":[{"u8":1,"u16":2}]}]})",
       "a field is an object with one key"},
      {"odd hex", R"({"blocks":[{"type":5,"id":1,"data":[{"raw":"123"}]}]})", "hex bytes come in pairs"},
      {"bad value type", R"({"params":[{"id":1,"block":1,"no":1,"type":"double","value":1}]})",
       "params[0].type: unknown value type \"double\""},
      {"nested place", R"({"composites":[{"type_id":1,"blocks":[{"type":"fb_nope","id":1}]}]})",
       "composites[0].blocks[0].type: unknown block type name \"fb_nope\""},
      {"records and short form", R"({"records":[],"blocks":[]})",
       "either \"records\" or blocks/links/params"},
      {"record with two kinds", R"({"records":[{"blocks":[],"links":[]}]})",
       "records[0]: a record has exactly one"},
      {"raw without tag", R"({"records":[{"raw":"00"}]})", "records[0]: a raw record needs its \"tag\""},
      {"head not 20 bytes", R"({"target":{"head":"00"}})", "target.head: the head is exactly 20 bytes"},
      {"not an object", R"([1,2])", "expected an object"},
      {"not JSON", R"({"blocks":[)", "not valid JSON"},
      {"blocks not an array", R"({"blocks":{}})", "blocks: expected an array"},
      {"nesting too deep", nullptr, "the description nests deeper than 64 levels"},
  };
  // Far more levels than the 64 allowed, placed under "comment", a key that other descriptions use
  // without fault. The refusal thus comes from the depth alone and applies to content that adds
  // nothing to the image.
  const std::string deep = R"({"comment":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imgb::image img;
    // Puts a block in beforehand. Without it, the check for empty records at the end of the loop
    // would pass even if a failed parse left the image untouched.
    img.blocks({{.type = 1}});
    std::string error;
    // The row with a null `json` stands for the deep text, which is built at run time and so
    // cannot be a literal in the table. The null has to be caught here, because a `string_view`
    // must not be made from a null pointer.
    EXPECT_FALSE(imgb::from_json(c.json ? std::string_view(c.json) : std::string_view(deep), img, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(img.records.empty()) << "a failed parse leaves an empty description";
  }
}

// Returns the dump text and, when `rc` is given, also the result code. The tests expect 0 for an
// image without faults, notes included, and 1 for a faulty one.
std::string dump_text(const std::vector<uint8_t>& v, int* rc = nullptr) {
  std::string out;
  // For an empty vector the size is 0 and `data()` may be null, so `dump` has to look at the size
  // before it reads a byte. The "empty" case and the prefix of length 0 both go this way.
  int r = imgb::dump(v.data(), v.size(), out);
  if (rc) *rc = r;
  return out;
}

// The numbers in brackets are hex offsets into the image. Records start at 000c, right after the
// 12-byte header, and the parameter record of the minimal image is at 12 + 3 + 35 = 50 = 0032. The
// summary also counts what lies inside definitions: the composite image has 3 blocks, two of them
// terminals.
TEST(ImageDump, ShowsEveryRecordOfTheFixtures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<const char*> lines;
  };
  const Case cases[] = {
      {"minimal",
       hex(minimal_hex),
       {"image: 65 bytes", "header: magic 0x00FF55A5, info length 0, records length 53",
        "info: none (no target)", "[000c] record 0xF0 img_blocks, length 35",
        "  [000f] block, length 12: type 0x64 fb_system, task 0, id 1, period 1000",
        "    debug_address: empty", "    debug_port: 0", "    time_bias: 0",
        "  [001e] block, length 7: type 0x6F fb_task, task 0, id 2, period 100", "    priority_class: 1",
        "  [0028] block, length 7: type 0x05 fb_sum, task 0, id 3, period 0", "    value_type: 1 (float)",
        "[0032] record 0xF4 img_params, length 12",
        "  [0035] parameter id 1: block 1 (fb_system), no 1, value uint 2",
        "summary: 3 blocks, 0 links, 1 parameters, 0 composite definitions", "no faults"}},
      {"composite",
       composite_image_bytes(),
       {"[000c] record 0xF6 img_composite_lib, length 43",
        "  [000f] definition of composite type id 1, length 40",
        "    [0013] record 0xF0 img_blocks, length 20",
        "      [0016] block, length 7: type 0x65 fb_composite_in, task 0, id 10, period 0",
        "        input: 1", "        output: 1", "    [002a] record 0xF2 img_links, length 13",
        "      [002d] link id 1: 10.1 -> 11.1 (fb_composite_in -> fb_composite_out), options 0x00, mask "
        "0x0000",
        "  [003d] block, length 7: type 0x67 fb_composite, task 0, id 5, period 100",
        "    composite_type_id: 1", "summary: 3 blocks, 1 links, 0 parameters, 1 composite definitions",
        "no faults"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    std::string text = dump_text(c.bytes, &rc);
    EXPECT_EQ(rc, 0) << text;
    // The added newline ties the match to the end of a line, so extra text after an expected line
    // fails. The start is not tied, but leading spaces in the expected text demand at least that
    // much indentation.
    for (const char* l : c.lines)
      EXPECT_NE(text.find(std::string(l) + "\n"), std::string::npos) << l << "\n" << text;
  }
}

// Checks how values outside the known sets are shown. An unregistered block type and an unknown
// parameter type are named as such, and the dump still returns 0 for them.
TEST(ImageDump, TargetAndValueForms) {
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({{.type = 0x64, .id = 1, .data = {imgb::text("127.0.0.1"), imgb::u16(5000), imgb::u16(60)}},
              {.type = 0xEE, .id = 2, .data = {imgb::u8(7)}}});
  img.links({{.id = 3, .src = 1, .src_out = 2, .dst = 2, .dst_in = 1, .options = 1, .mask = 0x8}});
  img.params({imgb::param_float(1, 2, 1, 0.25f),
              imgb::param_int(2, 2, 2, -9),
              {.id = 3, .block = 2, .no = 3, .type = 7, .value = 1}});
  int rc = -1;
  std::string text = dump_text(img.bytes(), &rc);
  EXPECT_EQ(rc, 0) << text;
  // These are parts of lines, without a newline at the end. The float is shown with its bits as
  // well: 0.25 is 0x3E800000.
  for (const char* l :
       {"target: number 0x00010002, text length 12, text \"VALDERPLANE\" (this runtime's target)",
        "debug_address: \"127.0.0.1\"", "debug_port: 5000", "time_bias: 60",
        "type 0xEE (unregistered type: the loader skips it)",
        "link id 3: 1.2 -> 2.1 (fb_system -> ?), options 0x01 (invert), mask 0x0008",
        "value float 0.25 (0x3E800000)", "value int -9", "value type 7 (unknown) 0x00000001"})
    EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
}

// Requires the layout table and the name table to cover the same codes. A type added to only one
// of them fails here with its code in the message.
TEST(TypeLayouts, EveryRegisteredTypeHasOneAndNoOtherCode) {
  for (int code = 0; code < 256; ++code) {
    std::vector<imgb::layout_field> layout;
    const bool has = imgb::type_layout(static_cast<uint8_t>(code), layout);
    EXPECT_EQ(has, imgb::type_name(static_cast<uint8_t>(code)) != nullptr) << code;
    for (const imgb::layout_field& f : layout) EXPECT_FALSE(f.name.empty()) << code;
  }
  struct Case {
    uint8_t code;
    size_t fields;
    const char* first;
  };
  const Case cases[] = {{0x64, 3, "debug_address"}, {0x68, 12, "broker"}, {0x29, 10, "band1_low"},
                        {0x69, 9, "port_name"},     {0x90, 7, "id"},      {0x28, 0, nullptr}};
  for (const Case& c : cases) {
    std::vector<imgb::layout_field> layout;
    ASSERT_TRUE(imgb::type_layout(c.code, layout));
    EXPECT_EQ(layout.size(), c.fields) << int(c.code);
    // A registered type may have no type data: 0x28 has a layout with zero fields. There is then
    // no first name to compare, and `at(0)` would throw.
    if (c.first) {
      EXPECT_EQ(layout.at(0).name, c.first);
    }
  }
}

// Builds each block twice, by field name and by typed data in layout order, and wants equal bytes.
// The first row names its fields in reverse to show that the layout decides the order of the
// bytes, not the JSON.
TEST(ImageJson, NamedFieldsGiveTheSameBytesAsTypedData) {
  struct Case {
    const char* name;
    const char* fields;  // a block with "fields"
    const char* data;    // the same block with "data"
  };
  // A certificate differs from a text in that its length counts no terminating zero: "PEM" is 03
  // 00 50 45 4D, where a text would be 04 00 50 45 4D 00. In the register row, the value type
  // "int" stands for the byte 2.
  const Case cases[] = {
      {"system",
       R"({"type":"fb_system","id":1,"fields":{"time_bias":3,"debug_port":514,"debug_address":"10.0.0.1"}})",
       R"({"type":"fb_system","id":1,"data":[{"text":"10.0.0.1"},{"u16":514},{"u16":3}]})"},
      {"modbus tcp master",
       R"({"type":"fb_mb_tcp_master","id":2,"fields":{"host":"h","port":502,"udp":1,"response_timeout_ms":900}})",
       R"({"type":"fb_mb_tcp_master","id":2,"data":[{"text":"h"},{"u16":502},{"u8":1},{"u16":900}]})"},
      {"mqtt group with certificate",
       R"({"type":"fb_mqtt_group","id":3,"fields":{"broker":"b","port":8883,"client_id":"c","user":"","password":"pw",
           "keep_alive_s":30,"command_timeout_ms":100,"tls_method":1,"ca_certificate":"PEM","will_topic":"w",
           "will_message":"","topic_prefix":"t/"}})",
       R"({"type":"fb_mqtt_group","id":3,"data":[{"text":"b"},{"u16":8883},{"text":"c"},{"text":""},{"text":"pw"},
           {"u16":30},{"u16":100},{"u8":1},{"raw":"03 00 50 45 4D"},{"text":"w"},{"text":""},{"text":"t/"}]})"},
      {"value type by name",
       R"({"type":"fb_mb_reg_in","id":4,"fields":{"address":40001,"wide":1,"value_type":"int","no_swap":0}})",
       R"({"type":"0x12","id":4,"data":[{"u16":40001},{"u8":1},{"u8":2},{"u8":0}]})"},
      {"floats",
       R"({"type":"fb_band5","id":5,"fields":{"band1_low":-1,"band1_high":1.5,"band2_low":2,"band2_high":3,
           "band3_low":4,"band3_high":5,"band4_low":6,"band4_high":7,"band5_low":8,"band5_high":9}})",
       R"({"type":"fb_band5","id":5,"data":[{"f32":-1},{"f32":1.5},{"f32":2},{"f32":3},{"f32":4},{"f32":5},{"f32":6},
           {"f32":7},{"f32":8},{"f32":9}]})"},
      {"no type data", R"({"type":"fb_pow","id":6,"fields":{}})", R"({"type":"fb_pow","id":6})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> a, b;
    std::string error;
    // The rows hold a bare block object, so it is wrapped into a "blocks" array here, the same way
    // for both spellings.
    ASSERT_TRUE(imgb::build_json(std::string(R"({"blocks":[)") + c.fields + "]}", a, error)) << error;
    ASSERT_TRUE(imgb::build_json(std::string(R"({"blocks":[)") + c.data + "]}", b, error)) << error;
    EXPECT_EQ(to_hex(a), to_hex(b));
  }
}

// With "fields", each field of the layout has to be given, and a name outside the layout is
// refused with the list of valid ones, or with a remark that the type has no data.
TEST(ImageJson, NamedFieldFaults) {
  struct Case {
    const char* name;
    const char* block;
    const char* message;
  };
  // An empty "data" array still counts as given, so it clashes with "fields". For 0xEE even an
  // empty "fields" object is refused, since there is no layout to check it against.
  const Case cases[] = {
      {"missing", R"({"type":"fb_task","id":1,"fields":{}})",
       "blocks[0].fields: missing field \"priority_class\" of fb_task"},
      {"unknown",
       R"({"type":"fb_mb_tcp_slave","id":1,"fields":{"port":502,"udp":0,"max_connections":1,"timeout":5}})",
       "blocks[0].fields: unknown field \"timeout\" of fb_mb_tcp_slave (its fields: port, udp, "
       "max_connections, timeout_ms)"},
      {"type without data", R"({"type":"fb_rs","id":1,"fields":{"x":1}})",
       "unknown field \"x\" of fb_rs (it has no type data)"},
      {"out of range", R"({"type":"fb_task","id":1,"fields":{"priority_class":300}})",
       "blocks[0].fields.priority_class: value 300 is out of range 0..255"},
      {"data and fields", R"({"type":"fb_task","id":1,"fields":{"priority_class":1},"data":[]})",
       "give either \"data\" or \"fields\""},
      {"unregistered type", R"({"type":"0xEE","id":1,"fields":{}})", "type 0xEE has no known layout"},
      {"text expected", R"({"type":"fb_mqtt_pub_doc","id":1,"fields":{"topic":5}})",
       "blocks[0].fields.topic: expected a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imgb::image img;
    std::string error;
    EXPECT_FALSE(imgb::from_json(std::string(R"({"blocks":[)") + c.block + "]}", img, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Covers type data whose display depends on the field: texts, a certificate without a terminating
// zero, floats, a value type shown with its name, bytes left over after the layout, and a block
// with no data.
TEST(ImageDump, TypeDataByLayout) {
  imgb::image img;
  img.blocks({
      {.type = 0x68,
       .id = 1,
       .data = {imgb::text("broker"), imgb::u16(1883), imgb::text("id"), imgb::text("me"),
                imgb::text("hunter2"), imgb::u16(60), imgb::u16(500), imgb::u8(0),
                imgb::raw({2, 0, 'C', 'A'}), imgb::text(""), imgb::text(""), imgb::text("p")}},
      {.type = 0x01, .id = 2, .data = {imgb::text("t"), imgb::u8(1), imgb::u16(0), imgb::u8(1)}},
      {.type = 0x29,
       .id = 3,
       .data = {imgb::f32(-0.5f), imgb::f32(2), imgb::f32(0), imgb::f32(0), imgb::f32(0), imgb::f32(0),
                imgb::f32(0), imgb::f32(0), imgb::f32(0), imgb::f32(0)}},
      {.type = 0x18, .id = 4, .data = {imgb::u16(250), imgb::u8(9)}},
      {.type = 0x10, .id = 5},
  });
  int rc = -1;
  std::string text = dump_text(img.bytes(), &rc);
  EXPECT_EQ(rc, 0) << text;
  // Type 0x18 gets one byte more than its layout uses. The dump lists it as "more type data" and
  // still returns 0. The password appears only by its size, 8 bytes with the terminating zero.
  for (const char* l :
       {"broker: \"broker\"\n", "password: (8 bytes, not shown)\n", "ca_certificate: 2 bytes \"CA\"\n",
        "will_topic: empty\n", "value_type: 1 (float)\n", "band1_low: -0.5\n", "band1_high: 2\n",
        "delay_ms: 250\n", "more type data (1 bytes):", "id 5, period 0\n    no type data\n"})
    EXPECT_NE(text.find(l), std::string::npos) << l << "\n" << text;
  // Searches the whole dump, not just the password line, so a raw listing of the type data that
  // gave the text away would fail as well.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a password never appears in the dump";
}

// Notes mark links, parameters and blocks that are well formed but cannot be bound, and they leave
// the result at 0. Each expected note stands on the line right after the entry it belongs to.
TEST(ImageDump, NotesWhatTheLoaderWillNotBind) {
  // Ids inside a definition are a scope of their own. Link 2 in here points at block 3 and gets a
  // note although the image has a block 3 outside; likewise the parameter for block 2 gets one
  // although the definition has a block 2.
  imgb::composite_def def(1);
  def.blocks({imgb::composite_in(1, 1), imgb::composite_out(2, 1)});
  def.links({{.id = 1, .src = 1, .src_out = 1, .dst = 2, .dst_in = 1},
             {.id = 2, .src = 1, .src_out = 1, .dst = 3, .dst_in = 1}});
  imgb::image img;
  img.links({{.id = 7, .src = 3, .src_out = 1, .dst = 4, .dst_in = 1}});  // before its blocks
  // Two blocks share id 4, and the first one keeps it: link 8 is later shown as ending at fb_sum,
  // not at the fb_move that follows. Block 9 has an unregistered type, so a link to it finds
  // nothing to bind to.
  img.blocks({{.type = 0x05, .id = 3, .data = {imgb::u8(1)}},
              {.type = 0x05, .id = 4, .data = {imgb::u8(1)}},
              {.type = 0x0b, .id = 4, .data = {imgb::u8(1), imgb::u8(0)}},
              {.type = 0xEE, .id = 9}});
  img.library({def});
  img.links({{.id = 8, .src = 3, .src_out = 1, .dst = 4, .dst_in = 2},
             {.id = 9, .src = 3, .src_out = 1, .dst = 9, .dst_in = 1}});
  img.params({imgb::param_uint(1, 2, 1, 0)});
  int rc = -1;
  std::string text = dump_text(img.bytes(), &rc);
  EXPECT_EQ(rc, 0) << "notes are not faults\n" << text;
  struct Case {
    const char* line;
    const char* note;  // the line after it, or nullptr when none is expected
  };
  const Case cases[] = {
      {"link id 7: 3.1 -> 4.1 (? -> ?)", "note: no block of a registered type with id 3 comes before this"},
      {"type 0x0B fb_move, task 0, id 4", "note: id 4 is taken by an earlier block under the same parent"},
      {"link id 8: 3.1 -> 4.2 (fb_sum -> fb_sum)", nullptr},
      {"link id 9: 3.1 -> 9.1 (fb_sum -> ?)", "note: no block of a registered type with id 9"},
      {"link id 1: 1.1 -> 2.1 (fb_composite_in -> fb_composite_out)", nullptr},
      {"link id 2: 1.1 -> 3.1 (fb_composite_in -> ?)", "note: no block of a registered type with id 3"},
      {"parameter id 1: block 2 (?)", "note: no block of a registered type with id 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    // `next` is the end of the matched line and `end` the end of the one after it, so `following`
    // holds just the line where a note would stand.
    size_t next = text.find('\n', at);
    size_t end = text.find('\n', next + 1);
    std::string following = text.substr(next + 1, end - next - 1);
    if (c.note) {
      EXPECT_NE(following.find(c.note), std::string::npos) << following;
    } else {
      // Guards against false notes: a link whose two ends are bound must not be followed by one,
      // or the notes would be of little use.
      EXPECT_EQ(following.find("note:"), std::string::npos) << following;
    }
  }
}

// Each row breaks one thing in an image that is otherwise sound and expects the dump to name that
// fault, return 1 and still hand back its text.
TEST(ImageDump, MalformedImagesAreReportedNotRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  // Applies the edit to a fresh minimal image each time, so the rows do not affect one another.
  // The override fields carry the damage into the bytes, since `build` writes them as given.
  auto build = [](auto edit) {
    imgb::image img = minimal_image();
    edit(img);
    return img.bytes();
  };
  std::vector<uint8_t> cut_header = hex(minimal_hex);
  cut_header[8] = 0x36;  // records length one past the end: a header of one byte
  cut_header.push_back(0xF0);
  // In the wrapping row the sum is 4294967288 + 12 + 53 = 4294967353. In 32 bits it would come out
  // as 57, less than the 65 bytes present, and the image would seem to fit, so the sum has to be
  // made in a wider type.
  const Case cases[] = {
      {"empty", {}, "shorter than its 12-byte header"},
      {"bad magic", build([](imgb::image& i) { i.magic = 0x00FF55A4; }),
       "magic 0x00FF55A4 is not 0x00FF55A5"},
      {"records length 0", build([](imgb::image& i) { i.records_length = 0; }), "the records length is 0"},
      {"info length wraps", build([](imgb::image& i) { i.info_length = 0xFFFFFFF8; }),
       "the header announces 4294967353 bytes"},
      {"record header cut", cut_header, "a record header needs 3 bytes, 1 are left"},
      {"section runs past", build([](imgb::image& i) { i.records[1].declared_length = 13; }),
       "runs past the records area"},
      {"wrong tag in blocks", build([](imgb::image& i) { i.records[0].blocks[1].tag = 0xF8; }),
       "entry tag 0xF8 inside img_blocks (expected 0xF1) (the loader fails)"},
      {"block shorter than head", build([](imgb::image& i) { i.records[0].blocks[2].size = 5; }),
       "a block record of 5 bytes is shorter than its 6-byte head"},
      {"system text without zero", build([](imgb::image& i) {
         // The length 2 covers just 'a' and 'b'. The four zero bytes after them fill the two
         // 16-bit fields that follow, so the missing terminator is the one fault in the block.
         i.records[0].blocks[0].data = {imgb::raw({2, 0, 'a', 'b', 0, 0, 0, 0})};
       }),
       "the text debug_address has no terminating zero within its length"},
      {"system text past record", build([](imgb::image& i) {
         // The text announces 9 bytes where one is left in the record, so this stops at the end of
         // the block and never gets as far as looking for a terminator.
         i.records[0].blocks[0].data = {imgb::raw({9, 0, 'a'})};
       }),
       "the block record ends inside debug_address"},
      {"system port missing", build([](imgb::image& i) { i.records[0].blocks[0].data = {imgb::text("a")}; }),
       "the block record ends inside debug_port"},
      {"task without class", build([](imgb::image& i) { i.records[0].blocks[1].data.clear(); }),
       "the block record ends inside priority_class"},
      {"mqtt topic without zero", build([](imgb::image& i) {
         i.blocks({{.type = 0x85, .id = 9, .data = {imgb::raw({1, 0, 'x'})}}});
       }),
       "the text topic has no terminating zero within its length"},
      {"modbus request cut", build([](imgb::image& i) {
         // The four bytes given end exactly where `count` would begin, which checks a field that
         // is missing entirely after others that are complete.
         i.blocks({{.type = 0x6c, .id = 9, .data = {imgb::u8(1), imgb::u8(0), imgb::u16(0)}}});
       }),
       "the block record ends inside count (type data of 4 bytes)"},
      {"param length 9", build([](imgb::image& i) { i.records[1].params[0].length = 9; }),
       "length byte 9: a parameter entry is 10 bytes"},
      {"link entry past section", build([](imgb::image& i) {
         // Raw bytes are needed here, because a `length` override on a link pads or cuts the entry
         // to match and so cannot leave it short. The entry announces 11 bytes, and 5 - 2 = 3
         // remain.
         i.raw(imgb::img_links, {0xF3, 0x0B, 1, 2, 3});
       }),
       "link entry of length 11 runs past its section (3 bytes left)"},
      {"target text without zero", build([](imgb::image& i) {
         i.info =
             hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 02 00 41 42");
       }),
       "the target text has no terminating zero"},
      {"target text past info", build([](imgb::image& i) {
         i.info =
             hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 09 00 41 00");
       }),
       "the target text (9 bytes) runs past the info (2 bytes left)"},
      {"library entry not a definition", build([](imgb::image& i) {
         i.raw(imgb::img_composite_lib, {0xF0, 0, 0});
       }),
       "entry tag 0xF0 inside img_composite_lib"},
      {"nested wrong tag", build([](imgb::image& i) {
         // Tag 0xF3 belongs to link entries and stands here in a block section. The expected text
         // differs from the same fault at the top level: there the loader fails, here it ends its
         // walk of the definition.
         imgb::composite_def d(1);
         d.blocks({{.type = 0x15, .id = 1, .tag = 0xF3}});
         i.library({d});
       }),
       "(the loader ends this walk of the definition)"},
      {"definition past library", build([](imgb::image& i) {
         // The body is the type id alone, one byte, so an announced length of 2 is the smallest
         // that runs past the library.
         imgb::composite_def d(1);
         d.declared_length = 2;
         i.library({d});
       }),
       "definition of length 2 runs past the library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = -1;
    std::string text = dump_text(c.bytes, &rc);
    EXPECT_EQ(rc, 1) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    // The fault line must also carry a place, so the message can be traced to a position in the
    // image.
    EXPECT_NE(text.find("error at ["), std::string::npos) << text;
  }
}

// Looks for reads out of bounds and for results other than 0 or 1, not for particular messages;
// what a given fault should say is checked by the tests above.
TEST(ImageDump, EveryPrefixAndManyMutationsAreDumpedWithinBounds) {
  // Each input is copied to a buffer of exactly its size, so a read past it trips the
  // address sanitizer build.
  const std::vector<uint8_t> seeds[] = {hex(minimal_hex), composite_image_bytes(), minimal_image().bytes()};
  for (const auto& seed : seeds) {
    // Stops one short of the full size, since the whole seed is a valid image. Each shorter cut
    // has to be a fault: below 12 bytes the header is incomplete, and from there on the header
    // announces more bytes than are present.
    for (size_t n = 0; n < seed.size(); ++n) {
      std::vector<uint8_t> cut(seed.begin(), seed.begin() + n);
      int rc = -1;
      std::string text = dump_text(cut, &rc);
      EXPECT_EQ(rc, 1) << "a cut image is a fault, n=" << n << "\n" << text;
    }
  }
  // The seed is fixed and the sequence of `mt19937` is laid down by the C++ standard, so a failing
  // round comes back with the same bytes on each run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    // Starts from a fresh copy each round, so damage does not pile up and the images stay close
    // enough to valid to get past the header checks often. Each seed gets 1000 of the 3000 rounds.
    std::vector<uint8_t> v = seeds[i % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Makes 1 to 4 edits. The right side of an assignment is evaluated first, so the new byte is
    // drawn before the position; changing this line to draw them the other way round would change
    // the whole sequence.
    for (int e = 0; e < edits; ++e) v[rng() % v.size()] = static_cast<uint8_t>(rng());
    int rc = -1;
    std::string text = dump_text(v, &rc);
    // Both results are allowed, because an edit may hit a harmless value such as an id, or write
    // the byte that was already there, and leave the image valid.
    ASSERT_TRUE(rc == 0 || rc == 1);
    ASSERT_FALSE(text.empty());
  }
}

}  // namespace
