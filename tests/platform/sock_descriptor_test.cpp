// Descriptor builders, socket addresses and TLS client contexts: no threads, no peers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/sock.h"
#include "platform/sock_peer.h"

namespace {

using namespace sock_test;

// Compares the full 16 bytes, so for an IPv4 descriptor, whose address fills just the first four,
// the other twelve must be zero too.
bool zero16(const uint8_t* a) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

// A host name is accepted for the client kind alone: the family is then IPv4, the text goes to
// host and the remote address stays zero. The same name with the UDP or listener kind gives null.
TEST(SockDescriptor, AutoPicksFamilyAddressOrHostName) {
  struct Case {
    const char* text;
    uint32_t kind;
    bool ok;
    uint32_t family;
    const char* host;
    uint8_t first;  // first byte of the remote address
  };
  const Case cases[] = {
      {"10.1.2.3", SOCK_KIND_CLIENT, true, SOCK_AF_INET, "", 10},
      {"::1", SOCK_KIND_CLIENT, true, SOCK_AF_INET6, "", 0},
      {"fe80::2", SOCK_KIND_CLIENT, true, SOCK_AF_INET6, "", 0xfe},
      {"plc.local", SOCK_KIND_CLIENT, true, SOCK_AF_INET, "plc.local", 0},
      {"plc.local", SOCK_KIND_UDP, false, 0, "", 0},
      {"plc.local", SOCK_KIND_LISTENER, false, 0, "", 0},
      {"0.0.0.0", SOCK_KIND_LISTENER, true, SOCK_AF_INET, "", 0},
      {"192.168.7.9", SOCK_KIND_UDP, true, SOCK_AF_INET, "", 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sock_descriptor d;
    sock_descriptor* r = sock_descriptor_auto(c.kind, SOCK_ROLE_CLIENT, 502, c.text, nullptr, nullptr, &d);
    ASSERT_EQ(r != nullptr, c.ok);
    // After a refusal the record's fields are not looked at; the null result is the whole
    // expectation.
    if (!c.ok) continue;
    EXPECT_EQ(r, &d);
    EXPECT_EQ(d.family, c.family);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.port, 502);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.remote_addr[0], c.first);
    EXPECT_TRUE(zero16(d.local_addr));
    EXPECT_EQ(d.accept_count, 0);
    EXPECT_EQ(d.max_connections, 0);
    EXPECT_EQ(d.direct, 0);
  }
}

TEST(SockDescriptor, InitParsesNumericTextsOfTheFamily) {
  sock_descriptor d;
  int ctx = 0;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, SOCK_ROLE_SERVER, 7, "127.0.0.2", "not-an-ip", 0, nullptr,
                       &ctx, &d);
  const uint8_t local[4] = {127, 0, 0, 2};
  EXPECT_EQ(std::memcmp(d.local_addr, local, 4), 0);
  EXPECT_TRUE(zero16(d.remote_addr));  // not numeric: the all-zero address
  EXPECT_EQ(d.ctx, &ctx);
  // An IPv4 text for the IPv6 family is not numeric for it.
  sock_descriptor_init(SOCK_AF_INET6, SOCK_KIND_UDP, 0, 7, "127.0.0.2", "::ffff:1.2.3.4", 3, nullptr, nullptr,
                       &d);
  EXPECT_TRUE(zero16(d.local_addr));
  EXPECT_EQ(d.remote_addr[10], 0xff);
  EXPECT_EQ(d.remote_addr[15], 4);
  EXPECT_EQ(d.scope, 3u);
}

TEST(SockDescriptor, HostNeedsClientKindAndName) {
  sock_descriptor d;
  EXPECT_EQ(sock_descriptor_host(SOCK_AF_INET, SOCK_KIND_CLIENT, 2, 1883, "broker", nullptr, nullptr, &d),
            &d);
  EXPECT_EQ(d.host, "broker");
  EXPECT_EQ(sock_descriptor_host(SOCK_AF_INET, SOCK_KIND_LISTENER, 2, 1883, "broker", nullptr, nullptr, &d),
            nullptr);
  EXPECT_EQ(sock_descriptor_host(SOCK_AF_INET, SOCK_KIND_CLIENT, 2, 1883, nullptr, nullptr, nullptr, &d),
            nullptr);
  EXPECT_EQ(sock_open(nullptr, nullptr), nullptr);
}

