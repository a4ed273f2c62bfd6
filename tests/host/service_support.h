// Helpers of the service tests: run the real binary as a service operation and collect what
// it prints; look at an instance's process and tuning port; remove every instance at the end.
#pragma once

#include "runtime_harness.h"

#include <arpa/inet.h>
#include <fstream>
#include <sstream>

namespace svctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the runtime with args, waits for it, and gives back what it printed.
inline std::string run(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<std::string> argv{mvtest::runtime_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return "spawn failed";
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) text += "[exit " + std::to_string(ws) + "]";
  return text;
}

// Alive and not a zombie (an ended instance waits for its new parent to collect it).
inline bool alive(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

inline bool port_answers(uint16_t port) {
  for (int i = 0; i < 50; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid an instance's status record names; 0 when none.
inline long status_pid(const std::string& record, int* state = nullptr) {
  std::istringstream st(read_text(record + "/status"));
  int s = 0;
  long pid = 0;
  if (!(st >> s >> pid)) return 0;
  if (state) *state = s;
  return pid;
}

}  // namespace svctest
