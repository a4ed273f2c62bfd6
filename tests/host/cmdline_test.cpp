// The command-line parser against a small fake file system and service manager.
#include "host/cmdline.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Answers the parser's questions about the system from plain sets, so no test depends on the real
// disk, services or ports. A test changes the members before it parses to set up its situation.
struct FakeWorld {
  std::set<std::string> dirs{"/proj", "/data", "/"};
  // The upper-case, bare and .txt names exist here on purpose: when the table expects them to be
  // refused, the cause is the form of the path and not a missing file.
  std::set<std::string> files{"/data/plant.bin", "/data/PLANT.BIN", "plant.bin", "/data/plant.txt"};
  bool scm = true;
  std::vector<std::string> made_folders;

  // The callbacks capture this and read the members at the time of the call, so the FakeWorld must
  // outlive the returned cmd_env.
  cmd_env env() {
    cmd_env e;
    e.is_dir = [this](const std::string& p) { return dirs.count(p) > 0; };
    e.is_readable_file = [this](const std::string& p) { return files.count(p) > 0; };
    e.service_manager_open = [this] { return scm; };
    e.default_folder = [this](const std::string& n) {
      made_folders.push_back(n);
      return "/sys/mvcore/" + n;
    };
    // Differs from the default port 12000, so a result of 12006 shows that the port was asked for
    // here.
    e.free_port = [] { return uint16_t{12006}; };
    return e;
  }
};

// One command line and the result expected from it. For a row whose action is usage, the fields
// after action are not compared.
struct Case {
  const char* what;
  std::vector<std::string> args;
  cmd_action action;
  // In the accepted rows a name or --all contributes 0x08, a folder 0x10 and a port 0x20, so name,
  // folder and port together give 0x38. -t and -s add no bit.
  uint8_t flags;
  uint16_t port;
  std::string dir;
  std::string single;
  std::vector<std::string> restart;  // after the program; empty: not checked
};

using A = cmd_action;

