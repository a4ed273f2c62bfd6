// Arithmetic blocks: sum, difference, product, quotient, power, math function, shift and
// the accumulating counter.
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

namespace {

// The working type of sum, difference and product: float for config 1, else int.
u8 int_or_float(u8 cfg) { return cfg == vt_float ? vt_float : vt_int; }

// The working result converted to the configured output type (a config above 4 names no
// value type: a zero value with q_internal_error).
value_cell to_config(const value_cell& acc, u8 cfg) {
  if (cfg > vt_any) return config_error_cell();
  value_cell out = cell(cfg, 0, 0);
  value_convert(&acc, &out);
  return out;
}

// Operands and result are raw 32-bit patterns, and type only chooses float or integer arithmetic.
// Integer overflow wraps: 0x7FFFFFFF + 1 gives 0x80000000, read as -2147483648.
template <char op>
u32 combine(u8 type, u32 a, u32 b) {
  if (type == vt_float) {
    float x = as_float(a), y = as_float(b);
    float r = op == '+' ? x + y : op == '-' ? x - y : x * y;
    return float_bits(r);
  }
  return op == '+' ? wrap_add(a, b) : op == '-' ? wrap_sub(a, b) : wrap_mul(a, b);
}

// Sum and product of all incoming links.
template <char op>
void nary_exec(fb_instance* inst, u8 cfg, bool on_first_run) {
  // Only tests the changed bits; read_link in the loop below clears them, so this must come first.
  bool changed = any_in_changed(inst);
  if (!changed && !(on_first_run && first_run(inst))) return;
  u8 w = int_or_float(cfg);
  // Starts from the neutral element, since a product started at 0 would stay 0.
  value_cell acc = cell(w, 0, op == '*' ? (w == vt_float ? float_bits(1.0f) : 1u) : 0u);
  for_each_in(inst, [&](fb_link* l) {
    // Unchanged links are read as well, because the result is rebuilt from all inputs.
    operand x = read_link(l, w);
    acc.quality |= x.c.quality;
    acc.value = combine<op>(w, acc.value, x.c.value);
  });
  write(inst, 1, to_config(acc, cfg));
}

// A float result: not a number becomes 0 with q_out_of_range.
value_cell float_result(u16 quality, u32 bits) {
  // Infinity is not caught: is_nan_bits is true only above the pattern 0x7F800000.
  if (is_nan_bits(bits)) return cell(vt_float, static_cast<u16>(quality | q_out_of_range), float_bits(0.0f));
  return cell(vt_float, quality, bits);
}

}  // namespace

// ---- fb_sum 0x05 ----------------------------------------------------------------------------
FBM_MODULE(fb_sum, fb_sum_code, cfg_rec, 1, 0)
namespace {
void fb_sum_exec(fb_instance* inst, u32) { nary_exec<'+'>(inst, rec<cfg_rec>(inst)->cfg, true); }
}  // namespace

// ---- fb_mul 0x06 ----------------------------------------------------------------------------
FBM_MODULE(fb_mul, fb_mul_code, cfg_rec, 1, 0)
namespace {
void fb_mul_exec(fb_instance* inst, u32) { nary_exec<'*'>(inst, rec<cfg_rec>(inst)->cfg, false); }
}  // namespace

// ---- fb_sub 0x04 ----------------------------------------------------------------------------
FBM_MODULE(fb_sub, fb_sub_code, cfg_rec, 1, 0)
namespace {
void fb_sub_exec(fb_instance* inst, u32) {
  u8 cfg = rec<cfg_rec>(inst)->cfg;
  u8 w = int_or_float(cfg);
  // Parameter number 0 means no parameter replaces a missing link, which then reads as 0: with
  // only 5 on input 2 the result is -5. Both reads precede the change test so that both changed
  // bits are cleared.
  operand a = read(inst, 1, 0, w);
  operand b = read(inst, 2, 0, w);
  if (!a.changed && !b.changed && !first_run(inst)) return;
  value_cell r = cell(w, a.c.quality | b.c.quality, combine<'-'>(w, a.c.value, b.c.value));
  write(inst, 1, to_config(r, cfg));
}
}  // namespace

