// TCP and UDP through the socket layer against real peers on loopback: our own listener, socat,
// raw test sockets; connection limits, reconnection, host names, records and descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/sock_fixture.h"

namespace {

using namespace sock_test;

std::string bytes_of(const uint8_t* p, int32_t n) {
  return n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : "";
}

// Sends everything on a connection (the layer never queues: a full socket buffer gives -1).
bool send_everything(sock_connection* c, const std::string& s) {
  size_t done = 0;
  uint64_t end = now_ms() + 15000;
  while (done < s.size() && now_ms() < end) {
    int32_t n = sock_send(c, s.data() + done, static_cast<uint32_t>(s.size() - done), 0);
    if (n > 0)
      done += static_cast<size_t>(n);
    else
      sleep_ms(2);
  }
  return done == s.size();
}

// A TCP socket bound to a loopback port of its own without listening: connections to that
// port are refused at once, and no other test can take the port meanwhile.
int tcp_bound_only(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close_fd(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(SockTcp, OwnClientAndListenerExchangeDataBothWays) {
  recorder lrec, srec, crec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  sock_layer layer;
  ASSERT_EQ(layer.started, 1);
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  srec.on_event = read_data;
  crec.on_event = srec.on_event;
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  sock_connection* l = sock_open(&ld, nullptr);
  ASSERT_NE(l, nullptr);
  // A client connects in the background: it is opened even while its peer refuses, and it
  // sends nothing while it is not connected.
  recorder refused_rec;
  uint16_t refused_port = 0;
  int bound = tcp_bound_only(&refused_port);
  ASSERT_GE(bound, 0);
  sock_descriptor rd = tcp_client(refused_port, &refused_rec);
  sock_connection* r = sock_open(&rd, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(sock_get_status(r).connected, 0u);
  EXPECT_EQ(sock_send(r, "x", 1, 0), -1);
  sock_close(r);
  close_fd(bound);

  sock_descriptor cd = tcp_client(port, &crec);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 15000));
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 1, 15000));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return adopted.size() == 1;
      },
      15000));
  sock_connection* s = adopted[0];
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->descriptor.kind, SOCK_KIND_ACCEPTED);
  EXPECT_EQ(sock_get_status(s).connected, 1u);
  EXPECT_EQ(srec.count(SOCK_EV_CONNECTED), 0u);  // an adopter gets no connected event

  std::string up(5000, 'u'), down = "reply from the server";
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(send_everything(c, up));
  ASSERT_TRUE(wait_until([&] { return srec.all_data(s) == up; }, 15000)) << srec.all_data(s).size();
  ASSERT_TRUE(send_everything(s, down));
  ASSERT_TRUE(wait_until([&] { return crec.all_data(c) == down; }, 15000));
  // Blocks of at most 1024 bytes, one per read.
  for (auto& e : srec.snapshot()) {
    if (e.code == SOCK_EV_DATA) {
      EXPECT_LE(e.value, 1024u);
    }
  }
}

TEST(SockTcp, SocatPeersAsServerAndAsClient) {
  recorder crec;
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  sock_layer layer;
  temp_dir dir;
  // socat as an echoing server for our client.
  uint16_t echo_port = free_tcp_port();
  peer_process echo;
  ASSERT_TRUE(
      echo.start({"socat", "TCP4-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,reuseaddr", "PIPE"}))
      << "socat cannot start";
  ASSERT_TRUE(wait_tcp_listen_state(echo_port, 10000)) << "socat does not listen";
  crec.on_event = read_data;
  sock_descriptor cd = tcp_client(echo_port, &crec);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 10000));
  ASSERT_TRUE(send_everything(c, "ping over socat"));
  EXPECT_TRUE(wait_until([&] { return crec.all_data(c) == "ping over socat"; }, 10000));

  // socat as a client of our listener: what it reads on stdin reaches us, our reply its stdout.
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  srec.on_event = [](sock_connection* c, sock_event* ev, recorded_event& e) {
    if (ev->code != SOCK_EV_DATA) return;
    read_all(c, e);
    sock_send(c, "ack\n", 4, 0);  // an API call from inside the callback
  };
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  ASSERT_NE(sock_open(&ld, nullptr), nullptr);
  peer_process client;
  ASSERT_TRUE(client.start({"socat", "-", "TCP4:127.0.0.1:" + std::to_string(port)}, dir.file("client.out")));
  ASSERT_TRUE(client.write_stdin("hello\n", 6));
  ASSERT_TRUE(wait_until([&] { return srec.all_data() == "hello\n"; }, 10000));
  EXPECT_TRUE(wait_until([&] { return read_file(dir.file("client.out")) == "ack\n"; }, 10000));
  client.close_stdin();  // socat ends its side: the accepted connection is lost
  EXPECT_TRUE(srec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000));
  EXPECT_TRUE(lrec.wait_count(SOCK_EV_PEER_GONE, 1, 10000));
}

