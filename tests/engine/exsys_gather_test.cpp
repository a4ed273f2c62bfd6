// What a task pass sends on a stream leaves when the pass ends, all of it together: a pass of
// two probe blocks that each send on a connection of the socket layer to a raw loopback peer.
#include <poll.h>

#include "exsys_support.h"
#include "platform/sock_fixture.h"

using namespace exsys_test;

namespace {

struct pass_sends {
  sock_connection* conn = nullptr;
  int peer = -1;
  uint64_t first_send_ms = 0;
  bool checked = false;  // the last probe looked at the peer before 150 ms had passed
  bool held = false;     // and found nothing to read
};
pass_sends ps;

void send_and_look(uint16_t id) {
  if (id == 10) ps.first_send_ms = sock_test::now_ms();
  EXPECT_EQ(sock_send(ps.conn, id == 10 ? "first," : "second", 6, 0), 6);
  if (id != 11) return;
  pollfd p{ps.peer, POLLIN, 0};
  ps.held = poll(&p, 1, 20) == 0;
  // The kernel sends what waits after 200 ms in any case.
  ps.checked = sock_test::now_ms() - ps.first_send_ms < 150;
}

class exsys_gather : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    exsys_set_clock(fake_clock);
  }
};

TEST_F(exsys_gather, WhatAPassSendsLeavesTogetherWhenThePassEnds) {
  sock_test::recorder rec;
  sock_test::sock_layer layer;
  ASSERT_EQ(layer.started, 1);
  sock_test::client_and_peer cp;
  ASSERT_TRUE(cp.connect(&rec));
  ps.conn = cp.client;
  ps.peer = cp.peer;

  imgb::image img;
  img.blocks({task_block(1, 10), probe(10, 0, 0), probe(11, 0, 0)});
  load(img);
  prepare();
  probe_on_run = send_and_look;
  int checked = 0;
  // A loaded machine may need a few passes for one whose look came in time.
  for (uint32_t pass = 1; pass <= 10 && checked < 2; ++pass) {
    fake_now = pass * 10;
    exsys_run_phase(0);
    EXPECT_EQ(sock_test::recv_some(cp.peer, 12, 10000), "first,second") << "pass " << pass;
    if (!ps.checked) continue;
    ++checked;
    EXPECT_TRUE(ps.held) << "pass " << pass << ": the first send left before the pass ended";
  }
  EXPECT_GE(checked, 1);
  probe_on_run = nullptr;
  // Outside a pass the thread's sends leave at once.
  ASSERT_EQ(sock_send(cp.client, "after", 5, 0), 5);
  EXPECT_EQ(sock_test::recv_some(cp.peer, 5, 10000), "after");
}

}  // namespace
