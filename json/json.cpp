// The JSON library's parser and writer: received text is cut into at most json_max_tokens
// tokens first (nesting bounded by json_max_depth), then the tree is built from the tokens with
// the caller's allocator; the writer walks a tree into a caller's buffer, numbers without printf.
#include "json/json.h"

#include <cmath>
#include <cstring>

namespace {

// One lexical unit as a byte range of the text, end exclusive. A string's range leaves out its
// quotes; a container keeps end at -1 until its closing bracket is met, which is how
// open_container recognises it. size counts direct children: the items of an array, the keys of an
// object, or 1 for a key that has its value.
struct token {
  uint32_t type;
  int32_t start;
  int32_t end;
  uint32_t size;
};
// The scratch array json_parse allocates is cap * 16 bytes, so at json_max_tokens it takes 8192 *
// 16 = 131072 bytes.
static_assert(sizeof(token) == 16);

bool alloc_ok(const json_allocator* a) { return a && a->alloc && a->free; }

bool is_container(uint32_t t) { return t == json_array || t == json_object; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts an optional minus, digits with at most one point, then an optional exponent. "-1.5e-3"
// passes, while "1.2.3" fails at the second point and a lone "-" fails because no digit was seen.
bool is_decimal_text(const char* s, uint32_t n) {
  uint32_t i = 0;
  if (i < n && s[i] == '-') ++i;
  bool digits = false, dot = false;
  while (i < n && (is_digit(s[i]) || s[i] == '.')) {
    if (s[i] == '.') {
      if (dot) return false;
      dot = true;
    } else {
      digits = true;
    }
    ++i;
  }
  if (!digits) return false;
  if (i == n) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i >= n || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  if (i >= n) return false;
  for (; i < n; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

uint32_t classify(const char* s, uint32_t n) {
  if (n == 4 && std::memcmp(s, "null", 4) == 0) return json_null;
  if ((n == 4 && std::memcmp(s, "true", 4) == 0) || (n == 5 && std::memcmp(s, "false", 5) == 0))
    return json_bool;
  // The integer test has to come first, because is_decimal_text also accepts plain digits and "12"
  // would otherwise become a double.
  if (json_is_integer_text(s, n)) return json_int;
  if (is_decimal_text(s, n)) return json_double;
  // A bare word that fits nothing still becomes a token; the builder turns json_none into
  // json_bad_token when it gets there.
  return json_none;
}

// ---- number texts --------------------------------------------------------------------------------

// Pairs of decimal digits "00" to "99".
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v (no terminator, no leading zeros, "0" for 0): how many were written
// (at most 20).
uint32_t decimal_digits(uint64_t v, char* out) {
  // 2^64 - 1 has 20 digits, so the scratch holds the largest value. It is filled from the right,
  // two digits per division: 12345 stores "45", then "23", then the single "1".
  char tmp[20];
  char* p = tmp + sizeof tmp;
  while (v >= 100) {
    const uint64_t q = v / 100;
    const uint32_t r = static_cast<uint32_t>(v - q * 100);
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * r, 2);
    v = q;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const uint32_t n = static_cast<uint32_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return n;
}

// The exact decimal digits of a finite, whole, non-negative double (at most 309): how many.
// Below 2^64 through an integer; above, the value m * 2^e is multiplied out in base 10^9.
uint32_t integral_digits(double x, char* out) {
  if (x < 18446744073709551616.0) return decimal_digits(static_cast<uint64_t>(x), out);
  int e = 0;
  const double m = std::frexp(x, &e);  // x = m * 2^e, 0.5 <= m < 1
  // A double carries 53 significant bits, so scaling m by 2^53 gives a whole number and the cast
  // loses nothing.
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 53));
  e -= 53;  // x = mant * 2^e, e >= 11 here
  constexpr uint32_t base = 1000000000u;
  uint32_t limb[40];  // little end first; 2^1024 has 309 digits, 35 limbs
  uint32_t n = 0;
  while (mant) {
    limb[n++] = static_cast<uint32_t>(mant % base);
    mant /= base;
  }
  while (e > 0) {
    // Multiplying by at most 2^29 per round keeps each product below 10^9 * 2^29, about 5.4 *
    // 10^17, which leaves ample room for the carry.
    const int s = e < 29 ? e : 29;  // a limb times 2^29 stays within 64 bits
    e -= s;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t t = (static_cast<uint64_t>(limb[i]) << s) + carry;
      limb[i] = static_cast<uint32_t>(t % base);
      carry = t / base;
    }
    // The carry left after the top limb is below 2^29 and so below the base; it adds one limb at
    // most in a round.
    while (carry) {
      limb[n++] = static_cast<uint32_t>(carry % base);
      carry /= base;
    }
  }
  // The top limb is written without padding, while each lower limb must fill nine places. Limbs
  // {42, 7}, low one first, give "7" followed by "000000042".
  uint32_t k = decimal_digits(limb[n - 1], out);
  for (uint32_t i = n - 1; i-- > 0;) {
    char d[20];
    const uint32_t dn = decimal_digits(limb[i], d);
    std::memset(out + k, '0', 9 - dn);
    std::memcpy(out + k + 9 - dn, d, dn);
    k += 9;
  }
  return k;
}

// The text of a finite double as json_write_double writes it (see there), without terminator,
// into out (json_double_text_size bytes): its length.
uint32_t double_text(double v, double eps, char* out) {
  const double ip = std::trunc(v);
  uint32_t n = 0;
  // The sign comes from v and not from ip, so -0.5 keeps its minus although its whole part is
  // zero. Negative zero does not compare below 0 and is written as "0.0".
  if (v < 0) out[n++] = '-';
  n += integral_digits(std::fabs(ip), out + n);
  double f = std::fabs(v - ip);
  int k = 0;
  // Written as a negated comparison so that a NaN eps also falls back to 1e-9.
  if (!(eps > 0) || eps >= 1) eps = 1e-9;
  // Each round moves one more decimal digit into the whole part of f and stops once the remainder
  // is below eps. 0.25 goes 2.5, then 25, and ends with k = 2. 1.1 leaves a fraction slightly
  // above 0.1, gives 1.0000000000000009 and ends after one digit, so binary noise stays out of the
  // text. scale caps the digits at about nine for eps 1e-9.
  for (double scale = eps; scale < 1.0; scale *= 10) {
    f *= 10;
    ++k;
    if (f - std::floor(f) < eps) break;
    if (k >= 17) break;
  }
  if (k == 0) k = 1;
  // The fraction digits: the whole part of f (below 10^17) with leading zeros up to k digits.
  out[n++] = '.';
  char digits[24];
  const uint32_t dn = decimal_digits(static_cast<uint64_t>(std::floor(f)), digits);
  // Restores zeros the integer form lost: 0.05 arrives as f = 5 with k = 2, so one zero goes in
  // front and the text is ".05".
  for (uint32_t z = dn; z < static_cast<uint32_t>(k); ++z) out[n++] = '0';
  std::memcpy(out + n, digits, dn);
  return n + dn;
}

// The decimal text of v without terminator (at most 11 bytes): its length.
uint32_t int_text(int32_t v, char* out) {
  uint32_t n = 0;
  // The negation is done unsigned because -INT32_MIN does not fit an int32_t; here it yields
  // 2147483648 as wanted.
  const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  if (v < 0) out[n++] = '-';
  return n + decimal_digits(mag, out + n);
}

// ---- tokeniser --------------------------------------------------------------------------------

struct tokenizer {
  const char* text;
  uint32_t length;
  token* toks;
  uint32_t cap;
  uint32_t pos = 0;
  uint32_t next = 0;
  int32_t parent = -1;

