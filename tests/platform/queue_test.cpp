#include "platform/queue.h"
#include "platform/thread.h"
#include "platform/sock_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
uint32_t ms_since(steady::time_point t0) {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count());
}

int put_text(queue* q, const std::string& s, uint32_t ms = 0) {
  return queue_put(q, s.data(), uint32_t(s.size()), nullptr, ms, nullptr);
}

std::string get_text(queue* q, uint32_t ms = 0) {
  char buf[256];
  uint32_t len = sizeof buf;
  uint32_t n = queue_get(q, buf, nullptr, &len, ms, nullptr);
  return std::string(buf, n);
}

// The threads of this process now ("Threads:" of /proc/self/status), 0 when unreadable.
uint32_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return uint32_t(std::stoul(line.substr(8)));
  return 0;
}

// Closes the queue at the end of a test and waits until its memory is gone (LSan checks).
struct owned_queue {
  queue* q;
  explicit owned_queue(queue* x) : q(x) {}
  ~owned_queue() {
    queue_close(&q);
    queue_wait_finishers();
  }
};

TEST(Queue, ZeroBytePutIsRefused) {
  owned_queue o(queue_create(4, 0));
  ASSERT_NE(o.q, nullptr);
  EXPECT_EQ(queue_put(o.q, "x", 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(queue_put(o.q, nullptr, 3, nullptr, 0, nullptr), 0);
  EXPECT_EQ(queue_count(o.q), 0u);
}

TEST(Queue, TooSmallBufferKeepsEntryAndReportsNeededLength) {
  owned_queue o(queue_create(4, 0));
  std::string twenty(20, 't');
  ASSERT_EQ(put_text(o.q, twenty), 1);
  char buf[20];
  uint32_t len = 10;
  EXPECT_EQ(queue_get(o.q, buf, nullptr, &len, 0, nullptr), 20u);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(queue_count(o.q), 1u);
  len = 20;
  EXPECT_EQ(queue_get(o.q, buf, nullptr, &len, 0, nullptr), 20u);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(std::string(buf, 20), twenty);
  EXPECT_EQ(queue_count(o.q), 0u);
}

// A datagram dropped without a buffer must go even when a small length is offered; else it
// would be offered again for ever.
TEST(Queue, RemoveWithoutBufferTakesEntryWhateverItsSize) {
  owned_queue o(queue_create(4, 0));
  put_text(o.q, std::string(50, 'd'));
  put_text(o.q, "next");
  uint32_t len = 1;
  EXPECT_EQ(queue_get(o.q, nullptr, nullptr, &len, 0, nullptr), 50u);
  EXPECT_EQ(len, 50u);
  EXPECT_EQ(get_text(o.q), "next");
}

TEST(Queue, StreamReadsSpanEntriesAndKeepPartialRest) {
  owned_queue o(queue_create(4, 0));
  put_text(o.q, "abc");
  put_text(o.q, "defg");
  uint8_t buf[16];
  EXPECT_EQ(queue_read_stream(o.q, buf, 5, 0, nullptr), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "abcde");
  EXPECT_EQ(queue_count(o.q), 1u);
  uint8_t* p = nullptr;
  EXPECT_EQ(queue_peek(o.q, &p, nullptr), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 2), "fg");
  EXPECT_EQ(queue_read_stream(o.q, buf, 16, 0, nullptr), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "fg");
  EXPECT_EQ(queue_count(o.q), 0u);
  EXPECT_EQ(queue_read_stream(o.q, buf, 16, 0, nullptr), 0u);

  // A get after a partial stream read takes the rest of the block.
  put_text(o.q, "123456");
  EXPECT_EQ(queue_read_stream(o.q, buf, 2, 0, nullptr), 2u);
  EXPECT_EQ(get_text(o.q), "3456");
}

TEST(Queue, OneEntryQueueIsFullAfterOnePut) {
  owned_queue o(queue_create(1, 0));
  EXPECT_EQ(queue_is_full(o.q), 0);
  ASSERT_EQ(put_text(o.q, "a"), 1);
  EXPECT_EQ(queue_is_full(o.q), 1);
  auto t0 = steady::now();
  EXPECT_EQ(put_text(o.q, "b", 0), 0);
  EXPECT_LT(ms_since(t0), 500u);  // refused at once, not after a wait
  t0 = steady::now();
  EXPECT_EQ(put_text(o.q, "b", 30), 0);
  EXPECT_GE(ms_since(t0), 29u);
  EXPECT_EQ(get_text(o.q), "a");
  EXPECT_EQ(get_text(o.q, 20), "");
}

TEST(Queue, OrderSurvivesRingWrapInBothForms) {
  owned_queue v(queue_create(3, 4));
  owned_queue f(queue_create_fixed(3, 4));
  uint32_t next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    uint32_t puts = 1 + round % 3;
    for (uint32_t i = 0; i < puts && queue_count(v.q) < 3; ++i, ++next_in) {
      std::string s = std::to_string(next_in);
      ASSERT_EQ(queue_put(v.q, s.data(), uint32_t(s.size()), &next_in, 0, nullptr), 1);
      ASSERT_EQ(queue_put_fixed(f.q, &next_in, 0), 1);
    }
    uint32_t gets = 1 + (round * 7) % 3;
    for (uint32_t i = 0; i < gets && queue_count(v.q) > 0; ++i, ++next_out) {
      char buf[16];
      uint32_t len = sizeof buf, elem = 0, fe = 0;
      uint32_t n = queue_get(v.q, buf, &elem, &len, 0, nullptr);
      ASSERT_EQ(std::string(buf, n), std::to_string(next_out));
      ASSERT_EQ(elem, next_out);
      ASSERT_EQ(queue_get_fixed(f.q, &fe, 0), 1);
      ASSERT_EQ(fe, next_out);
    }
  }
  EXPECT_GT(next_out, 30u);
}

