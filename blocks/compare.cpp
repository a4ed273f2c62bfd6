// Comparison and classification blocks: a <= b, a >= b, the comparison within a tolerance
// and the five-band classifier.
#include <cmath>
#include <cstdint>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

namespace {

// The links and sources are checked before anything is read, so a run with a missing operand
// writes nothing and the output keeps its last cell. Operand c counts for the change test and for
// the >= quality; only a and b are compared.
void comparator_exec(fb_instance* inst, bool less_equal) {
  fb_link* al = in_link(inst, 1);
  if (!al) return;
  const fb_source bs = source(inst, 2, 1), cs = source(inst, 3, 2);
  if (!present(bs) || !present(cs)) return;
  operand a = read_link(al, vt_float);
  operand b = read(bs, vt_float);
  operand c = read(cs, vt_float);
  if (!a.changed && !b.changed && !c.changed && !first_run(inst)) return;
  float x = as_float(a.c.value), y = as_float(b.c.value);
  bool result = less_equal ? x <= y : x >= y;  // false when either is not a number
  // The two directions differ in quality: <= passes on that of a alone, >= the OR of all three.
  // With a at 0, b at 4 and c at 1, <= writes 0 and >= writes 5.
  u16 q = less_equal ? a.c.quality : u16(a.c.quality | b.c.quality | c.c.quality);
  write(inst, 1, cell(vt_bool, q, result ? 1u : 0u));
}

}  // namespace

// ---- fb_cmp_le 0x0f, fb_cmp_ge 0x0e --------------------------------------------------------
FBM_MODULE(fb_cmp_le, fb_cmp_le_code, plain_rec, 1, 2)
FBM_MODULE(fb_cmp_ge, fb_cmp_ge_code, plain_rec, 1, 2)
namespace {
void fb_cmp_le_exec(fb_instance* inst, u32) { comparator_exec(inst, true); }
void fb_cmp_ge_exec(fb_instance* inst, u32) { comparator_exec(inst, false); }
}  // namespace

// ---- fb_cmp_tol 0x09 ------------------------------------------------------------------------
FBM_MODULE(fb_cmp_tol, fb_cmp_tol_code, cfg_rec, 1, 1)
namespace {
// At most one flag is true after tolerance(); all three false means that the operands could not be
// compared.
struct tol_flags {
  bool within = false, above = false, below = false;
};

// The difference a - b is first tested by size for within, then the two strict tests override that
// result. For unsigned 10 and 13 with tolerance 2, d is -3 and ad is 3, so within is false and
// below is set.
tol_flags tolerance(u8 t, u32 a, u32 b, u32 tol) {
  tol_flags f;
  switch (t) {
    case vt_float: {
      float x = as_float(a), y = as_float(b), e = as_float(tol);
      float d = x - y;
      // The test of d is needed as well: two equal infinities are numbers, but their difference is
      // not.
      if (std::isnan(x) || std::isnan(y) || std::isnan(e) || std::isnan(d)) return f;
      float ad = as_float(float_bits(d) & 0x7FFFFFFFu);
      f.within = ad <= e;
      if (d > e) f.within = false, f.above = true;
      // With a negative tolerance both strict tests can hold, and the last one wins: d = 0 and e =
      // -1 end as below only.
      if (d < -e) f.within = false, f.above = false, f.below = true;
      return f;
    }
    case vt_int: {
      // Two's-complement arithmetic that wraps, compared as signed numbers.
      i32 d = static_cast<i32>(wrap_sub(a, b));
      // The negation is done unsigned because negating the smallest i32 as a signed number is
      // undefined. That value stays negative here and passes as within; for a tolerance of 0 or
      // more the d < ne test then turns it into below.
      i32 ad = static_cast<i32>(d < 0 ? 0u - static_cast<u32>(d) : static_cast<u32>(d));
      i32 e = static_cast<i32>(tol);
      i32 ne = static_cast<i32>(0u - tol);
      f.within = ad <= e;
      if (d > e) f.within = false, f.above = true;
      if (d < ne) f.within = false, f.above = false, f.below = true;
      return f;
    }
    case vt_bool:
    case vt_uint: {
      // The exact difference of two unsigned values.
      std::int64_t d = std::int64_t(a) - std::int64_t(b);
      // In 64 bits neither the difference nor -e can overflow: 0 - 4294967295 stays -4294967295.
      std::int64_t e = std::int64_t(tol);
      std::int64_t ad = d < 0 ? -d : d;
      f.within = ad <= e;
      if (d > e) f.within = false, f.above = true;
      if (d < -e) f.within = false, f.above = false, f.below = true;
      return f;
    }
    default: return f;
  }
}

void fb_cmp_tol_exec(fb_instance* inst, u32) {
  fb_link* al = in_link(inst, 1);
  fb_link* bl = in_link(inst, 2);
  if (!al || !bl || !has_source(inst, 3, 1)) return;
  u8 t = rec<cfg_rec>(inst)->cfg;
  operand a = read_link(al, t);
  operand b = read_link(bl, t);
  operand tol = read(inst, 3, 1, t);
  bool first = first_run(inst);
  if (!a.changed && !b.changed && !tol.changed && !first) return;
  // With a bad operand the outputs keep their last flags. Only the first run writes, so that they
  // start as false with q_internal_error.
  if (a.c.quality != 0 || b.c.quality != 0 || tol.c.quality != 0) {
    if (first)
      for (u8 k = 1; k <= 3; ++k) write(inst, k, cell(vt_bool, q_internal_error, 0));
    return;
  }
  tol_flags f = tolerance(t, a.c.value, b.c.value, tol.c.value);
  write(inst, 1, cell(vt_bool, 0, f.within));
  write(inst, 2, cell(vt_bool, 0, f.above));
  write(inst, 3, cell(vt_bool, 0, f.below));
}
}  // namespace

