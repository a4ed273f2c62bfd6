// Value cells and stored values (value.h): the conversions between value types with their
// quality on overflow, the text form of a value (floats through its own decimal expansion), and the
// byte encodings of cells and stored values.
#include "engine/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    default: return false;
  }
}

// The exact decimal expansion of a finite a > 0: its significant digits, without trailing
// zeros, and the position of the first one (a = d0.d1d2... x 10^lead). Every double has a
// finite expansion; the conversion below produces it digit for digit, without rounding, when
// asked for at least as many digits as it has.
struct decimal_expansion {
  char digits[800];  // a double has at most 767 significant digits
  int count = 0;
  int lead = 0;

  // The digit at position k (10^k), 0 outside the expansion.
  int at(int k) const {
    const int i = lead - k;
    return i >= 0 && i < count ? digits[i] - '0' : 0;
  }
  int lowest() const { return lead - count + 1; }  // position of the last digit (not 0)
  // The sum of the digits at positions k and below is greater than 10^e.
  bool rest_above(int k, int e) const {
    int h = k < lead ? k : lead;
    while (h >= lowest() && at(h) == 0) --h;
    if (h < lowest()) return false;  // nothing left
    if (h != e) return h > e;
    return at(h) > 1 || h > lowest();  // exactly 10^e is not above it
  }
};

// An upper bound of the significant digits of a: the digits of its integer part plus one per
// binary fraction place (2^-q has q decimal places).
int expansion_digits(double a) {
  int ex = 0;
  double f = std::frexp(a, &ex);  // a = f x 2^ex, 0.5 <= f < 1
  uint64_t m = static_cast<uint64_t>(std::ldexp(f, 53));
  int e = ex - 53;  // a = m x 2^e
  while (m != 0 && (m & 1u) == 0) {
    m >>= 1;
    ++e;
  }
  const int integer_digits = ex > 0 ? ex * 30103 / 100000 + 2 : 0;
  const int fraction_digits = e < 0 ? -e : 0;
  const int n = integer_digits + fraction_digits;
  return n < 1 ? 1 : (n > 767 ? 767 : n);
}

void expand(double a, decimal_expansion* out) {
  char text[sizeof out->digits + 16];
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, a, std::chars_format::scientific, expansion_digits(a) - 1);
  *r.ptr = '\0';
  int n = 0;
  const char* p = text;
  for (; *p != '\0' && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') out->digits[n++] = *p;
  while (n > 1 && out->digits[n - 1] == '0') --n;
  out->count = n;
  out->lead = *p == 'e' ? std::atoi(p + 1) : 0;
}

// The digit loop of both forms on the exact expansion: from position k down, while k >= 0 or
// what is left is above 10^-decimals; a "." after the units digit when anything is left.
char* put_digits(char* p, const decimal_expansion& x, int k, int decimals) {
  while (k >= 0 || (k >= -decimals && x.rest_above(k, -decimals))) {
    *p++ = static_cast<char>('0' + x.at(k));
    if (k == 0 && x.lowest() < 0) *p++ = '.';
    --k;
  }
  return p;
}

// a / 10^e rounded once to a double, from the exact digits of a: the number read back from
// "d0.d1d2..." (the conversion from text rounds correctly).
double scaled_mantissa(const decimal_expansion& x) {
  char text[sizeof x.digits + 2];
  int n = 0;
  text[n++] = x.digits[0];
  text[n++] = '.';
  for (int i = 1; i < x.count; ++i) text[n++] = x.digits[i];
  text[n] = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

uint64_t value_convert_between(uint8_t from, uint16_t quality, uint32_t v, uint8_t want, uint32_t dst_value) {
  value_cell dst{want, 0, dst_value};
  if (from == want) {
    dst.value = v;
  } else if (want == vt_any) {
    if (from < vt_any) {
      dst.type = from;
      dst.value = v;
    }
    // A source of an unknown type leaves a vt_any destination as it is.
  } else {
    uint32_t out = 0;
    if (convert_value(from, want, v, &out, &quality)) dst.value = out;
  }
  dst.quality = quality;
  return value_pack(&dst);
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
    case vt_float: value_format_float(buffer, bits_to_float(cell->value), decimals); break;
    case vt_int: std::snprintf(buffer, 12, "%i", static_cast<int>(static_cast<int32_t>(cell->value))); break;
    default: std::snprintf(buffer, 11, "%u", static_cast<unsigned>(cell->value)); break;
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
  const bool negative = x < 0.0;
  decimal_expansion a;
  expand(std::fabs(x), &a);
  // m: log10 of a truncated toward zero, from the exact digits (a power of ten below 1 is not
  // a double, so a < 1 lies strictly between two powers).
  const bool power_of_ten = a.count == 1 && a.digits[0] == '1';
  const int m = a.lead >= 0 || power_of_ten ? a.lead : a.lead + 1;
  const int d = decimals;
  if (m >= -8 && m <= 13 && !(negative && m >= 9)) {
    if (negative) *p++ = '-';
    char* digits = p;
    p = put_digits(p, a, m >= 1 ? m : 0, d);
    if (p > digits && p[-1] == '.') --p;
    *p = '\0';
    return buffer;
  }
  if (m < -d) {
    std::memcpy(buffer, "0", 2);
    return buffer;
  }
  if (negative) *p++ = '-';
  // e: the largest integer with 10^e <= a; the mantissa a / 10^e is a double in [1, 10]
  // (rounded once), whose own exact digits are written.
  int e = a.lead;
  decimal_expansion mantissa;
  const double scaled = scaled_mantissa(a);
  if (scaled >= 10.0) {
    ++e;
    expand(1.0, &mantissa);
  } else {
    expand(scaled, &mantissa);
  }
  p = put_digits(p, mantissa, 0, d);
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

namespace {
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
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

stored_value stored_value_decode(const uint8_t in[stored_value_bytes]) {
  return stored_value{in[0], get_u32(in + 1)};
}
