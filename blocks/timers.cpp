// Timer and generator blocks: on-delay / off-delay timer, pulse generator (single pulse or
// pulse train), sine generator and pulse counter. Durations are taken from start times kept
// in state word 2, so the wrap of the millisecond clock does not disturb a running timing.
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

// ---- fb_ton_tof 0x0a ------------------------------------------------------------------------
FBM_MODULE(fb_ton_tof, fb_ton_tof_code, cfg_rec, 2, 1)
namespace {
// Each exec reads its operands, turns changes of them into flag and word updates, and then tests
// the time or count that those hold. State lives in the instance between runs: flags say which
// phase a block is in, and word 2 holds the start time of that phase or, in the counter, the
// count. A run that lacks a required link or source returns before touching any state. Bad quality
// on a control input neither starts nor stops anything, so a running phase continues.
constexpr u32 timing = flag_a;

// Bit 0 of cfg selects the on-delay. With t = 500 and s rising at 1000, word 2 becomes 1000 and
// the output turns true in the first run at 1500 or later. An off-delay sets the output true at
// once with s and clears it 500 ms after s falls.
void fb_ton_tof_exec(fb_instance* inst, u32 now) {
  fb_link* sl = in_link(inst, 1);
  if (!sl || !has_source(inst, 2, 1)) return;
  operand s = read_link(sl, vt_bool);
  operand t = read(inst, 2, 1, vt_uint);
  bool on_delay = (rec<cfg_rec>(inst)->cfg & 1u) != 0;
  u16 q = t.c.quality;
  bool first = first_run(inst);
  // A changed t also enters here, so with s still at its starting level the timing begins again
  // from now, even after it had run out.
  if ((s.changed || t.changed || first) && s.c.quality == 0) {
    bool level = s.c.value != 0;
    // The level that starts a timing: true for an on-delay, false for an off-delay.
    if (level == on_delay) {
      set_flag(inst, timing, true);
      set_word(inst, 2, now);
      // Only the first run writes here; later the output must keep its old value while the delay
      // runs.
      if (first) write(inst, 1, cell(vt_bool, q, 0));
    } else {
      set_flag(inst, timing, false);
      set_word(inst, 2, 0);
      write(inst, 1, cell(vt_bool, q, on_delay ? 0u : 1u));
    }
  }
  // Tested in the starting run too, so t = 0 switches the output without waiting for another run.
  if (flag(inst, timing) && elapsed(now, word(inst, 2)) >= t.c.value) {
    set_flag(inst, timing, false);
    set_word(inst, 2, 0);
    write(inst, 1, cell(vt_bool, q, on_delay ? 1u : 0u));
  }
}
}  // namespace

// ---- fb_pulse_gen 0x16 ----------------------------------------------------------------------
FBM_MODULE(fb_pulse_gen, fb_pulse_gen_code, cfg_rec, 2, 2)
namespace {
constexpr u32 running = flag_a;
constexpr u32 high = flag_b;

// With t1 = 200, t2 = 300 and a start at 1000, a train goes low at 1200, high at 1500 and low at
// 1700, given runs at those times. A single pulse ends at 1200 and clears both flags.
void fb_pulse_gen_exec(fb_instance* inst, u32 now) {
  bool train = rec<cfg_rec>(inst)->cfg != 0;
  fb_link* sl = in_link(inst, 1);
  if (!sl || !has_source(inst, 2, 1) || (train && !has_source(inst, 3, 2))) return;
  operand s = read_link(sl, vt_bool);
  operand t1 = read(inst, 2, 1, vt_uint);
  operand t2 = read(inst, 3, 2, vt_uint);
  u16 q = train ? u16(t1.c.quality | t2.c.quality) : t1.c.quality;
  bool good = s.c.quality == 0, level = s.c.value != 0;
  // Starting needs a changed operand or the first run, so a level that merely stays true does not
  // start a second pulse.
  if (s.changed || t1.changed || t2.changed || first_run(inst)) {
    if (!flag(inst, running) && good && level) {
      set_flag(inst, running | high, true);
      write(inst, 1, cell(vt_bool, q, 1));
      set_word(inst, 2, now);
      // Leaving here keeps the output high until at least the next run, even with t1 = 0.
      return;
    }
    // Only a train stops when s falls; a single pulse runs its full t1. In the low phase the
    // output is already 0 and needs no write.
    if (flag(inst, running) && train && good && !level) {
      set_flag(inst, running, false);
      if (flag(inst, high)) {
        set_flag(inst, high, false);
        write(inst, 1, cell(vt_bool, q, 0));
      }
      return;
    }
  }
  if (!flag(inst, running)) return;
  u32 el = elapsed(now, word(inst, 2));
  if (!train) {
    if (el >= t1.c.value) {
      set_flag(inst, running | high, false);
      write(inst, 1, cell(vt_bool, q, 0));
    }
  } else if (flag(inst, high)) {
    if (el >= t1.c.value) {
      set_flag(inst, high, false);
      write(inst, 1, cell(vt_bool, q, 0));
      // Each phase is timed from the run that switched it, so a late run shifts the following
      // edges as well.
      set_word(inst, 2, now);
    }
  } else if (el >= t2.c.value) {
    set_flag(inst, high, true);
    write(inst, 1, cell(vt_bool, q, 1));
    set_word(inst, 2, now);
  }
}
}  // namespace