  token* add(uint32_t type, int32_t start, int32_t end) {
    // A null return reaches json_parse as json_no_memory with next equal to cap, and that pair
    // makes it retry with a larger array.
    if (next >= cap) return nullptr;
    token* t = &toks[next++];
    t->type = type;
    t->start = start;
    t->end = end;
    t->size = 0;
    if (parent >= 0) toks[parent].size++;
    return t;
  }
  // Finds the innermost container still open at or below the given index. Closed ones are skipped
  // because their end is set, so scanning backwards replaces a separate stack.
  int32_t open_container(int32_t below) const {
    for (int32_t i = below; i >= 0; --i)
      if (is_container(toks[i].type) && toks[i].start >= 0 && toks[i].end < 0) return i;
    return -1;
  }
  // Reads up to length or the first zero byte, whichever comes first. Structure is tracked through
  // parent and the open ends; whether a token may stand as a key is left to the builder.
  json_result run() {
    for (; pos < length && text[pos] != 0; ++pos) {
      char c = text[pos];
      switch (c) {
        case '{':
        case '[': {
          token* t = add(c == '{' ? json_object : json_array, static_cast<int32_t>(pos), -1);
          if (!t) return json_no_memory;
          // Set after add, so the container itself was counted on its own parent and what follows
          // is counted on the container.
          parent = static_cast<int32_t>(next - 1);
          break;
        }
        case '}':
        case ']': {
          int32_t i = open_container(static_cast<int32_t>(next) - 1);
          if (i < 0) return json_bad_escape;
          // A non-negative end marks the container closed, so the search that follows finds the
          // enclosing one. After the inner bracket of {"a":[1]} parent is the object again, not
          // the key.
          toks[i].end = static_cast<int32_t>(pos + 1);
          parent = open_container(i - 1);
          break;
        }
        case '"': {
          uint32_t start = pos;
          ++pos;
          for (; pos < length && text[pos] != 0; ++pos) {
            char d = text[pos];
            if (d == '"') break;
            if (d == '\\') {
              if (pos + 1 >= length || text[pos + 1] == 0) {
                pos = start;
                return json_incomplete;
              }
              // e cannot be 0 here because the check above has excluded it. That matters for
              // strchr below, which would otherwise match the terminator of its own list.
              char e = text[++pos];
              if (e == 'u') {
                for (int k = 0; k < 4; ++k) {
                  if (pos + 1 >= length || !is_hex(text[pos + 1])) {
                    bool ended = pos + 1 >= length || text[pos + 1] == 0;
                    pos = start;
                    return ended ? json_incomplete : json_bad_escape;
                  }
                  ++pos;
                }
              } else if (!std::strchr("\"/\\bfnrt", e)) {
                pos = start;
                return json_bad_escape;
              }
            }
          }
          if (pos >= length || text[pos] != '"') {
            pos = start;
            return json_incomplete;
          }
          // The range excludes both quotes and the escapes inside it are checked but not decoded,
          // so the stored string is the text as received.
          if (!add(json_string, static_cast<int32_t>(start + 1), static_cast<int32_t>(pos)))
            return json_no_memory;
          break;
        }
        case ':':
          if (next == 0) return json_bad_token;
          // The token just added is the key, so the value that follows is counted on it and not on
          // the object.
          parent = static_cast<int32_t>(next - 1);
          break;
        case ',':
          // After a member's value parent is still the key; going back to the open container makes
          // the next key count on the object. Inside an array parent is already the container and
          // stays.
          if (parent >= 0 && !is_container(toks[parent].type))
            parent = open_container(static_cast<int32_t>(next) - 1);
          break;
        case ' ':
        case '\t':
        case '\r':
        case '\n': break;
        default: {
          // The characters that end this scan all have cases of their own above, so at least one
          // character is taken and the step back below cannot go under start.
          uint32_t start = pos;
          while (pos < length) {
            char d = text[pos];
            if (d == 0 || d == '\t' || d == '\n' || d == '\r' || d == ' ' || d == ',' || d == ':' ||
                d == ']' || d == '}')
              break;
            ++pos;
          }
          uint32_t type = classify(text + start, pos - start);
          if (!add(type, static_cast<int32_t>(start), static_cast<int32_t>(pos))) return json_no_memory;
          // The scan stopped on the delimiter. Stepping back lets the outer loop's increment land
          // on it, so that the ',' or ']' in "1," or "1]" is still handled.
          --pos;
          break;
        }
      }
    }
    if (open_container(static_cast<int32_t>(next) - 1) >= 0) return json_incomplete;
    return json_ok;
  }
};

// ---- tree builder -----------------------------------------------------------------------------

json_result copy_text(const json_allocator* a, const char* s, uint32_t n, char** out, uint32_t* len) {
  if (n == 0) return json_bad_argument;
  auto* p = static_cast<char*>(a->alloc(n + 1));
  if (!p) return json_no_memory;
  std::memcpy(p, s, n);
  p[n] = 0;
  *out = p;
  *len = n + 1;
  return json_ok;
}

// An empty text is kept as "" (a string node always has a text to read).
json_result copy_string(const json_allocator* a, const char* s, uint32_t n, char** out, uint32_t* len) {
  if (n > 0) return copy_text(a, s, n, out, len);
  // The single byte is not written here: the allocator's promise of zero-filled memory makes it
  // the terminator.
  auto* p = static_cast<char*>(a->alloc(1));
  if (!p) return json_no_memory;
  *out = p;
  *len = 1;
  return json_ok;
}

// Gathers all digits into one number and keeps the decimal point as a power of ten. "12.5e+2"
// gives v = 125 and exp = -1, the exponent makes that 1, and the result is 1250. The text must
// already have passed classify.
double parse_double(const char* s, uint32_t n) {
  uint32_t i = 0;
  bool neg = false;
  if (i < n && s[i] == '-') {
    neg = true;
    ++i;
  }
  double v = 0;
  int32_t exp = 0;
  bool frac = false;
  for (; i < n && (is_digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      frac = true;
      continue;
    }
    v = v * 10 + (s[i] - '0');
    // The floor keeps a very long fraction from running the counter out of range.
    if (frac && exp > -100000) --exp;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E') && n - i > 2 && (s[i + 1] == '+' || s[i + 1] == '-')) {
    // The exponent's digits, bounded so that a huge exponent costs no time.
    int64_t e = 0;
    for (uint32_t k = i + 2; k < n && is_digit(s[k]); ++k) {
      e = e * 10 + (s[k] - '0');
      if (e > 100000) e = 100000;
    }
    exp += static_cast<int32_t>(s[i + 1] == '-' ? -e : e);
  }
  // Limits the scaling loops below to 400 steps whatever the text says.
  if (exp > 400) exp = 400;
  if (exp < -400) exp = -400;
  // Stops as soon as v is zero or infinite. "1e+999" ends as infinity, which write_node writes as
  // null.
  while (exp > 0 && v != 0 && std::isfinite(v)) {
    v *= 10;
    --exp;
  }
  while (exp < 0 && v != 0) {
    v /= 10;
    ++exp;
  }
  return neg ? -v : v;
}

// Decimal integers beyond 32 bits are kept as doubles rather than wrapped.
bool integer_fits(const char* s, uint32_t n) {
  uint32_t i = 0;
  bool neg = false;
  if (i < n && s[i] == '-') {
    neg = true;
    ++i;
  }
  if (n - i > 1 && s[i] == '0') return true;  // hexadecimal and octal forms keep their wrap
  int64_t v = 0;
  for (; i < n; ++i) {
    v = v * 10 + (s[i] - '0');
    // Leaving at the first value above 2^31 also keeps v far from overflowing, however many digits
    // follow.
    if (v > 2147483648LL) return false;
  }
  // The negative range reaches one further: "-2147483648" stays an integer, while "2147483648"
  // becomes a double.
  return neg || v <= 2147483647LL;
}

// Turns the token array into nodes by recursive descent, with next as the shared cursor that each
// call moves past what it used. It relies on zero-filled allocations: a node, member or container
// whose construction stops halfway has null pointers and a zero count, so json_free can release it
// as it stands.
struct builder {
  const json_allocator* a;
  const char* text;
  const token* toks;
  uint32_t used;
  uint32_t next = 0;