TEST(SockUdp, ReceiveWithSourceSmallBufferAndSendTo) {
  recorder rec;
  std::atomic<uint32_t> first_value{0};
  sock_layer layer;
  temp_dir dir;
  rec.on_event = [&](sock_connection*, sock_event* ev, recorded_event&) {
    if (ev->code == SOCK_EV_DATA && !first_value) first_value = ev->value;
    ev->code = 0;  // leave the datagram for the test thread
  };
  uint16_t port = free_udp_port();
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, SOCK_ROLE_SERVER, port, "127.0.0.1", nullptr, 0,
                       &recorder::callback, &rec, &d);
  sock_connection* u = sock_open(&d, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(fcntl(sock_get_status(u).socket, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  uint16_t peer_port = 0;
  int peer = udp_bind(&peer_port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(udp_send(peer, port, "0123456789", 10));
  ASSERT_TRUE(rec.wait_count(SOCK_EV_DATA, 1, 10000));
  EXPECT_EQ(first_value.load(), 10u);
  auto evs = rec.snapshot();
  EXPECT_EQ(sockaddr_port(&evs[0].address), peer_port);

  uint8_t small[4];
  uint32_t len = sizeof small;
  EXPECT_EQ(sock_recv(u, small, &len, 0), 10);  // too small: the block stays
  EXPECT_EQ(len, 10u);
  uint8_t buf[64];
  len = sizeof buf;
  sock_address from;
  EXPECT_EQ(sock_recvfrom(u, buf, &len, &from, 100), 10);
  EXPECT_EQ(bytes_of(buf, 10), "0123456789");
  EXPECT_EQ(sockaddr_port(&from), peer_port);
  char text[64];
  EXPECT_STREQ(sockaddr_text(&from, text, sizeof text), "127.0.0.1");
  len = sizeof buf;
  EXPECT_EQ(sock_recv(u, buf, &len, 20), 0);  // nothing more within the time

  // Our datagrams reach socat and a raw receiver, each as one datagram.
  uint16_t socat_port = free_udp_port();
  peer_process recv_peer;
  ASSERT_TRUE(
      recv_peer.start({"socat", "-u", "UDP4-RECV:" + std::to_string(socat_port) + ",bind=127.0.0.1", "-"},
                      dir.file("udp.out")))
      << "socat cannot start";
  sock_address to;
  sockaddr_from_text(SOCK_AF_INET, socat_port, "127.0.0.1", 0, &to);
  ASSERT_TRUE(wait_until(
      [&] {
        sock_sendto(u, "to socat\n", 9, &to);
        return read_file(dir.file("udp.out")).find("to socat\n") != std::string::npos;
      },
      3000));
  sockaddr_from_text(SOCK_AF_INET, peer_port, "127.0.0.1", 0, &to);
  EXPECT_EQ(sock_sendto(u, "abc", 3, &to), 3);
  EXPECT_EQ(udp_recv(peer, 1000), "abc");
  EXPECT_EQ(sock_send(u, "abc", 3, 0), -1);  // a datagram socket is never "connected"
  close_fd(peer);
}

TEST(SockRecords, CloseZeroesTheRecordAndTheNextOpenReusesIt) {
  sock_layer layer;
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, 0, "127.0.0.1", nullptr, 0, nullptr, nullptr, &d);
  sock_connection* a = sock_open(&d, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_GT(sock_get_status(a).socket, 0);
  sock_close(a);
  EXPECT_EQ(sock_get_status(a).socket, 0);
  EXPECT_FALSE(sock_get_status(a).has_rx);
  EXPECT_EQ(a->descriptor.kind, 0u);
  EXPECT_EQ(a->descriptor.port, 0);
  sock_connection* b = sock_open(&d, nullptr);
  EXPECT_EQ(b, a);
  uint8_t buf[4];
  uint32_t len = 4;
  sock_close(b);
  EXPECT_EQ(sock_recv(b, buf, &len, 0), -1);  // no receive queue any more
  EXPECT_EQ(sock_stop(), 0);                  // the stop event is not set: nothing is done
}

TEST(SockRecords, EveryDescriptorIsCloseOnExec) {
  recorder lrec, srec, crec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  sock_layer layer;
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec);
  sock_connection* l = sock_open(&ld, nullptr);
  sock_descriptor cd = tcp_client(port, &crec);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_TRUE(l && c);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 10000));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return adopted.size() == 1;
      },
      10000));
  for (sock_connection* x : {l, c, adopted[0]}) {
    ASSERT_GT(sock_get_status(x).socket, 0);
    EXPECT_EQ(fcntl(sock_get_status(x).socket, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << x->descriptor.kind;
    EXPECT_EQ(fcntl(sock_get_status(x).socket, F_GETFL) & O_NONBLOCK, O_NONBLOCK) << x->descriptor.kind;
  }
}

TEST(SockListener, LimitClosesListeningAndAnEndedConnectionReopensIt) {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  sock_layer layer;
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  uint16_t port = free_tcp_port();
  sock_descriptor ld = tcp_listener(port, &lrec, 2);
  sock_connection* l = sock_open(&ld, nullptr);
  ASSERT_NE(l, nullptr);
  int a = tcp_connect(port, 10000), b = -1;
  ASSERT_GE(a, 0);
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 1, 10000));
  b = tcp_connect(port, 10000);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 2, 10000));
  // At the limit nothing listens on the port: a third peer is refused.
  ASSERT_TRUE(wait_until([&] { return !tcp_port_open(port); }, 10000));
  EXPECT_EQ(sock_get_status(l).socket, -1);
  EXPECT_EQ(sock_get_status(l).accept_count, 2);
  close_fd(a);  // one connection ends: event 32 on it, 2 on the listener, listening again
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_PEER_GONE, 1, 10000));
  EXPECT_EQ(srec.count(SOCK_EV_DISCONNECTED), 1u);
  auto evs = lrec.snapshot();
  bool gone_has_peer = false;
  for (auto& e : evs)
    if (e.code == SOCK_EV_PEER_GONE) gone_has_peer = sockaddr_port(&e.address) != 0;
  EXPECT_TRUE(gone_has_peer);
  // The lost server-side connection's record was freed after its disconnected event ...
  EXPECT_EQ(sock_get_status(adopted[0]).socket, 0);
  int c = -1;
  ASSERT_TRUE(wait_until([&] { return (c = tcp_connect(port, 200)) >= 0; }, 10000));
  EXPECT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 3, 10000));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return adopted.size() == 3;
      },
      10000));
  // ... and is the one the next connection takes.
  EXPECT_EQ(adopted[2], adopted[0]);
  close_fd(b);
  close_fd(c);
}

