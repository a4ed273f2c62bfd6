// ExSys (exsys.h): the task records and their threads, each looping through a message phase
// and a pass; the message handling (tool requests, driver callbacks, cross-task writes) and the
// trace modes; the senders other threads post through, with the cross-task slots; and, last,
// the thread-less driving that tests and benchmarks use.
#include "engine/exsys.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <thread>
#include <vector>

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

std::atomic<uint8_t> exsys_last_type{0};

namespace {

// Longest single wait of a message phase, so that a stop is seen promptly whatever the cycle.
constexpr uint32_t stop_poll_ms = 50;
// Calls of a block's exec in a pass between two reads of the millisecond clock.
constexpr uint32_t clock_refresh_runs = 8;

// One top-level instance of a task with what a normal pass needs to test and run it, in one
// record: the pass reads these in a row instead of following the table to the instance, its
// descriptor and its state words.
struct run_entry {
  void (*exec)(fb_instance*, uint32_t);  // NULL: nothing to call
  fb_instance* inst;
  fb_state_word* word1;             // NULL: never due
  const fb_link_counts* in_counts;  // the counts of the instance's incoming links, consecutive
  const fb_param* params;
  uint16_t period;  // the instance's (fixed once it is created)
  uint8_t in_count;
  uint8_t param_count;
  bool change_driven;  // the exec call is left out when no source changed (see fb_is_change_driven)
};

// A task's run list: its top-level instances in table order. Built when the tasks are prepared
// and built again by the pass when the program has changed since (tests load several).
struct run_list {
  std::vector<run_entry> entries;
  std::vector<uint16_t> index;  // the table position of each entry, ascending
  uint32_t generation = 0;
  bool built = false;
};

struct task_record {
  uint8_t index = 0;
  thread_handle thread = nullptr;
  tick_timeout deadline{};
  uint32_t cycle = 0;
  uint32_t cycle_80 = 0;
  uint32_t run = 0;
  std::atomic<queue*> q{nullptr};
  uint16_t pos = 0;  // instance-table index where the next pass starts
  uint32_t trace_clock = 0;
  uint32_t last_stop = 0;
  uint32_t step = 0;
  uint16_t break_id = 0;
  uint8_t saved_tag = 0;
  // Task 0 only: set once the by-tag / by-time request of the current trace was handled, so
  // that the step passes never start from a half-switched mode.
  bool stepping = false;
  // Task 0 only: a run-to-block request has been taken and its pass has not ended. A next step
  // taken before it stays one step, even when the mode already says run to block.
  bool run_to_block = false;
  uint16_t stack_size = 0;
  int32_t (*prio_fn)() = nullptr;
  run_list runs;  // used only by the task's own normal passes
};

task_record tasks[exsys_max_tasks];
std::atomic<uint8_t> task_count{0};
std::atomic<uint32_t> trace_mode{exsys_trace_off};
std::atomic<exsys_clock_fn> clock_fn{nullptr};

struct sender_table {
  std::atomic<uint8_t (*)(uint8_t, uint8_t)> send_status{nullptr};
  std::atomic<uint8_t (*)(uint16_t, uint8_t, const value_cell*, uint8_t)> send_trace_value{nullptr};
  std::atomic<uint8_t (*)(uint16_t)> send_trace_block{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, uint8_t, const stored_value*)> send_param{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, uint8_t, uint16_t)> send_prep_con{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, const stored_value*, uint8_t)> send_forced_con{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t)> send_trace_paused{nullptr};
};
sender_table senders;

constexpr uint8_t no_tool = 128;

// True in a task thread while it runs the passes of the step and by-time modes: it alone
// executes blocks then, so it writes links of other tasks directly.
thread_local bool runs_every_task = false;

struct cross_write_payload {
  fb_link* link;
  value_cell cell;
};
static_assert(sizeof(cross_write_payload) == 16);

// The hand-over of one link into another task, made when the tasks are prepared: a kind-1
// message of type 51 whose record and payload live here, so that a pass allocates nothing.
// The payload holds the newest value written; while its message waits in the writer's queue,
// later writes only replace the value. Only the writer's task touches a slot: it writes it in
// its passes and applies it in its message phase (in the step modes task 0 writes those links
// directly and leaves the slots alone).
struct cross_slot {
  exsys_invoke_record rec;
  cross_write_payload payload;
  std::atomic<bool> queued{false};
};
cross_slot* cross_slots = nullptr;
uint32_t cross_slot_count = 0;

bool is_cross_slot_record(const void* rec) {
  const auto* p = static_cast<const uint8_t*>(rec);
  const auto* first = reinterpret_cast<const uint8_t*>(cross_slots);
  return cross_slots != nullptr && p >= first &&
         p < reinterpret_cast<const uint8_t*>(cross_slots + cross_slot_count);
}

void release_cross_slots() {
  const fb_link_table* t = fb_get_link_table();
  for (uint32_t i = 0; t->links != nullptr && i < t->capacity; ++i) t->links[i].hand_over = nullptr;
  delete[] cross_slots;
  cross_slots = nullptr;
  cross_slot_count = 0;
}

// One slot per link whose destination runs in another task than its source. Without memory
// for them the writes go through exsys_invoke.
void make_cross_slots() {
  release_cross_slots();
  const fb_link_table* t = fb_get_link_table();
  uint32_t n = 0;
  for (uint32_t i = 0; t->links != nullptr && i < t->capacity; ++i) {
    const fb_link& l = t->links[i];
    if (l.source != nullptr && l.dest != nullptr && l.source->task != l.dest->task) ++n;
  }
  if (n == 0) return;
  cross_slots = new (std::nothrow) cross_slot[n];
  if (cross_slots == nullptr) return;
  cross_slot_count = n;
  uint32_t k = 0;
  for (uint32_t i = 0; i < t->capacity; ++i) {
    fb_link& l = t->links[i];
    if (l.source == nullptr || l.dest == nullptr || l.source->task == l.dest->task) continue;
    cross_slot& slot = cross_slots[k++];
    slot.payload.link = &l;
    slot.payload.cell = fb_link_src(&l);
    slot.rec = exsys_invoke_record{exsys_pdt_cross_write, sizeof slot.payload, &slot.payload,
                                   exsys_apply_cross_write};
    l.hand_over = &slot;
  }
}

bool stopping() { return event_poll(&sys_stop_event) != 0; }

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

uint16_t table_size() {
  const fb_instance_table* t = fb_get_instance_capacity();
  return t != nullptr && t->entries != nullptr ? t->created : 0;
}
fb_instance* table_at(uint16_t i) { return fb_get_instance_capacity()->entries[i]; }
bool is_top_level(const fb_instance* inst) { return inst != nullptr && inst->parent == nullptr; }
uint8_t code_of(const fb_instance* inst) { return static_cast<uint8_t>(inst->desc->type_code & 0xFF); }

task_record* started_task(uint8_t i) {
  if (i >= task_count.load(std::memory_order_acquire)) return nullptr;
  return &tasks[i];
}

// Index of the first top-level instance with the block id, or -1.
int32_t top_level_index(uint16_t block_id) {
  fb_instance* inst = fb_find_instance(block_id, nullptr);
  if (inst == nullptr) return -1;
  return fb_find_instance_index(inst);
}

uint16_t link_id_of(const fb_link* link) { return link->cfg.link_id; }

void link_options(const fb_link* link, uint8_t* options, uint16_t* mask) {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  *options = link->cfg.options;
  *mask = link->cfg.mask;
}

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

bool put_message(queue* q, uint8_t kind, void* data) {
  exsys_message msg{};
  msg.kind = kind;
  msg.data = data;
  return q != nullptr && queue_put_fixed(q, &msg, 0) != 0;
}

void free_payload(exsys_message* msg) {
  if (msg->kind == exsys_msg_invoke && is_cross_slot_record(msg->data)) {
    // The slot's message has been handled or dropped: the next write queues it again.
    reinterpret_cast<cross_slot*>(msg->data)->queued.store(false, std::memory_order_relaxed);
    msg->data = nullptr;
    return;
  }
  if (msg->kind == exsys_msg_invoke && msg->data != nullptr) {
    auto* rec = static_cast<exsys_invoke_record*>(msg->data);
    std::free(rec->data);
  }
  std::free(msg->data);
  msg->data = nullptr;
}

uint8_t call_status(uint8_t tag, uint8_t status) {
  auto fn = senders.send_status.load();
  return fn ? fn(tag, status) : no_tool;
}

void report_all_step(uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    fb_instance* inst = table_at(i);
    if (is_top_level(inst)) fb_report_outputs(inst, exsys_report_step_value, true);
  }
}