  json_result build(json_node* out, uint32_t depth) {
    if (next >= used) return json_bad_argument;
    // The root is at depth 0. The limit bounds the recursion here and, for parsed trees, in
    // json_free.
    if (depth > json_max_depth) return json_no_memory;
    const token& t = toks[next++];
    const char* s = text + t.start;
    uint32_t n = static_cast<uint32_t>(t.end - t.start);
    switch (t.type) {
      case json_null: out->type = json_null; return json_ok;
      case json_bool:
        out->type = json_bool;
        out->boolean = (n == 4 && std::memcmp(s, "true", 4) == 0) ? 1 : 0;
        return json_ok;
      case json_int:
        if (integer_fits(s, n)) {
          out->type = json_int;
          out->integer = json_parse_integer(s, n);
        } else {
          out->type = json_double;
          out->number = parse_double(s, n);
        }
        return json_ok;
      case json_double:
        out->type = json_double;
        out->number = parse_double(s, n);
        return json_ok;
      case json_string:
        out->type = json_string;
        if (copy_string(a, s, n, &out->str.text, &out->str.length) != json_ok) {
          out->str.text = nullptr;
          out->str.length = 0;
        }
        return json_ok;
      case json_array:
      case json_object: {
        out->type = t.type;
        auto* c = static_cast<json_container*>(a->alloc(sizeof(json_container)));
        if (!c) return json_no_memory;
        // Attached before any child is built, so after a failure json_free on the node still finds
        // the container and the children finished so far.
        out->container = c;
        // An empty container keeps items null; the other functions go by count before they read
        // it.
        if (t.size == 0) return json_ok;
        // Each child is a token itself, so a valid size is below used. This also bounds the
        // multiplication in the allocation that follows.
        if (t.size > used) return json_bad_argument;
        c->items = static_cast<void**>(a->alloc(t.size * sizeof(void*)));
        if (!c->items) return json_no_memory;
        for (uint32_t k = 0; k < t.size; ++k) {
          json_result r = t.type == json_array ? item(c, depth) : member(c, depth);
          if (r != json_ok) return r;
        }
        return json_ok;
      }
      default: return json_bad_token;
    }
  }
  json_result item(json_container* c, uint32_t depth) {
    auto* node = static_cast<json_node*>(a->alloc(sizeof(json_node)));
    if (!node) return json_no_memory;
    json_result r = build(node, depth + 1);
    if (r != json_ok) {
      // The node is not in items yet, so nobody else would release it. json_free clears the
      // contents and the node's own memory goes separately.
      json_free(a, node);
      a->free(node);
      return r;
    }
    // count grows after the child is complete, so items below count are fully built nodes whenever
    // a failure unwinds.
    c->items[c->count++] = node;
    return json_ok;
  }
  // Takes the key token and then builds the value that follows it. Duplicate keys are not merged:
  // each becomes its own member, in text order.
  json_result member(json_container* c, uint32_t depth) {
    if (next >= used) return json_bad_argument;
    const token& k = toks[next++];
    // A key is a string: anything else could not be written back as JSON.
    if (k.type != json_string) return json_bad_token;
    auto* m = static_cast<json_member*>(a->alloc(sizeof(json_member)));
    if (!m) return json_no_memory;
    json_result r =
        copy_string(a, text + k.start, static_cast<uint32_t>(k.end - k.start), &m->key, &m->key_length);
    if (r == json_ok) {
      m->value = static_cast<json_node*>(a->alloc(sizeof(json_node)));
      r = m->value ? build(m->value, depth + 1) : json_no_memory;
    }
    // The member is not in the container yet and must be undone here. value and key are null if
    // their step was not reached or failed, hence the two tests.
    if (r != json_ok) {
      if (m->value) {
        json_free(a, m->value);
        a->free(m->value);
      }
      if (m->key) a->free(m->key);
      a->free(m);
      return r;
    }
    c->items[c->count++] = m;
    return json_ok;
  }
};

// ---- writer -------------------------------------------------------------------------------------

struct output {
  char* buf;
  uint32_t cap;
  uint32_t pos = 0;
  bool full = false;

