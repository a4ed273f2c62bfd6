// ExSys tasks driven one cycle at a time from the test thread, with an injected clock: passes,
// cross-task writes, queue sizing, invoke, the trace modes and the tool's requests.
#include "exsys_support.h"
#include "platform/log.h"
#include "platform/sysinfo.h"

using namespace exsys_test;

namespace {

// Tests built on this fixture act as the scheduler: they set fake_now, run one pass of a task with
// exsys_run_phase, then deliver its queued messages with a drain call. Nothing is due and no
// message is handled until the test does so, which makes intermediate states observable.
class exsys_cycle : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    exsys_set_clock(fake_clock);
  }
  // Counts the runs recorded since the last probes.take(), which empties the record. A test that
  // needs both the counts and the run list has to read the counts first.
  size_t runs(uint16_t id) { return probes.count(id); }
};

// The loop gives task 0 sixty passes (10 to 600 in steps of 10) and task 1 six (each multiple of
// 100). A block period can only thin out the passes of its task, never add to them, so block 12
// with period 5 runs 60 times and not 120.
TEST_F(exsys_cycle, TwoTasksRunEachBlockOnItsOwnPeriod) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 100), probe(10, 0, 10), probe(11, 0, 0), probe(12, 0, 5),
              probe(20, 1, 100), probe(21, 1, 300)});
  load(img);
  prepare();
  ASSERT_EQ(exsys_task_count(), 2);
  EXPECT_EQ(view(0).cycle, 10u);
  EXPECT_EQ(view(1).cycle, 100u);

  std::thread::id me = std::this_thread::get_id();
  for (uint32_t t = 10; t <= 600; t += 10) {
    // The clock moves before the pass, because due blocks are judged by the time that the pass
    // reads from it.
    fake_now = t;
    exsys_run_phase(0);
    if (t % 100 == 0) exsys_run_phase(1);
  }
  struct Case {
    uint16_t id;
    size_t runs;
  } cases[] = {
      {10, 60},  // every 10 ms pass
      {11, 60},  // period 0: every pass of its task
      {12, 60},  // period shorter than the cycle: once per pass
      {20, 6},   // task 1 every 100 ms
      {21, 2},   // 300 ms in a 100 ms task: at 300 and 600
  };
  for (const Case& c : cases) EXPECT_EQ(runs(c.id), c.runs) << "block " << c.id;
  // Taking the list empties the record, so this check has to come after the run counts above.
  for (const probe_run& r : probes.take()) EXPECT_EQ(r.thread, me);
}

// Both probes have period 0 and would be due, but only task 1's phase runs. A pass that walked the
// whole program would also count a run for block 10.
TEST_F(exsys_cycle, TaskRunsOnlyItsOwnTopLevelBlocks) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), probe(10, 0, 0), probe(20, 1, 0)});
  load(img);
  prepare();
  fake_now = 50;
  exsys_run_phase(1);
  EXPECT_EQ(runs(10), 0u);
  EXPECT_EQ(runs(20), 1u);
}

// Block 10 in task 0 feeds block 20 in task 1. The test looks at the link before and after task
// 0's messages are drained: 0 while the write is queued, 1 once it is handled. Task 1 takes no
// part in the delivery.
TEST_F(exsys_cycle, CrossTaskWriteWaitsForTheWritersMessagePhase) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 100), probe(10, 0, 0), probe(20, 1, 0)});
  img.links({link(1, 10, 1, 20, 1)});
  load(img);
  prepare();
  fake_now = 10;
  exsys_run_phase(0);
  // The write is one invoke message of type 51 in the writer's own queue, not yet in the link.
  EXPECT_EQ(exsys_queue_count(0), 1u);
  EXPECT_EQ(exsys_queue_count(1), 0u);
  EXPECT_EQ(seen_int(1), 0);
  EXPECT_EQ(exsys_drain_messages(0), 1u);
  EXPECT_EQ(seen_int(1), 1);
  EXPECT_EQ(exsys_last_type.load(), exsys_pdt_cross_write);

  // Block 10 has no input and writes 1 in each pass. The link already holds 1 after the drain, so
  // this second pass must leave task 0's queue empty.
  fake_now = 20;
  exsys_run_phase(1);  // the destination reads 1 and writes 2 into nothing
  exsys_run_phase(0);  // the same value again: nothing is sent
  EXPECT_TRUE(take_kinds(0).empty());
}

// The expected length is 10 plus one entry for each link whose source is in the task and whose
// destination is not. Link 3 stays inside task 0 and adds nothing, and task 2 only receives, so it
// keeps 10.
TEST_F(exsys_cycle, QueueLengthCountsLinksIntoOtherTasks) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 100), task_block(3, 100), probe(10, 0, 0), probe(11, 0, 0),
              probe(20, 1, 0), probe(30, 2, 0)});
  img.links({link(1, 10, 1, 20, 1), link(2, 11, 1, 30, 1), link(3, 10, 1, 11, 1), link(4, 20, 1, 10, 1)});
  load(img);
  EXPECT_EQ(exsys_queue_length(0), 12u);  // two links leave task 0
  EXPECT_EQ(exsys_queue_length(1), 11u);  // one leaves task 1
  EXPECT_EQ(exsys_queue_length(2), 10u);
}

