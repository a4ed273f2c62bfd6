// Processes for the benchmarks that measure the runtime binary from outside: a child process
// with its output in a file (and, when asked, its standard input on a pipe), the CPU time a
// process has used, busy processes that load the machine, and the runtime binary started on a
// project image in a folder of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace benchproc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its output in a file and, when asked, its standard input on a pipe.
struct child {
  pid_t pid = -1;
  int in = -1;
  bool start(const std::vector<std::string>& args, const std::string& out, bool with_stdin = false,
             const std::vector<std::string>& env_extra = {}) {
    std::vector<char*> av;
    std::vector<std::string> a = args;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (with_stdin && pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (with_stdin) posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    int r = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (with_stdin) {
      ::close(fds[0]);
      in = fds[1];
    }
    if (r != 0) pid = -1;
    return r == 0;
  }
  bool write_line(const std::string& s) {
    std::string l = s + "\n";
    return ::write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  void stop() {
    if (in >= 0) ::close(in);
    in = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~child() { stop(); }
};

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline bool wait_text(const fs::path& p, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_text(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// CPU time the process has used so far, all its threads, in ns (the scheduler's own count);
// -1 when it cannot be read.
inline int64_t cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int64_t sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long on_cpu = 0;
    if (f >> on_cpu) sum += on_cpu;
  }
  ::closedir(d);
  return sum;
}

// Processes that keep every core of the machine busy while they live.
struct busy_load {
  std::vector<pid_t> pids;
  void start(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const pid_t p = ::fork();
      if (p == 0) {
        volatile uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (p > 0) pids.push_back(p);
    }
  }
  void stop() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    pids.clear();
  }
  ~busy_load() { stop(); }
};

// The runtime binary on a project image in a folder of its own (the image as its active
// copy); `up` once it has logged its start.
struct runtime_process {
  child proc;
  fs::path out;
  bool start(const std::string& binary, const fs::path& dir, const std::vector<uint8_t>& image,
             uint16_t tuning_port) {
    const fs::path run_dir = dir / "run", sys_dir = dir / "sys";
    fs::create_directories(run_dir);
    fs::create_directories(sys_dir);
    std::ofstream(run_dir / "fl1014.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::ofstream(run_dir / "fl1012.bin", std::ios::binary)
        .write("\xA4\x55\xFF\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12);
    out = dir / "runtime.out";
    return proc.start({binary, "-n", "bench", "-f", run_dir.string(), "-p", std::to_string(tuning_port)},
                      out.string(), false, {"MORVANECORE_SYSDIR=" + sys_dir.string()}) &&
           wait_text(out, "System started", 20s);
  }
};

}  // namespace benchproc