TEST(SockClient, ReconnectsEvery5000msAfterThePeerGoesAndComesBack) {
  recorder crec;
  sock_layer layer;
  uint16_t port = 0;
  int lfd = tcp_listen(&port);
  ASSERT_GE(lfd, 0);
  sock_descriptor cd = tcp_client(port, &crec);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 10000));
  int peer = tcp_accept(lfd, 10000);
  ASSERT_GE(peer, 0);
  // The peer goes away (its listener too). The layer sees the loss between closed and lost.
  uint64_t closed = now_ms();
  close_fd(peer);
  close_fd(lfd);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000));
  uint64_t lost = now_ms();
  EXPECT_EQ(sock_get_status(c).connected, 0u);
  // It comes back 6 s later: the attempt at 5 s is refused, the one at 10 s connects.
  sleep_ms(6000);
  EXPECT_EQ(crec.count(SOCK_EV_CONNECTED), 1u);  // no event for the refused attempt
  lfd = tcp_listen(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 2, 10000));
  uint64_t back = now_ms();
  EXPECT_GE(back - closed, 9500u);
  EXPECT_LE(back - lost, 12500u);  // the attempt at 10 s, not one at 15 s
  EXPECT_EQ(crec.count(SOCK_EV_DISCONNECTED), 1u);
  close_fd(lfd);
}

