// The real runtime with a project that holds an OPC UA server block: the start-up builds the
// server from the blocks before the tasks run, a node-opcua client reads the value the diagram
// writes, and the stop deletes the server and ends the process cleanly.
#include <gtest/gtest.h>

#include <fstream>

#include "host/runtime_harness.h"
#include "tests/opcua/glue_support.h"

using namespace std::chrono_literals;

namespace {

TEST(glue_runtime, ProjectServerServesTheDiagramsValueAndStopsCleanly) {
  mvtest::TempDir sys, proj;
  const uint16_t port = gluetest::free_port();
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({
      imgb::system_block(1, 1000),
      imgb::task_block(2, 100),
      {0x8c, 0, 3, 100, {imgb::u16(port), imgb::u8(2), imgb::u8(0), imgb::text(""), imgb::text("")}},
      {0x0b, 0, 4, 100, {imgb::u8(2), imgb::u8(0)}},  // a constant: its parameter as an int on output 1
      {0x8d,
       0,
       5,
       100,
       {imgb::text("Answer"), imgb::text("Answer"), imgb::text(""), imgb::text("Plant"), imgb::u8(5)}},
  });
  img.links({{1, 3, 1, 5, 1}, {2, 4, 1, 5, 2}});
  img.params({imgb::param_int(1, 4, 1, 1234)});
  const std::vector<uint8_t> bytes = img.bytes();
  ASSERT_FALSE(bytes.empty());
  {
    std::ofstream f(proj.path / "plant.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  mvtest::Runtime rt({"-n", "t", "-f", (proj.path / "plant.bin").string()},
                     {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n", std::chrono::milliseconds(gluetest::peer_start_ms)))
      << rt.output();

  uatest::NodeScript peer("uaglue_server_peer.js",
                          {"opc.tcp://127.0.0.1:" + std::to_string(port), "read", "Answer"});
  ASSERT_TRUE(peer.started());
  std::string seen;
  EXPECT_TRUE(
      gluetest::wait_line(peer, {"\"read\"", "\"value\":1234", "\"Good\""}, gluetest::peer_start_ms, &seen))
      << seen << rt.output();
  EXPECT_TRUE(gluetest::wait_line(peer, {"\"end\""}, gluetest::patience_ms, &seen)) << seen;
  EXPECT_EQ(peer.wait(), 0);

  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(gluetest::patience_ms)), 0) << rt.output();
}

}  // namespace