// Stand-ins for the driver block types the queue sizing looks at: a Modbus TCP slave channel
// (0x70, with its maximum connections), a slave area (0x72) and an MQTT publish block (0x02).
struct slave_inst {
  // The create function returns a pointer to this header as the block. As the first member it has
  // the same address as the whole slave_inst, so the header pointer can stand for the complete
  // instance.
  fb_instance hdr;
  uint16_t port;
  uint8_t udp;
  uint8_t max_connections;
};
fb_pool slave_pool{0x70, sizeof(slave_inst), 1, 0};
fb_pool area_pool{0x72, sizeof(probe_inst), 1, 0};
fb_pool pub_pool{0x02, sizeof(probe_inst), 1, 0};
void nop_exec(fb_instance*, uint32_t) {}
const fb_type_desc slave_desc = {
    0x70,
    nop_exec,
    [](const uint8_t* r, uint16_t n) -> fb_instance* {
      auto* s = fb_pool_take<slave_inst>(&slave_pool, r, n, 4);
      if (s == nullptr) return nullptr;
      s->port = static_cast<uint16_t>(r[6] | (r[7] << 8));
      s->udp = r[8];
      s->max_connections = r[9];
      return &s->hdr;
    },
    [](uint8_t c) { fb_pool_count(&slave_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&slave_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};
const fb_type_desc area_desc = {
    0x72,
    nop_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&area_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&area_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&area_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};
const fb_type_desc pub_desc = {
    0x02,
    nop_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&pub_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&pub_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&pub_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

// A driver module's needs as it states them for the start-up sizing (the real modules count
// their own blocks): task 0 gets the area's 4 connections and one publish, task 1 one publish.
uint32_t standin_exsys_needs(uint8_t task) { return task == 0 ? 5u : task == 1 ? 1u : 0u; }
const sizing_needs standin_module = {nullptr, standin_exsys_needs};

TEST_F(exsys_cycle, QueueLengthCountsDriverBlocksAndCrossingLinks) {
  sizing_unregister_all();
  sizing_register(&standin_module);
  fb_register_type(&slave_desc);
  fb_register_type(&area_desc);
  fb_register_type(&pub_desc);
  imgb::block slave;
  slave.type = 0x70;
  slave.id = 30;
  slave.data = {imgb::u16(502), imgb::u8(0), imgb::u8(4)};
  imgb::block area, pub1, pub2;
  area.type = 0x72;
  area.id = 31;
  pub1.type = pub2.type = 0x02;
  pub1.id = 32;
  pub2.id = 33;
  pub2.task = 1;
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), slave, area, pub1, pub2, probe(10, 0, 0)});
  img.links({link(1, 30, 1, 31, 1), link(2, 10, 1, 33, 1)});
  load(img);
  EXPECT_EQ(exsys_queue_length(0), 10u + 4u + 1u + 1u);  // area via 4 connections, publish, crossing link
  EXPECT_EQ(exsys_queue_length(1), 11u);
  sizing_unregister_all();
  EXPECT_EQ(exsys_queue_length(0), 11u);  // the crossing link alone
}

// With 30 crossing links the writer's queue has room for 10 + 30 = 40 messages. A fixed length of
// 10 would drop 20 of the first pass's writes, and those links would stay at 0.
TEST_F(exsys_cycle, FirstPassCrossingWritesAllFitTheWritersQueue) {
  // 30 blocks of task 0 each feed a block of task 1: one pass posts 30 writes at once.
  std::vector<imgb::block> blocks{task_block(1, 10), task_block(2, 10)};
  std::vector<imgb::link> links;
  // Source 100+i feeds destination 200+i through link 1+i, so i = 29 joins 129 to 229 by link 30.
  // The loop at the end checks those link ids one by one.
  for (uint16_t i = 0; i < 30; ++i) {
    blocks.push_back(probe(static_cast<uint16_t>(100 + i), 0, 0));
    blocks.push_back(probe(static_cast<uint16_t>(200 + i), 1, 0));
    links.push_back(link(static_cast<uint16_t>(1 + i), static_cast<uint16_t>(100 + i), 1,
                         static_cast<uint16_t>(200 + i), 1));
  }
  imgb::image img;
  img.blocks(blocks);
  img.links(links);
  load(img);
  prepare();
  fake_now = 10;
  exsys_run_phase(0);
  EXPECT_EQ(exsys_queue_count(0), 30u);
  EXPECT_EQ(exsys_drain_messages(0), 30u);
  for (uint16_t i = 0; i < 30; ++i) EXPECT_EQ(seen_int(static_cast<uint16_t>(1 + i)), 1) << i;
}

// Records what the invoke callback received. The data pointers are kept to be compared with each
// other, not to be read after the callback has returned.
struct invoke_seen {
  std::mutex m;
  std::vector<std::pair<uint8_t, void*>> calls;
  std::vector<uint32_t> values;
};
invoke_seen invoked;

// Adding the type to the payload lets one number prove that both arrived: 1000 with type 103 is
// recorded as 1103. A payload shorter than 4 bytes counts as 0, so the copy never reads past its
// end.
int8_t record_invoke(uint8_t task, uint8_t pdt, uint32_t size, void* data) {
  std::lock_guard<std::mutex> g(invoked.m);
  invoked.calls.push_back({task, data});
  uint32_t v = 0;
  if (size >= 4) std::memcpy(&v, data, 4);
  invoked.values.push_back(v + pdt);
  return 0;
}

// An invoke to all tasks must queue one message per task, each with its own payload copy. The
// caller's variable is overwritten before the drain, so a message that kept the caller's pointer
// would record 2103 and not 1103. The pairwise comparison shows that no two tasks share a buffer.
TEST_F(exsys_cycle, InvokeToEveryTaskGivesEachItsOwnCopy) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), task_block(3, 10)});
  load(img);
  prepare();
  // The record is global and outlives a single test, so earlier calls are cleared before the
  // counts are checked.
  invoked.calls.clear();
  invoked.values.clear();
  uint32_t payload = 1000;
  exsys_invoke(exsys_all_tasks, 103, sizeof payload, &payload, record_invoke);
  payload = 2000;  // the copies were taken at the call
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(exsys_queue_count(i), 1u);
  drain_all();
  ASSERT_EQ(invoked.calls.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(invoked.calls[i].first, i);
    EXPECT_EQ(invoked.values[i], 1103u);
    for (uint8_t j = 0; j < i; ++j) EXPECT_NE(invoked.calls[i].second, invoked.calls[j].second);
  }
  // One task only; a NULL callback queues nothing.
  exsys_invoke(1, 202, sizeof payload, &payload, record_invoke);
  exsys_invoke(1, 202, sizeof payload, &payload, nullptr);
  EXPECT_EQ(exsys_queue_count(0), 0u);
  EXPECT_EQ(exsys_queue_count(1), 1u);
}

