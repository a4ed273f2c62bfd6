// Service control with the real binary in a temporary system folder: install, list, start,
// stop, uninstall, and uninstall-all followed by install-all restoring every instance.
// Every instance a test starts is stopped (and, failing that, killed) at its end.
#include "service_support.h"

namespace {

using mvtest::TempDir;
using namespace svctest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture gives a test a system folder of its own through MORVANECORE_SYSDIR. The processes
// that run() spawns inherit this environment, so install, list, start and stop all work on records
// below root and meet no instances from elsewhere.
class ServiceBinary : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sys.path.empty());
    ::setenv("MORVANECORE_SYSDIR", sys.str().c_str(), 1);
    root = sys.str() + "/mvcore";
    // The list prints the program's resolved path, and the tests compare it as text. A relative
    // path or a symbolic link here would make every expected line differ.
    exe = fs::canonical(mvtest::runtime_path()).string();
    port = mvtest::free_port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    run({"-s", "--all", "-q"});
    // Whatever did not stop is killed, so no instance outlives the test.
    std::error_code ec;
    // Passing ec makes a missing .services folder an empty loop instead of an exception, as after
    // a test that uninstalled everything.
    for (const auto& e : fs::directory_iterator(root + "/.services", ec)) {
      std::istringstream st(read_text(e.path().string() + "/status"));
      int state = 0;
      long pid = 0;
      // A status record starts with the state number and then the pid. The check pid > 0 must come
      // before the kill, because kill() takes 0 or a negative number as a process group.
      if (st >> state >> pid && pid > 0 && alive(pid)) {
        ADD_FAILURE() << "instance still running: " << e.path();
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    ::unsetenv("MORVANECORE_SYSDIR");
  }
  // Builds the list line of an instance: service name, state and command line, separated by tabs.
  // For name a, state stopped, folder /x and port 12001 the command part is the quoted program
  // followed by -s -n a -f /x -p 12001 -e. The list file written by uninstall-all is compared with
  // the same text.
  std::string line(const std::string& name, const char* state, const std::string& folder, uint16_t p) {
    return "morvanecore_" + name + "\t" + state + "\t\"" + exe + "\" -s -n " + name + " -f " + folder +
           " -p " + std::to_string(p) + " -e\n";
  }
  TempDir sys;
  std::string root;
  std::string exe;
  uint16_t port = 0;
};

TEST_F(ServiceBinary, InstallListStartStopUninstall) {
  const std::string folder_a = sys.str() + "/proj_a";
  fs::create_directories(folder_a);
  // run() adds an "[exit ...]" suffix when the process does not end with status 0, so these exact
  // comparisons check the exit status as well as the message.
  EXPECT_EQ(run({"-s", "-n", "a", "-f", folder_a, "-p", std::to_string(port), "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  // No folder and no port: the default folder and the port above a's.
  EXPECT_EQ(run({"-s", "-n", "b", "-i"}), "Service \"morvanecore_b\" installed successfully\n");
  EXPECT_TRUE(fs::is_directory(root + "/b"));
  // The refused install must leave b's record alone: the list below still shows the default
  // folder, not folder_a.
  EXPECT_EQ(run({"-s", "-n", "b", "-f", folder_a, "-i"}), "Service \"morvanecore_b\" is already installed\n");
  const uint16_t port_b = static_cast<uint16_t>(port + 1);
  EXPECT_EQ(run({"-s", "--all", "-l"}),
            line("a", "stopped", folder_a, port) + line("b", "stopped", root + "/b", port_b));

  EXPECT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" started successfully\n");
  // The port is tried up to 50 times with 100 ms pauses, since the instance may open it some time
  // after the start was reported.
  EXPECT_TRUE(port_answers(port)) << "the instance's tuning port";
  EXPECT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" already started\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-l"}), line("a", "running", folder_a, port));

  EXPECT_EQ(run({"-s", "-n", "a", "-q"}), "Service \"morvanecore_a\" stopped successfully\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-q"}), "Service \"morvanecore_a\" already stopped\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-l"}), line("a", "stopped", folder_a, port));

  // Uninstall runs the stop first and reports it even when there is nothing to stop, hence two
  // lines.
  EXPECT_EQ(
      run({"-s", "-n", "a", "-u"}),
      "Service \"morvanecore_a\" already stopped\nService \"morvanecore_a\" uninstalled successfully\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-u"}), "Service \"morvanecore_a\" is not installed\n");
  EXPECT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" is not installed\n");
  EXPECT_EQ(
      run({"-s", "-n", "b", "-u"}),
      "Service \"morvanecore_b\" already stopped\nService \"morvanecore_b\" uninstalled successfully\n");
  EXPECT_EQ(run({"-s", "--all", "-l"}), "WARNING: no services \"morvanecore\"!\n");
  EXPECT_EQ(run({"-s", "-n", "a"}), "") << "-s without an operation does nothing";
}

