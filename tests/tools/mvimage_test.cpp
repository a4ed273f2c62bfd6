// The mvimage command end to end: build from a description file, dump an image file, and the
// exit codes and messages of its failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as an empty string, so a missing output shows up as a failed
// comparison, not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces earlier content, and the stream closes on return, so the bytes are in the file before
// the tool is started. Zero bytes inside the string are written too.
void write_all(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

struct run_result {
  // Stays -1 when the shell command itself fails, which matches no exit code expected here.
  int rc = -1;
  std::string out, err;
};

// Runs the real executable in a scratch directory of its own. The tests need MORVANE_BINARY_DIR in
// the environment; without it, or without the tool below it, SetUp fails and the test body is not
// run.
class Mvimage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MORVANE_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "MORVANE_BINARY_DIR is not set";
    tool_ = fs::path(bin) / "tools" / "mvimage";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The random number and the test name keep runs that go on at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("mvimage_test_" + std::to_string(std::random_device{}()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments go to the shell as they are, so callers quote paths with path(). The shell
  // stores the tool's exit code in a file, because std::system reports the status of the last
  // command, the echo. A non-zero result there means the shell step failed, not the tool.
  run_result run(const std::string& args) {
    const std::string cmd = "'" + tool_.string() + "' " + args + " >'" + (dir_ / "stdout").string() + "' 2>'" +
                            (dir_ / "stderr").string() + "'; echo $? >'" + (dir_ / "rc").string() + "'";
    run_result r;
    if (std::system(cmd.c_str()) != 0) return r;
    // stoi stops at the newline that echo adds, so "1\n" gives 1.
    r.rc = std::stoi(read_all(dir_ / "rc"));
    r.out = read_all(dir_ / "stdout");
    r.err = read_all(dir_ / "stderr");
    return r;
  }

  std::string path(const char* name) const { return "'" + (dir_ / name).string() + "'"; }

  fs::path tool_, dir_;
};

// Describes the same image as minimal_bytes. Change both together, as BuildThenDump compares them
// byte for byte.
const char* const minimal_json = R"({
  "blocks": [
    {"type": "fb_system", "id": 1, "period": 1000, "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
    {"type": "fb_task", "id": 2, "period": 100, "data": [{"u8": 1}]},
    {"type": "fb_sum", "id": 3, "data": [{"u8": 1}]}
  ],
  "params": [{"id": 1, "block": 1, "no": 1, "type": "uint", "value": 2}]
})";

// Little-endian throughout. After the magic and a zero info length comes the records length, 0x35
// = 53: a blocks section of 3 + 35 bytes and a params section of 3 + 12. The 35 are block records
// of 15, 10 and 10 bytes, each a tag, a 16-bit length and its content. The parameter record has a
// one-byte length, 0x0A.
const unsigned char minimal_bytes[] = {
    0xA5, 0x55, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35, 0x00, 0x00, 0x00, 0xF0, 0x23, 0x00, 0xF1, 0x0C,
    0x00, 0x64, 0x00, 0x01, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x07, 0x00, 0x6F,
    0x00, 0x02, 0x00, 0x64, 0x00, 0x01, 0xF1, 0x07, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0xF4,
    0x0C, 0x00, 0xF5, 0x0A, 0x01, 0x00, 0x01, 0x00, 0x01, 0x03, 0x02, 0x00, 0x00, 0x00};

TEST_F(Mvimage, BuildThenDump) {
  write_all(dir_ / "p.json", minimal_json);
  run_result b = run("build " + path("p.json") + " " + path("p.bin"));
  ASSERT_EQ(b.rc, 0) << b.err;
  EXPECT_EQ(read_all(dir_ / "p.bin"), std::string(reinterpret_cast<const char*>(minimal_bytes), sizeof minimal_bytes));

  run_result d = run("dump " + path("p.bin"));
  EXPECT_EQ(d.rc, 0) << d.out << d.err;
  // The bracketed numbers are hexadecimal offsets in the file. The first block is at 12 + 3 = 15,
  // or 000f, after the header and the section's tag and length. The parameter is at 12 + 38 + 3 =
  // 53, or 0035.
  for (const char* l : {"header: magic 0x00FF55A5, info length 0, records length 53",
                        "[000f] block, length 12: type 0x64 fb_system, task 0, id 1, period 1000",
                        "[0035] parameter id 1: block 1 (fb_system), no 1, value uint 2", "no faults"})
    EXPECT_NE(d.out.find(l), std::string::npos) << l << "\n" << d.out;
}

TEST_F(Mvimage, FailuresExitNonZeroWithAMessage) {
  struct Case {
    const char* name;
    const char* json;   // written to in.json when not null
    const char* image;  // written to in.bin when not null
    const char* args;
    int rc;
    const char* out;  // expected in stdout
    const char* err;  // expected in stderr
  };
  // Exit code 1 means the input could not be used, 2 that the command line was wrong. In the
  // garbage image the section holds 6 bytes: a record's tag and length take 3, leaving 3 where the
  // record claims 9.
  const Case cases[] = {
      {"unknown type name", R"({"blocks":[{"type":"fb_sumx","id":2}]})", nullptr, "build in.json out.bin", 1, "",
       "in.json: blocks[0].type: unknown block type name \"fb_sumx\""},
      {"missing field", R"({"links":[{"id":1,"src":1,"out":1,"dst":2}]})", nullptr, "build in.json out.bin", 1, "",
       "links[0]: missing field \"in\""},
      {"value out of range", R"({"blocks":[{"type":5,"id":70000}]})", nullptr, "build in.json out.bin", 1, "",
       "blocks[0].id: value 70000 is out of range 0..65535"},
      {"missing description", nullptr, nullptr, "build in.json out.bin", 1, "", "cannot open"},
      {"garbage image", nullptr, "\xA5\x55\xFF\x00\x00\x00\x00\x00\x09\x00\x00\x00\xF0\x06\x00\xF1\x09\x00\x01\x02\x03", "dump in.bin", 1,
       "error at [000f]: block record of length 9 runs past its section (3 bytes left)", ""},
      {"missing image", nullptr, nullptr, "dump in.bin", 1, "", "cannot open"},
      {"no command", nullptr, nullptr, "", 2, "", "usage: mvimage build"},
      {"unknown command", nullptr, nullptr, "show in.bin", 2, "", "usage: mvimage build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by all cases, so files of the previous one have to go. Otherwise
    // "missing description" would find the in.json written earlier and not fail to open it.
    fs::remove(dir_ / "in.json");
    fs::remove(dir_ / "in.bin");
    fs::remove(dir_ / "out.bin");
    if (c.json) write_all(dir_ / "in.json", c.json);
    // The explicit size is needed because the image contains zero bytes, at which a plain C string
    // would end. The 21 is the length of the one image in the table; an image of another length
    // needs this changed.
    if (c.image) write_all(dir_ / "in.bin", std::string(c.image, 21));
    std::string args = c.args;
    // Replaces the bare names with quoted paths in the scratch directory. Each name is looked up
    // once, so it may occur only once in a row's arguments.
    for (const char* name : {"in.json", "in.bin", "out.bin"}) {
      size_t at = args.find(name);
      if (at != std::string::npos) args.replace(at, std::strlen(name), path(name));
    }
    run_result r = run(args);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    // An empty expected text is found in any output, so those rows check nothing on that stream.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.bin")) << "a failed build writes no image";
  }
}

TEST_F(Mvimage, ReadmeExampleBuildsAndDumpsWithoutFaults) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string readme = read_all(fs::path(src) / "tools" / "README.md");
  // Takes the first json block of the README, so an example placed before it would be tested in
  // its place. The opening fence with its newline is 8 characters; searching from start + 8 keeps
  // it from being taken for the closing one.
  const size_t start = readme.find("```json\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 8);
  ASSERT_NE(end, std::string::npos);
  write_all(dir_ / "readme.json", readme.substr(start + 8, end - start - 8));
  run_result b = run("build " + path("readme.json") + " " + path("readme.bin"));
  ASSERT_EQ(b.rc, 0) << b.err;
  run_result d = run("dump " + path("readme.bin"));
  EXPECT_EQ(d.rc, 0) << d.out;
  for (const char* l : {"(this runtime's target)", "definition of composite type id 1", "type 0x05 fb_sum",
                        "summary: 6 blocks, 2 links, 2 parameters, 1 composite definitions"})
    EXPECT_NE(d.out.find(l), std::string::npos) << l << "\n" << d.out;
}

TEST_F(Mvimage, JsonOfAnImageBuildsTheSameImage) {
  write_all(dir_ / "p.bin", std::string(reinterpret_cast<const char*>(minimal_bytes), sizeof minimal_bytes));
  run_result j = run("json " + path("p.bin"));
  ASSERT_EQ(j.rc, 0) << j.err;
  write_all(dir_ / "p.json", j.out);
  run_result b = run("build " + path("p.json") + " " + path("again.bin"));
  ASSERT_EQ(b.rc, 0) << b.err << j.out;
  EXPECT_EQ(read_all(dir_ / "again.bin"), read_all(dir_ / "p.bin"));

  // The first 20 bytes keep the whole header, which promises 53 bytes of records, but only 8 of
  // them follow.
  write_all(dir_ / "bad.bin", std::string(reinterpret_cast<const char*>(minimal_bytes), 20));
  run_result bad = run("json " + path("bad.bin"));
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("bad.bin: the image has faults"), std::string::npos) << bad.err;
  // A refused image must leave stdout empty, so redirecting it can't produce a partial
  // description.
  EXPECT_TRUE(bad.out.empty());
}

TEST_F(Mvimage, TypesListsEveryTypeWithItsFields) {
  run_result r = run("types");
  ASSERT_EQ(r.rc, 0) << r.err;
  size_t lines = 0;
  for (char ch : r.out) lines += ch == '\n';
  // One line for each type, so adding or removing a block type means changing this count.
  EXPECT_EQ(lines, 89u);
  // Where the expected text ends in a newline, it also fixes the end of the line: a field added
  // after the last one listed makes the search fail.
  for (const char* l : {"0x05 fb_sum: value_type (value type)\n", "0x28 fb_pow: no type data\n",
                        "0x64 fb_system: debug_address (text), debug_port (u16), time_bias (u16)\n",
                        "ca_certificate (u16 length + bytes)"})
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
}

}  // namespace