TEST(Queue, FixedFormResultsAndPeek) {
  struct msg {
    uint64_t kind;
    void* data;
  };
  static_assert(sizeof(msg) == 16);
  owned_queue o(queue_create_fixed(2, sizeof(msg)));
  msg m{1, &o};
  ASSERT_EQ(queue_put(o.q, nullptr, 0, &m, 0, nullptr), 1);
  msg peeked{};
  EXPECT_EQ(queue_peek(o.q, nullptr, &peeked), 16u);
  EXPECT_EQ(peeked.data, &o);
  msg got{};
  EXPECT_EQ(queue_get(o.q, nullptr, &got, nullptr, 0, nullptr), 16u);
  EXPECT_EQ(got.kind, 1u);
  EXPECT_EQ(queue_get_fixed(o.q, &got, 0), 0);
  EXPECT_EQ(queue_peek(o.q, nullptr, &got), 0u);
  uint8_t buf[4];
  EXPECT_EQ(queue_read_stream(o.q, buf, 4, 0, nullptr), 0u);  // fixed form: no stream
}

TEST(Queue, PeekWaitCopiesWithoutRemoving) {
  owned_queue o(queue_create(2, 2));
  uint16_t el = 0x1234;
  queue_put(o.q, "peekme", 6, &el, 0, nullptr);
  char buf[8];
  uint32_t len = 3;
  EXPECT_EQ(queue_peek_wait(o.q, buf, nullptr, &len, 0), 0u);  // too small: nothing, len 0
  EXPECT_EQ(len, 0u);
  len = sizeof buf;
  uint16_t e = 0;
  EXPECT_EQ(queue_peek_wait(o.q, buf, &e, &len, 0), 6u);
  EXPECT_EQ(std::string(buf, 6), "peekme");
  EXPECT_EQ(e, 0x1234);
  EXPECT_EQ(queue_count(o.q), 1u);
  queue_get(o.q, nullptr, nullptr, nullptr, 0, nullptr);
  auto t0 = steady::now();
  len = sizeof buf;
  EXPECT_EQ(queue_peek_wait(o.q, buf, nullptr, &len, 30), 0u);
  EXPECT_GE(ms_since(t0), 29u);
}

// After a flush the queue is really empty: a get does not find a stale entry and puts work up
// to the full size again.
TEST(Queue, FlushResetsCountAndBothEvents) {
  owned_queue o(queue_create(3, 0));
  for (const char* s : {"a", "b", "c"}) put_text(o.q, s);
  EXPECT_EQ(queue_is_full(o.q), 1);
  queue_flush(o.q);
  EXPECT_EQ(queue_count(o.q), 0u);
  EXPECT_EQ(get_text(o.q, 0), "");
  for (const char* s : {"x", "y", "z"}) EXPECT_EQ(put_text(o.q, s, 0), 1);
  EXPECT_EQ(put_text(o.q, "w", 0), 0);
  EXPECT_EQ(get_text(o.q), "x");
}

