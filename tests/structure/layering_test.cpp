// The floors of the source tree, checked on the sources themselves: a folder includes only
// headers of its own folder and of the floors below it; platform/, engine/ and opcua/stack/
// name no identifier and compare with no block-type code that a module above them declares;
// and no source outside platform/ includes an operating-system header (tests and benchmarks,
// which play peers, may).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Floor of each source folder (opcua/stack sits with the modules but is its own unit).
const std::map<std::string, int> floors = {
    {"platform", 0}, {"json", 1},  {"engine", 1}, {"blocks", 2}, {"modbus", 2},
    {"mqtt", 2},     {"opcua", 2}, {"types", 3},  {"host", 4},   {"tools", 5},
};

struct source_file {
  std::string rel;     // path from the source root
  std::string folder;  // "platform", ..., or "opcua/stack"
  std::string text;    // as read
  std::string code;    // comments and string literals blanked
};

std::string source_root() {
  const char* s = std::getenv("MORVANE_SOURCE_DIR");
  return s != nullptr ? s : "";
}

// Comments and the contents of string and character literals become spaces (newlines kept),
// so that a name in prose or in a log text is not taken for a use.
std::string strip(const std::string& in) {
  std::string out = in;
  enum { code, line_comment, block_comment, str, chr } st = code;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const char n = i + 1 < in.size() ? in[i + 1] : '\0';
    switch (st) {
      case code:
        if (c == '/' && n == '/') {
          st = line_comment;
          out[i] = ' ';
        } else if (c == '/' && n == '*') {
          st = block_comment;
          out[i] = ' ';
        } else if (c == '"')
          st = str;
        else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(in[i - 1]))))
          st = chr;
        break;
      case line_comment:
        if (c == '\n')
          st = code;
        else
          out[i] = ' ';
        break;
      case block_comment:
        if (c == '*' && n == '/') {
          out[i] = ' ';
          out[i + 1] = ' ';
          ++i;
          st = code;
        } else if (c != '\n')
          out[i] = ' ';
        break;
      case str:
      case chr:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < in.size()) out[++i] = ' ';
        } else if ((st == str && c == '"') || (st == chr && c == '\''))
          st = code;
        else if (c != '\n')
          out[i] = ' ';
        break;
    }
  }
  return out;
}

std::string folder_of(const std::string& rel) {
  if (rel.rfind("opcua/stack/", 0) == 0) return "opcua/stack";
  return rel.substr(0, rel.find('/'));
}

std::vector<source_file> load_tree(const std::string& root) {
  std::vector<source_file> files;
  for (const auto& [folder, floor] : floors) {
    (void)floor;
    const fs::path dir = fs::path(root) / folder;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext != ".h" && ext != ".cpp" && ext != ".c" && ext != ".inc") continue;
      source_file f;
      f.rel = fs::relative(e.path(), root).generic_string();
      f.folder = folder_of(f.rel);
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      f.text = ss.str();
      f.code = strip(f.text);
      files.push_back(std::move(f));
    }
  }
  return files;
}

int floor_of(const std::string& folder) {
  if (folder == "opcua/stack") return 2;
  const auto it = floors.find(folder);
  return it == floors.end() ? -1 : it->second;
}

// Whether code of folder `low` may use what folder `high` declares.
bool may_use(const std::string& low, const std::string& high) {
  if (low == high) return true;
  if (low == "opcua" && high == "opcua/stack") return true;
  return floor_of(high) < floor_of(low);
}

