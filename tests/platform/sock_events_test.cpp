// Socket events: which thread runs the callbacks and with which locks, their order, API calls
// from inside callbacks, fairness between connections, and an event queue that runs full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>

#include "platform/sock_fixture.h"

namespace {

using namespace sock_test;

// A UDP socket whose callback blocks the event thread until released: lets a test make events
// pile up behind it.
struct event_thread_blocker {
  recorder rec;
  sock_connection* u = nullptr;
  int peer = -1;
  uint16_t port = 0;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  bool armed = true;
  std::function<void()> after_release;  // runs in the event thread once released

  event_thread_blocker() {
    rec.on_event = [this](sock_connection* c, sock_event* ev, recorded_event&) {
      if (ev->code != SOCK_EV_DATA) return;
      uint8_t buf[64];
      uint32_t len = sizeof buf;
      sock_recv(c, buf, &len, 0);
      if (!armed) return;
      armed = false;
      entered.set_value();
      released.wait();
      if (after_release) after_release();
    };
    port = free_udp_port();
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, port, "127.0.0.1", nullptr, 0, &recorder::callback,
                         &rec, &d);
    u = sock_open(&d, nullptr);
    uint16_t pp = 0;
    peer = udp_bind(&pp);
  }
  ~event_thread_blocker() { close_fd(peer); }
  // Blocks the event thread; returns once its callback is running.
  bool block() {
    udp_send(peer, port, "b", 1);
    return entered.get_future().wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  }
  void unblock() { release.set_value(); }
};

// A listener with direct callbacks whose accepts adopt into srec (direct delivery for the new
// connection too), and one plain peer connected to it and adopted: returns the peer's socket,
// or -1 after failing the test.
int direct_listener_and_peer(recorder* lrec, recorder* srec, std::vector<sock_connection*>* adopted,
                             std::mutex* mu) {
  lrec->on_event = adopt_into(srec, adopted, mu, SOCK_ROLE_SERVER, true);
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, lrec);
  sock_set_direct_callback(1, &ld);
  if (sock_open(&ld, nullptr) == nullptr) {
    ADD_FAILURE() << "the listener did not open";
    return -1;
  }
  int a = tcp_connect(port, 10000);
  if (a < 0) {
    ADD_FAILURE() << "the peer did not connect";
    return -1;
  }
  if (!wait_until(
          [&] {
            std::lock_guard<std::mutex> g(*mu);
            return adopted->size() == 1;
          },
          15000)) {
    ADD_FAILURE() << "the connection was not adopted";
    close_fd(a);
    return -1;
  }
  return a;
}

TEST(SockEvents, CallbacksRunInTheEventThreadHoldingCallbackLockOnly) {
  recorder lrec, srec, crec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  std::atomic<int> probe_in_callback{-1}, send_from_other_thread{-2};
  sock_layer layer;
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  sock_connection* client = nullptr;
  srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    // Another thread cannot take mutexCallCB now ...
    probe_in_callback = std::async(std::launch::async, [] {
                          tick_timeout t;
                          timeout_start(50, &t);
                          return sock_lock_probe(&t);
                        }).get();
    // ... but mutexSocket is free: a send from another thread goes through at once.
    send_from_other_thread = std::async(std::launch::async, [&] { return sock_send(c, "pong", 4, 0); }).get();
  };
  crec.on_event = read_data;
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  ASSERT_NE(sock_open(&ld, nullptr), nullptr);
  sock_descriptor cd = tcp_client(port, &crec);
  client = sock_open(&cd, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 10000));
  testing::internal::CaptureStdout();
  ASSERT_EQ(sock_send(client, "ping", 4, 0), 4);
  ASSERT_TRUE(srec.wait_count(SOCK_EV_DATA, 1, 10000));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(probe_in_callback.load(), 1);
  EXPECT_NE(out.find("Error: bloked \"mutexCallCB\"\n"), std::string::npos) << out;
  EXPECT_EQ(send_from_other_thread.load(), 4);
  EXPECT_TRUE(wait_until([&] { return crec.all_data(client) == "pong"; }, 10000));
  // Every callback of every connection ran in one thread, not the test's.
  std::set<std::thread::id> threads;
  for (auto* r : {&lrec, &srec, &crec})
    for (auto& e : r->snapshot()) threads.insert(e.thread);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // Outside callbacks both locks are free.
  tick_timeout t;
  timeout_start(100, &t);
  EXPECT_EQ(sock_lock_probe(&t), 0);
}

