// Loader cases where a malformed image is the point: small hex fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/link.h"
#include "engine/loader.h"
#include "test_types.h"

namespace {

using namespace engine_test;

// The 12-byte header (magic, A = info length, B = records length) followed by info and records.
std::vector<uint8_t> with_header(const std::string& records, const std::string& info = "") {
  // Both lengths are taken from the decoded bytes, so they are right by construction. A row that
  // needs a wrong length patches the finished image.
  std::vector<uint8_t> r = hex(records), i = hex(info);
  std::vector<uint8_t> img = {0xA5, 0x55, 0xFF, 0x00};
  for (uint32_t v : {static_cast<uint32_t>(i.size()), static_cast<uint32_t>(r.size())}) {
    // Lengths are stored low byte first: 21 bytes of records give 15 00 00 00.
    for (int k = 0; k < 4; ++k) img.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  img.insert(img.end(), i.begin(), i.end());
  img.insert(img.end(), r.begin(), r.end());
  return img;
}

// Two probes (ids 1, 2) and a link 1.1 -> 2.1, the well-formed base of several cases.
const char* two_probes = "F0 12 00 F1 06 00 15 00 01 00 00 00 F1 06 00 15 00 02 00 00 00";
// Section and block headers are a tag and a two-byte length, while a link entry has a one-byte
// length. The section's 0x0D is thus 2 + 11. The entry holds id 9, source 1 output 1, destination
// 2 input 1, options 0 and mask 0. Lengths never count their own header.
const char* link_1_2 = "F2 0D 00 F3 0B 09 00 01 00 01 02 00 01 00 00 00";

// The counts are compared only when the load succeeds, the create log for each row. In a refused
// row the log is expected empty, so a fault must be found before the first instance is made.
struct Case {
  const char* what;
  std::vector<uint8_t> image;
  int8_t result;
  uint16_t instances;  // created (when the load succeeds)
  uint16_t links;
  std::vector<uint16_t> created;  // create log, also for failed loads (shows how far pass 2 got)
};

class LoaderMalformed : public ::testing::Test {
 protected:
  void SetUp() override { register_test_types(); }
  // The program goes first, while the types its instances were made from are still registered.
  // Both are global and would otherwise reach into the next test.
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
};

// Two outcomes are kept apart. A fault in the record structure refuses the whole image with -1 and
// creates nothing, while a block whose own fields don't fit is left out and the rest still loads
// with 0. The short record of block 3, for instance, costs that block only and block 1 is created.
TEST_F(LoaderMalformed, Table) {
  // Takes the image by value, so the shared good image stays intact. Offset 4 is the info length
  // and offset 8 the records length, both low byte first.
  auto header_override = [](std::vector<uint8_t> img, int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) img[at + k] = static_cast<uint8_t>(v >> (8 * k));
    return img;
  };
  const std::vector<uint8_t> good = with_header(std::string(two_probes) + link_1_2);
  // The records length is correct here, but only two bytes of the last record's three-byte header
  // lie inside it.
  std::vector<uint8_t> truncated_by_b = with_header(std::string(two_probes) + "F2 0D");
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] = 0xA4;

