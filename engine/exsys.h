// ExSys tasks: the cyclic threads that run the program's top-level block instances, their
// message queues (the only way other threads act on blocks), the trace modes of the
// development tool and the senders through which drivers and the tuning link post work.
// Threads: each task thread runs only its own record; the senders and exsys_ctrl_trace run in
// foreign threads (socket event thread, serial receive thread, other tasks) and never wait.
// Locks: none around instances or links; each queue has its own mutex; the trace mode is
// atomic; the task table changes only in exsys_start_tasks / exsys_stop_tasks.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/value.h"

struct fb_instance;
struct fb_link;

constexpr uint8_t exsys_max_tasks = 10;
constexpr uint8_t exsys_all_tasks = 0xFF;

// Message kinds of a task queue.
enum exsys_msg_kind : uint8_t {
  exsys_msg_wake = 0,  // no payload: wakes a task's message wait at stop
  exsys_msg_invoke = 1,
  exsys_msg_capture_on = 7,
  exsys_msg_capture_off = 8,
  exsys_msg_pause = 9,
  exsys_msg_resume = 10,
  exsys_msg_by_tag = 11,
  exsys_msg_by_time = 12,
  exsys_msg_next_step = 13,
  exsys_msg_prep_con = 14,
  exsys_msg_forced_con = 15,
  exsys_msg_tag_param = 16,
  exsys_msg_set_break = 17,
  exsys_msg_break_hit = 18,
  exsys_msg_trace_off = 19,
  exsys_msg_run_to_block = 20,
};

// The 16-byte queue element; data is owned by the receiving task once queued.
struct exsys_message {
  uint8_t kind;
  void* data;
};
static_assert(sizeof(exsys_message) == 16);

// Runs in the thread of the task it was sent to; data is a private copy valid during the call.
using exsys_callback = int8_t (*)(uint8_t task, uint8_t pre_data_type, uint32_t size, void* data);

struct exsys_invoke_record {
  uint8_t pre_data_type;
  uint32_t size;
  void* data;
  exsys_callback callback;
};

// pre_data_type codes of invoke messages. The engine's own kinds stay below
// exsys_pdt_driver_first; the driver modules define theirs in their own headers, each within
// exsys_pdt_driver_first..exsys_pdt_driver_last (the engine passes them to the callback untouched).
enum exsys_pre_data_type : uint8_t {
  exsys_pdt_cross_write = 51,
};
constexpr uint8_t exsys_pdt_driver_first = 100;
constexpr uint8_t exsys_pdt_driver_last = 254;

// Payloads of the tool's requests (kinds 11/12 carry a uint32_t, 17/20 exsys_block_msg).
struct exsys_prep_con_msg {
  uint8_t tag;
  fb_link* link;
  uint8_t set;  // 0 read, else write
  uint8_t options;
  uint16_t mask;
};
struct exsys_forced_con_msg {
  uint8_t tag;
  fb_link* link;
  uint8_t op;  // 0 read, 1 force, 2 release
  stored_value value;
};
struct fb_param;
struct exsys_tag_param_msg {
  uint8_t tag;
  fb_param* param;
  uint8_t op;  // 0 read, else write
  stored_value value;
};
struct exsys_block_msg {
  uint8_t tag;
  uint16_t block_id;
};

// Trace modes.
enum exsys_trace_mode : uint32_t {
  exsys_trace_off = 0,
  exsys_trace_by_tag = 1,
  exsys_trace_by_time = 2,
  exsys_trace_realtime = 3,
  exsys_trace_paused = 4,
  exsys_trace_run_to_block = 5,
};

// Status codes of the senders and of exsys_ctrl_trace.
enum exsys_status : int8_t {
  exsys_ok = 0,
  exsys_st_same_options = 16,
  exsys_st_no_block = 21,
  exsys_st_no_link = 22,
  exsys_st_no_param = 23,
  exsys_st_not_queued = 24,
  exsys_st_not_stepping = 27,
  exsys_st_mode_conflict = 28,
  exsys_st_stopping = 36,
  exsys_st_not_realtime = 39,
  exsys_st_nothing_to_step = 40,
  exsys_st_bad_request = 41,  // a forced-link op other than 0-2, or a value type above 4
  exsys_st_no_memory = -3,
};

