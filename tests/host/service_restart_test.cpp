// A restart of an installed instance runs its installed command line again in the same
// process, which reports running again: the supervisor keeps the instance it started.
#include "host/service.h"
#include "service_support.h"

namespace {

using namespace svctest;

// Instance "a" in a system folder of its own, installed and started with the test hook that
// asks for a restart soon after each start (as tuning command 8 would).
class ServiceRestart : public testing::Test {
 protected:
  mvtest::TempDir sys;
  std::string folder = sys.str() + "/proj";
  std::string record = sys.str() + "/mvcore/.services/morvanecore_a";

  void SetUp() override {
    ASSERT_FALSE(sys.path.empty());
    ::setenv("MORVANECORE_SYSDIR", sys.str().c_str(), 1);
    fs::create_directories(folder);
  }
  void TearDown() override { ::unsetenv("MORVANECORE_SYSDIR"); }

  // Installs the instance and starts it; stop_ms is how long each restart waits for the old
  // run to end. Returns what the start said (nothing when the install failed).
  std::string install_and_start_restarting(const char* stop_ms) {
    const uint16_t port = mvtest::free_port();
    const std::string installed = run({"-s", "-n", "a", "-f", folder, "-p", std::to_string(port), "-i"});
    EXPECT_EQ(installed, "Service \"morvanecore_a\" installed successfully\n");
    if (installed != "Service \"morvanecore_a\" installed successfully\n") return "";
    ::setenv("MORVANE_TEST_RESTART_MS", "300", 1);
    ::setenv("MORVANE_TEST_STOP_MS", stop_ms, 1);
    const std::string started = run({"-s", "-n", "a", "-r"});
    ::unsetenv("MORVANE_TEST_RESTART_MS");
    ::unsetenv("MORVANE_TEST_STOP_MS");
    return started;
  }
};

TEST_F(ServiceRestart, RestartedInstanceRunsAgainInTheSameProcess) {
  const std::string started = install_and_start_restarting("100");
  EXPECT_EQ(started, "Service \"morvanecore_a\" started successfully\n");
  const long first = status_pid(record);
  ASSERT_GT(first, 0);

  // Its log shows the restart and the start after it.
  const std::string again = "The stop mode of this process is running!\n";
  std::string log;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(100ms);
    log = read_text(folder + "/service.log");
    const size_t stop = log.find(again);
    if (stop != std::string::npos && log.find("System started...\r\n", stop) != std::string::npos) break;
  }
  const size_t stop = log.find(again);
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.find("System started...\r\n", stop), std::string::npos) << log;
  int state = 0;
  for (int i = 0; i < 50 && !(status_pid(record, &state) == first && state == service_state_running); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status_pid(record, &state), first) << "the same process runs the instance";
  EXPECT_EQ(state, service_state_running) << "and reports running";
  EXPECT_TRUE(alive(first));

  // The test hook restarts it again and again: end it.
  ::kill(static_cast<pid_t>(first), SIGKILL);
  for (int i = 0; i < 50 && alive(first); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(alive(first));
}

TEST_F(ServiceRestart, StopDuringARestartStopsTheInstance) {
  const std::string started = install_and_start_restarting("3000");
  ASSERT_EQ(started, "Service \"morvanecore_a\" started successfully\n");
  const long first = status_pid(record);
  ASSERT_GT(first, 0);
  bool restarting = false;
  for (int i = 0; i < 100 && !restarting; ++i) {
    std::this_thread::sleep_for(50ms);
    restarting = read_text(folder + "/service.log").find("The stop mode of this process is running!\n") !=
                 std::string::npos;
  }
  ASSERT_TRUE(restarting) << read_text(folder + "/service.log");
  // The stop comes while the restart waits: the instance ends and does not start again.
  EXPECT_EQ(run({"-s", "-n", "a", "-q"}), "Service \"morvanecore_a\" stopped successfully\n");
  EXPECT_FALSE(alive(first));
  const std::string log = read_text(folder + "/service.log");
  EXPECT_EQ(log.find("System started...\r\n", log.find("The stop mode")), std::string::npos) << log;
  EXPECT_NE(log.find("Stop asked during the restart: the program is not started again.\n"), std::string::npos)
      << log;
  if (alive(first)) ::kill(static_cast<pid_t>(first), SIGKILL);
}

}  // namespace
