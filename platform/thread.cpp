#include "platform/thread.h"

#include "platform/log.h"
#include "platform/time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

handle_cell sys_stop_event = nullptr;

namespace {

constexpr uint32_t wait_forever = 0xFFFFFFFFu;

enum object_kind : uint32_t { kind_event = 0x45564e54, kind_mutex = 0x4d555458 };

struct os_object {
  uint32_t kind;
  explicit os_object(uint32_t k) : kind(k) {}
};

// ---- watching before blocking ----
// A thread about to block on an event first watches it for a while when waits on that event
// have lately been short: a hand-over between two threads then costs no wake-up, which on a
// virtual machine is tens of microseconds each way. Whether it watches is learnt per event:
// after a wait that ended within the limit it watches (up to the limit), after a few waits in
// a row that did not it stops, so an event waited on for whole cycles is never watched.
// Contended mutexes are watched for a short fixed while, as their holders keep them briefly.
std::atomic<uint32_t> g_watch_limit_ns{thread_watch_default_us * 1000u};
constexpr uint32_t mutex_watch_ns = 20000;
constexpr uint32_t watch_misses_max = 3;

using steady = std::chrono::steady_clock;

uint64_t elapsed_ns(steady::time_point since) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - since).count());
}

// Watching only pays when the thread it waits for can run meanwhile.
bool may_watch() {
  static const bool several_cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several_cpus;
}

uint32_t watch_limit_ns() { return g_watch_limit_ns.load(std::memory_order_relaxed); }

// A watching thread that loses its core for a while (between two looks at the clock, which
// are a microsecond or two apart) shows that the machine has no idle core: every runnable
// thread wants one, perhaps the very thread it waits for. Then nobody watches for a while; the
// first watch after that while tests the machine again.
constexpr uint64_t preempted_gap_ns = 20000;
constexpr uint64_t crowded_hold_ns = 100000000;
std::atomic<int64_t> g_crowded_until{0};  // steady clock, ns since its epoch

int64_t steady_ns(steady::time_point t) {
  return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Watches until done() holds or ns have passed; true when it holds.
template <class Done>
bool watch(uint32_t ns, Done done) {
  if (ns == 0 || !may_watch()) return done();
  const auto t0 = steady::now();
  if (steady_ns(t0) < g_crowded_until.load(std::memory_order_relaxed)) return done();
  auto last = t0;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto now = steady::now();
    if (uint64_t(steady_ns(now) - steady_ns(last)) >= preempted_gap_ns) {
      g_crowded_until.store(steady_ns(now) + int64_t(crowded_hold_ns), std::memory_order_relaxed);
      return done();
    }
    last = now;
    if (uint64_t(steady_ns(now) - steady_ns(t0)) >= ns) return done();
  }
}

struct os_event : os_object {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> signalled{false};
  std::atomic<uint32_t> waiters{0};     // blocked in cv (or about to be)
  std::atomic<bool> watching{false};    // the next wait watches before it blocks
  std::atomic<uint32_t> long_waits{0};  // waits in a row that the watch would not have covered
  os_event() : os_object(kind_event) {}

  // After a wait that took ns (satisfied or not).
  void learn(uint64_t ns, bool satisfied) {
    if (satisfied && ns <= watch_limit_ns()) {
      long_waits.store(0, std::memory_order_relaxed);
      watching.store(true, std::memory_order_relaxed);
    } else if (long_waits.fetch_add(1, std::memory_order_relaxed) + 1 >= watch_misses_max) {
      long_waits.store(watch_misses_max, std::memory_order_relaxed);
      watching.store(false, std::memory_order_relaxed);
    }
  }
};

// A recursive mutex that knows its owner, so a timed take and a release by a thread that does
// not own it are both well defined. Free and uncontended it is taken and released with one
// atomic operation each; a taker that finds it held watches it briefly, then blocks.
struct os_mutex : os_object {
  std::atomic<uintptr_t> owner{0};  // the owner's token; 0 free
  uint32_t count = 0;               // the owner's takes (touched by the owner only)
  std::atomic<uint32_t> waiters{0};
  std::mutex m;
  std::condition_variable cv;
  os_mutex() : os_object(kind_mutex) {}
};

// A token per live thread (the address of a thread-local object).
uintptr_t self_token() {
  static thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

os_event* as_event(handle_cell* cell) {
  if (!cell || !*cell) return nullptr;
  auto* o = static_cast<os_object*>(*cell);
  return o->kind == kind_event ? static_cast<os_event*>(o) : nullptr;
}

os_mutex* as_mutex(handle_cell* cell) {
  if (!cell || !*cell) return nullptr;
  auto* o = static_cast<os_object*>(*cell);
  return o->kind == kind_mutex ? static_cast<os_mutex*>(o) : nullptr;
}

// Waits on cv until pred holds or ms pass (wait_forever: no limit). True when pred holds.
template <class Pred>
bool wait_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& l, uint32_t ms, Pred pred) {
  if (ms == wait_forever) {
    cv.wait(l, pred);
    return true;
  }
  return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
}