// Names a header declares at file level: types, aliases, constants, enumerators, macros and
// functions (a declaration that starts in column 0). Short or plain words are left out.
std::set<std::string> declared_names(const source_file& f) {
  static const std::vector<std::regex> patterns = {
      std::regex(R"((?:^|\n)(?:struct|class|union)\s+([A-Za-z_]\w*)\s*[{:;])"),
      std::regex(R"((?:^|\n)enum(?:\s+class)?\s+([A-Za-z_]\w*))"),
      std::regex(R"((?:^|\n)using\s+([A-Za-z_]\w*)\s*=)"),
      std::regex(R"((?:^|\n)(?:inline\s+)?constexpr\s+[\w:<> ]+?\s+([A-Za-z_]\w*)\s*(?:=|\{|\[))"),
      std::regex(R"((?:^|\n)extern\s+[\w:<>* ]+?\s+\**([A-Za-z_]\w*)\s*[;\[])"),
      std::regex(R"((?:^|\n)#define\s+([A-Za-z_]\w*))"),
      std::regex(R"((?:^|\n)[A-Za-z_][\w:<>,]*(?:\s*[*&]+\s*|\s+)\**([A-Za-z_]\w*)\s*\()"),
  };
  std::set<std::string> names;
  for (const auto& re : patterns)
    for (std::sregex_iterator it(f.code.begin(), f.code.end(), re), end; it != end; ++it)
      names.insert((*it)[1]);
  // Enumerators of file-level enums.
  static const std::regex enum_body(R"((?:^|\n)enum[^{;]*\{([^}]*)\})");
  static const std::regex enumerator(R"(([A-Za-z_]\w*)\s*(?:=[^,]*)?(?:,|$))");
  for (std::sregex_iterator it(f.code.begin(), f.code.end(), enum_body), end; it != end; ++it) {
    const std::string body = (*it)[1];
    for (std::sregex_iterator e(body.begin(), body.end(), enumerator), ee; e != ee; ++e)
      names.insert((*e)[1]);
  }
  std::set<std::string> kept;
  for (const auto& n : names)
    if (n.size() >= 5 && n.find('_') != std::string::npos && n != "operator") kept.insert(n);
  return kept;
}

std::set<std::string> tokens_of(const std::string& code) {
  static const std::regex ident(R"([A-Za-z_]\w*)");
  std::set<std::string> out;
  for (std::sregex_iterator it(code.begin(), code.end(), ident), end; it != end; ++it) out.insert(it->str());
  return out;
}

// Names a source declares for itself: a word after a type word, before =, ;, (, {, [, , or ).
std::set<std::string> local_names(const std::string& code) {
  static const std::regex decl(R"((?:\w|[*&>])\s+([A-Za-z_]\w*)\s*(?:=|;|\(|\{|\[|,|\)|:))");
  std::set<std::string> out;
  for (std::sregex_iterator it(code.begin(), code.end(), decl), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// Block-type codes a header declares (uint8_t constants named ..._code or ..._code_...).
std::map<unsigned, std::string> type_codes_of(const source_file& f) {
  static const std::regex re(
      R"(constexpr\s+(?:std::)?uint8_t\s+(\w*_code(?:_\w+)?)\s*=\s*(0x[0-9A-Fa-f]+|[0-9]+|'.')\s*;)");
  std::map<unsigned, std::string> out;
  for (std::sregex_iterator it(f.text.begin(), f.text.end(), re), end; it != end; ++it) {
    const std::string v = (*it)[2];
    const unsigned value =
        v[0] == '\'' ? static_cast<unsigned char>(v[1]) : static_cast<unsigned>(std::stoul(v, nullptr, 0));
    out[value] = (*it)[1];
  }
  return out;
}

bool is_header(const source_file& f) {
  return f.rel.size() > 2 && (f.rel.ends_with(".h") || f.rel.ends_with(".inc"));
}

// The floors whose code must not know the modules above them.
bool checked_floor(const std::string& folder) {
  return folder == "platform" || folder == "engine" || folder == "opcua/stack";
}

std::vector<std::string> include_violations(const std::vector<source_file>& files) {
  static const std::regex inc(R"(#\s*include\s*\"([^\"]+)\")");
  std::vector<std::string> bad;
  for (const auto& f : files) {
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), inc), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.find('/') == std::string::npos) continue;  // a header beside the file
      const std::string to = folder_of(target);
      if (floor_of(to) < 0) continue;
      if (!may_use(f.folder, to)) bad.push_back(f.rel + " includes " + target);
    }
  }
  return bad;
}