// ---- message handling ---------------------------------------------------------------------

bool kind_needs_data(uint8_t kind) {
  switch (kind) {
    case exsys_msg_invoke:
    case exsys_msg_by_tag:
    case exsys_msg_by_time:
    case exsys_msg_prep_con:
    case exsys_msg_forced_con:
    case exsys_msg_tag_param:
    case exsys_msg_set_break:
    case exsys_msg_run_to_block: return true;
    default: return false;
  }
}

void begin_stepping(task_record& t, const exsys_message& msg, bool by_time) {
  if (t.index != 0) return;
  t.run = 1;
  position_at_break(t, true);
  std::memcpy(&t.step, msg.data, sizeof t.step);
  if (t.trace_clock == 0) {
    t.trace_clock = exsys_now();
    if (by_time) t.last_stop = t.trace_clock;
  }
  t.stepping = true;
  t.run_to_block = false;
}

void handle_message(task_record& t, exsys_message& msg) {
  if (kind_needs_data(msg.kind) && msg.data == nullptr) return;
  switch (msg.kind) {
    case exsys_msg_invoke: {
      auto* rec = static_cast<exsys_invoke_record*>(msg.data);
      exsys_last_type.store(rec->pre_data_type, std::memory_order_relaxed);
      if (rec->callback) rec->callback(t.index, rec->pre_data_type, rec->size, rec->data);
      break;
    }
    case exsys_msg_capture_on: exsys_set_task_capture(t.index, true); break;
    case exsys_msg_capture_off: exsys_set_task_capture(t.index, false); break;
    case exsys_msg_pause:
      t.saved_tag = 0;
      t.break_id = 0;
      t.run = 0;
      t.stepping = false;
      t.run_to_block = false;
      break;
    case exsys_msg_resume:
      t.saved_tag = 0;
      position_at_break(t, false);
      t.run = 1;
      t.stepping = false;
      t.run_to_block = false;
      break;
    case exsys_msg_by_tag: begin_stepping(t, msg, false); break;
    case exsys_msg_by_time: begin_stepping(t, msg, true); break;
    case exsys_msg_next_step:
      if (t.index == 0) t.run = 1;
      break;
    case exsys_msg_prep_con: {
      auto* p = static_cast<exsys_prep_con_msg*>(msg.data);
      if (p->set != 0) {
        fb_set_link_options(p->link, p->options, p->mask);
        call_status(p->tag, 0);
      } else if (auto fn = senders.send_prep_con.load()) {
        uint8_t options = 0;
        uint16_t mask = 0;
        link_options(p->link, &options, &mask);
        fn(p->tag, link_id_of(p->link), options, mask);
      }
      break;
    }
    case exsys_msg_forced_con: {
      auto* p = static_cast<exsys_forced_con_msg*>(msg.data);
      if (p->op == 1 || p->op == 2) {
        fb_force_link(p->link, p->op, &p->value);
        call_status(p->tag, 0);
      } else if (p->op == 0) {
        const value_cell seen = fb_link_seen(p->link);
        const bool forced = (fb_link_flags(p->link) & fb_link_forced) != 0;
        stored_value v{};
        v.type = seen.type;
        v.value = forced ? seen.value : 0;
        if (auto fn = senders.send_forced_con.load()) fn(p->tag, link_id_of(p->link), &v, forced ? 1 : 0);
      }
      break;
    }
    case exsys_msg_tag_param: {
      auto* p = static_cast<exsys_tag_param_msg*>(msg.data);
      if (p->op != 0) {
        fb_write_param(p->param, &p->value);
        call_status(p->tag, 0);
      } else if (auto fn = senders.send_param.load()) {
        const stored_value v = fb_param_value(p->param);
        fn(p->tag, p->param->owner->block_id, p->param->cfg.param_no, &v);
      }
      break;
    }
    case exsys_msg_set_break: {
      auto* p = static_cast<exsys_block_msg*>(msg.data);
      t.saved_tag = p->tag;
      t.break_id = p->block_id;
      break;
    }
    case exsys_msg_break_hit: {
      // A break only matters while the realtime trace is on; one that arrives after the tool
      // switched the trace off or to another mode pauses nobody.
      const uint32_t mode = trace_mode.load();
      if (mode != exsys_trace_realtime && mode != exsys_trace_paused) break;
      if (t.index != 0) {
        t.saved_tag = 0;
        t.break_id = 0;
        t.run = 0;
        break;
      }
      if (log_is_info()) log_printf("Trace mode is paused\n");
      if (auto fn = senders.send_trace_paused.load()) fn(t.saved_tag, t.break_id);
      t.saved_tag = 0;
      t.run = 0;
      uint32_t expected = exsys_trace_realtime;
      trace_mode.compare_exchange_strong(expected, exsys_trace_paused);
      break;
    }
    case exsys_msg_trace_off:
      t.saved_tag = 0;
      position_at_break(t, false);
      t.trace_clock = 0;
      t.run = 1;
      t.stepping = false;
      t.run_to_block = false;
      break;
    case exsys_msg_run_to_block: {
      if (t.index != 0) break;
      auto* p = static_cast<exsys_block_msg*>(msg.data);
      t.run = 1;
      t.saved_tag = p->tag;
      t.break_id = p->block_id;
      t.run_to_block = true;
      break;
    }
    default: break;  // wake-ups and unknown kinds
  }
}

