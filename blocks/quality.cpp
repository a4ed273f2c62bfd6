// Quality blocks: add quality bits to a value, and split a value into its value with good
// quality and its quality as a number.
#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

// ---- fb_status_set 0x1c ---------------------------------------------------------------------
FBM_MODULE(fb_status_set, fb_status_set_code, plain_rec, 1, 0)
namespace {
void fb_status_set_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  fb_link* sl = in_link(inst, 2);
  if (!xl || !sl) return;
  bool c1 = take_changed(xl);
  bool c2 = take_changed(sl);
  if (!c1 && !c2 && !first_run(inst)) return;
  value_cell x = seen(xl);
  value_cell s = seen(sl);
  write(inst, 1, cell(x.type, u16(x.quality | (s.value & 0xFu)), x.value));
}
}  // namespace

// ---- fb_status_get 0x19 ---------------------------------------------------------------------
FBM_MODULE(fb_status_get, fb_status_get_code, plain_rec, 1, 0)
namespace {
void fb_status_get_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  if (!take_changed(xl) && !first_run(inst)) return;
  value_cell x = seen(xl);
  write(inst, 1, cell(x.type, 0, x.value));
  write(inst, 2, cell(vt_uint, 0, x.quality));
}
}  // namespace
