// The OPC UA network layer over the real socket layer: a small stand-in for the server glue
// (listener, adopt, drop) and our client attached to a socket-layer connection; node-opcua
// against it; the opening limit; sessions gone with their socket; the configuration with its login and the value calls with a status.
#include "test_ports.h"
#include "test_support.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "opcua/net.h"
#include "opcua/stack/ua_channel.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/thread.h"
#include "tests/fuzz/opcua/fuzz_chunks.h"
#include "tests/opcua/ua_test_net.h"

namespace {

using namespace std::chrono_literals;

// Socket layer for one test: the constructor brings it up, the destructor takes it down. Tests
// declare it first, so that it is destroyed last, after the server and client objects have closed
// their connections. One per process: the destructor sets the stop event and nothing here resets
// it.
struct SockLayer {
  SockLayer() {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    log_init();
    sock_init_once();
    // The result is kept rather than checked here, because a constructor cannot use ASSERT; a test
    // compares it with 1.
    started = sock_start(thread_prio_highest(), 64, 64, 0, 0);
  }
  ~SockLayer() {
    // The stop is signalled first, then the connections go, then the layer itself; the wait for
    // the queue's finishers comes last.
    event_set(&sys_stop_event);
    sock_close_all();
    sock_stop();
    queue_wait_finishers();
  }
  int started = 0;
};

// A port held until the test process ends, so that no other test takes it before our listener
// or a peer has bound it.
uint16_t free_port() { return testports::hold(); }

using uatest::patience_ms;
using uatest::peer_start_ms;

// What the server glue does around the layer: the listener's direct callbacks only queue what
// happened; the server thread hands it to the layer under the server lock and iterates.
struct MiniServer {
  // Initialised before the constructor body runs, so the configuration gets the same number that
  // start() listens on and that tests pass to their clients.
  uint16_t port = free_port();
  UA_ServerConfig* config;
  UA_Server* server;
  // Guards the server once the thread runs: the thread holds it for a whole round, tests take it
  // through with(). Being recursive, it lets a thread that already holds it call with() again.
  std::recursive_mutex mu;
  // Guards accepted and dropped. The callbacks take this lock alone, and the thread gives it back
  // before it iterates the server, so a callback waits at most for a hand-over. Where both locks
  // are held, mu is taken first.
  std::mutex pend_mu;
  std::vector<std::pair<int32_t, sock_connection*>> accepted;
  // Connections whose disconnect was reported but which the server still has to forget; they stay
  // open until the thread has done that.
  std::vector<sock_connection*> dropped;
  sock_connection* listener = nullptr;
  std::atomic<bool> run{true};
  std::thread thread;

