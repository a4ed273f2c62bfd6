// What every block module shares: its pool of instance records, and the rules by which an
// exec operation reads its sources, decides whether to compute and writes its outputs.
// count, alloc and create run on the start-up thread during the load; exec runs only in the
// thread of the ExSys task that executes the instance. Nothing here takes a lock except the
// parameter read, which holds the config mutex while it copies the value.
//
// A module, for example:
//   struct sum_inst { fb_instance hdr; uint8_t cfg; };
//   fb_pool sum_pool{0x05, sizeof(sum_inst), 1, 0};  // code, record size, words, parameters
//   void fb_sum_count(uint8_t code) { fb_pool_count(&sum_pool, code); }
//   void fb_sum_alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&sum_pool, code, i, w, p); }
//   fb_instance* fb_sum_create(const uint8_t* rec, uint16_t len) {
//     auto* s = fb_pool_take<sum_inst>(&sum_pool, rec, len, 1);  // 1 byte of type data
//     if (s) s->cfg = rec[6];
//     return s ? &s->hdr : nullptr;
//   }
#pragma once

#include <cstdint>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/value.h"

// One pool per type code. Declare it with the first four fields; the rest is the engine's.
struct fb_pool {
  uint8_t type_code;
  uint32_t record_size;      // sizeof the module's instance record (fb_instance first)
  uint16_t words_reserved;   // state words per instance (1, or more when create adds words)
  uint16_t params_reserved;  // parameter numbers the type can read
  void* records = nullptr;   // count records, zero-filled
  uint32_t count = 0;        // instances counted in the count pass
  uint16_t next = 0;         // records handed out by create
  bool listed = false;       // known to fb_reset_program
};

// count slot: adds 1 when code is the pool's.
void fb_pool_count(fb_pool* pool, uint8_t code);
// alloc slot: allocates the records and reports count, count x words, count x parameters.
// A failed allocation or a count above 65535 fails the load (fb_alloc_tables returns 0xFF).
void fb_pool_alloc(fb_pool* pool, uint8_t code, uint16_t* instances, uint16_t* words, uint16_t* params);
// create slot: NULL when byte 0 is not the pool's code, the record is shorter than the 6-byte
// head plus type_data bytes, or the pool is used up; else the next record with its header
// filled by fb_init_instance (type fields zero, for the module to fill from record + 6).
fb_instance* fb_pool_create(fb_pool* pool, const uint8_t* record, uint16_t length, uint16_t type_data);
template <class Inst>
Inst* fb_pool_take(fb_pool* pool, const uint8_t* record, uint16_t length, uint16_t type_data) {
  return reinterpret_cast<Inst*>(fb_pool_create(pool, record, length, type_data));
}
template <class Inst>
Inst* fb_inst(fb_instance* inst) {
  return reinterpret_cast<Inst*>(inst);
}

// An image text {u16 length; bytes} at *offset of a block record: the bytes must end in a zero
// inside the length; a length of 0 gives the shared empty text. Advances *offset past the text.
// false (nothing set) when the text runs past the record or has no terminator.
bool fb_record_text(const uint8_t* record, uint16_t length, uint16_t* offset, const char** text);

// Sources of an operand: the link on the input, else the parameter of that number.
struct fb_source {
  fb_link* link;
  fb_param* param;
};
// input 0: no input; param_no 0: no parameter.
fb_source fb_find_source(const fb_instance* inst, uint8_t input, uint8_t param_no);
inline bool fb_source_present(const fb_source& s) { return s.link != nullptr || s.param != nullptr; }

// Reads a source into work (preset by the caller to {working type, 0, 0}): from a link by
// value_convert of its seen cell, from a parameter by value_load. Tests and clears the
// source's changed bit and returns it. No source: work stays as preset, returns false.
bool fb_read_source(const fb_source& src, value_cell* work);
// The same in one call: work := {working_type, 0, 0}, then fb_read_source. Returns whether a
// source was present; *changed |= the source's changed bit.
bool fb_read_operand(const fb_instance* inst, uint8_t input, uint8_t param_no, uint8_t working_type,
                     value_cell* work, bool* changed);
// A link's seen cell converted into work (preset type), clearing and returning its changed bit.
bool fb_read_link(fb_link* link, value_cell* work);

// The raw test of a link's seen cell: true when the value field is not 0, good when quality 0.
inline bool fb_raw_true(const value_cell& c) { return c.value != 0; }
inline bool fb_raw_good(const value_cell& c) { return c.quality == 0; }

// Evaluation rules.
enum fb_eval_rule : uint8_t {
  fb_on_change_or_first = 0,
  fb_on_change_only = 1,
  fb_every_run = 2,
};
inline bool fb_first_run(const fb_instance* inst) {
  const fb_state_word* w = fb_get_state_word(const_cast<fb_instance*>(inst), 1);
  return w != nullptr && (w->value & fb_word1_first_cycle) != 0;
}
bool fb_should_compute(const fb_instance* inst, fb_eval_rule rule, bool changed);

// Multi-input types: true when any incoming link has its changed bit set (clears nothing).
inline bool fb_any_in_link_changed(const fb_instance* inst) {
  fb_link* const* in = inst != nullptr ? inst->in_links : nullptr;
  if (in == nullptr) return false;
  for (unsigned i = 0, n = inst->in_count; i < n; ++i) {
    if (fb_link_is_changed(in[i])) return true;
  }
  return false;
}

// Change-driven types: a type whose exec, in a run that is not the instance's first and in
// which none of the instance's incoming links and parameter bindings has its changed bit set,
// does nothing at all (no state word, no output, no other effect). The task passes leave the
// exec call out of such a run; the run still counts (last_exec and the first-cycle bit as after
// a call). A type is marked by its descriptor; the registration table marks the program's own.
void fb_set_change_driven(const fb_type_desc* desc, bool on);
bool fb_is_change_driven(const fb_type_desc* desc);

// True when one of the links (given by their consecutive counts, see fb_get_link_counts) or
// parameter bindings has its changed bit set (clears nothing).
inline bool fb_any_source_changed(const fb_link_counts* in, unsigned in_count, const fb_param* params,
                                  unsigned param_count) {
  for (unsigned i = 0; i < in_count; ++i) {
    if (fb_link_counts_changed(&in[i])) return true;
  }
  for (unsigned i = 0; i < param_count; ++i) {
    if (params[i].flags.load(std::memory_order_acquire) & fb_param_changed) return true;
  }
  return false;
}

// Bits 8 to 15 of state word 1 (the type's own flags); the setter keeps bits 0 to 7.
uint8_t fb_type_flags(fb_instance* inst);
void fb_set_type_flags(fb_instance* inst, uint8_t flags);
// A private state word's value (0 when the word does not exist) and its setter.
uint32_t fb_word_value(fb_instance* inst, uint8_t n);
void fb_set_word_value(fb_instance* inst, uint8_t n, uint32_t value);

// Step of an integrating type: clock_elapsed(now, time in state word n), or on the first run
// the period of the top-level ancestor; stores now in word n.
uint32_t fb_step_ms(fb_instance* inst, uint8_t n, uint32_t now);

// Output helpers around fb_write_output.
void fb_write_float(fb_instance* inst, uint8_t output, float value, uint16_t quality);
void fb_write_int(fb_instance* inst, uint8_t output, int32_t value, uint16_t quality);
void fb_write_uint(fb_instance* inst, uint8_t output, uint32_t value, uint16_t quality);
void fb_write_bool(fb_instance* inst, uint8_t output, bool value, uint16_t quality);
