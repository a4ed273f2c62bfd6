// A project whose OPC UA client block talks to the project's own OPC UA server: the server's
// thread, the client's thread, the socket layer's threads and the blocks all run at once, so
// the lock orders of the two sides meet (and the thread sanitizer watches them).
#include <gtest/gtest.h>

#include "opcua/client_glue.h"
#include "opcua/opcua_blocks.h"
#include "opcua/server_glue.h"
#include "opcua/startup.h"
#include "tests/opcua/glue_support.h"

using namespace gluetest;

namespace {

TEST(glue_loop, OwnClientReadsAndWritesOwnServer) {
  socket_layer layer;
  ASSERT_EQ(layer.started, 1);
  const uint16_t port = free_port();
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({
      {0x8c, 0, 1, 100, {imgb::u16(port), imgb::u8(0), imgb::u8(0), imgb::text(""), imgb::text("")}},
      {0x15, 0, 2, 100, {}},
      {0x15, 0, 3, 100, {}},
      // Server side: Out is written by the diagram, In by clients.
      {0x8d,
       0,
       10,
       100,
       {imgb::text("Out"), imgb::text(""), imgb::text(""), imgb::text("Loop"), imgb::u8(5)}},
      {0x8f,
       0,
       11,
       100,
       {imgb::text("In"), imgb::text(""), imgb::text(""), imgb::text("Loop"), imgb::u8(5), imgb::u16(0),
        imgb::u8(0)}},
      // Client side, on the same server.
      {0x91,
       0,
       20,
       100,
       {imgb::text("127.0.0.1"), imgb::u16(port), imgb::u8(0), imgb::text(""), imgb::text("")}},
      {0x93, 0, 21, 100, {imgb::text("Out"), imgb::u8(5), imgb::u16(0), imgb::u8(0)}},
      {0x92, 0, 22, 100, {imgb::text("In"), imgb::u8(5)}},
  });
  img.links({{1, 1, 1, 10, 1},
             {2, 1, 1, 11, 1},
             {3, 2, 1, 10, 2},
             {4, 2, 2, 22, 2},
             {5, 20, 1, 21, 1},
             {6, 20, 1, 22, 1},
             {7, 11, 1, 3, 1},
             {8, 21, 1, 3, 2},
             {9, 20, 2, 3, 3}});
  ASSERT_TRUE(load(img));
  opcua_setup();
  ASSERT_EQ(opcua_server_count(), 1u);
  ASSERT_EQ(opcua_client_count(), 1u);

  uint32_t now = 1000;
  int32_t n = 0;
  auto cycle = [&] {
    now += 20;
    ++n;
    // The diagram keeps changing both values, as a running project does.
    value_cell a = cell(vt_int, 0, static_cast<uint32_t>(100 + n));
    value_cell b = cell(vt_int, 0, static_cast<uint32_t>(200 + n));
    fb_write_output(block(2), 1, &a);
    fb_write_output(block(2), 2, &b);
    for (uint16_t id : {10, 11, 20, 21, 22}) fb_exec_instance(block(id), now);
  };
  ASSERT_TRUE(eventually(
      cycle, [&] { return fb_link_seen(link_of(20, 2, 3, 3)).value == 2u; }, patience_ms));
  // The client's writes reach the server's variable and the server's value reaches the client.
  EXPECT_TRUE(eventually(
      cycle,
      [&] {
        const value_cell in = fb_link_seen(link_of(11, 1, 3, 1));
        return in.type == vt_int && in.value > 200u && in.quality == 0;
      },
      patience_ms));
  EXPECT_TRUE(eventually(
      cycle,
      [&] {
        const value_cell out = fb_link_seen(link_of(21, 1, 3, 2));
        return out.type == vt_int && out.value > 100u && out.quality == 0;
      },
      patience_ms));
  const uint32_t seen_before = fb_link_seen(link_of(21, 1, 3, 2)).value;
  EXPECT_TRUE(eventually(
      cycle, [&] { return fb_link_seen(link_of(21, 1, 3, 2)).value > seen_before; }, patience_ms));

  opcua_teardown();
  EXPECT_EQ(opcua_server_count(), 0u);
  EXPECT_EQ(opcua_client_count(), 0u);
  fb_reset_program();
}

}  // namespace