TEST(SockDescriptor, SettersChangeOnlyTheirFields) {
  sock_descriptor d;
  // Starts from role NONE and port 12000, so that a changed role and an unchanged port can both be
  // seen at the end.
  sock_descriptor_auto(SOCK_KIND_LISTENER, SOCK_ROLE_NONE, 12000, "0.0.0.0", nullptr, nullptr, &d);
  int ctx = 0;
  auto cb = [](sock_connection*, sock_event*) {};
  // Each setter returns the descriptor it was given. This one replaces the role together with the
  // callback and its context.
  EXPECT_EQ(sock_descriptor_set_callback(SOCK_ROLE_SERVER, cb, &ctx, &d), &d);
  EXPECT_EQ(sock_set_max_connections(3, &d), &d);
  EXPECT_EQ(sock_set_direct_callback(1, &d), &d);
  EXPECT_EQ(d.role, SOCK_ROLE_SERVER);
  EXPECT_EQ(d.callback, static_cast<sock_callback>(cb));
  EXPECT_EQ(d.ctx, &ctx);
  EXPECT_EQ(d.max_connections, 3);
  EXPECT_EQ(d.direct, 1);
  EXPECT_EQ(d.port, 12000);
}

TEST(SockAddress, LengthsTextsAndPorts) {
  // These are the sizes of sockaddr_in and sockaddr_in6; an unknown family has length 0.
  EXPECT_EQ(sockaddr_len(SOCK_AF_INET), 16u);
  EXPECT_EQ(sockaddr_len(SOCK_AF_INET6), 28u);
  EXPECT_EQ(sockaddr_len(7), 0u);
  struct Case {
    uint32_t family;
    const char* text;
    const char* back;
  };
  // Bad or null text still yields a usable record: the wildcard address of the family, with family
  // and port set as asked.
  const Case cases[] = {
      {SOCK_AF_INET, "192.168.1.20", "192.168.1.20"},
      {SOCK_AF_INET, "bad", "0.0.0.0"},
      {SOCK_AF_INET6, "fe80::1", "fe80::1"},
      {SOCK_AF_INET6, nullptr, "::"},
  };
  for (const Case& c : cases) {
    sock_address a;
    ASSERT_EQ(sockaddr_from_text(c.family, 4840, c.text, 0, &a), &a);
    EXPECT_EQ(sockaddr_family(&a), c.family);
    EXPECT_EQ(sockaddr_port(&a), 4840);
    char text[64];
    EXPECT_STREQ(sockaddr_text(&a, text, sizeof text), c.back);
  }
  sock_descriptor d;
  // The descriptor's own port is 0, so the 502 read back below can come from the argument alone.
  sock_descriptor_auto(SOCK_KIND_UDP, 2, 0, "10.0.0.5", nullptr, nullptr, &d);
  sock_address a;
  sockaddr_remote_port(&d, 502, &a);
  char text[64];
  EXPECT_STREQ(sockaddr_text(&a, text, sizeof text), "10.0.0.5");
  EXPECT_EQ(sockaddr_port(&a), 502);
  // The port is in network byte order inside the record.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&a)[2], 502 >> 8);
}

// ---- TLS client contexts ----------------------------------------------------------------------

class SockTlsContext : public ::testing::Test {
 protected:
  void SetUp() override {
    log_init();
    ca = read_file(fixture("sock_ca.pem"));
    ASSERT_FALSE(ca.empty());
  }
  // Points into ca, so it holds just as long as that string is neither changed nor destroyed.
  const uint8_t* pem() const { return reinterpret_cast<const uint8_t*>(ca.data()); }
  uint32_t pem_len() const { return static_cast<uint32_t>(ca.size()); }
  std::string ca;
};

TEST_F(SockTlsContext, MethodCodesOfThisBuild) {
  // No context takes this method over, so the test has to free it itself.
  WOLFSSL_METHOD* m = tls_client_method(1);  // TLS 1.2
  EXPECT_NE(m, nullptr);
  tls_method_free(m);
  EXPECT_EQ(tls_client_method(0), nullptr);
  EXPECT_EQ(tls_client_method(5), nullptr);
  EXPECT_EQ(tls_client_method(9), nullptr);
}