TEST_F(ServiceBinary, InstanceLogHoldsItsStartLines) {
  // A service's log is its standard output: service.log under the own records.
  const std::string folder = sys.str() + "/proj";
  fs::create_directories(folder);
  ASSERT_EQ(run({"-s", "-n", "a", "-f", folder, "-p", std::to_string(port), "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  ASSERT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" started successfully\n");
  std::string log;
  // The start message does not mean that the log is complete. This polls for up to 10 s (100 times
  // 100 ms) and leaves early on the last start line; if that never comes, the checks below fail
  // and print the log.
  for (int i = 0; i < 100 && log.find("System started...\r\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = read_text(folder + "/service.log");
  }
  EXPECT_NE(log.find("Normal mode\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Change Normal mode to Tuning mode\n"), std::string::npos) << log;
  EXPECT_NE(log.find("System started...\r\n"), std::string::npos) << log;
  EXPECT_EQ(run({"-s", "-n", "a", "-q"}), "Service \"morvanecore_a\" stopped successfully\n");
}

TEST_F(ServiceBinary, InstanceAfterTheLastPortGetsTheLowestFreeOne) {
  // Port 65535 leaves no number above it, so b cannot get "highest plus one". The search then
  // begins at 12000, which no installed instance has. Neither instance is started, so the ports
  // are only recorded, not opened.
  EXPECT_EQ(run({"-s", "-n", "a", "-p", "65535", "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  EXPECT_EQ(run({"-s", "-n", "b", "-i"}), "Service \"morvanecore_b\" installed successfully\n");
  EXPECT_EQ(run({"-s", "--all", "-l"}),
            line("a", "stopped", root + "/a", 65535) + line("b", "stopped", root + "/b", 12000));
  run({"-s", "-n", "a", "-u"});
  run({"-s", "-n", "b", "-u"});
}

TEST_F(ServiceBinary, UninstallAllThenInstallAllRestoresInstancesAndStartsTheRunningOnes) {
  const std::string folder_a = sys.str() + "/proj_a";
  const std::string folder_b = sys.str() + "/proj_b";
  fs::create_directories(folder_a);
  fs::create_directories(folder_b);
  const uint16_t port_b = mvtest::free_port();
  ASSERT_EQ(run({"-s", "-n", "a", "-f", folder_a, "-p", std::to_string(port), "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  ASSERT_EQ(run({"-s", "-n", "b", "-f", folder_b, "-p", std::to_string(port_b), "-i"}),
            "Service \"morvanecore_b\" installed successfully\n");
  // Only a is started, so the list file gets one running and one stopped instance and both ways of
  // restoring are covered.
  ASSERT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" started successfully\n");

  // All instances are stopped before the first one is uninstalled, which gives the order of these
  // lines.
  EXPECT_EQ(run({"-s", "--all", "-u"}),
            "Service \"morvanecore_a\" stopped successfully\nService \"morvanecore_b\" already stopped\n"
            "Service \"morvanecore_a\" uninstalled successfully\nService \"morvanecore_b\" uninstalled "
            "successfully\n");
  const std::string state_file = root + "/services.state";
  // The file keeps the states from before the stop. Instance a is listed as running although it
  // has just been stopped, and install-all relies on this to know what to start again.
  EXPECT_EQ(read_text(state_file),
            line("a", "running", folder_a, port) + line("b", "stopped", folder_b, port_b));
  EXPECT_EQ(run({"-s", "--all", "-l"}), "WARNING: no services \"morvanecore\"!\n");

  // A line naming another program, and one with a shell character, are skipped.
  {
    // Append mode keeps the lines of a and b, so the two foreign lines are read together with
    // valid ones. Neither c nor d may appear in the output or in the list below.
    std::ofstream f(state_file, std::ios::app);
    f << "morvanecore_c\trunning\t\"/bin/sh\" -s -n c -f " << folder_a << " -p 1 -e\n";
    f << "morvanecore_d\trunning\t\"" << exe << "\" -s -n d -f " << folder_a << "&touch -p 1 -e\n";
  }
  // Instances are restored one after the other: a is installed and started before b is installed,
  // and b gets no start because its line says stopped.
  EXPECT_EQ(
      run({"-s", "--all", "-i"}),
      "Service \"morvanecore_a\" installed successfully\nService \"morvanecore_a\" started successfully\n"
      "Service \"morvanecore_b\" installed successfully\n");
  // The list file is used up by the install, which is why the second install-all at the end finds
  // nothing to do.
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(run({"-s", "--all", "-l"}),
            line("a", "running", folder_a, port) + line("b", "stopped", folder_b, port_b));
  EXPECT_TRUE(port_answers(port));
  // Without a list file install-all does nothing.
  EXPECT_EQ(run({"-s", "--all", "-i"}), "");
}

TEST_F(ServiceBinary, StopControlEndsTheInstanceThroughTheStopSequence) {
  const std::string folder = sys.str() + "/proj";
  fs::create_directories(folder);
  ASSERT_EQ(run({"-s", "-n", "a", "-f", folder, "-p", std::to_string(port), "-i"}),
            "Service \"morvanecore_a\" installed successfully\n");
  ASSERT_EQ(run({"-s", "-n", "a", "-r"}), "Service \"morvanecore_a\" started successfully\n");
  std::istringstream st(read_text(root + "/.services/morvanecore_a/status"));
  int state = 0;
  long pid = 0;
  ASSERT_TRUE(st >> state >> pid);
  // State 4 is the number whose text is "running"; 1, expected after the stop, is "stopped".
  EXPECT_EQ(state, 4);
  // A second process cannot run the same instance while it runs.
  run({"-s", "-n", "a", "-f", folder, "-p", std::to_string(port), "-e"});
  // The record is read afresh after the second process has ended. The same pid and state 4 show
  // that it neither replaced the first instance nor overwrote its record.
  std::istringstream again(read_text(root + "/.services/morvanecore_a/status"));
  long pid_again = 0;
  ASSERT_TRUE(again >> state >> pid_again);
  EXPECT_EQ(state, 4);
  EXPECT_EQ(pid_again, pid);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(run({"-s", "--all", "-q"}), "Service \"morvanecore_a\" stopped successfully\n");
  std::istringstream st2(read_text(root + "/.services/morvanecore_a/status"));
  ASSERT_TRUE(st2 >> state);
  EXPECT_EQ(state, 1) << "the instance reports stopped before it ends";
  // alive() counts a zombie as ended, so this holds even if nobody has collected the process yet.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
