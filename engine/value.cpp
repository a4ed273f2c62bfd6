#include "engine/value.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

float bits_to_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t float_to_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Float to int32: truncation toward zero, clamped; range tested before any cast.
uint32_t float_to_int(float f, uint16_t* quality) {
  double x = f;
  if (std::isnan(x)) {
    *quality |= q_out_of_range;
    return 0x80000000u;
  }
  if (x < -2147483648.0) {
    *quality |= q_out_of_range;
    return 0x80000000u;
  }
  if (x >= 2147483648.0) {
    *quality |= q_out_of_range;
    return 0x7FFFFFFFu;
  }
  return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(x)));
}

uint32_t float_to_uint(float f, uint16_t* quality) {
  double x = f;
  if (std::isnan(x)) {
    *quality |= q_out_of_range;
    return 0;
  }
  if (x < 0.0) {
    // -0.0 compares equal to 0.0 and is not below it.
    *quality |= q_out_of_range;
    return 0;
  }
  if (x >= 4294967296.0) {
    *quality |= q_out_of_range;
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(std::trunc(x));
}

// One conversion of a raw value; returns false when the value is left unchanged.
bool convert_value(uint8_t from, uint8_t to, uint32_t v, uint32_t* out, uint16_t* quality) {
  switch (from) {
    case vt_bool:
      switch (to) {
        case vt_float: *out = float_to_bits(v != 0 ? 1.0f : 0.0f); return true;
        case vt_int:
        case vt_uint: *out = v != 0 ? 1u : 0u; return true;
        default: return false;
      }
    case vt_float:
      switch (to) {
        case vt_bool: *out = v != 0 ? 1u : 0u; return true;
        case vt_int: *out = float_to_int(bits_to_float(v), quality); return true;
        case vt_uint: *out = float_to_uint(bits_to_float(v), quality); return true;
        default: return false;
      }
    case vt_int:
      switch (to) {
        case vt_bool: *out = v != 0 ? 1u : 0u; return true;
        case vt_float: *out = float_to_bits(static_cast<float>(static_cast<int32_t>(v))); return true;
        case vt_uint:
          if (v & 0x80000000u) {
            *quality |= q_out_of_range;
            *out = 0;
          } else {
            *out = v;
          }
          return true;
        default: return false;
      }
    case vt_uint:
      switch (to) {
        case vt_bool: *out = v != 0 ? 1u : 0u; return true;
        case vt_float: *out = float_to_bits(static_cast<float>(v)); return true;
        case vt_int:
          if (v > 0x7FFFFFFFu) {
            *quality |= q_out_of_range;
            *out = 0x7FFFFFFFu;
          } else {
            *out = v;
          }
          return true;
        default: return false;
      }
    default:
      return false;
  }
}

// Writes the digits of r from position k down, as the fixed form does.
char* put_digits(char* p, double r, int k, int decimals) {
  const double eps = std::pow(10.0, -decimals);
  // The buffer holds at most `decimals` digits after the point.
  while ((r > eps || k >= 0) && k >= -decimals) {
    const double pk = std::pow(10.0, k);
    if (pk > 0.0 && std::isfinite(pk)) {
      double digit = std::floor(r / pk);
      if (!(digit >= 0.0)) digit = 0.0;
      if (digit > 9.0) digit = 9.0;
      *p++ = static_cast<char>('0' + static_cast<int>(digit));
      r -= digit * pk;
    }
    if (k == 0 && r > 0.0) *p++ = '.';
    --k;
  }
  return p;
}

}  // namespace

void value_convert_between(const value_cell* src, value_cell* dst) {
  const uint8_t want = dst->type;
  uint16_t quality = src->quality;
  const uint8_t from = src->type;
  const uint32_t v = src->value;
  if (from == want) {
    dst->value = v;
  } else if (want == vt_any) {
    if (from < vt_any) {
      dst->type = from;
      dst->value = v;
    }
    // A source of an unknown type leaves a vt_any destination as it is.
  } else {
    uint32_t out = 0;
    if (convert_value(from, want, v, &out, &quality)) dst->value = out;
  }
  dst->quality = quality;
}