TEST_F(SockTlsContext, GoodCaGivesContextGarbageAndUnknownDoNot) {
  // result says whether the record is returned, context whether it then holds a context. They
  // differ for an unreadable CA: the call returns the record, but with a null context.
  struct Case {
    uint8_t code;
    bool garbage;
    bool result;
    bool context;
  };
  const Case cases[] = {
      {1, false, true, true},    // TLS 1.2 with the fixture CA
      {1, true, true, false},    // not PEM: no context, record cleared
      {9, false, false, false},  // unknown code
      {0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    // The value 0x1 set below is a marker, not a real context. It is planted just where the call
    // is expected to clear the record, because tls_release at the end of the loop must not be
    // handed it.
    sock_tls t;
    // A record is cleared first (what it held is not the caller's context any more).
    if (c.result) t.context = reinterpret_cast<WOLFSSL_CTX*>(0x1);
    // Has the PEM frame, but its body decodes to three zero bytes, which is no certificate.
    const std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const uint8_t* p = c.garbage ? reinterpret_cast<const uint8_t*>(junk.data()) : pem();
    uint32_t n = c.garbage ? static_cast<uint32_t>(junk.size()) : pem_len();
    sock_tls* r = tls_client_context_pem(c.code, p, n, &t);
    EXPECT_EQ(r != nullptr, c.result);
    if (c.result) {
      EXPECT_EQ(t.context != nullptr, c.context);
      EXPECT_EQ(t.requested, 1);
      EXPECT_EQ(t.session, nullptr);
    }
    tls_release(&t);
  }
  // Code and CA are good here, so the null record is the sole cause of the refusal.
  EXPECT_EQ(tls_client_context_pem(1, pem(), pem_len(), nullptr), nullptr);
}

// A non-null sock_tls means that TLS was asked for. If its context is null, the open must fail
// rather than fall back to an unencrypted connection.
TEST_F(SockTlsContext, TlsWithoutContextIsNeverOpenedPlain) {
  sock_tls t;
  ASSERT_NE(tls_client_context_pem(1, nullptr, 0, &t), nullptr);  // no CA: no context
  EXPECT_EQ(t.context, nullptr);
  sock_descriptor d;
  sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, 8883, "127.0.0.1", nullptr, nullptr, &d);
  EXPECT_EQ(sock_open(&d, &t), nullptr);
  // The same descriptor without TLS opens.
  sock_connection* c = sock_open(&d, nullptr);
  // Nothing has to listen on the port: opening a client returns its connection before any peer has
  // answered.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tls.context, nullptr);
  sock_close(c);
}

TEST_F(SockTlsContext, MethodNotInThisBuildFailsWithALogLine) {
  // Debian's wolfSSL has neither TLS 1.0 nor SSL 3.0 client methods.
  for (uint8_t code : {uint8_t(3), uint8_t(4)}) {
    if (WOLFSSL_METHOD* m = tls_client_method(code)) {
      tls_method_free(m);  // present in this build: nothing to check
      continue;
    }
    testing::internal::CaptureStdout();
    sock_tls t;
    sock_tls* r = tls_client_context_pem(code, pem(), pem_len(), &t);
    // Fetched before the assertions, because a failing ASSERT leaves the test at once and would
    // leave stdout captured.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(r, &t);
    EXPECT_EQ(t.context, nullptr);
    EXPECT_EQ(t.requested, 1);
    EXPECT_NE(out.find("is not available in this build"), std::string::npos) << out;
  }
}

TEST_F(SockTlsContext, OpenTakesTheContextOver) {
  sock_tls t;
  ASSERT_NE(tls_client_context_pem(1, pem(), pem_len(), &t), nullptr);
  ASSERT_NE(t.context, nullptr);
  // Kept aside because a successful open sets t.context to null.
  WOLFSSL_CTX* ctx = t.context;
  sock_descriptor d;
  sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, 8883, "127.0.0.1", nullptr, nullptr, &d);
  sock_connection* c = sock_open(&d, &t);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tls.context, ctx);
  EXPECT_EQ(t.context, nullptr);  // one owner: the connection (ASan sees a double free)
  sock_close(c);
  // The record is still read through c after the close: socket 0 marks it as freed, and the null
  // context shows that the connection gave up the one it had taken over.
  EXPECT_EQ(sock_get_status(c).socket, 0);
  EXPECT_EQ(c->tls.context, nullptr);
}

}  // namespace