// The rows fix the order -n, -f, -p, with -t or -s ahead of the name. A console port needs a
// folder, while a service install fills in a missing folder and port itself. Its restart line then
// ends in -e instead of -i, so that the line runs the service rather than installing it again; an
// install with --all keeps its line as given. The filled-in folder shows up only in the restart
// line, and project_dir stays empty. Extra text after -l is accepted but dropped from the restart
// line.
const std::vector<Case> cases = {
    {"no arguments", {}, A::usage, 0, 12000, "", "", {}},
    {"version", {"--version"}, A::version, 0, 12000, "", "", {}},
    {"version with more", {"--version", "x"}, A::usage, 0, 12000, "", "", {}},
    {"help", {"--help"}, A::help, 0, 12000, "", "", {}},
    {"help with more", {"--help", "x"}, A::usage, 0, 12000, "", "", {}},
    {"start one-shot", {"/start", "echo hi"}, A::start_command, 0, 12000, "", "", {}},
    {"start with one more argument is unknown", {"/start", "echo", "x"}, A::usage, 0, 12000, "", "", {}},
    {"console with name", {"-n", "a"}, A::console, 0x08, 12000, "", "", {"-n", "a"}},
    {"console folder and port",
     {"-n", "a", "-f", "/proj", "-p", "12001"},
     A::console,
     0x38,
     12001,
     "/proj",
     "",
     {"-n", "a", "-f", "/proj", "-p", "12001"}},
    {"tuning alone", {"-t"}, A::console, 0, 12000, "", "", {"-t"}},
    {"tuning then name", {"-t", "-n", "a", "-f", "/proj"}, A::console, 0x18, 12000, "/proj", "", {}},
    {"console port without folder", {"-n", "a", "-p", "12001"}, A::usage, 0, 12000, "", "", {}},
    {"service port gets default folder",
     {"-s", "-n", "a", "-p", "12001", "-i"},
     A::service_install,
     0x38,
     12001,
     "",
     "",
     {"-s", "-n", "a", "-f", "/sys/mvcore/a", "-p", "12001", "-e"}},
    {"install gets folder and free port",
     {"-s", "-n", "a", "-i"},
     A::service_install,
     0x38,
     12006,
     "",
     "",
     {"-s", "-n", "a", "-f", "/sys/mvcore/a", "-p", "12006", "-e"}},
    {"install all keeps line",
     {"-s", "--all", "-i"},
     A::service_install,
     0x08,
     12000,
     "",
     "",
     {"-s", "--all", "-i"}},
    {"two names", {"-n", "a", "-n", "b"}, A::usage, 0, 12000, "", "", {}},
    {"folder before name", {"-f", "/proj", "-n", "a"}, A::usage, 0, 12000, "", "", {}},
    {"folder after port", {"-n", "a", "-p", "1", "-f", "/proj"}, A::usage, 0, 12000, "", "", {}},
    {"tuning after service", {"-s", "-t"}, A::usage, 0, 12000, "", "", {}},
    {"service twice", {"-s", "-s"}, A::usage, 0, 12000, "", "", {}},
    {"name value begins with dash", {"-n", "-x"}, A::usage, 0, 12000, "", "", {}},
    {"name last", {"-n"}, A::usage, 0, 12000, "", "", {}},
    {"folder last", {"-n", "a", "-f"}, A::usage, 0, 12000, "", "", {}},
    {"port last", {"-n", "a", "-f", "/proj", "-p"}, A::usage, 0, 12000, "", "", {}},
    {"single file", {"-n", "a", "-f", "/data/plant.bin"}, A::console, 0x18, 12000, "/data", "plant.bin", {}},
    {"upper-case extension", {"-n", "a", "-f", "/data/PLANT.BIN"}, A::usage, 0, 12000, "", "", {}},
    {"other extension", {"-n", "a", "-f", "/data/plant.txt"}, A::usage, 0, 12000, "", "", {}},
    {"bare file name", {"-n", "a", "-f", "plant.bin"}, A::usage, 0, 12000, "", "", {}},
    {"missing file", {"-n", "a", "-f", "/data/gone.bin"}, A::usage, 0, 12000, "", "", {}},
    {"missing folder", {"-n", "a", "-f", "/nowhere"}, A::usage, 0, 12000, "", "", {}},
    {"port abc", {"-n", "a", "-f", "/proj", "-p", "abc"}, A::usage, 0, 12000, "", "", {}},
    {"port 12001x", {"-n", "a", "-f", "/proj", "-p", "12001x"}, A::console, 0x38, 12001, "/proj", "", {}},
    {"port 0", {"-n", "a", "-f", "/proj", "-p", "0"}, A::usage, 0, 12000, "", "", {}},
    {"port 65535", {"-n", "a", "-f", "/proj", "-p", "65535"}, A::console, 0x38, 65535, "/proj", "", {}},
    {"port 65536", {"-n", "a", "-f", "/proj", "-p", "65536"}, A::usage, 0, 12000, "", "", {}},
    {"port 70000", {"-n", "a", "-f", "/proj", "-p", "70000"}, A::usage, 0, 12000, "", "", {}},
    {"install without name", {"-s", "-i"}, A::usage, 0, 12000, "", "", {}},
    {"service run without name", {"-s", "-e"}, A::usage, 0, 12000, "", "", {}},
    {"service run without port", {"-s", "-n", "a", "-f", "/proj", "-e"}, A::usage, 0, 12000, "", "", {}},
    {"service run",
     {"-s", "-n", "a", "-f", "/proj", "-p", "12003", "-e"},
     A::service_run,
     0x38,
     12003,
     "/proj",
     "",
     {"-s", "-n", "a", "-f", "/proj", "-p", "12003", "-e"}},
    {"service run for all", {"-s", "--all", "-e"}, A::usage, 0, 12000, "", "", {}},
    {"operation without service", {"-n", "a", "-l"}, A::usage, 0, 12000, "", "", {}},
    {"list one",
     {"-s", "-n", "a", "-l", "junk"},
     A::service_list,
     0x08,
     12000,
     "",
     "",
     {"-s", "-n", "a", "-l"}},
    {"uninstall all", {"-s", "--all", "-u"}, A::service_uninstall, 0x08, 12000, "", "", {}},
    {"start one", {"-s", "-n", "a", "-r"}, A::service_start, 0x08, 12000, "", "", {}},
    {"stop one", {"-s", "-n", "a", "-q"}, A::service_stop, 0x08, 12000, "", "", {}},
    {"service without operation", {"-s", "-n", "a"}, A::service_none, 0x08, 12000, "", "", {}},
    {"all without service", {"--all", "-l"}, A::usage, 0, 12000, "", "", {}},
    {"name after all", {"-s", "--all", "-n", "a"}, A::usage, 0, 12000, "", "", {}},
    {"unknown option", {"-n", "a", "-x"}, A::usage, 0, 12000, "", "", {}},
    {"name with slash", {"-n", "../x"}, A::usage, 0, 12000, "", "", {}},
    {"name with blank", {"-n", "a b"}, A::usage, 0, 12000, "", "", {}},
    {"name leading dot", {"-n", ".a"}, A::usage, 0, 12000, "", "", {}},
    {"name with dot dash underscore", {"-n", "a.b-c_9"}, A::console, 0x08, 12000, "", "", {}},
    {"empty name", {"-n", ""}, A::usage, 0, 12000, "", "", {}},
};

