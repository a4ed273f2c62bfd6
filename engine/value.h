// Value cells and stored values: the typed 32-bit values that move along links, into and
// out of blocks, to and from drivers and into trace reports, and the stored constants of the
// program image. Pure functions on caller-owned records: any thread may call them, they hold
// no state and take no lock.
#pragma once

#include <cstdint>

enum value_type : uint8_t {
  vt_bool = 0,
  vt_float = 1,
  vt_int = 2,
  vt_uint = 3,
  vt_any = 4,
};

enum value_quality : uint16_t {
  q_good = 0,
  q_out_of_range = 0x1,
  q_sensor_failure = 0x2,
  q_internal_error = 0x4,
  q_local_override = 0x8,
};

// In memory both records are naturally aligned (no packed members to bind references to); on
// the wire and in the image they are 7 and 5 little-endian bytes in this field order, read and
// written with the encode/decode helpers below.
struct value_cell {
  uint8_t type;
  uint16_t quality;
  uint32_t value;
};
struct stored_value {
  uint8_t type;
  uint32_t value;
};
constexpr unsigned value_cell_bytes = 7;    // {u8 type, u16 quality, u32 value}
constexpr unsigned stored_value_bytes = 5;  // {u8 type, u32 value}

// dst->type on entry names the wanted type; quality is copied, a clamp adds q_out_of_range.
// The same type is copied inline (the common case on a block's inputs); the rest goes to
// value_convert_between.
void value_convert_between(const value_cell* src, value_cell* dst);
inline void value_convert(const value_cell* src, value_cell* dst) {
  if (src->type == dst->type) {
    dst->value = src->value;
    dst->quality = src->quality;
    return;
  }
  value_convert_between(src, dst);
}
// dst may be src.
void value_invert(const value_cell* src, value_cell* dst);
// dst->value := src converted to dst->type; a vt_any dst takes src's type.
void value_store(const stored_value* src, stored_value* dst);
// dst->type on entry names the wanted type; quality 0, or q_out_of_range on a clamp.
void value_load(const stored_value* src, value_cell* dst);
// buffer must hold sign, 14 integer digits, point, the decimals and the terminator.
void value_to_text(const value_cell* cell, char* buffer, uint8_t decimals);
// Prints the exact decimal value of x without rounding (digits below 10^-decimals are
// dropped); the exponent form prints the mantissa x / 10^e rounded once to a double. Returns
// buffer.
char* value_format_float(char* buffer, double x, uint8_t decimals);

// Longest text of value_to_text / value_format_float for a number of decimals.
constexpr unsigned value_text_size(uint8_t decimals) { return 1u + 15u + 1u + decimals + 1u; }

// Small helpers for block code: building and reading cells.
float value_as_float(const value_cell* cell);  // the raw bits read as float32
int32_t value_as_int(const value_cell* cell);  // the raw bits read as int32
value_cell value_make_float(float f, uint16_t quality);
value_cell value_make_int(int32_t i, uint16_t quality);
value_cell value_make_uint(uint32_t u, uint16_t quality);
value_cell value_make_bool(bool b, uint16_t quality);
// type, quality and value
inline bool value_equal(const value_cell* a, const value_cell* b) {
  return a->type == b->type && a->quality == b->quality && a->value == b->value;
}

// A cell in one 64-bit word (type in bits 0-7, quality 8-23, value 32-63), for atomic cells.
// Bits 24-31 are 0 in a packed cell and ignored by value_unpack (links keep their changed
// bit there).
inline uint64_t value_pack(const value_cell* cell) {
  return static_cast<uint64_t>(cell->type) | (static_cast<uint64_t>(cell->quality) << 8) |
         (static_cast<uint64_t>(cell->value) << 32);
}
inline value_cell value_unpack(uint64_t word) {
  return value_cell{static_cast<uint8_t>(word & 0xFF), static_cast<uint16_t>((word >> 8) & 0xFFFF),
                    static_cast<uint32_t>(word >> 32)};
}

// The byte forms: 7 bytes of a cell, 5 bytes of a stored value, little-endian, no reordering.
void value_cell_encode(const value_cell* cell, uint8_t out[value_cell_bytes]);
value_cell value_cell_decode(const uint8_t in[value_cell_bytes]);
void stored_value_encode(const stored_value* sv, uint8_t out[stored_value_bytes]);
stored_value stored_value_decode(const uint8_t in[stored_value_bytes]);