  // For the wrap row, 12 + 0xFFFFFFF4 + 0x30 is 0x100000030, which a 32-bit sum cuts to 48. The
  // image holds 49 bytes, so a wrapped sum would pass; the check has to add in 64 bits or compare
  // piecewise.
  const Case cases[] = {
      {"well formed", good, 0, 2, 1, {1, 2}},
      {"wrong magic", bad_magic, -1, 0, 0, {}},
      {"records length 0", header_override(good, 8, 0), -1, 0, 0, {}},
      {"records length past the bytes held", header_override(good, 8, 0x1000), -1, 0, 0, {}},
      // 12 + A + B wraps a 32-bit sum to the real size: refused
      {"info length wraps the sum",
       header_override(header_override(good, 4, 0xFFFFFFF4u), 8, 0x30),
       -1,
       0,
       0,
       {}},
      {"records length ends inside a record header", truncated_by_b, -1, 0, 0, {}},
      {"top-level body runs past the records",
       with_header("F0 13 00 F1 06 00 15 00 01 00 00 00"),
       -1,
       0,
       0,
       {}},
      {"unknown top-level tag skipped",
       with_header(std::string("F8 02 00 AA BB") + two_probes),
       0,
       2,
       0,
       {1, 2}},
      {"unknown tag inside blocks fails",
       with_header("F0 0C 00 F1 06 00 15 00 01 00 00 00 F8 00 00"),
       -1,
       0,
       0,
       {}},
      {"block record past its section fails",
       with_header("F0 09 00 F1 07 00 15 00 01 00 00 00"),
       -1,
       0,
       0,
       {}},
      {"empty block record skipped", with_header("F0 03 00 F1 00 00"), 0, 0, 0, {}},
      {"record shorter than its type fields refused",
       with_header("F0 12 00 F1 06 00 05 00 03 00 00 00 F1 06 00 15 00 01 00 00 00"),
       0,
       1,
       0,
       {1}},
      {"text without terminator refused",
       with_header("F0 0E 00 F1 0B 00 30 00 04 00 00 00 02 00 41 42 07"),
       0,
       0,
       0,
       {}},
      {"text running past its record refused",
       with_header("F0 0E 00 F1 0B 00 30 00 04 00 00 00 05 00 41 42 07"),
       0,
       0,
       0,
       {}},
      {"text with terminator accepted",
       with_header("F0 0E 00 F1 0B 00 30 00 04 00 00 00 02 00 41 00 07"),
       0,
       1,
       0,
       {4}},
      // the structural check refuses it before anything is counted or created
      {"link length 12 is refused before anything is built",
       with_header(std::string(two_probes) + "F2 0E 00 F3 0C 09 00 01 00 01 02 00 01 00 00 00 00"),
       -1,
       0,
       0,
       {}},
      {"link entry past its section fails",
       with_header(std::string(two_probes) + "F2 05 00 F3 0B 09 00 01"),
       -1,
       0,
       0,
       {}},
      {"link entry with a wrong tag fails",
       with_header(std::string(two_probes) + "F2 0D 00 F5 0B 09 00 01 00 01 02 00 01 00 00 00"),
       -1,
       0,
       0,
       {}},
      {"param length 9 is refused before anything is built",
       with_header(std::string(two_probes) + "F4 0B 00 F5 09 01 00 01 00 01 03 02 00 00"),
       -1,
       0,
       0,
       {}},
      {"links before their blocks bind nothing",
       with_header(std::string(link_1_2) + two_probes),
       0,
       2,
       0,
       {1, 2}},
      // a composite of type 1 whose definition holds a composite of type 1
      {"self-nested composite fails",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01"
                   "F6 11 00 F7 0E 00 01 F0 0A 00 F1 07 00 67 00 06 00 00 00 01"),
       -1,
       0,
       0,
       {}},
      // definitions 1 and 2 hold each other
      {"mutually nested composites fail",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01"
                   "F6 22 00 F7 0E 00 01 F0 0A 00 F1 07 00 67 00 06 00 00 00 02"
                   "        F7 0E 00 02 F0 0A 00 F1 07 00 67 00 07 00 00 00 01"),
       -1,
       0,
       0,
       {}},
      {"library record that is not a definition fails at top level",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01 F6 04 00 F8 01 00 01"),
       -1,
       0,
       0,
       {}},
      // composite 6 is expanded from inside definition 1: the bad library ends only that walk,
      // so composite 5 and its child 6 exist, 6 has no children
      {"definition of length 0 is skipped",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01 F6 07 00 F7 00 00 F7 01 00 01"),
       0,
       1,
       0,
       {5}},
      {"definition of only its id is empty",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01 F6 04 00 F7 01 00 01"),
       0,
       1,
       0,
       {5}},
      {"composite record without its type id makes no composite",
       with_header("F0 09 00 F1 06 00 67 00 05 00 00 00 F6 04 00 F7 01 00 01"),
       0,
       0,
       0,
       {}},
      {"nested section running past its definition ends that walk",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01"
                   "F6 0D 00 F7 0A 00 01 F0 09 00 F1 06 00 15 00 01"),
       0,
       1,
       0,
       {5}},
      {"wrong tag inside a definition's blocks ends only that walk",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01"
                   "F6 16 00 F7 13 00 01 F0 0F 00 F1 06 00 15 00 01 00 00 00 F3 00 00 F1 00 00"
                   "  "),
       0,
       2,
       0,
       {5, 1}},
  };
  for (const auto& c : cases) {
    // The create log grows over all loads, so without this a row would also see the ids of the
    // rows before it.
    clear_logs();
    // Each row loads its own copy. The loaded program refers to this buffer and doesn't duplicate
    // it, as the pointer comparison below shows, so the vector must not be resized or freed while
    // the program is in use.
    std::vector<uint8_t> img = c.image;
    EXPECT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), c.result) << c.what;
    // Order matters too: composite 5 is logged before its child 1 in the row that expects 5, 1.
    EXPECT_EQ(create_log(), c.created) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(fb_get_instance_capacity()->created, c.instances) << c.what;
      // The capacity is the number of links that found both ends. Links that come before their
      // blocks find none and leave it at 0.
      EXPECT_EQ(fb_get_link_table()->capacity, c.links) << c.what;
      uint32_t size = 0;
      EXPECT_EQ(fb_program_image(&size), img.data()) << c.what;
      EXPECT_EQ(size, img.size()) << c.what;
      EXPECT_EQ(fb_load_refusal(), nullptr) << c.what;
      // The structure check on its own must agree with the loader in each row: 0 for what loads,
      // -1 for what is refused. An image that loads with a block left out is still structurally
      // sound.
      EXPECT_EQ(fb_check_structure(img.data(), static_cast<uint32_t>(img.size())), 0) << c.what;
    } else {
      // nothing of a refused image stays behind, and the refusal says why
      EXPECT_EQ(fb_get_instance_capacity()->created, 0) << c.what;
      // After a refusal no image is current, so nothing can go on reading the caller's buffer.
      EXPECT_EQ(fb_program_image(nullptr), nullptr) << c.what;
      const fb_image_fault* why = fb_load_refusal();
      // An ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(why, nullptr) << c.what;
      EXPECT_NE(why->text[0], 0) << c.what;
      EXPECT_EQ(fb_check_structure(img.data(), static_cast<uint32_t>(img.size())), -1) << c.what;
    }
  }
}

