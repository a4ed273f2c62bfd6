// How the TCP and UDP slave shares its one exchange at a time among masters: a request that
// reaches no area (an exception, an unserved unit, a bad frame) leaves the channel free at once;
// a datagram that waited longer than the channel's time-out is not served any more.
// Masters are libmodbus (TCP) and raw sockets where exact bytes matter.
#include <errno.h>
#include <modbus/modbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libmodbus_peer.h"
#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;
using clk = std::chrono::steady_clock;

// The answer of a second master must come this fast after the first master's bad request
// (the channel's time-out is 2 s); sanitizer builds get more room, still far below 2 s.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int answer_bound_ms = 1000;
#else
constexpr int answer_bound_ms = 100;
#endif

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

int elapsed_ms(clk::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count());
}

// Requests of the first master that no area takes.
struct bad_request {
  const char* what;
  std::string frame;
  bool answered;  // with an exception
};
const bad_request bad_requests[] = {
    {"FC 6 to a served unit (exception 1)", bytes_of({0, 7, 0, 0, 0, 6, 1, 6, 0, 0, 0, 1}), true},
    {"FC 3 beyond the area (exception 2)", bytes_of({0, 7, 0, 0, 0, 6, 1, 3, 0, 50, 0, 1}), true},
    {"a unit nothing serves", bytes_of({0, 7, 0, 0, 0, 6, 2, 3, 0, 0, 0, 1}), false},
    {"protocol id 1", bytes_of({0, 7, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}), false},
    {"FC 3 without its fields", bytes_of({0, 7, 0, 0, 0, 2, 1, 3}), false},
};
const std::string good_request = bytes_of({0, 9, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2});
const std::string good_answer = bytes_of({0, 9, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 0});

class SlaveTurns : public running_project {};

TEST_F(SlaveTurns, TcpRequestThatReachesNoAreaLeavesTheChannelFree) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  libmodbus_master b(port);
  modbus_set_slave(b.ctx, 1);
  modbus_set_response_timeout(b.ctx, 5, 0);
  uint16_t r[2];
  ASSERT_EQ(modbus_read_registers(b.ctx, 0, 2, r), 2) << modbus_strerror(errno);
  const int a = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(a, 0);
  for (const bad_request& c : bad_requests) {
    ASSERT_TRUE(sock_test::send_all(a, c.frame.data(), c.frame.size())) << c.what;
    if (c.answered)
      EXPECT_EQ(sock_test::recv_some(a, 9, 5000).size(), 9u) << c.what;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // taken by the slave meanwhile
    const auto t0 = clk::now();
    EXPECT_EQ(modbus_read_registers(b.ctx, 0, 2, r), 2) << c.what << ": " << modbus_strerror(errno);
    EXPECT_LT(elapsed_ms(t0), answer_bound_ms) << c.what;
  }
  // The first master is still served too.
  ASSERT_TRUE(sock_test::send_all(a, good_request.data(), good_request.size()));
  EXPECT_EQ(sock_test::recv_some(a, good_answer.size(), 5000), good_answer);
  close(a);
}

