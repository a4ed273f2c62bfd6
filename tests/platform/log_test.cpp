#include "platform/log.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Captures what the log writes on standard output (file descriptor 1) through a pipe.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    EXPECT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(1);
    dup2(fds_[1], 1);
  }
  std::string finish() {
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
      close(fds_[1]);
    }
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
  ~StdoutCapture() {
    finish();
    close(fds_[0]);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(LogLevel, EveryTestPassesUntilDestinationIsSet) {
  for (uint8_t level : {0, 1, 2, 3}) {
    log_set_level(level);
    EXPECT_TRUE(log_is_error());
    EXPECT_TRUE(log_is_info());
    EXPECT_TRUE(log_is_verbose());
  }
}

std::atomic<int> level_calls{0};
void on_level() { level_calls.fetch_add(1); }

TEST(LogLevel, EveryTestPassesAfterDestinationUntilTheLevelIsApplied) {
  // The window between the destination and the project's first level: a listener that
  // cannot open says so there.
  log_set_destination("127.0.0.1", 0, nullptr);
  EXPECT_TRUE(log_is_error());
  EXPECT_TRUE(log_is_info());
  EXPECT_TRUE(log_is_verbose());
  log_set_level(1);
  EXPECT_TRUE(log_is_error());
  EXPECT_FALSE(log_is_info());
  EXPECT_FALSE(log_is_verbose());
}

TEST(LogLevel, LevelGovernsAfterDestination) {
  log_set_destination("127.0.0.1", 0, on_level);
  struct Case {
    uint8_t level;
    bool error, info, verbose;
  };
  const Case cases[] = {{0, false, false, false},
                        {1, true, false, false},
                        {2, true, true, false},
                        {3, true, true, true},
                        {200, true, true, true}};
  for (const auto& c : cases) {
    int before = level_calls.load();
    EXPECT_EQ(log_set_level(c.level), 0);
    EXPECT_EQ(log_get_level(), c.level);
    EXPECT_EQ(log_is_error(), c.error) << int(c.level);
    EXPECT_EQ(log_is_info(), c.info) << int(c.level);
    EXPECT_EQ(log_is_verbose(), c.verbose) << int(c.level);
    EXPECT_EQ(level_calls.load() - before, c.level != 0 ? 1 : 0);
  }
}

TEST(LogLine, TextsAndCutTable) {
  struct Case {
    size_t text_len;
    size_t out_len;
    bool cut;
  };
  const Case cases[] = {{0, 0, false},      {1, 1, false},      {1022, 1022, false}, {1023, 1023, false},
                        {1024, 1024, true}, {5000, 1024, true}, {70000, 1024, true}};
  for (const auto& c : cases) {
    std::string text(c.text_len, 'a');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    StdoutCapture cap;
    log_printf("%s", text.c_str());
    std::string out = cap.finish();
    ASSERT_EQ(out.size(), c.out_len) << c.text_len;
    if (c.cut) {
      EXPECT_EQ(out.substr(0, 1023), text.substr(0, 1023));
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(out, text);
    }
  }
}

TEST(LogLine, ExactTextWithoutPrefix) {
  StdoutCapture cap;
  log_printf("starting thread \"%s\"\n", "ThreadFinishQueue");
  log_printf("System started...\r\n");
  EXPECT_EQ(cap.finish(), "starting thread \"ThreadFinishQueue\"\nSystem started...\r\n");
}

// A formatter failure (a wide text that cannot be converted in the C locale) emits nothing,
// not stale bytes of an earlier line.
TEST(LogLine, FormatterFailureEmitsNothing) {
  StdoutCapture cap;
  log_printf("previous line\n");
  log_printf("%ls", L"\u00e9t\u00e9");
  EXPECT_EQ(cap.finish(), "previous line\n");
}

TEST(LogLine, ServiceModePrintsOnStandardOutputAsTheConsoleDoes) {
  // A service's standard output is its log (the journal, or the instance's service.log).
  StdoutCapture cap;
  sys_service_mode = 1;
  log_printf("service line\n");
  sys_service_mode = 0;
  log_printf("console line\n");
  EXPECT_EQ(cap.finish(), "service line\nconsole line\n");
}

// A real UDP transport over loopback, as the socket layer provides it.
void* udp_open() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? nullptr : reinterpret_cast<void*>(intptr_t(fd) + 1);
}
std::atomic<int> sends_after_close{0};
std::atomic<intptr_t> closed_fd{-1};
void udp_send(void* s, const void* addr, uint32_t addr_len, const char* data, uint32_t len) {
  intptr_t fd = reinterpret_cast<intptr_t>(s) - 1;
  if (closed_fd.load() == fd) sends_after_close.fetch_add(1);
  sendto(int(fd), data, len, 0, static_cast<const sockaddr*>(addr), addr_len);
}
void udp_close(void* s) {
  intptr_t fd = reinterpret_cast<intptr_t>(s) - 1;
  closed_fd.store(fd);
  close(int(fd));
}
const log_transport udp_transport{udp_open, udp_send, udp_close};