void handle_and_free(task_record& t, exsys_message& msg) {
  handle_message(t, msg);
  free_payload(&msg);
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
    if (t.break_id == 0 || idx < 0 || code_of(table_at(static_cast<uint16_t>(idx))) == fb_task_code)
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
      const bool task_block = code_of(inst) == fb_task_code;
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
    if (queue_get_fixed(q, &msg, left) != 0) {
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

bool exsys_task0_runs_every_task() {
  switch (trace_mode.load()) {
    case exsys_trace_by_tag:
    case exsys_trace_by_time:
    case exsys_trace_paused:
    case exsys_trace_run_to_block: return true;
    default: return false;
  }
}

void exsys_install_hooks() {
  fb_set_hooks(exsys_post_cross_write, exsys_is_tracing);
  fb_set_trace_word(&trace_mode);  // exsys_is_tracing is trace_mode != 0
}

bool exsys_is_tracing() { return trace_mode.load(std::memory_order_relaxed) != exsys_trace_off; }

uint8_t exsys_get_trace_mode() { return static_cast<uint8_t>(trace_mode.load()); }

void exsys_set_task_capture(uint8_t task, bool on) {
  const uint16_t n = table_size();
  for (uint16_t i = 0; i < n; ++i) {
    fb_instance* inst = table_at(i);
    if (inst != nullptr && inst->task == task) fb_set_report(inst, on);
  }
}

namespace {
uint8_t report_value(uint16_t link_id, uint32_t flags, const value_cell* seen, uint8_t flag) {
  auto fn = senders.send_trace_value.load();
  if (fn == nullptr) return no_tool;
  return fn(link_id, (flags & 0x2u) ? 1 : 0, seen, flag);
}
}  // namespace

uint8_t exsys_report_realtime_value(fb_instance*, uint16_t link_id, uint32_t flags, const value_cell* seen) {
  return report_value(link_id, flags, seen, 0);
}

uint8_t exsys_report_step_value(fb_instance*, uint16_t link_id, uint32_t flags, const value_cell* seen) {
  return report_value(link_id, flags, seen, 1);
}

void exsys_set_tuning_senders(const exsys_tuning_senders* s) {
  const exsys_tuning_senders none{};
  if (s == nullptr) s = &none;
  senders.send_status.store(s->send_status);
  senders.send_trace_value.store(s->send_trace_value);
  senders.send_trace_block.store(s->send_trace_block);
  senders.send_param.store(s->send_param);
  senders.send_prep_con.store(s->send_prep_con);
  senders.send_forced_con.store(s->send_forced_con);
  senders.send_trace_paused.store(s->send_trace_paused);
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

// ---- senders ------------------------------------------------------------------------------

void exsys_send_message(uint8_t kind, const void* data, uint32_t size) {
  if (stopping()) return;
  const uint8_t count = task_count.load(std::memory_order_acquire);
  for (uint8_t i = 0; i < count; ++i) {
    queue* q = tasks[i].q.load(std::memory_order_acquire);
    if (q == nullptr) continue;
    void* copy = nullptr;
    if (size != 0 && data != nullptr) {
      copy = std::malloc(size);
      if (copy != nullptr) std::memcpy(copy, data, size);
    }
    if (!put_message(q, kind, copy)) {
      std::free(copy);
      if (log_is_error()) log_printf("exsys_send_message: Queue for ExSys task%d is full\n", i);
    }
  }
}

void exsys_send_capture_on() { exsys_send_message(exsys_msg_capture_on, nullptr, 0); }

namespace {
uint8_t request_target(uint8_t own_task);

void log_queue_full(int task) {
  if (log_is_error())
    log_printf("exsys_invoke, pre_data_type = %d : Queue for ExSys task%d is full\n", exsys_last_type.load(),
               task);
}
}  // namespace

void exsys_invoke(uint8_t task, uint8_t pre_data_type, uint32_t size, const void* data,
                  exsys_callback callback) {
  if (callback == nullptr || stopping()) return;
  // While task 0 runs every task's blocks, driver events for any task go to it alone.
  if (pre_data_type != exsys_pdt_cross_write) task = request_target(task);
  const uint8_t count = task_count.load(std::memory_order_acquire);
  for (uint8_t i = 0; i < count; ++i) {
    if (task != exsys_all_tasks && task != i) continue;
    queue* q = tasks[i].q.load(std::memory_order_acquire);
    if (q == nullptr) continue;
    auto* rec = static_cast<exsys_invoke_record*>(std::malloc(sizeof(exsys_invoke_record)));
    void* copy = size != 0 ? std::malloc(size) : nullptr;
    if (rec == nullptr || (size != 0 && copy == nullptr)) {
      std::free(rec);
      std::free(copy);
      if (log_is_error()) log_printf("Error allocate memory\n");
      continue;
    }
    if (size != 0) {
      if (data != nullptr)
        std::memcpy(copy, data, size);
      else
        std::memset(copy, 0, size);
    }
    rec->pre_data_type = pre_data_type;
    rec->size = size;
    rec->data = copy;
    rec->callback = callback;
    if (!put_message(q, exsys_msg_invoke, rec)) {
      std::free(copy);
      std::free(rec);
      log_queue_full(i);
    }
  }
}

void exsys_post_cross_write(uint8_t task, fb_link* link, const value_cell* cell) {
  if (link == nullptr || cell == nullptr) return;
  if (runs_every_task) {
    fb_write_link(link, cell);
    return;
  }
  if (auto* slot = static_cast<cross_slot*>(link->hand_over)) {
    // The newest value handed over: the one still waiting, or the one the link last got.
    const bool waiting = slot->queued.load(std::memory_order_relaxed);
    const value_cell newest = waiting ? slot->payload.cell : fb_link_src(link);
    if (value_pack(cell) == value_pack(&newest)) return;  // unchanged: nothing to send
    slot->payload.cell = *cell;
    if (waiting || stopping()) return;
    task_record* t = started_task(task);
    queue* q = t != nullptr ? t->q.load(std::memory_order_acquire) : nullptr;
    if (q == nullptr) return;
    slot->queued.store(true, std::memory_order_relaxed);
    if (!put_message(q, exsys_msg_invoke, &slot->rec)) {
      slot->queued.store(false, std::memory_order_relaxed);
      log_queue_full(task);
    }
    return;
  }
  cross_write_payload p{};
  p.link = link;
  p.cell = *cell;
  exsys_invoke(task, exsys_pdt_cross_write, sizeof p, &p, exsys_apply_cross_write);
}

int8_t exsys_apply_cross_write(uint8_t, uint8_t pre_data_type, uint32_t size, void* data) {
  if (data == nullptr) return -1;
  if (pre_data_type != exsys_pdt_cross_write || size < sizeof(cross_write_payload)) return 0;
  cross_write_payload p;
  std::memcpy(&p, data, sizeof p);
  fb_write_link(p.link, &p.cell);
  return 0;
}

namespace {

// The task that applies a request of the tool: task 0 while it runs every task's blocks, else
// the task of the block concerned.
uint8_t request_target(uint8_t own_task) { return exsys_task0_runs_every_task() ? 0 : own_task; }

int8_t post_request(uint8_t kind, void* payload, uint8_t own_task, const char* who) {
  const uint8_t target = request_target(own_task);
  task_record* t = started_task(target);
  queue* q = t != nullptr ? t->q.load(std::memory_order_acquire) : nullptr;
  if (q == nullptr) {
    std::free(payload);
    return exsys_st_not_queued;
  }
  if (!put_message(q, kind, payload)) {
    std::free(payload);
    if (log_is_error()) log_printf("%s: Queue for ExSys task%d is full\n", who, target);
    return exsys_st_not_queued;
  }
  return exsys_ok;
}

template <typename T>
T* alloc_payload() {
  void* p = std::calloc(1, sizeof(T));
  return static_cast<T*>(p);
}

}  // namespace

int8_t exsys_set_prep_con(uint8_t tag, uint16_t link_id, uint8_t set, uint8_t options, uint16_t mask) {
  if (stopping()) return exsys_st_stopping;
  fb_link* link = fb_find_link_by_id(link_id);
  if (link == nullptr) return exsys_st_no_link;
  options &= 1;
  if (set != 0) {
    uint8_t cur_options = 0;
    uint16_t cur_mask = 0;
    link_options(link, &cur_options, &cur_mask);
    if (options == cur_options && mask == cur_mask) return exsys_st_same_options;
  }
  auto* p = alloc_payload<exsys_prep_con_msg>();
  if (p == nullptr) return exsys_st_no_memory;
  p->tag = tag;
  p->link = link;
  p->set = set;
  p->options = options;
  p->mask = mask;
  return post_request(exsys_msg_prep_con, p, link->source->task, "exsys_set_prep_con");
}

int8_t exsys_ctrl_forced_con(uint8_t tag, uint16_t link_id, uint8_t op, const stored_value* value) {
  if (stopping()) return exsys_st_stopping;
  fb_link* link = fb_find_link_by_id(link_id);
  if (link == nullptr) return exsys_st_no_link;
  if (op > 2) return exsys_st_bad_request;
  if (op == 1 && (value == nullptr || value->type > vt_any)) return exsys_st_bad_request;
  auto* p = alloc_payload<exsys_forced_con_msg>();
  if (p == nullptr) return exsys_st_no_memory;
  p->tag = tag;
  p->link = link;
  p->op = op;
  if (value != nullptr) p->value = *value;
  return post_request(exsys_msg_forced_con, p, link->source->task, "exsys_ctrl_forced_con");
}

int8_t exsys_ctrl_tag_param(uint8_t tag, uint16_t block_id, uint8_t param_no, uint8_t op,
                            const stored_value* value) {
  if (stopping()) return exsys_st_stopping;
  fb_instance* inst = fb_find_instance(block_id, nullptr);
  if (inst == nullptr) return exsys_st_no_block;
  fb_iter it{};
  fb_find_param(&it, inst, param_no);
  if (it.ptr == nullptr) return exsys_st_no_param;
  if (op != 0 && (value == nullptr || value->type > vt_any)) return exsys_st_bad_request;
  auto* p = alloc_payload<exsys_tag_param_msg>();
  if (p == nullptr) return exsys_st_no_memory;
  p->tag = tag;
  p->param = static_cast<fb_param*>(it.ptr);
  p->op = op;
  if (value != nullptr) p->value = *value;
  return post_request(exsys_msg_tag_param, p, inst->task, "exsys_ctrl_tag_param");
}

namespace {
bool program_has_steppable_block() {
  const uint16_t n = table_size();
  for (uint16_t i = 0; i < n; ++i) {
    const fb_instance* inst = table_at(i);
    if (inst != nullptr && code_of(inst) != fb_task_code) return true;
  }
  return false;
}
void info(const char* text) {
  if (log_is_info()) log_printf("%s", text);
}
}  // namespace

int8_t exsys_ctrl_trace(uint8_t tag, uint32_t op, uint32_t arg) {
  const uint32_t mode = trace_mode.load();
  switch (op) {
    case 0:  // off
      if (mode == exsys_trace_off) return exsys_ok;
      // The mode changes before the tasks are told, so none resumes into a step mode.
      trace_mode.store(exsys_trace_off);
      exsys_send_message(exsys_msg_capture_off, nullptr, 0);
      exsys_send_message(exsys_msg_trace_off, nullptr, 0);
      info("Trace mode is off\n");
      return exsys_ok;
    case 1:  // realtime
      if (mode == exsys_trace_realtime) return exsys_st_mode_conflict;
      info("Trace mode realtime is on\n");
      trace_mode.store(exsys_trace_realtime);
      exsys_send_message(exsys_msg_capture_on, nullptr, 0);
      exsys_send_message(exsys_msg_resume, nullptr, 0);
      return exsys_ok;
    case 2:  // by time
      if (mode != exsys_trace_off && mode != exsys_trace_paused) return exsys_st_mode_conflict;
      if (log_is_info()) log_printf("Trace mode by time is on with step %d msec\n", static_cast<int>(arg));
      // The mode first: a task that takes the pause already routes and runs by the new mode.
      trace_mode.store(exsys_trace_by_time);
      exsys_send_message(exsys_msg_pause, nullptr, 0);
      exsys_send_message(exsys_msg_capture_on, nullptr, 0);
      exsys_send_message(exsys_msg_by_time, &arg, sizeof arg);
      return exsys_ok;
    case 3:  // by tag
      if (!program_has_steppable_block()) return exsys_st_nothing_to_step;
      if (mode != exsys_trace_off && mode != exsys_trace_paused) return exsys_st_mode_conflict;
      info("Trace mode by tag is on\n");
      trace_mode.store(exsys_trace_by_tag);
      exsys_send_message(exsys_msg_pause, nullptr, 0);
      exsys_send_message(exsys_msg_capture_on, nullptr, 0);
      exsys_send_message(exsys_msg_by_tag, &arg, sizeof arg);
      return exsys_ok;
    case 4:  // next step
      if (mode != exsys_trace_by_tag && mode != exsys_trace_by_time) return exsys_st_not_stepping;
      exsys_send_message(exsys_msg_next_step, nullptr, 0);
      info("Trace to next step\n");
      return exsys_ok;
    case 5: {  // break at block
      if (mode != exsys_trace_realtime) return exsys_st_not_realtime;
      exsys_block_msg b{tag, static_cast<uint16_t>(arg)};
      exsys_send_message(exsys_msg_set_break, &b, sizeof b);
      return exsys_ok;
    }
    case 6: {  // run to block
      if (mode != exsys_trace_by_tag) return exsys_st_not_stepping;
      uint32_t expected = exsys_trace_by_tag;
      if (!trace_mode.compare_exchange_strong(expected, exsys_trace_run_to_block))
        return exsys_st_not_stepping;
      exsys_block_msg b{tag, static_cast<uint16_t>(arg)};
      exsys_send_message(exsys_msg_run_to_block, &b, sizeof b);
      return exsys_ok;
    }
    default: return exsys_ok;
  }
}

// ---- driving without threads --------------------------------------------------------------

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
