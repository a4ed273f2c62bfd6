// Project storage: the area, write, boot and select rules as tables, then the files in a
// temporary working folder.
#include "engine/link.h"
#include "host/startup.h"
#include "host/storage.h"
#include "platform/process_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <thread>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ pure rules

// A case of a storage rule: the flags, the tuning lock and the area in; the file number (or
// the flags after the write) out.
struct RuleCase {
  // As the tables use them, 0x01 and 0x02 name the active copy (fl1014 and fl1017), 0x04 and 0x08
  // put fl1014 or fl1017 on trial, and 0x10 says the trial still waits for the next start. So 0x19
  // is: fl1014 active, fl1017 to go on trial at the next start.
  uint32_t flags;
  uint8_t lock;
  // Area 1 is the copy beside the current one and area 2 the current one, so both depend on the
  // flags. Areas 3 and 4 are fixed to fl1014 and fl1017 unless the tuning lock is set.
  uint16_t area;
  // Where the rule yields a file number, 0 means that no file belongs to the area in this state.
  uint32_t expected;
};

// Takes any callable with the arguments flags, lock and area, so one table form serves the read,
// write and flag rules. The result is widened to 32 bits before the comparison, which lets the
// rules differ in return type.
template <class Rule>
void check_rule(Rule rule, std::initializer_list<RuleCase> cases) {
  for (const auto& c : cases) {
    // The trace names the failing row, since every row fails at the same source line.
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " lock " << int(c.lock) << " area " << c.area);
    EXPECT_EQ(static_cast<uint32_t>(rule(c.flags, c.lock, c.area)), c.expected);
  }
}

// With both active bits set (0x03) the rows expect the same files as for 0x02. A trial bit
// outranks the active bit: for 0x09 area 2 is fl1017, the copy on trial, although 0x01 still names
// fl1014 as the one to return to.
TEST(StorageRules, AreaFiles) {
  check_rule(flash_area_file_of, {
                                     // no trial
                                     {0x01, 0, 1, 1017},
                                     {0x01, 0, 2, 1014},
                                     {0x02, 0, 1, 1014},
                                     {0x02, 0, 2, 1017},
                                     {0x00, 0, 1, 0},
                                     {0x00, 0, 2, 0},
                                     {0x03, 0, 1, 1014},
                                     {0x03, 0, 2, 1017},
                                     // on trial
                                     {0x06, 0, 1, 1017},
                                     {0x06, 0, 2, 1014},
                                     {0x09, 0, 1, 1014},
                                     {0x09, 0, 2, 1017},
                                     {0x19, 0, 1, 1014},
                                     {0x19, 0, 2, 1017},
                                     {0x16, 0, 1, 1017},
                                     {0x16, 0, 2, 1014},
                                     {0x0C, 0, 1, 1014},
                                     {0x0C, 0, 2, 1017},
                                     {0x04, 0, 2, 1014},
                                     {0x08, 0, 2, 1017},
                                     // fixed copies and other numbers
                                     {0x00, 0, 3, 1014},
                                     {0x19, 0, 3, 1014},
                                     {0x00, 0, 4, 1017},
                                     {0x16, 0, 4, 1017},
                                     {0x01, 0, 0, 0},
                                     {0x01, 0, 5, 0},
                                     {0x01, 0, 0xFFFF, 0},
                                     // tuning lock: every area is the primary copy
                                     {0x01, 1, 1, 1014},
                                     {0x01, 1, 2, 1014},
                                     {0x02, 1, 3, 1014},
                                     {0x00, 1, 4, 1014},
                                     {0x19, 1, 1, 1014},
                                     {0x01, 1, 0, 0},
                                     {0x01, 1, 5, 0},
                                 });
}

// Reading and writing area 1 differ while a trial waits: for 0x19 a read gives fl1014, but a write
// goes to fl1017. Once the trial runs (0x09, 0x06) area 1 has no write target, because its file is
// the copy a revert needs. The fixed areas still have one.
TEST(StorageRules, DownloadTargets) {
  check_rule(flash_write_file_of,
             {
                 {0x01, 0, 1, 1017},
                 {0x02, 0, 1, 1014},
                 {0x19, 0, 1, 1017},  // replaces the waiting copy, never the running fl1014
                 {0x16, 0, 1, 1014},
                 {0x09, 0, 1, 0},
                 {0x06, 0, 1, 0},  // a trial runs: refused
                 {0x00, 0, 1, 0},
                 {0x01, 0, 3, 1014},
                 {0x09, 0, 4, 1017},
                 {0x09, 0, 2, 1017},
                 {0x01, 1, 4, 1014},
                 {0x09, 1, 1, 1014},
             });
}

