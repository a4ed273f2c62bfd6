// MQTT sessions on the socket layer against a real mosquitto broker (MQTT 3.1, "MQIsdp" level
// 3): connect, subscribe, retained publish, large messages that arrive in pieces, keep-alive,
// the will, reconnection after the broker restarts, a refusing broker and TLS. And against a
// scripted peer on a raw socket: acknowledgements of QoS 1 and 2, packets split and packed
// together, and packets only a broker may receive.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt/connection.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/sock_fixture.h"
#include "broker.h"

namespace {

using namespace sock_test;
using namespace mqtt_test;

struct received {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> msgs;  // topic, payload
  void add(const mqtt_message_data* md) {
    std::lock_guard<std::mutex> l(m);
    msgs.emplace_back(
        std::string(md->topic_name->data, static_cast<size_t>(md->topic_name->length)),
        std::string(reinterpret_cast<const char*>(md->message->payload), md->message->payload_len));
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m);
    return msgs.size();
  }
  std::pair<std::string, std::string> at(size_t i) {
    std::lock_guard<std::mutex> l(m);
    return i < msgs.size() ? msgs[i] : std::pair<std::string, std::string>{};
  }
};
received rx_a, rx_b;
void on_a(mqtt_message_data* md) { rx_a.add(md); }
void on_b(mqtt_message_data* md) { rx_b.add(md); }

std::atomic<int> ups{0}, downs{0};
void on_state(mqtt_connection* c) {
  if (c->client.connected)
    ++ups;
  else
    ++downs;
}

mqtt_string T(const char* s) {
  mqtt_string m;
  m.text = s;
  return m;
}

struct session_fixture : ::testing::Test {
  sock_layer layer;
  broker b;
  mqtt_connect_options opts;
  mqtt_connection* conn = nullptr;

  void SetUp() override {
    ups = 0;
    downs = 0;
    ASSERT_EQ(layer.started, 1);
    ASSERT_EQ(mqtt_init(thread_prio_normal()), 1);
    opts.mqtt_version = 3;
    opts.keep_alive = 60;
    opts.client_id = T("t1");
    opts.username = T("");
    opts.password = T("");
  }
  void TearDown() override {
    mqtt_done();
    event_set(&sys_stop_event);
  }
  bool open(sock_tls* tls = nullptr, uint16_t port = 0, uint32_t command_ms = 3000) {
    sock_descriptor d;
    mqtt_broker_descriptor(port ? port : b.port, "127.0.0.1", &d);
    conn = mqtt_create(&d, tls, &opts, on_state, this, command_ms);
    return conn != nullptr;
  }
  bool wait_up(int n = 1, int ms = 5000) {
    return wait_until([&] { return ups.load() >= n && mqtt_is_connected(conn); }, ms);
  }
  // Subscribes and waits for the broker's answer: true when the filter was granted.
  bool subscribed(const char* filter, mqtt_message_handler h) {
    done_results.clear_all();
    if (mqtt_subscribe(conn, filter, 0, h, record_done, &done_results) != 1) return false;
    return wait_until([&] { return done_results.size() >= 1; }, 10000) && done_results.at(0).second == 0;
  }
  struct results {
    std::mutex m;
    std::vector<std::pair<std::string, int32_t>> v;  // filter, result
    void clear_all() {
      std::lock_guard<std::mutex> l(m);
      v.clear();
    }
    size_t size() {
      std::lock_guard<std::mutex> l(m);
      return v.size();
    }
    std::pair<std::string, int32_t> at(size_t i) {
      std::lock_guard<std::mutex> l(m);
      return i < v.size() ? v[i] : std::pair<std::string, int32_t>{};
    }
  } done_results;
  static void record_done(mqtt_client*, const char* filter, int32_t result, void* ctx) {
    auto* r = static_cast<results*>(ctx);
    std::lock_guard<std::mutex> l(r->m);
    r->v.emplace_back(filter, result);
  }
};