TEST(SockClient, LocalhostResolvesInItsOwnThreadToAnIpv4Listener) {
  recorder crec;
  sock_layer layer;
  uint16_t port = 0;
  int lfd = tcp_listen(&port);  // 127.0.0.1 only
  ASSERT_GE(lfd, 0);
  testing::internal::CaptureStdout();
  sock_descriptor cd = tcp_client(port, &crec, "localhost");
  EXPECT_EQ(cd.host, "localhost");
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  bool connected = crec.wait_count(SOCK_EV_CONNECTED, 1, 4000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected);
  EXPECT_NE(out.find("starting thread \"SockThrHost_"), std::string::npos) << out;
  int peer = tcp_accept(lfd, 10000);
  EXPECT_GE(peer, 0);
  close_fd(peer);
  close_fd(lfd);
}

TEST(SockEngine, SecondPollThreadPastSixtyFourRecords) {
  std::vector<sock_connection*> all;
  sock_layer layer;
  testing::internal::CaptureStdout();
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, 0, 0, "127.0.0.1", nullptr, 0, nullptr, nullptr, &d);
  for (int i = 0; i < 65; ++i) all.push_back(sock_open(&d, nullptr));
  sleep_ms(300);
  std::string out = testing::internal::GetCapturedStdout();
  for (auto* c : all) EXPECT_NE(c, nullptr);
  EXPECT_NE(out.find("starting thread \"SockThrExec_1\""), std::string::npos) << out;
  EXPECT_EQ(out.find("starting thread \"SockThrExec_2\""), std::string::npos);
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockTcp, Ipv6ListenerAndClientOnLoopback) {
  recorder lrec, srec, crec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  sock_layer layer;
  lrec.on_event = adopt_into(&srec, &adopted, &mu);
  srec.on_event = read_data;
  uint16_t port = free_tcp_port();
  sock_descriptor ld;
  sock_descriptor_init(SOCK_AF_INET6, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, port, "::1", nullptr, 0,
                       &recorder::callback, &lrec, &ld);
  sock_connection* l = sock_open(&ld, nullptr);
  ASSERT_NE(l, nullptr) << "no IPv6 loopback";
  sock_descriptor cd = tcp_client(port, &crec, "::1");
  EXPECT_EQ(cd.family, SOCK_AF_INET6);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 10000));
  ASSERT_TRUE(lrec.wait_count(SOCK_EV_ACCEPT, 1, 10000));
  auto acc = lrec.snapshot()[0];
  EXPECT_EQ(sockaddr_family(&acc.address), SOCK_AF_INET6);
  char text[64];
  EXPECT_STREQ(sockaddr_text(&acc.address, text, sizeof text), "::1");
  ASSERT_EQ(sock_send(c, "six", 3, 0), 3);
  EXPECT_TRUE(wait_until([&] { return srec.all_data() == "six"; }, 10000));
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockClient, ReceiveIdleTimeOutDropsASilentConnection) {
  recorder crec;
  // Receive-idle 1000 ms: ten times the gap between blocks below, so that a loaded machine
  // that delays this thread now and then does not silence the traffic.
  sock_layer layer(64, 32, 1000);
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec, 15000));
  const int peer = t.peer;
  // Traffic keeps it: data every 100 ms for 1500 ms, longer than the idle time.
  uint64_t t0 = now_ms(), last = t0;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(send_all(peer, "k", 1));
    last = now_ms();
    sleep_ms(100);
  }
  EXPECT_GE(last - t0, 1000u);
  EXPECT_EQ(crec.count(SOCK_EV_DISCONNECTED), 0u);
  // Silence: lost about 1000 ms after the last block.
  ASSERT_TRUE(crec.wait_count(SOCK_EV_DISCONNECTED, 1, 15000));
  EXPECT_GE(now_ms() - last, 900u);
  EXPECT_TRUE(wait_closed(peer, 10000));
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockTcp, SendingToAPeerThatIsGoneRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);  // a signal would end this test's process
  recorder crec;
  sock_layer layer;
  client_and_peer t;
  ASSERT_TRUE(t.connect(&crec));
  sock_connection* c = t.client;
  const int peer = t.peer;
  // The peer resets the connection; the client keeps sending until the layer sees the loss.
  linger lg{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  t.close_peer();
  int failed = 0;
  for (int i = 0; i < 50 && failed < 3; ++i) {
    if (sock_send(c, "after the reset", 15, 0) < 0) ++failed;
    sleep_ms(2);
  }
  EXPECT_GE(failed, 1);
  EXPECT_TRUE(crec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000));
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockClient, AHostNameThatDoesNotResolveIsLookedUpEvery5000msWithoutEvents) {
  recorder crec;
  sock_layer layer;
  // A name longer than DNS allows fails in the resolver itself, without any network.
  std::string name(300, 'a');
  testing::internal::CaptureStdout();
  sock_descriptor cd = tcp_client(4840, &crec, name.c_str());
  ASSERT_EQ(cd.host, name);
  sock_connection* c = sock_open(&cd, nullptr);
  ASSERT_NE(c, nullptr);
  sleep_ms(7500);  // attempts at 0 and 5000 ms, the next not before 10000 ms
  std::string out = testing::internal::GetCapturedStdout();
  size_t lookups = 0;
  for (size_t p = out.find("starting thread \"SockThrHost_"); p != std::string::npos;
       p = out.find("starting thread \"SockThrHost_", p + 1))
    ++lookups;
  EXPECT_EQ(lookups, 2u) << out;  // at 0 and at 5000 ms
  EXPECT_TRUE(crec.snapshot().empty());
  EXPECT_EQ(sock_get_status(c).connected, 0u);
}

}  // namespace

