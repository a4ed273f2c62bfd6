// The runtime binary with an echo project (a subscriber on topic "in" feeds a publisher on
// "out", both on a group connected to mosquitto) measured from outside: a broker that accepts
// TCP and never answers, on a group of its own, holds up neither the healthy group's round trip
// nor the tuning port; a burst on the subscribed topic ends with its last value and costs no
// flood of log lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <chrono>
#include <string>
#include <thread>

#include "host/runtime_harness.h"
#include "host/tuning_support.h"
#include "mqtt/blocks.h"
#include "platform/sock_peer.h"
#include "broker.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using imgb::text;
using imgb::u16;
using imgb::u8;
using clock_type = std::chrono::steady_clock;

// A broker that accepts every connection, reads what comes and never answers.
struct silent_broker {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<int> connects{0};
  std::atomic<int> connect_packets{0};  // connections on which a CONNECT arrived
  std::atomic<bool> stop{false};
  std::thread th;

  bool start() {
    lfd = sock_test::tcp_listen(&port);
    if (lfd < 0) return false;
    th = std::thread([this] {
      std::vector<std::pair<int, bool>> fds;  // socket, first byte seen
      while (!stop) {
        int fd = sock_test::tcp_accept(lfd, 100);
        if (fd >= 0) {
          ++connects;
          fds.emplace_back(fd, false);
        }
        for (auto& [f, seen] : fds) {
          std::string s = sock_test::recv_some(f, seen ? 4096 : 1, 1);
          if (!seen && !s.empty()) {
            seen = true;
            if (static_cast<uint8_t>(s[0]) == 0x10) ++connect_packets;
          }
        }
      }
      for (auto& fs : fds) sock_test::close_fd(fs.first);
    });
    return true;
  }
  ~silent_broker() {
    stop = true;
    if (th.joinable()) th.join();
    sock_test::close_fd(lfd);
  }
};

imgb::block group(uint16_t id, uint16_t port, const std::string& client_id, uint16_t timeout_ms) {
  return {fb_mqtt_group_code,
          0,
          id,
          0,
          {text("127.0.0.1"), u16(port), text(client_id), text(""), text(""), u16(60), u16(timeout_ms), u8(0),
           u16(0), text(""), text(""), text("")}};
}

// The echo project on the healthy broker, and a group on the silent one when it is given.
mvtune::bytes echo_project(uint16_t healthy_port, uint16_t silent_port, uint16_t task_ms) {
  imgb::image img;
  img.target = imgb::target_info{};
  std::vector<imgb::block> blocks = {
      imgb::system_block(1, 100),
      imgb::task_block(2, task_ms),
      group(20, healthy_port, "healthy", 3000),
      {fb_mqtt_sub_value_code, 0, 21, 0, {text("in"), u8(vt_int), u16(0), u8(0)}},
      {fb_mqtt_pub_value_code, 0, 22, 0, {text("out"), u8(0)}}};
  if (silent_port) blocks.push_back(group(10, silent_port, "silent", 20000));
  img.blocks(blocks);
  img.links({{.id = 1, .src = 20, .src_out = 1, .dst = 21, .dst_in = 1},
             {.id = 2, .src = 20, .src_out = 1, .dst = 22, .dst_in = 1},
             {.id = 3, .src = 21, .src_out = 1, .dst = 22, .dst_in = 2}});
  img.params({imgb::param_uint(1, 1, 1, 1)});  // log level: errors
  return img.bytes();
}

struct echo : ::testing::Test {
  mqtt_test::broker b;
  mqtt_raw::client watcher;  // subscribed to "out"
  mqtt_raw::client sender;
  std::unique_ptr<tuning_test::runtime_in_folder> rf;

  void start(uint16_t silent_port, uint16_t task_ms = 10) {
    ASSERT_TRUE(b.start());
    mvtune::bytes image = echo_project(b.port, silent_port, task_ms);
    rf = std::make_unique<tuning_test::runtime_in_folder>(&image);
    ASSERT_TRUE(rf->started()) << rf->rt->output();
    ASSERT_TRUE(watcher.connect(b.port, "watcher"));
    ASSERT_TRUE(watcher.subscribe("out"));
    ASSERT_TRUE(sender.connect(b.port, "sender"));
  }
  bool healthy_subscribed(int ms) {
    return sock_test::wait_until(
        [&] { return b.log().find("Received SUBSCRIBE from healthy") != std::string::npos; }, ms);
  }
  // Publishes value on "in" and waits for the runtime's echo on "out"; the time it took.
  std::chrono::milliseconds round_trip(int value, int limit_ms = 3000) {
    const auto t0 = clock_type::now();
    const std::string want = std::to_string(value);
    if (!sender.publish("in", want)) return -1ms;
    mqtt_raw::message m;
    while (watcher.next(&m, limit_ms)) {
      if (m.topic == "out" && m.payload == want)
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
      if (clock_type::now() - t0 > std::chrono::milliseconds(limit_ms)) break;
    }
    return -1ms;
  }
};