// A write to area 1 keeps the active bit and adds the waiting trial of the other copy: 0x01
// becomes 0x01 + 0x08 + 0x10 = 0x19. A direct write to area 3 or 4 leaves just the active bit of
// the written copy. Bits above 0x1F belong to neither rule and must survive, as in 0x101 to 0x102.
TEST(StorageRules, FlagsAfterWrite) {
  check_rule(flash_flags_after_write, {
                                          {0x01, 0, 1, 0x19},
                                          {0x02, 0, 1, 0x16},
                                          {0x19, 0, 1, 0x19},
                                          {0x16, 0, 1, 0x16},
                                          {0x03, 0, 1, 0x13},
                                          {0x09, 0, 2, 0x01},
                                          {0x19, 0, 2, 0x01},
                                          {0x06, 0, 2, 0x02},
                                          {0x02, 0, 3, 0x01},
                                          {0x1F, 0, 3, 0x01},
                                          {0x01, 0, 4, 0x02},
                                          {0x1D, 0, 4, 0x02},
                                          {0x101, 0, 4, 0x102},
                                          {0x119, 0, 2, 0x101},
                                          // tuning lock: whatever was written becomes the active primary copy
                                          {0x01, 1, 1, 0x01},
                                          {0x01, 1, 4, 0x01},
                                          {0x01, 1, 3, 0x01},
                                          {0x11, 1, 1, 0x01},
                                          {0x102, 1, 4, 0x101},
                                      });
}

