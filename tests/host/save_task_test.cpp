// The save task on its own thread, with a counting save and recording lock probes: the trial
// holds saves back, a change made just before the stop is saved, the probes alternate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "engine/link.h"
#include "host/save_task.h"
#include "host/startup.h"
#include "host/storage.h"
#include "platform/thread.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using clock_type = std::chrono::steady_clock;
using testsupport::wait_until;

std::atomic<int> saves{0};
std::atomic<clock_type::rep> first_save_at{0};  // steady clock ticks of the first save
std::mutex order_m;
std::string order;

void counting_save() {
  clock_type::rep none = 0;
  first_save_at.compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
  saves++;
  cfg_set_dirty(0);
}
clock_type::time_point first_save() {
  return clock_type::time_point(clock_type::duration(first_save_at.load()));
}

size_t probe_rounds() {
  std::lock_guard<std::mutex> g(order_m);
  return order.size();
}

// Waits until the task has certainly looked at the flags as they are now: a round that
// began before this call probes once more, the next one sees the change (and, when it
// starts the delay, probes nothing), the one after probes again.
bool wait_two_probe_rounds() {
  const size_t before = probe_rounds();
  return wait_until([&] { return probe_rounds() >= before + 2; });
}
int probe_sock(tick_timeout* t) {
  std::lock_guard<std::mutex> g(order_m);
  order += timeout_left(t) > 0 ? "s" : "?";
  return 0;
}
int probe_mqtt(tick_timeout*) {
  std::lock_guard<std::mutex> g(order_m);
  order += "m";
  return 0;
}

struct SaveTaskThread : ::testing::Test {
  void SetUp() override {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    event_reset(&sys_stop_event);
    flash_mutex_create();
    flash_state_set_flags(0x01);
    sys_image = running_image;  // the save task saves only a running image
    sys_image_size = sizeof running_image;
    cfg_set_dirty(0);
    saves = 0;
    first_save_at = 0;
    order.clear();
    flash_sv_set_saver(counting_save);
    flash_sv_set_probes(probe_sock, probe_mqtt);
    flash_sv_task_start();
  }
  void TearDown() override {
    event_set(&sys_stop_event);
    flash_sv_task_stop();
    flash_sv_set_saver(nullptr);
    sys_image = nullptr;
    sys_image_size = 0;
  }
  uint8_t running_image[16] = {};
  void set_flags(uint32_t f) { flash_state_set_flags(f); }
};

// The times are measured rather than slept through, so that a late thread cannot make a save
// look early or postponed: the save comes 3 s after the first change, and a second change
// 2 s after the first would have pushed a postponed save 2 s later still.
TEST_F(SaveTaskThread, ChangeIsSavedOnceAfterThreeSecondsAndNotPostponed) {
  const auto t0 = clock_type::now();
  cfg_set_dirty(1);
  std::this_thread::sleep_for(2000ms);
  ASSERT_EQ(saves.load(), 0) << "saved before the delay was over";
  const auto t1 = clock_type::now();
  cfg_set_dirty(1);  // a second change does not postpone the save
  ASSERT_TRUE(wait_until([] { return saves.load() > 0; }));
  EXPECT_GE(first_save() - t0, 2990ms);  // the tick counts whole milliseconds
  EXPECT_LT(first_save() - t1, 2990ms);
  ASSERT_TRUE(wait_two_probe_rounds());
  ASSERT_TRUE(wait_two_probe_rounds());
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, TrialHoldsThePendingSaveUntilItEnds) {
  cfg_set_dirty(1);
  ASSERT_TRUE(wait_two_probe_rounds());  // pending now
  set_flags(0x09);
  std::this_thread::sleep_for(3200ms);
  EXPECT_EQ(saves.load(), 0);
  const auto t1 = clock_type::now();
  set_flags(0x02);  // confirmed: the save that waited is made in the next round
  ASSERT_TRUE(wait_until([] { return saves.load() > 0; }));
  EXPECT_LT(first_save() - t1, 2500ms);  // not after a new delay of 3 s
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, ChangeJustBeforeTheStopIsSavedAtTheStop) {
  std::this_thread::sleep_for(250ms);
  cfg_set_dirty(1);
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, NothingIsSavedAtTheStopDuringATrial) {
  set_flags(0x06);
  cfg_set_dirty(1);
  std::this_thread::sleep_for(250ms);
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(SaveTaskThread, ProbesAlternateInRoundsWithoutASave) {
  ASSERT_TRUE(wait_until([] { return probe_rounds() >= 6; }));
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  std::lock_guard<std::mutex> g(order_m);
  ASSERT_GE(order.size(), 6u) << order;
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 ? 'm' : 's') << order;
}

}  // namespace