TEST(SockEvents, AcceptedPeerGoneGivesDisconnectedThenPeerGoneAndFreesTheRecord) {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  std::atomic<sock_connection*> opened{nullptr};
  sock_layer layer;
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  // A callback may close its own connection and open another from inside the event thread.
  srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    if (e.data == "close") {
      sock_close(c);
      sock_descriptor d;
      sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, 0, "127.0.0.1", nullptr, 0, nullptr, nullptr, &d);
      opened = sock_open(&d, nullptr);
    }
  };
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  sock_connection* l = sock_open(&ld, nullptr);
  ASSERT_NE(l, nullptr);
  uint16_t my_port = 0;
  int a = tcp_connect(port, 10000);
  ASSERT_GE(a, 0);
  {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(a, reinterpret_cast<sockaddr*>(&me), &len);
    my_port = ntohs(me.sin_port);
  }
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return adopted.size() == 1;
      },
      10000));
  sock_connection* s = adopted[0];
  close_fd(a);
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_PEER_GONE, 1, 10000));
  // 32 on the connection came first, then 2 on the listener with the peer's address.
  ASSERT_EQ(srec.count(SOCK_EV_DISCONNECTED, s), 1u);
  uint64_t disconnected_at = 0, gone_at = 0;
  for (auto& e : srec.snapshot())
    if (e.code == SOCK_EV_DISCONNECTED) disconnected_at = e.seq;
  for (auto& e : lrec.snapshot()) {
    if (e.code != SOCK_EV_PEER_GONE) continue;
    gone_at = e.seq;
    EXPECT_EQ(sockaddr_port(&e.address), my_port);
  }
  EXPECT_LT(disconnected_at, gone_at);
  EXPECT_EQ(sock_get_status(s).socket, 0);  // freed by the layer after the disconnected event

  // The callback closes its own connection and opens a datagram socket.
  int b = tcp_connect(port, 10000);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return adopted.size() == 2;
      },
      10000));
  ASSERT_TRUE(send_all(b, "close", 5));
  EXPECT_TRUE(wait_closed(b, 10000));
  ASSERT_TRUE(wait_until([&] { return opened.load() != nullptr; }, 10000));
  EXPECT_GT(sock_get_status(opened.load()).socket, 0);
  close_fd(b);
}

TEST(SockEvents, ConnectedComesBeforeDataFromAPeerThatSpeaksFirst) {
  event_thread_blocker blocker;
  recorder crec;
  sock_layer layer;
  ASSERT_NE(blocker.u, nullptr);
  crec.on_event = read_data;
  uint16_t port = 0;
  int lfd = tcp_listen(&port);
  ASSERT_TRUE(blocker.block());  // both events are pending before the event thread sees them
  sock_descriptor cd = tcp_client(port, &crec);
  sock_connection* c = sock_open(&cd, nullptr);
  int peer = tcp_accept(lfd, 10000);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(send_all(peer, "hello", 5));
  ASSERT_TRUE(wait_until([&] { return sock_get_status(c).has_rx && sock_get_status(c).connected; }, 10000));
  sleep_ms(100);
  blocker.unblock();
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DATA, 1, 10000));
  auto ev = crec.snapshot();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].code, SOCK_EV_CONNECTED);
  EXPECT_EQ(ev[1].code, SOCK_EV_DATA);
  EXPECT_EQ(crec.all_data(), "hello");
  close_fd(peer);
  close_fd(lfd);
}

TEST(SockEvents, BlocksThatArrivedTogetherAreOfferedOneAfterAnother) {
  event_thread_blocker blocker;
  recorder crec;
  std::vector<uint32_t> values;
  sock_layer layer;
  crec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    values.push_back(ev->value);
    uint8_t buf[2048];
    uint32_t len = sizeof buf;
    int32_t n = sock_recv(c, buf, &len, 0);  // one block per event
    if (n > 0) e.data.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  };
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec));
  sock_connection* c = t.client;
  const int peer = t.peer;
  ASSERT_TRUE(blocker.block());
  const std::string chunks[] = {"abc", "defgh", "ij"};
  size_t queued = 0;
  for (const auto& s : chunks) {
    ASSERT_TRUE(send_all(peer, s.data(), s.size()));
    ++queued;  // separate reads: each block is queued before the next is sent
    ASSERT_TRUE(wait_until([&] { return queue_count(c->rx) >= queued; }, 10000)) << queued;
  }
  blocker.unblock();
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DATA, 3, 10000));
  EXPECT_EQ(crec.all_data(c), "abcdefghij");
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values[0], 3u);  // the first event carries the oldest block's length
  EXPECT_EQ(values[1], 5u);
  EXPECT_EQ(values[2], 2u);
}

TEST(SockEvents, AFloodedConnectionDoesNotStarveTheOthers) {
  recorder greedy, fair;
  std::atomic<int> greedy_calls{0};
  // Reads one block per call, slower than the data comes: with data always waiting, its data
  // event is re-armed after every call.
  greedy.on_event = [&](sock_connection* c, sock_event* ev, recorded_event&) {
    if (ev->code != SOCK_EV_DATA) return;
    ++greedy_calls;
    sleep_ms(2);
    uint8_t buf[2048];
    uint32_t len = sizeof buf;
    sock_recv(c, buf, &len, 0);
  };
  fair.on_event = read_data;
  sock_layer layer;
  client_and_peer gt, ft;
  ASSERT_TRUE(gt.connect(&greedy));
  ASSERT_TRUE(ft.connect(&fair));
  sock_connection* f = ft.client;
  const int gpeer = gt.peer, fpeer = ft.peer;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::string chunk(700, 'f');
    while (flooding && send_all(gpeer, chunk.data(), chunk.size())) {}
  });
  ASSERT_TRUE(wait_until([&] { return greedy_calls > 100; }, 10000));
  for (int i = 0; i < 5; ++i) {
    std::string msg = "message " + std::to_string(i) + ";";
    uint64_t sent = now_ms();
    ASSERT_TRUE(send_all(fpeer, msg.data(), msg.size()));
    EXPECT_TRUE(wait_until([&] { return fair.all_data(f).find(msg) != std::string::npos; }, 5000))
        << "round " << i << " after " << (now_ms() - sent) << " ms";
  }
  flooding = false;
  shutdown(gpeer, SHUT_RDWR);
  flood.join();
}