bool mutex_try(os_mutex* mx, uintptr_t self) {
  uintptr_t free_ = 0;
  // seq_cst: a taker about to sleep counts itself in waiters and then reads owner here, while
  // the unlocker clears owner and then reads waiters; one of the two must see the other.
  return mx->owner.load(std::memory_order_seq_cst) == 0 &&
         mx->owner.compare_exchange_strong(free_, self, std::memory_order_acquire, std::memory_order_relaxed);
}

bool mutex_take(os_mutex* mx, uint32_t ms) {
  const uintptr_t self = self_token();
  if (mx->owner.load(std::memory_order_relaxed) == self) {
    ++mx->count;
    return true;
  }
  bool got = mutex_try(mx, self);
  if (!got && ms != 0)
    got = watch(std::min(mutex_watch_ns, watch_limit_ns()), [&] { return mutex_try(mx, self); });
  if (!got && ms != 0) {
    std::unique_lock<std::mutex> l(mx->m);
    // Registered before the last try: a release after it sees the waiter and wakes it.
    mx->waiters.fetch_add(1, std::memory_order_seq_cst);
    got = wait_ms(mx->cv, l, ms, [&] { return mutex_try(mx, self); });
    mx->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  if (got) mx->count = 1;
  return got;
}

// ---- threads ----

thread_local int32_t t_priority = 0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t sanitizer_stack_allowance = 1024 * 1024;
#endif
std::atomic<uint32_t> g_fail_starts{0};

}  // namespace