// A start uses up one stage of a trial. 0x19 loses the waiting bit and runs as 0x09; if nothing
// confirms it, the next start turns 0x09 into 0x01 and the previous copy runs again. Contradictory
// flags fall back to fl1014: 0x0F and 0x03 both become 0x01.
TEST(StorageRules, BootRule) {
  struct Case {
    uint32_t before, after;
  };
  const Case cases[] = {{0x19, 0x09}, {0x16, 0x06},   {0x09, 0x01},  {0x06, 0x02}, {0x13, 0x03},
                        {0x03, 0x01}, {0x00, 0x00},   {0x01, 0x01},  {0x02, 0x02}, {0x0F, 0x01},
                        {0x10, 0x00}, {0x101, 0x101}, {0x20B, 0x201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(flash_boot_flags(c.before), c.after);
  }
}

// Operation 0 confirms and 1 reverts. An unknown operation gives 31 whether or not a trial runs,
// so it is checked first; 32 means that no trial is running, which includes one that still waits
// (0x19).
TEST(StorageRules, SelectConfirmRevert) {
  struct Case {
    uint32_t flags;
    uint8_t op;
    uint8_t status;
  };
  const Case cases[] = {{0x19, 0, 32}, {0x19, 1, 32}, {0x16, 0, 32}, {0x01, 0, 32},  {0x01, 1, 32},
                        {0x02, 0, 32}, {0x00, 1, 32}, {0x09, 0, 0},  {0x09, 1, 0},   {0x06, 0, 0},
                        {0x06, 1, 0},  {0x09, 2, 31}, {0x01, 2, 31}, {0x09, 255, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " op " << int(c.op));
    EXPECT_EQ(flash_select_check(c.flags, c.op), c.status);
  }
  // A confirm moves the active bit to the copy on trial and clears the trial bit, while a revert
  // only clears the trial bit. From 0x09 that gives 0x02 for the confirm and 0x01 for the revert.
  EXPECT_EQ(flash_flags_after_confirm(0x09), 0x02u);
  EXPECT_EQ(flash_flags_after_confirm(0x06), 0x01u);
  EXPECT_EQ(flash_flags_after_confirm(0x109), 0x102u);
  EXPECT_EQ(flash_flags_after_revert(0x09), 0x01u);
  EXPECT_EQ(flash_flags_after_revert(0x06), 0x02u);
}

// Builds a project image: a 12-byte header of magic, info length and records length, then the info
// part and the records, all filled with one byte so that a test can tell copies apart. The default
// sizes used most, 40 and 43, give 12 + 40 + 43 = 95 bytes.
std::vector<uint8_t> image(uint32_t info, uint32_t records, uint8_t fill = 0x42,
                           uint32_t magic = 0x00FF55A5) {
  std::vector<uint8_t> v(12 + info + records, fill);
  auto put = [&](size_t at, uint32_t x) {
    // The header words are little-endian, written byte by byte so that the result does not depend
    // on the host.
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
  };
  put(0, magic);
  put(4, info);
  put(8, records);
  // one record of a tag the loader passes over (the fill is never one of its tags), so that
  // the image is well formed
  if (records >= 3) {
    // A record is a tag byte, a 16-bit little-endian length and its content. The length leaves out
    // these three bytes: with 43 bytes of records it is 40, and the single record ends exactly
    // where the image does. Below three bytes no record head fits, so nothing is written.
    v[12 + info + 1] = uint8_t(records - 3);
    v[12 + info + 2] = uint8_t((records - 3) >> 8);
  }
  return v;
}

// The size comes from the header alone, and 0 stands for no valid image. Eleven bytes are too few
// for a header, a records length of 0 is refused, and a null pointer is accepted as input and
// gives 0.
TEST(StorageRules, ImageSize) {
  auto good = image(40, 43);
  EXPECT_EQ(flash_image_size(good.data(), uint32_t(good.size())), 95u);
  EXPECT_EQ(flash_image_size(good.data(), 11), 0u);
  // This magic differs by one from that of an image; it is the one the state file carries, so a
  // state file must not pass as a project.
  auto bad = image(40, 43, 0, 0x00FF55A4);
  EXPECT_EQ(flash_image_size(bad.data(), 12), 0u);
  auto empty = image(4, 0);
  EXPECT_EQ(flash_image_size(empty.data(), 12), 0u);
  // 12 + A + B past 32 bits must not wrap to a small size
  uint8_t wrap[12] = {0xA5, 0x55, 0xFF, 0x00, 0xF8, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0};
  // The lengths are 0xFFFFFFF8 and 0x10. With the 12 header bytes the sum is 0x100000014, which
  // cut to 32 bits would read as a harmless 20.
  EXPECT_EQ(flash_image_size(wrap, 12), 0u);
  EXPECT_EQ(flash_image_size(nullptr, 12), 0u);
}

// ------------------------------------------------------------------ files

class StorageFiles : public testing::Test {
 protected:
  fs::path old_dir;
  fs::path dir;
  // Static because the restart hook below captures nothing and so has no fixture object to count
  // in. SetUp sets it back to 0 for each test.
  static uint8_t restarts;

  void SetUp() override {
    // The storage names its files relative to the working folder, so each test moves into a folder
    // of its own. The old one is remembered here, before the move, for TearDown to go back to.
    old_dir = fs::current_path();
    char tmpl[] = "/tmp/mvstore.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::current_path(dir);
    // The lock, the flags, the dirty mark and the write failures are process-wide and outlive a
    // test. Without this reset a test would depend on the one that ran before it.
    tuning_lock = 0;
    flash_state_fresh();
    cfg_set_dirty(0);
    restarts = 0;
    // Stands in for the real restart, so that a revert can be counted without ending the test
    // process.
    flash_set_restart([]() -> uint8_t {
      ++restarts;
      return 0;
    });
    file_fail_next_writes(0);
  }
  void TearDown() override {
    flash_set_restart(nullptr);
    // Leaves the folder before it is removed, so that the process is not left in a working folder
    // that no longer exists.
    fs::current_path(old_dir);
    fs::remove_all(dir);
  }
  static void put(const std::string& name, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary that ends with this statement, so the file is closed and complete
    // before the storage code looks at it. An existing file is replaced.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A missing file reads as an empty vector, just like an empty one. Tests that must tell the two
  // apart ask fs::exists as well.
  static std::vector<uint8_t> get(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // The state file is three little-endian words: magic, flags and a reserved word. The reserved
  // word and the magic are parameters so that tests can check that the one is preserved and the
  // other is verified.
  static std::vector<uint8_t> state(uint32_t flags, uint32_t reserved = 0, uint32_t magic = 0x00FF55A4) {
    std::vector<uint8_t> v(12);
    for (int i = 0; i < 4; ++i) {
      v[i] = uint8_t(magic >> (8 * i));
      v[4 + i] = uint8_t(flags >> (8 * i));
      v[8 + i] = uint8_t(reserved >> (8 * i));
    }
    return v;
  }
  static uint32_t flags() {
    uint32_t f = 0;
    flash_state_get(&f);
    return f;
  }
  // Loads the flags but does not apply the boot rule. So 0x09 stays a running trial and 0x19 a
  // waiting one, where a real start would move both a stage on; tests that want a start call
  // flash_boot_apply themselves.
  static void boot_with(uint32_t f) {
    put("fl1012.bin", state(f));
    ASSERT_EQ(flash_state_load(), 0);
  }
};
uint8_t StorageFiles::restarts = 0;

TEST_F(StorageFiles, StateFileLengthsAndMagic) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t result;
    uint32_t flags;
  };
  // Extra bytes are tolerated and missing ones are not: 13 bytes load with flags 0x02, while 11
  // bytes are refused and the flags read 0x01.
  auto s13 = state(0x02, 7);
  s13.push_back(0x99);
  auto s11 = state(0x02);
  s11.pop_back();
  const Case cases[] = {
      {"whole", state(0x09, 0xABCD), 0, 0x09},
      {"13 bytes read by its first 12", s13, 0, 0x02},
      {"11 bytes unreadable", s11, 0xFF, 0x01},
      {"other magic", state(0x02, 0, 0x00FF55A5), 0xFF, 0x01},
      {"empty", {}, 0xFF, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case loaded, so that the 0x01 expected after a refused file cannot
    // be confused with flags left over from it.
    flash_state_fresh();
    put("fl1012.bin", c.bytes);
    EXPECT_EQ(flash_state_load(), c.result);
    EXPECT_EQ(flags(), c.flags);
  }
  fs::remove("fl1012.bin");
  EXPECT_EQ(flash_state_load(), 0xFF);
}

TEST_F(StorageFiles, ReservedWordIsWrittenBack) {
  // The flags must be ones the boot rule changes, here 0x19 to 0x09; only then does the state file
  // get rewritten and show whether the reserved word survived.
  put("fl1012.bin", state(0x19, 0xCAFEBABE));
  ASSERT_EQ(flash_state_load(), 0);
  ASSERT_EQ(flash_boot_apply(), 0);
  EXPECT_EQ(get("fl1012.bin"), state(0x09, 0xCAFEBABE));
}

// The statuses tell the causes apart: 11 for no copy in this state, 6 for a file that is missing
// or shorter than a header, 4 for a bad header and 5 for a file that ends before the announced
// size.
TEST_F(StorageFiles, AreaReadStatuses) {
  const auto good = image(40, 43);
  auto truncated = good;
  truncated.resize(60);
  struct Case {
    const char* what;
    uint32_t flags;
    bool write;
    std::vector<uint8_t> file;  // content of fl1014.bin
    uint8_t status_size;        // status of the size query
    uint32_t size;
    uint8_t status_read;  // status of the read into a buffer of that size
  };
  const Case cases[] = {
      {"no active copy", 0x00, false, {}, 11, 777, 11},
      {"missing file", 0x01, false, {}, 6, 0, 6},
      {"bad magic", 0x01, true, image(40, 43, 0, 0x12345678), 4, 0, 4},
      {"records length 0", 0x01, true, image(40, 0), 4, 0, 4},
      // a file shorter than its header announces is a damaged copy, found before any buffer
      {"header only", 0x01, true, std::vector<uint8_t>(good.begin(), good.begin() + 12), 5, 0, 5},
      {"short image", 0x01, true, truncated, 5, 0, 5},
      {"short header", 0x01, true, std::vector<uint8_t>(good.begin(), good.begin() + 11), 6, 0, 6},
      {"good", 0x01, true, good, 0, 95, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("fl1014.bin");
    if (c.write) put("fl1014.bin", c.file);
    boot_with(c.flags);
    // A marker that no case yields as a size. With status 11 it must stay untouched, while the
    // other failures must set the size to 0.
    uint32_t size = 777;
    EXPECT_EQ(flash_area_read(2, &size, nullptr), c.status_size);
    EXPECT_EQ(size, c.size);
    std::vector<uint8_t> buf(200, 0);
    // A failed size query gives no capacity to use, so the read gets the whole 200-byte buffer.
    // Its status must then be caused by the file and not by a lack of room.
    uint32_t cap = c.size ? c.size : 200;
    EXPECT_EQ(flash_area_read(2, &cap, buf.data()), c.status_read);
    if (c.status_read == 0) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 95), good);
    }
  }
}