  json_result append(const char* s, uint32_t n) {
    // A length of 0 means a zero-terminated piece, so callers with a possibly empty string test
    // its length first.
    if (n == 0) n = static_cast<uint32_t>(std::strlen(s));
    if (pos < cap && n <= cap - pos) {
      // Most pieces are a few bytes: copied here rather than by a call.
      char* d = buf + pos;
      if (n <= 16) {
        for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
      } else {
        std::memcpy(d, s, n);
      }
      pos += n;
      return json_ok;
    }
    // A piece that does not fit is copied as far as there is room before json_no_memory is
    // returned, so after a failed write the buffer holds a cut text.
    if (pos >= cap) {
      full = true;
      return json_no_memory;
    }
    uint32_t room = cap - pos;
    uint32_t k = n < room ? n : room;
    std::memcpy(buf + pos, s, k);
    pos += k;
    if (k < n) {
      full = true;
      return json_no_memory;
    }
    return json_ok;
  }
  json_result blanks(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      if (append(" ", 1) != json_ok) return json_no_memory;
    return json_ok;
  }
};

// Leaves the calling function with the first result that is not json_ok. x is evaluated once, and
// the do/while form makes the macro a single statement, which the unbraced if and else branches
// below depend on.
#define JSON_TRY(x)               \
  do {                            \
    json_result r_ = (x);         \
    if (r_ != json_ok) return r_; \
  } while (0)

json_result write_node(const json_node* n, output& o, uint8_t pretty, uint32_t depth) {
  if (!n) return json_bad_argument;
  // Trees assembled with json_object_set are not depth-checked when built, so the writer has its
  // own limit, 4 * 64 = 256, to bound the recursion.
  if (depth > 4 * json_max_depth) return json_no_memory;
  char tmp[json_double_text_size];
  switch (n->type) {
    case json_null: return o.append("null", 4);
    case json_bool: return n->boolean ? o.append("true", 4) : o.append("false", 5);
    case json_int: return o.append(tmp, int_text(n->integer, tmp));
    case json_double:
      if (!std::isfinite(n->number)) return o.append("null", 4);
      return o.append(tmp, double_text(n->number, 1e-9, tmp));
    case json_string:
      if (!n->str.text) return json_bad_argument;
      JSON_TRY(o.append("\"", 1));
      // A length of 1 is the terminator alone. The text goes out unchanged because it is stored in
      // escaped form.
      if (n->str.length > 1) JSON_TRY(o.append(n->str.text, n->str.length - 1));
      return o.append("\"", 1);
    case json_array: {
      const json_container* c = n->container;
      uint32_t count = c ? c->count : 0;
      JSON_TRY(o.append("[", 1));
      if (!pretty) {
        for (uint32_t i = 0; i < count; ++i) {
          if (i) JSON_TRY(o.append(",", 1));
          JSON_TRY(write_node(static_cast<json_node*>(c->items[i]), o, 0, depth + 1));
        }
        return o.append("]", 1);
      }
      if (count == 0) return o.append(" ]", 2);
      auto item = [&](uint32_t i) { return static_cast<const json_node*>(c->items[i]); };
      // line says whether the next item starts on a new line. Scalars share a line and a container
      // gets its own: [1,2] becomes "[ 1, 2 ]", while in [1,[2]] the inner array goes to a new
      // line indented by four blanks and the closing bracket follows on a line of its own.
      bool line = is_container(item(0)->type);
      JSON_TRY(o.append(line ? "\n" : " ", 1));
      for (uint32_t i = 0; i < count; ++i) {
        if (line) JSON_TRY(o.blanks((depth + 1) * 4));
        JSON_TRY(write_node(item(i), o, 1, depth + 1));
        bool cont = is_container(item(i)->type);
        if (i + 1 < count) {
          JSON_TRY(o.append(",", 1));
          // The break depends on both neighbours, so a scalar that follows a container also starts
          // a new line.
          line = cont || is_container(item(i + 1)->type);
          JSON_TRY(o.append(line ? "\n" : " ", 1));
        } else {
          // The closing bracket shares the last item's line if that item is a scalar that did not
          // itself start a line.
          line = !(!line && !cont);
          JSON_TRY(o.append(line ? "\n" : " ", 1));
        }
      }
      if (line) JSON_TRY(o.blanks(depth * 4));
      return o.append("]", 1);
    }
    case json_object: {
      const json_container* c = n->container;
      uint32_t count = c ? c->count : 0;
      JSON_TRY(o.append(pretty ? "{\n" : "{", pretty ? 2 : 1));
      for (uint32_t i = 0; i < count; ++i) {
        auto* m = static_cast<const json_member*>(c->items[i]);
        if (!m->key) return json_bad_argument;
        // The compact form puts the comma ahead of each member but the first; the indented form
        // puts it after the value, before the line break.
        if (pretty)
          JSON_TRY(o.blanks((depth + 1) * 4));
        else if (i)
          JSON_TRY(o.append(",", 1));
        JSON_TRY(o.append("\"", 1));
        if (m->key_length > 1) JSON_TRY(o.append(m->key, m->key_length - 1));
        JSON_TRY(o.append(pretty ? "\": " : "\":", pretty ? 3 : 2));
        JSON_TRY(write_node(m->value, o, pretty, depth + 1));
        if (pretty) JSON_TRY(o.append(i + 1 < count ? ",\n" : "\n", i + 1 < count ? 2 : 1));
      }
      if (pretty) JSON_TRY(o.blanks(depth * 4));
      return o.append("}", 1);
    }
    default: return json_bad_argument;
  }
}

// Sets the type alone; the remaining fields rely on the allocator's zero fill, so a new container
// node starts with a null container.
json_node* new_node(const json_allocator* a, uint32_t type) {
  if (!alloc_ok(a)) return nullptr;
  auto* n = static_cast<json_node*>(a->alloc(sizeof(json_node)));
  if (n) n->type = type;
  return n;
}

uint32_t key_len(const char* key, uint32_t n) { return n ? n : static_cast<uint32_t>(std::strlen(key)); }

}  // namespace

