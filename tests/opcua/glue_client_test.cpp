// The client glue and the item blocks against a node-opcua server: monitored values reach the
// read items, write items write to the server, the state output follows the session, and after
// the server went away the client reconnects and writes the current values again.
#include <gtest/gtest.h>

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
  img.links({{1, 1, 1, 10, 1}, {2, 1, 1, 11, 1}, {3, 1, 1, 12, 1}, {4, 1, 1, 13, 1}, {5, 2, 1, 13, 2},
             {6, 10, 1, 3, 1}, {7, 10, 2, 3, 2}, {8, 11, 1, 3, 3}, {9, 1, 2, 3, 4}, {10, 12, 1, 3, 5}});
  return img;
}

struct client_project {
  uint32_t now = 1000;
  void run_all() {
    now += 50;
    for (uint16_t id : {1, 10, 11, 12, 13}) fb_exec_instance(block(id), now);
  }
  value_cell out(uint16_t src, uint8_t o, uint8_t in) { return fb_link_seen(link_of(src, o, 3, in)); }
};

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
  auto server = std::make_unique<uatest::NodeScript>("ua_server_peer.js", std::vector<std::string>{std::to_string(port), "anon"});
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
                           return a.type == vt_int && a.value == 5u && a.quality == 0 && p.out(10, 2, 2).value == 0u;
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
                         [&] { return p.out(1, 2, 4).value == 0u && p.out(10, 2, 2).value == 0x80050000u; }, patience_ms));

  // A new server on the same port: the client is back within the reconnection delay, writes the
  // current value again and its first good read counts as a change.
  server = std::make_unique<uatest::NodeScript>("ua_server_peer.js", std::vector<std::string>{std::to_string(port), "anon"});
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

}  // namespace
