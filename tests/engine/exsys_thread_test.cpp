// ExSys tasks on their own threads: two tasks with links both ways, the tool's requests and
// driver invokes from a foreign thread while they run, a break that pauses every task, and the
// stop of a task with a long cycle. Run under ThreadSanitizer by CI.
#include <chrono>

#include "exsys_support.h"
#include "test_support.h"

using namespace exsys_test;
using namespace std::chrono_literals;
using testsupport::wait_until;

namespace {

class exsys_threads : public engine_fixture {
 protected:
  void start() {
    exsys_task_def defs[exsys_max_tasks]{};
    const uint8_t n = exsys_build_task_defs(defs);
    exsys_start_tasks(n, defs);
  }
  void stop() {
    event_set(&sys_stop_event);
    exsys_stop_tasks();
  }
};

std::atomic<uint32_t> driver_calls{0};
int8_t count_driver(uint8_t, uint8_t, uint32_t, void*) {
  driver_calls.fetch_add(1);
  return 0;
}

TEST_F(exsys_threads, TwoTasksWithLinksBothWaysAndForeignRequests) {
  // Task 0 (10 ms): probe 10 reads probe 20's output; task 1 (100 ms): probe 20 reads 10's.
  imgb::image img;
  img.blocks({task_block(1, 10), task_block(2, 100), probe(10, 0, 10), probe(20, 1, 100), probe(11, 0, 0)});
  img.links({link(1, 10, 1, 20, 1), link(2, 20, 1, 10, 1), link(3, 10, 1, 11, 1)});
  img.params({imgb::param_int(1, 11, 1, 3)});
  load(img);
  driver_calls = 0;  // counted from this test's start (it may run repeatedly in one process)
  start();
  ASSERT_EQ(exsys_task_count(), 2);

  // Meanwhile, from this thread: driver invokes, a realtime trace and the tool's requests.
  // Each invoke is handled by both tasks before the next is sent: the queues are sized for
  // the program, not for a burst that a task starved of the CPU cannot drain in time.
  uint32_t data = 5;
  for (uint32_t i = 0; i < 20; ++i) {
    exsys_invoke(exsys_all_tasks, 101, sizeof data, &data, count_driver);
    ASSERT_TRUE(wait_until([&] { return driver_calls.load() == 2 * (i + 1); })) << "invoke " << i;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(exsys_ctrl_trace(1, 1, 0), 0);
  EXPECT_EQ(exsys_set_prep_con(2, 2, 0, 0, 0), 0);
  EXPECT_EQ(exsys_ctrl_tag_param(3, 11, 1, 0, nullptr), 0);
  ASSERT_TRUE(wait_until([] { return probes.count(20) >= 3; }));
  // The requests are answered by the tasks, in their own time: the tasks are stopped only
  // once both answers and a reported link value have been sent. The trace stays on until
  // then, for a task that handles the switch on and the switch off in one message phase
  // runs no pass in between.
  bool got_prep = false, got_param = false, got_value = false;
  const auto answered = [&] {
    for (const std::string& s : sent.take()) {
      got_prep |= s == "prep_con 2 2 0 0";
      got_param |= s == "param 3 11 1 type=2 v=3";
      got_value |= s.rfind("value ", 0) == 0;
    }
    return got_prep && got_param && got_value;
  };
  EXPECT_TRUE(wait_until(answered));
  EXPECT_TRUE(got_prep);
  EXPECT_TRUE(got_param);
  EXPECT_TRUE(got_value);  // the realtime trace reported changed links
  EXPECT_EQ(exsys_ctrl_trace(4, 0, 0), 0);
  ASSERT_TRUE(wait_until([] { return driver_calls.load() == 40; }));
  stop();

  // Values crossed both ways: 10 -> 20 -> 10 keeps counting up.
  EXPECT_GT(seen_int(1), 1);
  EXPECT_GT(seen_int(2), 1);
  std::thread::id t0{}, t1{};
  std::vector<uint32_t> at10, at20;  // the task clock at each run
  for (const probe_run& r : probes.take()) {
    if (r.block_id == 10) {
      if (at10.empty()) t0 = r.thread;
      EXPECT_EQ(r.thread, t0);
      at10.push_back(r.now);
    } else if (r.block_id == 20) {
      if (at20.empty()) t1 = r.thread;
      EXPECT_EQ(r.thread, t1);
      at20.push_back(r.now);
    }
  }
  EXPECT_NE(t0, t1);
  // Each task keeps its own cycle: task 1's is 90 ms longer than task 0's. A loaded machine
  // lengthens both cycles by the same wake-up delays, so the difference of the mean cycles
  // holds where a ratio of the run counts does not.
  ASSERT_GE(at10.size(), 2u);
  ASSERT_GE(at20.size(), 3u);
  const auto mean_cycle = [](const std::vector<uint32_t>& at) {
    return double(at.back() - at.front()) / double(at.size() - 1);
  };
  EXPECT_GT(mean_cycle(at20) - mean_cycle(at10), 45.0)
      << "mean cycles " << mean_cycle(at10) << " and " << mean_cycle(at20) << " ms";
}

TEST_F(exsys_threads, BreakInTaskOnePausesEveryTaskUntilResumed) {
  imgb::image img;
  img.blocks({task_block(1, 5), task_block(2, 5), probe(10, 0, 0), probe(20, 1, 0)});
  load(img);
  start();
  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(exsys_ctrl_trace(6, 5, 20), 0);
  ASSERT_TRUE(wait_until([] { return exsys_get_trace_mode() == exsys_trace_paused; }));
  // Soon every task has seen the break: then no block runs any more.
  EXPECT_TRUE(wait_until([] {
    probes.take();
    std::this_thread::sleep_for(50ms);
    return probes.take().empty();
  }));
  bool paused = false;
  for (const std::string& s : sent.take()) paused |= s == "paused 6 20";
  EXPECT_TRUE(paused);

  ASSERT_EQ(exsys_ctrl_trace(0, 1, 0), 0);
  ASSERT_TRUE(wait_until([] { return probes.count(10) > 0 && probes.count(20) > 0; }));
  stop();
}

// Switching trace modes while the tasks run never lets a second task run the blocks that
// task 0 runs in the step modes (nor the other way round).
TEST_F(exsys_threads, TraceModeSwitchesNeverRunABlockInTwoThreads) {
  imgb::image img;
  img.blocks({task_block(1, 1), task_block(2, 1), task_block(3, 2), probe(10, 0, 0), probe(20, 1, 0),
              probe(21, 1, 0), probe(30, 2, 0)});
  img.links({link(1, 10, 1, 20, 1), link(2, 20, 1, 30, 1), link(3, 30, 1, 10, 1)});
  load(img);
  probe_overlaps = 0;
  start();
  struct Op {
    uint32_t op, arg;
  } ops[] = {{3, 0}, {4, 0}, {4, 0},   {6, 21}, {1, 0}, {5, 21}, {2, 5}, {4, 0}, {0, 0}, {2, 3},
             {1, 0}, {3, 0}, {6, 999}, {4, 0},  {1, 0}, {0, 0},  {3, 0}, {6, 1}, {0, 0}};
  for (int round = 0; round < 8; ++round) {
    for (const Op& o : ops) {
      exsys_ctrl_trace(1, o.op, o.arg);
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  }
  exsys_ctrl_trace(1, 0, 0);
  ASSERT_TRUE(wait_until([] { return probes.count(30) > 0; }));
  stop();
  EXPECT_EQ(probe_overlaps.load(), 0u);
}

TEST_F(exsys_threads, StopEndsATaskWithALongCyclePromptly) {
  imgb::image img;
  img.blocks({task_block(1, 60000), task_block(2, 10)});
  load(img);
  start();
  std::this_thread::sleep_for(30ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST_F(exsys_threads, TaskWithoutAQueueStillRunsItsBlocks) {
  imgb::image img;
  img.blocks({task_block(1, 5), probe(10, 0, 0), probe(11, 0, 0)});
  img.links({link(1, 10, 1, 11, 1)});
  load(img);
  exsys_task_def defs[exsys_max_tasks]{};
  ASSERT_EQ(exsys_build_task_defs(defs), 1);
  defs[0].queue_length = 0;  // no queue
  exsys_start_tasks(1, defs);
  ASSERT_TRUE(wait_until([] { return probes.count(10) >= 5; }));
  EXPECT_EQ(exsys_set_prep_con(1, 1, 0, 0, 0), 24);  // no running task with a queue takes it
  uint32_t data = 1;
  exsys_invoke(0, 101, sizeof data, &data, count_driver);  // dropped, nothing to free later
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  exsys_task_view v{};
  ASSERT_TRUE(exsys_get_task_view(0, &v));
  EXPECT_FALSE(v.has_queue);
}

TEST_F(exsys_threads, TaskOfPeriodZeroDoesNotSpin) {
  imgb::image img;
  img.blocks({task_block(1, 0), probe(10, 0, 0)});
  load(img);
  start();
  std::this_thread::sleep_for(100ms);
  stop();
  const size_t n = probes.count(10);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 1000u);  // about one pass per millisecond, not a busy loop
}

TEST_F(exsys_threads, ByTimeTraceRunsOnlyInTaskZero) {
  imgb::image img;
  img.blocks({task_block(1, 5), task_block(2, 5), probe(10, 0, 5), probe(20, 1, 5)});
  img.links({link(1, 10, 1, 20, 1), link(2, 20, 1, 10, 1)});
  load(img);
  start();
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(exsys_ctrl_trace(1, 2, 1000000), 0);  // a step that never completes
  // Wait until block 20 (task 1's) has run in the thread that runs block 10 (task 0's).
  ASSERT_TRUE(wait_until([] {
    std::thread::id t0{};
    for (const probe_run& r : probes.take()) {
      if (r.block_id == 10) t0 = r.thread;
      if (r.block_id == 20 && r.thread == t0) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(60ms);
  auto runs = probes.take();
  stop();
  ASSERT_FALSE(runs.empty());
  // From then on blocks of both tasks run in one thread only: task 0's.
  for (const probe_run& r : runs) EXPECT_EQ(r.thread, runs[0].thread);
  bool saw20 = false;
  for (const probe_run& r : runs) saw20 |= r.block_id == 20;
  EXPECT_TRUE(saw20);
}

// A change-driven block whose runs are left out while its input is unchanged still takes every
// value written into that input from another thread: relay 10 (no input) writes once, then this
// thread writes link 1 into relay 11, whose task runs on its own thread; 11's output must end at
// the last value + 1.
TEST_F(exsys_threads, ChangeDrivenBlockTakesEveryWriteFromAnotherThread) {
  fb_register_type(&relay_desc);
  fb_set_change_driven(&relay_desc, true);
  imgb::image img;
  img.blocks({task_block(1, 1), relay(10, 0), relay(11, 0), relay(12, 0)});
  img.links({link(1, 10, 1, 11, 1), link(2, 11, 1, 12, 1)});
  load(img);
  fb_link* in = link_of(1);
  fb_link* out = link_of(2);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  start();
  for (int32_t v = 100; v < 300; ++v) {
    const value_cell c = value_make_int(v, 0);
    fb_write_link(in, &c);
    if (v % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(wait_until([&] { return fb_link_seen(out).value == 300u; })) << fb_link_seen(out).value;
  stop();
  fb_set_change_driven(&relay_desc, false);
}

}  // namespace

// The clock of the next test: held still until the test moves it.
std::atomic<uint32_t> held_clock{1000};
uint32_t read_held_clock() { return held_clock.load(); }

std::atomic<int> passes_when_handled{-1};
int8_t note_passes(uint8_t, uint8_t, uint32_t, void*) {
  passes_when_handled = static_cast<int>(probes.count(10));
  return 0;
}

// A message that wakes a task just as its cycle ends (by the clock, the wait is over) is handled
// before the pass that follows, not one whole cycle later: a driver's value is seen in the next
// pass. The clock stands still, so the first pass is still to come when the message is sent;
// the clock then jumps past the deadline and the message follows at once.
TEST_F(exsys_threads, MessageArrivingAtTheEndOfTheCycleIsHandledBeforeThePass) {
  imgb::image img;
  img.blocks({task_block(1, 100), probe(10, 0, 0)});
  load(img);
  held_clock = 1000;
  passes_when_handled = -1;
  tick_set_source(read_held_clock);
  start();
  std::this_thread::sleep_for(30ms);  // the task waits for its deadline, which never comes
  ASSERT_EQ(probes.count(10), 0u);
  held_clock = 1200;
  uint32_t data = 1;
  exsys_invoke(0, 101, sizeof data, &data, note_passes);
  const bool handled = wait_until([] { return passes_when_handled.load() >= 0; }, 5000ms);
  stop();
  tick_set_source(nullptr);
  ASSERT_TRUE(handled);
  EXPECT_EQ(passes_when_handled.load(), 0);
}
