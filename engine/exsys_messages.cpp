// ExSys messages: what a task does with each message of its queue (tool requests, driver
// callbacks, cross-task writes), the senders through which other threads post work to the
// tasks, the cross-task slots that carry the newest value of a link into another task without
// allocation, and the notifications to the development tool.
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

std::atomic<uint8_t> exsys_last_type{0};

using namespace exsys_internal;

namespace exsys_internal {

sender_table senders;

// True in a task thread while it runs the passes of the step and by-time modes: it alone
// executes blocks then, so it writes links of other tasks directly.
thread_local bool runs_every_task = false;

namespace {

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

}  // namespace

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

namespace {

uint16_t link_id_of(const fb_link* link) { return link->cfg.link_id; }

void link_options(const fb_link* link, uint8_t* options, uint16_t* mask) {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  *options = link->cfg.options;
  *mask = link->cfg.mask;
}

}  // namespace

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

namespace {

uint8_t call_status(uint8_t tag, uint8_t status) {
  auto fn = senders.send_status.load();
  return fn ? fn(tag, status) : no_tool;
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

}  // namespace

void handle_and_free(task_record& t, exsys_message& msg) {
  handle_message(t, msg);
  free_payload(&msg);
}

}  // namespace exsys_internal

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