std::vector<std::string> name_violations(const std::vector<source_file>& files) {
  // Every name declared by each folder's headers.
  std::map<std::string, std::set<std::string>> declared;
  for (const auto& f : files)
    if (is_header(f)) {
      auto names = declared_names(f);
      declared[f.folder].insert(names.begin(), names.end());
    }
  std::vector<std::string> bad;
  for (const auto& f : files) {
    if (!checked_floor(f.folder)) continue;
    // Names the floor may use: those declared by its own and lower floors, every word of their
    // headers (member names), and what the file declares itself (locals, parameters).
    std::set<std::string> own = local_names(f.code);
    for (const auto& [folder, names] : declared)
      if (may_use(f.folder, folder)) own.insert(names.begin(), names.end());
    for (const auto& h : files)
      if (is_header(h) && may_use(f.folder, h.folder)) {
        auto words = tokens_of(h.code);
        own.insert(words.begin(), words.end());
      }
    const std::set<std::string> used = tokens_of(f.code);
    for (const auto& [folder, names] : declared) {
      if (may_use(f.folder, folder)) continue;
      for (const auto& n : names)
        if (used.count(n) != 0 && own.count(n) == 0)
          bad.push_back(f.rel + " names " + n + " of " + folder + "/");
    }
  }
  return bad;
}

std::vector<std::string> type_code_violations(const std::vector<source_file>& files) {
  std::map<std::string, std::map<unsigned, std::string>> codes;  // folder -> code -> constant
  for (const auto& f : files)
    if (is_header(f))
      for (const auto& [c, name] : type_codes_of(f)) codes[f.folder][c] = name;
  // A literal that is compared with, assigned to or cased on a type code.
  static const std::regex use(
      R"((?:type_code|(?:code_of|fb_type_code)\s*\([^)]*\))\s*(?:&\s*0x[Ff]+\s*\)?\s*)?(?:==|!=|=)\s*(0x[0-9A-Fa-f]+|[0-9]+)\b)");
  static const std::regex case_label(R"(\bcase\s+(0x[0-9A-Fa-f]+|[0-9]+)\s*:)");
  std::vector<std::string> bad;
  for (const auto& f : files) {
    if (!checked_floor(f.folder)) continue;
    std::set<unsigned> own;
    for (const auto& [folder, table] : codes)
      if (may_use(f.folder, folder))
        for (const auto& [c, name] : table) own.insert(c);
    auto check = [&](unsigned value, const std::string& what) {
      if (own.count(value) != 0) return;
      for (const auto& [folder, table] : codes) {
        if (may_use(f.folder, folder)) continue;
        const auto hit = table.find(value);
        if (hit != table.end())
          bad.push_back(f.rel + ": " + what + " is " + hit->second + " of " + folder + "/");
      }
    };
    for (std::sregex_iterator it(f.code.begin(), f.code.end(), use), end; it != end; ++it)
      check(static_cast<unsigned>(std::stoul((*it)[1], nullptr, 0)), it->str());
    // Case labels count inside a switch on a block type.
    static const std::regex type_switch(R"(switch\s*\(([^{]*(?:type_code|code_of)[^{]*)\)\s*\{)");
    for (std::sregex_iterator it(f.code.begin(), f.code.end(), type_switch), end; it != end; ++it) {
      size_t i = static_cast<size_t>(it->position() + it->length());
      int depth = 1;
      const size_t from = i;
      while (i < f.code.size() && depth > 0) {
        if (f.code[i] == '{') ++depth;
        if (f.code[i] == '}') --depth;
        ++i;
      }
      const std::string body = f.code.substr(from, i - from);
      for (std::sregex_iterator c(body.begin(), body.end(), case_label), ce; c != ce; ++c)
        check(static_cast<unsigned>(std::stoul((*c)[1], nullptr, 0)), c->str());
    }
  }
  return bad;
}