TEST(CommandLine, EveryRowOfTheTable) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each row keeps what one parse records from reaching the next.
    FakeWorld w;
    const cmd_result r = cmd_parse(c.args, "/opt/mv/morvanecore", w.env());
    EXPECT_EQ(static_cast<int>(r.action), static_cast<int>(c.action));
    // A refused line says what is wrong, in one line; an accepted one says nothing.
    EXPECT_EQ(r.error.empty(), c.action != A::usage) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    // After a refusal only the action and the error text are part of the contract, so the other
    // fields are left unchecked.
    if (c.action == A::usage) continue;
    EXPECT_EQ(r.option_flags, c.flags);
    EXPECT_EQ(r.tuning_port, c.port);
    EXPECT_EQ(r.project_dir, c.dir);
    EXPECT_EQ(r.single_file, c.single);
    if (!c.restart.empty()) {
      // The table leaves out the program path; the parser must put the path it was given in front
      // of the arguments.
      std::vector<std::string> want{"/opt/mv/morvanecore"};
      want.insert(want.end(), c.restart.begin(), c.restart.end());
      EXPECT_EQ(r.restart_argv, want);
    }
  }
}

// The service name carries a prefix and the instance name is the bare value of -n: box1 gives
// morvanecore_box1. With --all the option itself stands in as service name and the instance name
// stays empty.
TEST(CommandLine, ModesAndNames) {
  FakeWorld w;
  auto r = cmd_parse({"-t", "-n", "box1"}, "mv", w.env());
  EXPECT_EQ(r.tuning_mode, 1);
  EXPECT_EQ(r.service_mode, 0);
  EXPECT_EQ(r.service_name, "morvanecore_box1");
  EXPECT_EQ(r.instance_name, "box1");

  r = cmd_parse({"-s", "--all", "-l"}, "mv", w.env());
  EXPECT_EQ(r.service_mode, 1);
  EXPECT_EQ(r.service_name, "--all");
  EXPECT_TRUE(r.instance_name.empty());

  r = cmd_parse({"/start", "ls -l"}, "mv", w.env());
  EXPECT_EQ(r.start_command, "ls -l");
}

// Only a part of each error line is compared, so the wording around it may change as long as the
// argument at fault is still named.
TEST(CommandLine, RefusalNamesTheArgumentThatIsWrong) {
  struct Refusal {
    std::vector<std::string> args;
    std::string names;  // a part of the error line
  };
  // The row with -n followed by -x shows that the word after -n is judged as its value first; it
  // is reported as a bad value and not as an unknown option.
  const Refusal cases[] = {
      {{"-n", "a", "-f", "/proj", "-p", "abc"}, "-p \"abc\""},
      {{"-f", "/proj", "-n", "a"}, "-f needs -n"},
      {{"-n", "a", "-x"}, "unknown option \"-x\""},
      {{"-n", "a", "-f", "/nowhere"}, "-f \"/nowhere\""},
      {{"-n", "-x"}, "-n needs a value, not \"-x\""},
      {{"-n"}, "-n needs a value"},
      {{"-s", "-t"}, "-t cannot be used with -s"},
      {{}, "no arguments"},
  };
  for (const auto& c : cases) {
    FakeWorld w;
    const cmd_result r = cmd_parse(c.args, "mv", w.env());
    EXPECT_EQ(r.action, A::usage);
    EXPECT_NE(r.error.find(c.names), std::string::npos) << r.error;
  }
}