// How a connection that never reads asks for its data again: not at all, from its own callback,
// or from another thread all the time.
enum class asks_again { never, from_its_callback, from_a_thread };

class SockNeverReads : public testing::TestWithParam<asks_again> {};

std::string asks_again_name(const testing::TestParamInfo<asks_again>& i) {
  switch (i.param) {
    case asks_again::never: return "Never";
    case asks_again::from_its_callback: return "FromItsCallback";
    default: return "FromAThread";
  }
}

TEST_P(SockNeverReads, AConnectionThatNeverReadsIsOfferedAgainPacedAndStarvesNoOne) {
  recorder lazy, fair;
  std::atomic<int> calls{0};
  std::atomic<bool> read_now{false};
  lazy.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    ++calls;
    if (read_now) read_all(c, e);
    if (GetParam() == asks_again::from_its_callback) sock_reoffer(c);
  };
  fair.on_event = read_data;
  sock_layer layer;
  client_and_peer lt, ft;
  ASSERT_TRUE(lt.connect(&lazy));
  ASSERT_TRUE(ft.connect(&fair));
  std::atomic<bool> asking{GetParam() == asks_again::from_a_thread};
  std::thread asker([&] {
    while (asking) {
      sock_reoffer(lt.client);
      sleep_ms(1);
    }
  });
  struct stop_asking {
    std::atomic<bool>& a;
    std::thread& t;
    ~stop_asking() {
      a = false;
      t.join();
    }
  } stop{asking, asker};
  sock_connection* c = lt.client;
  sock_connection* f = ft.client;
  const int peer = lt.peer, fpeer = ft.peer;
  ASSERT_TRUE(send_all(peer, "unread", 6));
  ASSERT_TRUE(wait_until([&] { return calls > 3; }, 10000));  // called again while data waits
  for (int i = 0; i < 3; ++i) {
    std::string msg = "message " + std::to_string(i) + ";";
    ASSERT_TRUE(send_all(fpeer, msg.data(), msg.size()));
    EXPECT_TRUE(wait_until([&] { return fair.all_data(f).find(msg) != std::string::npos; }, 10000))
        << "round " << i;
  }
  int before = calls.load();
  sleep_ms(1000);
  int in_a_second = calls.load() - before;
  EXPECT_GE(in_a_second, 10);
  EXPECT_LE(in_a_second, 300);  // paced, not thousands of calls
  read_now = true;
  ASSERT_TRUE(wait_until([&] { return lazy.all_data(c) == "unread"; }, 10000));
  sleep_ms(100);
  int after_read = calls.load();
  sleep_ms(200);
  EXPECT_EQ(calls.load(), after_read);  // nothing left: no more calls
}

INSTANTIATE_TEST_SUITE_P(SockEvents, SockNeverReads,
                         testing::Values(asks_again::never, asks_again::from_its_callback,
                                         asks_again::from_a_thread),
                         asks_again_name);

TEST(SockEvents, AcceptNotTakenOverClosesThePeerAndFreesTheLimit) {
  recorder lrec;  // records accepts, adopts nothing
  sock_layer layer;
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec, 1);
  sock_connection* l = sock_open(&ld, nullptr);
  ASSERT_NE(l, nullptr);
  for (int i = 1; i <= 3; ++i) {
    int a = -1;
    ASSERT_TRUE(wait_until([&] { return (a = tcp_connect(port, 200)) >= 0; }, 10000)) << i;
    ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, static_cast<size_t>(i), 10000));
    EXPECT_TRUE(wait_closed(a, 10000)) << i;
    close_fd(a);
  }
  EXPECT_TRUE(wait_until(
      [&] { return sock_get_status(l).accept_count == 0 && sock_get_status(l).socket > 0; }, 10000));
}

TEST(SockEvents, AFullEventQueueLeavesNoConnectionDeaf) {
  recorder rec;
  std::vector<sock_connection*> clients;
  sock_layer layer(6);  // six entries for twenty connections
  rec.on_event = read_data;
  uint16_t port = 0;
  int lfd = tcp_listen(&port, 64);
  ASSERT_GE(lfd, 0);
  constexpr int n = 20;
  for (int i = 0; i < n; ++i) {
    sock_descriptor d = tcp_client(port, &rec);
    clients.push_back(sock_open(&d, nullptr));
    ASSERT_NE(clients.back(), nullptr);
  }
  std::vector<int> peers;
  for (int i = 0; i < n; ++i) {
    int p = tcp_accept(lfd, 10000);
    ASSERT_GE(p, 0);
    peers.push_back(p);
  }
  ASSERT_TRUE(rec.wait_count(SOCK_EV_CONNECTED, n, 10000)) << rec.count(SOCK_EV_CONNECTED);
  // Data to all twenty at once: each one still gets its data events.
  for (int p : peers) ASSERT_TRUE(send_all(p, "data", 4));
  for (auto* c : clients) EXPECT_TRUE(wait_until([&] { return rec.all_data(c) == "data"; }, 10000));
  for (int p : peers) close_fd(p);
  ASSERT_TRUE(rec.wait_count(SOCK_EV_DISCONNECTED, n, 10000)) << rec.count(SOCK_EV_DISCONNECTED);
  close_fd(lfd);
}

