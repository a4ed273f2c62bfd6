// Service control pieces that need no process: the port and folder of a new instance, the
// state texts, which lines of the list file install-all accepts, and the systemd unit of an
// instance (checked by systemd-analyze).
#include "host/service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ServiceFreePort, AboveEveryInstalledPort) {
  struct Case {
    std::vector<uint16_t> ports;
    uint16_t expected;
  };
  // The result is the highest port plus one, not the first gap: 12000 and 12005 give 12006, in
  // either order. Nothing below 12000 is handed out, so 11000 alone gives 12000. A 0, which
  // service_port_of returns for a line without a port, does not disturb the result.
  const Case cases[] = {
      {{}, 12000},
      {{12000}, 12001},
      {{12000, 12005}, 12006},
      {{12005, 12000}, 12006},
      {{11000}, 12000},
      {{0, 12003}, 12004},
      // no port above the last one: the lowest free one from 12000 on
      {{65535}, 12000},
      {{12000, 65535}, 12001},
      {{12000, 12001, 12003, 65535}, 12002},
      {{65535, 12000}, 12001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_free_port_of(c.ports), c.expected) << testing::PrintToString(c.ports);
  }
  // every port from 12000 on taken: none (the install is refused)
  std::vector<uint16_t> all;
  // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
  // not end.
  for (uint32_t p = 12000; p <= 65535; ++p) all.push_back(uint16_t(p));
  EXPECT_EQ(service_free_port_of(all), 0);
  // Index 1000 holds port 12000 + 1000 = 13000. With 65535 still taken, the search for the lowest
  // free port has to find exactly this hole.
  all.erase(all.begin() + 1000);
  EXPECT_EQ(service_free_port_of(all), 13000);
}

TEST(ServicePortOf, FirstPortOptionOfTheInstalledLine) {
  struct Case {
    std::vector<std::string> argv;
    uint16_t expected;
  };
  // A missing option or a missing value gives 0. Reading stops at the first character that is not
  // a digit, so "12001x" gives 12001, and the later -p 3 is not looked at.
  const Case cases[] = {
      {{"/x/morvanecore", "-s", "-n", "a", "-f", "/d", "-p", "12005", "-e"}, 12005},
      {{"/x/morvanecore", "-s", "-n", "a", "-f", "/d", "-e"}, 0},
      {{"/x/morvanecore", "-s", "-n", "a", "-f", "/d", "-p"}, 0},
      {{"/x/morvanecore", "-s", "-n", "a", "-p", "12001x", "-p", "3"}, 12001},
      {{"-p", "9"}, 0},  // the program itself is not an option
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_port_of(c.argv), c.expected) << testing::PrintToString(c.argv);
}

TEST(ServiceDefaultFolder, InstanceBelowTheSystemFolder) {
  // The binary test relies on the same rule when it expects instance b in root + "/b".
  EXPECT_EQ(service_default_folder("/var/lib/mvcore", "a"), "/var/lib/mvcore/a");
}

TEST(ServiceStateText, IndexedByStateUnknownOutside) {
  const char* const expected[] = {"unknown",     "stopped",  "to start", "to stop", "running",
                                  "to continue", "to pause", "paused",   "unknown"};
  // Valid states are 1 to 7. Indexes 0 and 8 test both edges of that range, and -1 below checks
  // that a negative number does not read in front of the table.
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(service_state_text(i), expected[i]) << i;
  EXPECT_STREQ(service_state_text(-1), "unknown");
}

TEST(ServiceStateLine, OnlyOurOwnInstalledLinesAreTaken) {
  const std::string exe = "/opt/mv/morvanecore";
  // The quoted program and its first options, up to the place of the instance name. Each case adds
  // the name and the rest, so a rejected line differs from a good one in one detail.
  const std::string own = "\"/opt/mv/morvanecore\" -s -n ";
  struct Case {
    const char* what;
    std::string line;
    int ok;
    std::string path;
    std::string port;
    std::string state;
  };
  // The folder stands unquoted in the line, so it cannot be cut at blanks: in "-f /var/my a -p
  // 12001 -e" it reaches up to the -p and is "/var/my a". The rejected lines each break one rule,
  // such as the number of tab-separated fields, the program, the characters of name and folder, or
  // the fixed order of options.
  const Case cases[] = {
      {"installed line", "morvanecore_a\trunning\t" + own + "a -f /var/a -p 12001 -e", 1, "/var/a", "12001",
       "running"},
      {"folder with blanks", "morvanecore_a\tstopped\t" + own + "a -f /var/my a -p 12001 -e", 1, "/var/my a",
       "12001", "stopped"},
      {"another program", "morvanecore_a\trunning\t\"/bin/sh\" -s -n a -f /var/a -p 12001 -e", 0, "", "", ""},
      {"our name unquoted", "morvanecore_a\trunning\t/opt/mv/morvanecore -s -n a -f /var/a -p 12001 -e", 0,
       "", "", ""},
      {"ampersand", "morvanecore_a\trunning\t" + own + "a -f /var/a&touch -p 12001 -e", 0, "", "", ""},
      {"pipe", "morvanecore_a\trunning\t" + own + "a -f /var/a|x -p 12001 -e", 0, "", "", ""},
      {"redirect", "morvanecore_a\trunning\t" + own + "a -f /var/a>x -p 12001 -e", 0, "", "", ""},
      {"percent", "morvanecore_a\trunning\t" + own + "a -f %PATH% -p 12001 -e", 0, "", "", ""},
      {"not ending in -e", "morvanecore_a\trunning\t" + own + "a -f /var/a -p 12001 -i", 0, "", "", ""},
      {"two fields", "morvanecore_a\t" + own + "a -f /var/a -p 12001 -e", 0, "", "", ""},
      {"four fields", "morvanecore_a\trunning\tx\t" + own + "a -f /var/a -p 12001 -e", 0, "", "", ""},
      {"bad name", "morvanecore_a\trunning\t" + own + "../a -f /var/a -p 12001 -e", 0, "", "", ""},
      {"port not a number", "morvanecore_a\trunning\t" + own + "a -f /var/a -p abc -e", 0, "", "", ""},
      {"port 0", "morvanecore_a\trunning\t" + own + "a -f /var/a -p 0 -e", 0, "", "", ""},
      {"extra option", "morvanecore_a\trunning\t" + own + "a -t -f /var/a -p 12001 -e", 0, "", "", ""},
      {"no folder", "morvanecore_a\trunning\t" + own + "a -p 12001 -e", 0, "", "", ""},
      {"warning line", "WARNING: no services \"morvanecore\"!", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    std::string state;
    // A wrong verdict ends the test here, so argv and state are compared only for lines that were
    // really accepted.
    ASSERT_EQ(service_state_line_parse(c.line, exe, &argv, &state), c.ok) << c.what;
    if (!c.ok) continue;
    // The parsed program comes back without its quotes, and a folder with blanks is a single
    // argument.
    const std::vector<std::string> expected{exe, "-s", "-n", "a", "-f", c.path, "-p", c.port, "-e"};
    EXPECT_EQ(argv, expected) << c.what;
    EXPECT_EQ(state, c.state) << c.what;
  }
}

}  // namespace