TEST_F(session_fixture, ConnectSubscribeAndRetainedPublish) {
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_up());
  // The broker saw an MQTT 3.1 client with our id, clean session off, keep-alive 60.
  EXPECT_NE(b.log().find("as t1 (p1, c0, k60"), std::string::npos) << b.log();
  EXPECT_EQ(mqtt_init(thread_prio_normal()), 0) << "a second start starts nothing";

  ASSERT_TRUE(subscribed("a/b", on_a));
  ASSERT_TRUE(subscribed("a/#", on_b));
  ASSERT_TRUE(b.pub("a/b", "12.5"));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 1 && rx_b.count() >= 1; }, 20000));
  EXPECT_EQ(rx_a.at(0), (std::pair<std::string, std::string>{"a/b", "12.5"}));
  EXPECT_EQ(rx_b.at(0).second, "12.5");
  sleep_ms(200);
  EXPECT_EQ(rx_a.count(), 1u) << "each matching handler is called once";

  mqtt_message m;
  m.retained = 1;
  m.payload = reinterpret_cast<const uint8_t*>("hello");
  m.payload_len = 5;
  ASSERT_EQ(mqtt_publish(conn, "x/y", &m), 1);
  EXPECT_EQ(b.sub_one("x/y"), "1 hello");

  // A message of 60000 bytes reaches the client in many reads and arrives whole.
  std::string big(60000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(b.dir.file("big.bin")) << big;
  ASSERT_TRUE(b.pub_file("a/b", b.dir.file("big.bin")));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 2; }, 20000));
  EXPECT_EQ(rx_a.at(1).second == big, true) << "length " << rx_a.at(1).second.size();
  EXPECT_EQ(mqtt_destroy(conn), 1);
  EXPECT_EQ(mqtt_destroy(conn), 0) << "a connection no longer listed";
  EXPECT_EQ(mqtt_send_buffer_size() >= 5, true);
}

TEST_F(session_fixture, KeepAliveSendsPingsAndTheSessionStays) {
  ASSERT_TRUE(b.start());
  opts.keep_alive = 2;
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_up());
  sleep_ms(4500);
  std::string log = b.log();
  size_t pings = 0;
  for (size_t at = 0; (at = log.find("Received PINGREQ from t1", at)) != std::string::npos; ++at) ++pings;
  EXPECT_GE(pings, 2u) << log;
  EXPECT_EQ(mqtt_is_connected(conn), 1);
  EXPECT_EQ(downs.load(), 0);
}

TEST_F(session_fixture, NoPingWithoutKeepAlive) {
  ASSERT_TRUE(b.start());
  opts.keep_alive = 0;
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_up());
  sleep_ms(1500);
  EXPECT_EQ(b.log().find("PINGREQ"), std::string::npos);
}

TEST_F(session_fixture, WillIsPublishedWhenTheConnectionIsLostAndTheSessionReturns) {
  ASSERT_TRUE(b.start());
  opts.will_flag = 1;
  opts.will.topic = T("site1/status");
  opts.will.message = T("offline");
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_up());
  peer_process sub;
  auto a = b.client_args("mosquitto_sub");
  a.insert(a.end(), {"-i", "willsub", "-t", "site1/status", "-C", "1", "-W", "30"});
  ASSERT_TRUE(sub.start(a, b.dir.file("will.out")));
  // The will is not retained: the subscriber must be subscribed before the connection drops.
  ASSERT_TRUE(
      wait_until([&] { return b.log().find("Sending SUBACK to willsub") != std::string::npos; }, 20000))
      << b.log();
  {
    // The connection drops without DISCONNECT, as when the network fails.
    mqtt_lock_guard g;
    mqttc_close_session(&conn->client);
  }
  ASSERT_TRUE(wait_until(
      [&] { return read_file(b.dir.file("will.out")).find("offline") != std::string::npos; }, 20000));
  EXPECT_TRUE(wait_until([] { return downs.load() >= 1; }, 20000));
  // The socket layer reconnects after 5 s and the session comes back.
  EXPECT_TRUE(wait_up(2, 9000));
}

TEST_F(session_fixture, ReconnectsAfterTheBrokerRestarts) {
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open());
  ASSERT_TRUE(wait_up());
  ASSERT_TRUE(subscribed("r/t", on_a));
  uint16_t port = b.port;
  b.stop();
  ASSERT_TRUE(wait_until([] { return downs.load() >= 1; }, 20000));
  // After any disconnection both shared buffers are small again.
  EXPECT_EQ(mqtt_send_buffer_size(), 5u);
  EXPECT_EQ(mqtt_read_buffer_size(), 5u);
  ASSERT_TRUE(b.start(port));
  ASSERT_TRUE(wait_up(2, 12000));
  // Handlers survive a reconnection of a session without clean start.
  ASSERT_TRUE(subscribed("r/t", on_a));
  ASSERT_TRUE(b.pub("r/t", "back"));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 1; }, 20000));
  EXPECT_EQ(rx_a.at(0).second, "back");
}