// ---- fb_div 0x07 ----------------------------------------------------------------------------
FBM_MODULE(fb_div, fb_div_code, cfg_rec, 1, 0)
namespace {
// Divides the value on input 1 by the links on the other inputs in index order: ints 100, 7 and 2
// give 100 / 7 = 14, then 14 / 2 = 7.
void fb_div_exec(fb_instance* inst, u32) {
  fb_link* dividend = in_link(inst, 1);
  if (!dividend) return;
  u8 cfg = rec<cfg_rec>(inst)->cfg;
  // Peeking leaves the dividend's changed bit set, so the test on the next line still notices a
  // change on input 1 alone.
  value_cell acc = peek_link(dividend, cfg);
  if (!any_in_changed(inst)) return;
  u8 w = acc.type;
  bool usable = w == vt_bool || w == vt_float || w == vt_int || w == vt_uint;
  if (!usable) {
    // Left set, these bits would make the block write the error again on each run.
    for_each_in(inst, [](fb_link* l) { take_changed(l); });
    write(inst, 1, config_error_cell());
    return;
  }
  bool stopped = false;
  for_each_in(inst, [&](fb_link* l) {
    if (stopped) return;
    take_changed(l);
    if (dst_in(l) == 1) return;
    value_cell d = peek_link(l, w);
    acc.quality |= d.quality;
    // A zero divisor (+0 or -0 for floats) ends the division with the quotient so far.
    if (w == vt_float ? as_float(d.value) == 0.0f : d.value == 0) {
      // Ints 100, 5, 0 and 2 in that order give 20 with this flag; the 2 is not applied.
      acc.quality |= q_out_of_range;
      stopped = true;
      return;
    }
    if (w == vt_float) {
      acc.value = float_bits(as_float(acc.value) / as_float(d.value));
    } else if (w == vt_uint) {
      acc.value = acc.value / d.value;
    } else {
      i32 x = static_cast<i32>(acc.value), y = static_cast<i32>(d.value);
      // The true quotient 2147483648 does not fit an int and the division would be undefined
      // behaviour, so the largest int stands in. The return leaves only this lambda call; later
      // links go on dividing.
      if (x == INT32_MIN && y == -1) {
        acc.value = 0x7FFFFFFFu;
        acc.quality |= q_out_of_range;
        return;
      }
      acc.value = static_cast<u32>(x / y);
    }
  });
  write(inst, 1, acc);
}
}  // namespace

// ---- fb_pow 0x28 ----------------------------------------------------------------------------
FBM_MODULE(fb_pow, fb_pow_code, plain_rec, 1, 1)
namespace {
void fb_pow_exec(fb_instance* inst, u32) {
  fb_link* base_link = in_link(inst, 1);
  if (!base_link) return;
  operand base = read_link(base_link, vt_float);
  // Without a link on input 2 or parameter 1 the exponent is 0, which gives 1.
  operand ex = read(inst, 2, 1, vt_float);
  if (!base.changed && !ex.changed) return;
  // A negative base with a fractional exponent, such as -8 to the power 0.5, gives NaN, which
  // float_result turns into a flagged 0.
  double y = std::pow(static_cast<double>(as_float(base.c.value)), static_cast<double>(as_float(ex.c.value)));
  write(inst, 1, float_result(base.c.quality, float_bits(static_cast<float>(y))));
}
}  // namespace

// ---- fb_math_fn 0x25 ------------------------------------------------------------------------
FBM_MODULE(fb_math_fn, fb_math_fn_code, cfg_rec, 1, 0)
namespace {
// Domain errors are left to the caller: sqrt(-1) is NaN and becomes a flagged 0 in float_result,
// while log(0) is minus infinity and passes through.
float math_fn(u8 fn, float x) {
  switch (fn) {
    case 0: return x * x;
    case 1: return std::sqrt(x);
    case 2: return std::log10(x);
    case 3: return std::log(x);
    case 4: return static_cast<float>(std::exp(static_cast<double>(x)));
    // Clearing the sign bit gives the absolute value: 0xC0200000 (-2.5) becomes 0x40200000 (2.5).
    case 5: return as_float(float_bits(x) & 0x7FFFFFFFu);
    case 6: return static_cast<float>(std::sinh(static_cast<double>(x)));
    case 7: return static_cast<float>(std::cosh(static_cast<double>(x)));
    case 8: return static_cast<float>(std::tanh(static_cast<double>(x)));
    case 9: return std::asinh(x);
    case 10: return std::acosh(x);
    case 11: return std::atanh(x);
    default: return 0.0f;
  }
}

void fb_math_fn_exec(fb_instance* inst, u32) {
  fb_link* l = in_link(inst, 1);
  if (!l) return;
  // The changed bit is neither tested nor cleared, so the function is evaluated on every run with
  // input 1 linked.
  value_cell x = peek_link(l, vt_float);
  write(inst, 1, float_result(x.quality, float_bits(math_fn(rec<cfg_rec>(inst)->cfg, as_float(x.value)))));
}
}  // namespace

