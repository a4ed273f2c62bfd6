// TLS clients against `openssl s_server` with certificates made at test time from the fixture
// CA: verification of the chain and of the peer's name, large records both ways, and a server
// that never answers the handshake.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <string>

#include "platform/sock_fixture.h"

namespace {

using namespace sock_test;

class SockTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_pem = fixture("sock_ca.pem");
    ca_key = fixture("sock_ca.key");
    ca = read_file(ca_pem);
    ASSERT_FALSE(ca.empty());
    crec.on_event = read_data;
  }

  // Starts s_server on a free port with the named certificate; its stdout is the data it got.
  void start_server(const std::string& cert) {
    port = free_tcp_port();
    ASSERT_TRUE(server.start(
        {"openssl", "s_server", "-quiet", "-tls1_2", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         dir.file(cert + ".pem"), "-key", dir.file(cert + ".key")},
        dir.file("server.out")))
        << "openssl s_server cannot start";
    ASSERT_TRUE(wait_tcp_listen_state(port, 10000)) << read_file(dir.file("server.out"));
  }

  sock_connection* open_client(const char* host) {
    sock_tls tls;
    EXPECT_NE(tls_client_context_pem(1, reinterpret_cast<const uint8_t*>(ca.data()),
                                     static_cast<uint32_t>(ca.size()), &tls),
              nullptr);
    EXPECT_NE(tls.context, nullptr);
    sock_descriptor d = tcp_client(port, &crec, host);
    return sock_open(&d, &tls);
  }

  temp_dir dir;
  std::string ca_pem, ca_key, ca;
  peer_process server;
  uint16_t port = 0;
  recorder crec;
};

TEST_F(SockTls, VerifiedServerCarries16KiBBothWays) {
  ASSERT_TRUE(make_server_cert(dir.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1", ca_pem, ca_key));
  start_server("srv");
  // The server's records reach the client in pieces of 200 bytes: most reads find a record
  // incomplete, and one read of 1024 bytes leaves decrypted bytes inside the session.
  tcp_relay relay;
  ASSERT_TRUE(relay.start(port, 200, 1));
  port = relay.port();
  sock_layer layer;
  testing::internal::CaptureStdout();
  sock_connection* c = open_client("localhost");
  ASSERT_NE(c, nullptr);
  bool connected = crec.wait_count(SOCK_EV_CONNECTED, 1, 15000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << out;
  EXPECT_NE(out.find("SSL server CONNECTED\n"), std::string::npos) << out;
  ASSERT_NE(c->tls.session, nullptr);

  std::string up(16384, 0), down(16384, 0);
  for (size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>('A' + i % 23);
    down[i] = static_cast<char>('a' + i % 19);
  }
  up.back() = '\n';
  size_t done = 0;
  uint64_t end = now_ms() + 15000;
  while (done < up.size() && now_ms() < end) {
    int32_t n = sock_send(c, up.data() + done, static_cast<uint32_t>(up.size() - done), 0);
    if (n > 0)
      done += static_cast<size_t>(n);
    else
      sleep_ms(2);
  }
  ASSERT_EQ(done, up.size());
  EXPECT_TRUE(wait_until([&] { return read_file(dir.file("server.out")) == up; }, 15000))
      << "server got " << read_file(dir.file("server.out")).size() << " bytes";
  // The server sends its 16 KiB (one record of 16384 bytes crosses in pieces).
  ASSERT_TRUE(server.write_stdin(down.data(), down.size()));
  EXPECT_TRUE(wait_until([&] { return crec.all_data(c).size() >= down.size(); }, 15000))
      << crec.all_data(c).size();
  EXPECT_TRUE(crec.all_data(c) == down) << "client got " << crec.all_data(c).size() << " bytes";
  EXPECT_EQ(crec.count(SOCK_EV_DISCONNECTED), 0u);  // a partial record is not a lost connection
}

TEST_F(SockTls, WritingToAServerThatIsGoneRaisesNoSignal) {
  signal(SIGPIPE, SIG_DFL);  // a signal would end this test's process
  ASSERT_TRUE(make_server_cert(dir.path(), "srv", "localhost", "DNS:localhost", ca_pem, ca_key));
  start_server("srv");
  // The client leaves its data unread: with its receive queue full the layer stops reading
  // the socket, so it does not notice the server's end before the writes do.
  crec.on_event = [](sock_connection*, sock_event* ev, recorded_event&) { ev->code = 0; };
  sock_layer layer(64, 2);
  sock_connection* c = open_client("localhost");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(crec.wait_count(SOCK_EV_CONNECTED, 1, 15000));
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    ASSERT_TRUE(server.write_stdin(line, std::strlen(line)));
    sleep_ms(50);
  }
  server.stop();
  sleep_ms(100);
  int failed = 0;
  uint64_t until = now_ms() + 10000;
  while (failed < 3 && now_ms() < until) {
    if (sock_send(c, "after the server left", 21, 0) < 0) ++failed;
    sleep_ms(5);
  }
  EXPECT_GE(failed, 1);
}

TEST_F(SockTls, CertificateOfAnotherCaIsRefusedOnEveryAttempt) {
  ASSERT_TRUE(make_ca(dir.path(), "other_ca"));
  ASSERT_TRUE(make_server_cert(dir.path(), "srv", "localhost", "DNS:localhost,IP:127.0.0.1",
                               dir.file("other_ca.pem"), dir.file("other_ca.key")));
  start_server("srv");
  sock_layer layer;
  testing::internal::CaptureStdout();
  sock_connection* c = open_client("localhost");
  ASSERT_NE(c, nullptr);
  // The first attempt fails at once; the next one follows when the handshake time-out ends
  // (5 s; the wait leaves room for a loaded machine).
  sleep_ms(8000);
  std::string out = testing::internal::GetCapturedStdout();
  size_t first = out.find("SSL server NOT CONNECT\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("SSL server NOT CONNECT\n", first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("SSL server CONNECTED"), std::string::npos);
  EXPECT_EQ(crec.count(SOCK_EV_CONNECTED), 0u);
  EXPECT_EQ(sock_get_status(c).connected, 0u);
}

TEST_F(SockTls, CertificateForAnotherHostIsRefused) {
  struct Case {
    const char* san;
    const char* peer;  // what the client names
    bool connects;
  };
  const Case cases[] = {
      {"DNS:otherhost", "localhost", false},
      {"DNS:localhost", "localhost", true},
      {"IP:127.0.0.1", "127.0.0.1", true},
      {"IP:127.0.0.2", "127.0.0.1", false},
  };
  sock_layer layer;
  int i = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.san) + " as " + cs.peer);
    std::string name = "srv" + std::to_string(i++);
    ASSERT_TRUE(make_server_cert(dir.path(), name, "test server", cs.san, ca_pem, ca_key));
    server.stop();
    start_server(name);
    size_t before = crec.count(SOCK_EV_CONNECTED);
    sock_connection* c = open_client(cs.peer);
    ASSERT_NE(c, nullptr);
    bool connected = crec.wait_count(SOCK_EV_CONNECTED, before + 1, cs.connects ? 15000 : 1500);
    EXPECT_EQ(connected, cs.connects);
    sock_close(c);
  }
}

