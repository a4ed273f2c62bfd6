// Selection and voting blocks: multiplexer, two-way switch, variable (with write-back into
// its retained parameter), passive block, minimum/maximum and average of sixteen inputs,
// and the two 2-out-of-3 voters.
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

// ---- fb_mux 0x17 ----------------------------------------------------------------------------
FBM_MODULE(fb_mux, fb_mux_code, plain_rec, 1, 0)
namespace {
// Value k on in 1 to 5 belongs to selector k + 5. The lowest pair with a true selector wins: with
// in 7 and in 9 true, in 2 is passed on and out 2 gives 2.
void fb_mux_exec(fb_instance* inst, u32) {
  fb_link* values[5];
  fb_link* selectors[5];
  bool changed = false;
  for (u8 k = 1; k <= 5; ++k) {
    selectors[k - 1] = in_link(inst, k + 5);
    values[k - 1] = in_link(inst, k);
    // The loop takes the bits of all ten inputs without stopping at the first change, so none is
    // left over to trigger a later run.
    if (selectors[k - 1] && take_changed(selectors[k - 1])) changed = true;
    if (values[k - 1] && take_changed(values[k - 1])) changed = true;
  }
  if (!changed && !first_run(inst)) return;
  // These cells stand when no pair is selected: an error cell on out 1 and pair number 0 on out 2.
  // A true selector whose value input has no link is passed over.
  value_cell out = cell(vt_bool, q_internal_error, 0);
  value_cell pair = cell(vt_uint, 0, 0);
  for (u8 k = 1; k <= 5; ++k) {
    if (values[k - 1] && selectors[k - 1] && raw_true(seen(selectors[k - 1]))) {
      out = seen(values[k - 1]);
      pair.value = k;
      break;
    }
  }
  write(inst, 1, out);
  write(inst, 2, pair);
}
}  // namespace

// ---- fb_demux 0x22 --------------------------------------------------------------------------
FBM_MODULE(fb_demux, fb_demux_code, plain_rec, 1, 0)
namespace {
void fb_demux_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  fb_link* sl = in_link(inst, 2);
  // Two separate variables, because joining the calls with || would skip the second one and leave
  // its bit set.
  bool c1 = take_changed(xl);
  bool c2 = sl ? take_changed(sl) : false;
  if (!c1 && !c2 && !first_run(inst)) return;
  value_cell x = seen(xl);
  value_cell zero = cell(x.type, 0, 0);
  // Without a selector link the value goes to out 1. The output not chosen gets a good zero of the
  // same type, so it does not hold an old value.
  if (!sl || raw_true(seen(sl))) {
    write(inst, 1, x);
    write(inst, 2, zero);
    write(inst, 3, cell(vt_uint, 0, 1));
  } else {
    write(inst, 1, zero);
    write(inst, 2, x);
    write(inst, 3, cell(vt_uint, 0, 2));
  }
}
}  // namespace

// ---- fb_move 0x0b ---------------------------------------------------------------------------
FBM_MODULE(fb_move, fb_move_code, cfg2_rec, 1, 1)
namespace {
// The parameter loaded as the output type; an output type that is no value type gives a
// zero value with q_internal_error.
// The changed bit is left as it is (the first run clears none).
value_cell load_as(fb_param* p, u8 t) {
  if (t > vt_any) return config_error_cell();
  stored_value sv = fb_param_value(p);
  value_cell c = cell(t, 0, 0);
  value_load(&sv, &c);
  return c;
}

// The first run writes only the parameter and leaves the link's changed bit alone, so a value
// already waiting there is handled in the next run. After that a link on in 1 takes precedence,
// and the parameter is looked at only without one.
void fb_move_exec(fb_instance* inst, u32) {
  const cfg2_rec* r = rec<cfg2_rec>(inst);
  u8 t = r->b6;
  fb_param* p = param(inst, 1);
  if (first_run(inst)) {
    if (p) write(inst, 1, load_as(p, t));
    return;
  }
  fb_link* xl = in_link(inst, 1);
  if (xl) {
    if (!take_changed(xl)) return;
    if (t > vt_any) {
      write(inst, 1, config_error_cell());
      return;
    }
    value_cell x = peek_link(xl, t);
    // Only a good value may reach the retained parameter; a bad one is still written to the output
    // below.
    if (p && r->b7 != 0 && x.quality == 0) {
      stored_value sv{};
      sv.type = x.type;
      sv.value = x.value;
      fb_write_param(p, &sv);
      // Taking the bit here keeps the block's own write-back from counting as a new parameter
      // change.
      take_changed(p);
    }
    write(inst, 1, x);
    return;
  }
  if (p && take_changed(p)) write(inst, 1, load_as(p, t));
}
}  // namespace

