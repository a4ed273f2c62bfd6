#include "platform/thread.h"

#include "platform/log.h"
#include "platform/time.h"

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

struct os_event : os_object {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    os_event() : os_object(kind_event) {}
};

// A recursive mutex that knows its owner, so a timed take and a release by a thread that does
// not own it are both well defined.
struct os_mutex : os_object {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    uint32_t count = 0;
    os_mutex() : os_object(kind_mutex) {}
};

os_event* as_event(handle_cell* cell)
{
    if (!cell || !*cell) return nullptr;
    auto* o = static_cast<os_object*>(*cell);
    return o->kind == kind_event ? static_cast<os_event*>(o) : nullptr;
}

os_mutex* as_mutex(handle_cell* cell)
{
    if (!cell || !*cell) return nullptr;
    auto* o = static_cast<os_object*>(*cell);
    return o->kind == kind_mutex ? static_cast<os_mutex*>(o) : nullptr;
}

// Waits on cv until pred holds or ms pass (wait_forever: no limit). True when pred holds.
template <class Pred>
bool wait_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& l, uint32_t ms, Pred pred)
{
    if (ms == wait_forever) {
        cv.wait(l, pred);
        return true;
    }
    return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
}

bool mutex_take(os_mutex* mx, uint32_t ms)
{
    auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> l(mx->m);
    if (mx->count && mx->owner == self) {
        ++mx->count;
        return true;
    }
    if (!wait_ms(mx->cv, l, ms, [&] { return mx->count == 0; })) return false;
    mx->owner = self;
    mx->count = 1;
    return true;
}

// ---- threads ----

thread_local int32_t t_priority = 0;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr size_t sanitizer_stack_allowance = 1024 * 1024;
#endif
std::atomic<uint32_t> g_fail_starts{0};

} // namespace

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
int base_nice()
{
    static const int base = [] {
        errno = 0;
        int n = getpriority(PRIO_PROCESS, id_t(getpid()));
        return errno == 0 ? n : 0;
    }();
    return base;
}