bool is_os_header(const std::string& h) {
  static const std::vector<std::string> prefixes = {"sys/",   "netinet/", "arpa/", "net/",
                                                    "linux/", "asm/",     "bits/"};
  static const std::set<std::string> names = {
      "unistd.h", "pthread.h", "fcntl.h",     "dirent.h", "spawn.h", "termios.h", "poll.h",    "sched.h",
      "netdb.h",  "dlfcn.h",   "semaphore.h", "syslog.h", "pwd.h",   "grp.h",     "ifaddrs.h", "libgen.h",
      "glob.h",   "fnmatch.h", "wait.h",      "mqueue.h", "aio.h",   "utime.h",   "ftw.h",     "malloc.h",
  };
  for (const auto& p : prefixes)
    if (h.rfind(p, 0) == 0) return true;
  return names.count(h) != 0;
}

// Sources whose OS calls have not moved into platform functions yet; each must still include
// an OS header (checked below), so that the entry goes once the move is done.
const std::set<std::string> not_yet_moved = {};

std::vector<std::string> os_header_violations(const std::vector<source_file>& files) {
  static const std::regex inc(R"(#\s*include\s*<([^>]+)>)");
  std::vector<std::string> bad;
  for (const auto& f : files) {
    if (f.folder == "platform") continue;
    // The in-process rig of the tests and benchmarks plays a tool on the socket itself.
    if (f.rel.rfind("tools/runtime_rig.", 0) == 0) continue;
    if (not_yet_moved.count(f.rel) != 0) continue;
    for (std::sregex_iterator it(f.code.begin(), f.code.end(), inc), end; it != end; ++it)
      if (is_os_header((*it)[1])) bad.push_back(f.rel + " includes <" + (*it)[1].str() + ">");
  }
  return bad;
}

// The OPC UA stack shows the modules one face, the UA_* records and calls of these headers;
// its wire records (ua_binary.h) and channel stay inside it. The face headers include only
// each other, so nothing of the inside reaches the glue by way of them.
const std::set<std::string> stack_face = {"opcua/stack/ua_types.h", "opcua/stack/ua_connection.h",
                                          "opcua/stack/ua_server.h", "opcua/stack/ua_client.h"};

std::vector<std::string> stack_face_violations(const std::vector<source_file>& files) {
  static const std::regex inc(R"(#\s*include\s*\"(opcua/stack/[^\"]+)\")");
  std::vector<std::string> bad;
  for (const auto& f : files) {
    const bool face = stack_face.count(f.rel) != 0;
    if (f.folder == "opcua/stack" && !face) continue;
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), inc), end; it != end; ++it)
      if (stack_face.count((*it)[1]) == 0) bad.push_back(f.rel + " includes " + (*it)[1].str());
  }
  return bad;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += "  " + l + "\n";
  return s;
}

class layering : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(source_root().empty()) << "MORVANE_SOURCE_DIR is not set";
    tree = load_tree(source_root());
  }
  static std::vector<source_file> tree;
};
std::vector<source_file> layering::tree;

TEST_F(layering, the_tree_is_read) {
  // The checks below see the whole tree: every floor has sources and headers with names.
  std::map<std::string, size_t> per_folder;
  for (const auto& f : tree) ++per_folder[f.folder];
  for (const auto& folder :
       {"platform", "engine", "modbus", "mqtt", "opcua", "opcua/stack", "host", "types", "tools"})
    EXPECT_GT(per_folder[folder], 0u) << folder;
  std::set<std::string> modbus_names;
  for (const auto& f : tree)
    if (f.folder == "modbus" && is_header(f)) {
      auto n = declared_names(f);
      modbus_names.insert(n.begin(), n.end());
    }
  EXPECT_TRUE(modbus_names.count("modbus_init") != 0);
  EXPECT_TRUE(modbus_names.count("exsys_pdt_mb_response") != 0);
  EXPECT_TRUE(modbus_names.count("mb_event_record") != 0);
}