// Neither task has extra links, so both queues hold 10. Of the 15 invokes the first 10 stay and 5
// are dropped. The next step sent to every task is then lost for task 0 but still reaches task 1.
TEST_F(exsys_cycle, FullQueueDropsTheMessageAndSparesOtherTasks) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10)});
  load(img);
  prepare();
  uint32_t payload = 1;
  for (int i = 0; i < 15; ++i) exsys_invoke(0, 202, sizeof payload, &payload, record_invoke);
  EXPECT_EQ(exsys_queue_count(0), 10u);
  exsys_send_message(exsys_msg_next_step, nullptr, 0);
  EXPECT_EQ(exsys_queue_count(0), 10u);
  EXPECT_EQ(exsys_queue_count(1), 1u);
}

// ---- exsys_ctrl_trace: mode x operation ---------------------------------------------------

TEST_F(exsys_cycle, TraceControlTableOfModesAndOperations) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), probe(20, 1, 0)});
  load(img);
  prepare();
  using V = std::vector<std::string>;
  const V off{"capture_off", "trace_off"};
  const V realtime{"capture_on", "resume"};
  struct Case {
    uint32_t mode;
    uint32_t op;
    uint32_t arg;
    int8_t status;
    uint32_t new_mode;
    V kinds;  // what every task's queue receives, in order
  } cases[] = {
      {0, 0, 0, 0, 0, {}},
      {3, 0, 0, 0, 0, off},
      {1, 0, 0, 0, 0, off},
      {4, 0, 0, 0, 0, off},
      {5, 0, 0, 0, 0, off},
      {3, 1, 0, 28, 3, {}},
      {0, 1, 0, 0, 3, realtime},
      {2, 1, 0, 0, 3, realtime},
      {4, 1, 0, 0, 3, realtime},
      {0, 2, 1000, 0, 2, {"pause", "capture_on", "by_time 1000"}},
      {4, 2, 250, 0, 2, {"pause", "capture_on", "by_time 250"}},
      {3, 2, 1000, 28, 3, {}},
      {1, 2, 1000, 28, 1, {}},
      {0, 3, 5, 0, 1, {"pause", "capture_on", "by_tag 5"}},
      {4, 3, 0, 0, 1, {"pause", "capture_on", "by_tag 0"}},
      {3, 3, 0, 28, 3, {}},
      {2, 3, 0, 28, 2, {}},
      {1, 4, 0, 0, 1, {"next_step"}},
      {2, 4, 0, 0, 2, {"next_step"}},
      {3, 4, 0, 27, 3, {}},
      {0, 4, 0, 27, 0, {}},
      {5, 4, 0, 27, 5, {}},
      {3, 5, 20, 0, 3, {"set_break tag=7 id=20"}},
      {0, 5, 20, 39, 0, {}},
      {1, 5, 20, 39, 1, {}},
      {4, 5, 20, 39, 4, {}},
      {1, 6, 20, 0, 5, {"run_to_block tag=7 id=20"}},
      {3, 6, 20, 27, 3, {}},
      {5, 6, 20, 27, 5, {}},
      {0, 7, 0, 0, 0, {}},
      {3, 99, 0, 0, 3, {}},
  };
  for (const Case& c : cases) {
    exsys_force_trace_mode(c.mode);
    const int8_t st = exsys_ctrl_trace(7, c.op, c.arg);
    EXPECT_EQ(st, c.status) << "mode " << c.mode << " op " << c.op;
    EXPECT_EQ(exsys_get_trace_mode(), c.new_mode) << "mode " << c.mode << " op " << c.op;
    for (uint8_t t = 0; t < 2; ++t)
      EXPECT_EQ(take_kinds(t), c.kinds) << "mode " << c.mode << " op " << c.op << " task " << int(t);
  }
}

// The trace mode is set before the tasks are told: a task that takes the first message of a
// by-time or by-tag request already finds the new mode. Task 1's queue is full, so every send
// to it logs a line; the log's transport notes the trace mode at that moment.
std::vector<uint32_t> modes_at_send;
// The address of a static serves as a non-null handle that stays valid. The fake send and close
// functions ignore it.
void* fake_log_open() {
  static int sock;
  return &sock;
}
void fake_log_send(void*, const void*, uint32_t, const char* data, uint32_t len) {
  // The text comes with a length, so the string is built from both and does not rely on a
  // terminating zero. Other log lines are ignored, which leaves one recorded mode per message that
  // found the queue full.
  if (std::string(data, len).find("Queue for ExSys task1 is full") != std::string::npos)
    modes_at_send.push_back(exsys_get_trace_mode());
}

TEST_F(exsys_cycle, StepTraceModeIsSetBeforeTheTasksAreTold) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), probe(20, 1, 0)});
  load(img);
  exsys_task_def defs[exsys_max_tasks]{};
  ASSERT_EQ(exsys_build_task_defs(defs), 2);
  // With room for a single entry, one next step fills task 1's queue, and each later send to it
  // then fails and is logged.
  defs[1].queue_length = 1;
  exsys_prepare_tasks(2, defs);
  static char address[] = "127.0.0.1";
  const log_transport fake{fake_log_open, fake_log_send, [](void*) {}};
  log_set_transport(&fake);
  log_set_destination(address, 9, nullptr);
  ASSERT_EQ(log_open(), 1);
  log_set_level(3);
  const struct {
    uint32_t op;
    uint32_t mode;
  } cases[] = {{2, exsys_trace_by_time}, {3, exsys_trace_by_tag}};
  for (const auto& c : cases) {
    // The trace has to be off again for each round: after the by-time round the mode is by-time,
    // from which a by-tag request is answered with 28.
    exsys_force_trace_mode(exsys_trace_off);
    exsys_send_message(exsys_msg_next_step, nullptr, 0);  // task 1's one entry
    take_kinds(0);
    modes_at_send.clear();
    ASSERT_EQ(exsys_ctrl_trace(1, c.op, 100), 0);
    // A request sends pause, capture on and the step itself. All three fail on task 1's full
    // queue, so three equal entries are expected, each already showing the new mode.
    EXPECT_EQ(modes_at_send, std::vector<uint32_t>(3, c.mode)) << "op " << c.op;
    EXPECT_EQ(take_kinds(0).size(), 3u);
    // Removes the entry that blocked task 1's queue, so the next round starts with it empty.
    take_kinds(1);
  }
  // The log is closed while the fake transport is still installed, so its own close function gets
  // the handle that its open function returned.
  log_close();
  log_set_transport(nullptr);
}

