// Starts the real runtime binary in a process group of its own, collects what it prints
// (standard output and error together), and stops it. A restart runs the program again in the
// same process; signals may go to the group, and the group is killed when the harness ends.
#pragma once

#include "test_ports.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For a runtime that the stop watchdog ends on purpose: its threads are never joined, which
// the thread sanitizer would otherwise report at the exit (with its own exit code).
inline const char* watchdog_sanitizer_options() {
  return "TSAN_OPTIONS=report_thread_leaks=0:halt_on_error=1:second_deadlock_stack=1";
}

inline std::string runtime_path() {
  const char* b = std::getenv("MORVANE_BINARY_DIR");
  return std::string(b ? b : ".") + "/host/morvanecore";
}

// A fresh folder under /tmp, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/mvrun.XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// Project files as the runtime reads and writes them.
inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A file of the source tree (MORVANE_SOURCE_DIR) as text; empty when it cannot be read.
inline std::string source_file(const std::string& relative) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  if (!src) return {};
  std::ifstream f(std::string(src) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The flash state file (fl1012.bin) with the given flags.
inline std::vector<uint8_t> state_file(uint32_t flags) {
  std::vector<uint8_t> v = {0xA4, 0x55, 0xFF, 0x00};
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(flags >> (8 * i)));
  for (int i = 0; i < 4; ++i) v.push_back(0);
  return v;
}

// A TCP port of the loopback that nothing listens on now, held for this test process (each
// runtime gets its own tuning port, and no test running beside it can pick the same one in the
// gap before the runtime listens: a tool of one test would then talk to another test's runtime).
inline uint16_t free_port() { return testports::hold(); }

class Runtime {
 public:
  // Starts the runtime with args and extra environment entries ("NAME=value").
  Runtime(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {},
          const std::string& program = runtime_path()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A run with a folder and no port of its own gets a free tuning port.
    bool has_f = false, has_p = false;
    for (const auto& a : args) {
      has_f |= a == "-f";
      has_p |= a == "-p";
    }
    if (has_f && !has_p) {
      port_ = free_port();
      argv.push_back("-p");
      argv.push_back(std::to_string(port_));
    }
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // env_extra entries replace inherited ones of the same name
    std::vector<std::string> envs;
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& x : env_extra) replaced = replaced || name_of(x) == name_of(*e);
      if (!replaced) envs.emplace_back(*e);
    }
    for (const auto& e : env_extra) envs.push_back(e);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setpgroup(&at, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, &at, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[1]);
    read_fd_ = fds[0];
    started_ = std::chrono::steady_clock::now();
    reader_ = std::thread([this] { read_loop(); });
  }

  ~Runtime() {
#if defined(__SANITIZE_ADDRESS__)
    // An AddressSanitizer build checks for leaks when the runtime exits: every process of
    // it is first stopped as a user stops it, and a leak it reports fails the test.
    if (pid_ > 0) stop_for_leak_check();
#endif
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && !exited_) ::waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
#if defined(__SANITIZE_ADDRESS__)
    const std::string out = output();
    const size_t leak = out.find("ERROR: LeakSanitizer");
    if (leak != std::string::npos) ADD_FAILURE() << "the runtime leaked memory:\n" << out.substr(leak, 6000);
#endif
  }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  bool started() const { return pid_ > 0; }
  // The tuning port the harness chose (0 when the arguments named one or no folder).
  uint16_t port() const { return port_; }
  int pid() const { return pid_; }

  std::string output() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }

  // The output without the "starting thread" lines of verbose start-up.
  std::string log_lines() {
    const std::string all = output();
    std::string kept;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      const size_t end = nl == std::string::npos ? all.size() : nl + 1;
      const std::string line = all.substr(pos, end - pos);
      if (line.rfind("starting thread \"", 0) != 0) kept += line;
      pos = end;
    }
    return kept;
  }

  // Waits until the output holds text; false on time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return output().find(text) != std::string::npos;
  }

  // Waits until the output holds first and, after it, then (other threads' lines may come
  // in between); false on time-out.
  bool wait_in_order(const std::string& first, const std::string& then,
                     std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string all = output();
      const size_t a = all.find(first);
      if (a != std::string::npos && all.find(then, a + first.size()) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until the output holds text at least n times; false on time-out.
  bool wait_count(const std::string& text, size_t n, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(text) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return count(text) >= n;
  }

  // Count of text in the output.
  size_t count(const std::string& text) {
    const std::string all = output();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + text.size())) ++n;
    return n;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  void signal_group(int sig) { ::kill(-pid_, sig); }

  // Exit code of the first process (255 for -1, 128 + n when killed by signal n), or -1 when
  // it has not ended within limit.
  int wait_exit(std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        exit_at_ = std::chrono::steady_clock::now();
        // what it printed last is still in the pipe: read up to the end (a restarted
        // process may hold the pipe open, so not for ever)
        const auto drain_end = exit_at_ + 1000ms;
        while (!eof_ && std::chrono::steady_clock::now() < drain_end) std::this_thread::sleep_for(2ms);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Time from the start to the exit seen by wait_exit.
  std::chrono::milliseconds run_time() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(exit_at_ - started_);
  }

  // The first process has not ended and no other process is in its group: a restart ran in
  // place (the process id, its parent and its group stayed).
  bool only_first_process_runs() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) return false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == pid_) continue;
      std::ifstream f(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pid_)
        return false;
    }
    return true;
  }

  // Whether any process of the group is still alive.
  bool group_alive() const { return pid_ > 0 && ::kill(-pid_, 0) == 0; }

 private:
#if defined(__SANITIZE_ADDRESS__)
  // SIGTERM to the group, then waits until every process of it has closed the output (or a
  // few seconds have passed: a process in the middle of a restart does not stop).
  void stop_for_leak_check() {
    ::kill(-pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + 8000ms;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      if (!exited_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
      std::this_thread::sleep_for(10ms);
    }
  }
#endif
  void read_loop() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        return;
      }
      std::lock_guard<std::mutex> g(m_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int read_fd_ = -1;
  bool exited_ = false;
  std::atomic<bool> eof_{false};
  std::thread reader_;
  std::mutex m_;
  std::string out_;
  std::chrono::steady_clock::time_point started_, exit_at_;
};

}  // namespace mvtest