json_result json_parse(const json_allocator* a, const char* text, uint32_t length, json_node* out) {
  if (!alloc_ok(a) || !text || length == 0 || !out) return json_bad_argument;
  // The number of tokens is not known beforehand, so the text is cut again from the start with 32,
  // 64 and so on up to 8192 entries until it fits. Small texts thus need little scratch memory.
  for (uint32_t cap = 32; cap <= json_max_tokens; cap *= 2) {
    auto* toks = static_cast<token*>(a->alloc(cap * sizeof(token)));
    if (!toks) return json_no_memory;
    tokenizer tz{text, length, toks, cap};
    json_result r = tz.run();
    if (r == json_no_memory && tz.next >= cap) {
      a->free(toks);
      continue;
    }
    if (r != json_ok) {
      a->free(toks);
      return r;
    }
    if (tz.next == 0) {
      a->free(toks);
      return json_bad_argument;
    }
    // out is overwritten without being released, so it must not hold a tree the caller still
    // needs. Zeroing it first lets json_free handle a build that fails early. A tokeniser error
    // returns before this point and leaves out untouched.
    std::memset(out, 0, sizeof *out);
    builder b{a, text, toks, tz.next};
    r = b.build(out, 0);
    // The tree copies its strings and keeps no pointer into the tokens or the text, so both may go
    // now.
    a->free(toks);
    if (r != json_ok) {
      // What was built before the failure is released here: the caller gets nothing.
      json_free(a, out);
      std::memset(out, 0, sizeof *out);
    }
    return r;
  }
  return json_no_memory;
}

