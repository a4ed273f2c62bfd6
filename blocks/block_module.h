// Private helpers shared by the block-library modules in blocks/ (not a public header).
// A module keeps one fixed pool per type code, builds its instances in the loader's create
// pass and reads inputs, parameters and state words through the helpers below.
// Everything here runs in the start-up thread (count, alloc, create) or in the one ExSys
// task that executes the instance (exec); no lock is taken except inside fb_write_param.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/value.h"
#include "platform/time.h"

namespace fbm {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;

// Flags of state word 1 that a type may use for itself.
constexpr u32 flag_a = 0x100;
constexpr u32 flag_b = 0x200;
constexpr u32 flag_c = 0x400;

inline value_cell cell(u8 type, u16 quality, u32 value) {
  value_cell c{};
  c.type = type;
  c.quality = quality;
  c.value = value;
  return c;
}

inline float as_float(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline u32 float_bits(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

inline bool is_nan_bits(u32 bits) { return (bits & 0x7FFFFFFFu) > 0x7F800000u; }

// Wrapping 32-bit integer arithmetic done on unsigned values, so that an overflow wraps
// as stored projects expect and never is undefined behaviour.
inline u32 wrap_add(u32 a, u32 b) { return a + b; }
inline u32 wrap_sub(u32 a, u32 b) { return a - b; }
inline u32 wrap_mul(u32 a, u32 b) { return a * b; }

// Time from `then` to `now` on the engine's millisecond clock, correct across its wrap.
inline u32 elapsed(u32 now, u32 then) { return clock_elapsed(now, then); }

// The raw test on a link's seen cell: true when the value field is not 0, good when the
// quality is 0.
inline bool raw_true(const value_cell& c) { return c.value != 0; }
inline bool raw_good(const value_cell& c) { return c.quality == 0; }

// A zero value with q_internal_error: the output of a type whose configuration byte
// names no value type it can work with.
inline value_cell config_error_cell() { return cell(vt_float, q_internal_error, 0); }

// ---- inputs ----------------------------------------------------------------------------

// The helpers that every block run goes through are inline: a run of a small block is only a
// few of them.

// The first incoming link on the input (in the order of the incoming-link index), or NULL.
inline fb_link* in_link(fb_instance* inst, u8 input) {
  for (unsigned i = 0; i < inst->in_count; ++i) {
    fb_link* l = inst->in_links[i];
    if (l->cfg.dst_in == input) return l;
  }
  return nullptr;
}
// The first parameter binding with that parameter number, or NULL (number 0: NULL).
inline fb_param* param(fb_instance* inst, u8 number) {
  return number == 0 ? nullptr : fb_param_of(inst, number);
}

inline value_cell seen(const fb_link* link) { return fb_link_seen(link); }
inline bool is_changed(const fb_link* link) { return fb_link_is_changed(link); }
// Tests the link's changed bit and clears it; true when it was set.
inline bool take_changed(fb_link* link) { return fb_link_take_changed(link); }
inline bool take_changed(fb_param* p) { return fb_param_take_changed(p); }
inline u8 dst_in(const fb_link* link) { return link->cfg.dst_in; }

// An operand read into a working cell {type, 0, 0}: from a link by conversion, from a
// parameter by loading (quality 0), or the preset when there is no source.
struct operand {
  value_cell c;
  bool present;
  bool changed;
};

// Takes the changed bit, then converts the seen cell (fb_link_take_seen): a store after the
// take stays flagged for the next run.
inline operand read_link(fb_link* link, u8 type) {
  operand o{cell(type, 0, 0), false, false};
  if (!link) return o;
  o.present = true;
  value_cell s;
  o.changed = fb_link_take_seen(link, &s);
  value_convert(&s, &o.c);
  return o;
}
// Converts without touching the changed bit.
inline value_cell peek_link(const fb_link* link, u8 type) {
  value_cell s = seen(link);
  value_cell c = cell(type, 0, 0);
  value_convert(&s, &c);
  return c;
}
operand read_param(fb_param* p, u8 type);
// The source of an operand: the link on the input, else the parameter (number 0: none). A type
// that tests and reads a source looks it up once.
inline fb_source source(fb_instance* inst, u8 input, u8 param_no) {
  fb_link* l = in_link(inst, input);
  return fb_source{l, l ? nullptr : param(inst, param_no)};
}
inline bool present(const fb_source& s) { return fb_source_present(s); }
// Reads the source (the preset when there is none); its changed bit is tested and cleared.
inline operand read(const fb_source& s, u8 type) {
  if (s.link) return read_link(s.link, type);
  if (s.param) return read_param(s.param, type);
  return operand{cell(type, 0, 0), false, false};
}
// The link on the input, else the parameter (number 0: none), else the preset; the
// source's changed bit is tested and cleared.
inline operand read(fb_instance* inst, u8 input, u8 param_no, u8 type) {
  return read(source(inst, input, param_no), type);
}
// A source exists: the link on the input or the parameter (number 0: none).
inline bool has_source(fb_instance* inst, u8 input, u8 param_no) {
  return present(source(inst, input, param_no));
}

// Walks the instance's incoming links in index order (as fb_in_links_begin/end/next do).
template <class F>
void for_each_in(fb_instance* inst, F&& f) {
  fb_link** in = inst->in_links;
  if (in == nullptr) return;
  const unsigned n = inst->in_count;
  for (unsigned i = 0; i < n; ++i) f(in[i]);
}

// The change test of the multi-input types: some incoming link has its changed bit set
// (nothing is cleared).
inline bool any_in_changed(fb_instance* inst) { return fb_any_in_link_changed(inst); }

// ---- outputs, state words, time ----------------------------------------------------------

inline void write(fb_instance* inst, u8 output, const value_cell& c) { fb_write_output(inst, output, &c); }

inline bool first_run(fb_instance* inst) { return fb_first_run(inst); }
u32 word(fb_instance* inst, u8 n);
void set_word(fb_instance* inst, u8 n, u32 value);
bool flag(fb_instance* inst, u32 bit);
// Sets or clears a type flag (bits 8 to 15) of word 1, keeping the engine's bits.
void set_flag(fb_instance* inst, u32 bit, bool on);

// ---- module pools ------------------------------------------------------------------------

// Builds an instance of Rec from a block record through the engine's pool (which refuses a
// foreign code, a used-up pool and a record too short for the type fields), copies the type
// fields from byte 6 and adds state words 2..words.
template <class Rec>
fb_instance* create_from(fb_pool* p, const u8* record, u16 length, u8 words) {
  constexpr u32 fields = sizeof(Rec) - sizeof(fb_instance);
  fb_instance* inst = fb_pool_create(p, record, length, static_cast<u16>(fields));
  if (!inst) return nullptr;
  if constexpr (fields > 0)
    std::memcpy(reinterpret_cast<u8*>(inst) + sizeof(fb_instance), record + fb_block_header_size(), fields);
  for (u8 n = 2; n <= words; ++n) fb_add_state_word(inst, n);
  return inst;
}

#pragma pack(push, 1)
struct plain_rec {
  fb_instance hdr;
};
struct cfg_rec {
  fb_instance hdr;
  u8 cfg;
};
struct cfg2_rec {
  fb_instance hdr;
  u8 b6;
  u8 b7;
};
#pragma pack(pop)

template <class Rec>
Rec* rec(fb_instance* inst) {
  return reinterpret_cast<Rec*>(inst);
}

inline fb_type_desc make_desc(u8 code, void (*exec)(fb_instance*, u32),
                              fb_instance* (*create)(const u8*, u16), void (*count)(u8),
                              void (*alloc)(u8, u16*, u16*, u16*)) {
  return fb_type_desc{code, exec, create, count, alloc, nullptr, nullptr, 0};
}

}  // namespace fbm

// Defines the count, alloc, create and register operations and the descriptor of one type
// code served by one module; the module defines NAME_exec itself.
#define FBM_MODULE(NAME, CODE, REC, WORDS, PARAMS)                                             \
  namespace {                                                                                  \
  void NAME##_exec(fb_instance* inst, std::uint32_t now);                                      \
  fb_pool NAME##_pool{(CODE), sizeof(REC), (WORDS), (PARAMS)};                                 \
  void NAME##_count(std::uint8_t code) { fb_pool_count(&NAME##_pool, code); }                  \
  void NAME##_alloc(std::uint8_t code, std::uint16_t* i, std::uint16_t* w, std::uint16_t* p) { \
    fb_pool_alloc(&NAME##_pool, code, i, w, p);                                                \
  }                                                                                            \
  fb_instance* NAME##_create(const std::uint8_t* record, std::uint16_t length) {               \
    return fbm::create_from<REC>(&NAME##_pool, record, length, (WORDS));                       \
  }                                                                                            \
  const fb_type_desc NAME##_desc =                                                             \
      fbm::make_desc((CODE), NAME##_exec, NAME##_create, NAME##_count, NAME##_alloc);          \
  }                                                                                            \
  void NAME##_register() { fb_register_type(&NAME##_desc); }