TEST(SockEvents, DisconnectFromTheUserGivesTheEventAndAReconnect) {
  recorder crec;
  sock_layer layer;
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec));
  sock_connection* c = t.client;
  const int peer = t.peer;
  sock_disconnect(c);
  EXPECT_EQ(sock_get_status(c).connected, 0u);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000));
  EXPECT_TRUE(wait_closed(peer, 10000));
  EXPECT_EQ(sock_send(c, "x", 1, 0), -1);
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockEvents, DirectCallbacksRunInThePollThreadHoldingTheSocketLock) {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  std::atomic<int> probe{-1};
  sock_layer layer;
  std::atomic<uint64_t> empty_wait_ms{0};  // the longest of the rounds
  srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code == SOCK_EV_DISCONNECTED) {
      sock_close(c);  // must not wait for mutexCallCB here: the event thread holds it
                      // while it waits for mutexSocket
      return;
    }
    if (ev->code != SOCK_EV_DATA) return;
    // mutexSocket is held here: another thread cannot take it (mutexCallCB it can).
    probe = std::async(std::launch::async, [] {
              tick_timeout t;
              timeout_start(50, &t);
              return sock_lock_probe(&t);
            }).get();
    uint8_t b[8];
    uint32_t len = sizeof b;
    int32_t n = sock_recv(c, b, &len, 500);
    if (n > 0) e.data.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
    // Nothing more: a holder of mutexSocket does not wait (nothing could arrive meanwhile).
    uint64_t t0 = now_ms();
    len = sizeof b;
    sock_recv(c, b, &len, 500);
    empty_wait_ms = std::max<uint64_t>(empty_wait_ms.load(), now_ms() - t0);
  };
  // The listener adopts at once, with direct delivery for the new connection too.
  int a = direct_listener_and_peer(&lrec, &srec, &adopted, &mu);
  ASSERT_GE(a, 0);
  ASSERT_NE(adopted[0], nullptr);
  // One byte per round. The event thread's idle pass takes mutexCallCB and then waits for
  // mutexSocket; when that pass begins while the callback holds mutexSocket, the probe finds
  // mutexCallCB taken instead (held by a thread that waits for mutexSocket). Such a round is
  // repeated: the probe must see mutexSocket itself blocked in one of a few rounds.
  bool socket_blocked = false;
  size_t rounds = 0;
  while (!socket_blocked && rounds < 5) {
    ++rounds;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(send_all(a, "x", 1));
    bool arrived = srec.wait_count(SOCK_EV_DATA, rounds, 15000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(probe.exchange(-1), 1);
    socket_blocked = out.find("Error: bloked \"mutexSocket\"\n") != std::string::npos;
    if (!socket_blocked) {
      ASSERT_NE(out.find("Error: bloked \"mutexCallCB\"\n"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(socket_blocked);
  // The value is the length of the read that raised it.
  for (auto& e : srec.snapshot()) EXPECT_EQ(e.value, 1u);
  EXPECT_EQ(srec.all_data(), std::string(rounds, 'x'));
  EXPECT_LT(empty_wait_ms.load(), 400u);  // not the 500 ms asked for
  // Both callbacks ran in one poll thread.
  EXPECT_EQ(lrec.snapshot()[0].thread, srec.snapshot()[0].thread);
  // The peer leaves: the connection closed from its own direct callback is freed soon after,
  // and the listener hears that its peer is gone.
  sock_connection* s = adopted[0];
  close_fd(a);
  ASSERT_TRUE(srec.wait_count(SOCK_EV_DISCONNECTED, 1, 15000));
  EXPECT_TRUE(lrec.wait_count(SOCK_EV_PEER_GONE, 1, 15000));
  EXPECT_TRUE(wait_until([&] { return sock_get_status(s).socket == 0; }, 10000));
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockEvents, AConnectionClosedWhileItsEventWaitsGetsNoCallback) {
  recorder victim_rec;
  event_thread_blocker blocker;
  std::atomic<bool> closed{false};
  std::atomic<sock_connection*> victim{nullptr};
  // The blocking callback closes the victim after its data event was queued behind it.
  blocker.after_release = [&] {
    sock_close(victim.load());
    closed = true;
  };
  sock_layer layer;
  uint16_t port = free_udp_port();
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, port, "127.0.0.1", nullptr, 0, &recorder::callback,
                       &victim_rec, &d);
  victim = sock_open(&d, nullptr);
  ASSERT_NE(victim.load(), nullptr);
  ASSERT_TRUE(blocker.block());
  ASSERT_TRUE(udp_send(blocker.peer, port, "for the victim", 14));
  ASSERT_TRUE(wait_until(
      [&] {
        uint8_t* p;
        return sock_peek(victim.load(), &p, nullptr) > 0;
      },
      2000));
  blocker.unblock();
  ASSERT_TRUE(wait_until([&] { return closed.load(); }, 10000));
  sleep_ms(200);
  EXPECT_EQ(victim_rec.count(SOCK_EV_DATA), 0u);
}

TEST(SockEvents, TwoPeersWaitingGiveTwoAcceptEventsEachWithItsSocketAndAddress) {
  recorder lrec;
  std::vector<uint32_t> sockets;
  event_thread_blocker blocker;
  sock_layer layer;
  lrec.on_event = [&](sock_connection*, sock_event* ev, recorded_event&) {
    if (ev->code == SOCK_EV_ACCEPT) sockets.push_back(ev->value);
  };
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  ASSERT_NE(sock_open(&ld, nullptr), nullptr);
  ASSERT_TRUE(blocker.block());
  int a = tcp_connect(port, 10000);
  sleep_ms(100);                     // accepted by a pass before the next peer comes (backlog 1)
  int b = tcp_connect(port, 10000);  // the kernel repeats its request should it come first
  ASSERT_TRUE(a >= 0 && b >= 0);
  sleep_ms(100);
  blocker.unblock();
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 2, 10000));
  auto ev = lrec.snapshot();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_NE(sockets[0], sockets[1]);
  EXPECT_NE(sockaddr_port(&ev[0].address), sockaddr_port(&ev[1].address));
  // Neither was taken over: both peers see their connection end.
  EXPECT_TRUE(wait_closed(a, 10000));
  EXPECT_TRUE(wait_closed(b, 10000));
  close_fd(a);
  close_fd(b);
}

TEST(SockEvents, AFullReceiveQueueStopsReadingUntilTheUserReads) {
  recorder crec;
  std::atomic<bool> reading{false};
  sock_layer layer(64, 4);  // four blocks per receive queue
  crec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    if (reading)
      read_all(c, e);
    else
      ev->code = 0;  // leave the data for later
  };
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec));
  sock_connection* c = t.client;
  const int peer = t.peer;
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    std::string block = "block " + std::to_string(i) + ";";
    sent += block;
    ASSERT_TRUE(send_all(peer, block.data(), block.size()));
    sleep_ms(30);  // one read each
  }
  sleep_ms(200);
  // Four blocks wait; the rest stays in the kernel, nothing is dropped.
  uint8_t* p = nullptr;
  EXPECT_GT(sock_peek(c, &p, nullptr), 0);
  EXPECT_EQ(crec.all_data(c), "");
  reading = true;
  EXPECT_TRUE(wait_until([&] { return crec.all_data(c) == sent; }, 10000)) << crec.all_data(c);
  EXPECT_EQ(crec.count(SOCK_EV_DISCONNECTED), 0u);
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockEvents, CloseFromADirectCallbackDoesNotWaitForTheEventThread) {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  event_thread_blocker blocker;
  srec.on_event = [](sock_connection* c, sock_event* ev, recorded_event&) {
    if (ev->code == SOCK_EV_DISCONNECTED) sock_close(c);
  };
  sock_layer layer;
  int a = direct_listener_and_peer(&lrec, &srec, &adopted, &mu);
  ASSERT_GE(a, 0);
  sock_connection* s = adopted[0];
  // The event thread holds mutexCallCB inside a queued callback while the peer leaves.
  ASSERT_TRUE(blocker.block());
  close_fd(a);
  ASSERT_TRUE(srec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000));
  // The poll thread went on: mutexSocket is free and the connection is closed already.
  auto status = std::async(std::launch::async, [&] { return sock_get_status(s); });
  bool ready = status.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(ready) << "the poll thread is stuck in the close";
  if (ready) {
    EXPECT_EQ(status.get().socket, -1);
  }
  blocker.unblock();
  EXPECT_TRUE(wait_until([&] { return sock_get_status(s).socket == 0; }, 10000));  // freed later
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockEvents, ALossAndTheReconnectPendingTogetherAreDeliveredInTheOrderTheyHappened) {
  event_thread_blocker blocker;
  recorder crec;
  sock_layer layer;
  ASSERT_NE(blocker.u, nullptr);
  crec.on_event = read_data;
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec));
  sock_connection* c = t.client;
  // With the event thread held up: the peer goes (32), the client reconnects 5 s later (4)
  // and its new peer speaks at once (8).
  ASSERT_TRUE(blocker.block());
  t.close_peer();
  ASSERT_TRUE(wait_until([&] { return sock_get_status(c).connected == 0; }, 10000));
  int again = tcp_accept(t.listen_fd, 15000);
  ASSERT_GE(again, 0);
  ASSERT_TRUE(wait_until([&] { return sock_get_status(c).connected == 1; }, 10000));
  ASSERT_TRUE(send_all(again, "new", 3));
  ASSERT_TRUE(wait_until([&] { return sock_peek(c, nullptr, nullptr) > 0; }, 10000));
  blocker.unblock();
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DATA, 1, 10000));
  std::vector<uint32_t> codes;
  for (auto& e : crec.snapshot()) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<uint32_t>{SOCK_EV_CONNECTED, SOCK_EV_DISCONNECTED, SOCK_EV_CONNECTED,
                                          SOCK_EV_DATA}));
  EXPECT_EQ(crec.all_data(c), "new");
  EXPECT_EQ(sock_get_status(c).connected, 1u);
  close_fd(again);
}

