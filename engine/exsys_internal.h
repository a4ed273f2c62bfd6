// What the ExSys files (exsys.cpp, exsys_messages.cpp, exsys_trace.cpp) share and nobody else
// uses: the task record, the task table, the trace mode, the tool's sender table and the helpers
// that more than one of them calls.
// Threads: as engine/exsys.h; a task record is touched only by its own task thread (and, in the
// step modes, by task 0), the senders read the table and the queues from foreign threads.
// Locks: none; the table, the trace mode and the senders are atomics, each queue has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/exsys.h"
#include "engine/exsys_testing.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"
#include "platform/queue.h"
#include "platform/thread.h"
#include "platform/time.h"

// The clock the passes run on: the one exsys_set_clock put, else the millisecond clock.
uint32_t exsys_now();

namespace exsys_internal {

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
  // Set by the task's thread while it waits for its queue (exsys_task_idle).
  std::atomic<bool> waiting{false};
};

extern task_record tasks[exsys_max_tasks];
extern std::atomic<uint8_t> task_count;
extern std::atomic<uint32_t> trace_mode;
extern std::atomic<exsys_clock_fn> clock_fn;

struct sender_table {
  std::atomic<uint8_t (*)(uint8_t, uint8_t)> send_status{nullptr};
  std::atomic<uint8_t (*)(uint16_t, uint8_t, const value_cell*, uint8_t)> send_trace_value{nullptr};
  std::atomic<uint8_t (*)(uint16_t)> send_trace_block{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, uint8_t, const stored_value*)> send_param{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, uint8_t, uint16_t)> send_prep_con{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t, const stored_value*, uint8_t)> send_forced_con{nullptr};
  std::atomic<uint8_t (*)(uint8_t, uint16_t)> send_trace_paused{nullptr};
};
extern sender_table senders;

constexpr uint8_t no_tool = 128;

// True in a task thread while it runs the passes of the step and by-time modes: it alone
// executes blocks then, so it writes links of other tasks directly.
extern thread_local bool runs_every_task;

inline bool stopping() { return event_poll(&sys_stop_event) != 0; }

inline uint16_t table_size() {
  const fb_instance_table* t = fb_get_instance_capacity();
  return t != nullptr && t->entries != nullptr ? t->created : 0;
}
inline fb_instance* table_at(uint16_t i) { return fb_get_instance_capacity()->entries[i]; }

// exsys.cpp
task_record* started_task(uint8_t i);
void position_at_break(task_record& t, bool any_task);

// exsys_messages.cpp
void release_cross_slots();
void make_cross_slots();
bool put_message(queue* q, uint8_t kind, void* data);
void free_payload(exsys_message* msg);
void handle_and_free(task_record& t, exsys_message& msg);

}  // namespace exsys_internal
