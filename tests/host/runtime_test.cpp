// The real binary: command line, start-up log sequences, modes, stop by signal, watchdog.
#include "runtime_harness.h"
#include "tools/image_builder.h"

#include <algorithm>
#include <fstream>

namespace {

using namespace mvtest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Read only by the time limit of StopSignalsEndCleanly, which a sanitizer build doubles from 1500
// ms to 3000 ms.
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// Compared byte for byte: --help must print exactly this on standard output, and a refused command
// line must begin its standard error with it. A change to the usage of the program, even to a tab
// or the empty last line, has to be made here too.
const std::string usage_text =
    "\ncommand [-s] [[-n name] [--all]] [-f path] [-p port] [[-i] [-u] [-r] [-q] [-l]]\n"
    "\t-s\tStart in Service mode\n"
    "\t-n name\tService name or Console title\n"
    "\t--all\tAll services\n"
    "\t-f path\tDirectory for configuration files otherwise the current\n"
    "\t\tapplication directory\n"
    "\t-p port\tTCP port (default is 12000)\n"
    "\t-i\tInstall service\n"
    "\t-u\tUninstall service\n"
    "\t-r\tStart service\n"
    "\t-q\tStop service\n"
    "\t-l\tList current mode service\n"
    "\n";

// Gives each run a system folder of its own, so a test can tell from sys/mvcore whether that run
// created anything.
std::vector<std::string> sysdir_env(const TempDir& sys) { return {"MORVANECORE_SYSDIR=" + sys.str()}; }

// Runs the binary to its end with standard output and error apart.
struct split_run {
  // Stays -1 when the process could not be spawned or did not end in time; no real exit gives that
  // value, so a test that expects 0 or 2 fails.
  int code = -1;
  std::string out, err;
};

// Sends the two streams to files instead of the single pipe of Runtime, which merges them. Files
// need no reader thread, and a child that prints a lot cannot block on a full pipe.
split_run run_split(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
  split_run res;
  TempDir io;
  const std::string out_path = (io.path / "out").string(), err_path = (io.path / "err").string();
  std::vector<std::string> argv{runtime_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so argv must not grow or change between here and
  // the spawn; the same holds for envs and ev below. posix_spawn needs both lists to end with a
  // null pointer.
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens both files itself as descriptors 1 and 2, so the parent has no descriptor to
  // close.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Without spawn attributes the child stays in the process group of the test, which is why the
  // kill below names the pid and not the group.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return res;
  int status = 0;
  for (int i = 0; i < 1000; ++i) {  // 10 s at most
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A death by signal n becomes 128 + n, for example 134 for SIGABRT (6), and so is never
      // mistaken for the time-out value -1.
      res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Still running after the last poll: it is killed and reaped, so nothing writes to the files
  // while they are read, and the code remains -1.
  if (res.code == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto text = [](const std::string& p) {
    const auto b = read_file(p);
    return std::string(b.begin(), b.end());
  };
  // Both files must be read before the return, because the destructor of io removes their folder.
  res.out = text(out_path);
  res.err = text(err_path);
  return res;
}

TEST(Runtime, RefusedCommandLineExitsTwoWithUsageAndReasonOnStderr) {
  TempDir sys, proj;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string reason;  // a part of the last line on stderr
  };
  // Apart from "missing folder", the folders given exist, so the refusal has to come from the
  // reason named. 12001 is a valid port refused for lack of -f, while 70000 is above 65535, the
  // highest TCP port.
  const Case cases[] = {
      {"no arguments", {}, "no arguments"},
      {"port abc", {"-n", "a", "-f", proj.str(), "-p", "abc"}, "-p \"abc\""},
      {"port without folder", {"-n", "a", "-p", "12001"}, "-p needs -f"},
      {"folder before name", {"-f", proj.str(), "-n", "a"}, "-f needs -n"},
      {"two names", {"-n", "a", "-n", "b"}, "-n must come before"},
      {"value begins with a dash", {"-n", "-x"}, "-n needs a value, not \"-x\""},
      {"unknown option", {"-n", "a", "-z"}, "unknown option \"-z\""},
      {"missing folder", {"-n", "a", "-f", proj.str() + "/nowhere"}, "/nowhere"},
      {"port out of range", {"-n", "a", "-f", proj.str(), "-p", "70000"}, "-p \"70000\""},
      {"start with too many arguments", {"/start", "true", "x"}, "unknown option \"/start\""},
      {"service after a refused option", {"-s", "-n", "a", "-p", "1", "-x"}, "unknown option \"-x\""},
      {"install without name", {"-s", "-i"}, "-i needs -n name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const split_run r = run_split(c.args, sysdir_env(sys));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 is a prefix test. It has to be an ASSERT: substr below throws when the
    // text is shorter than the usage.
    ASSERT_EQ(r.err.rfind(usage_text, 0), 0u) << r.err;
    const std::string last = r.err.substr(usage_text.size());
    EXPECT_EQ(last.rfind("Error in the command line: ", 0), 0u) << last;
    EXPECT_NE(last.find(c.reason), std::string::npos) << last;
    // One newline in what follows the usage means that the reason is a single, complete line.
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
    EXPECT_FALSE(fs::exists(sys.path / "mvcore")) << "a refused command line creates no folder";
  }
}

TEST(Runtime, HelpPrintsUsageOnStdoutAndCreatesNothing) {
  TempDir sys;
  const split_run r = run_split({"--help"}, sysdir_env(sys));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(sys.path / "mvcore"));
}

TEST(Runtime, OneShotsAndServiceAnswers) {
  TempDir sys, proj;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
  };
  // The start one-shot takes its command and the command's argument as one string; with a further
  // argument the same option is refused, as the test above shows.
  const Case cases[] = {
      {"service operation on an instance not installed",
       {"-s", "-n", "a", "-l"},
       "Service \"morvanecore_a\" is not installed\n"},
      {"version", {"--version"}, "Version: 1.2.1\n"},
      {"start one-shot", {"/start", "printf started"}, "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(c.args, sysdir_env(sys));
    ASSERT_TRUE(rt.started());
    // wait_exit also drains the pipe, so the output compared next is complete.
    EXPECT_EQ(rt.wait_exit(), 0);
    EXPECT_EQ(rt.output(), c.out);
  }
  // Checked once after the loop, so it shows that at least one of these runs made the folder, not
  // which one.
  EXPECT_TRUE(fs::is_directory(sys.path / "mvcore"));
}

TEST(Runtime, EmptyFolderFallsBackToTuningMode) {
  TempDir sys, proj;
  Runtime rt({"-n", "t", "-f", proj.str()}, sysdir_env(sys));
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  // An exact comparison, including which lines end in \r\n and which in \n. It is stable because
  // the wait above is for the last line expected.
  EXPECT_EQ(rt.log_lines(),
            "Normal mode\n"
            "Corrupt flash state config. Set active primary config.\r\n"
            "Corrupt flash active config.\r\n"
            "Corrupt flash passive config.\r\n"
            "Change Normal mode to Tuning mode\n"
            "System started...\r\n");
  // the state file is written only at the next change
  EXPECT_FALSE(fs::exists(proj.path / "fl1012.bin"));
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(3000ms), 0);
}

TEST(Runtime, NoActiveCopyFallsBackToTuningMode) {
  TempDir sys, proj;
  // The state file is readable but has no flag set, so the "Corrupt flash state config" line of
  // the empty folder must be missing here.
  write_file(proj.path / "fl1012.bin", state_file(0x00));
  Runtime rt({"-n", "t", "-f", proj.str()}, sysdir_env(sys));
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  EXPECT_EQ(rt.log_lines(),
            "Normal mode\n"
            "Corrupt flash active config.\r\n"
            "Corrupt flash passive config.\r\n"
            "Change Normal mode to Tuning mode\n"
            "System started...\r\n");
}

TEST(Runtime, TuningModeFromTheCommandLine) {
  TempDir sys, proj;
  Runtime rt({"-t", "-n", "t", "-f", proj.str()}, sysdir_env(sys));
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  // Asked for directly, tuning mode reports neither corrupt copies nor a change of mode, although
  // the folder is just as empty.
  EXPECT_EQ(rt.log_lines(), "Tuning mode\nSystem started...\r\n");
}

TEST(Runtime, SingleFileThatCannotBeRead) {
  TempDir sys, proj;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // A small image made by the builder; cutting its last byte leaves the header intact, so only the
  // length is wrong.
  imgb::image img;
  img.blocks({{.type = 0x6f, .id = 2, .period = 100, .data = {imgb::u8(0)}}});
  auto good = img.bytes();
  const Case cases[] = {
      {"bad magic", {0x00, 0x01, 0x02, 0x03, 0, 0, 0, 0, 1, 0, 0, 0, 0xF0}},
      {"shorter than its header announces", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"short header", {0xA5, 0x55, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(proj.path / "plant.bin", c.bytes);
    Runtime rt({"-n", "t", "-f", (proj.path / "plant.bin").string()}, sysdir_env(sys));
    EXPECT_EQ(rt.wait_exit(), 255);
    // The message carries the file name alone, not the path given to -f, and there is no fall back
    // to tuning mode as with a folder.
    EXPECT_EQ(rt.log_lines(), "Normal mode\nError read \"plant.bin\" file.\n");
  }
}

TEST(Runtime, StopSignalsEndCleanly) {
  TempDir sys, proj;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // Declared inside the loop, so each runtime is gone before the next one starts in the same
    // folder.
    Runtime rt({"-n", "t", "-f", proj.str()}, sysdir_env(sys));
    ASSERT_TRUE(rt.wait_for("System started...\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    rt.signal(sig);
    // The code tells the two endings apart: 0 for a clean stop, 255 when the watchdog ends the
    // process, as in the next test.
    EXPECT_EQ(rt.wait_exit(3000ms), 0);
    // 100 ms after the stop event, the stop steps, 100 ms at the end; a sanitizer's own
    // work at the exit of a loaded machine adds to that (a clean stop is still one that
    // the watchdog, 3100 ms after the stop began, did not end)
    EXPECT_LT(std::chrono::steady_clock::now() - t0, sanitized_build ? 3000ms : 1500ms);
  }
}

TEST(Runtime, HungStopEndsThroughWatchdog) {
  TempDir sys, proj;
  Runtime rt({"-n", "t", "-f", proj.str()},
             {"MORVANECORE_SYSDIR=" + sys.str(), "MORVANE_TEST_HANG_STOP=1", watchdog_sanitizer_options()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(10000ms), 255);
  const auto took = std::chrono::steady_clock::now() - t0;
  // armed 100 ms after the stop began, due 100 + 3000 ms later (sanitizer builds end slower)
  EXPECT_GE(took, 3100ms);
  // Lies below the 10000 ms wait, so a process that never ends shows up as code -1 above as well
  // as a late time here.
  EXPECT_LT(took, 7000ms);
}

}  // namespace