TEST(SockEvents, FirstDataOfANewConnectionIsDeliveredWithoutWaitingForAPollPass) {
  adopting_listener al;
  std::mutex mu;
  std::map<sock_connection*, uint64_t> first_data_us;
  sock_layer layer;
  al.srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    std::lock_guard<std::mutex> g(mu);
    first_data_us.emplace(c, now_us());
  };
  ASSERT_TRUE(al.open());
  const uint16_t port = al.port;
  // Several connections, each made while the layer is idle; the median shows the usual case.
  constexpr int rounds = 9;
  std::vector<uint64_t> latency_us;
  std::vector<int> peers;
  for (int i = 0; i < rounds; ++i) {
    sleep_ms(60);  // the poll threads are in their wait
    uint64_t t0 = now_us();
    int a = tcp_connect(port, 10000);
    ASSERT_GE(a, 0);
    peers.push_back(a);
    ASSERT_TRUE(send_all(a, "x", 1));
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard<std::mutex> g(mu);
          return first_data_us.size() == peers.size();
        },
        10000));
    std::lock_guard<std::mutex> g(mu);
    uint64_t last = 0;
    for (auto& kv : first_data_us) last = std::max(last, kv.second);
    latency_us.push_back(last - t0);
  }
  std::vector<uint64_t> sorted = latency_us;
  std::sort(sorted.begin(), sorted.end());
  std::string all;
  for (uint64_t l : latency_us) all += std::to_string(l) + " ";
  RecordProperty("latencies_us", all);
  EXPECT_LT(sorted[rounds / 2], 5000u) << "latencies in us: " << all;
  for (int a : peers) close_fd(a);
}

