// Process helpers: executable path, spawning with a kept argument vector, stop signals.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Process, ExecutablePath) {
  const std::string exe = process_exe_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(fs::path(exe).filename(), "platform_process_test");
}

TEST(Process, SpawnKeepsArgumentsWhole) {
  char tmpl[] = "/tmp/mvproc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path out = dir / "out";
  // an argument with blanks, quotes and a semicolon reaches the program as one argument
  const std::string odd = "a b \"c\" ; touch " + (dir / "x").string();
  const int pid =
      process_spawn({"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$2\" > \"$3\"", "sh", odd, "", out.string()});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(process_wait(pid), 0);
  EXPECT_EQ(slurp(out), odd + "|");
  EXPECT_FALSE(fs::exists(dir / "x"));
  fs::remove_all(dir);
}

TEST(Process, SpawnFailures) {
  EXPECT_EQ(process_spawn({}), -1);
  EXPECT_EQ(process_spawn({"/nonexistent/program"}), -1);
  EXPECT_EQ(process_wait(-1), -1);
}

TEST(Process, ShellExitStatus) {
  EXPECT_EQ(process_run_shell("exit 3"), 3);
  EXPECT_EQ(process_run_shell("true"), 0);
}

TEST(Process, FoldersAndFiles) {
  char tmpl[] = "/tmp/mvproc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  EXPECT_TRUE(process_is_dir(dir.string()));
  EXPECT_FALSE(process_is_readable_file(dir.string()));
  EXPECT_TRUE(process_make_dir((dir / "sub").string()));
  EXPECT_TRUE(process_make_dir((dir / "sub").string()));  // existing is fine
  std::ofstream(dir / "f.bin") << "x";
  EXPECT_TRUE(process_is_readable_file((dir / "f.bin").string()));
  EXPECT_FALSE(process_is_dir((dir / "f.bin").string()));
  EXPECT_FALSE(process_make_dir((dir / "f.bin").string()));
  EXPECT_FALSE(process_is_dir(""));
  EXPECT_FALSE(process_is_readable_file((dir / "none").string()));
  const std::string here = process_current_dir();
  EXPECT_TRUE(process_change_dir(dir.string()));
  EXPECT_EQ(fs::current_path(), dir);
  EXPECT_FALSE(process_change_dir((dir / "none").string()));
  EXPECT_TRUE(process_change_dir(here));
  fs::remove_all(dir);
}

TEST(Process, StopSignalsReachTheWaitingThread) {
  process_block_stop_signals();
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int got = 0;
    std::thread waiter([&] { got = process_wait_stop_signal(); });
    process_raise_stop_signal(sig);
    waiter.join();
    EXPECT_EQ(got, sig);
  }
}

TEST(Process, SpawnedProcessHasStopSignalsUnblocked) {
  process_block_stop_signals();
  // the child kills itself with SIGTERM: with the signal still blocked it would exit 0
  const int pid = process_spawn({"/bin/sh", "-c", "kill -TERM $$; exit 0"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(process_wait(pid), 128 + SIGTERM);
}

TEST(Process, ExitNowSkipsCleanup) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(9); });
        process_exit_now(7);
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
