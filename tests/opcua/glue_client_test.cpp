// The client glue and the item blocks against a node-opcua server: monitored values reach the
// read items, write items write to the server, the state output follows the session, and after
// the server went away the client reconnects and writes the current values again.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "opcua/client_glue.h"
#include "opcua/opcua_blocks.h"
#include "opcua/startup.h"
#include "tests/opcua/glue_support.h"

using namespace gluetest;

namespace {

uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A client block (1) with read items on A (Int32, period 1000), B (Float), a read item without a
// node id and a write item on W; a driver (2) feeds the write item, a sink (3) shows the outputs.
imgb::image project(uint16_t port) {
  using namespace imgb;
  image img;
  img.target = target_info{};
  img.blocks({
      {0x91, 0, 1, 100, {text("127.0.0.1"), u16(port), u8(0), text(""), text("")}},
      {0x15, 0, 2, 100, {}},
      {0x15, 0, 3, 100, {}},
      {0x93, 0, 10, 1000, {text("A"), u8(5), u16(0), u8(0)}},
      {0x93, 0, 11, 100, {text("B"), u8(9), u16(0), u8(0)}},
      {0x93, 0, 12, 100, {text(""), u8(5), u16(0), u8(0)}},
      {0x92, 0, 13, 100, {text("W"), u8(5)}},
  });
  img.links({{1, 1, 1, 10, 1},
             {2, 1, 1, 11, 1},
             {3, 1, 1, 12, 1},
             {4, 1, 1, 13, 1},
             {5, 2, 1, 13, 2},
             {6, 10, 1, 3, 1},
             {7, 10, 2, 3, 2},
             {8, 11, 1, 3, 3},
             {9, 1, 2, 3, 4},
             {10, 12, 1, 3, 5}});
  return img;
}

struct client_project {
  uint32_t now = 1000;
  std::vector<uint16_t> ids = {1, 10, 11, 12, 13};
  void run_all() {
    now += 50;
    for (uint16_t id : ids) fb_exec_instance(block(id), now);
  }
  value_cell out(uint16_t src, uint8_t o, uint8_t in) { return fb_link_seen(link_of(src, o, 3, in)); }
};

// The node-opcua server of ua_server_peer.js on port, ready.
std::unique_ptr<uatest::NodeScript> node_server(uint16_t port, std::string& seen) {
  auto server = std::make_unique<uatest::NodeScript>("ua_server_peer.js",
                                                     std::vector<std::string>{std::to_string(port), "anon"});
  if (!server->started() || !wait_line(*server, {"\"ready\""}, peer_start_ms, &seen)) return nullptr;
  return server;
}

TEST(glue_client, ItemsFollowANodeOpcuaServerAcrossAReconnection) {
  socket_layer layer;
  ASSERT_EQ(layer.started, 1);
  const uint16_t port = free_port();
  ASSERT_NE(port, 0);

  ASSERT_TRUE(load(project(port)));
  value_cell c = cell(vt_int, 0, 3);
  fb_write_output(block(2), 1, &c);
  opcua_setup();
  ASSERT_EQ(opcua_client_count(), 1u);
  EXPECT_EQ(fb_opcua_item_index(block(10)), 0);
  EXPECT_EQ(fb_opcua_item_index(block(11)), 1);
  EXPECT_EQ(fb_opcua_item_index(block(12)), -1);  // no node id: no item

  client_project p;
  // Before the session (no server listens yet): the last value with a sensor failure, and the
  // not-connected status.
  p.run_all();
  EXPECT_EQ(p.out(1, 2, 4).value, 0u);
  EXPECT_EQ(p.out(10, 2, 2).value, 0x80050000u);
  EXPECT_EQ(p.out(10, 1, 1).quality, q_sensor_failure);

  // The server comes up: the client connects at its next attempt of the socket layer.
  std::string seen;
  auto server = std::make_unique<uatest::NodeScript>("ua_server_peer.js",
                                                     std::vector<std::string>{std::to_string(port), "anon"});
  ASSERT_TRUE(server->started());
  ASSERT_TRUE(wait_line(*server, {"\"ready\""}, peer_start_ms, &seen)) << seen;

  // Connected: state 2 (not enabled, connected), the current write value is written again.
  ASSERT_TRUE(eventually([&] { p.run_all(); }, [&] { return p.out(1, 2, 4).value == 2u; }, patience_ms));
  EXPECT_TRUE(wait_line(*server, {"\"written\"", "\"value\":3"}, patience_ms, &seen)) << seen;

  server->send("set A 5\n");
  server->send("set B 2.5\n");
  EXPECT_TRUE(eventually([&] { p.run_all(); },
                         [&] {
                           const value_cell a = p.out(10, 1, 1);
                           return a.type == vt_int && a.value == 5u && a.quality == 0 &&
                                  p.out(10, 2, 2).value == 0u;
                         },
                         patience_ms));
  EXPECT_TRUE(eventually([&] { p.run_all(); },
                         [&] {
                           const value_cell b = p.out(11, 1, 3);
                           return b.type == vt_float && b.value == fbits(2.5f) && b.quality == 0;
                         },
                         patience_ms));

  c = cell(vt_int, 0, 9);
  fb_write_output(block(2), 1, &c);
  p.run_all();
  EXPECT_TRUE(wait_line(*server, {"\"written\"", "\"value\":9"}, patience_ms, &seen)) << seen;

  // The server goes: the session is dropped, the items read as not connected.
  server->send("stop\n");
  server->wait();
  server.reset();
  EXPECT_TRUE(eventually([&] { p.run_all(); },
                         [&] { return p.out(1, 2, 4).value == 0u && p.out(10, 2, 2).value == 0x80050000u; },
                         patience_ms));

  // A new server on the same port: the client is back within the reconnection delay, writes the
  // current value again and its first good read counts as a change.
  server = std::make_unique<uatest::NodeScript>("ua_server_peer.js",
                                                std::vector<std::string>{std::to_string(port), "anon"});
  ASSERT_TRUE(wait_line(*server, {"\"ready\""}, peer_start_ms, &seen)) << seen;
  ASSERT_TRUE(eventually([&] { p.run_all(); }, [&] { return p.out(1, 2, 4).value == 2u; }, patience_ms));
  EXPECT_TRUE(wait_line(*server, {"\"written\"", "\"value\":9"}, patience_ms, &seen)) << seen;
  server->send("set A 6\n");
  EXPECT_TRUE(eventually([&] { p.run_all(); },
                         [&] {
                           const value_cell a = p.out(10, 1, 1);
                           return a.value == 6u && a.quality == 0 && p.out(10, 2, 2).value == 0u;
                         },
                         patience_ms));
  server->send("stop\n");
  server->wait();

  opcua_teardown();
  EXPECT_EQ(opcua_client_count(), 0u);
  fb_reset_program();
}

TEST(glue_client, WriteItemNeverWaitsForAHungServer) {
  socket_layer layer;
  ASSERT_EQ(layer.started, 1);
  if (!opcua_client_mutex) mutex_create(&opcua_client_mutex);
  opcua_client_list_init();
  const uint16_t port = free_port();
  std::string seen;
  auto server = node_server(port, seen);
  ASSERT_TRUE(server) << seen;
  // A hung server: its process stopped, while the kernel still accepts connections for it.
  auto hang = [&](bool on) { ::kill(server->pid(), on ? SIGSTOP : SIGCONT); };
  opcua_client* c = opcua_client_create(port, "127.0.0.1", 1, "", "");
  ASSERT_NE(c, nullptr);
  // Writes from a task for a while, as a write item in every cycle: the longest call (ms).
  int32_t value = 100;
  auto writes_for = [&](int ms) {
    int64_t longest = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ++value;
      const auto t = std::chrono::steady_clock::now();
      opcua_client_write_item(c, "W", UA_TYPES_INT32, &value, UA_STATUSCODE_GOOD);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
      longest = std::max<int64_t>(longest, took.count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return longest;
  };

  // While the client waits for the hung server's Acknowledge (5 s), writes return at once.
  hang(true);
  opcua_client_start(c);
  EXPECT_LT(writes_for(3000), 500);
  hang(false);
  ASSERT_TRUE(eventually([] {}, [&] { return opcua_client_status(c, nullptr) == 1; }, patience_ms));
  value = 1;
  opcua_client_write_item(c, "W", UA_TYPES_INT32, &value, UA_STATUSCODE_GOOD);
  EXPECT_TRUE(wait_line(*server, {"\"written\"", "\"name\":\"W\"", "\"value\":1,"}, patience_ms, &seen))
      << seen;

  // With a session, while the server does not answer: the writes still return at once, and the
  // newest value reaches the server once it answers again.
  hang(true);
  EXPECT_LT(writes_for(3000), 500);
  hang(false);
  EXPECT_TRUE(
      wait_line(*server, {"\"written\"", "\"value\":" + std::to_string(value) + ","}, patience_ms, &seen))
      << seen;
  EXPECT_EQ(opcua_client_status(c, nullptr), 1);
  server->send("stop\n");
  server->wait();
  opcua_client_delete_all();
}

// A client block with two write items on Int32 nodes, X fed by a link that is never written and
// W fed by a link that is, and a read item on a node the server does not have.
imgb::image rewrite_project(uint16_t port) {
  using namespace imgb;
  image img;
  img.target = target_info{};
  img.blocks({
      {0x91, 0, 1, 100, {text("127.0.0.1"), u16(port), u8(0), text(""), text("")}},
      {0x15, 0, 2, 100, {}},
      {0x15, 0, 3, 100, {}},
      {0x93, 0, 10, 100, {text("Nope"), u8(5), u16(0), u8(0)}},
      {0x92, 0, 13, 100, {text("X"), u8(5)}},
      {0x92, 0, 14, 100, {text("W"), u8(5)}},
  });
  img.links({{1, 1, 1, 10, 1},
             {2, 1, 1, 13, 1},
             {3, 1, 1, 14, 1},
             {4, 2, 2, 13, 2},
             {5, 2, 1, 14, 2},
             {6, 10, 1, 3, 1},
             {7, 10, 2, 3, 2},
             {8, 1, 2, 3, 4}});
  return img;
}

// The program's log lines, sent as datagrams to a loopback socket of the test.
struct log_catcher {
  int fd = -1;
  log_catcher() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    static char address[] = "127.0.0.1";
    log_set_destination(address, ntohs(a.sin_port), nullptr);
    log_set_level(1);  // errors
    log_open();
  }
  ~log_catcher() {
    log_close();
    if (fd >= 0) ::close(fd);
  }
  // What has arrived, waiting at most ms for each further line.
  std::string lines(int ms) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1) {
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

struct rewrite_fixture {
  socket_layer layer;
  uint16_t port = free_port();
  client_project p;
  std::string seen;
  std::unique_ptr<uatest::NodeScript> server;
  bool start() {
    if (layer.started != 1 || !load(rewrite_project(port))) return false;
    const value_cell w = cell(vt_int, 0, 3);
    fb_write_output(block(2), 1, &w);  // output 2 of the driver is never written
    opcua_setup();
    p.ids = {1, 10, 13, 14};
    p.run_all();  // no server yet: nothing is written
    server = node_server(port, seen);
    return server &&
           eventually([&] { p.run_all(); }, [&] { return p.out(1, 2, 4).value == 2u; }, patience_ms);
  }
  ~rewrite_fixture() {
    if (server) {
      server->send("stop\n");
      server->wait();
    }
    opcua_teardown();
    fb_reset_program();
  }
};

TEST(glue_client, ReconnectRewriteSkipsWriteItemsWhoseLinkWasNeverWritten) {
  rewrite_fixture f;
  log_catcher log;
  ASSERT_TRUE(f.start()) << f.seen;
  // After the connect the items are written again, X before W: W's value arrives, and X, whose
  // link still holds its initial Boolean, was not sent anything (the server refuses a Boolean
  // for a node of Int32 values, which the client logs).
  ASSERT_TRUE(wait_line(*f.server, {"\"written\"", "\"name\":\"W\"", "\"value\":3,"}, patience_ms, &f.seen))
      << f.seen;
  EXPECT_EQ(f.seen.find("\"name\":\"X\""), std::string::npos) << f.seen;
  // A line of the test's own after whatever the client logged shows the log reaches the catcher.
  ASSERT_GE(log.fd, 0);
  log_printf("Error: log probe\n");
  const std::string logged = log.lines(300);
  ASSERT_NE(logged.find("log probe"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("send opcua item \"X\""), std::string::npos) << logged;
  // Once its link is written, X gets the value with the type of the link's value.
  const value_cell x = cell(vt_int, 0, 5);
  fb_write_output(block(2), 2, &x);
  f.p.run_all();
  EXPECT_TRUE(wait_line(*f.server, {"\"written\"", "\"name\":\"X\"", "\"value\":5,", "\"Int32\""},
                        patience_ms, &f.seen))
      << f.seen;
}

TEST(glue_client, ReadItemOnAnUnknownNodeShowsTheServersStatus) {
  rewrite_fixture f;
  ASSERT_TRUE(f.start()) << f.seen;
  // Connected; the server refuses the item's monitored item: output 2 shows its status (not the
  // not-connected code) with the last value and a sensor failure.
  EXPECT_TRUE(eventually([&] { f.p.run_all(); },
                         [&] { return f.p.out(10, 2, 2).value == UA_STATUSCODE_BADNODEIDUNKNOWN; },
                         patience_ms))
      << std::hex << f.p.out(10, 2, 2).value;
  EXPECT_EQ(f.p.out(10, 1, 1).quality, q_sensor_failure);
  EXPECT_EQ(f.p.out(10, 1, 1).type, vt_int);
}

}  // namespace