// ---- fb_passive 0x15 ------------------------------------------------------------------------
FBM_MODULE(fb_passive, fb_passive_code, plain_rec, 1, 0)
namespace {
// Writes no output and takes no changed bits.
void fb_passive_exec(fb_instance*, u32) {}
}  // namespace

// ---- fb_minmax16 0x23, fb_avg16 0x24 ---------------------------------------------------------
namespace {
#pragma pack(push, 1)
struct avg16_rec {
  fb_instance hdr;
  u8 unused;
};
#pragma pack(pop)

// The enable mask, in every run: all sixteen without an in 1 link; a good in 1 gives its
// low 16 bits, which are kept in word 2; a bad one the last good mask.
u32 enable_mask(fb_instance* inst, bool* linked) {
  fb_link* ml = in_link(inst, 1);
  *linked = ml != nullptr;
  if (!ml) return 0xFFFF;
  value_cell m = seen(ml);
  if (m.quality == 0) {
    // Word 2 changes only on a good mask: after a good 0x10003 the mask is 3, and it stays 3 while
    // in 1 is bad.
    set_word(inst, 2, m.value & 0xFFFFu);
    return m.value & 0xFFFFu;
  }
  return word(inst, 2) & 0xFFFFu;
}

// Input k (2 to 17) is taken when its bit k - 2 of the mask is set.
bool enabled(u32 mask, u8 k) { return k >= 2 && k <= 17 && (mask >> (k - 2)) & 1u; }

// The same word ranks differently by type: 0xFFFFFFFF is -1 for vt_int and the largest vt_uint.
// The tests are strict, so on a tie the earlier value stays, and a float that is not a number
// never replaces the current one.
bool better(u8 t, bool max, u32 x, u32 cur) {
  switch (t) {
    case vt_int: return max ? i32(x) > i32(cur) : i32(x) < i32(cur);
    case vt_uint: return max ? x > cur : x < cur;
    default: return max ? as_float(x) > as_float(cur) : as_float(x) < as_float(cur);
  }
}
}  // namespace

FBM_MODULE(fb_minmax16, fb_minmax16_code, cfg2_rec, 2, 0)
namespace {
void fb_minmax16_exec(fb_instance* inst, u32) {
  bool linked;
  // Read before any return, so that a good mask is stored even in a run that writes nothing new.
  u32 mask = enable_mask(inst, &linked);
  const cfg2_rec* r = rec<cfg2_rec>(inst);
  u8 t = r->b6;
  bool max = r->b7 != 0;
  if (t != vt_float && t != vt_int && t != vt_uint) {
    write(inst, 1, cell(vt_float, q_internal_error, 0));
    return;
  }
  if (!any_in_changed(inst)) return;
  value_cell result = cell(t, 0, 0);
  bool taken = false;
  for_each_in(inst, [&](fb_link* l) {
    // Taken before the mask test, so a disabled input does not leave its bit set.
    take_changed(l);
    u8 k = dst_in(l);
    if (k == 1 || !enabled(mask, k)) return;
    value_cell x = peek_link(l, t);
    // The first enabled input is taken without a comparison; otherwise the starting 0 would win as
    // the minimum of 5 and 7.
    if (!taken || better(t, max, x.value, result.value)) result.value = x.value;
    taken = true;
    // The quality covers all enabled inputs, not just the one that supplies the result.
    result.quality |= x.quality;
  });
  write(inst, 1, result);
  // Without a mask link this is 0, although all sixteen inputs are enabled.
  write(inst, 2, cell(vt_uint, 0, linked ? mask : 0));
}
}  // namespace

FBM_MODULE(fb_avg16, fb_avg16_code, avg16_rec, 2, 0)
namespace {
// The mean covers enabled inputs only: mask 0x5 selects in 2 and in 4, and the values 3 and 6 give
// 4.5.
void fb_avg16_exec(fb_instance* inst, u32) {
  bool linked;
  u32 mask = enable_mask(inst, &linked);
  if (!any_in_changed(inst)) return;
  float sum = 0.0f;
  u32 count = 0;
  u16 q = 0;
  for_each_in(inst, [&](fb_link* l) {
    take_changed(l);
    u8 k = dst_in(l);
    if (k == 1 || !enabled(mask, k)) return;
    value_cell x = peek_link(l, vt_float);
    // Starting from the first value instead of adding it to 0 keeps the sign of a single -0.0.
    sum = count == 0 ? as_float(x.value) : sum + as_float(x.value);
    ++count;
    q |= x.quality;
  });
  // With no enabled input the mean is 0; the division would give 0 / 0, which is not a number.
  float mean = count == 0 ? 0.0f : sum / static_cast<float>(count);
  write(inst, 1, cell(vt_float, q, float_bits(mean)));
  write(inst, 2, cell(vt_uint, 0, linked ? mask : 0));
}
}  // namespace

