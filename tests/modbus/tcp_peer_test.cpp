// Modbus over TCP and UDP against real peers on loopback: libmodbus as master of our slave and
// as server of our master (bridge projects: what one side reads is written back through points,
// so byte order, word order and bit order are checked by the peer), and our UDP master
// against our UDP slave.
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "libmodbus_peer.h"
#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;

// ---- our slave, libmodbus master -------------------------------------------------------------------

class SlaveTcp : public running_project {
 protected:
  uint16_t port = 0;
  void start_slave() {
    port = sock_test::free_tcp_port();
    start(
        {
            tcp_slave(10, port, 0, 2, 100),
            write_area(20, 1, 0, 10),
            reg_in(21, 3),
            read_area(22, 1, true, 0, 100),
            read_area(23, 1, true, 100, 100),
            reg_out(24, 150),
            write_area(25, 4, 0, 200),
            write_area(26, 1, 200, 200),
            rw_area(27, 1, 500, 200, 500, 200),
            reg_in(28, 600),
            reg_out(29, 601),
        },
        {lnk(1, 10, 1, 20, 1), lnk(2, 10, 1, 22, 1), lnk(3, 10, 1, 23, 1), lnk(4, 10, 1, 25, 1),
         lnk(5, 10, 1, 26, 1), lnk(6, 10, 1, 27, 1), lnk(7, 20, 1, 21, 1), lnk(8, 23, 1, 24, 1),
         lnk(9, 21, 1, 24, 2), lnk(10, 27, 1, 28, 1), lnk(11, 27, 1, 29, 1), lnk(12, 28, 1, 29, 2)});
    ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  }
};

TEST_F(SlaveTcp, AnswersALibmodbusMasterWithDataAndExceptions) {
  start_slave();
  libmodbus_master m(port);
  modbus_set_slave(m.ctx, 1);
  // A value written into the 's' area travels through its point and an output point into the
  // 't' area, where the master reads it back.
  uint16_t v = 0x1234;
  ASSERT_EQ(modbus_write_registers(m.ctx, 3, 1, &v), 1) << modbus_strerror(errno);
  uint16_t got = 0;
  EXPECT_TRUE(
      wait_until([&] { return modbus_read_registers(m.ctx, 150, 1, &got) == 1 && got == 0x1234; }, 20000));

  std::vector<uint16_t> regs(200, 0);
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint16_t>(0x100 + i);
  std::vector<uint16_t> out(200, 0);
  struct Case {
    const char* what;
    int unit;
    std::function<int()> call;
    int result;  // the libmodbus result
    int error;   // errno when the result is -1
  } cases[] = {
      {"10 registers at 150 from the second area", 1,
       [&] { return modbus_read_registers(m.ctx, 150, 10, out.data()); }, 10, 0},
      {"10 registers at 95 across two areas", 1,
       [&] { return modbus_read_registers(m.ctx, 95, 10, out.data()); }, -1, EMBXILADD},
      {"FC 6 to a served unit", 1, [&] { return modbus_write_register(m.ctx, 0, 1); }, -1, EMBXILFUN},
      {"FC 3 to a unit with only an FC 16 area", 4,
       [&] { return modbus_read_registers(m.ctx, 0, 1, out.data()); }, -1, EMBXILFUN},
      {"unit that nothing serves", 2, [&] { return modbus_read_registers(m.ctx, 0, 1, out.data()); }, -1,
       ETIMEDOUT},
      {"FC 16 of 121 registers", 1, [&] { return modbus_write_registers(m.ctx, 200, 121, regs.data()); }, 121,
       0},
      {"FC 16 of 122 registers", 1, [&] { return modbus_write_registers(m.ctx, 200, 122, regs.data()); }, -1,
       EMBXILVAL},
      {"FC 23 write 118, read 118", 1,
       [&] { return modbus_write_and_read_registers(m.ctx, 500, 118, regs.data(), 500, 118, out.data()); },
       118, 0},
      {"FC 23 write 119", 1,
       [&] { return modbus_write_and_read_registers(m.ctx, 500, 119, regs.data(), 500, 1, out.data()); }, -1,
       EMBXILVAL},
      {"FC 23 write outside, read 119", 1,
       [&] { return modbus_write_and_read_registers(m.ctx, 800, 1, regs.data(), 500, 119, out.data()); }, -1,
       EMBXILADD},
  };
  for (const Case& c : cases) {
    modbus_set_slave(m.ctx, c.unit);
    errno = 0;
    const int r = c.call();
    EXPECT_EQ(r, c.result) << c.what << ": " << modbus_strerror(errno);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error) << c.what << ": " << modbus_strerror(errno);
    }
    if (c.error == ETIMEDOUT) modbus_flush(m.ctx);
  }
  // FC 23 reads before it writes: the value written to register 600 reaches register 601 of the
  // read range through two points, so the first exchange still reads the old value.
  modbus_set_slave(m.ctx, 1);
  uint16_t w = 0xAAAA, r = 0xFFFF;
  // Register 601 first takes what the 118-register exchange above left in register 600.
  EXPECT_TRUE(wait_until(
      [&] {
        return modbus_write_and_read_registers(m.ctx, 600, 1, &regs[100], 601, 1, &r) == 1 && r == regs[100];
      },
      20000));
  ASSERT_EQ(modbus_write_and_read_registers(m.ctx, 600, 1, &w, 601, 1, &r), 1);
  EXPECT_EQ(r, regs[100]);  // read before the write
  EXPECT_TRUE(wait_until(
      [&] { return modbus_write_and_read_registers(m.ctx, 600, 1, &w, 601, 1, &r) == 1 && r == 0xAAAA; },
      20000));
}