TEST_F(echo, SilentBrokerBesideAHealthyOneStallsNeitherRoundTripNorTuningStatus) {
  silent_broker silent;
  ASSERT_TRUE(silent.start());
  start(silent.port);
  if (HasFatalFailure()) return;
  // The silent group's CONNECT is out: from now on it waits up to 20 s for a CONNACK.
  ASSERT_TRUE(sock_test::wait_until([&] { return silent.connect_packets.load() >= 1; }, 20000));
  const auto waiting_since = clock_type::now();
  ASSERT_TRUE(healthy_subscribed(5000)) << "the healthy group did not come up beside the silent one\n"
                                        << b.log();
  sock_test::sleep_ms(100);  // the subscription's SUBACK reaches the runtime
  for (int i = 1; i <= 5; ++i) {
    const auto took = round_trip(100 + i);
    EXPECT_GE(took.count(), 0) << "no echo of " << 100 + i;
    EXPECT_LT(took.count(), 200) << "round trip " << i;
  }
  mvtune::client c;
  ASSERT_TRUE(c.connect("127.0.0.1", rf->port(), 3000));
  for (int i = 0; i < 5; ++i) {
    mvtune::runtime_status s;
    const auto t0 = clock_type::now();
    ASSERT_EQ(c.status(&s), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    EXPECT_LT(took.count(), 200) << "tuning status " << i;
  }
  // All of it was measured while the silent group was still waiting for its CONNACK.
  EXPECT_LT(clock_type::now() - waiting_since, 19s);
  EXPECT_EQ(silent.connects.load(), 1)
      << "the silent broker's connection was not dropped before its time-out";
  EXPECT_EQ(rf->rt->output().find("bloked"), std::string::npos) << rf->rt->output();
}

TEST_F(echo, BurstOnASubscribedTopicEndsOnItsLastValueWithFewLogLines) {
  start(0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(healthy_subscribed(20000)) << b.log();
  ASSERT_GE(round_trip(7, 10000).count(), 0) << "the echo does not work";
  const size_t log_before = rf->rt->output().size();
  constexpr int count = 2000;
  std::string burst;
  for (int i = 1; i <= count; ++i) burst += mqtt_raw::publish_packet("in", std::to_string(i));
  ASSERT_TRUE(sender.send_all(burst));
  // The echo ends on the burst's last value and stays there.
  std::string last;
  mqtt_raw::message m;
  const auto end = clock_type::now() + 20s;
  while (last != std::to_string(count) && clock_type::now() < end)
    if (watcher.next(&m, 1000) && m.topic == "out") last = m.payload;
  while (watcher.next(&m, 500))
    if (m.topic == "out") last = m.payload;
  EXPECT_EQ(last, std::to_string(count));
  const std::string after = rf->rt->output().substr(log_before);
  size_t lines = 0;
  for (char ch : after) lines += ch == '\n';
  EXPECT_LE(lines, 3u) << after.substr(0, 2000);
}

// ---- a slow but live broker

// A broker on a small receive buffer that reads about 20 kB/s: it answers CONNECT and PINGREQ,
// counts the sessions opened (CONNECT packets) and the PUBLISH packets, and keeps the newest
// payload per topic.
struct slow_broker {
  int lfd = -1;
  uint16_t port = 0;
  std::atomic<int> sessions{0};
  std::atomic<int> pings{0};
  std::atomic<long> publishes{0};
  std::atomic<int64_t> last_publish_ms{0};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::map<std::string, std::string> newest;
  std::thread th;

  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
        .count();
  }
  bool start() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) return false;
    int small = 4096, one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    th = std::thread([this] { run(); });
    return true;
  }
  // One connection at a time; a new one replaces the old.
  void run() {
    int fd = -1;
    std::string in;
    while (!stop) {
      int nfd = sock_test::tcp_accept(lfd, fd < 0 ? 100 : 0);
      if (nfd >= 0) {
        sock_test::close_fd(fd);
        fd = nfd;
        in.clear();
      }
      if (fd < 0) continue;
      std::this_thread::sleep_for(10ms);
      char buf[200];  // 200 bytes every 10 ms: 20 kB/s
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
        sock_test::close_fd(fd);
        fd = -1;
        continue;
      }
      if (n > 0) in.append(buf, static_cast<size_t>(n));
      for (;;) {  // every whole packet
        size_t len = 0, at = 1;
        uint32_t mult = 1;
        bool whole = false;
        while (at < in.size() && at <= 4) {
          const uint8_t b = static_cast<uint8_t>(in[at++]);
          len += (b & 0x7F) * mult;
          mult *= 128;
          if (!(b & 0x80)) {
            whole = in.size() >= at + len;
            break;
          }
        }
        if (!whole) break;
        const uint8_t type = static_cast<uint8_t>(in[0]) >> 4;
        const std::string body = in.substr(at, len);
        in.erase(0, at + len);
        if (type == 1) {
          ++sessions;
          sock_test::send_all(fd, "\x20\x02\x00\x00", 4);
        } else if (type == 12) {
          ++pings;
          sock_test::send_all(fd, "\xD0\x00", 2);
        } else if (type == 3 && body.size() >= 2) {
          const size_t tl = static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]);
          std::lock_guard<std::mutex> g(m);
          newest[body.substr(2, tl)] = body.substr(2 + tl);
          ++publishes;
          last_publish_ms = now_ms();
        }
      }
    }
    sock_test::close_fd(fd);
  }
  std::string value_of(const std::string& topic) {
    std::lock_guard<std::mutex> g(m);
    auto it = newest.find(topic);
    return it == newest.end() ? std::string() : it->second;
  }
  ~slow_broker() {
    stop = true;
    if (th.joinable()) th.join();
    sock_test::close_fd(lfd);
  }
};

