#include "platform/thread.h"
#include "platform/time.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
uint32_t ms_since(steady::time_point t0) {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count());
}

// ---- threads ----

TEST(ThreadPriority, LevelsAndTheirNiceValues) {
  struct Case {
    thread_prio_fn fn;
    int32_t prio;
    int nice;
  };
  const Case cases[] = {
      {thread_prio_critical, 15, 0}, {thread_prio_highest, 15, 0}, {thread_prio_high, 15, 0},
      {thread_prio_normal, 15, 0},   {thread_prio_low, 5, 0},      {thread_prio_lowest, -15, 10},
      {thread_prio_idle, -15, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fn(), c.prio);
    EXPECT_EQ(thread_nice_for_priority(c.fn()), c.nice);
  }
  EXPECT_EQ(thread_nice_for_priority(0), 0);
  EXPECT_EQ(thread_nice_for_priority(-2), 5);
}

struct probe {
  std::atomic<int> ran{0};
  int32_t seen_prio = 0;
  int seen_nice = -100;
  void* seen_ctx = nullptr;
};

uint32_t probe_body(void* ctx) {
  auto* p = static_cast<probe*>(ctx);
  p->seen_prio = thread_get_priority();
  errno = 0;
  p->seen_nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
  p->seen_ctx = ctx;
  p->ran.fetch_add(1);
  return 0;
}

// A thread is started with its priority number, which it reads back, and the nice value of
// that number is really applied; a priority the process may not apply never fails the start.
TEST(Thread, StartsWithPriorityApplied) {
  struct Case {
    int32_t prio;
    int nice;
  };
  const Case cases[] = {{15, 0}, {5, 0}, {-15, 10}};
  for (const auto& c : cases) {
    probe p;
    thread_handle h = thread_start("probe", 512, c.prio, probe_body, &p);
    ASSERT_NE(h, nullptr);
    thread_wait_exit(h);
    thread_close(h);
    EXPECT_EQ(p.ran.load(), 1);
    EXPECT_EQ(p.seen_prio, c.prio);
    errno = 0;
    int base = getpriority(PRIO_PROCESS, id_t(getpid()));
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(p.seen_nice, std::min(19, base + c.nice));
    EXPECT_EQ(p.seen_ctx, &p);
  }
  EXPECT_EQ(thread_get_priority(), 0);  // this thread was not started here
}

uint32_t deep_stack_body(void* ctx) {
  // Uses far more stack than the 256 bytes asked for: needs the safe minimum.
  volatile char big[160 * 1024];
  std::memset(const_cast<char*>(big), 1, sizeof big);
  static_cast<std::atomic<int>*>(ctx)->store(big[sizeof big - 1]);
  return 0;
}

TEST(Thread, TinyStackRequestGetsSafeMinimum) {
  for (uint32_t stack : {0u, 256u, 2048u}) {
    std::atomic<int> done{0};
    thread_handle h = thread_start("deep", stack, thread_prio_normal(), deep_stack_body, &done);
    ASSERT_NE(h, nullptr);
    thread_close(h);
    EXPECT_EQ(done.load(), 1);
  }
}

TEST(Thread, FailedStartReturnsNullAndRunsNothing) {
  probe p;
  thread_fail_next_starts(2);
  EXPECT_EQ(thread_start("never", 256, thread_prio_lowest(), probe_body, &p), nullptr);
  EXPECT_EQ(thread_start_detached("never", 256, 15, probe_body, &p), 0);
  thread_fail_next_starts(0);
  thread_sleep(20);
  EXPECT_EQ(p.ran.load(), 0);
  EXPECT_EQ(thread_start("none", 256, 15, nullptr, nullptr), nullptr);
}

TEST(Thread, DetachedThreadRuns) {
  probe p;
  ASSERT_EQ(thread_start_detached("detached", 256, 15, probe_body, &p), 1);
  for (int i = 0; i < 500 && p.ran.load() == 0; ++i) thread_sleep(2);
  EXPECT_EQ(p.ran.load(), 1);
  thread_sleep(10);  // let it finish releasing its record before the test ends
}