TEST_F(SlaveTcp, TwoMastersAtOnceEachGetTheirOwnAnswers) {
  start_slave();
  uint16_t v = 0x0BEE;
  {
    libmodbus_master m(port);
    modbus_set_slave(m.ctx, 1);
    ASSERT_EQ(modbus_write_registers(m.ctx, 3, 1, &v), 1);
  }
  std::atomic<int> failures{0}, done{0};
  auto poll = [&](uint16_t addr, uint16_t expect_first) {
    libmodbus_master m(port);
    modbus_set_slave(m.ctx, 1);
    // The slave takes two connections; the probe connection above may still be counted until
    // its disconnect is handled, so a master refused at its first exchange connects again.
    uint16_t first[2] = {0, 0};
    for (int i = 0; i < 100 && modbus_read_registers(m.ctx, addr, 2, first) != 2; ++i) {
      modbus_close(m.ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      modbus_connect(m.ctx);
    }
    for (int i = 0; i < 150; ++i) {
      uint16_t r[2] = {0, 0};
      // libmodbus checks that the answer carries its own transaction id and length.
      if (modbus_read_registers(m.ctx, addr, 2, r) != 2)
        ++failures;
      else if (expect_first != 0xFFFF && r[0] != expect_first)
        ++failures;
      ++done;
    }
  };
  wait_until(
      [&] {
        libmodbus_master m(port);
        modbus_set_slave(m.ctx, 1);
        uint16_t r = 0;
        return modbus_read_registers(m.ctx, 150, 1, &r) == 1 && r == 0x0BEE;
      },
      3000);
  std::thread a(poll, 150, 0x0BEE), b(poll, 10, 0);
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 300);
  EXPECT_EQ(failures.load(), 0);
}

// ---- our master, libmodbus server ---------------------------------------------------------------

class MasterTcp : public running_project {};

