// What the block modules share (module.h): the instance pools, the change-driven marks, and
// the helpers by which an exec reads its sources and state words and writes its outputs.
#include "engine/module.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine_internal.h"

namespace {

// The pools that reset_pools must clear. The list does not own the pool objects, only remembers
// them; being a function-local static, it is constructed on first use, whichever caller comes
// first.
std::vector<fb_pool*>& listed_pools() {
  static std::vector<fb_pool*> pools;
  return pools;
}

// Sticky between calls: fb_pool_alloc returns nothing, so a failure is kept here until
// take_pool_failure reads and clears it or reset_pools drops it.
bool pool_failed = false;

// The descriptors marked change-driven (at most one per registry slot).
const fb_type_desc* change_driven[fb_registry_capacity];
unsigned change_driven_count = 0;

// Records sit at multiples of the header's alignment, whatever the module's record size (a
// packed record of an odd size would otherwise leave every second header misaligned).
size_t stride_of(const fb_pool* pool) {
  // Rounds up to the next multiple: with an alignment of 8, a record of 45 bytes takes (45 + 7) /
  // 8 * 8 = 48.
  const size_t a = alignof(fb_instance);
  return (static_cast<size_t>(pool->record_size) + a - 1) / a * a;
}

// Both counting and allocating come through here; the flag in the pool keeps it from entering the
// list twice.
void list_pool(fb_pool* pool) {
  if (pool->listed) return;
  pool->listed = true;
  listed_pools().push_back(pool);
}

}  // namespace

namespace engine_detail {

void note_pool_failure() { pool_failed = true; }

bool take_pool_failure() {
  const bool failed = pool_failed;
  pool_failed = false;
  return failed;
}

// Frees the records, so every instance pointer handed out by fb_pool_create is dead afterwards.
void reset_pools() {
  for (fb_pool* p : listed_pools()) {
    std::free(p->records);
    p->records = nullptr;
    p->count = 0;
    p->next = 0;
    // Without this, list_pool would skip the pool at the next load and the following reset would
    // miss its records.
    p->listed = false;
  }
  listed_pools().clear();
  pool_failed = false;
}

}  // namespace engine_detail

void fb_pool_count(fb_pool* pool, uint8_t code) {
  if (code != pool->type_code) return;
  list_pool(pool);
  // Counting stops once the count has passed 0xFFFF, which fb_pool_alloc then refuses.
  if (pool->count <= 0xFFFF) ++pool->count;
}

// The three outputs are written only on success; for another type code, an empty pool or a failure
// they keep what the caller put there.
void fb_pool_alloc(fb_pool* pool, uint8_t code, uint16_t* instances, uint16_t* words, uint16_t* params) {
  if (code != pool->type_code || pool->count == 0) return;
  list_pool(pool);
  const uint64_t n = pool->count;
  // The products are taken in 64 bits so that they cannot wrap before the limit check: 3000
  // instances with 22 words each need 66000 words, which is refused although 3000 alone would fit.
  const uint64_t w = n * pool->words_reserved;
  const uint64_t p = n * pool->params_reserved;
  if (n > 0xFFFF || w > 0xFFFF || p > 0xFFFF) {
    engine_detail::note_pool_failure();
    return;
  }
  // A repeated call keeps the records already allocated and reports the same totals again.
  if (pool->records == nullptr) {
    pool->records = std::calloc(static_cast<size_t>(n), stride_of(pool));
    if (pool->records == nullptr) {
      engine_detail::note_pool_failure();
      return;
    }
  }
  *instances = static_cast<uint16_t>(n);
  *words = static_cast<uint16_t>(w);
  *params = static_cast<uint16_t>(p);
}

// Hands out the slots in order, so the pool must have been counted and allocated first. The record
// needs its 6 leading bytes plus type_data bytes.
fb_instance* fb_pool_create(fb_pool* pool, const uint8_t* record, uint16_t length, uint16_t type_data) {
  if (record == nullptr || length < 6u + type_data || record[0] != pool->type_code) return nullptr;
  if (pool->records == nullptr || pool->next >= pool->count) return nullptr;
  auto* inst = reinterpret_cast<fb_instance*>(static_cast<uint8_t*>(pool->records) +
                                              static_cast<size_t>(pool->next) * stride_of(pool));
  std::memset(static_cast<void*>(inst), 0, pool->record_size);
  fb_init_instance(inst, record);
  if (inst->word_count < 1) {
    // No state word left for it: the instance could never run; refuse it.
    std::memset(static_cast<void*>(inst), 0, pool->record_size);
    return nullptr;
  }
  // Advanced only here, so a refused record leaves its slot to the next one.
  ++pool->next;
  return inst;
}

void fb_set_change_driven(const fb_type_desc* desc, bool on) {
  if (desc == nullptr) return;
  for (unsigned i = 0; i < change_driven_count; ++i) {
    if (change_driven[i] != desc) continue;
    // The last entry moves into the gap, so order is not kept: removing a from a, b, c leaves c,
    // b.
    if (!on) change_driven[i] = change_driven[--change_driven_count];
    return;
  }
  if (on && change_driven_count < fb_registry_capacity) change_driven[change_driven_count++] = desc;
}

bool fb_is_change_driven(const fb_type_desc* desc) {
  for (unsigned i = 0; i < change_driven_count; ++i) {
    if (change_driven[i] == desc) return true;  // never NULL: fb_set_change_driven stores none
  }
  return false;
}

