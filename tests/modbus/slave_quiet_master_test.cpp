// A master that keeps its connection and polls less often than once a minute: the slave never
// closes a live connection for being quiet, and the operating system's keep-alive watches
// the accepted connection instead (a dead peer is found by it).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "libmodbus_peer.h"
#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;

// The keep-alive timer of the slave's side of the connection from local port `peer_port`, as
// `ss` shows it ("timer:(keepalive,...)"); empty when there is none.
std::string slave_side_timer(uint16_t slave_port, uint16_t peer_port) {
  const std::string cmd = "ss -tnoH state established '( sport = :" + std::to_string(slave_port) +
                          " and dport = :" + std::to_string(peer_port) + " )' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  const size_t at = out.find("timer:(");
  return at == std::string::npos ? std::string() : out.substr(at, out.find(')', at) - at + 1);
}

class SlaveQuietMaster : public running_project {};

TEST_F(SlaveQuietMaster, AMasterPollingEvery65SecondsKeepsItsConnection) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 2000), read_area(11, 1, true, 0, 10)}, {lnk(1, 10, 1, 11, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  libmodbus_master m(port);
  modbus_set_slave(m.ctx, 1);
  modbus_set_response_timeout(m.ctx, 5, 0);
  modbus_set_error_recovery(m.ctx, MODBUS_ERROR_RECOVERY_NONE);  // no silent reconnect
  const int fd = modbus_get_socket(m.ctx);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const uint16_t local_port = ntohs(local.sin_port);
  uint16_t r[2];
  for (int poll = 0; poll < 3; ++poll) {
    ASSERT_EQ(modbus_read_registers(m.ctx, 0, 2, r), 2) << "poll " << poll << ": " << modbus_strerror(errno);
    EXPECT_EQ(modbus_get_socket(m.ctx), fd) << "poll " << poll;  // the same connection
    EXPECT_NE(slave_side_timer(port, local_port).find("keepalive"), std::string::npos)
        << "the slave's side of the connection has no keep-alive timer";
    if (poll < 2) std::this_thread::sleep_for(std::chrono::seconds(65));
  }
}

}  // namespace