TEST_F(MasterTcp, BridgeAgainstALibmodbusServer) {
  libmodbus_server srv;
  srv.map->tab_registers[0] = 0x1234;
  srv.map->tab_registers[2] = 0x3F80;  // 1.0f, high word first
  srv.map->tab_registers[3] = 0x0000;
  srv.map->tab_registers[4] = 0xFFFE;
  srv.map->tab_bits[3] = 1;
  start(
      {
          tcp_master(10, "127.0.0.1", srv.port, 0, 1500),  // no time-out on a loaded machine
          read_regs(20, 1, true, 0, 5, 3, 20),
          reg_in(21, 0),
          reg_in(22, 2, 1, 1),
          reg_in(23, 4, 0, 2),
          write_regs(24, 1, 10, 2, 0, 3, 20),
          reg_out(25, 10),
          reg_out(26, 11),
          read_bits(27, 1, true, 0, 16, 3, 20),
          bit_in(28, 3),
          write_coils(29, 1, 16, 16, 0, 3, 20),
          bit_out(30, 21),
          rw_regs(31, 1, 4, 1, 12, 1, 3, 20),
          reg_in(32, 4, 0, 3, 1),
          reg_out(33, 12),
          read_regs(34, 1, true, 100, 2, 3, 20),  // beyond the server's registers: exception 2
          passive(90),
      },
      {
          lnk(1, 10, 1, 20, 1),  lnk(2, 10, 1, 24, 1),  lnk(3, 10, 1, 27, 1),
          lnk(4, 10, 1, 29, 1),  lnk(5, 10, 1, 31, 1),  lnk(6, 10, 1, 34, 1),
          lnk(11, 20, 1, 21, 1), lnk(12, 20, 1, 22, 1), lnk(13, 20, 1, 23, 1),
          lnk(14, 24, 1, 25, 1), lnk(15, 24, 1, 26, 1), lnk(16, 27, 1, 28, 1),
          lnk(17, 29, 1, 30, 1), lnk(18, 31, 1, 32, 1), lnk(19, 31, 1, 33, 1),
          lnk(41, 21, 1, 25, 2),                         // register 0 is written to register 10
          lnk(42, 22, 1, 90, 1),                         // the float
          lnk(43, 23, 1, 90, 2),                         // 0xFFFE as a 16-bit int
          lnk(44, 28, 1, 30, 2),                         // coil 3 is written to coil 21
          lnk(45, 32, 1, 90, 3),                         // register 4 with its bytes swapped
          lnk(46, 21, 1, 26, 2), lnk(47, 21, 1, 33, 2),  // and to register 12 by the FC 23 block
          lnk(48, 34, 2, 90, 4),                         // status of the failing request
          lnk(49, 20, 2, 90, 5),                         // status of the good one
      });
  EXPECT_TRUE(wait_until(
      [&] { return srv.map->tab_registers[10] == 0x1234 && srv.map->tab_registers[11] == 0x1234; }, 20000));
  EXPECT_TRUE(wait_until([&] { return srv.map->tab_registers[12] == 0x1234; }, 20000));
  EXPECT_TRUE(wait_until([&] { return srv.map->tab_bits[21] == 1; }, 20000));
  EXPECT_EQ(srv.map->tab_bits[20], 0);
  EXPECT_TRUE(wait_until([&] { return seen(42).value == 0x3F800000u; }, 20000));
  EXPECT_EQ(seen(42).type, vt_float);
  EXPECT_EQ(seen(42).quality, 0);
  EXPECT_EQ(seen(43).value, 65534u);
  EXPECT_EQ(seen(43).type, vt_int);
  EXPECT_EQ(seen(45).value, 0xFEFFu);
  EXPECT_TRUE(wait_until([&] { return seen(48).value == 2u && seen(48).type == vt_int; }, 20000));
  EXPECT_NE(seen(49).type, vt_int);  // status 0 from the start: out 2 never written

  // A change on the server reaches the points and is written back.
  srv.map->tab_registers[0] = 0x0777;
  EXPECT_TRUE(wait_until([&] { return srv.map->tab_registers[10] == 0x0777; }, 20000));

  // The server stops answering: after the error limit the status is -1 and the points are bad.
  srv.silent = true;
  EXPECT_TRUE(wait_until(
      [&] { return static_cast<int32_t>(seen(49).value) == -1 && seen(49).type == vt_int; }, 20000));
  EXPECT_TRUE(wait_until([&] { return seen(42).quality == q_sensor_failure; }, 20000));
  srv.silent = false;
  EXPECT_TRUE(wait_until([&] { return seen(49).value == 0u; }, 20000));
  EXPECT_TRUE(wait_until([&] { return seen(42).quality == 0; }, 20000));
}

