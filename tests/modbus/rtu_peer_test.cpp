// Modbus RTU over a socat pty pair: our RTU master against a libmodbus RTU server, and a
// libmodbus RTU master against our RTU slave. libmodbus checks every CRC and length, and
// counts a request that overlapped another one on the line as a failed receive.
#include <errno.h>
#include <modbus/modbus.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;

struct pty_line {
  sock_test::temp_dir dir;
  sock_test::peer_process socat;
  std::string a, b;
  bool up = false;
  pty_line() {
    a = dir.file("a");
    b = dir.file("b");
    plug();
  }
  // (Again) a pty pair under the names a and b.
  void plug() {
    up = socat.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}) &&
         wait_until(
             [&] {
               struct stat s {};
               return stat(a.c_str(), &s) == 0 && stat(b.c_str(), &s) == 0;
             },
             5000);
  }
  void unplug() {
    socat.stop();
    up = false;
  }
};

struct rtu_server {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, bad{0};
  std::thread thread;
  explicit rtu_server(const std::string& path) {
    ctx = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    map = modbus_mapping_new(0, 0, 20, 0);
  }
  bool open() {
    if (modbus_connect(ctx) != 0) return false;
    thread = std::thread([this] {
      while (!stop) {
        uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
        modbus_set_indication_timeout(ctx, 0, 100000);
        const int n = modbus_receive(ctx, q);
        if (n > 0) {
          modbus_reply(ctx, q, n, map);
          ++served;
        } else if (n < 0 && errno != ETIMEDOUT) {
          ++bad;  // a CRC or framing fault: two frames on the line at once would show here
          modbus_flush(ctx);
        }
      }
    });
    return true;
  }
  ~rtu_server() {
    stop = true;
    if (thread.joinable()) thread.join();
    modbus_close(ctx);
    modbus_mapping_free(map);
    modbus_free(ctx);
  }
};

class Rtu : public running_project {};

TEST_F(Rtu, MasterPollsALibmodbusServerOneRequestAtATime) {
  pty_line line;
  ASSERT_TRUE(line.up) << "socat did not make the pty pair";
  rtu_server srv(line.b);
  srv.map->tab_registers[0] = 0x1234;
  srv.map->tab_registers[1] = 0x5678;
  ASSERT_TRUE(srv.open());
  start(
      {
          rtu_channel(mb_code_rtu_master, 10, line.a, 2000),  // no time-out on a loaded machine
          read_regs(20, 1, true, 0, 2, 3, 50),
          reg_in(21, 0),
          reg_in(22, 1),
          write_regs(23, 1, 10, 2, 0, 3, 50),
          reg_out(24, 10),
          reg_out(25, 11),
          passive(90),
      },
      {lnk(1, 10, 1, 20, 1), lnk(2, 10, 1, 23, 1), lnk(3, 20, 1, 21, 1), lnk(4, 20, 1, 22, 1),
       lnk(5, 23, 1, 24, 1), lnk(6, 23, 1, 25, 1), lnk(7, 21, 1, 24, 2), lnk(8, 22, 1, 25, 2),
       lnk(9, 20, 2, 90, 1)});
  EXPECT_TRUE(wait_until(
      [&] { return srv.map->tab_registers[10] == 0x1234 && srv.map->tab_registers[11] == 0x5678; }, 20000));
  const int before = srv.served.load();
  // Both blocks keep polling (two requests every 50 ms at most), and no frame was garbled.
  EXPECT_TRUE(wait_until([&] { return srv.served.load() - before >= 8; }, 20000));
  EXPECT_EQ(srv.bad.load(), 0);
  EXPECT_NE(seen(9).type, vt_int) << "status " << int32_t(seen(9).value);  // the status never left 0
}

TEST_F(Rtu, MasterPollsAgainOnceTheLineIsBack) {
  pty_line line;
  ASSERT_TRUE(line.up) << "socat did not make the pty pair";
  auto srv = std::make_unique<rtu_server>(line.b);
  srv->map->tab_registers[0] = 0x1111;
  ASSERT_TRUE(srv->open());
  start({rtu_channel(mb_code_rtu_master, 10, line.a, 300), read_regs(20, 1, true, 0, 1, 3, 50), reg_in(21, 0),
         passive(90)},
        {lnk(1, 10, 1, 20, 1), lnk(2, 20, 1, 21, 1), lnk(3, 21, 1, 90, 1), lnk(4, 20, 2, 90, 2)});
  EXPECT_TRUE(wait_until([&] { return seen(3).value == 0x1111u; }, 20000));
  // The pty pair goes (an adapter unplugged): the request's status shows -1 meanwhile.
  srv.reset();
  line.unplug();
  EXPECT_TRUE(
      wait_until([&] { return seen(4).type == vt_int && static_cast<int32_t>(seen(4).value) == -1; }, 20000));
  // And comes back under the same names: polling goes on.
  line.plug();
  ASSERT_TRUE(line.up) << "socat did not make the pty pair again";
  srv = std::make_unique<rtu_server>(line.b);
  srv->map->tab_registers[0] = 0x2222;
  ASSERT_TRUE(srv->open());
  EXPECT_TRUE(wait_until([&] { return seen(3).value == 0x2222u; }, 30000));
  EXPECT_TRUE(wait_until([&] { return seen(4).value == 0u; }, 20000));
}

TEST_F(Rtu, SlaveServesALibmodbusMaster) {
  pty_line line;
  ASSERT_TRUE(line.up) << "socat did not make the pty pair";
  start({rtu_channel(mb_code_rtu_slave, 10, line.a, 0), write_area(20, 1, 0, 10), reg_in(21, 2),
         read_area(22, 1, true, 0, 10), reg_out(23, 7)},
        {lnk(1, 10, 1, 20, 1), lnk(2, 10, 1, 22, 1), lnk(3, 20, 1, 21, 1), lnk(4, 22, 1, 23, 1),
         lnk(5, 21, 1, 23, 2)});
  modbus_t* m = modbus_new_rtu(line.b.c_str(), 9600, 'N', 8, 1);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(modbus_connect(m), 0);
  modbus_set_response_timeout(m, 2, 0);  // ample for a loaded machine; the unserved unit waits it out
  modbus_set_slave(m, 1);
  uint16_t v = 0xBEEF;
  EXPECT_EQ(modbus_write_registers(m, 2, 1, &v), 1) << modbus_strerror(errno);
  uint16_t got = 0;
  EXPECT_TRUE(wait_until([&] { return modbus_read_registers(m, 7, 1, &got) == 1 && got == 0xBEEF; }, 20000));
  // An exception frame (5 bytes with its CRC) and a unit that is not served.
  errno = 0;
  EXPECT_EQ(modbus_write_register(m, 0, 1), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  errno = 0;
  EXPECT_EQ(modbus_read_registers(m, 8, 5, &got), -1);
  EXPECT_EQ(errno, EMBXILADD);
  modbus_set_slave(m, 9);
  errno = 0;
  EXPECT_EQ(modbus_read_registers(m, 0, 1, &got), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  modbus_close(m);
  modbus_free(m);
}

}  // namespace