namespace {

using namespace sock_test;

TEST(SockListener, FiftyPeersConnectingAtOnceAreAllAcceptedWithinASecond) {
  adopting_listener al;
  sock_layer layer;
  ASSERT_TRUE(al.open());
  const uint16_t port = al.port;
  constexpr int n = 50;
  std::vector<int> fds;
  uint64_t t0 = now_ms();
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
  }
  ASSERT_TRUE(al.lrec.wait_count(SOCK_EV_ACCEPT, n, 15000)) << al.lrec.count(SOCK_EV_ACCEPT);
  EXPECT_LT(now_ms() - t0, 1000u);
  ASSERT_TRUE(wait_until([&] { return al.count() == n; }, 10000));
  for (auto* c : al.adopted) EXPECT_NE(c, nullptr);
  for (int fd : fds) close_fd(fd);
}

TEST(SockClient, PeerUnreachableAtStartIsSaidOnceThenItsConnectAndItsLoss) {
  recorder rec;
  sock_layer layer;
  uint16_t port = free_tcp_port();
  testing::internal::CaptureStdout();
  sock_descriptor d = tcp_client(port, &rec);
  sock_connection* c = sock_open(&d, nullptr);
  // Refused at once and again at the next attempt 5 s later: one line.
  sleep_ms(6000);
  uint16_t bound = port;
  int lfd = tcp_listen(&bound);
  int peer = lfd >= 0 ? tcp_accept(lfd, 10000) : -1;
  bool connected = peer >= 0 && rec.wait_count(SOCK_EV_CONNECTED, 1, 10000);
  close_fd(peer);
  bool lost = connected && rec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000);
  sleep_ms(200);
  std::string out = testing::internal::GetCapturedStdout();
  close_fd(lfd);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(lost);
  const std::string where = "127.0.0.1 port " + std::to_string(port);
  const std::string lines[] = {
      "Error: connection to " + where + " cannot be made: " + std::strerror(ECONNREFUSED) + "\n",
      "Connection to " + where + " is made\n", "Error: connection to " + where + " is lost\n"};
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t n = 0;
    for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << line << out;
    const size_t p = out.find(line);
    EXPECT_TRUE(p != std::string::npos && p >= at) << "in this order: " << line << out;
    if (p != std::string::npos) at = p;
  }
}