TEST_F(session_fixture, RefusedConnectIsRepeatedAndNeverReported) {
  b.extra = "allow_anonymous false\n";
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open());
  // The socket layer connects again 5 s after a refusal.
  std::string log;
  size_t refusals = 0;
  wait_until(
      [&] {
        log = b.log();
        refusals = 0;
        for (size_t at = 0; (at = log.find("(0, 5)", at)) != std::string::npos; ++at) ++refusals;
        return refusals >= 2;
      },
      20000);
  EXPECT_EQ(ups.load(), 0);
  EXPECT_EQ(mqtt_is_connected(conn), 0);
  EXPECT_GE(refusals, 2u) << "CONNECT is repeated at each new TCP connection\n" << log;
  EXPECT_EQ(log.find("New client connected"), std::string::npos) << log;
}

TEST_F(session_fixture, TlsSession) {
  b.tls = true;
  ASSERT_TRUE(b.start());
  std::string ca = read_file(fixture("sock_ca.pem"));
  sock_tls tls;
  ASSERT_NE(tls_client_context_pem(1, reinterpret_cast<const uint8_t*>(ca.data()),
                                   static_cast<uint32_t>(ca.size()), &tls),
            nullptr);
  ASSERT_TRUE(open(&tls));
  ASSERT_TRUE(wait_up(1, 8000)) << b.log();
  ASSERT_TRUE(subscribed("s/t", on_a));
  std::string big(20000, 'z');
  std::ofstream(b.dir.file("big.bin")) << big;
  ASSERT_TRUE(b.pub_file("s/t", b.dir.file("big.bin")));
  ASSERT_TRUE(b.pub("s/t", "small"));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 2; }, 20000));
  EXPECT_EQ(rx_a.at(0).second.size(), big.size());
  EXPECT_EQ(rx_a.at(1).second, "small");
}

// ---- a scripted peer on a raw socket -----------------------------------------------------------

std::string hex(const std::string& s) {
  std::string o;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    o += b;
  }
  return o;
}

struct scripted : session_fixture {
  int lfd = -1, fd = -1;
  uint16_t lport = 0;
  void accept_session() {
    lfd = tcp_listen(&lport);
    ASSERT_GE(lfd, 0);
    ASSERT_TRUE(open(nullptr, lport));
    fd = tcp_accept(lfd, 5000);
    ASSERT_GE(fd, 0);
    std::string c = recv_some(fd, 2, 3000);
    ASSERT_EQ(c.size(), 2u);
    ASSERT_EQ(static_cast<uint8_t>(c[0]), 0x10);
    recv_some(fd, static_cast<uint8_t>(c[1]), 3000);
    ASSERT_TRUE(send_all(fd, "\x20\x02\x00\x00", 4));
    ASSERT_TRUE(wait_up());
  }
  void TearDown() override {
    close_fd(fd);
    close_fd(lfd);
    session_fixture::TearDown();
  }
};

// Reads the CONNECT of a new connection at the scripted peer; its bytes, empty on time-out.
std::string read_connect(int fd) {
  std::string c = recv_some(fd, 2, 3000);
  if (c.size() != 2 || static_cast<uint8_t>(c[0]) != 0x10) return {};
  return c + recv_some(fd, static_cast<uint8_t>(c[1]), 3000);
}

