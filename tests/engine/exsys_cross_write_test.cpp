// Links into another task: a pass allocates nothing for them (the message of a crossing link
// comes from storage made with the tasks and carries the newest value), and an unchanged value
// is not sent. Allocations are counted through a wrapped malloc and a replaced operator new.
#include <cstdlib>
#include <new>

#include "exsys_support.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

extern "C" void* __real_malloc(size_t n);
extern "C" void* __wrap_malloc(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n);
}
// The replacements below pair malloc with free; GCC cannot see that through the inlined calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace exsys_test;

namespace {

// A block of code 0x51 that allocates nothing when it runs: output 1 := input 1 + step, where
// step is its type byte (0: a constant output).
constexpr uint8_t counter_code = 0x52;  // beside the relay (0x51) of the shared test types
struct counter_inst {
  fb_instance hdr;
  uint8_t step;
};
fb_pool counter_pool{counter_code, sizeof(counter_inst), 1, 0};
void counter_exec(fb_instance* inst, uint32_t) {
  value_cell in{};
  in.type = vt_int;
  fb_read_operand(inst, 1, 0, vt_int, &in, nullptr);
  fb_write_int(inst, 1, static_cast<int32_t>(in.value + reinterpret_cast<counter_inst*>(inst)->step), 0);
}
const fb_type_desc counter_desc = {
    counter_code,
    counter_exec,
    [](const uint8_t* r, uint16_t n) -> fb_instance* {
      auto* c = fb_pool_take<counter_inst>(&counter_pool, r, n, 1);
      if (c != nullptr) c->step = r[6];
      return c != nullptr ? &c->hdr : nullptr;
    },
    [](uint8_t c) { fb_pool_count(&counter_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&counter_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

constexpr uint16_t crossing = 20;

class exsys_cross : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    fb_register_type(&counter_desc);
    exsys_set_clock(fake_clock);
  }
  // Counters 100+i of task 0 (each fed back into itself, so that it counts up by `step` every
  // pass), each linked (link 1+i) to probe 200+i of task 1.
  void build(uint8_t step) {
    std::vector<imgb::block> blocks{task_block(1, 10), task_block(2, 10)};
    std::vector<imgb::link> links;
    for (uint16_t i = 0; i < crossing; ++i) {
      imgb::block c;
      c.type = counter_code;
      c.id = static_cast<uint16_t>(100 + i);
      c.data = {imgb::u8(step)};
      blocks.push_back(c);
      blocks.push_back(probe(static_cast<uint16_t>(200 + i), 1, 60000));
      links.push_back(link(static_cast<uint16_t>(1 + i), c.id, 1, static_cast<uint16_t>(200 + i), 1));
      links.push_back(link(static_cast<uint16_t>(500 + i), c.id, 1, c.id, 1));
    }
    imgb::image img;
    img.blocks(blocks);
    img.links(links);
    load(img);
    prepare();
  }
  void pass() {
    fake_now += 10;
    exsys_run_phase(0);
  }
};

TEST_F(exsys_cross, CrossingWritesAllocateNothingInAPass) {
  build(1);
  counting = true;
  allocations = 0;
  for (int i = 0; i < 100; ++i) {
    pass();
    exsys_drain_messages(0);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  for (uint16_t i = 0; i < crossing; ++i) EXPECT_EQ(seen_int(static_cast<uint16_t>(1 + i)), 100) << i;
}

TEST_F(exsys_cross, UnchangedValueIsNotSent) {
  build(0);
  pass();
  EXPECT_EQ(exsys_queue_count(0), crossing);
  exsys_drain_messages(0);
  for (int i = 0; i < 5; ++i) {
    pass();
    EXPECT_EQ(exsys_queue_count(0), 0u) << "pass " << i;
  }
}

// Writes of later passes before the message phase overwrite the pending value: one message per
// link, and the link gets the newest value.
TEST_F(exsys_cross, PendingWriteCarriesTheNewestValue) {
  build(1);
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(exsys_queue_count(0), crossing);
  EXPECT_EQ(seen_int(1), 0);
  EXPECT_EQ(exsys_drain_messages(0), crossing);
  for (uint16_t i = 0; i < crossing; ++i) EXPECT_EQ(seen_int(static_cast<uint16_t>(1 + i)), 5) << i;
  EXPECT_EQ(exsys_last_type.load(), exsys_pdt_cross_write);
}

}  // namespace