  explicit MiniServer(const uanet_login* login = nullptr) {
    config = uanet_server_config_new(port, nullptr, login);
    server = UA_Server_new(config);
  }
  void start() {
    EXPECT_EQ(UA_Server_run_startup(server), UA_STATUSCODE_GOOD);
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, port, nullptr, nullptr, 0,
                         &MiniServer::on_accept, this, &d);
    sock_set_direct_callback(1, &d);
    listener = sock_open(&d, nullptr);
    EXPECT_NE(listener, nullptr) << "no listener on port " << port;
    thread = std::thread([this] {
      while (run) {
        std::vector<sock_connection*> closing;
        {
          std::lock_guard<std::recursive_mutex> g(mu);
          {
            std::lock_guard<std::mutex> p(pend_mu);
            for (auto& [fd, c] : accepted) uanet_layer_add_connection(server, fd, c);
            accepted.clear();
            for (sock_connection* c : dropped) uanet_server_drop_socket(server, c);
            closing.swap(dropped);
          }
          UA_Server_run_iterate(server, true);
        }
        for (sock_connection* c : closing) sock_close(c);  // reaped by the iteration above
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~MiniServer() {
    run = false;
    if (thread.joinable()) thread.join();
    UA_Server_run_shutdown(server);
    UA_Server_delete(server);
    UA_ServerConfig_delete(config);
    if (listener) sock_close(listener);
  }
  static void on_accept(sock_connection*, sock_event* ev) {
    if (ev->code != SOCK_EV_ACCEPT) return;
    auto* self = static_cast<MiniServer*>(ev->descriptor->ctx);
    sock_descriptor_set_callback(SOCK_ROLE_SERVER, &MiniServer::on_conn, self, ev->descriptor);
    sock_set_direct_callback(1, ev->descriptor);
    sock_connection* c = sock_adopt(ev->descriptor, nullptr, int32_t(ev->value));
    if (!c) return;
    std::lock_guard<std::mutex> p(self->pend_mu);
    self->accepted.emplace_back(c->socket, c);
  }
  static void on_conn(sock_connection* c, sock_event* ev) {
    if (ev->code != SOCK_EV_DISCONNECTED) return;
    auto* self = static_cast<MiniServer*>(c->descriptor.ctx);
    std::lock_guard<std::mutex> p(self->pend_mu);
    self->dropped.push_back(c);
  }
  template <class F>
  auto with(F f) {
    std::lock_guard<std::recursive_mutex> g(mu);
    return f(server);
  }
};

// Our client on a socket-layer connection: the connected event only raises a flag; the test
// thread connects (no waiting for the network inside the socket layer's callbacks).
struct MiniClient {
  std::atomic<bool> connected{false};
  sock_connection* conn = nullptr;
  UA_Client* client = nullptr;
  explicit MiniClient(uint16_t port) {
    sock_descriptor d;
    sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_NONE, port, "127.0.0.1", &MiniClient::on_event, this,
                         &d);
    conn = sock_open(&d, nullptr);
  }
  ~MiniClient() {
    if (client) UA_Client_delete(client);
    if (conn) sock_close(conn);
  }
  static void on_event(sock_connection* c, sock_event* ev) {
    auto* self = static_cast<MiniClient*>(c->descriptor.ctx);
    if (ev->code == SOCK_EV_CONNECTED) self->connected = true;
    if (ev->code == SOCK_EV_DISCONNECTED) self->connected = false;
  }
  bool wait_connected() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    while (!connected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return connected;
  }
  UA_StatusCode connect(const char* user = nullptr, const char* pw = nullptr) {
    if (!wait_connected()) return UA_STATUSCODE_BADNOTCONNECTED;
    client = UA_Client_new(UA_ClientConfig_default);
    uanet_client_attach_socket(client, conn->socket, conn);
    EXPECT_EQ(uanet_client_socket(client), conn);
    return user ? UA_Client_connect_username(client, nullptr, user, pw) : UA_Client_connect(client, nullptr);
  }
};

TEST(UaNet, OurClientAndServerOverTheSocketLayer) {
  SockLayer layer;
  ASSERT_EQ(layer.started, 1);
  MiniServer srv;
  srv.with([](UA_Server* s) {
    uatest::build_plant(s);
    return 0;
  });
  srv.start();
  MiniClient cl(srv.port);
  ASSERT_EQ(cl.connect(), UA_STATUSCODE_GOOD);

  // A value written with a status code reads back with it through the server-side read.
  int32_t v = 21;
  UA_Variant var;
  UA_Variant_setScalar(&var, &v, &UA_TYPES[UA_TYPES_INT32]);
  UA_NodeId t1 = UA_NODEID_STRING(1, const_cast<char*>("T1"));
  EXPECT_EQ(UA_Client_writeValueStatus(cl.client, &t1, &var, UA_STATUSCODE_BADOUTOFRANGE),
            UA_STATUSCODE_GOOD);
  EXPECT_EQ(UA_Client_writeValueStatus(cl.client, &t1, nullptr, 0), UA_STATUSCODE_BADTYPEMISMATCH);
  UA_NodeId ro = UA_NODEID_STRING(1, const_cast<char*>("RO"));
  EXPECT_EQ(UA_Client_writeValueStatus(cl.client, &ro, &var, 0), UA_STATUSCODE_BADNOTWRITABLE);
  srv.with([&](UA_Server* s) {
    UA_Variant out;
    UA_Variant_init(&out);
    UA_StatusCode st = 0;
    EXPECT_EQ(UA_Server_readValueStatus(s, &t1, &out, &st), UA_STATUSCODE_BADOUTOFRANGE);
    EXPECT_EQ(st, UA_STATUSCODE_BADOUTOFRANGE);
    EXPECT_EQ(*static_cast<int32_t*>(out.data), 21);
    UA_Variant_clear(&out);
    // An unknown node: BadUnexpectedError, also in the status, and the variant left alone.
    UA_NodeId none = UA_NODEID_STRING(1, const_cast<char*>("None"));
    int32_t keep = 5;
    UA_Variant_setScalar(&out, &keep, &UA_TYPES[UA_TYPES_INT32]);
    EXPECT_EQ(UA_Server_readValueStatus(s, &none, &out, &st), UA_STATUSCODE_BADUNEXPECTEDERROR);
    EXPECT_EQ(st, UA_STATUSCODE_BADUNEXPECTEDERROR);
    EXPECT_EQ(out.data, &keep);
    return 0;
  });

  // A Browse answer of many chunks comes in through the socket layer's receive blocks.
  ua::BrowseRequest q;
  ua::BrowseDescription d;
  d.node = ua::sid(1, "Big");
  d.reference_type = ua::nid(33);
  q.nodes.push_back(d);
  ua::BrowseResponse resp;
  ASSERT_EQ(ua::call(cl.client, ua::id::BrowseReq, q, ua::id::BrowseResp, resp), UA_STATUSCODE_GOOD);
  EXPECT_EQ(resp.results.at(0).references.size(), 2000u);

  // A connect on a connected client sends nothing and is Good.
  EXPECT_EQ(UA_Client_connectAttached(cl.client, true, true), UA_STATUSCODE_GOOD);

  // Closing sends CloseSession: the server has no session left.
  UA_Client_close(cl.client);
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return srv.with([](UA_Server* s) { return UA_Server_sessionCount(s); }) == 0; }, patience_ms));
}