// Releases what the node owns but not the node itself, since the root may be the caller's own
// variable; callers free heap nodes afterwards. The pointers are cleared, so calling it again on
// the same node does nothing.
void json_free(const json_allocator* a, json_node* node) {
  if (!alloc_ok(a) || !node) return;
  if (node->type == json_string) {
    if (node->str.text) a->free(node->str.text);
    node->str.text = nullptr;
    node->str.length = 0;
  } else if (is_container(node->type) && node->container) {
    json_container* c = node->container;
    for (uint32_t i = 0; i < c->count; ++i) {
      // The node's type decides how items is read: nodes for an array, members with a key and a
      // value for an object.
      if (node->type == json_array) {
        auto* child = static_cast<json_node*>(c->items[i]);
        json_free(a, child);
        a->free(child);
      } else {
        auto* m = static_cast<json_member*>(c->items[i]);
        if (m->value) {
          json_free(a, m->value);
          a->free(m->value);
        }
        if (m->key) a->free(m->key);
        a->free(m);
      }
    }
    if (c->items) a->free(c->items);
    a->free(c);
    node->container = nullptr;
  }
}

json_node* json_new_null(const json_allocator* a) { return new_node(a, json_null); }
json_node* json_new_bool(const json_allocator* a, uint32_t v) {
  json_node* n = new_node(a, json_bool);
  if (n) n->boolean = v ? 1 : 0;
  return n;
}
json_node* json_new_int(const json_allocator* a, int32_t v) {
  json_node* n = new_node(a, json_int);
  if (n) n->integer = v;
  return n;
}
json_node* json_new_double(const json_allocator* a, double v) {
  json_node* n = new_node(a, json_double);
  if (n) n->number = v;
  return n;
}
// Returns null for an empty text, unlike the parser, which keeps "" as a string node.
json_node* json_new_string(const json_allocator* a, const char* text, uint32_t length) {
  if (!text) return nullptr;
  uint32_t n = length ? length : static_cast<uint32_t>(std::strlen(text));
  if (n == 0) return nullptr;
  json_node* node = new_node(a, json_string);
  if (!node) return nullptr;
  if (copy_text(a, text, n, &node->str.text, &node->str.length) != json_ok) {
    a->free(node);
    return nullptr;
  }
  return node;
}
uint32_t json_escape(const char* text, uint32_t n, char* out) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
    // negative, pass the test below 0x20 and be escaped.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      if (out) {
        out[k] = '\\';
        out[k + 1] = static_cast<char>(c);
      }
      k += 2;
    } else if (c < 0x20) {
      if (out) {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        std::memcpy(out + k, u, 6);
      }
      k += 6;
    } else {
      if (out) out[k] = static_cast<char>(c);
      k += 1;
    }
  }
  return k;
}