TEST(CommandLine, ServiceRefusedWhenManagerCannotBeOpened) {
  FakeWorld w;
  // The same kind of line is accepted as service_list in the table, so the closed service manager
  // is the only cause of this refusal.
  w.scm = false;
  EXPECT_EQ(cmd_parse({"-s", "-n", "a", "-l"}, "mv", w.env()).action, A::usage);
}

TEST(CommandLine, ArgumentsWithBlanksStayWhole) {
  FakeWorld w;
  // Without this entry the folder would be refused as missing, like /nowhere in the table.
  w.dirs.insert("/my projects/plant 1");
  const auto r = cmd_parse({"-n", "a", "-f", "/my projects/plant 1", "-p", "12002"}, "/x y/mv", w.env());
  ASSERT_EQ(r.action, A::console);
  const std::vector<std::string> want{"/x y/mv", "-n", "a", "-f", "/my projects/plant 1", "-p", "12002"};
  EXPECT_EQ(r.restart_argv, want);
  EXPECT_EQ(cmd_argv_text(r.restart_argv), "\"/x y/mv\" -n a -f /my projects/plant 1 -p 12002");
}

TEST(CommandLine, LongPathIsKeptWhole) {
  FakeWorld w;
  // The folder is 601 characters long and the full path 607, so a fixed buffer of a few hundred
  // bytes along the way would show up as a shortened result.
  const std::string longdir = "/" + std::string(600, 'd');
  w.dirs.insert(longdir);
  w.files.insert(longdir + "/p.bin");
  const auto r = cmd_parse({"-n", "a", "-f", longdir + "/p.bin"}, "mv", w.env());
  ASSERT_EQ(r.action, A::console);
  // The path is split at its last slash: what precedes it is the project folder and what follows
  // is the single file.
  EXPECT_EQ(r.project_dir, longdir);
  EXPECT_EQ(r.single_file, "p.bin");
}

// 0 means that there is no usable port. Leading blanks, a plus sign and trailing text after the
// digits are tolerated, and leading zeros do not switch to octal: "0012" is 12, not 10. Values
// above 65535 must give 0 and not their low 16 bits; 99999999999999 cut that way would come out as
// 16383.
TEST(CommandLine, PortValues) {
  struct P {
    const char* text;
    uint16_t want;
  };
  const P ps[] = {
      {"1", 1},         {"12000", 12000}, {"12001x", 12001},     {"abc", 0},  {"", 0},     {"0", 0},
      {"65535", 65535}, {"65536", 0},     {"99999999999999", 0}, {" 12", 12}, {"+12", 12}, {"x12", 0},
      {"0012", 12}};
  for (const auto& p : ps) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(cmd_port_value(p.text), p.want);
  }
}

// Compares the exact bytes, tabs and line ends included, at the start, in the middle and at the
// end of the text, so a change to those parts of the help must be made here too.
TEST(CommandLine, UsageTextBytes) {
  const std::string& u = cmd_usage_text();
  EXPECT_EQ(u.substr(0, 84),
            "\ncommand [-s] [[-n name] [--all]] [-f path] [-p port] [[-i] [-u] [-r] [-q] [-l]]\n\t-s");
  EXPECT_NE(u.find("\t--all\tAll services\n\t-f path\tDirectory for configuration files otherwise the "
                   "current\n\t\tapplication directory\n\t-p port\tTCP port (default is 12000)\n"),
            std::string::npos);
  EXPECT_TRUE(u.ends_with("\t-q\tStop service\n\t-l\tList current mode service\n\n"));
  // -t and -e are accepted by the parser but kept out of the help. The search covers the whole
  // text, so even a hyphenated word containing -t or -e would fail here.
  EXPECT_EQ(u.find("-t"), std::string::npos);
  EXPECT_EQ(u.find("-e"), std::string::npos);
}

}  // namespace
