/*
 * Plays the outside world for socket tests: it spawns and reaps child programs, has openssl make
 * certificates, opens raw loopback sockets, and relays one TCP connection in small pieces.
 * Failures come back as false, -1, 0 or an empty string, so the calling test decides what they
 * mean. Waiting is done with poll or short sleeps against a steady clock. Raw descriptors handed
 * out belong to the caller, while the child process, the temporary directory and the relay clean
 * up in their destructors. The relay is the one part that runs a thread, and its stop flag is what
 * ends it early.
 */
#include "test_ports.h"
#include "platform/sock_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawnp so that children inherit this process's environment.
extern char** environ;

namespace sock_test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks the kernel which port a bind really took, which is how a request for port 0 becomes a
// usable number; 0 here means the query failed.
uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t free_port(int type) { return testports::pick(type); }

}  // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Uses the steady clock, so deadlines survive a change of the system time; only differences
// between two readings mean anything.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t now_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Ends any earlier child first, so one object can be started repeatedly. On failure no child is
// recorded and the descriptors opened here are closed again.
bool peer_process::start(const std::vector<std::string>& argv, const std::string& out_path) {
  stop();
  int in[2];
  // Close-on-exec keeps both pipe ends out of this child and of later ones; the dup2 copies on 0,
  // 1 and 2 do not carry the flag. A child that inherited the write end would keep the pipe open,
  // and close_stdin would then never produce end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  int out =
      open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  // The array borrows the characters of argv's strings, so argv must stay unchanged until the
  // spawn returns; exec needs the null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its copy of the read end, leaving the child as the pipe's reader.
  close(in[0]);
  close(out);
  // posix_spawnp returns the error number itself and does not report through -1 and errno.
  if (rc != 0) {
    close(in[1]);
    return false;
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  // A child whose program fails at once (a bad option, a busy port) is gone quickly.
  sleep_ms(30);
  return running();
}

// A pipe may take only part of the data, so the loop advances by what was written and retries
// after an interrupted call. It blocks while the pipe is full and the child does not read.
bool peer_process::write_stdin(const void* data, size_t len) {
  if (stdin_fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(stdin_fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void peer_process::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

// WNOHANG gives 0 while the child lives. Once it has exited, this call reaps it and forgets the
// pid, so a later stop cannot signal an unrelated process that got the same number; the exit
// status is discarded.
bool peer_process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Closing stdin first lets a child that reads to end of file finish by itself. The polling then
// allows 400 rounds of 5 ms, about 2 s, before SIGKILL, after which a blocking wait is enough.
void peer_process::stop() {
  close_stdin();
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    sleep_ms(5);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

temp_dir::temp_dir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/morvane_sock_XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

temp_dir::~temp_dir() {
  // The constructor falls back to /tmp itself when no directory could be made, and that must not
  // be deleted. The error_code overload keeps the destructor from throwing on a failed removal.
  if (path_ != "/tmp") {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string source_dir() {
  const char* s = std::getenv("MORVANE_SOURCE_DIR");
  if (s && *s) return s;
  return MORVANE_TEST_SOURCE_DIR;
}

std::string fixture(const std::string& name) { return source_dir() + "/tests/platform/fixtures/" + name; }

// A file that cannot be opened reads as an empty string, which lets callers poll for output that
// does not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool run_command(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = out_path.empty() ? "/dev/null" : out_path.c_str();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1: stderr then shares its file offset, and the two streams
  // do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal counts as failed, just like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_ca(const std::string& dir, const std::string& name) {
  std::string key = dir + "/" + name + ".key", pem = dir + "/" + name + ".pem";
  return run_command({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key}) &&
         run_command({"openssl", "req", "-x509", "-new", "-key", key, "-sha256", "-days", "30", "-subj",
                      "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign", "-out", pem});
}

bool make_server_cert(const std::string& dir, const std::string& name, const std::string& cn,
                      const std::string& san, const std::string& ca_pem, const std::string& ca_key) {
  std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr",
              pem = dir + "/" + name + ".pem", ext = dir + "/" + name + ".ext";
  {
    std::ofstream e(ext);
    e << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
  }
  return run_command({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key}) &&
         run_command({"openssl", "req", "-new", "-key", key, "-subj", "/CN=" + cn, "-out", csr}) &&
         run_command({"openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                      "-CAcreateserial", "-CAserial", dir + "/" + name + ".srl", "-days", "2", "-sha256",
                      "-extfile", ext, "-out", pem});
}

uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

// Makes a real connection and drops it, so the listener sees a peer come and go.
bool tcp_port_open(uint16_t port) {
  int fd = tcp_connect(port, 200);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool wait_tcp_listening(uint16_t port, int timeout_ms) {
  return wait_until([&] { return tcp_port_open(port); }, timeout_ms);
}

// The search starts at the colon before the port, so the local address is not compared. Port 8080
// gives ":1F90 00000000:0000 0A". The table read covers IPv4 sockets only.
bool wait_tcp_listen_state(uint16_t port, int timeout_ms) {
  char needle[40];
  // local address 127.0.0.1 (0100007F) or any (00000000), the port, state 0A (listen)
  snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
  return wait_until([&] { return read_file("/proc/net/tcp").find(needle) != std::string::npos; }, timeout_ms);
}

// The port is read as the wish and overwritten with the result. Peers may connect as soon as this
// returns, because the kernel queues them until tcp_accept.
int tcp_listen(uint16_t* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Allows a test to listen again on a port whose earlier connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  *port = bound_port(fd);
  return fd;
}

int tcp_accept(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The socket starts non-blocking so that poll can bound the wait, and is blocking again when the
// caller gets it.
int tcp_connect(uint16_t port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Writability reports a refused connection as well as a completed one; SO_ERROR tells them
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      r = 0;
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string recv_some(int fd, size_t len, int timeout_ms) {
  std::string out;
  // One deadline covers the whole call, so data that trickles in does not extend it.
  uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
  char buf[4096];
  while (out.size() < len) {
    uint64_t now = now_ms();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) <= 0) break;
    // Never takes more than is still wanted: with len 11 and 3 bytes in hand it asks for 8, and
    // later bytes stay for the next call.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, len - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads and throws away pending data to reach the end of the stream, so fetch what matters first.
// A reset counts as closed too.
bool wait_closed(int fd, int timeout_ms) {
  uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
  char buf[256];
  for (;;) {
    uint64_t now = now_ms();
    if (now >= end) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

int udp_bind(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(*port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  *port = bound_port(fd);
  return fd;
}

std::string udp_recv(int fd, int timeout_ms, uint16_t* from_port) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  // Larger than the biggest UDP payload, so no datagram is cut. An empty datagram looks the same
  // as a time-out.
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return {};
  if (from_port) *from_port = ntohs(from.sin_port);
  return std::string(buf, static_cast<size_t>(n));
}

bool udp_send(int fd, uint16_t port, const void* data, size_t len) {
  sockaddr_in a = loopback(port);
  return sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(len);
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

// The port is known before the thread starts, so port() is valid once this returns true. Starting
// again requires stop() first, since assigning over a joinable std::thread terminates the program.
bool tcp_relay::start(uint16_t upstream, size_t chunk, int delay_ms) {
  port_ = 0;
  listen_fd_ = tcp_listen(&port_, 1);
  if (listen_fd_ < 0) return false;
  stop_ = false;
  thread_ = std::thread([=, this] { run(upstream, chunk, delay_ms); });
  return true;
}

void tcp_relay::stop() {
  stop_ = true;
  // The thread polls the listening descriptor, so it is joined before that descriptor is closed.
  if (thread_.joinable()) thread_.join();
  close_fd(listen_fd_);
  listen_fd_ = -1;
}

void tcp_relay::run(uint16_t upstream, size_t chunk, int delay_ms) {
  int client = -1;
  while (!stop_ && client < 0) client = tcp_accept(listen_fd_, 50);
  if (client < 0) return;
  int up = tcp_connect(upstream, 2000);
  if (up < 0) {
    close(client);
    return;
  }
  std::string backlog;
  char buf[65536];
  // Turns false when upstream ends; the loop then goes on until the backlog has been delivered.
  bool open = true;
  while (!stop_ && (open || !backlog.empty())) {
    // With no events requested poll can still report a hang-up, hence the check of open below as
    // well.
    pollfd p[2] = {{client, POLLIN, 0}, {up, static_cast<short>(open ? POLLIN : 0), 0}};
    // Waits only when nothing is queued; otherwise the pause between pieces sets the pace.
    poll(p, 2, backlog.empty() ? 50 : 0);
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!send_all(up, buf, static_cast<size_t>(n))) break;
    }
    if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = recv(up, buf, sizeof buf, 0);
      if (n <= 0)
        open = false;
      else
        backlog.append(buf, static_cast<size_t>(n));
    }
    if (!backlog.empty()) {
      // With chunk 4, a backlog of 10 bytes leaves as 4, 4 and 2.
      size_t k = std::min(chunk, backlog.size());
      if (!send_all(client, backlog.data(), k)) break;
      backlog.erase(0, k);
      sleep_ms(delay_ms);
    }
  }
  close(client);
  close(up);
}

// Each thread has one numeric entry here, the caller's included; the dot entries are skipped.
int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

}  // namespace sock_test