TEST_F(StorageFiles, ReadIntoSmallBufferIsRefused) {
  boot_with(0x01);
  put("fl1014.bin", image(40, 43));
  // The last 16 bytes lie beyond the capacity passed in and act as a guard. The image needs 95
  // bytes and only 64 are offered, so the read must fail without touching them.
  std::vector<uint8_t> buf(64 + 16, 0xEE);
  uint32_t cap = 64;  // the file grew after the size was asked
  EXPECT_EQ(flash_area_read(2, &cap, buf.data()), 6);
  for (size_t i = 64; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
}

TEST_F(StorageFiles, FileReadAndWrite) {
  const std::vector<uint8_t> data{1, 2, 3, 4, 5};
  ASSERT_EQ(flash_file_write(1017, 5, data.data(), 1), 0);
  EXPECT_EQ(get("fl1017.bin"), data);
  struct stat st {};
  ASSERT_EQ(stat("fl1017.bin", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the image carries passwords
  uint8_t buf[8] = {};
  uint32_t size = 5;
  EXPECT_EQ(flash_file_read(1017, &size, buf), 0);
  // Asking for one byte more than the file holds is a short read, status 5, which differs from
  // status 6 for a file that does not exist.
  size = 6;
  EXPECT_EQ(flash_file_read(1017, &size, buf), 5);
  size = 6;
  EXPECT_EQ(flash_file_read(1014, &size, buf), 6);
  EXPECT_EQ(size, 0u);
  // nothing but the file itself is left in the folder
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StorageFiles, BadDownloadIsNotWritten) {
  boot_with(0x01);
  const auto good = image(40, 43);
  auto bad_magic = image(40, 43, 0x42, 0x00FF55A4);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {{"empty", {}},
                        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
                        {"shorter than announced", std::vector<uint8_t>(good.begin(), good.end() - 1)},
                        {"bad magic", bad_magic},
                        {"no records", image(40, 0)}};
  for (uint16_t area : {1, 3, 4}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " area " << area);
      EXPECT_EQ(flash_area_write(area, uint32_t(c.data.size()), c.data.data()), 4);
      // Neither copy exists beforehand, so any file that appears here was written by the refused
      // download. The state file and the flags in memory are checked too, since they must not move
      // without an image.
      EXPECT_FALSE(fs::exists("fl1014.bin"));
      EXPECT_FALSE(fs::exists("fl1017.bin"));
      EXPECT_EQ(get("fl1012.bin"), state(0x01));
      EXPECT_EQ(flags(), 0x01u);
    }
  }
}

// A whole image followed by spare bytes is written as it came and read back as the image alone.
TEST_F(StorageFiles, DownloadWithSpareBytesIsWrittenAsItCameAndReadAsTheImage) {
  boot_with(0x01);
  const auto good = image(40, 43);
  auto longer = good;
  longer.insert(longer.end(), {0, 0xF0, 0xFF});
  ASSERT_EQ(flash_area_write(4, uint32_t(longer.size()), longer.data()), 0);
  // The file keeps all 98 bytes, and the later reads give 95, because the size is taken from the
  // header and not from the file length.
  EXPECT_EQ(get("fl1017.bin"), longer);
  EXPECT_EQ(flags(), 0x02u);
  uint32_t size = 0;
  ASSERT_EQ(flash_area_read(2, &size, nullptr), 0);
  EXPECT_EQ(size, good.size());
  std::vector<uint8_t> back(size);
  ASSERT_EQ(flash_area_read(2, &size, back.data()), 0);
  EXPECT_EQ(back, good);
}

TEST_F(StorageFiles, FailedWriteKeepsOldFileAndFlags) {
  boot_with(0x01);
  const auto a = image(40, 43, 0xAA);
  const auto b = image(40, 43, 0xBB);
  put("fl1014.bin", a);
  // Only one write fails. The image is written before the state file, so this hits the image, and
  // the state must then not be touched at all.
  file_fail_next_writes(1);  // the image write fails at the flush
  EXPECT_EQ(flash_area_write(3, uint32_t(b.size()), b.data()), 6);
  EXPECT_EQ(get("fl1014.bin"), a);
  EXPECT_EQ(get("fl1012.bin"), state(0x01));
  EXPECT_EQ(flags(), 0x01u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left

  // the image is written but the state file cannot be: the flags stay as they were
  fs::remove("fl1012.bin");
  fs::create_directory("fl1012.bin");  // a folder in the way: the rename fails
  EXPECT_EQ(flash_area_write(1, uint32_t(b.size()), b.data()), 6);
  // The new image now lies in fl1017, but nothing points to it: with the flags still at 0x01 the
  // next start runs fl1014, which this download did not touch.
  EXPECT_EQ(flags(), 0x01u);
  EXPECT_EQ(get("fl1014.bin"), a);
}

TEST_F(StorageFiles, LifeOfAProjectOnTrial) {
  const auto a = image(40, 43, 0xAA);
  const auto b = image(40, 43, 0xBB);
  // Seven bytes longer than the other two, 102 against 95, so that a size query alone tells which
  // copy an area refers to.
  const auto c = image(40, 50, 0xCC);
  put("fl1014.bin", a);
  boot_with(0x01);

  // download into the passive copy: waits for the next start
  ASSERT_EQ(flash_area_write(1, uint32_t(b.size()), b.data()), 0);
  EXPECT_EQ(get("fl1017.bin"), b);
  EXPECT_EQ(get("fl1012.bin"), state(0x19));
  // The downloaded copy has not run yet, so there is nothing to confirm or revert. All four calls
  // are refused, and no restart is asked for.
  EXPECT_EQ(flash_config_select(0), 32);
  EXPECT_EQ(flash_config_select(1), 32);
  EXPECT_EQ(flash_config_confirm(), 32);
  EXPECT_EQ(flash_config_revert(), 32);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(flags(), 0x19u);

  // DownloadWhileWaitingKeepsGoodCopy: a second download replaces the waiting copy
  ASSERT_EQ(flash_area_write(1, uint32_t(c.size()), c.data()), 0);
  EXPECT_EQ(get("fl1017.bin"), c);
  EXPECT_EQ(get("fl1014.bin"), a);
  EXPECT_EQ(flags(), 0x19u);

  // restart: the trial begins
  ASSERT_EQ(flash_state_load(), 0);
  // Loading the state and applying the boot rule is what a start does with the flags. Here it
  // turns 0x19 into 0x09 and writes that to disk, so that a crash from now on counts as a trial
  // that was not confirmed.
  ASSERT_EQ(flash_boot_apply(), 0);
  EXPECT_EQ(get("fl1012.bin"), state(0x09));
  uint32_t size = 0;
  ASSERT_EQ(flash_area_read(2, &size, nullptr), 0);
  EXPECT_EQ(size, c.size());
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(flash_area_read(1, &size, nullptr), 0);
  EXPECT_EQ(size, a.size());

  // DownloadDuringTrialKeepsGoodCopy
  EXPECT_EQ(flash_area_write(1, uint32_t(b.size()), b.data()), 32);
  // During the trial area 1 would be fl1014, the copy to go back to, so the refusal must leave
  // both files and the flags alone.
  EXPECT_EQ(get("fl1014.bin"), a);
  EXPECT_EQ(get("fl1017.bin"), c);
  EXPECT_EQ(flags(), 0x09u);

  // a process that ends during the trial comes back to the previous copy
  ASSERT_EQ(flash_state_load(), 0);
  ASSERT_EQ(flash_boot_apply(), 0);
  EXPECT_EQ(flags(), 0x01u);
  ASSERT_EQ(flash_area_read(2, &size, nullptr), 0);
  EXPECT_EQ(size, a.size());

  // confirm
  boot_with(0x09);
  cfg_set_dirty(0);
  EXPECT_EQ(flash_config_select(0), 0);
  EXPECT_EQ(flags(), 0x02u);
  EXPECT_EQ(get("fl1012.bin"), state(0x02));
  // The confirm marks the running image as changed. Saves were held back during the trial, and
  // this lets the next one write the image into the copy that is now active.
  EXPECT_EQ(cfg_get_dirty(), 1);
  EXPECT_EQ(restarts, 0);

  // revert
  boot_with(0x09);
  // Unlike the confirm, a revert needs a restart, because the process still runs the project that
  // was given up.
  EXPECT_EQ(flash_config_select(1), 0);
  EXPECT_EQ(flags(), 0x01u);
  EXPECT_EQ(get("fl1012.bin"), state(0x01));
  EXPECT_EQ(restarts, 1);
}

TEST_F(StorageFiles, ConfirmWithoutTrialChangesNothing) {
  // Covers both active copies, each without a trial and with one that still waits. The dirty mark
  // is checked as well, since a refused confirm must not cause a save.
  for (uint32_t f : {0x01u, 0x02u, 0x19u, 0x16u}) {
    SCOPED_TRACE(f);
    boot_with(f);
    cfg_set_dirty(0);
    EXPECT_EQ(flash_config_confirm(), 32);
    EXPECT_EQ(flash_config_revert(), 32);
    EXPECT_EQ(flags(), f);
    EXPECT_EQ(get("fl1012.bin"), state(f));
    EXPECT_EQ(cfg_get_dirty(), 0);
    EXPECT_EQ(restarts, 0);
  }
}

TEST_F(StorageFiles, DirectDownloadBecomesActive) {
  const auto b = image(10, 20, 0xBB);
  boot_with(0x01);
  ASSERT_EQ(flash_area_write(4, uint32_t(b.size()), b.data()), 0);
  EXPECT_EQ(get("fl1017.bin"), b);
  EXPECT_EQ(get("fl1012.bin"), state(0x02));
  ASSERT_EQ(flash_area_write(3, uint32_t(b.size()), b.data()), 0);
  EXPECT_EQ(get("fl1012.bin"), state(0x01));
}

TEST_F(StorageFiles, TuningModeDownloadRunsAtNextStart) {
  tuning_lock = 1;
  flash_state_fresh();
  const auto b = image(10, 20, 0xBB);
  for (uint16_t area : {1, 3, 4}) {
    SCOPED_TRACE(area);
    // Removes the result of the previous area, so that each pass proves its own write. All three
    // areas must end in fl1014 with flags 0x01, ready to start without a trial.
    fs::remove("fl1014.bin");
    ASSERT_EQ(flash_area_write(area, uint32_t(b.size()), b.data()), 0);
    EXPECT_EQ(get("fl1014.bin"), b);
    EXPECT_FALSE(fs::exists("fl1017.bin"));
    EXPECT_EQ(get("fl1012.bin"), state(0x01));
  }
  // the next normal start reads what was downloaded
  tuning_lock = 0;
  ASSERT_EQ(flash_state_load(), 0);
  ASSERT_EQ(flash_boot_apply(), 0);
  uint32_t size = 0;
  ASSERT_EQ(flash_area_read(2, &size, nullptr), 0);
  EXPECT_EQ(size, b.size());
}

TEST_F(StorageFiles, ConfigSaveWritesActiveCopy) {
  auto running = image(10, 20, 0x11);
  // The storage gets only a pointer to the local vector. It must be taken back at the end of the
  // test, as SetUp does not reset it and the vector is gone by then.
  sys_image = running.data();
  sys_image_size = uint32_t(running.size());
  boot_with(0x02);
  put("fl1017.bin", image(10, 20, 0x22));
  cfg_set_dirty(1);
  flash_config_save();
  EXPECT_EQ(get("fl1017.bin"), running);
  EXPECT_EQ(cfg_get_dirty(), 0);

  // three failed tries: the flag stays set and the old copy stays whole
  const auto before = get("fl1017.bin");
  // Byte 20 lies in the info part, which covers bytes 12 to 21, so the image changes but stays
  // well formed.
  running[20] = 0x33;
  cfg_set_dirty(1);
  // Exactly as many failures as one save has tries. A fourth try would succeed and clear the dirty
  // mark, and the checks below would notice.
  file_fail_next_writes(3);
  flash_config_save();
  EXPECT_EQ(cfg_get_dirty(), 1);
  EXPECT_EQ(get("fl1017.bin"), before);
  sys_image = nullptr;
  sys_image_size = 0;
}

// The save decides under the config lock whether the running image may be saved: never into a
// copy on trial, never after a revert, never over a download that replaced the active copy.
TEST_F(StorageFiles, SaveWritesTheRunningImageOnlyWhileItBelongsToTheActiveCopy) {
  const auto a = image(10, 20, 0xAA);
  const auto b = image(10, 20, 0xBB);
  const auto c = image(10, 20, 0xCC);
  auto running = image(10, 20, 0x11);
  sys_image = running.data();
  sys_image_size = uint32_t(running.size());
  struct Case {
    const char* what;
    uint32_t flags;
    // A plain function pointer, so the lambdas cannot capture; the image for the download cases is
    // handed in as the argument.
    void (*act)(const std::vector<uint8_t>& c);
    const char* file;  // the file a save writes, or a wrong save would write
    bool saved;
    bool dropped;  // what changed in the running image is dropped
  };
  const Case cases[] = {
      {"not on trial", 0x01, [](const std::vector<uint8_t>&) {}, "fl1014.bin", true, false},
      {"on trial", 0x09, [](const std::vector<uint8_t>&) {}, "fl1017.bin", false, false},
      {"reverted by the system block", 0x09, [](const std::vector<uint8_t>&) { flash_config_revert(); },
       "fl1014.bin", false, true},
      {"reverted by the tool", 0x09, [](const std::vector<uint8_t>&) { flash_config_select(1); },
       "fl1014.bin", false, true},
      {"confirmed", 0x09, [](const std::vector<uint8_t>&) { flash_config_confirm(); }, "fl1017.bin", true,
       false},
      {"download into the active copy", 0x01,
       [](const std::vector<uint8_t>& c) { flash_area_write(3, uint32_t(c.size()), c.data()); }, "fl1014.bin",
       false, true},
      {"download that makes the other copy active", 0x01,
       [](const std::vector<uint8_t>& c) { flash_area_write(4, uint32_t(c.size()), c.data()); }, "fl1017.bin",
       false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    put("fl1014.bin", a);
    put("fl1017.bin", b);
    boot_with(k.flags);
    cfg_set_dirty(1);
    // Taken before the action, since a revert or a download must change the epoch. That is how a
    // save already waiting can be seen to belong to an image that has been dropped.
    const uint32_t epoch = flash_save_epoch();
    k.act(c);
    // Read after the action, because a download writes this file itself. What counts is that the
    // save adds nothing to it.
    const auto before = get(k.file);
    EXPECT_EQ(flash_save_wanted(), k.saved);
    if (k.dropped) {
      EXPECT_EQ(cfg_get_dirty(), 0);
      EXPECT_NE(flash_save_epoch(), epoch) << "a pending save stays";
    }
    flash_config_save();
    EXPECT_EQ(get(k.file), k.saved ? running : before);
  }
  sys_image = nullptr;
  sys_image_size = 0;
}

// A confirm or revert of the system block runs in its task: it writes no file; the save task
// (or the restart) writes the state file. Until the state file holds the confirm, the flags
// still read "on trial": a crash in between boots the previous copy, and nobody was told
// otherwise.
TEST_F(StorageFiles, SystemBlockConfirmLeavesTheStateFileToTheSaveTask) {
  boot_with(0x09);
  ASSERT_EQ(flash_config_confirm(), 0);
  EXPECT_EQ(flags(), 0x09u) << "a confirm shown before it is durable";
  EXPECT_EQ(get("fl1012.bin"), state(0x09));
  // The decision already counts although the flags still read as on trial, so a second confirm is
  // refused.
  EXPECT_EQ(flash_config_confirm(), 32) << "confirmed twice";
  ASSERT_EQ(flash_state_flush(), 0);
  EXPECT_EQ(get("fl1012.bin"), state(0x02));
  EXPECT_EQ(flags(), 0x02u);
  boot_with(0x06);
  ASSERT_EQ(flash_config_revert(), 0);
  // The restart is asked for while the state file still holds 0x06. The flush has to come before
  // the next start reads that file.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(get("fl1012.bin"), state(0x06));
  ASSERT_EQ(flash_state_flush(), 0);
  EXPECT_EQ(get("fl1012.bin"), state(0x02));
}

// Every file write (the save, the state, a download) happens with the config lock free, so
// that a task that changes a parameter never waits for a disk.
std::atomic<int> writes_seen{0};
std::atomic<int> writes_under_lock{0};
std::atomic<int> lockers_running{0};
void lock_from_another_thread(uint16_t) {
  // Called by the storage at each file write. It tries the lock from a second thread, because the
  // writing thread could not tell by itself: with a recursive lock it would succeed, with a plain
  // one it would hang.
  ++writes_seen;
  // Shared ownership, since this function may give up after two seconds while the detached thread
  // still waits for the lock and sets the value later.
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread starts, so that the test cannot see 0 while a thread is about to
  // run.
  ++lockers_running;
  std::thread([taken] {
    cfg_mutex().lock();
    *taken = true;
    cfg_mutex().unlock();
    --lockers_running;
  }).detach();  // when the writer holds the lock, it ends once the write is over
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!*taken && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!*taken) ++writes_under_lock;
}

TEST_F(StorageFiles, NoFileIsWrittenWhileTheConfigLockIsHeld) {
  auto running = image(10, 20, 0x11);
  sys_image = running.data();
  sys_image_size = uint32_t(running.size());
  writes_seen = 0;
  writes_under_lock = 0;
  // The files that boot_with puts in place are written by the test itself and are not counted;
  // only writes of the storage reach the observer.
  flash_set_write_observer(lock_from_another_thread);
  boot_with(0x01);
  cfg_set_dirty(1);
  flash_config_save();
  const auto b = image(10, 20, 0xBB);
  EXPECT_EQ(flash_area_write(1, uint32_t(b.size()), b.data()), 0);
  ASSERT_EQ(flash_state_load(), 0);
  EXPECT_EQ(flash_boot_apply(), 0);
  EXPECT_EQ(flash_config_select(0), 0);
  // Taken away before the wait, so that no new thread can start while the test waits for the old
  // ones to finish with the lock.
  flash_set_write_observer(nullptr);
  while (lockers_running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One for the save, two for the download that leads to 0x19, one for the start that makes it
  // 0x09 and one for the confirm that makes it 0x02.
  EXPECT_EQ(writes_seen.load(), 5);  // save, image + state, boot state, confirm state
  EXPECT_EQ(writes_under_lock.load(), 0);
  sys_image = nullptr;
  sys_image_size = 0;
}

TEST_F(StorageFiles, StateFlagsAreReadWithoutTheConfigLock) {
  boot_with(0x09);
  cfg_mutex().lock();  // held by this thread: another thread must not wait for it
  std::atomic<uint32_t> seen{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    uint32_t f = 0;
    flash_state_get(&f);
    // Stored before done is set, so a reader that sees done also sees the flags.
    seen = f;
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Kept before the unlock, because a reader that was blocked would finish right after it and look
  // as if it had been in time. The unlock must also come before the join, or a blocked reader
  // would never end.
  const bool in_time = done;
  cfg_mutex().unlock();
  t.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(seen.load(), 0x09u);
}

TEST_F(StorageFiles, SingleFile) {
  const auto good = image(40, 43);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const Case cases[] = {
      {"good", good, true},
      {"shorter than its header announces", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 8), false},
      {"bad magic", image(40, 43, 0, 0x1), false},
      {"huge announced size",
       [] {
         auto v = image(0, 4);
         // Makes the info length 0x7F000000 in a file of 16 bytes. The load must be refused by
         // comparing the announced size with the file.
         v[7] = 0x7F;  // info length ~2 GB
         return v;
       }(),
       false},
  };
  sys_single_file = "plant.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("plant.bin", c.bytes);
    uint32_t size = 0;
    uint8_t* img = config_file_load(&size);
    EXPECT_EQ(img != nullptr, c.ok);
    if (img) {
      EXPECT_EQ(std::vector<uint8_t>(img, img + size), good);
      // The loader hands over an array that the caller owns and frees with delete[]; on failure it
      // returns null and there is nothing to free.
      delete[] img;
    }
  }
  fs::remove("plant.bin");
  uint32_t size = 0;
  EXPECT_EQ(config_file_load(&size), nullptr);
  // SetUp does not reset this name, so it is cleared here to keep it out of the tests that follow.
  sys_single_file.clear();
}

}  // namespace