// A refusal names the top-level record, the byte of the entry at fault and what is wrong.
TEST_F(LoaderMalformed, RefusalNamesTheRecordAndTheFault) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    const char* line;
  };
  // The header still announces 12 + 21 = 33 bytes after one has been dropped, which gives the 33
  // and 32 of the expected line.
  std::vector<uint8_t> short_image = with_header(two_probes);
  short_image.pop_back();
  // Records count from 1 and bytes from the start of the image, header included. The blocks start
  // at 12 and take 21 bytes, so the links start at 33 and their first entry at 36. In the nesting
  // row the byte lies inside the definition (12 + 13 + 3 + 4 + 3 = 35), but the record named is 1,
  // the block section from which the expansion began.
  const Case cases[] = {
      {"bad magic",
       {0xA4, 0x55, 0xFF, 0x00, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       "Image refused: not a program image (magic or records length).\n"},
      {"short", short_image, "Image refused: the header announces 33 bytes, 32 are held.\n"},
      // record 2 (the links) starts at byte 33; its entry at 36 has 12 bytes
      {"link length 12",
       with_header(std::string(two_probes) + "F2 0E 00 F3 0C 09 00 01 00 01 02 00 01 00 00 00 00"),
       "Image refused: record 2 at byte 36: a link of 12 bytes (11 expected).\n"},
      {"record past the records", with_header(std::string(two_probes) + "F2 0D"),
       "Image refused: record 2 at byte 33: a record that runs past the record area.\n"},
      {"wrong tag in blocks", with_header("F0 0C 00 F1 06 00 15 00 01 00 00 00 F8 00 00"),
       "Image refused: record 1 at byte 24: a record of a block section that is not a whole block.\n"},
      {"wrong tag in links",
       with_header(std::string(two_probes) + "F2 0D 00 F5 0B 09 00 01 00 01 02 00 01 00 00 00"),
       "Image refused: record 2 at byte 36: a record of a link section that is not a whole link.\n"},
      {"self-nested composite",
       with_header("F0 0A 00 F1 07 00 67 00 05 00 00 00 01"
                   "F6 11 00 F7 0E 00 01 F0 0A 00 F1 07 00 67 00 06 00 00 00 01"),
       "Image refused: record 1 at byte 35: composites nested deeper than 16.\n"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> img = c.image;
    EXPECT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), -1) << c.what;
    const fb_image_fault* why = fb_load_refusal();
    ASSERT_NE(why, nullptr) << c.what;
    char line[200];
    fb_image_fault_line(why, line, sizeof line);
    EXPECT_STREQ(line, c.line) << c.what;
    // The standalone check fills the caller's struct, and its text must match the loader's so that
    // both give the same reason for one image.
    fb_image_fault checked;
    EXPECT_EQ(fb_check_structure(img.data(), static_cast<uint32_t>(img.size()), &checked), -1) << c.what;
    EXPECT_STREQ(checked.text, why->text) << c.what;
  }
}