// 20 publishers of a sine that changes in every run of a 1 ms task, on one group to the slow
// broker (keep-alive 10 s, command time-out 3000 ms).
mvtune::bytes many_publishers_project(uint16_t port) {
  imgb::image img;
  img.target = imgb::target_info{};
  std::vector<imgb::block> blocks = {imgb::system_block(1, 100),
                                     imgb::task_block(2, 1),
                                     {.type = 0x2d, .task = 0, .id = 5, .period = 0},   // clock
                                     {.type = 0x0e, .task = 0, .id = 3, .period = 0},   // clock >= 0
                                     {.type = 0x08, .task = 0, .id = 4, .period = 0}};  // sine
  blocks.push_back({fb_mqtt_group_code,
                    0,
                    20,
                    0,
                    {text("127.0.0.1"), u16(port), text("slow"), text(""), text(""), u16(10), u16(3000),
                     u8(0), u16(0), text(""), text(""), text("")}});
  std::vector<imgb::link> links = {{.id = 1, .src = 3, .src_out = 1, .dst = 4, .dst_in = 1},
                                   {.id = 2, .src = 5, .src_out = 1, .dst = 3, .dst_in = 1}};
  for (uint16_t i = 0; i < 20; ++i) {
    blocks.push_back(
        {fb_mqtt_pub_value_code, 0, uint16_t(30 + i), 0, {text("p" + std::to_string(i)), u8(0)}});
    links.push_back(
        {.id = uint16_t(10 + 2 * i), .src = 20, .src_out = 1, .dst = uint16_t(30 + i), .dst_in = 1});
    links.push_back(
        {.id = uint16_t(11 + 2 * i), .src = 4, .src_out = 1, .dst = uint16_t(30 + i), .dst_in = 2});
  }
  img.blocks(blocks);
  img.links(links);
  img.params({imgb::param_uint(1, 1, 1, 1), imgb::param_float(2, 3, 1, 0.0f),
              imgb::param_float(3, 3, 2, 0.0f), imgb::param_float(4, 4, 1, 1000.0f),
              imgb::param_uint(5, 4, 2, 10000), imgb::param_float(6, 4, 3, 0.0f)});
  return img.bytes();
}

// While the socket to the broker is full, the publishers' values wait (the newest of each is
// sent once there is room) instead of ending the session: one session for the whole run, and
// the values keep coming.
TEST(SlowBroker, KeepsItsSessionWhilePublishersOutrunIt) {
  slow_broker sb;
  ASSERT_TRUE(sb.start());
  const mvtune::bytes image = many_publishers_project(sb.port);
  tuning_test::runtime_in_folder rf(&image);
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  ASSERT_TRUE(sock_test::wait_until([&] { return sb.sessions.load() >= 1; }, 10000)) << rf.rt->output();
  std::set<std::string> seen;  // values of p0 over the run
  const auto end = clock_type::now() + 40s;
  while (clock_type::now() < end) {
    std::this_thread::sleep_for(500ms);
    seen.insert(sb.value_of("p0"));
  }
  EXPECT_EQ(sb.sessions.load(), 1) << "sessions opened in 40 s\n" << rf.rt->output().substr(0, 4000);
  EXPECT_GE(sb.pings.load(), 3) << "the keep-alive was not kept";
  EXPECT_LT(slow_broker::now_ms() - sb.last_publish_ms.load(), 2000) << "publishing stopped";
  EXPECT_GE(seen.size(), 10u) << "the values of one publisher did not move on";
  std::printf("sessions %d, publishes %ld, pings %d, values of p0 seen %zu\n", sb.sessions.load(),
              sb.publishes.load(), sb.pings.load(), seen.size());
}

}  // namespace
