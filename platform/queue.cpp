// The bounded blocking queue (queue.h): the fixed and variable forms, their waits with the
// notifier hand-over, and the one finishing thread that frees closed queues.
#include "platform/queue.h"

#include "platform/time.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace {

struct slot {
  uint8_t* data;      // owned data block (variable form)
  uint32_t len;       // bytes of the block
  uint32_t consumed;  // bytes already taken by stream reads
};

}  // namespace

struct queue {
  handle_cell mutex = nullptr;
  handle_cell not_empty = nullptr;  // signalled while count > 0
  handle_cell not_full = nullptr;   // signalled while count < max
  uint32_t max = 0;
  uint32_t element_size = 0;
  uint32_t count = 0;
  uint32_t head = 0;  // oldest entry
  uint32_t tail = 0;  // next free entry
  bool open = true;
  bool variable = false;
  slot* slots = nullptr;
  uint8_t* elements = nullptr;
  std::atomic<uint32_t> inside{0};  // callers inside an operation right now

  uint8_t* element_at(uint32_t i) { return elements + size_t(i) * element_size; }
};

namespace {

constexpr uint32_t finisher_delay_ms = 100;
std::atomic<uint32_t> g_pending_finishers{0};

// Counts the caller as inside the queue for as long as the operation runs; the finisher
// releases the memory only when no caller is inside.
struct inside_guard {
  queue* q;
  explicit inside_guard(queue* x) : q(x) {
    if (q) q->inside.fetch_add(1);
  }
  ~inside_guard() {
    if (q) q->inside.fetch_sub(1);
  }
};

void release_entries(queue* q) {
  if (q->variable) {
    for (uint32_t k = 0, i = q->head; k < q->count; ++k, i = (i + 1) % q->max) {
      std::free(q->slots[i].data);
      q->slots[i] = slot{nullptr, 0, 0};
    }
  }
  q->count = 0;
  q->head = q->tail = 0;
}

void free_queue(queue* q) {
  release_entries(q);
  handle_close(&q->mutex);
  event_close(&q->not_empty);
  event_close(&q->not_full);
  delete[] q->slots;
  delete[] q->elements;
  delete q;
}

queue* create(uint32_t n, uint32_t element_size, bool variable) {
  auto* q = new (std::nothrow) queue;
  if (!q) return nullptr;
  q->max = n;
  q->element_size = element_size;
  q->variable = variable;
  bool ok =
      mutex_create(&q->mutex) && event_create(&q->not_empty, 0) && event_create(&q->not_full, n > 0 ? 1 : 0);
  if (ok && n) {
    q->slots = new (std::nothrow) slot[n]();
    ok = q->slots != nullptr;
    if (ok && element_size) {
      if (uint64_t(n) * element_size > UINT32_MAX)
        ok = false;
      else {
        q->elements = new (std::nothrow) uint8_t[size_t(n) * element_size]();
        ok = q->elements != nullptr;
      }
    }
  }
  if (!ok) {
    free_queue(q);
    return nullptr;
  }
  return q;
}

// Takes the mutex and hands the caller's lock over; false (mutex released) when closed.
bool enter(queue* q, const notifier* n) {
  mutex_lock(&q->mutex);
  notifier_signal(n);
  if (!q->open) {
    mutex_unlock(&q->mutex);
    return false;
  }
  return true;
}

// Waits on ev under the mutex; false (mutex released) on time-out or when closed meanwhile.
bool wait_for(queue* q, handle_cell* ev, uint32_t ms) {
  if (!wait_event_unlocked(ev, &q->mutex, ms)) return false;
  if (!q->open) {
    mutex_unlock(&q->mutex);
    return false;
  }
  return true;
}

// Removes the oldest entry (mutex held), keeping the events in step with the count.
void drop_oldest(queue* q) {
  if (q->variable) {
    std::free(q->slots[q->head].data);
    q->slots[q->head] = slot{nullptr, 0, 0};
  }
  q->head = (q->head + 1) % q->max;
  --q->count;
  if (q->count == 0) event_reset(&q->not_empty);
  if (q->count == q->max - 1) event_set(&q->not_full);
}

// The common get; true when an entry was removed (result: its length or the element size),
// false otherwise (result: 0, or the needed length for too small a buffer).
bool take(queue* q, void* buf, void* element, uint32_t* len, uint32_t ms, const notifier* n,
          uint32_t& result) {
  result = 0;
  if (!enter(q, n)) return false;
  if (!wait_for(q, &q->not_empty, ms)) return false;
  slot& s = q->slots[q->head];
  uint32_t data_len = q->variable ? s.len - s.consumed : 0;
  if (q->variable && buf && len && data_len > *len) {
    *len = data_len;
    result = data_len;
    mutex_unlock(&q->mutex);
    return false;
  }
  if (element && q->element_size) std::memcpy(element, q->element_at(q->head), q->element_size);
  if (q->variable && buf && data_len) std::memcpy(buf, s.data + s.consumed, data_len);
  drop_oldest(q);
  if (len && q->variable) *len = data_len;
  result = q->variable ? data_len : q->element_size;
  mutex_unlock(&q->mutex);
  return true;
}

// The one finisher: closed queues wait in close order (so also in the order they fall due)
// and "ThreadFinishQueue" releases each one finisher_delay_ms after its close, once no caller
// is inside any more. It is started by the first close and stays for the life of the process,
// however many queues are closed. Never destroyed: the thread may still wait on it while the
// process ends.
struct closed_queue {
  queue* q;
  std::chrono::steady_clock::time_point due;
};
struct finisher_state {
  std::mutex lock;  // guards the list and the started flag; nothing is freed under it
  std::condition_variable more;
  std::deque<closed_queue> list;
  bool started = false;
};
finisher_state& finisher() {
  static finisher_state& f = *new finisher_state();
  return f;
}

// Waits until every caller woken by the close has left, then releases the queue.
void release_when_left(queue* q) {
  while (q->inside.load() != 0) thread_sleep(sleep_quantum_ms);
  free_queue(q);
  g_pending_finishers.fetch_sub(1);
}

uint32_t finisher_thread(void*) {
  finisher_state& f = finisher();
  std::unique_lock<std::mutex> g(f.lock);
  for (;;) {
    if (f.list.empty()) {
      f.more.wait(g);
      continue;
    }
    const closed_queue next = f.list.front();
    if (std::chrono::steady_clock::now() < next.due) {
      f.more.wait_until(g, next.due);
      continue;
    }
    f.list.pop_front();
    if (next.q->inside.load() != 0) {
      // A woken caller is still on its way out: look again a little later.
      f.list.push_back(
          {next.q, std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep_quantum_ms)});
      continue;
    }
    g.unlock();
    release_when_left(next.q);
    g.lock();
  }
}

