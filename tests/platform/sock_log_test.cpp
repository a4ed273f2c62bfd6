// Log lines as UDP datagrams through the socket layer, checked with a test receiver.
#include <gtest/gtest.h>

#include <string>

#include "platform/sock_fixture.h"

namespace {

using namespace sock_test;

TEST(SockLog, EachLineLeavesAsOneDatagramUntilTheLogSocketIsClosed) {
  sock_layer layer;
  uint16_t port = 0;
  int rx = udp_bind(&port);
  ASSERT_GE(rx, 0);
  static std::string address = "127.0.0.1";
  log_set_destination(address.c_str(), port, nullptr);
  ASSERT_EQ(log_open(), 1);
  const std::string lines[] = {"System started...\r\n", std::string(1023, 'x'), "a\n"};
  for (const auto& l : lines) {
    log_printf("%s", l.c_str());
    EXPECT_EQ(udp_recv(rx, 2000), l);
  }
  // A line of 2000 bytes is cut to 1023 bytes and a line feed, in one datagram.
  log_printf("%s", std::string(2000, 'y').c_str());
  EXPECT_EQ(udp_recv(rx, 2000), std::string(1023, 'y') + "\n");
  // Lines from several threads each arrive whole.
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i)
    t.emplace_back([i] {
      for (int k = 0; k < 50; ++k) log_printf("thread %d line %02d\n", i, k);
    });
  for (auto& th : t) th.join();
  int got = 0;
  for (int k = 0; k < 200; ++k) {
    std::string d = udp_recv(rx, 1000);
    if (d.empty()) break;
    EXPECT_EQ(d.size(), std::string("thread 0 line 00\n").size()) << d;
    ++got;
  }
  EXPECT_EQ(got, 200);
  EXPECT_EQ(log_close(), 1);
  testing::internal::CaptureStdout();
  log_printf("after close\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(udp_recv(rx, 300), "");
  EXPECT_EQ(out, "after close\n");
  close_fd(rx);
}

}  // namespace
