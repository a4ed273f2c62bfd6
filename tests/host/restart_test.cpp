// Restart of the real binary: the same command line again in the same process, the stop
// watchdog during a restart, a restart that cannot start the program, and the once-only guards.
#include "runtime_harness.h"

#include <cstring>

namespace {

using namespace mvtest;

std::vector<std::string> env_with(const TempDir& sys, std::vector<std::string> more) {
  more.push_back("MORVANECORE_SYSDIR=" + sys.str());
  return more;
}

using steady = std::chrono::steady_clock;

std::chrono::milliseconds since(steady::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0);
}

TEST(Restart, RestartRunsTheSameCommandLineInTheSameProcess) {
  TempDir sys, proj;
  Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=200"}));
  ASSERT_TRUE(rt.wait_in_order("Restart asked by the test hook.\n",
                               "The stop mode of this process is running!\n", 6000ms))
      << rt.output();
  const auto stop_began = steady::now();
  // the program starts again in the same folder with the same options, after the 5 s wait
  ASSERT_TRUE(rt.wait_count("Normal mode\nCorrupt flash state config", 2, 12000ms)) << rt.output();
  EXPECT_GE(since(stop_began), 4900ms);
  EXPECT_TRUE(rt.only_first_process_runs()) << "the restart kept the process";
  EXPECT_EQ(rt.count("Change Normal mode to Tuning mode\n"), 2u);
  // two requests, one restart: one stop line before the program began again (it asks for its
  // own restart later)
  const std::string out = rt.output();
  const size_t second_start = out.find("Normal mode\n", out.find("Normal mode\n") + 1);
  ASSERT_NE(second_start, std::string::npos);
  const std::string first = out.substr(0, second_start);
  size_t stops = 0;
  for (size_t p = first.find("The stop mode"); p != std::string::npos; p = first.find("The stop mode", p + 1))
    ++stops;
  EXPECT_EQ(stops, 1u);
}

TEST(Restart, StopSignalDuringRestartKeepsTheRestart) {
  TempDir sys, proj;
  Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=200"}));
  ASSERT_TRUE(rt.wait_for("The stop mode of this process is running!\n", 6000ms));
  const auto stop_began = steady::now();
  // the console stop must not cut the restart short, neither at once (the restart thread
  // may not have begun its stop yet) nor a moment later
  rt.signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  rt.signal(SIGTERM);
  ASSERT_TRUE(rt.wait_count("Normal mode\nCorrupt flash state config", 2, 12000ms)) << rt.output();
  EXPECT_GE(since(stop_began), 4900ms);
  EXPECT_TRUE(rt.only_first_process_runs());
}

TEST(Restart, HungStopRestartsThroughWatchdog) {
  TempDir sys, proj;
  Runtime rt({"-n", "t", "-f", proj.str()},
             env_with(sys, {"MORVANE_TEST_RESTART_MS=200", "MORVANE_TEST_HANG_STOP=1",
                            watchdog_sanitizer_options()}));
  ASSERT_TRUE(rt.wait_for("The stop mode of this process is running!\n", 6000ms));
  const auto stop_began = steady::now();
  // the watchdog is due 5000 + 3000 ms after it is armed: it runs the program again
  ASSERT_TRUE(rt.wait_count("Normal mode\nCorrupt flash state config", 2, 15000ms)) << rt.output();
  EXPECT_GE(since(stop_began), 7900ms);
  EXPECT_TRUE(rt.only_first_process_runs());
}

TEST(Restart, NewProcessThatCannotStartIsAFailure) {
  TempDir sys, proj, bin;
  const fs::path copy = bin.path / "morvanecore";
  fs::copy_file(runtime_path(), copy);
  Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=300"}), copy.string());
  ASSERT_TRUE(rt.wait_for("System started...\r\n", 6000ms));
  fs::remove(copy);  // the program file is gone when the restart comes
  EXPECT_EQ(rt.wait_exit(12000ms), 255);
  EXPECT_NE(rt.output().find("Error restart: " + copy.string() +
                             " cannot be started: " + std::strerror(ENOENT) + "\n"),
            std::string::npos)
      << rt.output();
  EXPECT_FALSE(rt.group_alive());
}

}  // namespace