// Hands a closed queue to the finisher; false when there is no finisher thread to take it.
bool hand_to_finisher(queue* q) {
  finisher_state& f = finisher();
  std::lock_guard<std::mutex> g(f.lock);
  if (!f.started) {
    if (!thread_start_detached("ThreadFinishQueue", 256, thread_prio_critical(), finisher_thread, nullptr))
      return false;
    f.started = true;
  }
  const bool was_empty = f.list.empty();
  f.list.push_back({q, std::chrono::steady_clock::now() + std::chrono::milliseconds(finisher_delay_ms)});
  if (was_empty) f.more.notify_one();
  return true;
}

}  // namespace

queue* queue_create(uint32_t n, uint32_t element_size) { return create(n, element_size, true); }

queue* queue_create_fixed(uint32_t n, uint32_t element_size) { return create(n, element_size, false); }

int queue_put(queue* q, const void* data, uint32_t len, const void* element, uint32_t ms, const notifier* n) {
  if (!q) {
    notifier_signal(n);
    return 0;
  }
  inside_guard g(q);
  if (q->max == 0 || (q->variable && (len == 0 || !data))) {
    notifier_signal(n);
    return 0;
  }
  if (!enter(q, n)) return 0;
  if (!wait_for(q, &q->not_full, ms)) return 0;
  if (q->variable) {
    auto* block = static_cast<uint8_t*>(std::malloc(len));
    if (!block) {
      mutex_unlock(&q->mutex);
      return 0;
    }
    std::memcpy(block, data, len);
    q->slots[q->tail] = slot{block, len, 0};
  }
  if (q->element_size) {
    if (element)
      std::memcpy(q->element_at(q->tail), element, q->element_size);
    else
      std::memset(q->element_at(q->tail), 0, q->element_size);
  }
  q->tail = (q->tail + 1) % q->max;
  ++q->count;
  if (q->count == 1) event_set(&q->not_empty);
  if (q->count == q->max) event_reset(&q->not_full);
  mutex_unlock(&q->mutex);
  return 1;
}

uint32_t queue_get(queue* q, void* buf, void* element, uint32_t* len, uint32_t ms, const notifier* n) {
  if (!q) {
    notifier_signal(n);
    return 0;
  }
  inside_guard g(q);
  uint32_t result = 0;
  take(q, buf, element, len, ms, n, result);
  return result;
}

