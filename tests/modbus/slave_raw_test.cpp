// Our TCP slave against a raw socket that sends malformed MBAP requests: none is answered or
// read past its bytes (the sanitizer builds watch the copies), the connection survives those it
// can survive, and the next good request is served.
#include <unistd.h>

#include <string>

#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;

class SlaveRaw : public running_project {};

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST_F(SlaveRaw, MalformedRequestsGetNoAnswerAndTheNextIsServed) {
  const uint16_t port = sock_test::free_tcp_port();
  start({tcp_slave(10, port, 0, 4, 50), read_area(11, 1, true, 0, 10), write_area(12, 1, 0, 10)},
        {lnk(1, 10, 1, 11, 1), lnk(2, 10, 1, 12, 1)});
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(port, 20000));
  const std::string good = bytes_of({0, 9, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2});
  struct Case {
    const char* what;
    std::string frame;
    bool drops_connection;
  } cases[] = {
      {"FC 3 without its fields", bytes_of({0, 1, 0, 0, 0, 2, 1, 3}), false},
      {"FC 3 with half its fields", bytes_of({0, 1, 0, 0, 0, 4, 1, 3, 0, 0}), false},
      {"FC 16 whose byte count runs past the frame", bytes_of({0, 1, 0, 0, 0, 9, 1, 16, 0, 0, 0, 2, 4, 0, 1}),
       false},
      {"FC 23 without its byte count", bytes_of({0, 1, 0, 0, 0, 10, 1, 23, 0, 0, 0, 1, 0, 0, 0, 1}), false},
      {"protocol id 1", bytes_of({0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}), false},
      {"length field 0xFFFF", bytes_of({0, 1, 0, 0, 0xFF, 0xFF, 1, 3}), true},
  };
  for (const Case& c : cases) {
    int fd = sock_test::tcp_connect(port, 2000);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(sock_test::send_all(fd, c.frame.data(), c.frame.size())) << c.what;
    if (c.drops_connection) {
      EXPECT_TRUE(sock_test::wait_closed(fd, 2000)) << c.what;
    } else {
      EXPECT_EQ(sock_test::recv_some(fd, 1, 150), "") << c.what;
      ASSERT_TRUE(sock_test::send_all(fd, good.data(), good.size())) << c.what;
      const std::string answer = sock_test::recv_some(fd, 13, 2000);
      EXPECT_EQ(answer, bytes_of({0, 9, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 0})) << c.what;
    }
    close(fd);
  }
}

}  // namespace
