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

class Mvimage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("MORVANE_BINARY_DIR");
    ASSERT_NE(bin, nullptr) << "MORVANE_BINARY_DIR is not set";
    tool_ = fs::path(bin) / "tools" / "mvimage";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("mvimage_test_" + std::to_string(std::random_device{}()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  run_result run(const std::string& args) {
    const std::string cmd = "'" + tool_.string() + "' " + args + " >'" + (dir_ / "stdout").string() +
                            "' 2>'" + (dir_ / "stderr").string() + "'; echo $? >'" + (dir_ / "rc").string() +
                            "'";
    run_result r;
    if (std::system(cmd.c_str()) != 0) return r;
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
  EXPECT_EQ(read_all(dir_ / "p.bin"),
            std::string(reinterpret_cast<const char*>(minimal_bytes), sizeof minimal_bytes));

  run_result d = run("dump " + path("p.bin"));
  EXPECT_EQ(d.rc, 0) << d.out << d.err;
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
  const Case cases[] = {
      {"unknown type name", R"({"blocks":[{"type":"fb_sumx","id":2}]})", nullptr, "build in.json out.bin", 1,
       "", "in.json: blocks[0].type: unknown block type name \"fb_sumx\""},
      {"missing field", R"({"links":[{"id":1,"src":1,"out":1,"dst":2}]})", nullptr, "build in.json out.bin",
       1, "", "links[0]: missing field \"in\""},
      {"value out of range", R"({"blocks":[{"type":5,"id":70000}]})", nullptr, "build in.json out.bin", 1, "",
       "blocks[0].id: value 70000 is out of range 0..65535"},
      {"missing description", nullptr, nullptr, "build in.json out.bin", 1, "", "cannot open"},
      {"garbage image", nullptr,
       "\xA5\x55\xFF\x00\x00\x00\x00\x00\x09\x00\x00\x00\xF0\x06\x00\xF1\x09\x00\x01\x02\x03", "dump in.bin",
       1, "error at [000f]: block record of length 9 runs past its section (3 bytes left)", ""},
      {"missing image", nullptr, nullptr, "dump in.bin", 1, "", "cannot open"},
      {"no command", nullptr, nullptr, "", 2, "", "usage: mvimage build"},
      {"unknown command", nullptr, nullptr, "show in.bin", 2, "", "usage: mvimage build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "in.json");
    fs::remove(dir_ / "in.bin");
    fs::remove(dir_ / "out.bin");
    if (c.json) write_all(dir_ / "in.json", c.json);
    if (c.image) write_all(dir_ / "in.bin", std::string(c.image, 21));
    std::string args = c.args;
    for (const char* name : {"in.json", "in.bin", "out.bin"}) {
      size_t at = args.find(name);
      if (at != std::string::npos) args.replace(at, std::strlen(name), path(name));
    }
    run_result r = run(args);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.bin")) << "a failed build writes no image";
  }
}

TEST_F(Mvimage, ReadmeExampleBuildsAndDumpsWithoutFaults) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string readme = read_all(fs::path(src) / "tools" / "README.md");
  const size_t start = readme.find("```json\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 8);
  ASSERT_NE(end, std::string::npos);
  write_all(dir_ / "readme.json", readme.substr(start + 8, end - start - 8));
  run_result b = run("build " + path("readme.json") + " " + path("readme.bin"));
  ASSERT_EQ(b.rc, 0) << b.err;
  EXPECT_EQ(b.err, "") << "the example has no warning";
  run_result d = run("dump " + path("readme.bin"));
  EXPECT_EQ(d.rc, 0) << d.out;
  EXPECT_EQ(d.out.find("\nnote: "), std::string::npos) << d.out;
  for (const char* l : {"(this runtime's target)", "definition of composite type id 1", "type 0x0B fb_move",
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
  size_t heads = 0;
  for (size_t at = 0; at != std::string::npos && at < r.out.size();
       at = r.out.find('\n', at), at += at != std::string::npos)
    heads += r.out.compare(at, 2, "0x") == 0;
  EXPECT_EQ(heads, 89u);
  for (const char* l : {"0x05 fb_sum (arithmetic): ", "  data value_type: u8 value type (0 bool",
                        "0x28 fb_pow (arithmetic): base to the power of the exponent\n  type data: none\n",
                        "0x64 fb_system (engine): ",
                        "  data debug_address: text\n  data debug_port: u16\n"
                        "  data time_bias: u16\n",
                        "  data ca_certificate: u16 length + bytes\n"})
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
}

TEST_F(Mvimage, TypesNameGivesOneTypeWithItsPins) {
  run_result r = run("types fb_pt1");
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out.rfind("0x1F fb_pt1 (control): ", 0), 0u) << r.out;
  for (const char* l : {"  in 1 x: float\n", "  in 4 k: float; without a link: parameter 1\n",
                        "  in 5 t_ms: uint; without a link: parameter 2\n", "  out 1 y: float\n"})
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
  EXPECT_EQ(r.out.find("in 6"), std::string::npos) << r.out;
  run_result by_code = run("types 0x1f");
  EXPECT_EQ(by_code.rc, 0);
  EXPECT_EQ(by_code.out, r.out);
  run_result none = run("types fb_nothing");
  EXPECT_EQ(none.rc, 1);
  EXPECT_NE(none.err.find("no block type fb_nothing"), std::string::npos) << none.err;
}

// Descriptions that build into well-formed images which do not run as written: build warns on
// stderr naming the member, --strict refuses them with exit 1 and writes nothing, and the dump
// of the image prints the same words as notes.
TEST_F(Mvimage, BuilderWarnsOfFaultyDescriptionsNamingTheMember) {
  const std::string head = R"({"blocks": [
    {"type": "fb_system", "id": 1, "period": 1000, "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
    {"type": "fb_task", "id": 2, "period": 100, "data": [{"u8": 0}]},
    {"type": "fb_pt1", "id": 3},
    {"type": "fb_sum", "id": 4, "data": [{"u8": 1}]})";
  struct Case {
    const char* name;
    std::string json;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"sound", head + R"(], "links": [{"id": 1, "src": 3, "out": 1, "dst": 4, "in": 1}],
         "params": [{"id": 1, "block": 3, "no": 2, "type": "uint", "value": 500}]})",
       nullptr},
      {"link from a block that does not exist",
       head + R"(], "links": [{"id": 1, "src": 3, "out": 1, "dst": 4, "in": 1},
                              {"id": 2, "src": 17, "out": 1, "dst": 4, "in": 2}]})",
       "links[1]: block 17 does not exist"},
      {"parameter of a block that does not exist",
       head + R"(], "params": [{"id": 1, "block": 40, "no": 1, "type": "uint", "value": 1}]})",
       "params[0]: block 40 does not exist"},
      {"two blocks with one id", head + R"(, {"type": "fb_now", "id": 3}]})",
       "blocks[4]: id 3 is taken by blocks[2] (links and parameters bind to that one)"},
      {"no system block", R"({"blocks": [{"type": "fb_task", "id": 2, "period": 100, "data": [{"u8": 0}]}]})",
       "blocks: no fb_system block"},
      {"input the type does not have",
       head + R"(], "links": [{"id": 1, "src": 4, "out": 1, "dst": 3, "in": 6}]})",
       "links[0]: fb_pt1 has inputs 1-5, not 6"},
      {"output the type does not have",
       head + R"(], "links": [{"id": 1, "src": 3, "out": 2, "dst": 4, "in": 1}]})",
       "links[0]: fb_pt1 has output 1, not 2"},
      {"parameter the type does not have",
       head + R"(], "params": [{"id": 1, "block": 3, "no": 3, "type": "uint", "value": 1}]})",
       "params[0]: fb_pt1 has parameters 1-2, not 3"},
      {"block code of no type", head + R"(, {"type": 250, "id": 9}]})",
       "blocks[4]: type 250 is not a block type of this runtime"},
      {"composite with its definition",
       R"({"composites": [{"type_id": 1, "blocks": [{"type": "fb_composite_in", "id": 10, "data": [{"u8": 1}]},
                                                   {"type": "fb_composite_out", "id": 11, "data": [{"u8": 1}]}],
                           "links": [{"id": 1, "src": 10, "out": 1, "dst": 11, "in": 1}]}],
          "blocks": [{"type": "fb_system", "id": 1, "period": 1000, "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
                     {"type": "fb_composite", "id": 5, "data": [{"u8": 1}]}]})",
       nullptr},
      {"composite without its definition",
       head + R"(, {"type": "fb_composite", "id": 5, "data": [{"u8": 7}]}]})",
       "blocks[4]: no composite definition of type id 7 comes before it"},
      {"link inside a definition to a pin the type does not have",
       R"({"composites": [{"type_id": 1, "blocks": [{"type": "fb_composite_in", "id": 10, "data": [{"u8": 1}]},
                                                   {"type": "fb_now", "id": 11}],
                           "links": [{"id": 1, "src": 10, "out": 1, "dst": 11, "in": 1}]}],
          "blocks": [{"type": "fb_system", "id": 1, "period": 1000, "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
                     {"type": "fb_composite", "id": 5, "data": [{"u8": 1}]}]})",
       "composites[0].links[0]: fb_now has no inputs, not 1"},
      {"link before its blocks",
       R"({"records": [{"links": [{"id": 1, "src": 1, "out": 1, "dst": 2, "in": 1}]},
                       {"blocks": [{"type": "fb_system", "id": 1, "period": 1000,
                                    "data": [{"text": ""}, {"u16": 0}, {"u16": 0}]},
                                   {"type": "fb_sum", "id": 2, "data": [{"u8": 1}]}]}]})",
       "records[0].links[0]: block 1 comes after it (records[1].blocks[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "out.bin");
    fs::remove(dir_ / "strict.bin");
    write_all(dir_ / "in.json", c.json);
    run_result b = run("build " + path("in.json") + " " + path("out.bin"));
    EXPECT_EQ(b.rc, 0) << b.err;
    ASSERT_TRUE(fs::exists(dir_ / "out.bin")) << "a warning does not stop the image";
    run_result d = run("dump " + path("out.bin"));
    EXPECT_EQ(d.rc, 0) << d.out;
    run_result strict = run("build --strict " + path("in.json") + " " + path("strict.bin"));
    if (!c.warning) {
      EXPECT_EQ(b.err, "");
      EXPECT_EQ(d.out.find("\nnote: "), std::string::npos) << d.out;
      EXPECT_EQ(strict.rc, 0) << strict.err;
      continue;
    }
    EXPECT_NE(b.err.find(std::string("in.json: warning: ") + c.warning), std::string::npos) << b.err;
    EXPECT_NE(d.out.find(std::string("\nnote: ") + c.warning), std::string::npos) << d.out;
    EXPECT_EQ(strict.rc, 1);
    EXPECT_NE(strict.err.find(c.warning), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("with --strict: no image written"), std::string::npos) << strict.err;
    EXPECT_FALSE(fs::exists(dir_ / "strict.bin"));
  }
}

// The example projects build without a warning.
TEST_F(Mvimage, ExamplesBuildStrictly) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::path(src) / "examples")) {
    if (e.path().extension() != ".json") continue;
    SCOPED_TRACE(e.path().string());
    ++n;
    run_result b = run("build --strict '" + e.path().string() + "' " + path("example.bin"));
    EXPECT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(b.err, "");
  }
  EXPECT_GE(n, 2u);
}

}  // namespace
