// ExSys (exsys.h): the task table and the task threads, each looping through a message phase
// and a pass; the three pass kinds (normal, by time, by step); the queue sizing of the tasks
// from the loaded program; and the thread-less driving that tests and benchmarks use
// (exsys_testing.h). The messages and senders live in exsys_messages.cpp, the trace control in
// exsys_trace.cpp.
#include "engine/exsys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "engine/exsys_internal.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"
#include "engine/task_block.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/sock.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "platform/time.h"

using namespace exsys_internal;

namespace exsys_internal {

// Longest single wait of a message phase, so that a stop is seen promptly whatever the cycle.
constexpr uint32_t stop_poll_ms = 50;
// Calls of a block's exec in a pass between two reads of the millisecond clock.
constexpr uint32_t clock_refresh_runs = 8;

task_record tasks[exsys_max_tasks];
std::atomic<uint8_t> task_count{0};
std::atomic<uint32_t> trace_mode{exsys_trace_off};
std::atomic<exsys_clock_fn> clock_fn{nullptr};

namespace {

// The gate between task 0 running every task's blocks and the other tasks running their own:
// a task other than 0 counts itself in before its pass and skips the pass while task 0 runs
// everything; task 0 announces itself and waits until no such pass is under way. (Messages
// alone leave windows: a task finishing its pass before it sees the pause, or resuming while
// task 0 is still inside a run-to-block.)
std::atomic<uint32_t> own_passes{0};
std::atomic<bool> every_task_runner{false};

bool enter_every_task_passes() {
  every_task_runner.store(true);
  while (own_passes.load() != 0) {
    if (stopping()) {
      every_task_runner.store(false);
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

void leave_every_task_passes() { every_task_runner.store(false); }

}  // namespace

task_record* started_task(uint8_t i) {
  if (i >= task_count.load(std::memory_order_acquire)) return nullptr;
  return &tasks[i];
}

namespace {

bool is_top_level(const fb_instance* inst) { return inst != nullptr && inst->parent == nullptr; }

// Index of the first top-level instance with the block id, or -1.
int32_t top_level_index(uint16_t block_id) {
  fb_instance* inst = fb_find_instance(block_id, nullptr);
  if (inst == nullptr) return -1;
  return fb_find_instance_index(inst);
}

}  // namespace

// A pending break block becomes the start of the next pass and is cleared. A task that runs
// only its own blocks moves there only when the block is one of its own.
void position_at_break(task_record& t, bool any_task) {
  if (t.break_id == 0) return;
  const int32_t idx = top_level_index(t.break_id);
  if (idx >= 0) {
    const fb_instance* inst = table_at(static_cast<uint16_t>(idx));
    if (any_task || inst->task == t.index) t.pos = static_cast<uint16_t>(idx);
  }
  t.break_id = 0;
}

namespace {

void report_all_step(uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    fb_instance* inst = table_at(i);
    if (is_top_level(inst)) fb_report_outputs(inst, exsys_report_step_value, true);
  }
}

// ---- passes -------------------------------------------------------------------------------

// The state word of an instance that has no word 1: never enabled, so never due.
const fb_state_word no_word1{};

void build_run_list(task_record& t) {
  run_list& rl = t.runs;
  rl.entries.clear();
  rl.index.clear();
  rl.generation = fb_program_generation();
  rl.built = true;
  const uint16_t n = table_size();
  fb_link* const* const index = fb_get_in_link_index();
  const fb_link_counts* const counts = fb_get_link_counts();
  for (uint16_t i = 0; i < n; ++i) {
    fb_instance* inst = table_at(i);
    if (!is_top_level(inst) || inst->task != t.index) continue;
    run_entry e{};
    e.exec = inst->desc != nullptr ? inst->desc->exec : nullptr;
    e.inst = inst;
    e.word1 = fb_get_state_word(inst, 1);
    if (e.word1 == nullptr) e.word1 = const_cast<fb_state_word*>(&no_word1);
    e.in_count = inst->in_links != nullptr && counts != nullptr ? inst->in_count : 0;
    e.in_counts = e.in_count != 0 ? counts + (inst->in_links - index) : nullptr;
    e.params = inst->params;
    e.param_count = inst->params != nullptr ? inst->param_count : 0;
    e.period = inst->period;
    e.change_driven = fb_is_change_driven(inst->desc);
    rl.entries.push_back(e);
    rl.index.push_back(i);
  }
}

run_list& current_run_list(task_record& t) {
  if (!t.runs.built || t.runs.generation != fb_program_generation()) build_run_list(t);
  return t.runs;
}

// The time of a normal pass. The clock is read before the first run of the pass and again,
// after every few calls of a block's exec, before the next block that looks at the time: a
// millisecond clock read for every block would cost more than most blocks' own work. A run whose
// call is left out takes no time worth a read. A change-driven type never looks at the time, and
// a block of period 0 needs none for its due test: such a block gets the clock as last read in
// the pass (its last_exec is then at most a few calls older than with a read of its own).
struct pass_clock {
  uint32_t now;
  uint32_t calls_since_read;
  uint32_t calls_per_read;  // clock_refresh_runs; never reached on the simulated trace clock
};

// Tests one entry and runs it when it is due: fb_is_due and fb_exec_instance, except that the
// exec call of a change-driven type is left out when none of its sources changed. The pass
// sets fb_in_block_run around it (around a row of entries where it stores into no link
// between them).
inline void run_if_due(const run_entry& e, pass_clock& c) {
  const uint32_t w = e.word1->value;
  if (!(w & fb_word1_enabled)) return;
  fb_instance* inst = e.inst;
  const uint16_t period = e.period;
  if ((period != 0 || !e.change_driven) && c.calls_since_read >= c.calls_per_read) {
    c.now = exsys_now();
    c.calls_since_read = 0;
  }
  if (period != 0 && clock_elapsed(c.now, inst->last_exec) < period) return;
  if (e.exec != nullptr && (!e.change_driven || (w & fb_word1_first_cycle) != 0 ||
                            fb_any_source_changed(e.in_counts, e.in_count, e.params, e.param_count))) {
    e.exec(inst, c.now);
    ++c.calls_since_read;
    fb_end_run(inst, c.now, e.word1);
    return;
  }
  // As fb_end_run, with word 1 unchanged since it was read.
  inst->last_exec = c.now;
  if (w & fb_word1_first_cycle) e.word1->value = w & ~fb_word1_first_cycle;
}

void normal_pass(task_record& t, uint16_t n) {
  const uint32_t mode = trace_mode.load(std::memory_order_relaxed);
  const run_list& rl = current_run_list(t);
  const run_entry* const entries = rl.entries.data();
  const size_t count = rl.entries.size();
  // The pass starts at the first of the task's instances at or after pos.
  size_t i =
      t.pos == 0
          ? 0
          : static_cast<size_t>(std::lower_bound(rl.index.begin(), rl.index.end(), t.pos) - rl.index.begin());
  pass_clock c{t.trace_clock, 0, t.trace_clock == 0 ? clock_refresh_runs : UINT32_MAX};
  if (t.trace_clock == 0 && i < count) c.now = exsys_now();
  const bool outer = fb_in_block_run;
  if (mode == exsys_trace_off && t.break_id == 0) {
    // Nothing to report and no break block (both change only in the message phase).
    fb_in_block_run = true;
    for (; i < count; ++i) run_if_due(entries[i], c);
    fb_in_block_run = outer;
  } else {
    for (; i < count; ++i) {
      const run_entry& e = entries[i];
      fb_in_block_run = true;
      run_if_due(e, c);
      fb_in_block_run = outer;
      if (mode != exsys_trace_off) fb_report_outputs(e.inst, exsys_report_realtime_value, false);
      if (t.break_id != 0 && t.break_id == e.inst->block_id) {
        t.pos = rl.index[i];
        exsys_send_message(exsys_msg_break_hit, nullptr, 0);
        return;  // pos stays on the break block
      }
    }
  }
  t.pos = n;
  if (t.trace_clock != 0) t.trace_clock += t.cycle;
}

void by_time_pass(task_record& t, uint16_t n) {
  for (; t.pos < n; ++t.pos) {
    if (trace_mode.load(std::memory_order_relaxed) != exsys_trace_by_time) return;  // switched away
    fb_instance* inst = table_at(t.pos);
    if (!is_top_level(inst)) continue;
    if (fb_is_due(t.trace_clock, inst)) fb_exec_instance(inst, t.trace_clock);
  }
  t.trace_clock += t.cycle;
  if (clock_elapsed(t.trace_clock, t.last_stop) >= t.step) {
    t.run = 0;
    t.last_stop = t.trace_clock;
    report_all_step(n);
  }
}

void step_pass(task_record& t, uint16_t n) {
  // A run to block only once its request has been taken: a step asked for before it (while
  // the mode already says run to block) stays a single step.
  const bool run_to = t.run_to_block;
  bool single = !run_to;
  if (!single) {
    // Running to a block that is not a top-level block, or that is a task-definition block
    // (which the loop never stops at), falls back to a single step.
    const int32_t idx = top_level_index(t.break_id);
    if (t.break_id == 0 || idx < 0 || fb_type_code(table_at(static_cast<uint16_t>(idx))) == fb_task_code)
      single = true;
  }
  bool stop = false;
  uint32_t enabled_in_round = 0;
  uint32_t visits = 0;
  while (!stop) {
    const uint32_t mode = trace_mode.load(std::memory_order_relaxed);
    if (mode != exsys_trace_by_tag && mode != exsys_trace_run_to_block) return;  // switched away
    if (t.pos >= n) t.pos = 0;
    fb_instance* inst = table_at(t.pos);
    if (is_top_level(inst)) {
      const bool task_block = fb_type_code(inst) == fb_task_code;
      const fb_state_word* w1 = fb_get_state_word(inst, 1);
      if (!task_block && w1 != nullptr && (w1->value & fb_word1_enabled) != 0) ++enabled_in_round;
      if (fb_is_due(t.trace_clock, inst)) {
        if (!task_block) {
          if (auto fn = senders.send_trace_block.load()) fn(inst->block_id);
        }
        fb_exec_instance(inst, t.trace_clock);
        if (!task_block) {
          fb_report_outputs(inst, exsys_report_step_value, true);
          if (single || inst->block_id == t.break_id) stop = true;
        }
      }
    }
    ++t.pos;
    if (t.pos >= n) {
      t.trace_clock += t.cycle;
      // A round without one enabled block (task-definition blocks aside) can never end in a
      // step: the pass ends.
      if (enabled_in_round == 0) stop = true;
      enabled_in_round = 0;
      if (stopping()) return;
    }
    if ((++visits & 0x3FF) == 0 && stopping()) return;
  }
  if (run_to) {
    t.run_to_block = false;
    uint32_t expected = exsys_trace_run_to_block;
    trace_mode.compare_exchange_strong(expected, exsys_trace_by_tag);
  }
  t.run = 0;
}

void run_phase(task_record& t) {
  if (t.run == 0) return;
  const uint16_t n = table_size();
  if (n == 0) return;
  if (t.pos >= n) t.pos = 0;
  const uint32_t mode = trace_mode.load();
  switch (mode) {
    case exsys_trace_by_tag:
    case exsys_trace_run_to_block:
    case exsys_trace_by_time:
      // Only task 0 runs in these modes, and it runs every task's blocks.
      if (t.index != 0 || !t.stepping) return;
      if (!enter_every_task_passes()) return;
      runs_every_task = true;
      if (mode == exsys_trace_by_time)
        by_time_pass(t, n);
      else
        step_pass(t, n);
      runs_every_task = false;
      leave_every_task_passes();
      return;
    default:
      if (t.index == 0) {
        normal_pass(t, n);
        return;
      }
      own_passes.fetch_add(1);
      if (!every_task_runner.load()) normal_pass(t, n);
      own_passes.fetch_sub(1);
      return;
  }
}

// What the pass sends on streams (MQTT publishes above all) leaves together when it ends: one
// segment per connection and pass instead of one per message.
void gathered_run_phase(task_record& t) {
  sock_gather_begin();
  run_phase(t);
  sock_gather_end();
}

// The message phase: handles messages until the deadline has passed and the queue is empty.
void message_phase(task_record& t) {
  queue* q = t.q.load(std::memory_order_acquire);
  if (q == nullptr) {
    event_wait(&sys_stop_event, t.cycle);
    return;
  }
  for (;;) {
    if (stopping()) return;
    uint32_t left = timeout_left(&t.deadline);
    if (left > stop_poll_ms) left = stop_poll_ms;
    exsys_message msg{};
    t.waiting.store(true, std::memory_order_release);
    const int got = queue_get_fixed(q, &msg, left);
    t.waiting.store(false, std::memory_order_release);
    if (got != 0) {
      handle_and_free(t, msg);
      continue;
    }
    if (timeout_expired(&t.deadline) == 0) continue;
    // A wait that the deadline ends leaves what woke it in the queue: a message that came in
    // its last moment is handled now, before the pass, not one whole cycle later.
    if (queue_get_fixed(q, &msg, 0) == 0) return;
    handle_and_free(t, msg);
  }
}

void init_record(task_record& t, uint8_t i, const exsys_task_def& def) {
  t.index = i;
  t.thread = nullptr;
  // A cycle of 0 would spin the thread; one millisecond is the shortest cycle.
  t.cycle = def.cycle == 0 ? 1 : def.cycle;
  t.cycle_80 = def.cycle_80;
  t.run = 1;
  t.pos = 0;
  t.trace_clock = 0;
  t.last_stop = 0;
  t.step = 0;
  t.break_id = 0;
  t.saved_tag = 0;
  t.stepping = false;
  t.stack_size = def.stack_size;
  t.prio_fn = def.prio_fn;
  // A task of no entries has no queue at all, as when the queue cannot be made.
  queue* q = def.queue_length != 0 ? queue_create_fixed(def.queue_length, sizeof(exsys_message)) : nullptr;
  if (q == nullptr) log_printf("Error create Queue for Task %d\n", i);
  t.q.store(q, std::memory_order_release);
}

void close_queue(task_record& t) {
  queue* q = t.q.exchange(nullptr, std::memory_order_acq_rel);
  if (q == nullptr) return;
  exsys_message msg{};
  while (queue_get_fixed(q, &msg, 0) != 0) free_payload(&msg);
  queue_close(&q);
}

}  // namespace

}  // namespace exsys_internal

// ---- tasks --------------------------------------------------------------------------------

void exsys_prepare_tasks(uint8_t n, const exsys_task_def* defs) {
  // Tasks prepared before (tests) give their queues back before the slots are made anew.
  for (uint8_t i = 0; i < task_count.load(); ++i) close_queue(tasks[i]);
  make_cross_slots();
  const uint8_t count = n > exsys_max_tasks ? exsys_max_tasks : n;
  for (uint8_t i = 0; i < count; ++i) {
    init_record(tasks[i], i, defs[i]);
    build_run_list(tasks[i]);
  }
  task_count.store(count, std::memory_order_release);
}

void exsys_start_tasks(uint8_t n, const exsys_task_def* defs) {
  if (defs == nullptr) n = 0;
  exsys_prepare_tasks(n, defs);
  const uint8_t count = task_count.load();
  for (uint8_t i = 0; i < count; ++i) {
    task_record& t = tasks[i];
    char name[32];
    std::snprintf(name, sizeof name, "exsys_task%d", i);
    const int32_t prio = t.prio_fn ? t.prio_fn() : thread_prio_normal();
    t.thread = thread_start(name, t.stack_size, prio, exsys_task, &t);
    if (t.thread == nullptr) log_printf("Error create ExSys Task %d\n", i);
  }
  log_printf("!!! ExSys Task started !!!\n");
}

void exsys_stop_tasks() {
  const uint8_t count = task_count.load();
  // Wake every message wait: a task with a long cycle ends now, not at its deadline.
  for (uint8_t i = 0; i < count; ++i) put_message(tasks[i].q.load(), exsys_msg_wake, nullptr);
  for (uint8_t i = 0; i < count; ++i) {
    task_record& t = tasks[i];
    if (t.thread != nullptr) {
      thread_wait_exit(t.thread);
      thread_close(t.thread);
      t.thread = nullptr;
    }
    close_queue(t);
  }
}

void exsys_reset() {
  const uint8_t count = task_count.load();
  for (uint8_t i = 0; i < count; ++i) close_queue(tasks[i]);
  task_count.store(0);
  release_cross_slots();
  trace_mode.store(exsys_trace_off);
  exsys_last_type.store(0);
}

uint32_t exsys_task(void* record) {
  auto& t = *static_cast<task_record*>(record);
  t.run = 1;
  while (!stopping()) {
    timeout_start(t.cycle, &t.deadline);
    message_phase(t);
    if (stopping()) break;
    gathered_run_phase(t);
  }
  return 0;
}

uint8_t exsys_task_count() { return task_count.load(); }

bool exsys_task_idle(uint8_t task) {
  task_record* t = started_task(task);
  if (t == nullptr || exsys_task0_runs_every_task()) return false;
  queue* q = t->q.load(std::memory_order_acquire);
  return q != nullptr && t->waiting.load(std::memory_order_acquire) && queue_count(q) == 0;
}

void exsys_install_hooks() {
  fb_set_hooks(exsys_post_cross_write, exsys_is_tracing);
  fb_set_trace_word(&trace_mode);  // exsys_is_tracing is trace_mode != 0
}

uint32_t exsys_queue_length(uint8_t task) {
  // 10, what the driver modules post to the task (their own count, sizing_needs), and one
  // write per pass for every link into another task.
  uint32_t crossing = 0;
  const uint16_t count = table_size();
  for (uint16_t i = 0; i < count; ++i) {
    fb_instance* inst = table_at(i);
    if (inst == nullptr || inst->task != task) continue;
    for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
      const fb_instance* dst = fb_iter_link(it)->dest;
      if (dst != nullptr && dst->task != task) ++crossing;
    }
  }
  return 10 + sizing_exsys_needs(task) + crossing;
}

uint8_t exsys_build_task_defs(exsys_task_def* defs) {
  uint8_t i = 0;
  for (fb_iter it = fb_tasks_begin(); !fb_tasks_end(&it) && i < exsys_max_tasks;
       it = fb_tasks_next(&it), ++i) {
    const fb_instance* inst = static_cast<const fb_instance*>(it.ptr);
    const uint32_t len = exsys_queue_length(i);
    defs[i].queue_length = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
    defs[i].prio_fn = fb_task_prio_fn(inst);
    defs[i].stack_size = 512;
    defs[i].cycle = inst->period;
    defs[i].cycle_80 = inst->period * 8u / 10u;
  }
  return i;
}

void exsys_start_from_program() {
  exsys_task_def defs[exsys_max_tasks]{};
  const uint8_t n = exsys_build_task_defs(defs);
  if (n != 0) exsys_start_tasks(n, defs);
}

void exsys_set_clock(exsys_clock_fn clock) { clock_fn.store(clock); }

uint32_t exsys_now() {
  exsys_clock_fn fn = clock_fn.load(std::memory_order_relaxed);
  return fn != nullptr ? fn() : clock_ms();
}

uint32_t exsys_drain_messages(uint8_t task) {
  task_record* t = started_task(task);
  if (t == nullptr) return 0;
  queue* q = t->q.load();
  if (q == nullptr) return 0;
  uint32_t handled = 0;
  exsys_message msg{};
  while (queue_get_fixed(q, &msg, 0) != 0) {
    handle_and_free(*t, msg);
    ++handled;
  }
  return handled;
}

void exsys_run_phase(uint8_t task) {
  task_record* t = started_task(task);
  if (t != nullptr) gathered_run_phase(*t);
}

bool exsys_take_message(uint8_t task, exsys_message* out) {
  task_record* t = started_task(task);
  queue* q = t != nullptr ? t->q.load() : nullptr;
  return q != nullptr && queue_get_fixed(q, out, 0) != 0;
}

void exsys_message_free(exsys_message* msg) {
  if (msg != nullptr) free_payload(msg);
}

uint32_t exsys_queue_count(uint8_t task) {
  task_record* t = started_task(task);
  queue* q = t != nullptr ? t->q.load() : nullptr;
  return q != nullptr ? queue_count(q) : 0;
}

bool exsys_get_task_view(uint8_t task, exsys_task_view* out) {
  task_record* t = started_task(task);
  if (t == nullptr || out == nullptr) return false;
  out->index = t->index;
  out->started = t->thread != nullptr;
  out->has_queue = t->q.load() != nullptr;
  out->cycle = t->cycle;
  out->run = t->run;
  out->pos = t->pos;
  out->trace_clock = t->trace_clock;
  out->last_stop = t->last_stop;
  out->step = t->step;
  out->break_id = t->break_id;
  out->saved_tag = t->saved_tag;
  return true;
}

void exsys_force_trace_mode(uint32_t mode) { trace_mode.store(mode); }

void exsys_set_trace_clock(uint8_t task, uint32_t ms) {
  task_record* t = started_task(task);
  if (t != nullptr) t->trace_clock = ms;
}