void apply_priority(int32_t prio)
{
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

void* thread_entry(void* arg)
{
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

os_thread* start_thread(const char* name, uint32_t stack, int32_t prio, thread_routine routine,
                        void* ctx, bool detached)
{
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
    size += sanitizer_stack_allowance; // the sanitizers keep large per-thread state there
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

} // namespace

int32_t thread_prio_critical() { return 15; }
int32_t thread_prio_highest() { return 15; }
int32_t thread_prio_high() { return 15; }
int32_t thread_prio_normal() { return 15; }
int32_t thread_prio_low() { return 5; }
int32_t thread_prio_lowest() { return -15; }
int32_t thread_prio_idle() { return -15; }

int thread_nice_for_priority(int32_t prio)
{
    // An unprivileged process can only lower its threads' priority: every level at or above
    // normal keeps the process's nice value, the low levels give way to it by these steps.
    if (prio >= 0) return 0;
    if (prio > -15) return 5;
    return 10;
}

thread_handle thread_start(const char* name, uint32_t stack, int32_t prio, thread_routine routine,
                           void* ctx)
{
    return start_thread(name, stack, prio, routine, ctx, false);
}

int thread_start_detached(const char* name, uint32_t stack, int32_t prio, thread_routine routine,
                          void* ctx)
{
    return start_thread(name, stack, prio, routine, ctx, true) ? 1 : 0;
}

int32_t thread_get_priority() { return t_priority; }

void thread_wait_exit(thread_handle h) { thread_wait_exit_for(h, wait_forever); }

int thread_wait_exit_for(thread_handle h, uint32_t ms)
{
    if (!h) return 1;
    std::unique_lock<std::mutex> l(h->m);
    return wait_ms(h->cv, l, ms, [&] { return h->done; }) ? 1 : 0;
}

int thread_is_running(thread_handle h)
{
    if (!h) return 0;
    std::lock_guard<std::mutex> l(h->m);
    return h->done ? 0 : 1;
}

void thread_close(thread_handle h)
{
    if (!h) return;
    pthread_join(h->tid, nullptr);
    delete h;
}

void thread_sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void thread_fail_next_starts(uint32_t n) { g_fail_starts.store(n); }

// ---- events ----

int event_create(handle_cell* cell, uint32_t initially_signalled)
{
    if (!cell) return 0;
    auto* e = new (std::nothrow) os_event;
    *cell = e;
    if (!e) return 0;
    e->signalled = initially_signalled != 0;
    return 1;
}

void event_set(handle_cell* cell)
{
    os_event* e = as_event(cell);
    if (!e) return;
    {
        std::lock_guard<std::mutex> l(e->m);
        e->signalled = true;
    }
    e->cv.notify_all();
}

void event_reset(handle_cell* cell)
{
    os_event* e = as_event(cell);
    if (!e) return;
    std::lock_guard<std::mutex> l(e->m);
    e->signalled = false;
}

int event_poll(handle_cell* cell)
{
    os_event* e = as_event(cell);
    if (!e) return 0;
    std::lock_guard<std::mutex> l(e->m);
    return e->signalled ? 1 : 0;
}

int event_wait(handle_cell* cell, uint32_t ms)
{
    os_event* e = as_event(cell);
    if (!e) return 0;
    std::unique_lock<std::mutex> l(e->m);
    return wait_ms(e->cv, l, ms, [&] { return e->signalled; }) ? 1 : 0;
}

void event_close(handle_cell* cell) { handle_close(cell); }

// ---- mutexes ----

int mutex_create(handle_cell* cell)
{
    if (!cell) return 0;
    auto* m = new (std::nothrow) os_mutex;
    *cell = m;
    return m ? 1 : 0;
}

void mutex_lock(handle_cell* cell)
{
    if (os_mutex* m = as_mutex(cell)) mutex_take(m, wait_forever);
}

void mutex_unlock(handle_cell* cell)
{
    os_mutex* mx = as_mutex(cell);
    if (!mx) return;
    std::unique_lock<std::mutex> l(mx->m);
    if (mx->count == 0 || mx->owner != std::this_thread::get_id()) return;
    if (--mx->count == 0) {
        mx->owner = std::thread::id();
        l.unlock();
        mx->cv.notify_one();
    }
}

int mutex_is_owned(handle_cell* cell)
{
    os_mutex* mx = as_mutex(cell);
    if (!mx) return 0;
    std::lock_guard<std::mutex> l(mx->m);
    return mx->count && mx->owner == std::this_thread::get_id() ? 1 : 0;
}

int handle_wait(handle_cell* cell, uint32_t ms)
{
    if (as_event(cell)) return event_wait(cell, ms);
    if (os_mutex* m = as_mutex(cell)) return mutex_take(m, ms) ? 1 : 0;
    return 0;
}

void handle_close(handle_cell* cell)
{
    if (!cell || !*cell) return;
    if (os_event* e = as_event(cell)) {
        delete e;
    } else if (os_mutex* m = as_mutex(cell)) {
        delete m;
    }
    *cell = nullptr;
}

// ---- condition wait and hand-over ----

int wait_event_unlocked(handle_cell* event, handle_cell* mutex, uint32_t ms)
{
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

void notifier_signal(const notifier* n)
{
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
    bool stopping = false;  // os_timer_stop has taken the record over
    bool self_stop = false; // ... from inside the callback: the thread releases the record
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
std::unordered_set<os_timer*>& live_timers()
{
    static auto* s = new std::unordered_set<os_timer*>;
    return *s;
}

void timer_thread(os_timer* t)
{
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
    if (t->stopping && !t->self_stop) return; // the stopper joins and releases
    live_timers().erase(t);
    t->th.detach();
    g.unlock();
    delete t;
}

} // namespace

os_timer* os_timer_create(const char* name, uint32_t due, uint32_t period, void* ctx,
                          timer_callback cb)
{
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

void os_timer_stop(os_timer** cell)
{
    if (!cell || !*cell) return;
    os_timer* t = *cell;
    *cell = nullptr;
    std::unique_lock<std::mutex> g(g_timers_m);
    if (!live_timers().count(t)) return; // a one-shot that has fired and gone
    t->stopping = true;
    bool own_thread = t->th.get_id() == std::this_thread::get_id();
    if (own_thread) t->self_stop = true;
    else live_timers().erase(t);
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