class LogUdp : public ::testing::Test {
 protected:
  int rx = -1;
  uint16_t port = 0;
  void SetUp() override {
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    int big = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    log_set_transport(&udp_transport);
  }
  void TearDown() override {
    log_close();
    log_set_transport(nullptr);
    close(rx);
  }
  // One datagram, or "" when none comes within ms.
  std::string receive(int ms = 1000) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "";
    char buf[2048];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
};

TEST_F(LogUdp, OpenRefusedWithoutUsableDestination) {
  static char portless[] = "127.0.0.1";
  static char empty[] = "";
  static char name[] = "localhost";
  struct Case {
    const char* address;
    bool use_port;
  };
  const Case cases[] = {{portless, false}, {empty, true}, {nullptr, true}, {name, true}};
  for (const auto& c : cases) {
    log_set_destination(c.address, c.use_port ? port : 0, nullptr);
    EXPECT_EQ(log_open(), 0) << (c.address ? c.address : "(null)");
    EXPECT_EQ(log_close(), 0);
  }
  // A host name is no destination: the console keeps the lines and says why, once per open.
  {
    StdoutCapture cap;
    log_set_destination(name, port, nullptr);
    EXPECT_EQ(log_open(), 0);
    EXPECT_EQ(cap.finish(), "Error: debug address \"localhost\" is not an IPv4 address\n");
  }
  // Without a transport nothing opens either.
  static char good[] = "127.0.0.1";
  log_set_transport(nullptr);
  log_set_destination(good, port, nullptr);
  EXPECT_EQ(log_open(), 0);
}

TEST_F(LogUdp, OneDatagramPerLineWhileOpenThenConsoleAgain) {
  static char addr[] = "127.0.0.1";
  log_set_destination(addr, port, nullptr);
  ASSERT_EQ(log_open(), 1);
  EXPECT_EQ(log_open(), 1);  // already open
  StdoutCapture cap;
  log_printf("first %d\n", 1);
  log_printf("%s", std::string(3000, 'x').c_str());
  log_printf("%s", "");
  log_printf("last\n");
  EXPECT_EQ(receive(), "first 1\n");
  std::string cut = receive();
  EXPECT_EQ(cut, std::string(1023, 'x') + "\n");
  EXPECT_EQ(receive(), "last\n");
  EXPECT_EQ(receive(50), "");
  EXPECT_EQ(log_close(), 1);
  EXPECT_EQ(log_close(), 0);
  log_printf("printed\n");
  EXPECT_EQ(cap.finish(), "printed\n");
  EXPECT_EQ(receive(50), "");
}

// Lines logged from many threads while the socket closes: every line arrives whole either as
// a datagram or on the console, and nothing is sent through the closed socket.
TEST_F(LogUdp, CloseWhileThreadsLogSendsNothingOnClosedSocket) {
  static char addr[] = "127.0.0.1";
  log_set_destination(addr, port, nullptr);
  log_set_level(2);  // no "starting thread" lines among the datagrams
  ASSERT_EQ(log_open(), 1);
  sends_after_close = 0;
  // Lines logged after the close go to standard output: this test counts datagrams only.
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 1);
  std::atomic<int> go{0};
  auto body = [](void* g) -> uint32_t {
    while (!static_cast<std::atomic<int>*>(g)->load()) thread_sleep(1);
    for (int i = 0; i < 300; ++i) log_printf("line %04d from a thread\n", i);
    return 0;
  };
  std::vector<thread_handle> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(thread_start("logger", 256, 15, body, &go));
  go = 1;
  thread_sleep(2);
  EXPECT_EQ(log_close(), 1);
  for (auto h : hs) thread_close(h);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null_fd);
  EXPECT_EQ(sends_after_close.load(), 0);
  std::string d;
  int got = 0;
  while (!(d = receive(50)).empty()) {
    ++got;
    ASSERT_EQ(d.size(), 24u);
    ASSERT_EQ(d.substr(0, 5), "line ");
  }
  EXPECT_LE(got, 2400);
}

}  // namespace