// Shows that a text field is not copied: the instance points at the bytes in the image, which must
// therefore live as long as the program. The stored length includes the terminator, so ABC has
// length 4.
TEST_F(LoaderMalformed, TextFieldsPointIntoTheImage) {
  std::vector<uint8_t> img = with_header("F0 10 00 F1 0D 00 30 00 04 00 00 00 04 00 41 42 43 00 07");
  ASSERT_EQ(fb_load_program(img.data(), static_cast<uint32_t>(img.size())), 0);
  // The image has a single block, so entry 0 is the text probe and the cast to its instance type
  // holds.
  auto* p = reinterpret_cast<probe_inst*>(fb_get_instance_capacity()->entries[0]);
  EXPECT_STREQ(p->text, "ABC");
  // 12 bytes of image header, 3 of section header, 3 of block header, then 6 bytes of fixed block
  // fields and the 2-byte text length.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p->text), img.data() + 12 + 3 + 3 + 8);
  // The byte behind the text is read as the next field, which shows that the reader moved on by
  // exactly the stored length.
  EXPECT_EQ(p->after_text, 7);
  // a length of 0 gives the shared empty text
  std::vector<uint8_t> empty = with_header("F0 0C 00 F1 09 00 30 00 04 00 00 00 00 00 07");
  ASSERT_EQ(fb_load_program(empty.data(), static_cast<uint32_t>(empty.size())), 0);
  // Fetched again because the second load replaced the first program and its instances.
  p = reinterpret_cast<probe_inst*>(fb_get_instance_capacity()->entries[0]);
  EXPECT_STREQ(p->text, "");
  EXPECT_EQ(p->after_text, 7);
}

TEST_F(LoaderMalformed, CheckImageAndTotal) {
  std::vector<uint8_t> img = with_header(two_probes);
  EXPECT_EQ(fb_check_image(img.data(), static_cast<uint32_t>(img.size())), 0);
  // 11 bytes are one short of the header, so the lengths in it can't be read.
  EXPECT_EQ(fb_check_image(img.data(), 11), 0xFF);
  EXPECT_EQ(fb_check_image(nullptr, 100), 0xFF);
  EXPECT_EQ(fb_image_total(img.data()), img.size());
  img[4] = 0xFF, img[5] = 0xFF, img[6] = 0xFF, img[7] = 0xFF;
  // The sum needs 64 bits: it is 4294967328, and in 32 bits it would come out as 32, less than the
  // image really holds.
  EXPECT_EQ(fb_image_total(img.data()), 12ull + 0xFFFFFFFFull + 21ull);
}

// Three results are told apart: 1 for a target that is present, 0 for none, and -1 for one that is
// announced but whose text doesn't fit or lacks its terminator.
TEST_F(LoaderMalformed, TargetFields) {
  // info: 20 bytes, L = 2, 2 bytes, number, T, text
  const std::string head = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  struct Case {
    const char* what;
    std::string info;
    int result;
    uint32_t number;
    const char* text;
  };
  // Presence depends on the info being longer than L + 28. With L = 2 and 30 bytes of info the
  // target is absent. In the row of text length 0 the fields end at 28 bytes, and the extra FF
  // makes 29, just enough to count as present. The number is stored low byte first, so 02 00 01 00
  // reads 0x10002.
  const Case cases[] = {
      {"no info", "", 0, 0, nullptr},
      {"info too short for L", head, 0, 0, nullptr},
      {"present", head + "02 00 AA BB 02 00 01 00 0C 00 56 41 4C 44 45 52 50 4C 41 4E 45 00", 1, 0x10002,
       "VALDERPLANE"},
      {"text length 0", head + "00 00 02 00 01 00 00 00 FF", 1, 0x10002, ""},
      {"A not above L + 28: absent", head + "02 00 AA BB 02 00 01 00 00 00", 0, 0, nullptr},
      {"text past the info", head + "00 00 02 00 01 00 09 00 41 42", -1, 0, nullptr},
      {"text without terminator", head + "00 00 02 00 01 00 02 00 41 42", -1, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> img = with_header(two_probes, c.info);
    uint32_t number = 0;
    const char* text = nullptr;
    EXPECT_EQ(fb_read_target(img.data(), static_cast<uint32_t>(img.size()), &number, &text), c.result)
        << c.what;
    // Number and text are compared only when a target was found; the other rows make no claim
    // about the output arguments.
    if (c.result == 1) {
      EXPECT_EQ(number, c.number) << c.what;
      EXPECT_STREQ(text, c.text) << c.what;
    }
  }
}

}  // namespace