TEST(UaNet, DroppedSocketRemovesItsSessions) {
  SockLayer layer;
  MiniServer srv;
  srv.with([](UA_Server* s) {
    uatest::build_plant(s);
    return 0;
  });
  srv.start();
  MiniClient cl(srv.port);
  ASSERT_EQ(cl.connect(), UA_STATUSCODE_GOOD);
  EXPECT_EQ(srv.with([](UA_Server* s) { return UA_Server_sessionCount(s); }), 1u);
  // The socket goes without CloseSession; the client forgets its connection with it.
  UA_Client_getConnection(cl.client)->state = UA_CONNECTION_CLOSED;
  sock_close(cl.conn);
  cl.conn = nullptr;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return srv.with([](UA_Server* s) {
          return UA_Server_sessionCount(s) + uanet_layer_connection_count(s);
        }) == 0;
      },
      patience_ms));
}

// True once the other side has ended the connection: recv gives 0 for an orderly close and a
// negative value for a reset. Bytes that arrive first, such as the answer to a Hello, are read and
// thrown away.
bool closed_by_peer(int fd, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    // Waits in slices of 50 ms, so that the deadline is checked again even when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

TEST(UaNet, ConnectionsWithoutAChannelAreDroppedAfterTheOpeningLimit) {
  SockLayer layer;
  MiniServer srv;
  srv.start();
  MiniClient cl(srv.port);  // this one opens its channel and a session, however slowly
  ASSERT_EQ(cl.connect(), UA_STATUSCODE_GOOD);
  // Shortened to 400 ms only after the client above has its channel, so a slow machine cannot make
  // that client miss the limit. The limit is given in OPC UA time units, hence the factor.
  srv.with([&](UA_Server*) {
    uanet_layer_set_opening_limit(&srv.config->networkLayers[0], 400 * UA_DATETIME_MSEC);
    return 0;
  });
  int silent = uatest::raw_connect(srv.port);
  // The second socket sends a Hello but opens no channel. It must be dropped as well: a Hello
  // alone does not end the opening phase.
  int hello_only = uatest::raw_connect(srv.port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(hello_only, 0);
  std::string hel = ua::encode_hello(ua::Hello{0, 65535, 65535, 0, 0, ""});
  ASSERT_EQ(::send(hello_only, hel.data(), hel.size(), 0), ssize_t(hel.size()));
  EXPECT_TRUE(closed_by_peer(silent, patience_ms));
  EXPECT_TRUE(closed_by_peer(hello_only, patience_ms));
  std::this_thread::sleep_for(500ms);  // the channel's connection is well past the limit now
  EXPECT_EQ(srv.with([](UA_Server* s) { return uanet_layer_connection_count(s); }), 1u);
  UA_Variant out;
  UA_Variant_init(&out);
  // The remaining connection is not merely counted but still answers a read.
  EXPECT_EQ(UA_Client_readValueAttribute(cl.client, UA_NODEID_NUMERIC(0, 2255), &out), UA_STATUSCODE_GOOD);
  UA_Variant_clear(&out);
  ::close(silent);
  ::close(hello_only);
}

TEST(UaNet, OpenSecureChannelNotDoneWithinTheHelloLimitClosesTheConnection) {
  // After its Hello a peer trickles an OpenSecureChannel a byte every 500 ms, so that no
  // receive idle time-out would ever fire: its connection is closed about 10 s after the Hello
  // (it was kept for the 120 s opening limit).
  SockLayer layer;
  MiniServer srv;
  srv.start();
  const int fd = uatest::raw_connect(srv.port);
  ASSERT_GE(fd, 0);
  const std::string hel = ua::encode_hello(ua::Hello{0, 65535, 65535, 0, 0, ""});
  ASSERT_EQ(::send(fd, hel.data(), hel.size(), 0), ssize_t(hel.size()));
  char ack[64];
  ASSERT_GT(::recv(fd, ack, sizeof ack, 0), 0);
  const auto hello_done = std::chrono::steady_clock::now();
  uint32_t seq = 1;
  const std::string opn = uafuzz::chunk("OPN", 0, 0, seq, 1, std::string(2000, 'x'));
  bool closed = false;
  for (size_t sent = 0; !closed && sent < opn.size() && std::chrono::steady_clock::now() < hello_done + 30s;
       ++sent) {
    if (::send(fd, opn.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
    closed = closed_by_peer(fd, 500);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - hello_done)
          .count();
  EXPECT_TRUE(closed || closed_by_peer(fd, 0)) << ms;
  EXPECT_GE(ms, 9000);
  EXPECT_LE(ms, 20000);
  MiniClient cl(srv.port);  // a client that opens its channel at once is served meanwhile
  EXPECT_EQ(cl.connect(), UA_STATUSCODE_GOOD);
  ::close(fd);
}

TEST(UaNet, NodeOpcuaClientOverTheSocketLayer) {
  SockLayer layer;
  uanet_login login{0, UA_STRING(const_cast<char*>("op")), UA_STRING(const_cast<char*>("secret"))};
  MiniServer srv(&login);
  srv.with([](UA_Server* s) {
    uatest::build_plant(s);
    return 0;
  });
  srv.start();
  uatest::NodeScript script("ua_client_peer.js",
                            {"opc.tcp://127.0.0.1:" + std::to_string(srv.port), "login"});
  ASSERT_TRUE(script.started());
  std::map<std::string, std::string> steps;
  std::string line;
  while (script.line(line, peer_start_ms)) {
    for (const char* s : {"anonymous", "wrong", "right", "fatal"})
      if (line.find(std::string("\"step\":\"") + s + "\"") != std::string::npos) steps[s] = line;
    if (steps.count("right") || steps.count("fatal")) break;
  }
  ASSERT_EQ(steps.count("fatal"), 0u) << steps["fatal"];
  EXPECT_NE(steps["anonymous"].find("BadIdentityTokenInvalid"), std::string::npos) << steps["anonymous"];
  EXPECT_NE(steps["wrong"].find("BadUserAccessDenied"), std::string::npos) << steps["wrong"];
  EXPECT_NE(steps["right"].find("\"ok\":true"), std::string::npos) << steps["right"];
  EXPECT_EQ(script.wait(), 0);
}

TEST(UaNet, StopClosesConnectionsAndListenReapsNothingAfterIt) {
  SockLayer layer;
  MiniServer srv;
  srv.start();
  MiniClient cl(srv.port);
  ASSERT_EQ(cl.connect(), UA_STATUSCODE_GOOD);
  srv.run = false;
  srv.thread.join();
  srv.with([](UA_Server* s) {
    // A send of no bytes is one call and succeeds.
    EXPECT_EQ(uanet_layer_connection_count(s), 1u);
    UA_Server_run_shutdown(s);
    UA_Server_run_iterate(s, true);
    EXPECT_EQ(uanet_layer_connection_count(s), 1u);  // kept for deleteMembers
    return 0;
  });
  // The client's socket was dropped by the stop: its next receive finds the connection gone.
  EXPECT_TRUE(testsupport::wait_until([&] { return !cl.connected; }, patience_ms));
  UA_Variant v;
  UA_Variant_init(&v);
  EXPECT_NE(UA_Client_readValueAttribute(cl.client, UA_NODEID_NUMERIC(0, 2255), &v), UA_STATUSCODE_GOOD);
}

TEST(UaNet, ZeroByteSendSucceedsAndClosedConnectionsRefuseToSend) {
  SockLayer layer;
  MiniServer srv;
  srv.start();
  MiniClient cl(srv.port);
  // Waits for the bare socket and makes no session, since the calls below work on the connection
  // itself. The client is a local one, so cl closes only its socket at the end.
  ASSERT_TRUE(cl.wait_connected());
  UA_Client* client = UA_Client_new(UA_ClientConfig_default);
  uanet_client_attach_socket(client, cl.conn->socket, cl.conn);
  UA_Connection* c = UA_Client_getConnection(client);
  UA_ByteString empty{0, nullptr};
  EXPECT_EQ(uanet_conn_write(c, &empty), UA_STATUSCODE_GOOD);
  UA_ByteString small;
  // Taken while the connection is open, to be sent after it has closed.
  ASSERT_EQ(uanet_get_send_buffer(c, 16, &small), UA_STATUSCODE_GOOD);
  UA_ByteString too_big;
  // 70000 bytes is more than the connection gives out as one buffer, so the request is refused
  // while the connection stays usable.
  EXPECT_EQ(uanet_get_send_buffer(c, 70000, &too_big), UA_STATUSCODE_BADCOMMUNICATIONERROR);
  uanet_client_close(c);
  EXPECT_EQ(c->state, UA_CONNECTION_CLOSED);
  // The write takes over the buffer even when it refuses to send, so the caller must not free or
  // reuse it afterwards.
  EXPECT_EQ(uanet_conn_write(c, &small), UA_STATUSCODE_BADCONNECTIONCLOSED);
  EXPECT_EQ(small.data, nullptr);  // freed in every case
  UA_ByteString got;
  EXPECT_EQ(uanet_conn_recv(c, &got, 10), UA_STATUSCODE_BADCONNECTIONCLOSED);
  UA_Client_delete(client);
}

// The whole node-opcua client scenario (browse, reads, writes, 2000-reference browse, 150 kB
// write, subscription) through the socket layer's receive queues and sends.
TEST(UaNet, NodeOpcuaClientScenarioOverTheSocketLayer) {
  SockLayer layer;
  MiniServer srv;
  srv.with([](UA_Server* s) {
    uatest::build_plant(s);
    return 0;
  });
  srv.start();
  uatest::NodeScript script("ua_client_peer.js", {"opc.tcp://127.0.0.1:" + std::to_string(srv.port), "main"});
  ASSERT_TRUE(script.started());
  std::map<std::string, std::string> steps;
  std::string line;
  while (script.line(line, peer_start_ms)) {
    size_t a = line.find("\"step\":\"");
    if (a == std::string::npos) continue;
    std::string name = line.substr(a + 8, line.find('"', a + 8) - a - 8);
    steps[name] = line;
    if (name == "subscribed") {
      srv.with([](UA_Server* s) { return uatest::write_int32(s, "T1", 42); });
      script.send("changed\n");
    }
    if (name == "done" || name == "fatal" || name == "timeout") break;
  }
  ASSERT_EQ(steps.count("fatal"), 0u) << steps["fatal"];
  for (const char* st : {"browse", "read", "write", "big_browse", "big_write"})
    EXPECT_NE(steps[st].find("\"ok\":true"), std::string::npos) << st << ": " << steps[st];
  EXPECT_NE(steps["big_browse"].find("\"count\":2000"), std::string::npos) << steps["big_browse"];
  EXPECT_NE(steps["big_write"].find("\"length\":150000"), std::string::npos) << steps["big_write"];
  EXPECT_NE(steps["change"].find("\"value\":42"), std::string::npos) << steps["change"];
  EXPECT_EQ(steps.count("done"), 1u);
  EXPECT_EQ(script.wait(), 0);
}

// Stores an Int32 notification where ctx points. A notification without a value or of another type
// leaves the old number, so the waiting test goes on waiting.
void on_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void* ctx, UA_DataValue* v) {
  if (v->hasValue && v->value.type == &UA_TYPES[UA_TYPES_INT32])
    *static_cast<int32_t*>(ctx) = *static_cast<int32_t*>(v->value.data);
}

// Our client on a socket-layer connection to a node-opcua server: the client side of the layer
// (sock_read_stream with a time-out) with a real peer.
TEST(UaNet, OurClientOverTheSocketLayerToNodeOpcuaServer) {
  SockLayer layer;
  uint16_t port = free_port();
  ASSERT_NE(port, 0);
  uatest::NodeScript server("ua_server_peer.js", {std::to_string(port), "anon"});
  std::string line;
  bool ready = false;
  while (!ready && server.line(line, peer_start_ms))
    ready = line.find("\"step\":\"ready\"") != std::string::npos;
  ASSERT_TRUE(ready) << "the node-opcua server did not start";
  MiniClient cl(port);
  ASSERT_EQ(cl.connect(), UA_STATUSCODE_GOOD);
  UA_CreateSubscriptionRequest r = UA_CreateSubscriptionRequest_default();
  r.requestedPublishingInterval = 100;
  UA_CreateSubscriptionResponse sr = UA_Client_Subscriptions_create(cl.client, r, nullptr, nullptr, nullptr);
  ASSERT_EQ(sr.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  int32_t seen = -1;
  UA_MonitoredItemCreateRequest m =
      UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>("A")));
  m.requestedParameters.samplingInterval = 50;
  ASSERT_EQ(UA_Client_MonitoredItems_createDataChange(
                cl.client, sr.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, m, &seen, on_change, nullptr)
                .statusCode,
            UA_STATUSCODE_GOOD);
  auto pump = [&](int want, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seen != want && std::chrono::steady_clock::now() < end)
      if (UA_Client_runAsync(cl.client, 10) != UA_STATUSCODE_GOOD) break;
    return seen == want;
  };
  EXPECT_TRUE(pump(0, patience_ms));
  server.send("set A 6\n");
  EXPECT_TRUE(pump(6, patience_ms));
  int32_t w = 3;
  UA_Variant v;
  UA_Variant_setScalar(&v, &w, &UA_TYPES[UA_TYPES_INT32]);
  UA_NodeId wid = UA_NODEID_STRING(1, const_cast<char*>("W"));
  EXPECT_EQ(UA_Client_writeValueStatus(cl.client, &wid, &v, UA_STATUSCODE_GOOD), UA_STATUSCODE_GOOD);
  bool written = false;
  while (!written && server.line(line, patience_ms))
    written = line.find("\"step\":\"written\",\"value\":3") != std::string::npos;
  EXPECT_TRUE(written);
}

TEST(UaNet, ServerConfigurationWithAndWithoutLogin) {
  uanet_login login{0, UA_STRING(const_cast<char*>("op")), UA_STRING(const_cast<char*>("pw"))};
  struct Case {
    const uanet_login* login;
    bool anonymous;
    const char* user;
  } cases[] = {{&login, false, "op"}, {nullptr, true, ""}};
  for (const Case& c : cases) {
    UA_ServerConfig* cfg = uanet_server_config_new(4840, nullptr, c.login);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->allowAnonymous, c.anonymous);
    ASSERT_EQ(cfg->logins.size(), 1u);
    EXPECT_EQ(cfg->logins[0].username, c.user);
    ASSERT_EQ(cfg->networkLayers.size(), 1u);
    ASSERT_EQ(cfg->endpoints.size(), 1u);
    const auto& tokens = cfg->endpoints[0].userIdentityTokens;
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].policyId, "open62541-anonymous-policy");
    EXPECT_EQ(tokens[1].policyId, "open62541-username-policy");
    EXPECT_EQ(cfg->applicationUri, "urn:unconfigured:application");
    UA_ServerConfig_delete(cfg);
  }
}

}  // namespace