TEST(Thread, WaitExitOnEndedThreadAndNull) {
  probe p;
  thread_handle h = thread_start("short", 256, 15, probe_body, &p);
  ASSERT_NE(h, nullptr);
  while (p.ran.load() == 0) thread_sleep(1);
  auto t0 = steady::now();
  while (thread_is_running(h) && ms_since(t0) < 10000) thread_sleep(1);
  EXPECT_EQ(thread_is_running(h), 0);
  t0 = steady::now();
  thread_wait_exit(h);
  EXPECT_LT(ms_since(t0), 1000u);  // returns at once, it does not wait for anything
  thread_close(h);
  thread_wait_exit(nullptr);
  EXPECT_EQ(thread_wait_exit_for(nullptr, 0), 1);
  thread_close(nullptr);
}

struct stoppable {
  handle_cell stop = nullptr;
  std::atomic<int> passes{0};
};

uint32_t loop_until_stop(void* ctx) {
  auto* s = static_cast<stoppable*>(ctx);
  while (!event_poll(&s->stop)) {
    s->passes.fetch_add(1);
    thread_sleep(1);
  }
  return 0;
}

// A running thread is never killed: it is told to stop and then joined.
TEST(Thread, CooperativeStopThenJoin) {
  stoppable s;
  ASSERT_EQ(event_create(&s.stop, 0), 1);
  thread_handle h = thread_start("loop", 256, 15, loop_until_stop, &s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(thread_wait_exit_for(h, 30), 0);
  EXPECT_EQ(thread_is_running(h), 1);
  event_set(&s.stop);
  EXPECT_EQ(thread_wait_exit_for(h, 5000), 1);
  thread_close(h);
  EXPECT_GT(s.passes.load(), 0);
  event_close(&s.stop);
  EXPECT_EQ(s.stop, nullptr);
}

// Every loop polling the stop event ends once it is set.
TEST(Thread, StopEventEndsEveryLoop) {
  ASSERT_EQ(event_create(&sys_stop_event, 0), 1);
  struct loop_ctx {
    std::atomic<int> ended{0};
  } ctx;
  auto body = [](void* c) -> uint32_t {
    while (!event_poll(&sys_stop_event)) thread_sleep(1);
    static_cast<loop_ctx*>(c)->ended.fetch_add(1);
    return 0;
  };
  std::vector<thread_handle> hs;
  for (int i = 0; i < 6; ++i) hs.push_back(thread_start("stopper", 256, 15, body, &ctx));
  thread_sleep(20);
  EXPECT_EQ(ctx.ended.load(), 0);
  event_set(&sys_stop_event);
  for (auto h : hs) {
    thread_wait_exit(h);
    thread_close(h);
  }
  EXPECT_EQ(ctx.ended.load(), 6);
  EXPECT_EQ(event_poll(&sys_stop_event), 1);
  event_close(&sys_stop_event);
}

// ---- events ----

TEST(Event, ManualResetStates) {
  handle_cell e = nullptr;
  ASSERT_EQ(event_create(&e, 1), 1);
  EXPECT_EQ(event_poll(&e), 1);
  EXPECT_EQ(event_wait(&e, 0), 1);
  EXPECT_EQ(event_poll(&e), 1);  // a wait does not reset it
  event_reset(&e);
  EXPECT_EQ(event_poll(&e), 0);
  auto t0 = steady::now();
  EXPECT_EQ(event_wait(&e, 30), 0);
  EXPECT_GE(ms_since(t0), 29u);
  EXPECT_EQ(handle_wait(&e, 0), 0);
  event_set(&e);
  EXPECT_EQ(handle_wait(&e, 0), 1);
  event_reset(&e);
  EXPECT_EQ(event_poll(&e), 0);
  event_close(&e);
  EXPECT_EQ(e, nullptr);

  handle_cell empty = nullptr;
  EXPECT_EQ(event_poll(&empty), 0);
  EXPECT_EQ(event_wait(&empty, 0), 0);
  event_set(&empty);  // no effect, no crash
  EXPECT_EQ(event_create(nullptr, 0), 0);
}

TEST(Event, SetWakesEveryWaiter) {
  handle_cell e = nullptr;
  ASSERT_EQ(event_create(&e, 0), 1);
  struct ctx_t {
    handle_cell* e;
    std::atomic<int> woke{0};
  } ctx{&e};
  auto body = [](void* c) -> uint32_t {
    auto* x = static_cast<ctx_t*>(c);
    if (event_wait(x->e, 0xFFFFFFFFu)) x->woke.fetch_add(1);
    return 0;
  };
  std::vector<thread_handle> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(thread_start("waiter", 256, 15, body, &ctx));
  thread_sleep(20);
  EXPECT_EQ(ctx.woke.load(), 0);
  event_set(&e);
  for (auto h : hs) thread_close(h);
  EXPECT_EQ(ctx.woke.load(), 4);
  event_close(&e);
}

// ---- mutexes ----

struct try_take_ctx {
  handle_cell* m;
  uint32_t ms;
  int result = -1;
};

uint32_t try_take_body(void* c) {
  auto* x = static_cast<try_take_ctx*>(c);
  x->result = handle_wait(x->m, x->ms);
  if (x->result) mutex_unlock(x->m);
  return 0;
}

int take_from_other_thread(handle_cell* m, uint32_t ms) {
  try_take_ctx c{m, ms};
  thread_close(thread_start("taker", 256, 15, try_take_body, &c));
  return c.result;
}

// A thread that watches an event while the thread that will set it waits for the same core
// only keeps that thread off it: with no idle core the waiter blocks instead. Both threads are
// held to one core; the setter sets the event every 100 us. Watching, the waiter would spin in
// every wait and take most of the core; blocking, it uses a small share of it.
struct one_core_ctx {
  handle_cell* e;
  int cpu;
  std::atomic<bool> stop{false};
  std::atomic<bool> pinned{true};
  std::atomic<uint32_t> waits{0};
  double cpu_share = 0;
};

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

TEST(Event, WaiterOnACoreWithoutIdleTimeBlocksInsteadOfWatching) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  ASSERT_GE(CPU_COUNT(&own), 2) << "the watch is used on machines with several processors only";
  int cpu = 0;
  while (!CPU_ISSET(cpu, &own)) ++cpu;
  // A contended take from this thread, held to no core, lets the layer see the machine's
  // processors before the test threads are held to one.
  handle_cell m = nullptr;
  ASSERT_EQ(mutex_create(&m), 1);
  mutex_lock(&m);
  EXPECT_EQ(take_from_other_thread(&m, 1), 0);
  mutex_unlock(&m);
  handle_close(&m);

  handle_cell e = nullptr;
  ASSERT_EQ(event_create(&e, 0), 1);
  one_core_ctx ctx{&e, cpu};
  auto waiter = [](void* c) -> uint32_t {
    auto* x = static_cast<one_core_ctx*>(c);
    if (!pin_to(x->cpu)) x->pinned = false;
    const auto t0 = steady::now();
    const double c0 = thread_cpu_ms();
    while (!x->stop.load()) {
      if (event_wait(x->e, 50)) {
        event_reset(x->e);
        x->waits.fetch_add(1);
      }
    }
    const double wall =
        double(std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t0).count()) / 1000.0;
    x->cpu_share = wall > 0 ? (thread_cpu_ms() - c0) / wall : 0;
    return 0;
  };
  auto setter = [](void* c) -> uint32_t {
    auto* x = static_cast<one_core_ctx*>(c);
    if (!pin_to(x->cpu)) x->pinned = false;
    const auto t0 = steady::now();
    while (ms_since(t0) < 400) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      event_set(x->e);
    }
    x->stop = true;
    event_set(x->e);
    return 0;
  };
  thread_handle w = thread_start("waiter", 256, 15, waiter, &ctx);
  thread_handle s = thread_start("setter", 256, 15, setter, &ctx);
  thread_close(s);
  thread_close(w);
  event_close(&e);
  ASSERT_TRUE(ctx.pinned.load());
  EXPECT_GT(ctx.waits.load(), 100u);
  EXPECT_LT(ctx.cpu_share, 0.5) << "waits " << ctx.waits.load();
}