json_node* json_new_plain_string(const json_allocator* a, const char* text) {
  if (!text || !alloc_ok(a)) return nullptr;
  size_t n = std::strlen(text);
  if (n == 0 || n > 0x3FFFFFFF) return nullptr;
  auto* esc = static_cast<char*>(a->alloc(static_cast<uint32_t>(n * 6 + 1)));
  if (!esc) return nullptr;
  uint32_t k = json_escape(text, static_cast<uint32_t>(n), esc);
  json_node* node = json_new_string(a, esc, k);
  // The node has its own copy, so the scratch is released whether or not the node was created.
  a->free(esc);
  return node;
}
json_node* json_new_object(const json_allocator* a) {
  json_node* n = new_node(a, json_object);
  if (!n) return nullptr;
  // The container starts with a zero count and null items; json_object_set allocates the pointer
  // array with the first member.
  n->container = static_cast<json_container*>(a->alloc(sizeof(json_container)));
  if (!n->container) {
    a->free(n);
    return nullptr;
  }
  return n;
}

// Walks the members in order and returns the first match, so with duplicate keys the earliest
// wins. Keys are compared in their stored, escaped form, and key must be given in that form too.
json_member* json_object_find(const json_node* obj, const char* key, uint32_t key_length) {
  if (!obj || !key || obj->type != json_object || !obj->container) return nullptr;
  uint32_t n = key_len(key, key_length);
  const json_container* c = obj->container;
  for (uint32_t i = 0; i < c->count; ++i) {
    auto* m = static_cast<json_member*>(c->items[i]);
    // The stored length counts the terminator. Comparing lengths first keeps "ab" from matching
    // "abc" and keeps memcmp inside the stored key.
    if (m->key && m->key_length == n + 1 && std::memcmp(m->key, key, n) == 0) return m;
  }
  return nullptr;
}

json_node* json_object_get(const json_node* obj, const char* key, uint32_t key_length) {
  json_member* m = json_object_find(obj, key, key_length);
  return m ? m->value : nullptr;
}

json_result json_object_set(const json_allocator* a, json_node* obj, json_node* value, const char* key,
                            uint32_t key_length) {
  if (!alloc_ok(a) || !obj || !value || !key || obj->type != json_object || !obj->container)
    return json_bad_argument;
  uint32_t n = key_len(key, key_length);
  if (n == 0) return json_bad_argument;
  // Replacing releases the old value and keeps the member's key and position. The new value must
  // be a node not yet in a tree and come from the same allocator, because json_free will later
  // release it.
  if (json_member* m = json_object_find(obj, key, n)) {
    if (m->value) {
      json_free(a, m->value);
      a->free(m->value);
    }
    m->value = value;
    return json_ok;
  }
  json_container* c = obj->container;
  auto* m = static_cast<json_member*>(a->alloc(sizeof(json_member)));
  if (!m) return json_no_memory;
  if (copy_text(a, key, n, &m->key, &m->key_length) != json_ok) {
    a->free(m);
    return json_no_memory;
  }
  // The array grows by exactly one entry, so each new member copies the existing pointers. The
  // object is not changed until this last allocation has succeeded, so a failure leaves it as it
  // was and value with the caller.
  auto* items = static_cast<void**>(a->alloc((c->count + 1) * sizeof(void*)));
  if (!items) {
    a->free(m->key);
    a->free(m);
    return json_no_memory;
  }
  if (c->count) std::memcpy(items, c->items, c->count * sizeof(void*));
  if (c->items) a->free(c->items);
  m->value = value;
  items[c->count++] = m;
  c->items = items;
  return json_ok;
}