TEST_F(SlaveTurns, UdpDatagramsThatReachNoAreaLeaveTheChannelFree) {
  const uint16_t port = sock_test::free_udp_port();
  start({tcp_slave(10, port, 1, 0, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  uint16_t pa = 0, pb = 0;
  const int a = sock_test::udp_bind(&pa), b = sock_test::udp_bind(&pb);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        sock_test::udp_send(b, port, good_request.data(), good_request.size());
        return sock_test::udp_recv(b, 200) == good_answer;
      },
      20000));
  auto second_master_answered_fast = [&](const char* what) {
    const auto t0 = clk::now();
    ASSERT_TRUE(sock_test::udp_send(b, port, good_request.data(), good_request.size()));
    EXPECT_EQ(sock_test::udp_recv(b, 5000), good_answer) << what;
    EXPECT_LT(elapsed_ms(t0), answer_bound_ms) << what;
  };
  for (const bad_request& c : bad_requests) {
    ASSERT_TRUE(sock_test::udp_send(a, port, c.frame.data(), c.frame.size())) << c.what;
    if (c.answered)
      EXPECT_EQ(sock_test::udp_recv(a, 5000).size(), 9u) << c.what;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    second_master_answered_fast(c.what);
  }
  // A flood of datagrams for a unit nothing serves does not silence the slave either.
  const std::string unserved = bad_requests[2].frame;
  for (int i = 0; i < 200; ++i) sock_test::udp_send(a, port, unserved.data(), unserved.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  second_master_answered_fast("after 200 datagrams for an unserved unit");
  close(a);
  close(b);
}

// Three masters poll flat out, a fourth every 100 ms: every answer of each comes within the
// bound, as each request is served in its turn (in the order the requests came).
TEST_F(SlaveTurns, MastersAreServedInTheOrderTheirRequestsCame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int bound_ms = 1000;
#else
  constexpr int bound_ms = 200;
#endif
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 8, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int> worst_ms[4] = {0, 0, 0, 0}, answers[4] = {0, 0, 0, 0}, failures{0};
  auto master = [&](int k, int pause_ms) {
    libmodbus_master m(port);
    modbus_set_slave(m.ctx, 1);
    modbus_set_response_timeout(m.ctx, 10, 0);
    uint16_t r[10];
    if (modbus_read_registers(m.ctx, 0, 10, r) != 10) ++failures;  // connected and served once
    ++ready;
    while (ready.load() < 4 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!stop) {
      const auto t0 = clk::now();
      if (modbus_read_registers(m.ctx, 0, 10, r) != 10) {
        ++failures;
        continue;
      }
      const int ms = elapsed_ms(t0);
      if (ms > worst_ms[k]) worst_ms[k] = ms;
      ++answers[k];
      if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  };
  std::vector<std::thread> masters;
  for (int k = 0; k < 3; ++k) masters.emplace_back(master, k, 0);
  masters.emplace_back(master, 3, 100);
  wait_until([&] { return ready.load() == 4 && answers[3].load() >= 30; }, 60000);
  stop = true;
  for (auto& t : masters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answers[3].load(), 30);
  for (int k = 0; k < 4; ++k) {
    EXPECT_GT(answers[k].load(), 0) << "master " << k;
    EXPECT_LT(worst_ms[k].load(), bound_ms) << "master " << k << ", " << answers[k].load() << " answers";
  }
}

// The socket layer's send, except that the first answer to a read (FC 3) is held here until
// the test lets it go.
struct held_send {
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool armed = true, entered = false, released = false;
  static int32_t send(sock_connection* c, const void* data, uint32_t len, uint32_t ignored) {
    const auto* f = static_cast<const uint8_t*>(data);
    std::unique_lock<std::mutex> l(m);
    if (armed && len > 7 && f[7] == 3) {
      armed = false;
      entered = true;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(20), [] { return released; });
    }
    l.unlock();
    return sock_send(c, data, len, ignored);
  }
  static bool wait_entered() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [] { return entered; });
  }
  static void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};
const mb_sock_ops held_send_layer = {sock_open,       sock_adopt,       sock_close,
                                     sock_disconnect, held_send::send,  sock_sendto,
                                     sock_recvfrom,   sock_read_stream, sock_reoffer};

// An answer that is slow to go out holds up no other master: while the area's answer to the
// first master is on its way, the second master's request is checked and answered.
TEST_F(SlaveTurns, AnAnswerSlowToGoOutHoldsUpNoOtherMaster) {
  modbus_set_sock_ops(&held_send_layer);
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int a = sock_test::tcp_connect(port, 2000), b = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sock_test::send_all(a, good_request.data(), good_request.size()));
  ASSERT_TRUE(held_send::wait_entered());
  const bad_request& fc6 = bad_requests[0];
  ASSERT_TRUE(sock_test::send_all(b, fc6.frame.data(), fc6.frame.size()));
  EXPECT_EQ(sock_test::recv_some(b, 9, answer_bound_ms).size(), 9u) << "held up by the other master's answer";
  held_send::release();
  EXPECT_EQ(sock_test::recv_some(a, good_answer.size(), 5000), good_answer);
  close(a);
  close(b);
}