struct blocked_call {
  queue* q;
  std::atomic<int> result{-1};
  std::atomic<steady::rep> returned{0};  // when the blocking call returned
};

uint32_t get_forever(void* c) {
  auto* b = static_cast<blocked_call*>(c);
  char buf[64];
  uint32_t len = sizeof buf;
  b->result = int(queue_get(b->q, buf, nullptr, &len, queue_wait_forever, nullptr));
  b->returned = steady::now().time_since_epoch().count();
  return 0;
}

uint32_t put_forever(void* c) {
  auto* b = static_cast<blocked_call*>(c);
  b->result = put_text(b->q, "more", queue_wait_forever);
  return 0;
}

TEST(Queue, BlockedGetReceivesLaterPut) {
  owned_queue o(queue_create(2, 0));
  blocked_call b{o.q};
  thread_handle h = thread_start("getter", 256, 15, get_forever, &b);
  thread_sleep(40);
  EXPECT_EQ(b.result.load(), -1);
  steady::rep put_at = steady::now().time_since_epoch().count();
  put_text(o.q, "hello");
  thread_close(h);
  EXPECT_EQ(b.result.load(), 5);
  EXPECT_GE(b.returned.load(), put_at);  // it waited for the put
}

TEST(Queue, CloseWakesBlockedGetterAndPutter) {
  queue* empty = queue_create(2, 0);
  queue* full = queue_create(1, 0);
  put_text(full, "x");
  blocked_call g{empty}, p{full};
  thread_handle hg = thread_start("getter", 256, 15, get_forever, &g);
  thread_handle hp = thread_start("putter", 256, 15, put_forever, &p);
  thread_sleep(30);
  EXPECT_EQ(g.result.load(), -1);
  EXPECT_EQ(p.result.load(), -1);
  queue* cell_g = empty;
  queue* cell_p = full;
  auto t0 = steady::now();
  queue_close(&cell_g);
  queue_close(&cell_p);
  // The memory goes at least 100 ms after the close.
  EXPECT_EQ(queue_pending_finishers(), 2u);
  EXPECT_EQ(cell_g, nullptr);
  EXPECT_EQ(cell_p, nullptr);
  // Woken by the close, not by a time-out of their own (they wait for ever).
  EXPECT_EQ(thread_wait_exit_for(hg, 10000), 1);
  EXPECT_EQ(thread_wait_exit_for(hp, 10000), 1);
  thread_close(hg);
  thread_close(hp);
  EXPECT_EQ(g.result.load(), 0);
  EXPECT_EQ(p.result.load(), 0);
  queue_wait_finishers();
  EXPECT_GE(ms_since(t0), 99u);
  EXPECT_EQ(queue_pending_finishers(), 0u);
}

TEST(Queue, ClosedQueueRefusesEverything) {
  queue* q = queue_create(4, 0);
  put_text(q, "left");
  queue* alias = q;  // a second holder of the pointer, within the grace period
  queue_close(&q);
  EXPECT_EQ(put_text(alias, "new"), 0);
  EXPECT_EQ(get_text(alias), "");
  uint8_t b[4];
  EXPECT_EQ(queue_read_stream(alias, b, 4, 0, nullptr), 0u);
  EXPECT_EQ(queue_peek(alias, nullptr, nullptr), 0u);
  queue_close(&alias);  // already closed: only clears the cell
  EXPECT_EQ(alias, nullptr);
  queue_close(&alias);
  queue_wait_finishers();
}

// Without a finisher thread the queue is released by the close itself (the pending count must
// not stay up, or the serial port close would wait for ever). The finisher is started by the
// first close of the process and then stays: ctest runs each test in a process of its own.
TEST(Queue, FinisherThatCannotStartDestroysInline) {
  queue* q = queue_create(2, 0);
  put_text(q, "data block to release");
  thread_fail_next_starts(1);
  auto t0 = steady::now();
  queue_close(&q);
  thread_fail_next_starts(0);
  EXPECT_GE(ms_since(t0), 99u);
  EXPECT_EQ(queue_pending_finishers(), 0u);
}