TEST_F(scripted, SilentBrokerHoldsUpNeitherAnotherSessionNorTheModuleLock) {
  // The scripted peer takes the connection and never answers its CONNECT (time-out 20 s).
  lfd = tcp_listen(&lport);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(open(nullptr, lport, 20000));
  mqtt_connection* silent = conn;
  fd = tcp_accept(lfd, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(read_connect(fd).empty());
  // Meanwhile the module's lock is free and a session with a healthy broker comes up at once.
  tick_timeout probe;
  timeout_start(100, &probe);
  EXPECT_EQ(mqtt_lock_probe(&probe), 0);
  ASSERT_TRUE(b.start());
  uint64_t t0 = now_ms();
  ASSERT_TRUE(open());
  EXPECT_TRUE(wait_up(1, 2000)) << "took " << now_ms() - t0 << " ms";
  EXPECT_LT(now_ms() - t0, 2000u);
  EXPECT_EQ(mqtt_is_connected(silent), 0);
  EXPECT_FALSE(wait_closed(fd, 500)) << "dropped long before its time-out";
}

TEST_F(scripted, SilentBrokerIsDroppedAfterTheCommandTimeOutAndTriedAgain) {
  lfd = tcp_listen(&lport);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(open(nullptr, lport, 1000));
  fd = tcp_accept(lfd, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(read_connect(fd).empty());
  uint64_t t0 = now_ms();
  EXPECT_TRUE(wait_closed(fd, 4000)) << "no CONNACK within the time-out drops the connection";
  EXPECT_GE(now_ms() - t0, 900u);
  EXPECT_TRUE(wait_until([] { return downs.load() >= 1; }, 5000));
  // The socket layer connects again 5 s later and the CONNECT goes out again.
  close_fd(fd);
  fd = tcp_accept(lfd, 9000);
  ASSERT_GE(fd, 0);
  EXPECT_GE(now_ms() - t0, 4500u);
  EXPECT_FALSE(read_connect(fd).empty());
  EXPECT_EQ(ups.load(), 0);
}

TEST_F(scripted, UnansweredSubscribeAndPublishReturnAtOnceAndCloseAfterTheTimeOut) {
  accept_session();
  uint64_t t0 = now_ms();
  EXPECT_EQ(mqtt_subscribe(conn, "f", 0, on_a, record_done, &done_results), 1) << "SUBSCRIBE went out";
  EXPECT_LT(now_ms() - t0, 200u) << "the caller waited for the SUBACK";
  mqtt_message m;
  m.qos = 1;
  m.payload = reinterpret_cast<const uint8_t*>("v");
  m.payload_len = 1;
  t0 = now_ms();
  EXPECT_EQ(mqtt_publish(conn, "p", &m), 1) << "PUBLISH went out";
  EXPECT_LT(now_ms() - t0, 200u) << "the caller waited for the PUBACK";
  std::string got = recv_some(fd, 8 + 8, 3000);
  EXPECT_EQ(hex(got.substr(0, 2)), "8206");
  EXPECT_EQ(hex(got.substr(8, 2)), "3206");
  // No answer within the command time-out (3 s) closes the session, as a lost wait did.
  EXPECT_TRUE(wait_closed(fd, 8000));
  EXPECT_GE(now_ms() - t0, 2800u);
  EXPECT_TRUE(wait_until([] { return downs.load() >= 1; }, 5000));
  ASSERT_EQ(done_results.size(), 1u);
  EXPECT_EQ(done_results.at(0), (std::pair<std::string, int32_t>{"f", -1}));
}

// A broker that reads nothing for a while: the connection fills, QoS 0 publishes return at
// once and wait, the newest per topic; the session stays, and once the broker reads, the
// newest value of every topic arrives (older ones held back are superseded).
TEST_F(scripted, FullConnectionHoldsBackTheNewestPublishPerTopicAndKeepsTheSession) {
  lfd = tcp_listen(&lport);
  ASSERT_GE(lfd, 0);
  int small = 4096;
  ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(open(nullptr, lport));
  fd = tcp_accept(lfd, 5000);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(read_connect(fd).empty());
  ASSERT_TRUE(send_all(fd, "\x20\x02\x00\x00", 4));
  ASSERT_TRUE(wait_up());
  const std::string filler(1000, 'x');
  mqtt_message m;
  m.qos = 0;
  m.payload = reinterpret_cast<const uint8_t*>(filler.data());
  m.payload_len = static_cast<uint32_t>(filler.size());
  constexpr int rounds = 3000;  // 3 MB: far more than the socket holds
  const uint64_t t0 = now_ms();
  for (int i = 0; i < rounds; ++i) ASSERT_EQ(mqtt_publish(conn, "a", &m), 1) << i;
  EXPECT_LT(now_ms() - t0, 2000u) << "publishing waited for the broker";
  for (const char* last : {"last", "b1"}) {
    m.payload = reinterpret_cast<const uint8_t*>(last);
    m.payload_len = static_cast<uint32_t>(std::strlen(last));
    ASSERT_EQ(mqtt_publish(conn, last[0] == 'b' ? "b" : "a", &m), 1);
  }
  sleep_ms(1500);  // the broker still reads nothing
  EXPECT_EQ(mqtt_is_connected(conn), 1);
  // Now it reads: every packet is a whole PUBLISH; the newest of "a" and of "b" come last.
  std::string in;
  std::map<std::string, std::string> newest;
  int publishes = 0;
  const uint64_t end = now_ms() + 15000;
  while (now_ms() < end && !(newest["a"] == "last" && newest["b"] == "b1")) {
    in += recv_some(fd, 65536, 100);
    for (;;) {
      size_t len = 0, at = 1, mult = 1;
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
      ASSERT_EQ(static_cast<uint8_t>(in[0]) & 0xF0, 0x30) << "not a PUBLISH";
      const size_t tl = static_cast<uint8_t>(in[at]) << 8 | static_cast<uint8_t>(in[at + 1]);
      newest[in.substr(at + 2, tl)] = in.substr(at + 2 + tl, len - 2 - tl);
      ++publishes;
      in.erase(0, at + len);
    }
  }
  EXPECT_EQ(newest["a"], "last");
  EXPECT_EQ(newest["b"], "b1");
  EXPECT_LT(publishes, rounds + 2) << "nothing was held back";
  EXPECT_EQ(mqtt_is_connected(conn), 1);
  EXPECT_EQ(downs.load(), 0);
}

TEST_F(scripted, EachSubackEndsTheSubscribeItAnswers) {
  accept_session();
  ASSERT_EQ(mqtt_subscribe(conn, "f1", 0, on_a, record_done, &done_results), 1);
  ASSERT_EQ(mqtt_subscribe(conn, "f2", 0, on_b, record_done, &done_results), 1);
  std::string sub = recv_some(fd, 2 * 9, 3000);
  ASSERT_EQ(sub.size(), 18u);
  // Answered in the other order: f2 granted, f1 refused.
  std::string ack2 = std::string("\x90\x03", 2) + sub.substr(11, 2) + std::string("\x00", 1);
  std::string ack1 = std::string("\x90\x03", 2) + sub.substr(2, 2) + std::string("\x80", 1);
  ASSERT_TRUE(send_all(fd, (ack2 + ack1).data(), 10));
  ASSERT_TRUE(wait_until([&] { return done_results.size() >= 2; }, 5000));
  EXPECT_EQ(done_results.at(0), (std::pair<std::string, int32_t>{"f2", 0}));
  EXPECT_EQ(done_results.at(1), (std::pair<std::string, int32_t>{"f1", -1}));
  // Only the granted filter delivers; a refusal keeps the session.
  ASSERT_TRUE(send_all(fd,
                       "\x30\x05\x00\x02"
                       "f1x"
                       "\x30\x05\x00\x02"
                       "f2y",
                       14));
  ASSERT_TRUE(wait_until([] { return rx_b.count() >= 1; }, 5000));
  sleep_ms(100);
  EXPECT_EQ(rx_a.count(), 0u);
  EXPECT_EQ(rx_b.at(0).second, "y");
  EXPECT_EQ(mqtt_is_connected(conn), 1);
}

TEST_F(scripted, AcknowledgesQos1And2) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "q", on_a);
  }
  // QoS 1 id 7 gets PUBACK 7; QoS 2 id 8 gets PUBREC 8, then PUBREL 8 gets PUBCOMP 8.
  ASSERT_TRUE(send_all(fd, "\x32\x06\x00\x01q\x00\x07X", 8));
  EXPECT_EQ(hex(recv_some(fd, 4, 3000)), "40020007");
  ASSERT_TRUE(send_all(fd, "\x34\x06\x00\x01q\x00\x08Y", 8));
  EXPECT_EQ(hex(recv_some(fd, 4, 3000)), "50020008");
  ASSERT_TRUE(send_all(fd, "\x62\x02\x00\x08", 4));
  EXPECT_EQ(hex(recv_some(fd, 4, 3000)), "70020008");
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 2; }, 20000));
  EXPECT_EQ(rx_a.at(1).second, "Y");
}