// Status 40 is also expected in modes 3 and 2, where by-tag on a program with ordinary blocks
// answers 28. The test for a block to step to therefore has to come before the test of the mode.
TEST_F(exsys_cycle, ByTagOnProgramOfTaskBlocksOnlyIsRefusedInEveryMode) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10)});
  load(img);
  prepare();
  for (uint32_t mode : {0u, 3u, 2u}) {
    exsys_force_trace_mode(mode);
    EXPECT_EQ(exsys_ctrl_trace(1, 3, 0), 40) << mode;
    EXPECT_EQ(exsys_get_trace_mode(), mode);
    EXPECT_TRUE(take_kinds(0).empty());
  }
}

// ---- stepping ------------------------------------------------------------------------------

class exsys_step : public exsys_cycle {
 protected:
  // Task 0 (cycle 100) with probes 10, 11, 12 chained by links 1, 2, 3 (12 -> 10).
  void build(uint16_t period10 = 100) {
    // Probe 12 belongs to task 1, so the chain crosses between the tasks twice, at link 2 and at
    // link 3. Stepping tests can thus tell whether task 0 also runs the blocks of the other task.
    // The clock stays at 5000, the value from which the trace clock starts.
    imgb::image img;
    img.blocks({task_block(1, 100), task_block(2, 100), probe(10, 0, period10), probe(11, 0, 100),
                probe(12, 1, 100)});
    img.links({link(1, 10, 1, 11, 1), link(2, 11, 1, 12, 1), link(3, 12, 1, 10, 1)});
    load(img);
    prepare();
    fake_now = 5000;
  }
  // Keeps the block notifications, recognised by their prefix, and discards the other lines.
  // Taking the record empties it, so each call returns only what was sent since the previous look.
  std::vector<std::string> blocks_sent() {
    std::vector<std::string> out;
    for (auto& s : sent.take())
      if (s.rfind("block ", 0) == 0) out.push_back(s);
    return out;
  }
  // Counts the rounds until task 0 pauses itself. The limit ends the loop if it never does, so a
  // failure shows up as a wrong count and not as a hang.
  int passes_until_pause(int limit) {
    int n = 0;
    while (view(0).run == 1 && n < limit) {
      exsys_run_phase(0);
      exsys_run_phase(1);  // paused: must not run anything
      ++n;
    }
    return n;
  }
};

// A step of 1000 with a cycle of 100 takes 10 passes and moves the trace clock from 5000 to 6000.
// The injected clock does not move, so the blocks become due by the trace clock alone. The three
// links are reported once per step, not once per pass.
TEST_F(exsys_step, ByTimePausesAfterItsStepAndReportsEveryOutput) {
  build();
  ASSERT_EQ(exsys_ctrl_trace(3, 2, 1000), 0);
  drain_all();
  EXPECT_EQ(view(0).trace_clock, 5000u);
  EXPECT_EQ(view(1).run, 0u);
  // Drops the lines sent while the request was being handled, so that only those of the step
  // itself are counted.
  sent.take();
  EXPECT_EQ(passes_until_pause(50), 10);
  // Every block of both tasks ran on the simulated clock, in task 0's thread.
  EXPECT_EQ(runs(10), 10u);
  EXPECT_EQ(runs(11), 10u);
  EXPECT_EQ(runs(12), 10u);
  EXPECT_EQ(view(0).trace_clock, 6000u);
  std::vector<std::string> values = sent.take();
  ASSERT_EQ(values.size(), 3u);
  for (auto& v : values) EXPECT_NE(v.find("flag=1"), std::string::npos) << v;
  // The next step runs ten more passes.
  ASSERT_EQ(exsys_ctrl_trace(4, 4, 0), 0);
  drain_all();
  EXPECT_EQ(passes_until_pause(50), 10);
  EXPECT_EQ(runs(10), 20u);
  EXPECT_EQ(view(0).trace_clock, 7000u);
}

// Each step runs one block and pauses again. The three probes use up the round at 5000, so the
// fourth step moves the trace clock on by one cycle to 5100 and finds block 10 due again.
TEST_F(exsys_step, ByTagRunsOneDueBlockPerStep) {
  build();
  ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
  drain_all();
  sent.take();
  std::vector<std::string> order;
  for (int step = 0; step < 4; ++step) {
    exsys_run_phase(0);
    EXPECT_EQ(view(0).run, 0u);
    auto lines = sent.take();
    ASSERT_FALSE(lines.empty());
    order.push_back(lines[0]);
    // The block notification, then every output of that block only.
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("value ", 0), 0u) << lines[i];
    // Each probe feeds exactly one link, so a step sends two lines: the block notification and one
    // value.
    EXPECT_EQ(lines.size(), 2u);
    ASSERT_EQ(exsys_ctrl_trace(4, 4, 0), 0);
    drain_all();
  }
  // Task-definition blocks run silently; a new round starts one cycle later.
  EXPECT_EQ(order, (std::vector<std::string>{"block 10", "block 11", "block 12", "block 10"}));
  EXPECT_EQ(view(0).trace_clock, 5100u);
}