// Start-up description of one task.
struct exsys_task_def {
  uint16_t queue_length;
  int32_t (*prio_fn)();
  uint16_t stack_size;
  uint32_t cycle;
  uint32_t cycle_80;
};

// Notifications and replies to the development tool. The tuning layer installs its builders;
// a missing entry behaves as "no tool connected" (result 128). Called from task threads.
struct exsys_tuning_senders {
  uint8_t (*send_status)(uint8_t tag, uint8_t status);
  uint8_t (*send_trace_value)(uint16_t link_id, uint8_t forced, const value_cell* cell, uint8_t flag);
  uint8_t (*send_trace_block)(uint16_t block_id);
  uint8_t (*send_param)(uint8_t tag, uint16_t block_id, uint8_t param_no, const stored_value* value);
  uint8_t (*send_prep_con)(uint8_t tag, uint16_t link_id, uint8_t options, uint16_t mask);
  uint8_t (*send_forced_con)(uint8_t tag, uint16_t link_id, const stored_value* value, uint8_t forced);
  uint8_t (*send_trace_paused)(uint8_t tag, uint16_t block_id);
};
void exsys_set_tuning_senders(const exsys_tuning_senders* senders);  // NULL removes them

// Tasks.
void exsys_start_tasks(uint8_t n, const exsys_task_def* defs);
void exsys_stop_tasks();
void exsys_install_hooks();
bool exsys_is_tracing();
uint8_t exsys_get_trace_mode();
// True while task 0 runs every task's blocks (or everything is paused): requests of the tool
// and driver events then go to task 0.
bool exsys_task0_runs_every_task();
void exsys_set_task_capture(uint8_t task, bool on);
uint8_t exsys_report_realtime_value(fb_instance* parent, uint16_t link_id, uint32_t flags,
                                    const value_cell* seen);
uint8_t exsys_report_step_value(fb_instance* parent, uint16_t link_id, uint32_t flags,
                                const value_cell* seen);
uint32_t exsys_task(void* record);
uint8_t exsys_task_count();
// True while the task's own thread waits for its queue and nothing waits in it (not while it
// runs a pass or a message, not while task 0 runs every task, not for a task without a thread).
// A driver may then serve a read of its block's data in its own thread, under its own lock: the
// task would answer it with the same data. Only a hint: the task may wake the moment after.
bool exsys_task_idle(uint8_t task);
// The pre_data_type of the invoke message most recently handled by any task (for log lines).
extern std::atomic<uint8_t> exsys_last_type;

// Queue length of a task: 10, one per block that receives driver messages, and one per link
// that leaves the task's blocks into another task (each has at most one message waiting).
uint32_t exsys_queue_length(uint8_t task);

// Fills defs (room for exsys_max_tasks) from the task-definition blocks of the loaded program,
// in creation order; returns how many (at most exsys_max_tasks).
uint8_t exsys_build_task_defs(exsys_task_def* defs);
// exsys_build_task_defs, then exsys_start_tasks; no task-definition block starts nothing.
void exsys_start_from_program();

// Senders.
void exsys_send_message(uint8_t kind, const void* data, uint32_t size);
void exsys_send_capture_on();
void exsys_invoke(uint8_t task, uint8_t pre_data_type, uint32_t size, const void* data,
                  exsys_callback callback);
// The cross-task hook: the newest value of the link goes into the link's own message slot,
// made with the tasks (no allocation); the slot's message is queued to the writer's task
// unless it waits there already; a value equal to the newest one handed over is not sent.
void exsys_post_cross_write(uint8_t task, fb_link* link, const value_cell* cell);
int8_t exsys_apply_cross_write(uint8_t task, uint8_t pre_data_type, uint32_t size, void* data);
int8_t exsys_set_prep_con(uint8_t tag, uint16_t link_id, uint8_t set, uint8_t options, uint16_t mask);
int8_t exsys_ctrl_forced_con(uint8_t tag, uint16_t link_id, uint8_t op, const stored_value* value);
int8_t exsys_ctrl_tag_param(uint8_t tag, uint16_t block_id, uint8_t param_no, uint8_t op,
                            const stored_value* value);
int8_t exsys_ctrl_trace(uint8_t tag, uint32_t op, uint32_t arg);

// The thread-less driving that tests and benchmarks use is declared in engine/exsys_testing.h.