TEST(SockListener, APortTakenAtStartIsListenedOnSoonAfterItIsFreedWithOneLogLine) {
  recorder lrec;
  sock_layer layer;
  uint16_t port = 0;
  int taken = tcp_listen(&port);
  ASSERT_GE(taken, 0);
  testing::internal::CaptureStdout();
  sock_descriptor ld = tcp_listener(port, &lrec);
  sock_connection* l = sock_open(&ld, nullptr);
  int32_t socket_while_taken = sock_get_status(l).socket;
  // Freed after the first retry (at 5 s) failed too: the retry at 10 s takes it.
  sleep_ms(5500);
  close_fd(taken);
  bool listening = wait_tcp_listen_state(port, 6000);
  int a = listening ? tcp_connect(port, 10000) : -1;
  bool accepted = a >= 0 && lrec.wait_count(SOCK_EV_ACCEPT, 1, 10000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(socket_while_taken, -1);
  EXPECT_TRUE(listening);
  EXPECT_TRUE(accepted);
  // Once with the port and the reason while it is taken, once more when it opens.
  const std::string lines[] = {"Error: listening socket on port " + std::to_string(port) +
                                   " cannot be opened: " + std::strerror(EADDRINUSE) + "\n",
                               "Listening socket on port " + std::to_string(port) + " is open\n"};
  for (const std::string& line : lines) {
    size_t n = 0;
    for (size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << line << out;
  }
  close_fd(a);
}

TEST(SockListener, ReceiveIdleTimeOutOfAListenerOrAnAdoptionFreesSilentConnections) {
  struct Case {
    const char* name;
    uint32_t listener_idle;  // on the listener's descriptor
    uint32_t adopt_idle;     // set by the accept callback before it adopts
    bool dropped;
  };
  const Case cases[] = {
      {"listener", 600, 0, true},
      {"adoption", 0, 600, true},
      {"neither", 0, 0, false},
  };
  struct Run {
    recorder lrec, srec;
    std::atomic<uint32_t> offered_idle{0xFFFFFFFF};
    int peer = -1;
    uint64_t last_data = 0;
  };
  Run runs[3];
  sock_layer layer;  // the layer-wide receive-idle time-out is off
  for (size_t i = 0; i < 3; ++i) {
    const Case& k = cases[i];
    Run& run = runs[i];
    run.lrec.on_event = [&run, &k](sock_connection*, sock_event* ev, recorded_event&) {
      if (ev->code != SOCK_EV_ACCEPT) return;
      run.offered_idle = ev->descriptor->rx_idle_ms;
      sock_descriptor_set_callback(SOCK_ROLE_SERVER, &recorder::callback, &run.srec, ev->descriptor);
      if (k.adopt_idle) sock_set_rx_idle(k.adopt_idle, ev->descriptor);
      sock_adopt(ev->descriptor, nullptr, static_cast<int32_t>(ev->value));
    };
    run.srec.on_event = read_data;
    uint16_t port = free_tcp_port();
    sock_descriptor ld = tcp_listener(port, &run.lrec);
    EXPECT_EQ(sock_set_rx_idle(k.listener_idle, &ld), &ld);
    ASSERT_NE(sock_open(&ld, nullptr), nullptr) << k.name;
    run.peer = tcp_connect(port, 10000);
    ASSERT_GE(run.peer, 0) << k.name;
    ASSERT_TRUE(run.lrec.wait_count(SOCK_EV_ACCEPT, 1, 10000)) << k.name;
    EXPECT_EQ(run.offered_idle.load(), k.listener_idle) << k.name;
  }
  // Data keeps every connection for a while, then the peers fall silent.
  for (int n = 0; n < 8; ++n) {
    for (auto& run : runs) {
      ASSERT_TRUE(send_all(run.peer, "k", 1));
      run.last_data = now_ms();
    }
    sleep_ms(100);
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(runs[i].srec.count(SOCK_EV_DISCONNECTED), 0u) << cases[i].name;
  for (size_t i = 0; i < 3; ++i) {
    if (!cases[i].dropped) continue;
    Run& run = runs[i];
    EXPECT_TRUE(run.srec.wait_count(SOCK_EV_DISCONNECTED, 1, 10000)) << cases[i].name;
    EXPECT_GE(now_ms() - run.last_data, 500u) << cases[i].name;
    EXPECT_TRUE(run.lrec.wait_count(SOCK_EV_PEER_GONE, 1, 10000)) << cases[i].name;
    EXPECT_TRUE(wait_closed(run.peer, 10000)) << cases[i].name;
  }
  sleep_ms(300);
  for (size_t i = 0; i < 3; ++i) {
    if (cases[i].dropped) continue;
    EXPECT_EQ(runs[i].srec.count(SOCK_EV_DISCONNECTED), 0u) << cases[i].name;
    EXPECT_FALSE(wait_closed(runs[i].peer, 50)) << cases[i].name;
  }
  for (auto& run : runs) close_fd(run.peer);
}

}  // namespace

namespace {

using namespace sock_test;

// Whether something can be read from fd within ms (nothing is taken).
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(SockTcp, SendsOfAGatherLeaveTogetherAtItsEnd) {
  recorder trec, urec, vrec;
  sock_layer layer;
  client_and_peer t, u, v;
  ASSERT_TRUE(t.connect(&trec));
  ASSERT_TRUE(u.connect(&urec));
  ASSERT_TRUE(v.connect(&vrec));
  // Without a gather a send leaves at once.
  ASSERT_EQ(sock_send(t.client, "now", 3, 0), 3);
  EXPECT_EQ(recv_some(t.peer, 3, 10000), "now");

  // The kernel sends what waits after 200 ms in any case: a round counts only when its check
  // came sooner (a loaded machine may need a few).
  int checked = 0;
  for (int round = 0; round < 10 && checked < 2; ++round) {
    sock_gather_begin();
    const uint64_t start = now_ms();
    for (const char* part : {"one", "two", "three"})
      ASSERT_EQ(sock_send(t.client, part, static_cast<uint32_t>(std::strlen(part)), 0),
                static_cast<int32_t>(std::strlen(part)));
    ASSERT_EQ(sock_send(u.client, "other", 5, 0), 5);
    // Another thread's sends are not held by this thread's gather.
    std::thread([&] { EXPECT_EQ(sock_send(v.client, "free", 4, 0), 4); }).join();
    EXPECT_EQ(recv_some(v.peer, 4, 10000), "free");
    // Nothing of the gathered sends reaches the peers while the gather lasts...
    const bool t_held = !readable_within(t.peer, 20);
    const bool u_held = !readable_within(u.peer, 0);
    const bool in_time = now_ms() - start < 150;
    sock_gather_end();
    // ...and all of it at its end, in order.
    EXPECT_EQ(recv_some(t.peer, 11, 10000), "onetwothree");
    EXPECT_EQ(recv_some(u.peer, 5, 10000), "other");
    if (!in_time) continue;
    ++checked;
    EXPECT_TRUE(t_held);
    EXPECT_TRUE(u_held);
  }
  EXPECT_GE(checked, 1);

  // A stream closed during a gather sends what it held as it closes; the gather's end then
  // leaves its record alone.
  sock_gather_begin();
  ASSERT_EQ(sock_send(u.client, "last", 4, 0), 4);
  sock_close(u.client);
  u.client = nullptr;
  sock_gather_end();
  EXPECT_EQ(recv_some(u.peer, 4, 10000), "last");
  EXPECT_TRUE(wait_closed(u.peer, 10000));

  // After the gather, sends leave at once again.
  ASSERT_EQ(sock_send(t.client, "again", 5, 0), 5);
  EXPECT_EQ(recv_some(t.peer, 5, 10000), "again");
}

}  // namespace