struct os_thread {
  pthread_t tid{};
  thread_routine routine = nullptr;
  void* ctx = nullptr;
  int32_t prio = 0;
  bool detached = false;
  char name[16] = {};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

namespace {

// The nice value the process started with; thread priorities are steps above it.
int base_nice() {
  static const int base = [] {
    errno = 0;
    int n = getpriority(PRIO_PROCESS, id_t(getpid()));
    return errno == 0 ? n : 0;
  }();
  return base;
}

void apply_priority(int32_t prio) {
  t_priority = prio;
  // Only the own thread's nice value is changed; a refusal (no privilege to raise it) is
  // ignored: the thread runs at the inherited priority.
  int nice = base_nice() + thread_nice_for_priority(prio);
  if (nice > 19) nice = 19;
  pid_t tid = pid_t(syscall(SYS_gettid));
  errno = 0;
  int current = getpriority(PRIO_PROCESS, id_t(tid));
  if (errno == 0 && current != nice) setpriority(PRIO_PROCESS, id_t(tid), nice);
}

void* thread_entry(void* arg) {
  auto* t = static_cast<os_thread*>(arg);
  if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
  apply_priority(t->prio);
  t->routine(t->ctx);
  if (t->detached) {
    delete t;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> l(t->m);
    t->done = true;
  }
  t->cv.notify_all();
  return nullptr;
}

os_thread* start_thread(const char* name, uint32_t stack, int32_t prio, thread_routine routine, void* ctx,
                        bool detached) {
  if (log_is_verbose()) log_printf("starting thread \"%s\"\n", name ? name : "");
  if (!routine) return nullptr;
  uint32_t pending = g_fail_starts.load();
  while (pending > 0) {
    if (g_fail_starts.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  auto* t = new (std::nothrow) os_thread;
  if (!t) return nullptr;
  t->routine = routine;
  t->ctx = ctx;
  t->prio = prio;
  t->detached = detached;
  if (name) std::strncpy(t->name, name, sizeof t->name - 1);

  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t size = stack < thread_min_stack ? thread_min_stack : stack;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  size += sanitizer_stack_allowance;  // the sanitizers keep large per-thread state there
#endif
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete t;
    return nullptr;
  }
  pthread_attr_setstacksize(&attr, size);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t->tid, &attr, thread_entry, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

}  // namespace

int32_t thread_prio_critical() { return 15; }
int32_t thread_prio_highest() { return 15; }
int32_t thread_prio_high() { return 15; }
int32_t thread_prio_normal() { return 15; }
int32_t thread_prio_low() { return 5; }
int32_t thread_prio_lowest() { return -15; }
int32_t thread_prio_idle() { return -15; }

int thread_nice_for_priority(int32_t prio) {
  // An unprivileged process can only lower its threads' priority: every level at or above
  // normal keeps the process's nice value, the low levels give way to it by these steps.
  if (prio >= 0) return 0;
  if (prio > -15) return 5;
  return 10;
}

thread_handle thread_start(const char* name, uint32_t stack, int32_t prio, thread_routine routine,
                           void* ctx) {
  return start_thread(name, stack, prio, routine, ctx, false);
}

int thread_start_detached(const char* name, uint32_t stack, int32_t prio, thread_routine routine, void* ctx) {
  return start_thread(name, stack, prio, routine, ctx, true) ? 1 : 0;
}

int32_t thread_get_priority() { return t_priority; }

void thread_wait_exit(thread_handle h) { thread_wait_exit_for(h, wait_forever); }

int thread_wait_exit_for(thread_handle h, uint32_t ms) {
  if (!h) return 1;
  std::unique_lock<std::mutex> l(h->m);
  return wait_ms(h->cv, l, ms, [&] { return h->done; }) ? 1 : 0;
}

int thread_is_running(thread_handle h) {
  if (!h) return 0;
  std::lock_guard<std::mutex> l(h->m);
  return h->done ? 0 : 1;
}

void thread_close(thread_handle h) {
  if (!h) return;
  pthread_join(h->tid, nullptr);
  delete h;
}

void thread_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void thread_fail_next_starts(uint32_t n) { g_fail_starts.store(n); }

// ---- events ----

int event_create(handle_cell* cell, uint32_t initially_signalled) {
  if (!cell) return 0;
  auto* e = new (std::nothrow) os_event;
  *cell = e;
  if (!e) return 0;
  e->signalled = initially_signalled != 0;
  return 1;
}

void event_set(handle_cell* cell) {
  os_event* e = as_event(cell);
  if (!e) return;
  e->signalled.store(true, std::memory_order_seq_cst);
  // A waiter registers before its last test of the flag, so one that missed the flag is seen
  // here; taking the mutex waits until it really sleeps in the condition variable.
  if (e->waiters.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard<std::mutex> l(e->m); }
  e->cv.notify_all();
}

void event_reset(handle_cell* cell) {
  os_event* e = as_event(cell);
  if (!e) return;
  e->signalled.store(false, std::memory_order_seq_cst);
}

int event_poll(handle_cell* cell) {
  os_event* e = as_event(cell);
  if (!e) return 0;
  return e->signalled.load(std::memory_order_seq_cst) ? 1 : 0;
}

int event_wait(handle_cell* cell, uint32_t ms) {
  os_event* e = as_event(cell);
  if (!e) return 0;
  auto set = [&] { return e->signalled.load(std::memory_order_acquire); };
  if (set()) return 1;
  if (ms == 0) return 0;
  const auto t0 = steady::now();
  const uint64_t ms_ns = uint64_t(ms) * 1000000u;
  uint32_t budget = e->watching.load(std::memory_order_relaxed) ? watch_limit_ns() : 0;
  if (ms != wait_forever && ms_ns < budget) budget = uint32_t(ms_ns);
  if (budget && watch(budget, set)) {
    e->learn(elapsed_ns(t0), true);
    return 1;
  }
  bool got;
  {
    std::unique_lock<std::mutex> l(e->m);
    e->waiters.fetch_add(1, std::memory_order_seq_cst);
    auto pred = [&] { return e->signalled.load(std::memory_order_seq_cst); };
    // The time watched counts against the time asked for.
    if (ms == wait_forever)
      got = (e->cv.wait(l, pred), true);
    else
      got = e->cv.wait_until(l, t0 + std::chrono::milliseconds(ms), pred);
    e->waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  e->learn(elapsed_ns(t0), got);
  return got ? 1 : 0;
}

void event_close(handle_cell* cell) { handle_close(cell); }

// ---- mutexes ----

int mutex_create(handle_cell* cell) {
  if (!cell) return 0;
  auto* m = new (std::nothrow) os_mutex;
  *cell = m;
  return m ? 1 : 0;
}

void mutex_lock(handle_cell* cell) {
  if (os_mutex* m = as_mutex(cell)) mutex_take(m, wait_forever);
}

void mutex_unlock(handle_cell* cell) {
  os_mutex* mx = as_mutex(cell);
  if (!mx) return;
  if (mx->owner.load(std::memory_order_relaxed) != self_token()) return;
  if (--mx->count != 0) return;
  mx->owner.store(0, std::memory_order_seq_cst);
  if (mx->waiters.load(std::memory_order_seq_cst) == 0) return;
  // A waiter between its registration and its sleep holds m: it sleeps before this wakes it.
  { std::lock_guard<std::mutex> l(mx->m); }
  mx->cv.notify_one();
}

int mutex_is_owned(handle_cell* cell) {
  os_mutex* mx = as_mutex(cell);
  if (!mx) return 0;
  return mx->owner.load(std::memory_order_relaxed) == self_token() ? 1 : 0;
}

void thread_set_watch_limit_us(uint32_t us) {
  g_watch_limit_ns.store(us > 1000000u ? 1000000000u : us * 1000u, std::memory_order_relaxed);
}

int handle_wait(handle_cell* cell, uint32_t ms) {
  if (as_event(cell)) return event_wait(cell, ms);
  if (os_mutex* m = as_mutex(cell)) return mutex_take(m, ms) ? 1 : 0;
  return 0;
}

void handle_close(handle_cell* cell) {
  if (!cell || !*cell) return;
  if (os_event* e = as_event(cell)) {
    delete e;
  } else if (os_mutex* m = as_mutex(cell)) {
    delete m;
  }
  *cell = nullptr;
}

// ---- condition wait and hand-over ----

int wait_event_unlocked(handle_cell* event, handle_cell* mutex, uint32_t ms) {
  tick_timeout to;
  timeout_start(ms, &to);
  for (;;) {
    if (event_poll(event)) return 1;
    mutex_unlock(mutex);
    if (ms == 0) return 0;
    if (!event_wait(event, ms)) return 0;
    if (ms != wait_forever) {
      uint32_t left = timeout_left(&to);
      if (left == 0) return 0;
      ms = left;
    }
    // Re-test under the mutex: another thread may have consumed what the event announced.
    mutex_lock(mutex);
  }
}

void notifier_signal(const notifier* n) {
  if (!n || !n->target) return;
  if (n->kind == notifier_signal_event) {
    event_set(n->target);
  } else if (n->kind == notifier_release_mutex) {
    mutex_unlock(n->target);
  }
}

// ---- timers ----

// Every timer has its own thread, so a callback that blocks delays no other timer (the stop
// watchdog must fire while a heartbeat callback hangs on a lock).
struct os_timer {
  std::mutex m;
  std::condition_variable cv;
  bool cancel = false;
  bool stopping = false;   // os_timer_stop has taken the record over
  bool self_stop = false;  // ... from inside the callback: the thread releases the record
  uint32_t due = 0;
  uint32_t period = 0;
  void* ctx = nullptr;
  timer_callback cb = nullptr;
  char name[16] = {};
  std::thread th;
};

namespace {

std::mutex g_timers_m;
// Never destroyed: detached one-shot timer threads may still use it while the process exits.
std::unordered_set<os_timer*>& live_timers() {
  static auto* s = new std::unordered_set<os_timer*>;
  return *s;
}

void timer_thread(os_timer* t) {
  if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + std::chrono::milliseconds(t->due);
  for (;;) {
    {
      std::unique_lock<std::mutex> l(t->m);
      if (t->cv.wait_until(l, next, [&] { return t->cancel; })) break;
    }
    if (t->cb) t->cb(t->ctx);
    if (t->period == 0) break;
    next += std::chrono::milliseconds(t->period);
    auto now = clock::now();
    if (next < now) next = now;
  }
  std::unique_lock<std::mutex> g(g_timers_m);
  if (t->stopping && !t->self_stop) return;  // the stopper joins and releases
  live_timers().erase(t);
  t->th.detach();
  g.unlock();
  delete t;
}

}  // namespace

os_timer* os_timer_create(const char* name, uint32_t due, uint32_t period, void* ctx, timer_callback cb) {
  auto* t = new (std::nothrow) os_timer;
  if (!t) return nullptr;
  t->due = due;
  t->period = period;
  t->ctx = ctx;
  t->cb = cb;
  if (name) std::strncpy(t->name, name, sizeof t->name - 1);
  std::lock_guard<std::mutex> g(g_timers_m);
  try {
    live_timers().insert(t);
    t->th = std::thread(timer_thread, t);
  } catch (...) {
    live_timers().erase(t);
    delete t;
    return nullptr;
  }
  return t;
}

void os_timer_stop(os_timer** cell) {
  if (!cell || !*cell) return;
  os_timer* t = *cell;
  *cell = nullptr;
  std::unique_lock<std::mutex> g(g_timers_m);
  if (!live_timers().count(t)) return;  // a one-shot that has fired and gone
  t->stopping = true;
  bool own_thread = t->th.get_id() == std::this_thread::get_id();
  if (own_thread)
    t->self_stop = true;
  else
    live_timers().erase(t);
  {
    std::lock_guard<std::mutex> l(t->m);
    t->cancel = true;
  }
  t->cv.notify_all();
  g.unlock();
  if (own_thread) return;
  t->th.join();
  delete t;
}