TEST(Mutex, TakenTwiceIsFreeOnlyAfterTwoReleases) {
  handle_cell m = nullptr;
  ASSERT_EQ(mutex_create(&m), 1);
  mutex_lock(&m);
  EXPECT_EQ(handle_wait(&m, 0), 1);  // the owner takes it again at once
  EXPECT_EQ(mutex_is_owned(&m), 1);
  EXPECT_EQ(take_from_other_thread(&m, 50), 0);
  mutex_unlock(&m);
  EXPECT_EQ(take_from_other_thread(&m, 50), 0);
  mutex_unlock(&m);
  EXPECT_EQ(mutex_is_owned(&m), 0);
  EXPECT_EQ(take_from_other_thread(&m, 50), 1);
  handle_close(&m);
  EXPECT_EQ(m, nullptr);
}

uint32_t unlock_foreign_body(void* c) {
  mutex_unlock(static_cast<handle_cell*>(c));
  return 0;
}

TEST(Mutex, ReleaseByAnotherThreadIsIgnored) {
  handle_cell m = nullptr;
  ASSERT_EQ(mutex_create(&m), 1);
  mutex_lock(&m);
  thread_close(thread_start("intruder", 256, 15, unlock_foreign_body, &m));
  EXPECT_EQ(mutex_is_owned(&m), 1);
  EXPECT_EQ(take_from_other_thread(&m, 20), 0);
  mutex_unlock(&m);
  mutex_unlock(&m);  // one release too many: ignored
  EXPECT_EQ(take_from_other_thread(&m, 20), 1);
  handle_close(&m);
}