namespace {

// Runs a command line through the shell; its exit status and what it printed.
int shell(const std::string& command, std::string* out) {
  // Cleared first, so a command that cannot be started leaves no old text behind. The output is
  // read to its end before pclose, which waits for the command; -1 stands for a failed popen or an
  // end by signal.
  out->clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) *out += buf;
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns the whole "key=value" line without its line end, or an empty string if the key is
// missing. The newline in front and the "=" behind keep "Restart" from matching inside a longer
// key. In "[Service]\nRestart=on-failure\n" p is 9 and end is 28, so 18 characters from index 10
// are returned.
std::string unit_line(const std::string& text, const std::string& key) {
  const size_t p = text.find("\n" + key + "=");
  if (p == std::string::npos) return {};
  const size_t end = text.find('\n', p + 1);
  return text.substr(p + 1, end - p - 1);
}

}  // namespace

TEST(ServiceUnit, ExecStartIsTheInstalledLineAndSystemdRestartsAndStartsItAtBoot) {
  // The path must lead to a built program, because systemd-analyze also checks that the command of
  // ExecStart exists and is executable.
  const char* b = std::getenv("MORVANE_BINARY_DIR");
  ASSERT_NE(b, nullptr);
  const std::string exe = std::string(b) + "/host/morvanecore";
  // The folder combines the characters that mean something in a unit file: blank, double quote,
  // backslash, percent and dollar.
  const std::vector<std::string> argv{exe,  "-s",    "-n", "plant.1", "-f", "/srv/my plants/a\"b\\c 50%$",
                                      "-p", "12001", "-e"};
  const std::string text = service_unit_text("morvanecore_plant.1", argv, "/var/lib");
  // Blanks force quotes around the argument, and inside them the quote and the backslash get a
  // backslash. Percent and dollar are doubled, since systemd would otherwise expand them as a
  // specifier or a variable. Arguments without such characters stay bare.
  EXPECT_EQ(unit_line(text, "ExecStart"),
            "ExecStart=" + exe + " -s -n plant.1 -f \"/srv/my plants/a\\\"b\\\\c 50%%$$\" -p 12001 -e");
  EXPECT_EQ(unit_line(text, "Environment"), "Environment=MORVANECORE_SYSDIR=/var/lib");
  // Environment= splits its value at blanks, so the quotes must enclose the whole assignment, name
  // included.
  EXPECT_EQ(unit_line(service_unit_text("morvanecore_b", argv, "/srv/my sys"), "Environment"),
            "Environment=\"MORVANECORE_SYSDIR=/srv/my sys\"");
  EXPECT_EQ(unit_line(text, "Restart"), "Restart=on-failure");
  EXPECT_EQ(unit_line(text, "WantedBy"), "WantedBy=multi-user.target");
  EXPECT_EQ(unit_line(text, "Description"), "Description=morvanecore instance morvanecore_plant.1");
  EXPECT_EQ(text.find('@'), std::string::npos) << text;

  // systemd itself reads it without a complaint.
  char tmpl[] = "/tmp/mvunit.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/morvanecore_plant.1.service";
  {
    // The inner block closes the file, so its text is on disk before systemd-analyze reads it.
    std::ofstream f(path);
    f << text;
  }
  std::string out;
  const int rc = shell("systemd-analyze verify " + path, &out);
  EXPECT_EQ(rc, 0) << out;
  // Checked besides the exit status, because a complaint may be printed while the status is still
  // 0.
  EXPECT_EQ(out, "") << out;
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