// ---- fb_shift 0x14 --------------------------------------------------------------------------
FBM_MODULE(fb_shift, fb_shift_code, cfg_rec, 1, 1)
namespace {
void fb_shift_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl || !has_source(inst, 2, 1)) return;
  operand x = read_link(xl, vt_uint);
  operand n = read(inst, 2, 1, vt_uint);
  if (n.c.quality != 0) return;
  if (!x.changed && !n.changed && !first_run(inst)) return;
  u32 r = 0;
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such counts leave r at 0. For x
  // = 0x80 and n = 3, config 0 gives 0x400 and any other gives 0x10.
  if (n.c.value < 32) r = rec<cfg_rec>(inst)->cfg != 0 ? x.c.value >> n.c.value : x.c.value << n.c.value;
  write(inst, 1, cell(vt_uint, x.c.quality, r));
}
}  // namespace

// ---- fb_accum 0x2a --------------------------------------------------------------------------
FBM_MODULE(fb_accum, fb_accum_code, cfg_rec, 2, 1)
namespace {
// Out 1 of a counter whose config names no summing type: the config type's zero, or a
// zero with q_internal_error when the config is no value type at all.
value_cell accum_other(u8 cfg) { return cfg <= vt_any ? cell(cfg, 0, 0) : config_error_cell(); }

// The same bits order differently by type: 0xFFFFFFFF against a limit of 0 is not above as int
// (-1) but is as uint.
bool above(u8 cfg, u32 sum, u32 limit) {
  switch (cfg) {
    case vt_float: return as_float(sum) > as_float(limit);
    case vt_int: return static_cast<i32>(sum) > static_cast<i32>(limit);
    case vt_uint: return sum > limit;
    default: return false;
  }
}

// Word 2 holds the running sum as raw bits of the config type. flag_a and flag_b remember the last
// good level of inputs 3 and 2, so each acts when its level changes, not on every run; a level
// with non-zero quality leaves its flag alone.
void fb_accum_exec(fb_instance* inst, u32) {
  fb_link* vl = in_link(inst, 1);
  fb_link* cl = in_link(inst, 2);
  fb_link* el = in_link(inst, 3);
  if (!vl || !cl || !el) return;
  u8 cfg = rec<cfg_rec>(inst)->cfg;
  bool summing = cfg == vt_float || cfg == vt_int || cfg == vt_uint;
  u8 w = cfg <= vt_any ? cfg : u8(vt_int);
  operand limit = read(inst, 4, 1, w);
  operand value = read_link(vl, w);
  // Taken before the test, since calls inside its && chain could be skipped and leave bits set for
  // another run.
  bool c2 = take_changed(cl);
  bool c3 = take_changed(el);
  if (!limit.changed && !value.changed && !c2 && !c3) return;
  value_cell count = seen(cl);
  value_cell enable = seen(el);

  // Handled before the count: when both rise in one run, the sum is cleared first and the value
  // then added.
  if (raw_good(enable) && raw_true(enable) && !flag(inst, flag_a)) {
    set_flag(inst, flag_a, true);
    set_word(inst, 2, 0);
    write(inst, 1, summing ? cell(cfg, 0, 0) : accum_other(cfg));
    write(inst, 2, cell(vt_bool, 0, 0));
  }
  // The sum survives this and is cleared only at the next rise.
  if (raw_good(enable) && !raw_true(enable) && flag(inst, flag_a)) set_flag(inst, flag_a, false);
  if (raw_good(count) && raw_true(count) && !flag(inst, flag_b)) {
    // Set even while disabled: a count already true when enable rises adds nothing until it has
    // gone false and true again.
    set_flag(inst, flag_b, true);
    if (flag(inst, flag_a)) {
      if (summing) {
        u32 sum = word(inst, 2);
        sum = cfg == vt_float ? float_bits(as_float(sum) + as_float(value.c.value))
                              : wrap_add(sum, value.c.value);
        set_word(inst, 2, sum);
        write(inst, 1, cell(cfg, 0, sum));
      } else {
        write(inst, 1, accum_other(cfg));
      }
    }
  }
  if (raw_good(count) && !raw_true(count) && flag(inst, flag_b)) set_flag(inst, flag_b, false);
  // Reached after a change of the limit alone too. With limit 10, a sum of 10 gives 0 and 11 gives
  // 1.
  write(inst, 2, cell(vt_bool, 0, above(cfg, word(inst, 2), limit.c.value) ? 1u : 0u));
}
}  // namespace