TEST(Mutex, CountsStayExactUnderContention) {
  handle_cell m = nullptr;
  ASSERT_EQ(mutex_create(&m), 1);
  struct ctx_t {
    handle_cell* m;
    long counter = 0;
  } ctx{&m};
  auto body = [](void* c) -> uint32_t {
    auto* x = static_cast<ctx_t*>(c);
    for (int i = 0; i < 20000; ++i) {
      mutex_lock(x->m);
      mutex_lock(x->m);
      ++x->counter;
      mutex_unlock(x->m);
      mutex_unlock(x->m);
    }
    return 0;
  };
  std::vector<thread_handle> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(thread_start("count", 256, 15, body, &ctx));
  for (auto h : hs) thread_close(h);
  EXPECT_EQ(ctx.counter, 80000);
  handle_close(&m);
}

// ---- condition wait and notifier ----

std::atomic<uint32_t> jump_tick{0};
// Returns the value before the addition, so successive readings are 0, 1000, 2000 and so on.
uint32_t jumping_tick() { return jump_tick.fetch_add(1000); }

class WaitUnlocked : public ::testing::Test {
 protected:
  handle_cell e = nullptr, m = nullptr;
  void SetUp() override {
    ASSERT_EQ(event_create(&e, 0), 1);
    ASSERT_EQ(mutex_create(&m), 1);
  }
  void TearDown() override {
    tick_set_source(nullptr);
    event_close(&e);
    handle_close(&m);
  }
};

struct set_later_ctx {
  handle_cell* e;
  uint32_t after;
};
uint32_t set_later(void* c) {
  auto* x = static_cast<set_later_ctx*>(c);
  thread_sleep(x->after);
  event_set(x->e);
  return 0;
}

TEST_F(WaitUnlocked, ImmediateCases) {
  struct Case {
    bool signalled;
    uint32_t ms;
    int result;
    bool held;
  };
  const Case cases[] = {{false, 0, 0, false}, {true, 0, 1, true}, {true, 500, 1, true}};
  for (const auto& c : cases) {
    if (c.signalled)
      event_set(&e);
    else
      event_reset(&e);
    mutex_lock(&m);
    auto t0 = steady::now();
    EXPECT_EQ(wait_event_unlocked(&e, &m, c.ms), c.result);
    EXPECT_LT(ms_since(t0), 400u);  // not the 500 ms asked for
    EXPECT_EQ(mutex_is_owned(&m), c.held ? 1 : 0);
    if (c.held) mutex_unlock(&m);
    EXPECT_EQ(take_from_other_thread(&m, 0), 1);
  }
}

TEST_F(WaitUnlocked, TimeOutReleasesMutex) {
  mutex_lock(&m);
  auto t0 = steady::now();
  EXPECT_EQ(wait_event_unlocked(&e, &m, 40), 0);
  EXPECT_GE(ms_since(t0), 39u);
  EXPECT_EQ(mutex_is_owned(&m), 0);
}

TEST_F(WaitUnlocked, SignalFromOtherThreadReturnsWithMutexHeld) {
  set_later_ctx c{&e, 20};
  thread_handle h = thread_start("setter", 256, 15, set_later, &c);
  mutex_lock(&m);
  EXPECT_EQ(wait_event_unlocked(&e, &m, 0xFFFFFFFFu), 1);
  EXPECT_EQ(mutex_is_owned(&m), 1);
  mutex_unlock(&m);
  thread_close(h);
}