// A single pass of task 0 runs 10, 11 and the target 12, though 12 belongs to task 1. Reaching the
// target puts the mode back to by-tag with the task paused, ready for single steps.
TEST_F(exsys_step, RunToBlockStepsWithoutPausingUntilTheBlockRan) {
  build();
  ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
  drain_all();
  ASSERT_EQ(exsys_ctrl_trace(9, 6, 12), 0);
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_run_to_block);
  drain_all();
  exsys_run_phase(0);
  EXPECT_EQ(blocks_sent(), (std::vector<std::string>{"block 10", "block 11", "block 12"}));
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_by_tag);
  EXPECT_EQ(view(0).run, 0u);
}

// A next step queued before a run to block is one step; the run to block comes after it.
TEST_F(exsys_step, RunToBlockIsNotConsumedByAStepQueuedBeforeIt) {
  build();
  ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
  drain_all();
  exsys_run_phase(0);
  EXPECT_EQ(blocks_sent(), std::vector<std::string>{"block 10"});
  ASSERT_EQ(exsys_ctrl_trace(4, 4, 0), 0);
  drain_all();                               // task 0 has taken the next step ...
  ASSERT_EQ(exsys_ctrl_trace(9, 6, 11), 0);  // ... when the run to block 11 is asked for
  exsys_run_phase(0);
  EXPECT_EQ(blocks_sent(), std::vector<std::string>{"block 11"});
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_run_to_block);  // still to come
  drain_all();
  exsys_run_phase(0);
  EXPECT_EQ(blocks_sent(), (std::vector<std::string>{"block 12", "block 10", "block 11"}));
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_by_tag);
  EXPECT_EQ(view(0).run, 0u);
}

// Block 999 does not exist and block 1 is a task definition, so neither can be reached by
// stepping. Both cases must run one block and return to by-tag, because a search for such a target
// would never end.
TEST_F(exsys_step, RunToUnknownOrTaskBlockFallsBackToOneStep) {
  for (uint16_t target : {999, 1}) {
    build();
    ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
    drain_all();
    ASSERT_EQ(exsys_ctrl_trace(9, 6, target), 0);
    drain_all();
    exsys_run_phase(0);  // must return
    EXPECT_EQ(blocks_sent().size(), 1u) << target;
    EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_by_tag);
    // Gives the second target a fresh fixture. SetUp follows on the last round too, because the
    // test framework calls TearDown once more after the body.
    TearDown();
    SetUp();
  }
}

TEST_F(exsys_step, StepEndsWhenNoBlockCanEverRun) {
  build();
  for (uint16_t id : {10, 11, 12}) {
    // Clears only the enabled bit and keeps the other bits of the state word. With all three
    // probes disabled no round can find a due block, and the pass has to end without one.
    fb_state_word* w1 = fb_get_state_word(top(id), 1);
    fb_set_state_word(w1, w1->value & ~fb_word1_enabled);
  }
  ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
  drain_all();
  exsys_run_phase(0);
  EXPECT_TRUE(blocks_sent().empty());
  EXPECT_EQ(view(0).run, 0u);
}

// Block 10 has just run at 5000 with period 60000, so it is due again at 65000, which is 600
// rounds of 100 away. With the stop event set, the pass must give up within the first round, so
// the trace clock may reach 5100 at most.
TEST_F(exsys_step, RunToBlockNoticesTheStopEvent) {
  build(60000);  // block 10 becomes due only after 600 simulated rounds
  ASSERT_EQ(exsys_ctrl_trace(3, 3, 0), 0);
  drain_all();
  fb_exec_instance(top(10), 5000);  // just ran
  ASSERT_EQ(exsys_ctrl_trace(9, 6, 10), 0);
  drain_all();
  event_set(&sys_stop_event);
  exsys_run_phase(0);
  EXPECT_EQ(runs(10), 1u);  // only the direct run above
  EXPECT_LE(view(0).trace_clock, 5100u);
}

TEST_F(exsys_cycle, RealtimeTraceReportsChangedLinksOnceAndRetriesWithoutATool) {
  imgb::image img;
  img.blocks({task_block(1, 10), probe(10, 0, 0), probe(11, 0, 0)});
  img.links({link(1, 10, 1, 11, 1), link(2, 11, 1, 10, 1)});
  load(img);
  prepare();
  fake_now = 10;
  exsys_run_phase(0);  // trace off: nothing reported
  EXPECT_TRUE(sent.take().empty());
  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);
  drain_all();
  // Lines are still recorded while disconnected, but the sender is told that no tool took them.
  // Both links must therefore stay marked as unreported.
  sent.connected = false;  // the tool went away: the values stay to be reported
  exsys_run_phase(0);
  EXPECT_EQ(sent.take().size(), 2u);
  sent.connected = true;
  // With both blocks disabled nothing writes to the links any more. The two lines of the next pass
  // can only be the reports left over from the failed attempt, and the pass after that has none.
  fb_state_word* w = fb_get_state_word(top(10), 1);
  fb_set_state_word(w, w->value & ~fb_word1_enabled);  // 10 stops writing
  w = fb_get_state_word(top(11), 1);
  fb_set_state_word(w, w->value & ~fb_word1_enabled);
  exsys_run_phase(0);
  auto lines = sent.take();
  ASSERT_EQ(lines.size(), 2u);  // the pending reports go out now, with flag 0
  EXPECT_EQ(lines[0].rfind("value 1 forced=0 type=2", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("flag=0"), std::string::npos);
  exsys_run_phase(0);
  EXPECT_TRUE(sent.take().empty());  // nothing changed since
  ASSERT_EQ(exsys_ctrl_trace(0, 0, 0), 0);
  drain_all();
  EXPECT_FALSE(exsys_is_tracing());
}