json_result json_object_remove(const json_allocator* a, json_node* obj, const char* key,
                               uint32_t key_length) {
  if (!alloc_ok(a) || !obj || !key || obj->type != json_object || !obj->container) return json_bad_argument;
  uint32_t n = key_len(key, key_length);
  json_container* c = obj->container;
  for (uint32_t i = 0; i < c->count; ++i) {
    auto* m = static_cast<json_member*>(c->items[i]);
    if (m->key && m->key_length == n + 1 && std::memcmp(m->key, key, n) == 0) {
      if (m->value) {
        json_free(a, m->value);
        a->free(m->value);
      }
      a->free(m->key);
      a->free(m);
      // Closes the gap so the remaining members keep their order; the array is not shrunk. With
      // duplicate keys the next one becomes the one json_object_find returns.
      for (uint32_t k = i + 1; k < c->count; ++k) c->items[k - 1] = c->items[k];
      c->count--;
      return json_ok;
    }
  }
  return json_not_found;
}

json_result json_write(const json_node* node, char* buffer, uint32_t* length, uint8_t pretty) {
  if (!node || !buffer || !length || *length == 0) return json_bad_argument;
  output o{buffer, *length};
  json_result r = write_node(node, o, pretty, 0);
  // On failure *length keeps the capacity, so the result code and not the length tells whether the
  // buffer holds a whole text.
  if (r == json_ok) *length = o.pos;
  return r;
}

bool json_is_integer_text(const char* s, uint32_t n) {
  if (!s) return false;
  if (n == 0) n = static_cast<uint32_t>(std::strlen(s));
  uint32_t i = 0;
  if (i < n && s[i] == '-') ++i;
  // Requires at least one digit after "0x"; a bare "0x" falls through to the decimal test and
  // fails on the x.
  if (n - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (uint32_t k = i + 2; k < n; ++k)
      if (!is_hex(s[k])) return false;
    return true;
  }
  for (; i < n; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

int32_t json_parse_integer(const char* s, uint32_t n) {
  if (!s) return 0;
  if (n == 0) n = static_cast<uint32_t>(std::strlen(s));
  // Text that is not an integer yields 0, the same as a real zero; callers that need to tell them
  // apart must test with json_is_integer_text.
  if (!json_is_integer_text(s, n)) return 0;
  uint32_t i = 0;
  bool neg = false;
  if (i < n && s[i] == '-') {
    neg = true;
    ++i;
  }
  uint32_t base = 10;
  if (n - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (n - i > 2 && s[i] == '0') {
    // A leading zero selects octal from three characters up, so "010" gives 8. "07" is read as
    // decimal, with the same value.
    base = 8;
  }
  uint32_t v = 0;
  for (; i < n; ++i) {
    char c = s[i];
    uint32_t d = is_digit(c)              ? static_cast<uint32_t>(c - '0')
                 : (c >= 'a' && c <= 'f') ? static_cast<uint32_t>(c - 'a' + 10)
                                          : static_cast<uint32_t>(c - 'A' + 10);
    // Unsigned arithmetic wraps modulo 2^32 instead of overflowing, so "0xFFFFFFFF" gives -1 after
    // the final cast.
    v = v * base + d;
  }
  return static_cast<int32_t>(neg ? 0u - v : v);
}

char* json_int_to_text(int32_t v, char* buffer, uint32_t size) {
  if (!buffer || size < 2) return nullptr;
  char tmp[16];
  const uint32_t n = int_text(v, tmp);
  // The text is built aside and copied when it fits together with its terminator; a buffer that is
  // too small is left untouched.
  if (n + 1 > size) return nullptr;
  std::memcpy(buffer, tmp, n);
  buffer[n] = 0;
  return buffer;
}

char* json_write_double(double v, char* buffer, uint32_t size, double eps) {
  // Five bytes is the room "null" needs with its terminator. The minimum holds for numbers too, so
  // "0.0" is refused in a four-byte buffer.
  if (!buffer || size < 5) return nullptr;
  if (!std::isfinite(v)) {
    std::memcpy(buffer, "null", 5);
    return buffer;
  }
  char tmp[json_double_text_size];
  const uint32_t n = double_text(v, eps, tmp);
  if (n + 1 > size) return nullptr;
  std::memcpy(buffer, tmp, n);
  buffer[n] = 0;
  return buffer;
}