// The event comes, but by the clock the time is already gone: 0, mutex released.
TEST_F(WaitUnlocked, EventSeenAtTheDeadlineCountsAsTimeOut) {
  tick_set_source(jumping_tick);  // every reading is 1000 ms after the previous one
  set_later_ctx c{&e, 15};
  thread_handle h = thread_start("setter", 256, 15, set_later, &c);
  mutex_lock(&m);
  EXPECT_EQ(wait_event_unlocked(&e, &m, 500), 0);
  EXPECT_EQ(mutex_is_owned(&m), 0);
  EXPECT_EQ(event_poll(&e), 1);
  thread_close(h);
}

// Two waiters, one item: the one that gets the mutex first consumes it; the other re-tests
// under the mutex, sees nothing and goes on waiting.
TEST_F(WaitUnlocked, TwoWaitersOneConsumes) {
  struct ctx_t {
    handle_cell *e, *m;
    std::atomic<int> items{0};
    std::atomic<int> got{0};
    std::atomic<int> finished{0};
  } ctx{&e, &m};
  auto body = [](void* p) -> uint32_t {
    auto* x = static_cast<ctx_t*>(p);
    mutex_lock(x->m);
    if (wait_event_unlocked(x->e, x->m, 3000)) {
      x->items.fetch_sub(1);
      if (x->items.load() == 0) event_reset(x->e);
      x->got.fetch_add(1);
      mutex_unlock(x->m);
    }
    x->finished.fetch_add(1);
    return 0;
  };
  thread_handle a = thread_start("consumer", 256, 15, body, &ctx);
  thread_handle b = thread_start("consumer", 256, 15, body, &ctx);
  thread_sleep(30);
  mutex_lock(&m);
  ctx.items = 1;
  event_set(&e);
  mutex_unlock(&m);
  auto t0 = steady::now();
  while (ctx.finished.load() == 0 && ms_since(t0) < 10000) thread_sleep(1);
  thread_sleep(100);  // time for the other waiter to take a second item, were it wrong
  EXPECT_EQ(ctx.got.load(), 1);
  EXPECT_EQ(ctx.finished.load(), 1);
  EXPECT_EQ(ctx.items.load(), 0);
  mutex_lock(&m);
  ctx.items = 1;
  event_set(&e);
  mutex_unlock(&m);
  thread_close(a);
  thread_close(b);
  EXPECT_EQ(ctx.got.load(), 2);
  EXPECT_EQ(ctx.items.load(), 0);
}

TEST(Notifier, KindsTable) {
  handle_cell e = nullptr, m = nullptr;
  ASSERT_EQ(event_create(&e, 0), 1);
  ASSERT_EQ(mutex_create(&m), 1);

  notifier sig{notifier_signal_event, &e};
  notifier_signal(&sig);
  EXPECT_EQ(event_poll(&e), 1);
  event_reset(&e);

  mutex_lock(&m);
  notifier other{7, &m};
  notifier_signal(&other);
  notifier_signal(nullptr);
  notifier nul{notifier_release_mutex, nullptr};
  notifier_signal(&nul);
  EXPECT_EQ(mutex_is_owned(&m), 1);
  EXPECT_EQ(event_poll(&e), 0);

  notifier rel{notifier_release_mutex, &m};
  notifier_signal(&rel);
  EXPECT_EQ(mutex_is_owned(&m), 0);
  EXPECT_EQ(take_from_other_thread(&m, 0), 1);
  event_close(&e);
  handle_close(&m);
}

// ---- timers ----

struct timer_probe {
  std::atomic<int> calls{0};
  std::atomic<int> in_callback{0};
  std::atomic<int> finished{0};
  std::atomic<steady::rep> entered{0};  // when the last callback began
  uint32_t sleep_ms = 0;
};

void count_cb(void* c) {
  auto* p = static_cast<timer_probe*>(c);
  p->entered.store(steady::now().time_since_epoch().count());
  p->in_callback.store(1);
  p->calls.fetch_add(1);
  if (p->sleep_ms) thread_sleep(p->sleep_ms);
  p->finished.fetch_add(1);
  p->in_callback.store(0);
}