// Reads a u16 little-endian length and that many bytes, the terminator counted among them. On
// success the offset moves past the field, so calls can be chained; on failure neither offset nor
// text changes. A text that is not empty points into the record and lives only as long as it.
bool fb_record_text(const uint8_t* record, uint16_t length, uint16_t* offset, const char** text) {
  const uint32_t at = *offset;
  // The first test must come first: with an offset past the end, the unsigned difference would
  // wrap to a huge number.
  if (at > length || length - at < 2u) return false;
  const uint16_t n = static_cast<uint16_t>(record[at] | (record[at + 1] << 8));
  // With length 20 and offset 10, n may be at most 8; n = 5 takes bytes 12 to 16 and moves the
  // offset to 17.
  if (n > length - at - 2u) return false;
  if (n == 0) {
    *text = engine_detail::empty_text();
  } else {
    const uint8_t* bytes = record + at + 2;
    if (std::memchr(bytes, 0, n) == nullptr) return false;
    *text = reinterpret_cast<const char*>(bytes);
  }
  *offset = static_cast<uint16_t>(at + 2u + n);
  return true;
}

// A link wins over a parameter, which is looked up only when no link was found. Number 0 means
// there is no such input or parameter to look for.
fb_source fb_find_source(const fb_instance* inst, uint8_t input, uint8_t param_no) {
  fb_source s{nullptr, nullptr};
  fb_iter it;
  if (input != 0) {
    fb_find_in_link(&it, inst, input);
    s.link = fb_iter_link(it);
  }
  if (s.link == nullptr && param_no != 0) {
    fb_find_param(&it, inst, param_no);
    s.param = fb_iter_param(it);
  }
  return s;
}

bool fb_read_link(fb_link* link, value_cell* work) {
  // The bit is cleared before the cell is read: a write in between is read now and flagged
  // again for the next run, never lost.
  value_cell seen;
  const bool changed = fb_link_take_seen(link, &seen);
  value_convert(&seen, work);
  return changed;
}

bool fb_read_source(const fb_source& src, value_cell* work) {
  if (src.link != nullptr) return fb_read_link(src.link, work);
  if (src.param != nullptr) {
    const bool changed = fb_param_take_changed(src.param);
    const stored_value v = fb_param_value(src.param);
    value_load(&v, work);
    return changed;
  }
  return false;
}

// Returns whether a source exists, not whether it changed. The changed flag is only ever raised,
// so one flag, false at the start, can collect several operands. Without a source, work stays a
// zero of the working type.
bool fb_read_operand(const fb_instance* inst, uint8_t input, uint8_t param_no, uint8_t working_type,
                     value_cell* work, bool* changed) {
  *work = value_cell{working_type, 0, 0};
  const fb_source s = fb_find_source(inst, input, param_no);
  if (!fb_source_present(s)) return false;
  // The read stands first in the condition so that it happens even when changed is NULL.
  if (fb_read_source(s, work) && changed != nullptr) *changed = true;
  return true;
}

bool fb_should_compute(const fb_instance* inst, fb_eval_rule rule, bool changed) {
  switch (rule) {
    case fb_on_change_or_first: return changed || fb_first_run(inst);
    case fb_on_change_only: return changed;
    case fb_every_run: return true;
  }
  return false;
}

// The flags are bits 8 to 15 of state word 1; a missing word reads as no flags.
uint8_t fb_type_flags(fb_instance* inst) {
  const fb_state_word* w = fb_get_state_word(inst, 1);
  return w == nullptr ? 0 : static_cast<uint8_t>(w->value >> 8);
}

void fb_set_type_flags(fb_instance* inst, uint8_t flags) {
  fb_state_word* w = fb_get_state_word(inst, 1);
  if (w == nullptr) return;
  // The other bits of the word are kept: 0x12345678 with flags 0xAB becomes 0x1234AB78.
  fb_set_state_word(w, (w->value & ~0xFF00u) | (static_cast<uint32_t>(flags) << 8));
}

uint32_t fb_word_value(fb_instance* inst, uint8_t n) {
  const fb_state_word* w = fb_get_state_word(inst, n);
  return w == nullptr ? 0 : w->value;
}

void fb_set_word_value(fb_instance* inst, uint8_t n, uint32_t value) {
  fb_set_state_word(fb_get_state_word(inst, n), value);
}

// State word n holds the time of the previous call. On the first run it holds none yet, so the
// root period stands in. Each call stores now, so a second call with the same word in one run
// would measure from the first.
uint32_t fb_step_ms(fb_instance* inst, uint8_t n, uint32_t now) {
  const uint32_t step = fb_first_run(inst) ? fb_root_period(inst)
                                           : engine_detail::clock_elapsed_ms(now, fb_word_value(inst, n));
  fb_set_word_value(inst, n, now);
  return step;
}

void fb_write_float(fb_instance* inst, uint8_t output, float value, uint16_t quality) {
  const value_cell c = value_make_float(value, quality);
  fb_write_output(inst, output, &c);
}
void fb_write_int(fb_instance* inst, uint8_t output, int32_t value, uint16_t quality) {
  const value_cell c = value_make_int(value, quality);
  fb_write_output(inst, output, &c);
}
void fb_write_uint(fb_instance* inst, uint8_t output, uint32_t value, uint16_t quality) {
  const value_cell c = value_make_uint(value, quality);
  fb_write_output(inst, output, &c);
}
void fb_write_bool(fb_instance* inst, uint8_t output, bool value, uint16_t quality) {
  const value_cell c = value_make_bool(value, quality);
  fb_write_output(inst, output, &c);
}