// The caller holds its own lock X and hands it over: X is free while the queue blocks, and on
// every early path too.
TEST(Queue, NotifierReleasesCallersLockOnEveryPath) {
  handle_cell x = nullptr;
  ASSERT_EQ(mutex_create(&x), 1);
  notifier release{notifier_release_mutex, &x};
  struct probe_ctx {
    handle_cell* x;
    std::atomic<int> taken{-1};
  } probe{&x};
  auto try_take = [](void* c) -> uint32_t {
    auto* p = static_cast<probe_ctx*>(c);
    thread_sleep(20);
    p->taken = handle_wait(p->x, 100);
    if (p->taken) mutex_unlock(p->x);
    return 0;
  };

  queue* q = queue_create(1, 0);
  // Blocking get: X is released while it waits.
  mutex_lock(&x);
  thread_handle h = thread_start("probe", 256, 15, try_take, &probe);
  char buf[8];
  uint32_t len = sizeof buf;
  EXPECT_EQ(queue_get(q, buf, nullptr, &len, 200, &release), 0u);
  thread_close(h);
  EXPECT_EQ(probe.taken.load(), 1);
  EXPECT_EQ(mutex_is_owned(&x), 0);

  struct Path {
    const char* what;
    int (*call)(queue*, const notifier*);
  };
  const Path paths[] = {
      {"refused put", [](queue* qq, const notifier* n) { return queue_put(qq, "x", 0, nullptr, 0, n); }},
      {"put", [](queue* qq, const notifier* n) { return queue_put(qq, "x", 1, nullptr, 0, n); }},
      {"full put", [](queue* qq, const notifier* n) { return queue_put(qq, "x", 1, nullptr, 0, n); }},
      {"get",
       [](queue* qq, const notifier* n) { return int(queue_get(qq, nullptr, nullptr, nullptr, 0, n)); }},
      {"empty get",
       [](queue* qq, const notifier* n) { return int(queue_get(qq, nullptr, nullptr, nullptr, 0, n)); }},
      {"NULL get",
       [](queue*, const notifier* n) { return int(queue_get(nullptr, nullptr, nullptr, nullptr, 0, n)); }},
      {"NULL put", [](queue*, const notifier* n) { return queue_put(nullptr, "x", 1, nullptr, 0, n); }},
      {"stream",
       [](queue* qq, const notifier* n) {
         uint8_t b[2];
         return int(queue_read_stream(qq, b, 2, 0, n));
       }},
  };
  for (const auto& p : paths) {
    mutex_lock(&x);
    p.call(q, &release);
    EXPECT_EQ(mutex_is_owned(&x), 0) << p.what;
    if (mutex_is_owned(&x)) mutex_unlock(&x);
  }
  queue* closed = q;
  queue_close(&q);
  mutex_lock(&x);
  EXPECT_EQ(queue_put(closed, "x", 1, nullptr, 0, &release), 0);
  EXPECT_EQ(mutex_is_owned(&x), 0) << "closed put";
  queue_wait_finishers();
  handle_close(&x);
}

// Many producers and consumers through a small queue: nothing lost, nothing doubled, and each
// consumer sees every producer's entries in the order they were put.
TEST(Queue, ProducersAndConsumersLoseNothing) {
  constexpr int producers = 4, consumers = 3, per_producer = 5000;
  queue* q = queue_create(7, 8);
  struct shared_t {
    queue* q;
    std::atomic<int> next_id{0};
    std::atomic<long> received{0};
    std::atomic<long> sum{0};
    std::atomic<int> order_faults{0};
    std::atomic<int> size_faults{0};
  } sh{q};
  auto produce = [](void* c) -> uint32_t {
    auto* s = static_cast<shared_t*>(c);
    uint32_t id = uint32_t(s->next_id.fetch_add(1));
    uint8_t buf[64];
    for (uint32_t seq = 0; seq < per_producer; ++seq) {
      uint32_t n = 1 + (seq * 31 + id) % 64;
      std::memset(buf, int(seq & 0xFF), n);
      uint32_t el[2] = {id, seq};
      while (!queue_put(s->q, buf, n, el, 50, nullptr)) {}
    }
    return 0;
  };
  auto consume = [](void* c) -> uint32_t {
    auto* s = static_cast<shared_t*>(c);
    int64_t last[producers];
    for (auto& l : last) l = -1;
    uint8_t buf[64];
    while (s->received.load() < long(producers) * per_producer) {
      uint32_t len = sizeof buf;
      uint32_t el[2];
      uint32_t n = queue_get(s->q, buf, el, &len, 20, nullptr);
      if (n == 0) continue;
      uint32_t id = el[0], seq = el[1];
      if (n != 1 + (seq * 31 + id) % 64 || buf[n - 1] != uint8_t(seq & 0xFF)) s->size_faults++;
      if (int64_t(seq) <= last[id]) s->order_faults++;
      last[id] = seq;
      s->sum += seq;
      s->received++;
    }
    return 0;
  };
  std::vector<thread_handle> hs;
  for (int i = 0; i < consumers; ++i) hs.push_back(thread_start("consumer", 256, 15, consume, &sh));
  for (int i = 0; i < producers; ++i) hs.push_back(thread_start("producer", 256, 15, produce, &sh));
  for (auto h : hs) thread_close(h);
  EXPECT_EQ(sh.received.load(), long(producers) * per_producer);
  EXPECT_EQ(sh.sum.load(), long(producers) * (long(per_producer) * (per_producer - 1) / 2));
  EXPECT_EQ(sh.order_faults.load(), 0);
  EXPECT_EQ(sh.size_faults.load(), 0);
  EXPECT_EQ(queue_count(q), 0u);
  queue_close(&q);
  queue_wait_finishers();
}

}  // namespace