TEST(Timer, OneShotFiresOnceAndReleasesItself) {
  timer_probe p;
  auto t0 = steady::now();
  os_timer* t = os_timer_create("once", 20, 0, &p, count_cb);
  ASSERT_NE(t, nullptr);
  while (p.finished.load() == 0 && ms_since(t0) < 2000) thread_sleep(1);
  EXPECT_GE(ms_since(t0), 19u);
  thread_sleep(60);
  EXPECT_EQ(p.calls.load(), 1);
  // The record is gone; stopping the fired timer only clears the cell (no leak, no crash).
  os_timer_stop(&t);
  EXPECT_EQ(t, nullptr);
}

TEST(Timer, PeriodicFiresUntilStopped) {
  timer_probe p;
  auto t0 = steady::now();
  os_timer* t = os_timer_create("periodic", 5, 10, &p, count_cb);
  ASSERT_NE(t, nullptr);
  thread_sleep(200);
  os_timer_stop(&t);
  // A loaded machine may oversleep: the bound follows the time that really passed.
  const unsigned ran = ms_since(t0);
  EXPECT_EQ(t, nullptr);
  int n = p.calls.load();
  EXPECT_GE(n, 4);
  EXPECT_LE(n, int(ran / 10) + 2);
  thread_sleep(40);
  EXPECT_EQ(p.calls.load(), n);
}

TEST(Timer, StopWaitsForRunningCallback) {
  timer_probe p;
  p.sleep_ms = 150;
  os_timer* t = os_timer_create("slow", 0, 1000, &p, count_cb);
  ASSERT_NE(t, nullptr);
  while (p.in_callback.load() == 0) thread_sleep(1);
  os_timer_stop(&t);
  // Stop returned after the callback's 150 ms, however late this thread saw it begin.
  EXPECT_GE(ms_since(steady::time_point(steady::duration(p.entered.load()))), 149u);
  EXPECT_EQ(p.finished.load(), 1);
  EXPECT_EQ(p.in_callback.load(), 0);
}

TEST(Timer, OneShotStoppedBeforeDueNeverFires) {
  timer_probe p;
  os_timer* t = os_timer_create("later", 200, 0, &p, count_cb);
  ASSERT_NE(t, nullptr);
  os_timer_stop(&t);
  thread_sleep(250);
  EXPECT_EQ(p.calls.load(), 0);
}

struct self_stop_ctx {
  os_timer* t = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> ready{0};
  std::atomic<int> stopped{0};
};

void self_stop_cb(void* c) {
  auto* x = static_cast<self_stop_ctx*>(c);
  while (!x->ready.load()) thread_sleep(1);
  x->calls.fetch_add(1);
  os_timer_stop(&x->t);
  x->stopped.store(1);
}

TEST(Timer, StopFromOwnCallbackDoesNotHang) {
  self_stop_ctx x;
  x.t = os_timer_create("self", 1, 5, &x, self_stop_cb);
  ASSERT_NE(x.t, nullptr);
  x.ready.store(1);
  thread_sleep(80);
  // The callback writes into x (the cell it stops): x must outlive that write.
  auto t0 = steady::now();
  while (!x.stopped.load() && ms_since(t0) < 10000) thread_sleep(1);
  EXPECT_EQ(x.stopped.load(), 1);
  EXPECT_EQ(x.calls.load(), 1);
}

// The stop watchdog must fire while another timer's callback hangs.
TEST(Timer, BlockedCallbackDelaysNoOtherTimer) {
  timer_probe hung;
  hung.sleep_ms = 1500;  // far beyond the watchdog's bound below
  timer_probe watchdog;
  os_timer* a = os_timer_create("heartbeat", 0, 1000, &hung, count_cb);
  ASSERT_NE(a, nullptr);
  while (hung.in_callback.load() == 0) thread_sleep(1);
  auto t0 = steady::now();
  os_timer* b = os_timer_create("watchdog", 20, 0, &watchdog, count_cb);
  ASSERT_NE(b, nullptr);
  while (watchdog.finished.load() == 0 && ms_since(t0) < 3000) thread_sleep(1);
  EXPECT_EQ(watchdog.finished.load(), 1);
  EXPECT_LT(ms_since(t0), 750u);
  EXPECT_EQ(hung.in_callback.load(), 1);
  os_timer_stop(&a);
}

TEST(Timer, StopOfEmptyCellDoesNothing) {
  os_timer* t = nullptr;
  os_timer_stop(&t);
  os_timer_stop(nullptr);
  EXPECT_EQ(t, nullptr);
}

}  // namespace
