// Service control where systemd is the service manager, with the real binary: the install
// writes and enables the instance's unit, and -r, -q, -l, -u go to systemctl. systemd cannot
// run as PID 1 on the test machine, so a stand-in systemctl on PATH records its calls and keeps
// each unit's state; the unit file itself is checked by systemd-analyze.
#include "service_support.h"

#include <cstdlib>

namespace {

using mvtest::TempDir;
using namespace svctest;
namespace fs = std::filesystem;

const char* const fake_systemctl = R"(#!/bin/sh
echo "$*" >> "$FAKE_SYSTEMCTL_DIR/calls"
case "$1" in
  is-active) s=$(cat "$FAKE_SYSTEMCTL_DIR/$2" 2>/dev/null || echo inactive); echo "$s"; [ "$s" = active ];;
  start) echo active > "$FAKE_SYSTEMCTL_DIR/$2";;
  stop) echo inactive > "$FAKE_SYSTEMCTL_DIR/$2";;
  *) exit 0;;
esac
)";

struct env_var {
  std::string name;
  explicit env_var(const std::string& n, const std::string& v) : name(n) {
    ::setenv(n.c_str(), v.c_str(), 1);
  }
  ~env_var() { ::unsetenv(name.c_str()); }
};

TEST(ServiceSystemd, InstallWritesAndEnablesTheUnitAndOperationsGoToSystemctl) {
  TempDir sys, fake, units;
  ASSERT_FALSE(sys.path.empty());
  {
    std::ofstream f(fake.path / "systemctl");
    f << fake_systemctl;
  }
  fs::permissions(fake.path / "systemctl", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (fake.str() + ":" + old_path).c_str(), 1);
  env_var e1("MORVANECORE_SYSDIR", sys.str());
  env_var e2("MORVANE_TEST_UNIT_DIR", units.str());
  env_var e3("FAKE_SYSTEMCTL_DIR", fake.str());
  const std::string folder = sys.str() + "/proj";
  fs::create_directories(folder);
  const std::string exe = fs::canonical(mvtest::runtime_path()).string();
  const auto calls = [&] { return read_text(fake.str() + "/calls"); };

  EXPECT_EQ(run({"-s", "-n", "a", "-f", folder, "-p", "12001", "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  const std::string unit = read_text(units.str() + "/morvanecore_a.service");
  EXPECT_NE(unit.find("\nExecStart=" + exe + " -s -n a -f " + folder + " -p 12001 -e\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironment=MORVANECORE_SYSDIR=" + sys.str() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  EXPECT_EQ(calls(), "daemon-reload\nenable --quiet morvanecore_a.service\n");

  EXPECT_EQ(run({"-s", "-n", "a", "-l"}),
            "morvanecore_a\tstopped\t\"" + exe + "\" -s -n a -f " + folder + " -p 12001 -e\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" started successfully\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" already started\n");
  EXPECT_EQ(run({"-s", "--all", "-l"}),
            "morvanecore_a\trunning\t\"" + exe + "\" -s -n a -f " + folder + " -p 12001 -e\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-q"}), "Service \"morvanecore_a\" stopped successfully\n");
  EXPECT_EQ(
      run({"-s", "-n", "a", "-u"}),
      "Service \"morvanecore_a\" already stopped\nService \"morvanecore_a\" uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(units.path / "morvanecore_a.service"));
  const std::string all = calls();
  for (const char* want : {"start morvanecore_a.service\n", "stop morvanecore_a.service\n",
                           "disable --quiet morvanecore_a.service\n"})
    EXPECT_NE(all.find(want), std::string::npos) << want << all;
  // The runtime started no instance process itself (that would log into service.log):
  // systemd does that.
  EXPECT_FALSE(fs::exists(folder + "/service.log"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