// A realtime break in task 1 pauses every task and the next realtime resume goes on from it.
TEST_F(exsys_cycle, RealtimeBreakInTaskOnePausesAllAndResumesFromTheBreak) {
  // Three tasks with different cycles show that the pause reaches all of them, while the resume
  // position belongs to the one that hit the break.
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 20), task_block(3, 30), probe(10, 0, 0), probe(20, 1, 0),
              probe(21, 1, 0), probe(22, 1, 0), probe(30, 2, 0)});
  load(img);
  prepare();
  fake_now = 1000;
  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);
  drain_all();
  ASSERT_EQ(exsys_ctrl_trace(9, 5, 21), 0);
  drain_all();
  // The break id goes to every task, not only to the owner of block 21.
  for (uint8_t t = 0; t < 3; ++t) EXPECT_EQ(view(t).break_id, 21);
  sent.take();

  exsys_run_phase(1);
  EXPECT_EQ(runs(20), 1u);
  EXPECT_EQ(runs(21), 1u);
  EXPECT_EQ(runs(22), 0u);  // the pass ended at the break block
  const int32_t break_pos = fb_find_instance_index(top(21));
  // The position stays on the break block itself and not on the one after it, so block 21 runs a
  // second time after the resume.
  EXPECT_EQ(view(1).pos, break_pos);

  // Task 1 has stopped its pass, but the change to paused and the notice to the tool come only
  // when the queued messages are handled.
  drain_all();
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_paused);
  EXPECT_EQ(sent.take(), (std::vector<std::string>{"paused 9 21"}));
  for (uint8_t t = 0; t < 3; ++t) EXPECT_EQ(view(t).run, 0u) << int(t);
  // Empties the record, so the next check sees only the passes made while paused. All blocks have
  // period 0 and would run if a task were not paused.
  probes.take();
  fake_now = 1100;
  for (uint8_t t = 0; t < 3; ++t) exsys_run_phase(t);
  EXPECT_TRUE(probes.take().empty());

  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);  // realtime again
  drain_all();
  for (uint8_t t = 0; t < 3; ++t) EXPECT_EQ(view(t).run, 1u);
  exsys_run_phase(1);
  auto ran = probes.take();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].block_id, 21);  // from the break block on
  EXPECT_EQ(ran[1].block_id, 22);
  exsys_run_phase(0);
  EXPECT_EQ(runs(10), 1u);  // task 0 did not jump to task 1's break block
}

TEST_F(exsys_cycle, BreakArrivingAfterTraceOffPausesNobody) {
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 10), probe(20, 1, 0)});
  load(img);
  prepare();
  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);
  drain_all();
  ASSERT_EQ(exsys_ctrl_trace(4, 5, 20), 0);
  drain_all();
  // The mode changes to off at the call, but each task learns of it only when it handles its
  // queue. Task 1 still has its break set during the next pass. Its break message is handled after
  // the trace has ended and must then be ignored.
  ASSERT_EQ(exsys_ctrl_trace(0, 0, 0), 0);  // the tool switches the trace off...
  exsys_run_phase(1);  // ...while task 1, not yet told, reaches the break: it queues behind
  drain_all();
  EXPECT_EQ(exsys_get_trace_mode(), exsys_trace_off);
  for (uint8_t t = 0; t < 2; ++t) EXPECT_EQ(view(t).run, 1u);
}

// ---- the tool's requests -------------------------------------------------------------------

class exsys_requests : public exsys_cycle {
 protected:
  // Link 1 is written by task 0, while parameter 1 of block 20, with value 5, belongs to task 1.
  // This lets the tests tell which task a request is sent to.
  void SetUp() override {
    exsys_cycle::SetUp();
    imgb::image img;
    img.blocks({task_block(1, 10), task_block(2, 100), probe(10, 0, 0), probe(20, 1, 0)});
    img.links({link(1, 10, 1, 20, 1)});
    img.params({imgb::param_int(1, 20, 1, 5)});
    load(img);
    prepare();
  }
};

TEST_F(exsys_requests, SenderStatusTable) {
  const stored_value int7{vt_int, 7};
  const stored_value bad_type{5, 7};
  struct Case {
    const char* what;
    int8_t (*call)(const stored_value*, const stored_value*);
    int8_t status;
    uint8_t queued_to;  // 0xFF none
  } cases[] = {
      {"options of an unknown link", [](auto*, auto*) { return exsys_set_prep_con(1, 99, 1, 0, 0); }, 22,
       0xFF},
      {"options equal to the current ones", [](auto*, auto*) { return exsys_set_prep_con(1, 1, 1, 0, 0); },
       16, 0xFF},
      {"options equal once bit 0 alone is kept",
       [](auto*, auto*) { return exsys_set_prep_con(1, 1, 1, 0xFE, 0); }, 16, 0xFF},
      {"read of options", [](auto*, auto*) { return exsys_set_prep_con(1, 1, 0, 0, 0); }, 0, 0},
      {"new options", [](auto*, auto*) { return exsys_set_prep_con(1, 1, 1, 1, 2); }, 0, 0},
      {"force of an unknown link", [](auto* v, auto*) { return exsys_ctrl_forced_con(1, 99, 1, v); }, 22,
       0xFF},
      {"forced-link op 3", [](auto* v, auto*) { return exsys_ctrl_forced_con(1, 1, 3, v); }, 41, 0xFF},
      {"force with type 5", [](auto*, auto* b) { return exsys_ctrl_forced_con(1, 1, 1, b); }, 41, 0xFF},
      {"force", [](auto* v, auto*) { return exsys_ctrl_forced_con(1, 1, 1, v); }, 0, 0},
      {"release", [](auto*, auto*) { return exsys_ctrl_forced_con(1, 1, 2, nullptr); }, 0, 0},
      {"read forced", [](auto*, auto*) { return exsys_ctrl_forced_con(1, 1, 0, nullptr); }, 0, 0},
      {"parameter of an unknown block", [](auto* v, auto*) { return exsys_ctrl_tag_param(1, 99, 1, 1, v); },
       21, 0xFF},
      {"unknown parameter number", [](auto* v, auto*) { return exsys_ctrl_tag_param(1, 20, 2, 1, v); }, 23,
       0xFF},
      {"parameter write with type 5", [](auto*, auto* b) { return exsys_ctrl_tag_param(1, 20, 1, 1, b); }, 41,
       0xFF},
      {"parameter read", [](auto*, auto* b) { return exsys_ctrl_tag_param(1, 20, 1, 0, b); }, 0, 1},
      {"parameter write", [](auto* v, auto*) { return exsys_ctrl_tag_param(1, 20, 1, 1, v); }, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(&int7, &bad_type), c.status) << c.what;
    for (uint8_t t = 0; t < 2; ++t)
      EXPECT_EQ(exsys_queue_count(t), c.queued_to == t ? 1u : 0u) << c.what << " task " << int(t);
    take_kinds(0);
    take_kinds(1);
  }
  event_set(&sys_stop_event);
  EXPECT_EQ(exsys_set_prep_con(1, 1, 0, 0, 0), 36);
  EXPECT_EQ(exsys_ctrl_forced_con(1, 1, 0, nullptr), 36);
  EXPECT_EQ(exsys_ctrl_tag_param(1, 20, 1, 0, nullptr), 36);
}

