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
#include "host/storage.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> saves{0};
std::mutex order_m;
std::string order;

void counting_save()
{
  saves++;
  cfg_set_dirty(0);
}
int probe_sock(tick_timeout* t)
{
  std::lock_guard<std::mutex> g(order_m);
  order += timeout_left(t) > 0 ? "s" : "?";
  return 0;
}
int probe_mqtt(tick_timeout*)
{
  std::lock_guard<std::mutex> g(order_m);
  order += "m";
  return 0;
}

struct SaveTaskThread : ::testing::Test {
  void SetUp() override
  {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    event_reset(&sys_stop_event);
    flash_mutex_create();
    flash_state = {flash_state_magic, 0x01, 0};
    cfg_set_dirty(0);
    saves = 0;
    order.clear();
    flash_sv_set_saver(counting_save);
    flash_sv_set_probes(probe_sock, probe_mqtt);
    flash_sv_task_start();
  }
  void TearDown() override
  {
    event_set(&sys_stop_event);
    flash_sv_task_stop();
    flash_sv_set_saver(nullptr);
  }
  void set_flags(uint32_t f)
  {
    cfg_guard g;
    flash_state.flags = f;
  }
};

TEST_F(SaveTaskThread, ChangeIsSavedOnceAfterThreeSecondsAndNotPostponed)
{
  cfg_set_dirty(1);
  std::this_thread::sleep_for(1500ms);
  cfg_set_dirty(1);  // a second change does not postpone the save
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(saves.load(), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(saves.load(), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, TrialHoldsThePendingSaveUntilItEnds)
{
  cfg_set_dirty(1);
  std::this_thread::sleep_for(500ms);  // pending now
  set_flags(0x09);
  std::this_thread::sleep_for(3200ms);
  EXPECT_EQ(saves.load(), 0);
  set_flags(0x02);  // confirmed: the save that waited is made in the next round
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, ChangeJustBeforeTheStopIsSavedAtTheStop)
{
  std::this_thread::sleep_for(250ms);
  cfg_set_dirty(1);
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  EXPECT_EQ(saves.load(), 1);
}

TEST_F(SaveTaskThread, NothingIsSavedAtTheStopDuringATrial)
{
  set_flags(0x06);
  cfg_set_dirty(1);
  std::this_thread::sleep_for(250ms);
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  EXPECT_EQ(saves.load(), 0);
}

TEST_F(SaveTaskThread, ProbesAlternateInRoundsWithoutASave)
{
  std::this_thread::sleep_for(1050ms);
  event_set(&sys_stop_event);
  flash_sv_task_stop();
  std::lock_guard<std::mutex> g(order_m);
  ASSERT_GE(order.size(), 6u) << order;
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i % 2 ? 'm' : 's') << order;
}

}  // namespace