TEST_F(MasterTcp, ResponseInTwoSegmentsIsTakenWithoutDroppingTheConnection) {
  uint16_t port = 0;
  int lfd = sock_test::tcp_listen(&port);
  ASSERT_GE(lfd, 0);
  start({tcp_master(10, "127.0.0.1", port, 0, 1000), read_regs(20, 1, true, 0, 1, 3, 50), reg_in(21, 0),
         passive(90)},
        {lnk(1, 10, 1, 20, 1), lnk(2, 20, 1, 21, 1), lnk(3, 21, 1, 90, 1)});
  int fd = sock_test::tcp_accept(lfd, 3000);
  ASSERT_GE(fd, 0);
  std::string req = sock_test::recv_some(fd, 12, 2000);
  ASSERT_EQ(req.size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>(req[0]), 0);  // transaction id: the block id 20
  EXPECT_EQ(static_cast<uint8_t>(req[1]), 20);
  const uint8_t head[] = {0, 20, 0, 0, 0, 5, 1, 3};
  const uint8_t tail[] = {2, 0xAB, 0xCD};
  ASSERT_TRUE(sock_test::send_all(fd, head, sizeof head));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(sock_test::send_all(fd, tail, sizeof tail));
  EXPECT_TRUE(wait_until([&] { return seen(3).value == 0xABCDu; }, 20000));
  EXPECT_FALSE(sock_test::wait_closed(fd, 200));
  close(fd);
  close(lfd);
}

// ---- UDP: our master against our slave ------------------------------------------------------------

class Udp : public running_project {};

TEST_F(Udp, MasterWritesAndReadsOurSlave) {
  const uint16_t port = sock_test::free_udp_port();
  start(
      {
          tcp_slave(10, port, 1, 0, 200),
          write_area(11, 1, 0, 10),
          reg_in(12, 5),
          read_area(13, 1, true, 0, 10),
          reg_out(14, 0),
          tcp_master(20, "127.0.0.1", port, 1, 200),
          write_regs(21, 1, 5, 1, 0, 3, 20),
          reg_out(22, 5),
          read_regs(23, 1, true, 0, 1, 3, 20),
          reg_in(24, 0),
          passive(90),
          passive(91),
      },
      {
          lnk(1, 10, 1, 11, 1),
          lnk(2, 10, 1, 13, 1),
          lnk(3, 11, 1, 12, 1),
          lnk(4, 13, 1, 14, 1),
          lnk(5, 20, 1, 21, 1),
          lnk(6, 20, 1, 23, 1),
          lnk(7, 21, 1, 22, 1),
          lnk(8, 23, 1, 24, 1),
          lnk(30, 90, 1, 22, 2),  // the test's value, written by the master
          lnk(31, 90, 2, 14, 2),  // served by the slave, read by the master
          lnk(32, 12, 1, 91, 1),
          lnk(33, 24, 1, 91, 2),
      });
  drive(30, value_cell{vt_uint, 0, 0x4321});
  drive(31, value_cell{vt_uint, 0, 0x0777});
  EXPECT_TRUE(wait_until([&] { return seen(32).value == 0x4321u; }, 20000));
  EXPECT_TRUE(wait_until([&] { return seen(33).value == 0x0777u; }, 20000));
  EXPECT_EQ(seen(33).quality, 0);
}

}  // namespace