// A server that serves one request at a time, as a Modbus slave channel does: a request that
// comes while another is served is put off; when the reply has gone out (from a worker thread,
// holding the server's own mutex) the server says that it is ready again.
struct one_at_a_time_server {
  static constexpr size_t request_len = 8;
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  sock_connection* job = nullptr;
  std::vector<sock_connection*> put_off;
  std::string served;                     // the first byte of every request, in the order they were served
  size_t quiet_came = std::string::npos;  // served.size() when a request of Q was first seen
  bool quit = false;
  std::thread worker;

  void on_event(sock_connection* c, sock_event* ev) {
    if (ev->code != SOCK_EV_DATA) return;
    std::lock_guard<std::mutex> g(m);
    uint8_t* head = nullptr;
    if (quiet_came == std::string::npos && sock_peek(c, &head, nullptr) > 0 && head[0] == 'Q')
      quiet_came = served.size();
    if (busy) {
      if (std::find(put_off.begin(), put_off.end(), c) == put_off.end()) put_off.push_back(c);
      ev->code = 0;  // later
      return;
    }
    uint8_t req[request_len];
    if (sock_read_stream(c, req, request_len, 0) != static_cast<int32_t>(request_len)) return;
    served += static_cast<char>(req[0]);
    busy = true;
    job = c;
    cv.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return quit || job; });
      if (quit) return;
      sock_connection* c = job;
      job = nullptr;
      l.unlock();
      sleep_ms(2);  // the exchange
      l.lock();
      busy = false;
      // Ready again, before the reply lets its peer send the next request. The layer
      // offers them in the order their data came, ahead of what comes later.
      for (sock_connection* p : put_off) sock_reoffer(p);
      put_off.clear();
      sock_send(c, "reply...", request_len, 0);
    }
  }
  void start() {
    worker = std::thread([this] { run(); });
  }
  ~one_at_a_time_server() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> g(m);
      quit = true;
      cv.notify_all();
    }
    if (worker.joinable()) worker.join();
  }
};

TEST(SockEvents, APutOffRequestOfAQuietPeerIsServedWithinOneTurnOfThreeFloodingPeers) {
  adopting_listener al;
  one_at_a_time_server server;
  sock_layer layer;
  al.srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event&) { server.on_event(c, ev); };
  server.start();
  ASSERT_TRUE(al.open());
  const uint16_t port = al.port;
  // Peers A, B, C send their next request as soon as the reply to the last one came.
  struct flooders {
    std::atomic<bool> on{true};
    std::vector<int> fds;
    std::vector<std::thread> threads;
    ~flooders() {
      on = false;
      for (int fd : fds) shutdown(fd, SHUT_RDWR);
      for (auto& t : threads) t.join();
      for (int fd : fds) close_fd(fd);
    }
  } flood;
  for (char id : {'A', 'B', 'C'}) {
    int fd = tcp_connect(port, 10000);
    ASSERT_GE(fd, 0);
    flood.fds.push_back(fd);
    flood.threads.emplace_back([&flood, fd, id] {
      std::string req(one_at_a_time_server::request_len, id);
      while (flood.on && send_all(fd, req.data(), req.size()) &&
             recv_some(fd, req.size(), 5000).size() == req.size()) {}
    });
  }
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(server.m);
        return server.served.size() > 30;
      },
      10000));
  int q = tcp_connect(port, 10000);
  ASSERT_GE(q, 0);
  for (int round = 0; round < 5; ++round) {
    sleep_ms(30);
    {
      std::lock_guard<std::mutex> g(server.m);
      server.quiet_came = std::string::npos;
    }
    std::string req(one_at_a_time_server::request_len, 'Q');
    ASSERT_TRUE(send_all(q, req.data(), req.size()));
    bool answered = recv_some(q, req.size(), 5000).size() == req.size();
    std::lock_guard<std::mutex> g(server.m);
    size_t came = server.quiet_came;
    ASSERT_TRUE(answered && came != std::string::npos) << "round " << round;
    size_t at = server.served.find('Q', came);
    ASSERT_NE(at, std::string::npos) << "round " << round;
    RecordProperty("served_before_" + std::to_string(round), server.served.substr(came, at - came + 1));
    // Within one turn: each of the three flooding peers served at most once before it.
    EXPECT_LE(at - came, 3u) << "round " << round << ": " << server.served.substr(came);
  }
  close_fd(q);
}

}  // namespace

