// Our TCP master against a raw socket server that answers as the test says: a late answer that
// carries the transaction id of another request block of the channel is not taken as the data
// of the block in flight, while an answer with an id nobody uses is accepted.
#include <unistd.h>

#include <string>

#include "mb_bench.h"
#include "platform/sock_peer.h"

namespace {

using namespace mbtest;

class MasterRaw : public running_project {};

std::string answer(uint16_t tid, uint16_t value) {
  const uint8_t b[] = {static_cast<uint8_t>(tid >> 8),   static_cast<uint8_t>(tid),  0, 0, 0, 5, 1, 3, 2,
                       static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

TEST_F(MasterRaw, AnswerWithAnotherBlocksTransactionIdIsDropped) {
  uint16_t port = 0;
  int lfd = sock_test::tcp_listen(&port);
  ASSERT_GE(lfd, 0);
  start({tcp_master(10, "127.0.0.1", port, 0, 2000), read_regs(20, 1, true, 0, 1, 50, 50), reg_in(21, 0),
         read_regs(30, 1, true, 0, 1, 50, 50), reg_in(31, 0), passive(90)},
        {lnk(1, 10, 1, 20, 1), lnk(2, 10, 1, 30, 1), lnk(3, 20, 1, 21, 1), lnk(4, 30, 1, 31, 1),
         lnk(5, 21, 1, 90, 1), lnk(6, 31, 1, 90, 2)});
  int fd = sock_test::tcp_accept(lfd, 3000);
  ASSERT_GE(fd, 0);
  int asked20 = 0;
  bool answered30 = false;
  for (int i = 0; i < 20 && (asked20 < 2 || !answered30); ++i) {
    const std::string req = sock_test::recv_some(fd, 12, 3000);
    ASSERT_EQ(req.size(), 12u);
    const uint16_t tid =
        static_cast<uint16_t>((static_cast<uint8_t>(req[0]) << 8) | static_cast<uint8_t>(req[1]));
    std::string a;
    if (tid == 20 && asked20++ == 0) {
      a = answer(30, 0x1111);  // looks like block 30's answer: not for block 20
    } else if (tid == 30) {
      a = answer(30, 0x2222);
      answered30 = true;
    } else {
      a = answer(0x7777, 0x3333);  // an id of no block: accepted
    }
    ASSERT_TRUE(sock_test::send_all(fd, a.data(), a.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_NE(seen(5).value, 0x1111u);
  }
  EXPECT_TRUE(wait_until([&] { return seen(5).value == 0x3333u; }, 20000));
  EXPECT_EQ(seen(6).value, 0x2222u);
  close(fd);
  close(lfd);
}

}  // namespace