namespace {

// Many closes in a short time make no thread each: one finisher releases them all, each about
// 100 ms after its close, and the memory is all gone soon after the last close.
TEST(Queue, ManyClosesShareOneFinisher) {
  const uint32_t before = thread_count();
  ASSERT_GT(before, 0u);
  uint32_t peak = before;
  const auto t0 = steady::now();
  for (int i = 0; i < 10000; ++i) {
    queue* q = queue_create(4, 8);
    ASSERT_NE(q, nullptr);
    put_text(q, "a data block the finisher releases");
    queue_close(&q);
    if (i % 100 == 0) peak = std::max(peak, thread_count());
  }
  const uint32_t closing_ms = ms_since(t0);
  EXPECT_LE(peak, before + 4) << "threads while closing 10000 queues in " << closing_ms << " ms";
  EXPECT_LT(peak, 64u);
  // None is released before its 100 ms, all of them within a few seconds.
  const auto t1 = steady::now();
  EXPECT_GT(queue_pending_finishers(), 0u);
  while (queue_pending_finishers() != 0 && ms_since(t1) < 20000) thread_sleep(10);
  EXPECT_EQ(queue_pending_finishers(), 0u);
  // A queue closed later still waits its delay before it goes.
  queue* q = queue_create(1, 0);
  const auto t2 = steady::now();
  queue_close(&q);
  EXPECT_EQ(queue_pending_finishers(), 1u);
  queue_wait_finishers();
  EXPECT_GE(ms_since(t2), 99u);
}

// A peer that opens and closes connections as fast as it can: every accepted connection's
// receive queue is closed when it ends, and the process keeps a small, steady thread count.
TEST(QueueUsers, ConnectionChurnLeavesTheThreadCountSmall) {
  sock_test::adopting_listener al;
  sock_test::sock_layer layer;
  ASSERT_EQ(layer.started, 1);
  ASSERT_TRUE(al.open());
  ASSERT_TRUE(sock_test::wait_tcp_listen_state(al.port, 5000));
  uint32_t peak = thread_count();
  int opened = 0;
  const auto t0 = steady::now();
  for (int i = 0; i < 10000 && ms_since(t0) < 60000; ++i) {
    const int fd = sock_test::tcp_connect(al.port, 1000);
    if (fd >= 0) ++opened;
    sock_test::close_fd(fd);
    if (i % 50 == 0) peak = std::max(peak, thread_count());
  }
  const uint32_t took = ms_since(t0);
  // Until the layer has seen the last ones go.
  const auto t1 = steady::now();
  while (al.srec.count(SOCK_EV_DISCONNECTED) < al.count() && ms_since(t1) < 20000) {
    peak = std::max(peak, thread_count());
    thread_sleep(10);
  }
  EXPECT_GT(opened, 5000) << "in " << took << " ms";
  EXPECT_GT(al.count(), 1000u);
  EXPECT_LT(peak, 64u) << opened << " connections in " << took << " ms";
}

}  // namespace