TEST_F(scripted, PacketsSplitAndPackedTogetherAreAllDelivered) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "t", on_a);
  }
  // One PUBLISH in two writes 100 ms apart: no half packet is taken for a whole one.
  ASSERT_TRUE(send_all(fd, "\x30\x07\x00\x01t", 5));
  sleep_ms(100);
  ASSERT_TRUE(send_all(fd, "abcd", 4));
  // Three PUBLISHes in one write, the last one's length field split from its type byte.
  std::string three = std::string("\x30\x04\x00\x01t1", 6) + std::string("\x30\x04\x00\x01t2", 6) + "\x30";
  ASSERT_TRUE(send_all(fd, three.data(), three.size()));
  sleep_ms(100);
  ASSERT_TRUE(send_all(fd, "\x04\x00\x01t3", 5));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 4; }, 20000));
  EXPECT_EQ(rx_a.at(0).second, "abcd");
  EXPECT_EQ(rx_a.at(1).second, "1");
  EXPECT_EQ(rx_a.at(2).second, "2");
  EXPECT_EQ(rx_a.at(3).second, "3");
  EXPECT_EQ(mqtt_is_connected(conn), 1);
}

TEST_F(scripted, PacketBehindAReservedTypeIsHandledWithoutFurtherData) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "t", on_a);
  }
  // A packet of type 0 (ignored) and a PUBLISH in one write: nothing else ever follows.
  ASSERT_TRUE(send_all(fd, "\x00\x00\x30\x04\x00\x01tz", 8));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 1; }, 3000));
  EXPECT_EQ(rx_a.at(0).second, "z");
}

