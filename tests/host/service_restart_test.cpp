// A restart of an installed instance: the old process ends, its restart line (-r) waits for
// that and starts the instance again, so a new process runs it and reports running.
#include "service_support.h"

namespace {

using namespace svctest;

TEST(ServiceRestart, RestartedInstanceRunsAgainInANewProcess)
{
    mvtest::TempDir sys;
    ASSERT_FALSE(sys.path.empty());
    ::setenv("MORVANECORE_SYSDIR", sys.str().c_str(), 1);
    const std::string folder = sys.str() + "/proj";
    const std::string record = sys.str() + "/mvcore/.services/morvanecore_a";
    fs::create_directories(folder);
    const uint16_t port = mvtest::free_port();
    ASSERT_EQ(run({"-s", "-n", "a", "-f", folder, "-p", std::to_string(port), "-i"}),
              "Service \"morvanecore_a\" installed successfully\n");
    // The instance asks for a restart soon after its start (as tuning command 8 would).
    ::setenv("MORVANE_TEST_RESTART_MS", "300", 1);
    const std::string started = run({"-s", "-n", "a", "-r"});
    ::unsetenv("MORVANE_TEST_RESTART_MS");
    EXPECT_EQ(started, "Service \"morvanecore_a\" started successfully\n");
    const long first = status_pid(record);
    ASSERT_GT(first, 0);

    // The restart line's own result goes to the instance's log.
    bool restarted = false;
    for (int i = 0; i < 150 && !restarted; ++i) {
        std::this_thread::sleep_for(100ms);
        restarted = read_text(folder + "/service.log").find("Service \"morvanecore_a\" started successfully\n") !=
                    std::string::npos;
    }
    EXPECT_TRUE(restarted) << read_text(folder + "/service.log");
    const long second = status_pid(record);
    EXPECT_NE(second, first) << "a new process runs the instance";
    EXPECT_FALSE(alive(first));

    // The test hook restarts every new instance again: end its process group (which holds a
    // restart line under way) until no process runs the instance any more.
    for (int quiet = 0, i = 0; quiet < 8 && i < 200; ++i) {
        const long pid = status_pid(record);
        if (pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL); // also a restart line still in it
        quiet = pid > 0 && alive(pid) ? 0 : quiet + 1;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_FALSE(alive(status_pid(record)));
    ::unsetenv("MORVANECORE_SYSDIR");
}

} // namespace