uint32_t queue_read_stream(queue* q, uint8_t* buf, uint32_t n, uint32_t ms, const notifier* nt) {
  if (!q || !q->variable || n == 0) {
    notifier_signal(nt);
    return 0;
  }
  inside_guard g(q);
  if (!enter(q, nt)) return 0;
  if (!wait_for(q, &q->not_empty, ms)) return 0;
  uint32_t copied = 0;
  while (copied < n && q->count > 0) {
    slot& s = q->slots[q->head];
    uint32_t avail = s.len - s.consumed;
    uint32_t k = avail < n - copied ? avail : n - copied;
    if (buf) std::memcpy(buf + copied, s.data + s.consumed, k);
    s.consumed += k;
    copied += k;
    if (s.consumed == s.len) drop_oldest(q);
  }
  mutex_unlock(&q->mutex);
  return copied;
}

uint32_t queue_peek_wait(queue* q, void* buf, void* element, uint32_t* len, uint32_t ms) {
  if (!q) return 0;
  inside_guard g(q);
  if (!enter(q, nullptr)) return 0;
  if (!wait_for(q, &q->not_empty, ms)) return 0;
  slot& s = q->slots[q->head];
  uint32_t data_len = q->variable ? s.len - s.consumed : 0;
  if (q->variable && len && data_len > *len) {
    *len = 0;
    mutex_unlock(&q->mutex);
    return 0;
  }
  if (element && q->element_size) std::memcpy(element, q->element_at(q->head), q->element_size);
  if (q->variable && buf && data_len) std::memcpy(buf, s.data + s.consumed, data_len);
  if (len && q->variable) *len = data_len;
  uint32_t result = q->variable ? data_len : q->element_size;
  mutex_unlock(&q->mutex);
  return result;
}

uint32_t queue_peek(queue* q, uint8_t** data, void* element) {
  if (!q) return 0;
  inside_guard g(q);
  if (!enter(q, nullptr)) return 0;
  uint32_t result = 0;
  if (q->count > 0) {
    slot& s = q->slots[q->head];
    if (element && q->element_size) {
      std::memcpy(element, q->element_at(q->head), q->element_size);
    }
    if (q->variable) {
      if (data) *data = s.data + s.consumed;
      result = s.len - s.consumed;
    } else {
      result = q->element_size;
    }
  }
  mutex_unlock(&q->mutex);
  return result;
}

uint32_t queue_count(queue* q) {
  if (!q) return 0;
  inside_guard g(q);
  mutex_lock(&q->mutex);
  uint32_t c = q->count;
  mutex_unlock(&q->mutex);
  return c;
}

int queue_is_full(queue* q) {
  if (!q) return 0;
  inside_guard g(q);
  mutex_lock(&q->mutex);
  int full = q->count == q->max ? 1 : 0;
  mutex_unlock(&q->mutex);
  return full;
}

void queue_flush(queue* q) {
  if (!q) return;
  inside_guard g(q);
  mutex_lock(&q->mutex);
  release_entries(q);
  event_reset(&q->not_empty);
  if (q->max > 0) event_set(&q->not_full);
  mutex_unlock(&q->mutex);
}

void queue_close(queue** cell) {
  if (!cell || !*cell) return;
  queue* q = *cell;
  {
    inside_guard g(q);
    mutex_lock(&q->mutex);
    if (!q->open) {
      mutex_unlock(&q->mutex);
      *cell = nullptr;
      return;
    }
    q->open = false;
    *cell = nullptr;
    // Every blocked caller wakes, takes the mutex, sees the queue closed and returns 0.
    event_set(&q->not_full);
    event_set(&q->not_empty);
    g_pending_finishers.fetch_add(1);
    mutex_unlock(&q->mutex);
  }
  if (!hand_to_finisher(q)) {
    // No finisher thread: released here after the same delay, once every caller has left.
    thread_sleep(finisher_delay_ms);
    release_when_left(q);
  }
}

// Only the local copy of the pointer is cleared; the caller's own must not be used again.
void queue_destroy(queue* q) { queue_close(&q); }

int queue_put_fixed(queue* q, const void* element, uint32_t ms) {
  return queue_put(q, nullptr, 0, element, ms, nullptr);
}

int queue_get_fixed(queue* q, void* element, uint32_t ms) {
  if (!q) return 0;
  inside_guard g(q);
  uint32_t result = 0;
  return take(q, nullptr, element, nullptr, ms, nullptr, result) ? 1 : 0;
}

void queue_wait_finishers() {
  while (g_pending_finishers.load() != 0) thread_sleep(sleep_quantum_ms);
}

uint32_t queue_pending_finishers() { return g_pending_finishers.load(); }