// In these modes a request for block 20 goes to task 0 although the block belongs to task 1.
// By-time and by-tag stepping run the blocks of both tasks in task 0 while task 1 is paused.
TEST_F(exsys_requests, StepModesSendRequestsToTaskZero) {
  for (uint32_t mode : {1u, 2u, 4u, 5u}) {
    exsys_force_trace_mode(mode);
    EXPECT_EQ(exsys_ctrl_tag_param(1, 20, 1, 0, nullptr), 0);
    EXPECT_EQ(exsys_queue_count(0), 1u) << mode;
    EXPECT_EQ(exsys_queue_count(1), 0u) << mode;
    take_kinds(0);
  }
}

TEST_F(exsys_requests, FullTargetQueueAnswers24AndFreesThePayload) {
  // Task 1's queue is filled to its length with invokes, so the parameter request finds no room
  // and answers 24. The link request goes to task 0, whose queue is empty, and is accepted.
  uint32_t payload = 0;
  while (exsys_queue_count(1) < exsys_queue_length(1)) exsys_invoke(1, 202, 4, &payload, record_invoke);
  EXPECT_EQ(exsys_ctrl_tag_param(1, 20, 1, 0, nullptr), 24);
  EXPECT_EQ(exsys_set_prep_con(1, 1, 0, 0, 0), 0);  // task 0 still takes requests
}

TEST_F(exsys_requests, RepliesComeFromTheTaskAfterTheChange) {
  fake_now = 10;
  exsys_run_phase(0);  // the source writes int 1 (cross-task)
  drain_all();
  sent.take();
  struct Step {
    int8_t (*call)();
    uint8_t task;
    std::vector<std::string> replies;
  } steps[] = {
      {[] { return exsys_set_prep_con(3, 1, 0, 0, 0); }, 0, {"prep_con 3 1 0 0"}},
      {[] { return exsys_set_prep_con(4, 1, 1, 1, 2); }, 0, {"status 4 0"}},
      {[] { return exsys_set_prep_con(5, 1, 0, 0, 0); }, 0, {"prep_con 5 1 1 2"}},
      {[] { return exsys_set_prep_con(4, 1, 1, 0, 0); }, 0, {"status 4 0"}},
      {[] {
         const stored_value v{vt_int, 7};
         return exsys_ctrl_forced_con(6, 1, 1, &v);
       },
       0,
       {"status 6 0"}},
      {[] { return exsys_ctrl_forced_con(7, 1, 0, nullptr); }, 0, {"forced_con 7 1 type=2 v=7 forced=1"}},
      {[] { return exsys_ctrl_forced_con(8, 1, 2, nullptr); }, 0, {"status 8 0"}},
      {[] { return exsys_ctrl_forced_con(9, 1, 0, nullptr); }, 0, {"forced_con 9 1 type=2 v=0 forced=0"}},
      {[] { return exsys_ctrl_tag_param(10, 20, 1, 0, nullptr); }, 1, {"param 10 20 1 type=2 v=5"}},
      {[] {
         const stored_value v{vt_int, 9};
         return exsys_ctrl_tag_param(11, 20, 1, 1, &v);
       },
       1,
       {"status 11 0"}},
      {[] { return exsys_ctrl_tag_param(12, 20, 1, 0, nullptr); }, 1, {"param 12 20 1 type=2 v=9"}},
  };
  for (auto& s : steps) {
    ASSERT_EQ(s.call(), 0);
    EXPECT_TRUE(sent.take().empty());  // nothing before the task handled it
    EXPECT_EQ(exsys_drain_messages(s.task), 1u);
    EXPECT_EQ(sent.take(), s.replies);
  }
  EXPECT_EQ(seen_int(1), 1);  // released: the source's value again
}

// ---- task definitions ----------------------------------------------------------------------

TEST_F(exsys_cycle, TaskDefinitionsFollowTheBlocksInCreationOrder) {
  imgb::image img;
  img.blocks({task_block(1, 10, 1), task_block(2, 100, 2), task_block(3, 1000, 0), task_block(4, 50, 3)});
  load(img);
  exsys_task_def defs[exsys_max_tasks]{};
  ASSERT_EQ(exsys_build_task_defs(defs), 4);
  struct Case {
    uint32_t cycle, cycle_80;
    int32_t (*prio)();
  } cases[] = {
      {10, 8, thread_prio_high},
      {100, 80, thread_prio_highest},
      {1000, 800, thread_prio_normal},
      {50, 40, thread_prio_normal},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(defs[i].cycle, cases[i].cycle);
    EXPECT_EQ(defs[i].cycle_80, cases[i].cycle_80);
    EXPECT_EQ(defs[i].prio_fn, cases[i].prio);
    EXPECT_EQ(defs[i].stack_size, 512);
    EXPECT_EQ(defs[i].queue_length, 10);
  }
  EXPECT_EQ(fb_tasks_total(), 4);
}