// ---- the voters: fb_vote2oo3 0x26, fb_vote2oo3_tol 0x31 ----------------------------------------
namespace {
constexpr u8 code_vote = fb_vote2oo3_code;
constexpr u8 code_vote_tol = fb_vote2oo3_tol_code;
fb_pool vote_pool{code_vote, sizeof(plain_rec), 1, 0};
fb_pool vote_tol_pool{code_vote_tol, sizeof(plain_rec), 1, 1};

// Declared ahead because the descriptors below need the addresses.
void fb_vote2oo3_exec(fb_instance* inst, u32);
void fb_vote2oo3_tol_exec(fb_instance* inst, u32);

void fb_vote_count(u8 code) {
  fb_pool_count(&vote_pool, code);
  fb_pool_count(&vote_tol_pool, code);
}

// Any other code leaves the three counters untouched.
void fb_vote_alloc(u8 code, u16* i, u16* w, u16* p) {
  if (code == code_vote) fb_pool_alloc(&vote_pool, code, i, w, p);
  if (code == code_vote_tol) fb_pool_alloc(&vote_tol_pool, code, i, w, p);
}

// Both voters share this function, so it tries the pools in turn and returns null only when
// neither yields an instance.
fb_instance* fb_vote_create(const u8* record, u16 length) {
  fb_instance* inst = create_from<plain_rec>(&vote_pool, record, length, 1);
  return inst ? inst : create_from<plain_rec>(&vote_tol_pool, record, length, 1);
}

const fb_type_desc vote_desc =
    make_desc(code_vote, fb_vote2oo3_exec, fb_vote_create, fb_vote_count, fb_vote_alloc);
const fb_type_desc vote_tol_desc =
    make_desc(code_vote_tol, fb_vote2oo3_tol_exec, fb_vote_create, fb_vote_count, fb_vote_alloc);

// The order is a priority: the first agreeing pair decides, and its first member supplies the
// output.
const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};

void fb_vote2oo3_tol_exec(fb_instance* inst, u32) {
  fb_link* l[3] = {in_link(inst, 1), in_link(inst, 2), in_link(inst, 3)};
  if (!l[0] || !l[1] || !l[2]) return;
  operand x[3] = {read_link(l[0], vt_float), read_link(l[1], vt_float), read_link(l[2], vt_float)};
  operand tol = read(inst, 4, 1, vt_float);
  if (!x[0].changed && !x[1].changed && !x[2].changed && !tol.changed) return;
  float e = as_float(tol.c.value);
  for (const auto& pr : pairs) {
    const value_cell& a = x[pr[0]].c;
    const value_cell& b = x[pr[1]].c;
    float d = std::fabs(as_float(a.value) - as_float(b.value));
    // The test is strict: a difference equal to the tolerance is no agreement, so a tolerance of 0
    // never gives one.
    if (d < e && a.quality == 0 && b.quality == 0) {
      write(inst, 1, a);
      write(inst, 2, cell(vt_bool, 0, 1));
      return;
    }
  }
  // Without agreement only out 2 is written; out 1 keeps the last voted value.
  write(inst, 2, cell(vt_bool, 0, 0));
}

void fb_vote2oo3_exec(fb_instance* inst, u32) {
  fb_link* l[3] = {in_link(inst, 1), in_link(inst, 2), in_link(inst, 3)};
  if (!l[0] || !l[1] || !l[2]) return;
  bool changed = false;
  for (fb_link* k : l)
    if (take_changed(k)) changed = true;
  if (!changed) return;
  value_cell c[3] = {seen(l[0]), seen(l[1]), seen(l[2])};
  for (const auto& pr : pairs) {
    const value_cell& a = c[pr[0]];
    const value_cell& b = c[pr[1]];
    // Types and raw value words must match exactly, without conversion: an integer 1 does not
    // agree with a float 1.0, nor 0.0 with -0.0.
    if (a.type == b.type && a.value == b.value && a.quality == 0 && b.quality == 0) {
      write(inst, 1, a);
      write(inst, 2, cell(vt_bool, 0, 1));
      return;
    }
  }
  write(inst, 2, cell(vt_bool, 0, 0));
}
}  // namespace

// Registers both descriptors by address; they are namespace-scope constants and last as long as
// the program.
void fb_vote_register() {
  fb_register_type(&vote_desc);
  fb_register_type(&vote_tol_desc);
}
