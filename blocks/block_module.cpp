// The helpers of blocks/block_module.h over the engine's instance, link and parameter API.
#include "blocks/block_module.h"

namespace fbm {

operand read_param(fb_param* p, u8 type) {
  operand o{cell(type, 0, 0), false, false};
  if (!p) return o;
  o.present = true;
  // The changed bit is taken before the value is read: a write in between is read now and
  // flagged again for the next run, never lost.
  o.changed = take_changed(p);
  stored_value sv = fb_param_value(p);
  value_load(&sv, &o.c);
  return o;
}

u32 word(fb_instance* inst, u8 n) {
  fb_state_word* w = fb_get_state_word(inst, n);
  return w ? w->value : 0;
}

void set_word(fb_instance* inst, u8 n, u32 value) {
  if (fb_state_word* w = fb_get_state_word(inst, n)) fb_set_state_word(w, value);
}

bool flag(fb_instance* inst, u32 bit) { return (word(inst, 1) & bit) != 0; }

void set_flag(fb_instance* inst, u32 bit, bool on) {
  u32 w = word(inst, 1);
  set_word(inst, 1, on ? (w | bit) : (w & ~bit));
}

}  // namespace fbm