// A PUBLISH on "t" 10 bytes larger than the client holds.
std::string oversized_publish() {
  uint8_t head[5];
  head[0] = 0x30;
  int32_t rem = mqtt_max_packet + 10;
  int32_t n = mqtt_encode_length(head + 1, rem);
  std::string big(reinterpret_cast<char*>(head), static_cast<size_t>(1 + n));
  big += std::string("\x00\x01t", 3);
  big += std::string(static_cast<size_t>(rem - 3), 'x');
  return big;
}

TEST_F(scripted, OversizedPacketIsSkippedAndTheSessionKept) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "t", on_a);
  }
  // Announces more than the client holds; its bytes are dropped, the next packet is read.
  std::string big = oversized_publish();
  big += std::string("\x30\x04\x00\x01tk", 6);
  ASSERT_TRUE(send_all(fd, big.data(), big.size()));
  ASSERT_TRUE(wait_until([] { return rx_a.count() >= 1; }, 20000));
  EXPECT_EQ(rx_a.at(0).second, "k");
  EXPECT_EQ(mqtt_is_connected(conn), 1);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A broker that floods QoS 0 publishes and never answers the SUBSCRIBE: the session is closed
// at the command time-out, and the log says so with the reason, once, also when it happens
// again on the next connection.
TEST_F(scripted, FloodingBrokerThatNeverAnswersIsClosedWithOneLineSayingWhy) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "t", on_a);
  }
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += std::string("\x30\xA3\x1F\x00\x01t", 6) + std::string(4000, 'p');
  testing::internal::CaptureStdout();
  uint64_t flooded = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // The socket layer connects again 5 s later; the session comes up and subscribes.
      close_fd(fd);
      fd = tcp_accept(lfd, 9000);
      ASSERT_GE(fd, 0);
      ASSERT_FALSE(read_connect(fd).empty());
      ASSERT_TRUE(send_all(fd, "\x20\x02\x00\x00", 4));
      ASSERT_TRUE(wait_until([&] { return mqtt_is_connected(conn) == 1; }, 5000));
    }
    ASSERT_EQ(mqtt_subscribe(conn, "t", 0, on_a, record_done, &done_results), 1);
    const uint64_t t0 = now_ms();
    bool closed = false;
    while (!closed && now_ms() - t0 < 8000) {
      closed = !send_all(fd, burst.data(), burst.size());
      if (!closed) flooded += burst.size();
    }
    EXPECT_TRUE(closed || wait_closed(fd, 2000)) << "still open after " << now_ms() - t0 << " ms";
    EXPECT_GE(now_ms() - t0, 2500u);
  }
  sleep_ms(100);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GT(flooded, 10u << 20) << "the flood did not flow";
  EXPECT_GT(rx_a.count(), 1000u);
  const std::string line =
      "MQTT session with 127.0.0.1 " + std::to_string(lport) + " closed: no SUBACK within 3000 ms";
  EXPECT_EQ(count_of(out, line), 1u) << out;
  EXPECT_EQ(count_of(out, "MQTT session with"), 1u) << out;
}