namespace {

using namespace sock_test;

// Sends do not wait for mutexSocket: while a poll thread holds it in a direct callback that
// waits, another thread's send on an established stream and sendto on a datagram socket go
// out at once and reach their peers.
TEST(SockEvents, SendsGoOutWhileAPollThreadHoldsTheSocketLock) {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  srec.on_event = [&](sock_connection* c, sock_event* ev, recorded_event&) {
    if (ev->code != SOCK_EV_DATA) return;
    uint8_t b[8];
    uint32_t len = sizeof b;
    sock_recv(c, b, &len, 0);
    if (!armed.exchange(false)) return;
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));  // with mutexSocket held
  };
  sock_layer layer;
  uint16_t uport = free_udp_port(), peer_port = 0;
  sock_descriptor ud;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, uport, "127.0.0.1", nullptr, 0, nullptr, nullptr, &ud);
  sock_connection* u = sock_open(&ud, nullptr);
  ASSERT_NE(u, nullptr);
  int upeer = udp_bind(&peer_port);
  ASSERT_GE(upeer, 0);
  int a = direct_listener_and_peer(&lrec, &srec, &adopted, &mu);
  ASSERT_GE(a, 0);
  sock_connection* s = adopted[0];
  ASSERT_TRUE(send_all(a, "x", 1));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto sends = std::async(std::launch::async, [&] {
    sock_address to;
    sockaddr_from_text(SOCK_AF_INET, peer_port, "127.0.0.1", 0, &to);
    return std::make_pair(sock_send(s, "stream", 6, 0), sock_sendto(u, "datagram", 8, &to));
  });
  const bool done = sends.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(done) << "a send waited for the poll thread";
  if (done) {
    auto sent = sends.get();
    EXPECT_EQ(sent.first, 6);
    EXPECT_EQ(sent.second, 8);
    EXPECT_EQ(recv_some(a, 6, 3000), "stream");
    EXPECT_EQ(udp_recv(upeer, 3000), "datagram");
  }
  release.set_value();
  if (!done) sends.wait();
  close_fd(a);
  close_fd(upeer);
}

}  // namespace

namespace {

using namespace sock_test;

// A full event queue only delays: sixteen peers flooding ping-pong exchanges through an event
// queue of two entries, each peer sending its next ping as soon as its echo came. A data event
// lost for good leaves its connection deaf (the ping is never echoed) while the others go on.
TEST(SockEvents, AFullEventQueueDelaysButNeverLosesAnEvent) {
  recorder rec;
  rec.on_event = [](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    if (!e.data.empty()) sock_send(c, e.data.data(), static_cast<uint32_t>(e.data.size()), 0);
    e.data.clear();  // the recorder keeps no copy of a flood
  };
  sock_layer layer(2);
  constexpr int n = 16;
  std::vector<std::unique_ptr<client_and_peer>> ends;
  for (int i = 0; i < n; ++i) {
    ends.push_back(std::make_unique<client_and_peer>());
    ASSERT_TRUE(ends.back()->connect(&rec)) << i;
  }
  std::atomic<bool> on{true};
  std::vector<int> exchanges(n, 0), lost(n, 0);
  std::vector<std::thread> peers;
  for (int i = 0; i < n; ++i)
    peers.emplace_back([&, i] {
      const int fd = ends[static_cast<size_t>(i)]->peer;
      while (on) {
        char ping[16];
        std::snprintf(ping, sizeof ping, "%07d", exchanges[static_cast<size_t>(i)] % 10000000);
        if (!send_all(fd, ping, 8)) break;
        if (recv_some(fd, 8, 5000) != std::string(ping, 8)) {
          lost[static_cast<size_t>(i)] = 1;
          break;
        }
        ++exchanges[static_cast<size_t>(i)];
      }
    });
  sleep_ms(4000);
  on = false;
  for (auto& t : peers) t.join();
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(lost[static_cast<size_t>(i)], 0)
        << "peer " << i << " lost its echo after " << exchanges[static_cast<size_t>(i)] << " exchanges";
    EXPECT_GT(exchanges[static_cast<size_t>(i)], 10) << "peer " << i;
  }
}

}  // namespace