// ---- fb_band5 0x29 --------------------------------------------------------------------------
namespace {
#pragma pack(push, 1)
struct band5_rec {
  fb_instance hdr;
  u8 bounds[40];  // ten little-endian float32: band k first bound, then its second bound
};
#pragma pack(pop)

// Valid for k 1 to 5 and which 0 or 1, without a check. Band 3, second bound, starts at 8 * 2 + 4
// = byte 20. Joining single bytes makes the result independent of the host's byte order.
float bound(const band5_rec* r, int k, int which) {
  const u8* p = r->bounds + 8 * (k - 1) + 4 * which;
  u32 bits = u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
  return as_float(bits);
}
}  // namespace

FBM_MODULE(fb_band5, fb_band5_code, band5_rec, 1, 0)
namespace {
void fb_band5_exec(fb_instance* inst, u32) {
  fb_link* l = in_link(inst, 1);
  if (!l || !take_changed(l)) return;
  const band5_rec* r = rec<band5_rec>(inst);
  value_cell x = peek_link(l, vt_float);
  float v = as_float(x.value);
  float first1 = bound(r, 1, 0), second1 = bound(r, 1, 1);
  // Band 1 with both bounds zero ends the block with band 0, whatever the other four bands hold.
  if (first1 == 0.0f && second1 == 0.0f) {
    write(inst, 1, cell(vt_uint, q_sensor_failure, 0));
    return;
  }
  // Band 1 alone sets the direction for all five bands; equal bounds count as ascending.
  bool descending = first1 > second1;
  for (int k = 1; k <= 5; ++k) {
    float lo = bound(r, k, 0), hi = bound(r, k, 1);
    if (descending) {
      if (v > lo) return write(inst, 1, cell(vt_uint, q_sensor_failure, u32(k)));
      if (hi <= v && v <= lo) return write(inst, 1, cell(vt_uint, x.quality, u32(k)));
    } else {
      // Earlier bands have already failed, so a value below this one lies before the table or in a
      // gap. With bands 0 to 10 and 20 to 30, 15 gives band 2 with q_sensor_failure, while 10
      // still belongs to band 1.
      if (v < lo) return write(inst, 1, cell(vt_uint, q_sensor_failure, u32(k)));
      if (lo <= v && v <= hi) return write(inst, 1, cell(vt_uint, x.quality, u32(k)));
    }
  }
  // Reached by a value past the last band, and by one that is not a number, since it fails every
  // comparison above.
  write(inst, 1, cell(vt_uint, q_sensor_failure, 5));
}
}  // namespace
