// Value cells and stored values: the typed 32-bit values that move along links, into and
// out of blocks, to and from drivers and into trace reports, and the stored constants of the
// program image. Pure functions on caller-owned records: any thread may call them, they hold
// no state and take no lock.
#pragma once

#include <bit>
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

// A cell in one 64-bit word, for atomic cells: type in bits 0-7, quality in bits 16-31, value in
// bits 32-63, as the fields lie in a value_cell (so that packing and unpacking cost nothing);
// bits 8-15 are 0.
constexpr unsigned value_pack_quality_shift = 16;
inline uint64_t value_pack(const value_cell* cell) {
  return static_cast<uint64_t>(cell->type) |
         (static_cast<uint64_t>(cell->quality) << value_pack_quality_shift) |
         (static_cast<uint64_t>(cell->value) << 32);
}
inline value_cell value_unpack(uint64_t word) {
  return value_cell{static_cast<uint8_t>(word & 0xFF),
                    static_cast<uint16_t>((word >> value_pack_quality_shift) & 0xFFFF),
                    static_cast<uint32_t>(word >> 32)};
}

// dst->type on entry names the wanted type; quality is copied, a clamp adds q_out_of_range.
// The conversions that blocks make on most runs are inline: the same type, and every pair of
// bool, float, int and uint except float to int and float to uint (which clamp in double
// precision). Those and the conversions to and from vt_any and unknown types go to
// value_convert_between, which takes the fields one by one and returns the converted cell
// packed (value_pack), so that the inline part keeps the cells in registers.
uint64_t value_convert_between(uint8_t from, uint16_t quality, uint32_t value, uint8_t want,
                               uint32_t dst_value);
inline void value_convert(const value_cell* src, value_cell* dst) {
  const uint8_t from = src->type, want = dst->type;
  const uint32_t v = src->value;
  const uint16_t q = src->quality;
  if (from == want) {
    dst->value = v;
    dst->quality = q;
    return;
  }
  switch (want) {
    case vt_bool:
      if (from > vt_uint) break;
      dst->value = v != 0 ? 1u : 0u;
      dst->quality = q;
      return;
    case vt_float:
      if (from > vt_uint) break;
      dst->value = from == vt_bool  ? (v != 0 ? 0x3F800000u : 0u)  // 1.0 or 0.0
                   : from == vt_int ? std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(v)))
                                    : std::bit_cast<uint32_t>(static_cast<float>(v));
      dst->quality = q;
      return;
    case vt_int:
      if (from == vt_bool) {
        dst->value = v != 0 ? 1u : 0u;
        dst->quality = q;
        return;
      }
      if (from != vt_uint) break;  // above 0x7FFFFFFF clamps
      dst->value = v > 0x7FFFFFFFu ? 0x7FFFFFFFu : v;
      dst->quality = static_cast<uint16_t>(q | (v > 0x7FFFFFFFu ? q_out_of_range : 0));
      return;
    case vt_uint:
      if (from == vt_bool) {
        dst->value = v != 0 ? 1u : 0u;
        dst->quality = q;
        return;
      }
      if (from != vt_int) break;  // a negative value clamps to 0
      dst->value = (v & 0x80000000u) ? 0u : v;
      dst->quality = static_cast<uint16_t>(q | ((v & 0x80000000u) ? q_out_of_range : 0));
      return;
    default: break;
  }
  *dst = value_unpack(value_convert_between(from, q, v, want, dst->value));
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
inline float value_as_float(const value_cell* cell) {
  return std::bit_cast<float>(cell->value);
}  // the raw bits read as float32
inline int32_t value_as_int(const value_cell* cell) {
  return static_cast<int32_t>(cell->value);
}  // the raw bits read as int32
inline value_cell value_make_float(float f, uint16_t quality) {
  return value_cell{vt_float, quality, std::bit_cast<uint32_t>(f)};
}
inline value_cell value_make_int(int32_t i, uint16_t quality) {
  return value_cell{vt_int, quality, static_cast<uint32_t>(i)};
}
inline value_cell value_make_uint(uint32_t u, uint16_t quality) { return value_cell{vt_uint, quality, u}; }
inline value_cell value_make_bool(bool b, uint16_t quality) {
  return value_cell{vt_bool, quality, b ? 1u : 0u};
}
// type, quality and value
inline bool value_equal(const value_cell* a, const value_cell* b) {
  return a->type == b->type && a->quality == b->quality && a->value == b->value;
}

// The byte forms: 7 bytes of a cell, 5 bytes of a stored value, little-endian, no reordering.
void value_cell_encode(const value_cell* cell, uint8_t out[value_cell_bytes]);
value_cell value_cell_decode(const uint8_t in[value_cell_bytes]);
void stored_value_encode(const stored_value* sv, uint8_t out[stored_value_bytes]);
stored_value stored_value_decode(const uint8_t in[stored_value_bytes]);
