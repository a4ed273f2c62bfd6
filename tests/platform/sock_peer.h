// Real peers for the socket layer's tests: child processes (socat, openssl s_server) started
// on loopback and stopped by the test, certificates made with the openssl command from the
// fixture CA, free ports, and a few raw-socket helpers that play the other end of a link.
// Everything here runs in the test's own thread; nothing is shared between tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace sock_test {

using testsupport::wait_until;

// A child process with its standard input on a pipe and its output in a file.
class peer_process {
 public:
  peer_process() = default;
  peer_process(const peer_process&) = delete;
  peer_process& operator=(const peer_process&) = delete;
  ~peer_process() { stop(); }

  // Starts argv[0] (searched on PATH); stdout and stderr go to out_path (or /dev/null).
  bool start(const std::vector<std::string>& argv, const std::string& out_path = "");
  // Writes all bytes to the child's standard input; false when the pipe is gone.
  bool write_stdin(const void* data, size_t len);
  void close_stdin();
  bool running();
  // Ends the child (SIGTERM, then SIGKILL after 2 s) and reaps it.
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// A fresh directory under /tmp, removed with its files when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string source_dir();                      // MORVANE_SOURCE_DIR or the compiled-in root
std::string fixture(const std::string& name);  // tests/platform/fixtures/<name>
std::string read_file(const std::string& path);

// Runs a command to its end; true when it exits with 0. Its stdout and stderr go to out_path
// (or /dev/null).
bool run_command(const std::vector<std::string>& argv, const std::string& out_path = "");

// Makes a key and a certificate for a TLS server under dir: signed by the CA in ca_pem/ca_key,
// with common name cn and the subject alternative names san ("DNS:localhost,IP:127.0.0.1").
// Writes <name>.key and <name>.pem; false when openssl fails.
bool make_server_cert(const std::string& dir, const std::string& name, const std::string& cn,
                      const std::string& san, const std::string& ca_pem, const std::string& ca_key);
// Makes a self-signed CA <name>.key / <name>.pem under dir.
bool make_ca(const std::string& dir, const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();
uint16_t free_udp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_tcp_listening(uint16_t port, int timeout_ms);
// Waits until a socket listens on 127.0.0.1:port, without connecting to it (for peers that
// serve a single connection): reads the kernel's table of TCP sockets.
bool wait_tcp_listen_state(uint16_t port, int timeout_ms);
// True when a TCP connection to 127.0.0.1:port is accepted by the kernel right now.
bool tcp_port_open(uint16_t port);

// Raw loopback sockets playing the peer (the test's side of a link).
int tcp_listen(uint16_t* port, int backlog = 8);  // port 0: any; returns the fd
int tcp_accept(int listen_fd, int timeout_ms);    // -1 on time-out
int tcp_connect(uint16_t port, int timeout_ms);   // blocking connect to 127.0.0.1; -1 on failure
bool send_all(int fd, const void* data, size_t len);
// Reads until len bytes arrived, the peer closed or timeout_ms passed; returns what arrived.
std::string recv_some(int fd, size_t len, int timeout_ms);
// True when the peer closed the connection (EOF) within timeout_ms.
bool wait_closed(int fd, int timeout_ms);
int udp_bind(uint16_t* port);  // 127.0.0.1; port 0: any
// Receives one datagram within timeout_ms; empty on time-out.
std::string udp_recv(int fd, int timeout_ms, uint16_t* from_port = nullptr);
bool udp_send(int fd, uint16_t port, const void* data, size_t len);
void close_fd(int fd);

// A TCP relay on 127.0.0.1 for one connection: what the client sends goes to upstream at once,
// what upstream sends reaches the client in pieces of chunk bytes, delay_ms apart (so records of
// a protocol arrive split across many reads).
class tcp_relay {
 public:
  tcp_relay() = default;
  tcp_relay(const tcp_relay&) = delete;
  tcp_relay& operator=(const tcp_relay&) = delete;
  ~tcp_relay() { stop(); }
  bool start(uint16_t upstream, size_t chunk, int delay_ms);
  uint16_t port() const { return port_; }
  void stop();

 private:
  void run(uint16_t upstream, size_t chunk, int delay_ms);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the threads of this process (/proc/self/task).
int thread_count();

void sleep_ms(int ms);
uint64_t now_ms();
uint64_t now_us();

}  // namespace sock_test