TEST_F(layering, includes_go_only_down) {
  const auto bad = include_violations(tree);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

TEST_F(layering, low_floors_name_nothing_of_the_modules_above) {
  const auto bad = name_violations(tree);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

TEST_F(layering, low_floors_hold_no_type_code_of_the_modules_above) {
  const auto bad = type_code_violations(tree);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

TEST_F(layering, only_the_platform_includes_os_headers) {
  const auto bad = os_header_violations(tree);
  EXPECT_TRUE(bad.empty()) << joined(bad);
  static const std::regex inc(R"(#\s*include\s*<([^>]+)>)");
  for (const auto& f : tree) {
    if (not_yet_moved.count(f.rel) == 0) continue;
    bool os = false;
    for (std::sregex_iterator it(f.code.begin(), f.code.end(), inc), end; it != end; ++it)
      os = os || is_os_header((*it)[1]);
    EXPECT_TRUE(os) << f.rel << " includes no OS header any more: drop it from not_yet_moved";
  }
}

TEST_F(layering, the_opcua_stack_shows_one_face) {
  const auto bad = stack_face_violations(tree);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

// The checks themselves, on small sources that break each rule once.
TEST(layering_checks, each_rule_catches_a_break) {
  auto make = [](const std::string& rel, const std::string& text) {
    source_file f{rel, folder_of(rel), text, strip(text)};
    return f;
  };
  const std::vector<source_file> files = {
      make("mqtt/blocks.h", "constexpr uint8_t fb_mqtt_pub_value_code = 0x02;\n"),
      make("modbus/channel.h",
           "enum mb_kind : uint8_t {\n  exsys_pdt_mb_response = 202,\n};\n"
           "constexpr uint8_t fb_mb_tcp_slave_code = 0x70;\nvoid modbus_init();\n"),
      make("engine/exsys.cpp",
           "#include \"modbus/channel.h\"\n#include <unistd.h>\n"
           "// exsys_pdt_mb_response in a comment is no use\n"
           "void f(int k) { if (k == exsys_pdt_mb_response) {}\n"
           "  if (inst->desc->type_code == 0x70) {} log(\"modbus_init\");\n"
           "  if (fb_type_code(inst) == 0x70) {}\n"
           "  switch (k) { case 1: break; }\n  switch (code_of(inst)) { case 2: break; } }\n"),
      make("engine/ok.cpp", "#include \"platform/log.h\"\n#include <cstdint>\nvoid g() { h(\"0x70\"); }\n"),
      make("platform/posix/file.cpp", "#include <unistd.h>\n"),
      make("opcua/server_glue.cpp",
           "#include \"opcua/stack/ua_server.h\"\n#include \"opcua/stack/ua_binary.h\"\n"),
      make("opcua/stack/ua_client.h",
           "#include \"opcua/stack/ua_types.h\"\n#include \"opcua/stack/ua_channel.h\"\n"),
      make("opcua/stack/ua_client.cpp", "#include \"opcua/stack/ua_channel.h\"\n"),
  };
  const auto inc = include_violations(files);
  ASSERT_EQ(inc.size(), 1u) << joined(inc);
  EXPECT_EQ(inc[0], "engine/exsys.cpp includes modbus/channel.h");
  const auto names = name_violations(files);
  ASSERT_EQ(names.size(), 1u) << joined(names);
  EXPECT_EQ(names[0], "engine/exsys.cpp names exsys_pdt_mb_response of modbus/");
  const auto codes = type_code_violations(files);
  ASSERT_EQ(codes.size(), 3u) << joined(codes);
  EXPECT_NE(codes[0].find("fb_mb_tcp_slave_code of modbus/"), std::string::npos) << codes[0];
  EXPECT_EQ(codes[1], "engine/exsys.cpp: fb_type_code(inst) == 0x70 is fb_mb_tcp_slave_code of modbus/");
  EXPECT_EQ(codes[2], "engine/exsys.cpp: case 2: is fb_mqtt_pub_value_code of mqtt/");
  const auto face = stack_face_violations(files);
  ASSERT_EQ(face.size(), 2u) << joined(face);
  EXPECT_EQ(face[0], "opcua/server_glue.cpp includes opcua/stack/ua_binary.h");
  EXPECT_EQ(face[1], "opcua/stack/ua_client.h includes opcua/stack/ua_channel.h");
  const auto os = os_header_violations(files);
  ASSERT_EQ(os.size(), 1u) << joined(os);
  EXPECT_EQ(os[0], "engine/exsys.cpp includes <unistd.h>");
}

}  // namespace
