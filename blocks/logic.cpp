// Logic blocks: n-input AND, OR and XOR on booleans or 32-bit words, the reset-dominant
// latch, the bit split and the bit pack.
#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

namespace {

enum class bitop { and_op, or_op, xor_op };

// A boolean operand holds 0 or 1: any non-zero value field is true.
u32 normal(u8 type, u32 v) { return type == vt_bool ? (v != 0 ? 1u : 0u) : v; }

template <bitop op>
void bitwise_exec(fb_instance* inst) {
  fb_link* first = in_link(inst, 1);
  if (!first) return;
  u8 t = rec<cfg_rec>(inst)->cfg;
  if (t != vt_bool && t != vt_uint) {
    write(inst, 1, cell(vt_bool, q_internal_error, 0));
    return;
  }
  if (!any_in_changed(inst) && !first_run(inst)) return;
  // One pass, each link read once: its changed bit is taken, then its cell is read and
  // combined. The first link on in 1 is the starting value; further in-1 links only count for
  // the decisive test. The operations and the OR of the qualities do not depend on the order.
  u32 start = 0;
  u32 others = op == bitop::and_op ? ~0u : 0u;
  u16 quality = 0;
  bool decided = false;
  for_each_in(inst, [&](fb_link* l) {
    value_cell raw;
    fb_link_take_seen(l, &raw);
    if (raw_good(raw) && (op == bitop::and_op ? raw.value == 0 : raw.value != 0)) decided = true;
    if (l != first && dst_in(l) == 1) return;
    value_cell x = cell(t, 0, 0);
    value_convert(&raw, &x);
    quality = static_cast<u16>(quality | x.quality);
    u32 v = normal(t, x.value);
    if (l == first) {
      start = v;
      return;
    }
    if constexpr (op == bitop::and_op) others &= v;
    if constexpr (op == bitop::or_op) others |= v;
    if constexpr (op == bitop::xor_op) others ^= v;
  });
  u32 value = 0;
  if constexpr (op == bitop::and_op) value = start & others;
  if constexpr (op == bitop::or_op) value = start | others;
  if constexpr (op == bitop::xor_op) value = start ^ others;
  if (t == vt_bool) value &= 1u;
  write(inst, 1, cell(t, decided ? u16(0) : quality, value));
}

}  // namespace

// ---- fb_and 0x0c, fb_or 0x0d, fb_xor 0x2c -----------------------------------------------------
FBM_MODULE(fb_and, fb_and_code, cfg_rec, 1, 0)
FBM_MODULE(fb_or, fb_or_code, cfg_rec, 1, 0)
FBM_MODULE(fb_xor, fb_xor_code, cfg_rec, 1, 0)
namespace {
void fb_and_exec(fb_instance* inst, u32) { bitwise_exec<bitop::and_op>(inst); }
void fb_or_exec(fb_instance* inst, u32) { bitwise_exec<bitop::or_op>(inst); }
void fb_xor_exec(fb_instance* inst, u32) { bitwise_exec<bitop::xor_op>(inst); }
}  // namespace

// ---- fb_rs 0x10 -----------------------------------------------------------------------------
FBM_MODULE(fb_rs, fb_rs_code, plain_rec, 2, 0)
namespace {
void fb_rs_exec(fb_instance* inst, u32) {
  fb_link* sl = in_link(inst, 1);
  fb_link* rl = in_link(inst, 2);
  if (!sl || !rl) return;
  operand s = read_link(sl, vt_bool);
  operand r = read_link(rl, vt_bool);
  u32 state = word(inst, 2) != 0 ? 1u : 0u;
  if (r.c.quality == 0) {
    if (r.c.value != 0) {
      state = 0;
    } else if (s.c.value != 0 && s.c.quality == 0) {
      state = 1;
    }
    set_word(inst, 2, state);
  }
  write(inst, 1, cell(vt_bool, 0, state));
}
}  // namespace

// ---- fb_bit_split 0x1e ----------------------------------------------------------------------
FBM_MODULE(fb_bit_split, fb_bit_split_code, plain_rec, 1, 0)
namespace {
void fb_bit_split_exec(fb_instance* inst, u32) {
  fb_link* l = in_link(inst, 1);
  u16 q = l ? seen(l).quality : u16(q_internal_error);
  bool changed = l ? take_changed(l) : false;
  if (!changed && !first_run(inst)) return;
  u32 x = l ? peek_link(l, vt_uint).value : 0;
  for (u8 k = 1; k <= 32; ++k) write(inst, k, cell(vt_bool, q, (x >> (k - 1)) & 1u));
}
}  // namespace

// ---- fb_bit_pack 0x11 -----------------------------------------------------------------------
FBM_MODULE(fb_bit_pack, fb_bit_pack_code, plain_rec, 1, 0)
namespace {
void fb_bit_pack_exec(fb_instance* inst, u32) {
  if (!any_in_changed(inst)) return;
  value_cell r = cell(vt_uint, 0, 0);
  for_each_in(inst, [&](fb_link* l) {
    u8 k = dst_in(l);
    if (k >= 1 && k <= 32) {
      value_cell b = peek_link(l, vt_bool);
      r.quality |= b.quality;
      if (b.value != 0) r.value |= 1u << (k - 1);
    }
    take_changed(l);
  });
  write(inst, 1, r);
}
}  // namespace
