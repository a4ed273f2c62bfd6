// Free loopback ports for tests that hand a port to a peer or to a process started later.
// Ports are drawn below the kernel's ephemeral range, so an outgoing connection of another test
// never takes one in the gap between the choice and the bind (or while a runtime restarts on it).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <random>

namespace testports {

// The low end of the ephemeral range (32768 unless the machine says otherwise).
inline unsigned ephemeral_low() {
  unsigned lo = 32768, hi = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

inline bool bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port that both TCP and UDP can bind now (type names the one that matters most); 0 if none.
inline uint16_t pick(int type = SOCK_STREAM) {
  static thread_local std::mt19937 rng(std::random_device{}() ^ unsigned(::getpid()));
  const unsigned lo = 20000, hi = ephemeral_low() > 21000 ? ephemeral_low() - 1 : 29999;
  std::uniform_int_distribution<unsigned> d(lo, hi);
  for (int i = 0; i < 200; ++i) {
    const uint16_t p = uint16_t(d(rng));
    const int other = type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM;
    if (bindable(type, p) && bindable(other, p)) return p;
  }
  return 0;
}

// A port held for the life of one test. A TCP socket stays bound to it (never listening): pick()
// in every other test process sees the port as taken, so nobody else takes it between the choice
// and the bind of the test's server, nor while that server stops and starts again on it. The
// socket is bound exclusively, then marked reusable, so that the test's own listener (the socket
// layer and node both set SO_REUSEADDR) still binds the port beside it. port() is 0 when none
// could be held.
class reserved_port {
 public:
  reserved_port() {
    for (int i = 0; i < 50 && fd_ < 0; ++i) {
      const uint16_t p = pick();
      if (p == 0) continue;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(p);
      const int one = 1;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ::close(fd);  // taken by another process since the pick: another one
        continue;
      }
      fd_ = fd;
      port_ = p;
    }
  }
  ~reserved_port() {
    if (fd_ >= 0) ::close(fd_);
  }
  reserved_port(const reserved_port&) = delete;
  reserved_port& operator=(const reserved_port&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port reserved until the test process ends (one test per process under ctest); 0 if none.
// Safe to call from several threads of a test at once.
inline uint16_t hold() {
  static std::mutex m;
  static std::list<reserved_port> held;
  std::lock_guard<std::mutex> g(m);
  return held.emplace_back().port();
}

}  // namespace testports