// The program keeps all twelve task blocks, but only ten become tasks. Task numbers start at 0, so
// task 9 is the last that runs, and the probes assigned to 10 and 11 are never executed.
TEST_F(exsys_cycle, TwelveTaskBlocksGiveTenTasks) {
  imgb::image img;
  std::vector<imgb::block> blocks;
  for (uint16_t i = 0; i < 12; ++i) blocks.push_back(task_block(static_cast<uint16_t>(100 + i), 10));
  blocks.push_back(probe(10, 10, 0));
  blocks.push_back(probe(11, 11, 0));
  blocks.push_back(probe(9, 9, 0));
  img.blocks(blocks);
  load(img);
  prepare();
  EXPECT_EQ(fb_tasks_total(), 12);
  ASSERT_EQ(exsys_task_count(), 10);
  fake_now = 100;
  for (uint8_t t = 0; t < exsys_task_count(); ++t) exsys_run_phase(t);
  EXPECT_EQ(runs(9), 1u);
  EXPECT_EQ(runs(10), 0u);
  EXPECT_EQ(runs(11), 0u);
}

// ---- change-driven types ------------------------------------------------------------------

class exsys_change_driven : public exsys_cycle {
 protected:
  void SetUp() override {
    exsys_cycle::SetUp();
    fb_register_type(&relay_desc);
    for (auto& c : relay_calls) c = 0;
  }
  // The mark sits on the relay type, which all tests share. It is removed here so that it does not
  // carry over into a later test.
  void TearDown() override {
    fb_set_change_driven(&relay_desc, false);
    exsys_cycle::TearDown();
  }
  // Calls of blocks 11, 12, 13 since the last look.
  std::vector<uint32_t> calls() {
    std::vector<uint32_t> v;
    // The exchange reads and clears the counter in one go, so each step of the table sees only its
    // own calls.
    for (uint16_t id : {11, 12, 13}) v.push_back(relay_calls[id].exchange(0));
    return v;
  }
};

// A probe (10) feeds relay 11 (period 0) and relay 12 (period 100); relay 13 has only its
// parameter. Marked change-driven, a relay is called only on its first run and in runs in which
// one of its sources changed; unmarked, in every run it is due. The runs left out still count
// (last_exec, the first-cycle bit).
TEST_F(exsys_change_driven, CalledOnlyInRunsInWhichASourceChanged) {
  enum action { none, probe_param, relay_param, force };
  struct Step {
    action before;
    uint32_t now;
    std::vector<uint32_t> marked, unmarked;  // calls of 11, 12, 13
  } steps[] = {
      {none, 10, {1, 0, 1}, {1, 0, 1}},  // first runs; 12 is not due yet
      {none, 20, {0, 0, 0}, {1, 0, 1}},
      {probe_param, 30, {1, 0, 0}, {1, 0, 1}},
      {none, 40, {0, 0, 0}, {1, 0, 1}},
      {none, 110, {0, 1, 0}, {1, 1, 1}},  // first run of 12
      {relay_param, 120, {0, 0, 1}, {1, 0, 1}},
      {force, 130, {1, 0, 0}, {1, 0, 1}},
      {none, 140, {0, 0, 0}, {1, 0, 1}},
      {probe_param, 150, {0, 0, 0}, {1, 0, 1}},  // link 1 is forced: only link 2 changes
      {none, 210, {0, 1, 0}, {1, 1, 1}},         // 12 due, its link changed at 150
      {none, 310, {0, 0, 0}, {1, 1, 1}},         // 12 due, nothing changed
  };
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    for (auto& c : relay_calls) c = 0;
    fb_set_change_driven(&relay_desc, marked);
    imgb::image img;
    img.blocks({task_block(1, 10), probe(10, 0, 0), relay(11, 0), relay(12, 100), relay(13, 0)});
    img.links({link(1, 10, 1, 11, 1), link(2, 10, 1, 12, 1)});
    img.params({imgb::param_int(1, 10, 1, 0), imgb::param_int(2, 13, 1, 0)});
    load(img);
    prepare();
    int32_t value = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.now);
      const stored_value v{vt_int, static_cast<uint32_t>(++value)};
      if (s.before == probe_param) fb_write_param(&fb_get_param_table()->params[0], &v);
      if (s.before == relay_param) fb_write_param(&fb_get_param_table()->params[1], &v);
      if (s.before == force) fb_force_link(link_of(1), 1, &v);
      fake_now = s.now;
      exsys_run_phase(0);
      EXPECT_EQ(calls(), marked ? s.marked : s.unmarked);
    }
    for (uint16_t id : {11, 12, 13}) {
      EXPECT_EQ(top(id)->last_exec, 310u) << id;
      EXPECT_EQ(fb_get_state_word(top(id), 1)->value, fb_word1_enabled) << id;
    }
    exsys_reset();
    fb_reset_program();
  }
}

// The tasks keep a list of their blocks: a program loaded after they were prepared is the one
// their passes run.
TEST_F(exsys_cycle, PassRunsAProgramLoadedAfterTheTasksWerePrepared) {
  imgb::image a;
  a.blocks({task_block(1, 10), probe(10, 0, 0), probe(11, 0, 0)});
  load(a);
  prepare();
  fake_now = 10;
  exsys_run_phase(0);
  EXPECT_EQ(runs(10), 1u);
  imgb::image b;
  b.blocks({task_block(1, 10), probe(20, 0, 0)});
  // There is no second prepare, so the task has to notice by itself that its block list belongs to
  // the old program. Emptying the record afterwards removes the runs of the first program, and any
  // count for 10 or 11 would then come from a stale list.
  load(b);
  probes.take();
  fake_now = 20;
  exsys_run_phase(0);
  EXPECT_EQ(runs(10), 0u);
  EXPECT_EQ(runs(11), 0u);
  EXPECT_EQ(runs(20), 1u);
}

}  // namespace