// Oversized packets keep the session; the line about them comes once in a while, not for each.
TEST_F(scripted, OversizedPacketsAreSaidOnceInAWhile) {
  accept_session();
  {
    mqtt_lock_guard g;
    mqttc_set_message_handler(&conn->client, "t", on_a);
  }
  const std::string big = oversized_publish();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_all(fd, big.data(), big.size()));
  ASSERT_TRUE(send_all(fd, "\x30\x04\x00\x01tk", 6));
  const bool got = wait_until([] { return rx_a.count() >= 1; }, 20000);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(rx_a.at(0).second, "k");
  EXPECT_EQ(mqtt_is_connected(conn), 1);
  EXPECT_EQ(count_of(out, "MQTT packet of " + std::to_string(big.size()) + " bytes dropped"), 1u) << out;
}

TEST_F(scripted, PacketsOnlyABrokerReceivesCloseTheSession) {
  accept_session();
  ASSERT_TRUE(send_all(fd, "\xC0\x00", 2));  // PINGREQ
  EXPECT_TRUE(wait_closed(fd, 3000));
  EXPECT_TRUE(wait_until([] { return downs.load() >= 1; }, 20000));
  EXPECT_EQ(mqtt_is_connected(conn), 0);
}

TEST_F(scripted, DisconnectSendsItsPacketThenDrops) {
  accept_session();
  uint64_t t0 = now_ms();
  std::thread th([&] { mqtt_destroy(conn); });
  EXPECT_EQ(hex(recv_some(fd, 2, 3000)), "e000");
  EXPECT_TRUE(wait_closed(fd, 3000));
  th.join();
  EXPECT_GE(now_ms() - t0, 90u);
}

TEST_F(scripted, ConnackRefusalIsTheConnectResult) {
  lfd = tcp_listen(&lport);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(open(nullptr, lport));
  fd = tcp_accept(lfd, 5000);
  ASSERT_GE(fd, 0);
  std::string c = recv_some(fd, 20, 3000);
  ASSERT_TRUE(send_all(fd, "\x20\x02\x00\x05", 4));
  EXPECT_TRUE(wait_closed(fd, 3000)) << "a refused session drops its connection";
  EXPECT_EQ(ups.load(), 0);
}

TEST_F(scripted, UnansweredPingClosesTheSessionAfterTheKeepAlive) {
  opts.keep_alive = 1;
  accept_session();
  // Idle: the first PINGREQ comes within a third of K after the last packet.
  uint64_t t0 = now_ms();
  EXPECT_EQ(hex(recv_some(fd, 2, 2000)), "c000");
  // Never answered: the session is closed K seconds after that first PINGREQ.
  EXPECT_TRUE(wait_closed(fd, 3000));
  uint64_t took = now_ms() - t0;
  EXPECT_GE(took, 900u);
  EXPECT_LE(took, 3000u);
  EXPECT_TRUE(wait_until([] { return downs.load() >= 1; }, 20000));
}

TEST_F(scripted, AnsweredPingsKeepTheSession) {
  opts.keep_alive = 1;
  accept_session();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(hex(recv_some(fd, 2, 2000)), "c000") << i;
    ASSERT_TRUE(send_all(fd, "\xD0\x00", 2));
  }
  EXPECT_EQ(mqtt_is_connected(conn), 1);
  EXPECT_EQ(downs.load(), 0);
}

TEST_F(scripted, PacketIdentifiersWrapPastZero) {
  accept_session();
  {
    mqtt_lock_guard g;
    conn->client.next_id = 65534;
  }
  const char* want[] = {"ffff", "0001", "0002"};
  for (const char* w : want) {
    std::atomic<int> r{-5};
    std::thread th([&] { r = mqtt_subscribe(conn, "f", 0, on_a); });
    std::string head = recv_some(fd, 2, 3000);
    ASSERT_EQ(hex(head), "8206");
    std::string body = recv_some(fd, 6, 3000);
    ASSERT_EQ(body.size(), 6u);
    EXPECT_EQ(hex(body.substr(0, 2)), w);
    std::string ack = std::string("\x90\x03", 2) + body.substr(0, 2) + std::string("\x00", 1);
    ASSERT_TRUE(send_all(fd, ack.data(), ack.size()));
    th.join();
    EXPECT_EQ(r.load(), 1);
  }
}

}  // namespace
