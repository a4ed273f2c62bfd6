// The runtime binary itself with a Modbus bridge project in a folder of its own (fl1014.bin
// alone: the primary copy becomes active). Its TCP master reads a libmodbus server, its TCP
// slave serves a libmodbus master; in between a product block squares a float, so every
// conversion on the way (registers -> float -> registers) is checked by the peers.
#include <fstream>

#include "host/runtime_harness.h"
#include "libmodbus_peer.h"
#include "platform/sock_peer.h"
#include "tools/image_builder.h"

#include "mb_bench.h"

namespace {

using namespace mbtest;

TEST(BridgeRuntime, MasterAndSlaveOfTheRunningProgramMeetLibmodbus) {
  libmodbus_server srv;
  srv.map->tab_registers[0] = 0x4040;  // 3.0f
  srv.map->tab_registers[1] = 0x0000;
  const uint16_t slave_port = sock_test::free_tcp_port();
  const uint16_t tuning_port = sock_test::free_tcp_port();
  constexpr uint8_t mul_code = 0x06;
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({
                 imgb::system_block(1, 100),
                 imgb::task_block(2, 10),
                 tcp_slave(10, slave_port, 0, 2, 200),
                 write_area(11, 1, 0, 2),
                 reg_in(12, 0, 1, 1),
                 blk(mul_code, 13, {u8(vt_float)}),
                 read_area(14, 1, true, 100, 4),
                 reg_out(15, 100, 1),
                 reg_out(16, 102, 1),
                 tcp_master(20, "127.0.0.1", srv.port, 0, 300),
                 read_regs(21, 1, true, 0, 2, 3, 20),
                 reg_in(22, 0, 1, 1),
             })
      .links({
          lnk(1, 10, 1, 11, 1),
          lnk(2, 11, 1, 12, 1),
          lnk(3, 12, 1, 13, 1),
          lnk(4, 12, 1, 13, 2),
          lnk(5, 10, 1, 14, 1),
          lnk(6, 14, 1, 15, 1),
          lnk(7, 13, 1, 15, 2),
          lnk(8, 20, 1, 21, 1),
          lnk(9, 21, 1, 22, 1),
          lnk(10, 14, 1, 16, 1),
          lnk(11, 22, 1, 16, 2),
      });
  const std::vector<uint8_t> bytes = img.bytes();
  ASSERT_FALSE(bytes.empty());
  mvtest::TempDir sys, proj;
  {
    std::ofstream f(proj.path / "fl1014.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  mvtest::Runtime rt({"-n", "mb", "-f", proj.str(), "-p", std::to_string(tuning_port)},
                     {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n")) << rt.output();

  libmodbus_master m(slave_port);
  modbus_set_slave(m.ctx, 1);
  const uint16_t two[2] = {0x4000, 0x0000};  // 2.0f into the 's' area
  ASSERT_EQ(modbus_write_registers(m.ctx, 0, 2, two), 2) << modbus_strerror(errno);
  uint16_t r[4] = {};
  // 2.0 squared is 4.0 (0x40800000); the master's 3.0 from the server is served as it is.
  EXPECT_TRUE(wait_until(
      [&] {
        return modbus_read_registers(m.ctx, 100, 4, r) == 4 && r[0] == 0x4080 && r[1] == 0 &&
               r[2] == 0x4040 && r[3] == 0;
      },
      5000))
      << std::hex << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << "\n"
      << rt.output();
  EXPECT_GT(srv.requests.load(), 0);

  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(5000)), 0) << rt.output();
}

}  // namespace