TEST_F(SockTls, SilentServerIsAbandonedAtItsTimeOutWithoutLeaks) {
  uint16_t lport = 0;
  int lfd = tcp_listen(&lport);  // accepts TCP (in the kernel), never answers the handshake
  ASSERT_GE(lfd, 0);
  port = lport;
  sock_layer layer;
  ASSERT_TRUE(wait_until([] { return thread_count() >= 3; }, 10000));
  sleep_ms(100);
  int base = thread_count();
  testing::internal::CaptureStdout();
  // Before the handshake can begin: the time-out is measured from here, a bound that a late
  // look at the state below cannot shorten.
  uint64_t t0 = now_ms();
  sock_connection* c = open_client("127.0.0.1");
  ASSERT_NE(c, nullptr);
  int first = tcp_accept(lfd, 10000);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(wait_until([&] { return sock_get_status(c).state == SOCK_STATE_TLS; }, 10000));
  // The handshake thread runs while the server is silent.
  EXPECT_EQ(thread_count(), base + 1);
  // At its time-out the attempt is abandoned and a new one starts on a new socket.
  int second = tcp_accept(lfd, 12000);
  uint64_t took = now_ms() - t0;
  ASSERT_GE(second, 0);
  EXPECT_GE(took, 4900u);
  EXPECT_LE(took, 8000u);                  // one time-out, not two
  EXPECT_TRUE(wait_closed(first, 10000));  // the abandoned socket was shut down
  // Closing the client abandons the second handshake too; no thread is left behind.
  sock_close(c);
  EXPECT_TRUE(wait_until([&] { return thread_count() == base; }, 10000)) << thread_count();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("SSL server"), std::string::npos) << out;  // a time-out logs nothing
  EXPECT_EQ(crec.count(SOCK_EV_CONNECTED), 0u);
  close_fd(first);
  close_fd(second);
  close_fd(lfd);
}

}  // namespace