// A master that sends several requests at once gets every answer, in order: the requests
// behind its first wait unread until the first is done.
TEST_F(SlaveTurns, RequestsSentTogetherAreAnsweredInOrder) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int a = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(a, 0);
  std::string all, expected;
  for (int tid = 1; tid <= 5; ++tid) {
    std::string q = good_request, r = good_answer;
    q[1] = r[1] = static_cast<char>(tid);
    all += q;
    expected += r;
  }
  ASSERT_TRUE(sock_test::send_all(a, all.data(), all.size()));
  EXPECT_EQ(sock_test::recv_some(a, expected.size(), 20000), expected);
  close(a);
}

// A peer opens 500 connections and says nothing on any: the table of the slave (8) is full of
// idle connections. A new master is served within a second of connecting all the same: the
// connection idle longest makes room for it.
TEST_F(SlaveTurns, ANewMasterIsServedAtOnceWhenTheTableIsFullOfIdleConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int bound_ms = 3000;
#else
  constexpr int bound_ms = 1000;
#endif
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 8, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  std::vector<int> silent;
  struct closer {
    std::vector<int>& fds;
    ~closer() {
      for (int fd : fds) close(fd);
    }
  } close_them{silent};
  for (int i = 0; i < 500; ++i) {
    const int fd = sock_test::tcp_connect(port, 2000);
    if (fd >= 0) silent.push_back(fd);
  }
  ASSERT_GE(silent.size(), 400u);
  // The table is full (the listener and its 8) and stays so while the last ones are taken.
  ASSERT_TRUE(wait_until([&] { return modbus_channel_count() == 9; }, 20000)) << modbus_channel_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int round = 0; round < 3; ++round) {
    const auto t0 = clk::now();
    const int m = sock_test::tcp_connect(port, bound_ms);
    ASSERT_GE(m, 0) << "round " << round;
    ASSERT_TRUE(sock_test::send_all(m, good_request.data(), good_request.size()));
    EXPECT_EQ(sock_test::recv_some(m, good_answer.size(), 10000), good_answer) << "round " << round;
    EXPECT_LT(elapsed_ms(t0), bound_ms) << "round " << round;
    silent.push_back(m);  // it stays open and idle: the next round's master evicts it or another
  }
  EXPECT_LE(modbus_channel_count(), 9u);
}

// Connections of masters that are between requests are not closed to make room for a new one
// while an idle one can go; a master that is never quiet for long keeps its connection.
TEST_F(SlaveTurns, TheConnectionIdleLongestIsTheOneThatMakesRoom) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 2, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int quiet = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(quiet, 0);
  ASSERT_TRUE(wait_until([&] { return modbus_channel_count() == 2; }, 20000));
  libmodbus_master busy(port);
  modbus_set_slave(busy.ctx, 1);
  uint16_t r[2];
  ASSERT_EQ(modbus_read_registers(busy.ctx, 0, 2, r), 2) << modbus_strerror(errno);
  // A connection that has just come is given a moment for its first request: past it, the
  // quiet one (there since before the busy master's last request) is the one idle longest.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  libmodbus_master newcomer(port);
  modbus_set_slave(newcomer.ctx, 1);
  EXPECT_EQ(modbus_read_registers(newcomer.ctx, 0, 2, r), 2) << modbus_strerror(errno);
  EXPECT_TRUE(sock_test::wait_closed(quiet, 5000));  // the quiet one made room
  EXPECT_EQ(modbus_read_registers(busy.ctx, 0, 2, r), 2) << modbus_strerror(errno);
  close(quiet);
}

