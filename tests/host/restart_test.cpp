// Restart of the real binary: the same command line again in a new process, the stop watchdog
// during a restart, a restart that cannot start the new process, and the once-only guards.
#include "runtime_harness.h"

namespace {

using namespace mvtest;

std::vector<std::string> env_with(const TempDir& sys, std::vector<std::string> more)
{
    more.push_back("MORVANECORE_SYSDIR=" + sys.str());
    return more;
}

TEST(Restart, NewProcessRunsTheSameCommandLine)
{
    TempDir sys, proj;
    Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=200"}));
    ASSERT_TRUE(rt.wait_for("The stop mode of this process is running!\n", 6000ms));
    // program_stop(5000): the old process ends 5 s and a little after the stop began
    EXPECT_EQ(rt.wait_exit(12000ms), 0);
    EXPECT_GE(rt.run_time(), 5200ms);
    // the new process starts in the same folder with the same options
    ASSERT_TRUE(rt.wait_for("Normal mode\nCorrupt flash state config", 6000ms));
    EXPECT_TRUE(rt.group_alive());
    EXPECT_EQ(rt.count("Change Normal mode to Tuning mode\n"), 2u);
    // two requests, one restart: one stop line before the new process began (the new process
    // asks for its own restart later)
    const std::string out = rt.output();
    const size_t second_start = out.find("Normal mode\n", out.find("Normal mode\n") + 1);
    ASSERT_NE(second_start, std::string::npos);
    const std::string first = out.substr(0, second_start);
    size_t stops = 0;
    for (size_t p = first.find("The stop mode"); p != std::string::npos; p = first.find("The stop mode", p + 1)) ++stops;
    EXPECT_EQ(stops, 1u);
}

TEST(Restart, StopSignalDuringRestartKeepsTheRestart)
{
    TempDir sys, proj;
    Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=200"}));
    ASSERT_TRUE(rt.wait_for("The stop mode of this process is running!\n", 6000ms));
    // the console stop must not cut the restart short, neither at once (the restart thread
    // may not have begun its stop yet) nor a moment later
    rt.signal(SIGINT);
    std::this_thread::sleep_for(300ms);
    rt.signal(SIGTERM);
    EXPECT_EQ(rt.wait_exit(12000ms), 0);
    EXPECT_GE(rt.run_time(), 5200ms);
    EXPECT_TRUE(rt.wait_for("Normal mode\nCorrupt flash state config", 6000ms));
}

TEST(Restart, HungStopRestartsThroughWatchdog)
{
    TempDir sys, proj;
    Runtime rt({"-n", "t", "-f", proj.str()},
               env_with(sys, {"MORVANE_TEST_RESTART_MS=200", "MORVANE_TEST_HANG_STOP=1", watchdog_sanitizer_options()}));
    ASSERT_TRUE(rt.wait_for("The stop mode of this process is running!\n", 6000ms));
    // the watchdog is due 5000 + 3000 ms after it is armed: it starts the new process, exit -1
    EXPECT_EQ(rt.wait_exit(15000ms), 255);
    EXPECT_GE(rt.run_time(), 8200ms);
    EXPECT_TRUE(rt.wait_for("Normal mode\nCorrupt flash state config", 6000ms));
}

TEST(Restart, NewProcessThatCannotStartIsAFailure)
{
    TempDir sys, proj, bin;
    const fs::path copy = bin.path / "morvanecore";
    fs::copy_file(runtime_path(), copy);
    Runtime rt({"-n", "t", "-f", proj.str()}, env_with(sys, {"MORVANE_TEST_RESTART_MS=300"}), copy.string());
    ASSERT_TRUE(rt.wait_for("System started...\r\n", 6000ms));
    fs::remove(copy); // the program file is gone when the restart comes
    EXPECT_EQ(rt.wait_exit(12000ms), 255);
    EXPECT_NE(rt.output().find("Error restart: the new process cannot be started.\n"), std::string::npos);
    EXPECT_FALSE(rt.group_alive());
}

} // namespace
