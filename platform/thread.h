// Threads, events, recursive mutexes, timed waits and timers for the whole program.
// Any thread may call these. Events and mutexes live in 8-byte handle cells passed by address
// (an empty cell holds NULL); all events are manual-reset, all mutexes recursive. Threads are
// never killed: an owner tells a thread to stop (an event, a closed descriptor) and joins it.
// Timer callbacks run on a thread of their own timer, never under a lock of this layer.
#pragma once

#include <cstdint>

// ---- handle cells ----------------------------------------------------------------------------

using handle_cell = void*;
static_assert(sizeof(handle_cell) == 8);

// ---- threads ---------------------------------------------------------------------------------

struct os_thread;
using thread_handle = os_thread*;
using thread_routine = uint32_t (*)(void* ctx);
using thread_prio_fn = int32_t (*)();

// The seven priority levels; each returns the priority number passed to thread_start.
int32_t thread_prio_critical();  // 15
int32_t thread_prio_highest();   // 15
int32_t thread_prio_high();      // 15
int32_t thread_prio_normal();    // 15
int32_t thread_prio_low();       // 5
int32_t thread_prio_lowest();    // -15
int32_t thread_prio_idle();      // -15

// The stack is at least thread_min_stack bytes (a larger request is kept). The priority is
// applied as far as an unprivileged process may (a nice value); failing to apply it never fails
// the start. Logs "starting thread \"name\"\n" when the verbose level test passes.
// Returns NULL when the thread cannot be created.
constexpr uint32_t thread_min_stack = 256u * 1024u;
thread_handle thread_start(const char* name, uint32_t stack, int32_t prio, thread_routine routine, void* ctx);
// The same for a thread nobody joins: its record goes when it ends. 1 started, 0 not.
int thread_start_detached(const char* name, uint32_t stack, int32_t prio, thread_routine routine, void* ctx);
// The priority number the calling thread was started with (0 for threads not started here).
int32_t thread_get_priority();
// Returns once the thread has ended. NULL returns at once.
void thread_wait_exit(thread_handle h);
// 1 when the thread has ended within ms milliseconds (0xFFFFFFFF: no limit), else 0.
int thread_wait_exit_for(thread_handle h, uint32_t ms);
// 1 while the thread's routine has not returned.
int thread_is_running(thread_handle h);
// Joins the thread (waiting for it when it still runs: tell it to stop first) and releases
// the handle. NULL does nothing.
void thread_close(thread_handle h);
void thread_sleep(uint32_t ms);
// How many nice steps below the process's own priority a thread of this priority runs.
int thread_nice_for_priority(int32_t prio);
// Makes the next n thread starts fail as if the system had no resources left (tests only).
void thread_fail_next_starts(uint32_t n);

// ---- events (manual-reset) -------------------------------------------------------------------

int event_create(handle_cell* cell, uint32_t initially_signalled);  // 1, or 0 (cell NULL)
void event_set(handle_cell* cell);
void event_reset(handle_cell* cell);
int event_poll(handle_cell* cell);               // 1 signalled, else 0; never waits
int event_wait(handle_cell* cell, uint32_t ms);  // 0xFFFFFFFF: no limit
void event_close(handle_cell* cell);

// The process-wide stop event: created by the start-up, set once by the stop sequence, polled
// by every thread loop.
extern handle_cell sys_stop_event;

// ---- mutexes (recursive) ---------------------------------------------------------------------

int mutex_create(handle_cell* cell);  // 1, or 0 (cell NULL)
void mutex_lock(handle_cell* cell);
// Releases one take. A release by a thread that does not own the mutex does nothing.
void mutex_unlock(handle_cell* cell);
// Event: 1 when signalled within ms. Mutex: 1 when taken within ms (a timed take).
int handle_wait(handle_cell* cell, uint32_t ms);
// Closes an event or a mutex and clears the cell. Nobody may be waiting on it.
void handle_close(handle_cell* cell);
// 1 when the calling thread owns the mutex (for assertions and tests).
int mutex_is_owned(handle_cell* cell);

// A thread about to block on an event watches it first, for at most this long, when its
// waits on that event have lately ended within that time (a hand-over between running
// threads then costs no wake-up); a contended mutex is watched for a short fixed while. A
// watching thread that loses its processor meanwhile shows that the machine has no idle core:
// then no thread watches for the next 100 ms. 0 turns watching off (a machine with one
// processor never watches).
constexpr uint32_t thread_watch_default_us = 200;
void thread_set_watch_limit_us(uint32_t us);

// ---- condition wait and hand-over ------------------------------------------------------------

// Called with mutex held. 1: event signalled, mutex held again. 0: time ran out, mutex released.
int wait_event_unlocked(handle_cell* event, handle_cell* mutex, uint32_t ms);

struct notifier {
  uint32_t kind;  // 1 signal the event in target, 2 release the mutex in target
  handle_cell* target;
};
constexpr uint32_t notifier_signal_event = 1;
constexpr uint32_t notifier_release_mutex = 2;
void notifier_signal(const notifier* n);

// ---- timers ------------------------------------------------------------------------------------

using timer_callback = void (*)(void* ctx);
struct os_timer;

// First fires after due ms, then every period ms (0: once). The name names the timer's
// thread. NULL when the timer cannot be started. A one-shot timer releases itself after its
// firing; os_timer_stop on a one-shot that has already fired only clears the cell.
os_timer* os_timer_create(const char* name, uint32_t due, uint32_t period, void* ctx, timer_callback cb);
// Cancels the timer, waits until no call of its callback is running, releases it and clears
// the cell. Called from the timer's own callback it cancels without waiting.
void os_timer_stop(os_timer** cell);
