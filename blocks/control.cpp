// Continuous control blocks: first-order lag, differentiator with lag, lead-lag and the
// integrator with limits. They share one run sequence: a time step from the millisecond clock,
// a run / hold / stop mode from two boolean inputs, and an explicit update in single
// precision. The explicit step is taken as it is while it is stable, overshoot included; it
// would diverge for a time step above twice the time constant (after a pause of the trace
// clock, for example), so the step ratio dt / T is limited to 2 (the differentiator's dt to
// 2 T). A result that is not finite is written with q_out_of_range and not kept as the block's
// state.
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

namespace {

enum class kind { pt1, dt1, lead_lag, integ };

// Where a type keeps its state: mode bits of word 1 and its state-word numbers (0: none).
struct layout {
  u32 running, held, stopped;
  u8 y_word, x_prev_word, time_word;
  u8 hold_in;  // input number of hold (0: none)
};

layout layout_of(kind k) {
  switch (k) {
    case kind::pt1: return {flag_a, flag_b, flag_c, 2, 0, 3, 3};
    case kind::dt1: return {flag_a, 0, flag_b, 3, 2, 4, 0};
    case kind::lead_lag: return {flag_a, flag_b, flag_c, 3, 2, 4, 3};
    case kind::integ: return {flag_a, flag_b, flag_c, 2, 0, 3, 3};
  }
  return {};
}

u32 mode_bits(const layout& l) { return l.running | l.held | l.stopped; }

void set_mode(fb_instance* inst, const layout& l, u32 mode) {
  u32 w = word(inst, 1);
  set_word(inst, 1, (w & ~mode_bits(l)) | mode);
}

// The boolean mode inputs: without a link run counts as true and hold as false, good.
value_cell mode_input(fb_instance* inst, u8 input, bool absent) {
  if (input == 0) return cell(vt_bool, 0, absent ? 1u : 0u);
  fb_link* l = in_link(inst, input);
  if (!l) return cell(vt_bool, 0, absent ? 1u : 0u);
  return read_link(l, vt_bool).c;
}

// The largest step ratio dt / T at which the explicit step does not diverge.
constexpr float max_step_ratio = 2.0f;
float stable_ratio(float r) { return r > max_step_ratio ? max_step_ratio : r; }

void control_exec(fb_instance* inst, u32 now, kind k) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  const layout l = layout_of(k);
  operand x = read_link(xl, vt_float);
  value_cell run = mode_input(inst, 2, true);
  value_cell hold = mode_input(inst, l.hold_in, false);
  operand p1{}, p2{}, t{};  // K and T, or MIN, MAX and T
  switch (k) {
    case kind::pt1:
    case kind::lead_lag:
      p1 = read(inst, 4, 1, vt_float);
      t = read(inst, 5, 2, vt_uint);
      break;
    case kind::dt1:
      p1 = read(inst, 3, 1, vt_float);
      t = read(inst, 4, 2, vt_uint);
      break;
    case kind::integ:
      p1 = read(inst, 4, 1, vt_float);
      p2 = read(inst, 5, 2, vt_float);
      t = read(inst, 6, 3, vt_uint);
      break;
  }
  if (first_run(inst)) set_mode(inst, l, l.stopped);
  // The time step: on the first run the period of the top-level ancestor, else the time
  // since the previous run; taken in every run, whatever the mode.
  u32 step = first_run(inst) ? fb_root_period(inst) : elapsed(now, word(inst, l.time_word));
  set_word(inst, l.time_word, now);
  float dt = static_cast<float>(step);
  if (run.quality != 0 || hold.quality != 0) return;

  // Mode transition; a block that leaves running still updates in this run.
  bool run_on = run.value != 0, hold_on = hold.value != 0;
  u32 mode = word(inst, 1) & mode_bits(l);
  bool was_running = (mode & l.running) != 0;
  u32 next = mode;
  bool reset = false;
  if (!run_on) {
    next = l.stopped;
  } else if (!hold_on || l.held == 0) {
    if (mode & l.stopped) reset = true;
    next = l.running;
  } else {
    next = l.held;
  }
  set_mode(inst, l, next);
  if (reset) {
    set_word(inst, l.y_word, float_bits(0.0f));
    if (l.x_prev_word) set_word(inst, l.x_prev_word, float_bits(0.0f));
  }
  if (!(next & l.running) && !was_running) return;

  if (t.c.value == 0) {
    write(inst, 1, cell(vt_float, q_internal_error, float_bits(0.0f)));
    return;
  }
  const float tf = static_cast<float>(t.c.value);
  const float xv = as_float(x.c.value);
  const float y = as_float(word(inst, l.y_word));
  const float xp = l.x_prev_word ? as_float(word(inst, l.x_prev_word)) : 0.0f;
  const float k1 = as_float(p1.c.value);
  float yn = 0.0f;
  switch (k) {
    case kind::pt1: {
      float d = stable_ratio(dt / tf);
      float e = k1 * xv - y;
      yn = d * e + y;
      break;
    }
    case kind::dt1: {
      const float longest = max_step_ratio * tf;
      float step = dt > longest ? longest : dt;
      float a = step * y;
      a = a / 1000.0f;
      float b = xv - xp;
      b = b * k1;
      b = b - a;
      b = b * 1000.0f;
      b = b / tf;
      yn = b + y;
      break;
    }
    case kind::lead_lag: {
      float a = 1000.0f * k1;
      float b = xv - xp;
      float c = xp - y;
      float d = stable_ratio(dt / tf);
      a = a / tf;
      d = d * c;
      a = a * b;
      d = d + y;
      yn = a + d;
      break;
    }
    case kind::integ: {
      float d = dt / tf;
      d = d * xv;
      d = d + y;
      float lo = as_float(p1.c.value), hi = as_float(p2.c.value);
      if (lo > d) d = lo;
      if (d > hi) d = hi;
      yn = d;
      break;
    }
  }
  if (!std::isfinite(yn)) {
    write(inst, 1, cell(vt_float, x.c.quality | q_out_of_range, float_bits(yn)));
    return;
  }
  if (l.x_prev_word) set_word(inst, l.x_prev_word, x.c.value);
  set_word(inst, l.y_word, float_bits(yn));
  write(inst, 1, cell(vt_float, x.c.quality, float_bits(yn)));
}

}  // namespace

FBM_MODULE(fb_pt1, fb_pt1_code, plain_rec, 3, 2)
FBM_MODULE(fb_dt1, fb_dt1_code, plain_rec, 4, 2)
FBM_MODULE(fb_lead_lag, fb_lead_lag_code, plain_rec, 4, 2)
FBM_MODULE(fb_integ, fb_integ_code, plain_rec, 3, 3)
namespace {
void fb_pt1_exec(fb_instance* inst, u32 now) { control_exec(inst, now, kind::pt1); }
void fb_dt1_exec(fb_instance* inst, u32 now) { control_exec(inst, now, kind::dt1); }
void fb_lead_lag_exec(fb_instance* inst, u32 now) { control_exec(inst, now, kind::lead_lag); }
void fb_integ_exec(fb_instance* inst, u32 now) { control_exec(inst, now, kind::integ); }
}  // namespace