void value_invert(const value_cell* src, value_cell* dst) {
  const uint32_t v = src->value;
  uint32_t out = v;
  switch (src->type) {
    case vt_bool: out = (v & 1u) ? 0u : 1u; break;
    case vt_float: out = v ^ 0x80000000u; break;
    case vt_int: out = 0u - v; break;  // two's complement through unsigned: INT_MIN stays
    case vt_uint: out = ~v; break;
    default: break;
  }
  dst->type = src->type;
  dst->quality = src->quality;
  dst->value = out;
}

void value_store(const stored_value* src, stored_value* dst) {
  value_cell in{src->type, 0, src->value};
  value_cell out{dst->type, 0, dst->value};
  value_convert(&in, &out);
  dst->value = out.value;
  if (dst->type == vt_any) dst->type = out.type;
}

void value_load(const stored_value* src, value_cell* dst) {
  value_cell in{src->type, 0, src->value};
  value_convert(&in, dst);
}

void value_to_text(const value_cell* cell, char* buffer, uint8_t decimals) {
  switch (cell->type) {
    case vt_float:
      value_format_float(buffer, bits_to_float(cell->value), decimals);
      break;
    case vt_int:
      std::snprintf(buffer, 12, "%i", static_cast<int>(static_cast<int32_t>(cell->value)));
      break;
    default:
      std::snprintf(buffer, 11, "%u", static_cast<unsigned>(cell->value));
      break;
  }
}

char* value_format_float(char* buffer, double x, uint8_t decimals) {
  if (std::isnan(x)) {
    std::memcpy(buffer, "nan", 4);
    return buffer;
  }
  if (std::isinf(x)) {
    std::memcpy(buffer, "inf", 4);
    return buffer;
  }
  if (x == 0.0) {
    std::memcpy(buffer, "0", 2);
    return buffer;
  }
  char* p = buffer;
  double a = std::fabs(x);
  const int m = static_cast<int>(std::trunc(std::log10(a)));
  const bool negative = x < 0.0;
  if (m >= -8 && m <= 13 && !(negative && m >= 9)) {
    if (negative) *p++ = '-';
    char* digits = p;
    p = put_digits(p, a, m >= 1 ? m : 0, decimals);
    if (p > digits && p[-1] == '.') --p;
    *p = '\0';
    return buffer;
  }
  if (m < -static_cast<int>(decimals)) {
    std::memcpy(buffer, "0", 2);
    return buffer;
  }
  if (negative) *p++ = '-';
  const int e = static_cast<int>(std::floor(std::log10(a)));
  a = a / std::pow(10.0, e);
  p = put_digits(p, a, 0, decimals);
  *p++ = 'e';
  *p++ = e > 0 ? '+' : '-';
  unsigned ue = static_cast<unsigned>(e < 0 ? -e : e);
  char rev[8];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + ue % 10);
    ue /= 10;
  } while (ue != 0);
  while (n > 0) *p++ = rev[--n];
  *p = '\0';
  return buffer;
}

float value_as_float(const value_cell* cell) { return bits_to_float(cell->value); }
int32_t value_as_int(const value_cell* cell) { return static_cast<int32_t>(cell->value); }

value_cell value_make_float(float f, uint16_t quality) { return value_cell{vt_float, quality, float_to_bits(f)}; }
value_cell value_make_int(int32_t i, uint16_t quality) { return value_cell{vt_int, quality, static_cast<uint32_t>(i)}; }
value_cell value_make_uint(uint32_t u, uint16_t quality) { return value_cell{vt_uint, quality, u}; }
value_cell value_make_bool(bool b, uint16_t quality) { return value_cell{vt_bool, quality, b ? 1u : 0u}; }

namespace {
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

void value_cell_encode(const value_cell* cell, uint8_t out[value_cell_bytes]) {
  out[0] = cell->type;
  out[1] = static_cast<uint8_t>(cell->quality);
  out[2] = static_cast<uint8_t>(cell->quality >> 8);
  put_u32(out + 3, cell->value);
}

value_cell value_cell_decode(const uint8_t in[value_cell_bytes]) {
  return value_cell{in[0], static_cast<uint16_t>(in[1] | (in[2] << 8)), get_u32(in + 3)};
}

void stored_value_encode(const stored_value* sv, uint8_t out[stored_value_bytes]) {
  out[0] = sv->type;
  put_u32(out + 1, sv->value);
}

stored_value stored_value_decode(const uint8_t in[stored_value_bytes]) { return stored_value{in[0], get_u32(in + 1)}; }