// A master that has just connected and not yet sent is not pushed out by the next peer: with
// the table (1) full of it, the newcomer is turned away and the first master is served.
TEST_F(SlaveTurns, AMasterThatHasJustConnectedIsNotPushedOutBeforeItsFirstRequest) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 1, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int first = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_until([&] { return modbus_channel_count() == 2; }, 20000));
  const int second = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(sock_test::wait_closed(second, 5000));  // turned away
  ASSERT_TRUE(sock_test::send_all(first, good_request.data(), good_request.size()));
  EXPECT_EQ(sock_test::recv_some(first, good_answer.size(), 5000), good_answer);
  close(first);
  close(second);
}

// Holds the first ExSys task in a callback, as a long block or a slow cycle would.
int8_t hold_task(uint8_t, uint8_t, uint32_t size, void* data) {
  int ms = 0;
  if (size == sizeof ms) std::memcpy(&ms, data, sizeof ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

TEST_F(SlaveTurns, UdpDatagramOlderThanTheTimeOutIsNotServed) {
  const uint16_t port = sock_test::free_udp_port();
  start({tcp_slave(10, port, 1, 0, 200), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  uint16_t pb = 0;
  const int b = sock_test::udp_bind(&pb);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        sock_test::udp_send(b, port, good_request.data(), good_request.size());
        return sock_test::udp_recv(b, 200) == good_answer;
      },
      20000));
  while (!sock_test::udp_recv(b, 300).empty()) {}
  auto request = [&](int tid) {
    std::string q = good_request;
    q[1] = static_cast<char>(tid);
    ASSERT_TRUE(sock_test::udp_send(b, port, q.data(), q.size()));
  };
  // The area's task is held for 1.5 s: request 1 is handed to it, 2 and 3 wait behind it. When
  // the time-out (200 ms) of 1 ends, 2 is served (it waited 150 ms) and handed to the held task
  // too; when 2's time-out ends, 3 has waited 350 ms and is not served any more; 4 finds the
  // channel free again.
  const int hold_ms = 1500;
  exsys_invoke(0, 250, sizeof hold_ms, &hold_ms, hold_task);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  request(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  request(2);
  request(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  request(4);
  std::set<int> answered;
  for (std::string d; !(d = sock_test::udp_recv(b, 3000)).empty();)
    answered.insert(static_cast<uint8_t>(d[1]));
  EXPECT_EQ(answered, (std::set<int>{1, 2, 4}));
  close(b);
}

// The socket layer's own calls (which never wait), noting the thread that read the latest
// request and, for each answer sent, its function code and whether that thread sent it.
struct noting_layer {
  static inline std::mutex m;
  static inline std::thread::id reader;
  static inline std::vector<std::pair<int, bool>> answers;
  static int32_t read_stream(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t ms) {
    const int32_t got = sock_read_stream(c, buf, n, ms);
    if (got > 0) {
      std::lock_guard<std::mutex> l(m);
      reader = std::this_thread::get_id();
    }
    return got;
  }
  static int32_t send(sock_connection* c, const void* data, uint32_t len, uint32_t ignored) {
    const auto* f = static_cast<const uint8_t*>(data);
    if (len > 7) {
      std::lock_guard<std::mutex> l(m);
      answers.emplace_back(f[7], reader == std::this_thread::get_id());
    }
    return sock_send(c, data, len, ignored);
  }
};
const mb_sock_ops noting_sock_layer = {
    sock_open,          sock_adopt,  sock_close,    sock_disconnect,
    noting_layer::send, sock_sendto, sock_recvfrom, noting_layer::read_stream,
    sock_reoffer,       true};

// A read is answered by the thread that received it while the area's task waits for work, with
// no hand-over to the task; a write, and a read that comes while the task is busy, are answered
// from the area's task once it is free.
TEST_F(SlaveTurns, AReadIsAnsweredWhereItWasReceivedUnlessTheAreasTaskIsBusy) {
  modbus_set_sock_ops(&noting_sock_layer);
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 2000), read_area(11, 1, true, 0, 10), write_area(12, 1, 0, 10)},
        {lnk(1, 10, 1, 11, 1), lnk(2, 10, 1, 12, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int a = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(a, 0);
  // The answer last sent, as (function code, sent by the thread that read the request).
  auto last_answer = [] {
    std::lock_guard<std::mutex> l(noting_layer::m);
    return noting_layer::answers.empty() ? std::pair<int, bool>{0, false} : noting_layer::answers.back();
  };
  // A read that happens to meet the task in its pass goes to the task, as it should: of a few
  // reads, one at least comes while the task waits for work.
  bool answered_here = false;
  for (int i = 0; i < 5 && !answered_here; ++i) {
    ASSERT_TRUE(sock_test::send_all(a, good_request.data(), good_request.size()));
    ASSERT_EQ(sock_test::recv_some(a, good_answer.size(), 5000), good_answer);
    answered_here = last_answer() == std::pair<int, bool>{3, true};
  }
  EXPECT_TRUE(answered_here) << "every read was handed to the area's task";
  const std::string write = bytes_of({0, 10, 0, 0, 0, 9, 1, 16, 0, 0, 0, 1, 2, 0x12, 0x34});
  const std::string write_answer = bytes_of({0, 10, 0, 0, 0, 6, 1, 16, 0, 0, 0, 1});
  ASSERT_TRUE(sock_test::send_all(a, write.data(), write.size()));
  EXPECT_EQ(sock_test::recv_some(a, write_answer.size(), 5000), write_answer);
  EXPECT_EQ(last_answer(), (std::pair<int, bool>{16, false})) << "a write is answered from the area's task";
  const int hold_ms = 300;
  exsys_invoke(0, 250, sizeof hold_ms, &hold_ms, hold_task);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = clk::now();
  ASSERT_TRUE(sock_test::send_all(a, good_request.data(), good_request.size()));
  EXPECT_EQ(sock_test::recv_some(a, good_answer.size(), 5000), good_answer);
  EXPECT_GE(elapsed_ms(t0), 150) << "answered while the area's task was busy";
  EXPECT_EQ(last_answer(), (std::pair<int, bool>{3, false})) << "a read while the task is busy goes to it";
  close(a);
}

// Area X's request never gets a reply (its block names a task the program does not have);
// master B's request to area Y, 50 ms later, waits for the channel's time-out and is served
// as soon as it ends, with no further data from anyone.
TEST_F(SlaveTurns, TheNextMasterIsServedWhenTheBusyTimeOutEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int slack_ms = 1000;
#else
  constexpr int slack_ms = 200;
#endif
  constexpr uint16_t timeout_ms = 1000;
  const uint16_t port = sock_test::free_tcp_port();
  imgb::block lost = read_area(11, 1, true, 0, 10);
  lost.task = 5;  // no such task: the request is handed on and never answered
  start({tcp_slave(10, port, 0, 4, timeout_ms), lost, read_area(12, 2, true, 0, 10)},
        {lnk(1, 10, 1, 11, 1), lnk(2, 10, 1, 12, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const int a = sock_test::tcp_connect(port, 2000), b = sock_test::tcp_connect(port, 2000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string to_x = bytes_of({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2});
  const std::string to_y = bytes_of({0, 2, 0, 0, 0, 6, 2, 3, 0, 0, 0, 2});
  const std::string y_answer = bytes_of({0, 2, 0, 0, 0, 7, 2, 3, 4, 0, 0, 0, 0});
  for (int round = 0; round < 2; ++round) {
    const auto t0 = clk::now();
    ASSERT_TRUE(sock_test::send_all(a, to_x.data(), to_x.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(sock_test::send_all(b, to_y.data(), to_y.size()));
    EXPECT_EQ(sock_test::recv_some(b, y_answer.size(), 10000), y_answer) << "round " << round;
    EXPECT_LT(elapsed_ms(t0), timeout_ms + slack_ms) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms + 100));  // the next round starts idle
  }
  close(a);
  close(b);
}

}  // namespace
