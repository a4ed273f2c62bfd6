// While a trace by time step or by single block runs, task 0 executes every block, but the
// driver's ExSys callbacks still run in the thread of the block's own task. The request block's
// exec and the response callback therefore meet in two threads: a 32-bit value spread over two
// registers must never be seen half old, half new (and the thread sanitizer must stay quiet).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "mb_bench.h"

namespace {

using namespace mbtest;

TEST(TraceRace, ResponsesAndTheExecOfTheirBlockInTwoThreadsNeverTearAValue) {
  fb_reset_program();
  fb_types_clear();
  fb_register_all_types();
  imgb::image img;
  img.blocks({read_regs(20, 1, true, 0, 2, 3, 0), reg_in(21, 0, 1, 3), passive(90)})
      .links({lnk(1, 20, 1, 21, 1), lnk(2, 21, 1, 90, 1)});
  std::vector<uint8_t> image = img.bytes();
  ASSERT_EQ(fb_load_program(image.data(), static_cast<uint32_t>(image.size())), 0);
  fb_instance* req = fb_find_instance(20, nullptr);
  fb_instance* point = fb_find_instance(21, nullptr);
  ASSERT_NE(req, nullptr);
  ASSERT_NE(point, nullptr);

  std::atomic<bool> done{false};
  std::thread driver([&] {
    const uint8_t a[] = {0x11, 0x11, 0x11, 0x11}, b[] = {0x22, 0x22, 0x22, 0x22};
    std::vector<uint8_t> buf(sizeof(mb_event_record) + 4);
    mb_event_record rec{};
    rec.block = req;
    rec.length = 4;
    std::memcpy(buf.data(), &rec, sizeof rec);
    for (int i = 0; i < 3000; ++i) {
      std::memcpy(buf.data() + sizeof rec, (i & 1) ? a : b, 4);
      modbus_master_on_exsys_event(0, exsys_pdt_mb_response, static_cast<uint32_t>(buf.size()), buf.data());
    }
    done = true;
  });
  std::set<uint32_t> values;
  uint32_t now = 1;
  while (!done) {
    fb_exec_instance(req, ++now);
    fb_exec_instance(point, now);
    values.insert(seen(2).value);
  }
  driver.join();
  for (uint32_t v : values) EXPECT_TRUE(v == 0 || v == 0x11111111u || v == 0x22222222u) << std::hex << v;
  fb_reset_program();
  fb_types_clear();
}

}  // namespace
