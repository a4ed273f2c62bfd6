// Time blocks: the calendar clock, the addition of a time span to a time, and the split of a
// time into its calendar fields. Times are vt_uint seconds since 1970-01-01 00:00:00 UTC; the
// split uses the platform's reentrant broken-down time conversions.
#include <ctime>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"
#include "platform/time.h"

using namespace fbm;

// ---- fb_now 0x2d ----------------------------------------------------------------------------
FBM_MODULE(fb_now, fb_now_code, plain_rec, 1, 0)
namespace {
void fb_now_exec(fb_instance* inst, u32) {
  write(inst, 1, cell(vt_uint, 0, static_cast<u32>(time_now() & 0xFFFFFFFFu)));
}
}  // namespace

// ---- fb_time_add 0x2f -----------------------------------------------------------------------
FBM_MODULE(fb_time_add, fb_time_add_code, cfg_rec, 1, 1)
namespace {
constexpr u32 unit_seconds[6] = {31536000u, 2592000u, 86400u, 3600u, 60u, 1u};

void fb_time_add_exec(fb_instance* inst, u32) {
  fb_link* tl = in_link(inst, 1);
  if (!tl) return;
  operand t = read_link(tl, vt_uint);
  operand n = read(inst, 2, 1, vt_int);
  if (!t.changed && !n.changed) return;
  u8 unit = rec<cfg_rec>(inst)->cfg;
  // On 32 bits with wrap-around: a negative n goes back in time.
  u32 r = unit <= 5 ? wrap_add(t.c.value, wrap_mul(n.c.value, unit_seconds[unit])) : 0u;
  write(inst, 1, cell(vt_uint, t.c.quality, r));
}
}  // namespace

// ---- fb_time_split 0x2e ---------------------------------------------------------------------
FBM_MODULE(fb_time_split, fb_time_split_code, cfg_rec, 1, 0)
namespace {
void fb_time_split_exec(fb_instance* inst, u32) {
  fb_link* tl = in_link(inst, 1);
  if (!tl || !take_changed(tl)) return;
  value_cell t = peek_link(tl, vt_uint);
  u32 seconds = t.value;
  std::tm tm = rec<cfg_rec>(inst)->cfg != 0 ? time_localtime(&seconds) : time_gmtime(&seconds);
  u16 q = t.quality;
  u32 v[8] = {};
  // A failed conversion leaves the record zero-filled (day of the month 0).
  if (tm.tm_mday != 0) {
    v[0] = static_cast<u32>(tm.tm_year + 1900);
    v[1] = static_cast<u32>(tm.tm_mon + 1);
    v[2] = static_cast<u32>(tm.tm_mday);
    v[3] = static_cast<u32>(tm.tm_wday);
    v[4] = static_cast<u32>(tm.tm_hour);
    v[5] = static_cast<u32>(tm.tm_min);
    v[6] = static_cast<u32>(tm.tm_sec);
  } else {
    q |= q_internal_error;
  }
  for (u8 k = 1; k <= 8; ++k) write(inst, k, cell(vt_uint, q, v[k - 1]));
}
}  // namespace
