// Process helpers: executable path, spawning with a kept argument vector, stop signals.
#include "platform/process.h"
#include "platform/process_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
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

// The folder and file helpers the service records use: modes of an atomic write, an exclusive
// folder creation, listing, and removing a record folder.
TEST(Process, RecordFolderHelpers) {
  char tmpl[] = "/tmp/mvproc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path rec = dir / "rec";
  EXPECT_TRUE(file_is_dir(dir.string()));
  EXPECT_TRUE(file_dir_usable(dir.string(), true));
  EXPECT_TRUE(file_make_dir_new(rec.string()));
  EXPECT_FALSE(file_make_dir_new(rec.string()));
  EXPECT_EQ(errno, EEXIST);
  const uint8_t text[] = {'a', 'b'};
  struct case_ {
    const char* name;
    unsigned mode;
    unsigned want;
  };
  for (const case_& c : {case_{"owner", 0600, 0600}, case_{"unit", 0644, 0644}}) {
    const fs::path f = rec / c.name;
    ASSERT_EQ(file_write_atomic(f.string(), text, sizeof text, c.mode), 0) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.name;
    EXPECT_EQ(slurp(f), "ab");
  }
  ASSERT_EQ(file_write_atomic((rec / "default").string(), text, sizeof text), 0);
  EXPECT_EQ(fs::status(rec / "default").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(file_is_dir((rec / "owner").string()));
  std::vector<std::string> names;
  ASSERT_TRUE(file_list_dir(rec.string(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"default", "owner", "unit"}));
  EXPECT_TRUE(file_remove((rec / "unit").string()));
  EXPECT_FALSE(file_remove((rec / "unit").string()));
  file_remove_tree(rec.string());
  EXPECT_FALSE(fs::exists(rec));
  names.clear();
  EXPECT_FALSE(file_list_dir(rec.string(), &names));
  fs::remove_all(dir);
}

// A detached process writes to its log, ends on the stop, and is seen to have ended.
TEST(Process, DetachedSpawnLogsAndStops) {
  char tmpl[] = "/tmp/mvproc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path log = dir / "service.log";
  std::ofstream(log) << "old\n";
  const long pid =
      process_spawn_detached({"/bin/sh", "-c", "echo out; echo err >&2; exec sleep 30"}, log.string());
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, process_id());
  bool ended = false;
  for (int i = 0; i < 100 && slurp(log) != "old\nout\nerr\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(log), "old\nout\nerr\n");
  EXPECT_FALSE(process_child_ended(pid));
  process_send_stop(pid);
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = process_child_ended(pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(process_spawn_detached({}, log.string()), 0);
  EXPECT_EQ(process_spawn_detached({"/nonexistent/program"}, log.string()), 0);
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
