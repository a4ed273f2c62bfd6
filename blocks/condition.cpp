// Signal conditioning blocks: the deadband filter, the characteristic curve through up to
// sixteen points, and the sample and hold (sample on a rising edge, or track and hold).
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

// ---- fb_deadband 0x30 -----------------------------------------------------------------------
FBM_MODULE(fb_deadband, fb_deadband_code, plain_rec, 2, 1)
namespace {
void fb_deadband_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  operand x = read_link(xl, vt_float);
  operand b = read(inst, 2, 1, vt_float);
  bool first = first_run(inst);
  if (!x.changed && !b.changed && !first) return;
  float v = as_float(x.c.value), band = as_float(b.c.value);
  float last = as_float(word(inst, 2));
  // A last value that is not a number (a NaN passed on before) would block every later
  // comparison for good: the next value is passed on instead.
  bool pass = first || std::isnan(last) || v <= last - band || v >= last + band;
  if (!pass) return;
  set_word(inst, 2, x.c.value);
  write(inst, 1, cell(vt_float, x.c.quality, x.c.value));
}
}  // namespace

// ---- fb_curve16 0x2b ------------------------------------------------------------------------
FBM_MODULE(fb_curve16, fb_curve16_code, plain_rec, 1, 32)
namespace {
void fb_curve16_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  float p[32];
  bool changed = false;
  for (u8 i = 0; i < 32; ++i) {
    operand c = read(inst, u8(i + 2), u8(i + 1), vt_float);
    changed = changed || c.changed;
    p[i] = as_float(c.c.value);
  }
  operand x = read_link(xl, vt_float);
  if (!x.changed && !changed) return;
  float v = as_float(x.c.value);
  float y = p[1];
  for (int k = 0; k < 15; ++k) {
    float xk = p[2 * k], yk = p[2 * k + 1], xn = p[2 * k + 2], yn = p[2 * k + 3];
    if (xk >= v) break;
    if (xk < v && v <= xn) {
      float d = yn - yk;
      d = d * (v - xk);
      d = d / (xn - xk);
      y = d + yk;
      break;
    }
    if (xk > xn) break;
    if (v > xn) {
      y = yn;
      continue;
    }
    break;  // a coordinate that is not a number ends the curve
  }
  if (std::isnan(y)) {
    write(inst, 1, cell(vt_float, x.c.quality | q_internal_error, float_bits(0.0f)));
    return;
  }
  write(inst, 1, cell(vt_float, x.c.quality, float_bits(y)));
}
}  // namespace

// ---- fb_sample_hold 0x1a --------------------------------------------------------------------
FBM_MODULE(fb_sample_hold, fb_sample_hold_code, cfg_rec, 3, 0)
namespace {
constexpr u32 armed = flag_a;
constexpr u32 holding = flag_b;

void take_sample(fb_instance* inst, const value_cell& x) {
  set_word(inst, 2, x.value);
  set_word(inst, 3, x.quality);
}

value_cell held(fb_instance* inst, const value_cell& x) {
  return cell(x.type, static_cast<u16>(word(inst, 3)), word(inst, 2));
}

void fb_sample_hold_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  fb_link* cl = in_link(inst, 2);
  if (!xl || !cl) return;
  u8 mode = rec<cfg_rec>(inst)->cfg;
  if (mode > 1) return;
  bool first = first_run(inst);
  value_cell x = seen(xl);
  operand ctl = read_link(cl, vt_bool);
  bool on = ctl.c.value != 0;
  if (ctl.changed || first) {
    if (mode == 0) {
      if (ctl.c.quality == 0 && !on) {
        set_flag(inst, armed, true);
        set_flag(inst, holding, false);
      } else if (ctl.c.quality == 0 && on && flag(inst, armed)) {
        set_flag(inst, armed, false);
        set_flag(inst, holding, true);
        take_sample(inst, x);
        write(inst, 1, x);
      }
    } else if (on) {
      if (!flag(inst, holding)) {
        set_flag(inst, holding, true);
        if (!first) {
          take_sample(inst, x);
          write(inst, 1, x);
        }
      }
    } else {
      set_flag(inst, holding, false);
      write(inst, 1, x);
    }
  }
  if (take_changed(xl)) {
    if (mode == 0 || flag(inst, holding))
      write(inst, 1, held(inst, x));
    else
      write(inst, 1, x);
  }
}
}  // namespace
