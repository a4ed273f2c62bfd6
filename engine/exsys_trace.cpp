// ExSys trace control: the trace modes the development tool switches (off, realtime, by time,
// by tag, next step, break at a block, run to a block), told to the tasks as messages, and the
// questions other modules ask about the mode.
#include "engine/exsys.h"

#include <atomic>
#include <cstdint>

#include "engine/exsys_internal.h"
#include "engine/instance.h"
#include "engine/task_block.h"
#include "platform/log.h"

using namespace exsys_internal;

bool exsys_task0_runs_every_task() {
  switch (trace_mode.load()) {
    case exsys_trace_by_tag:
    case exsys_trace_by_time:
    case exsys_trace_paused:
    case exsys_trace_run_to_block: return true;
    default: return false;
  }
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
bool program_has_steppable_block() {
  const uint16_t n = table_size();
  for (uint16_t i = 0; i < n; ++i) {
    const fb_instance* inst = table_at(i);
    if (inst != nullptr && fb_type_code(inst) != fb_task_code) return true;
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