namespace {

using namespace sock_test;

// A connection that ends at once (a few bytes, then closed) while the accept callback of the
// next peer still runs: its socket number is free again and may be the next peer's. One peer
// loops connect, a partial request, close; another loops connect, request, echo, close beside
// it. Every echo comes; no connection of the second is reset or closed unanswered.
TEST(SockEvents, APeerThatEndsMidRequestAffectsOnlyItsOwnConnection) {
  adopting_listener al;
  sock_layer layer;
  // The accept callback takes a moment after the adopt, as a callback that logs does.
  al.lrec.on_event = [inner = adopt_into(&al.srec, &al.adopted, &al.mu)](sock_connection* c, sock_event* ev,
                                                                         recorded_event& e) {
    inner(c, ev, e);
    if (ev->code == SOCK_EV_ACCEPT) sleep_ms(1);
  };
  al.srec.on_event = [](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    if (e.data.size() >= 4) sock_send(c, e.data.data(), static_cast<uint32_t>(e.data.size()), 0);
    e.data.clear();
  };
  al.port = free_tcp_port();
  sock_descriptor d = tcp_listener(al.port, &al.lrec);
  al.l = sock_open(&d, nullptr);
  ASSERT_NE(al.l, nullptr);
  const uint16_t port = al.port;
  ASSERT_TRUE(wait_tcp_listening(port, 10000));
  std::atomic<bool> on{true};
  std::atomic<int> partial_rounds{0};
  std::thread partial([&] {
    while (on) {
      const size_t before = al.count();
      int fd = tcp_connect(port, 2000);
      if (fd < 0) continue;
      send_all(fd, "\x00\x01\x00", 3);
      close_fd(fd);
      ++partial_rounds;
      wait_until([&] { return al.count() > before; }, 1000);  // no backlog of accepts
    }
  });
  int rounds = 0, failed = 0;
  std::string first_failure;
  const uint64_t end = now_ms() + 8000;
  while (now_ms() < end && rounds < 3000) {
    int fd = tcp_connect(port, 2000);
    ++rounds;
    if (fd < 0) {
      ++failed;
      if (first_failure.empty()) first_failure = "connect failed in round " + std::to_string(rounds);
      continue;
    }
    const bool sent = send_all(fd, "ping", 4);
    errno = 0;
    const std::string got = recv_some(fd, 4, 3000);
    const int err = errno;
    close_fd(fd);
    if (!sent || got != "ping") {
      ++failed;
      if (first_failure.empty())
        first_failure =
            "round " + std::to_string(rounds) + ": got \"" + got + "\" (" + std::strerror(err) + ")";
    }
  }
  on = false;
  partial.join();
  EXPECT_GT(partial_rounds.load(), 100);
  EXPECT_GT(rounds, 100);
  EXPECT_EQ(failed, 0) << "of " << rounds << " rounds; first: " << first_failure;
}

}  // namespace

// A connection whose descriptor asks for poll delivery has its queued callbacks run in the
// poll thread that read its data, the thread of the direct callbacks (one hand-over less); a
// connection without it still has its callbacks run in the event thread.
TEST(SockEvents, PollDeliveryRunsQueuedCallbacksInThePollThread) {
  recorder direct_rec, poll_rec, queued_rec;
  sock_layer layer;
  auto read_one = [](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    uint8_t b[16];
    uint32_t len = sizeof b;
    const int32_t n = sock_recv(c, b, &len, 0);
    if (n > 0) e.data.assign(reinterpret_cast<char*>(b), static_cast<size_t>(n));
  };
  direct_rec.on_event = read_one;
  poll_rec.on_event = read_one;
  queued_rec.on_event = read_one;
  struct socket_case {
    recorder* rec;
    uint8_t direct, poll_delivery;
    uint16_t port = 0;
  } cases[] = {{&direct_rec, 1, 0}, {&poll_rec, 0, 1}, {&queued_rec, 0, 0}};
  for (socket_case& k : cases) {
    k.port = free_udp_port();
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, k.port, "127.0.0.1", nullptr, 0, &recorder::callback,
                         k.rec, &d);
    d.direct = k.direct;
    d.poll_delivery = k.poll_delivery;
    ASSERT_NE(sock_open(&d, nullptr), nullptr);
  }
  uint16_t pp = 0;
  const int peer = udp_bind(&pp);
  ASSERT_GE(peer, 0);
  for (socket_case& k : cases) {
    ASSERT_TRUE(udp_send(peer, k.port, "abc", 3));
    ASSERT_TRUE(k.rec->wait_count(SOCK_EV_DATA, 1, 10000));
  }
  close_fd(peer);
  const std::thread::id poll_thread = direct_rec.snapshot()[0].thread;
  EXPECT_EQ(poll_rec.snapshot()[0].thread, poll_thread);
  EXPECT_EQ(poll_rec.snapshot()[0].data, "abc");
  EXPECT_NE(queued_rec.snapshot()[0].thread, poll_thread);
  EXPECT_EQ(queued_rec.snapshot()[0].data, "abc");
}