// ---- fb_sine_gen 0x08 -----------------------------------------------------------------------
FBM_MODULE(fb_sine_gen, fb_sine_gen_code, plain_rec, 2, 3)
namespace {
// The output is a * sin(2π * elapsed / t + ph), with ph in radians. For a = 10, t = 1000 and ph =
// 0 it reaches 10 after 250 ms. After a stop nothing is written and the last value stays; a new
// start begins again at elapsed time 0.
void fb_sine_gen_exec(fb_instance* inst, u32 now) {
  fb_link* rl = in_link(inst, 1);
  if (!rl || !has_source(inst, 2, 1) || !has_source(inst, 3, 2) || !has_source(inst, 4, 3)) return;
  operand run = read_link(rl, vt_bool);
  operand a = read(inst, 2, 1, vt_float);
  operand t = read(inst, 3, 2, vt_uint);
  operand ph = read(inst, 4, 3, vt_float);
  if (run.changed || first_run(inst)) {
    bool good = run.c.quality == 0, level = run.c.value != 0;
    if (!flag(inst, running) && good && level) {
      set_flag(inst, running, true);
      set_word(inst, 2, now);
    } else if (flag(inst, running) && good && !level) {
      set_flag(inst, running, false);
    }
  }
  if (!flag(inst, running)) return;
  // A period of 0 must not reach the division below.
  if (t.c.value == 0) {
    write(inst, 1, cell(vt_float, q_out_of_range, float_bits(0.0f)));
    return;
  }
  u16 q = a.c.quality | t.c.quality | ph.c.quality;
  double el = static_cast<double>(elapsed(now, word(inst, 2)));
  double y = static_cast<double>(as_float(a.c.value)) *
             std::sin(6.283185307179586 * el / static_cast<double>(t.c.value) +
                      static_cast<double>(as_float(ph.c.value)));
  float f = static_cast<float>(y);
  // A non-finite amplitude or phase gives no number: a zero value with q_internal_error.
  if (!std::isfinite(f)) {
    write(inst, 1, cell(vt_float, q | q_internal_error, float_bits(0.0f)));
    return;
  }
  write(inst, 1, cell(vt_float, q, float_bits(f)));
}
}  // namespace

// ---- fb_pulse_count 0x27 --------------------------------------------------------------------
FBM_MODULE(fb_pulse_count, fb_pulse_count_code, plain_rec, 2, 1)
namespace {
constexpr u32 enable_memory = flag_a;
constexpr u32 count_memory = flag_b;

void fb_pulse_count_exec(fb_instance* inst, u32) {
  fb_link* cl = in_link(inst, 1);
  fb_link* el = in_link(inst, 2);
  if (!cl || !el) return;
  // Both marks are taken before the test, so a change on one input cannot leave the other's mark
  // untaken.
  bool c1 = take_changed(cl);
  bool c2 = take_changed(el);
  operand limit = read(inst, 3, 1, vt_uint);
  if (!c1 && !c2 && !limit.changed) return;
  value_cell count_in = seen(cl);
  value_cell enable = seen(el);
  // Enable is handled before the count input: when both rise in one run, the count is cleared
  // first and the pulse then counts as 1.
  if (raw_good(enable) && raw_true(enable) && !flag(inst, enable_memory)) {
    set_flag(inst, enable_memory, true);
    set_word(inst, 2, 0);
    write(inst, 1, cell(vt_uint, 0, 0));
  }
  if (raw_good(enable) && !raw_true(enable) && flag(inst, enable_memory))
    set_flag(inst, enable_memory, false);
  // The count level is remembered even while disabled, so an input that is already true when
  // enable comes is not taken for a new pulse.
  if (raw_good(count_in) && raw_true(count_in) && !flag(inst, count_memory)) {
    set_flag(inst, count_memory, true);
    if (flag(inst, enable_memory)) {
      u32 n = word(inst, 2) + 1u;
      set_word(inst, 2, n);
      write(inst, 1, cell(vt_uint, 0, n));
    }
  }
  if (raw_good(count_in) && !raw_true(count_in) && flag(inst, count_memory))
    set_flag(inst, count_memory, false);
  // The comparison is strict: with a limit of 3, output 2 turns true at the fourth pulse.
  // Disabling keeps the count, and so this output.
  write(inst, 2, cell(vt_bool, 0, word(inst, 2) > limit.c.value ? 1u : 0u));
}
}  // namespace
