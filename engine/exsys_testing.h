// ExSys driving without threads, for tests and benchmarks: the tasks' records and queues made
// without their threads, their messages handled and their passes run one at a time from the
// caller's thread, a simulated clock, and a view into the records.
// Threads: the caller's only; none of these is for tasks whose threads run (exsys_start_tasks).
// Locks: none beyond each queue's own mutex.
#pragma once

#include <cstdint>

#include "engine/exsys.h"

// Driving tasks without their threads (tests, benchmarks) and looking into them; the view is
// for tasks that are not running.
using exsys_clock_fn = uint32_t (*)();
void exsys_set_clock(exsys_clock_fn clock);  // NULL: the millisecond clock
// Creates the task records and queues (and the message slots of the links into other tasks)
// as exsys_start_tasks does, without threads.
void exsys_prepare_tasks(uint8_t n, const exsys_task_def* defs);
// Handles every queued message of a task without waiting; returns how many.
uint32_t exsys_drain_messages(uint8_t task);
// One run phase of a task (the pass its trace mode selects).
void exsys_run_phase(uint8_t task);
// Takes one message off a task's queue without handling it (false when empty);
// exsys_message_free releases its payload as the task would.
bool exsys_take_message(uint8_t task, exsys_message* out);
void exsys_message_free(exsys_message* msg);
uint32_t exsys_queue_count(uint8_t task);

struct exsys_task_view {
  uint8_t index;
  bool started;
  bool has_queue;
  uint32_t cycle;
  uint32_t run;
  uint16_t pos;  // index into the instance table
  uint32_t trace_clock;
  uint32_t last_stop;
  uint32_t step;
  uint16_t break_id;
  uint8_t saved_tag;
};
bool exsys_get_task_view(uint8_t task, exsys_task_view* out);
// Puts trace_clock of a task (tests of the step modes start from a known simulated time).
void exsys_set_trace_clock(uint8_t task, uint32_t ms);
// Puts the trace mode directly (tests that start from a given mode).
void exsys_force_trace_mode(uint32_t mode);
// Drops every task record (queues closed) and clears the trace mode; for tests.
void exsys_reset();
