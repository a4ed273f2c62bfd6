// The readable project description (JSON) and its translation into an image description.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "tools/image_builder.h"

namespace imgb {
namespace {

using json = nlohmann::json;

// Thrown inside this file only, caught by from_json.
struct description_fault {
  // Already carries the path of the faulty value, put in front by fail(). The struct does not
  // derive from std::exception, so from_json needs a handler of its own for it.
  std::string message;
};

// Ends the whole translation by throwing, so callers need no error return. Being noreturn, it may
// stand where a value is due: the last branch of a function, or an else that leaves a variable
// unset. An empty path means the top level, and the message then goes out without a prefix.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw description_fault{path.empty() ? message : path + ": " + message};
}

std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}
std::string index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Called before keys are read, because find() and contains() on a value that is no object merely
// report the key as absent, which would hide the real mistake.
void expect_object(const json& v, const std::string& path) {
  if (!v.is_object()) fail(path, "expected an object");
}

void expect_array(const json& v, const std::string& path) {
  if (!v.is_array()) fail(path, "expected an array");
}

// Every key of obj must be one of allowed (or "comment", which is ignored everywhere).
void check_keys(const json& obj, const std::string& path, std::initializer_list<const char*> allowed) {
  // Refusing unknown keys turns a misspelt optional field into an error; otherwise the field would
  // silently keep its default.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == "comment") continue;
    bool ok = false;
    for (const char* a : allowed)
      if (it.key() == a) ok = true;
    if (!ok) fail(path, "unknown key \"" + it.key() + "\"");
  }
}

// The result refers into obj, so it is valid only as long as obj lives and is not changed.
const json& require(const json& obj, const char* key, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(path, std::string("missing field \"") + key + "\"");
  return *it;
}

// An integer given as a JSON number or as a text ("0x1F", "31", "-4").
bool parse_integer_text(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    if (v > (1ull << 40)) return false;  // far beyond every field; keeps the sum small
  }
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Central reader for whole numbers: turns each accepted spelling into int64_t, then checks the
// range once, with both limits allowed. A number with a fraction or exponent, such as 5.0, is
// refused, as are null and booleans.
int64_t get_integer(const json& v, const std::string& path, int64_t min, int64_t max) {
  int64_t n = 0;
  // Must come before the is_number_integer() test, which is also true for unsigned values: a value
  // above the int64_t range would be converted to a wrong, possibly negative number there.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Clamping keeps a huge value positive, so it fails the upper limit below. This works as long
    // as max is less than the largest int64_t, as it is for the field widths used here.
    n = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    if (!parse_integer_text(v.get<std::string>(), n))
      fail(path, "\"" + v.get<std::string>() + "\" is not an integer");
  } else {
    fail(path, "expected an integer, found " + v.dump());
  }
  if (n < min || n > max)
    fail(path, "value " + v.dump() + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  return n;
}

// max has to fit in int64_t; the callers pass at most 0xFFFFFFFF. Negative input is refused by the
// lower limit of 0 instead of wrapping.
uint64_t get_unsigned(const json& v, const std::string& path, uint64_t max) {
  return static_cast<uint64_t>(get_integer(v, path, 0, static_cast<int64_t>(max)));
}

// Optional unsigned field whose range follows from T: for uint8_t the limits are 0..255, so the
// final cast loses nothing. Only an absent key yields the fallback, which is not range-checked; a
// key present with null is an error.
template <typename T>
T get_field(const json& obj, const char* key, const std::string& path, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return static_cast<T>(get_unsigned(*it, join(path, key), std::numeric_limits<T>::max()));
}

// Same range rule as get_field, but an absent key is an error. Also used for optional fields after
// a contains() test, where no fallback value is wanted.
template <typename T>
T get_required(const json& obj, const char* key, const std::string& path) {
  const json& v = require(obj, key, path);
  return static_cast<T>(get_unsigned(v, join(path, key), std::numeric_limits<T>::max()));
}

float get_float(const json& v, const std::string& path) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<float>::infinity();
    if (s == "-inf") return -std::numeric_limits<float>::infinity();
    fail(path, "\"" + s + "\" is not a number (texts allowed: nan, inf, -inf)");
  }
  if (!v.is_number()) fail(path, "expected a number, found " + v.dump());
  double d = v.get<double>();
  // A float written with nine digits can land a hair above the largest float (3.40282347e+38):
  // anything below the largest float plus half a step still rounds to it.
  const double largest = std::numeric_limits<float>::max();
  const double half_step = std::ldexp(1.0, 103);
  if (!std::isfinite(d) || std::fabs(d) >= largest + half_step)
    fail(path, "value " + v.dump() + " is out of range of a 32-bit float");
  if (std::fabs(d) > largest)
    return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

// Accepts true and false, or 0 and 1 as a number or integer text such as "1". The text "true" is
// refused, since it goes to the integer reader.
bool get_bool(const json& v, const std::string& path) {
  if (v.is_boolean()) return v.get<bool>();
  return get_unsigned(v, path, 1) != 0;
}

std::vector<uint8_t> get_hex(const json& v, const std::string& path) {
  if (!v.is_string()) fail(path, "expected a text of hex bytes, for example \"01 a0 ff\"");
  std::string s = v.get<std::string>();
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (high >= 0) fail(path, "hex bytes come in pairs of digits");
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      fail(path, std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) fail(path, "hex bytes come in pairs of digits");
  return out;
}

// A text starting with a digit is read as a number ("0x1F" gives 31), any other text is looked up
// as a name. A plain JSON number is taken as the code, even if no name exists for it.
uint8_t get_type_code(const json& v, const std::string& path) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (!s.empty() && (s[0] >= '0' && s[0] <= '9')) return static_cast<uint8_t>(get_unsigned(v, path, 0xFF));
    int code = type_code(s);
    if (code < 0) fail(path, "unknown block type name \"" + s + "\"");
    return static_cast<uint8_t>(code);
  }
  return static_cast<uint8_t>(get_unsigned(v, path, 0xFF));
}

field get_data_field(const json& v, const std::string& path) {
  if (!v.is_object() || v.size() != 1)
    fail(path, "a field is an object with one key: u8, u16, u32, i32, f32, text or raw");
  const std::string key = v.begin().key();
  const json& x = v.begin().value();
  const std::string p = join(path, key);
  if (key == "u8") return u8(static_cast<uint8_t>(get_unsigned(x, p, 0xFF)));
  if (key == "u16") return u16(static_cast<uint16_t>(get_unsigned(x, p, 0xFFFF)));
  if (key == "u32") return u32(static_cast<uint32_t>(get_unsigned(x, p, 0xFFFFFFFFu)));
  if (key == "i32")
    return i32(static_cast<int32_t>(
        get_integer(x, p, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
  if (key == "f32") return f32(get_float(x, p));
  if (key == "text") {
    if (!x.is_string()) fail(p, "expected a text");
    std::string s = x.get<std::string>();
    if (s.size() + 1 > 0xFFFF) fail(p, "a text is at most 65534 bytes");
    return text(s);
  }
  if (key == "raw") return raw(get_hex(x, p));
  fail(path, "unknown field kind \"" + key + "\" (u8, u16, u32, i32, f32, text, raw)");
}

// Declared early because get_named_fields needs it for fields that hold a value type.
uint8_t get_value_type(const json& v, const std::string& path);

// For error messages only: the type's name, or its code in hex when type_name() returns null. Code
// 10 would read "0x0A".
std::string type_label(uint8_t code) {
  const char* name = type_name(code);
  if (name) return name;
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", code);
  return buf;
}

// Type data given by field name, in the order of the type's layout.
void get_named_fields(const json& f, const std::string& path, block& b) {
  expect_object(f, path);
  std::vector<layout_field> layout;
  if (!type_layout(b.type, layout))
    fail(path, "type " + type_label(b.type) + " has no known layout: give its \"data\" instead");
  std::string names;
  for (const layout_field& lf : layout) names += (names.empty() ? "" : ", ") + lf.name;
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it.key() == "comment") continue;
    bool known = false;
    for (const layout_field& lf : layout) known = known || lf.name == it.key();
    if (!known)
      fail(path, "unknown field \"" + it.key() + "\" of " + type_label(b.type) +
                     (layout.empty() ? " (it has no type data)" : " (its fields: " + names + ")"));
  }
  for (const layout_field& lf : layout) {
    auto it = f.find(lf.name);
    if (it == f.end()) fail(path, "missing field \"" + lf.name + "\" of " + type_label(b.type));
    const std::string p = join(path, lf.name);
    switch (lf.kind) {
      case layout_kind::u8: b.data.push_back(u8(static_cast<uint8_t>(get_unsigned(*it, p, 0xFF)))); break;
      case layout_kind::u16:
        b.data.push_back(u16(static_cast<uint16_t>(get_unsigned(*it, p, 0xFFFF))));
        break;
      case layout_kind::u32:
        b.data.push_back(u32(static_cast<uint32_t>(get_unsigned(*it, p, 0xFFFFFFFFu))));
        break;
      case layout_kind::f32: b.data.push_back(f32(get_float(*it, p))); break;
      case layout_kind::value_type: b.data.push_back(u8(get_value_type(*it, p))); break;
      case layout_kind::text:
      case layout_kind::blob16: {
        if (!it->is_string()) fail(p, "expected a text");
        std::string s = it->get<std::string>();
        if (lf.kind == layout_kind::text) {
          if (s.size() + 1 > 0xFFFF) fail(p, "a text is at most 65534 bytes");
          b.data.push_back(text(s));
        } else {
          if (s.size() > 0xFFFF) fail(p, "at most 65535 bytes");
          std::vector<uint8_t> bytes{static_cast<uint8_t>(s.size()), static_cast<uint8_t>(s.size() >> 8)};
          bytes.insert(bytes.end(), s.begin(), s.end());
          b.data.push_back(raw(std::move(bytes)));
        }
        break;
      }
    }
  }
}

block get_block(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"type", "task", "id", "period", "data", "fields", "size", "tag"});
  block b;
  // Read first, because get_named_fields depends on b.type.
  b.type = get_type_code(require(v, "type", path), join(path, "type"));
  b.task = get_field<uint8_t>(v, "task", path, 0);
  b.id = get_required<uint16_t>(v, "id", path);
  b.period = get_field<uint16_t>(v, "period", path, 0);
  b.tag = get_field<uint8_t>(v, "tag", path, img_block);
  // Assigned only when given, so that an absent "size" leaves the block's own initial value in
  // place.
  if (v.contains("size")) b.size = get_required<uint16_t>(v, "size", path);
  if (v.contains("data") && v.contains("fields")) fail(path, "give either \"data\" or \"fields\", not both");
  // On a const json, operator[] must not be used with an absent key, so each such access follows a
  // contains() test.
  if (v.contains("fields")) get_named_fields(v["fields"], join(path, "fields"), b);
  if (v.contains("data")) {
    const json& d = v["data"];
    std::string dp = join(path, "data");
    expect_array(d, dp);
    for (size_t i = 0; i < d.size(); ++i) b.data.push_back(get_data_field(d[i], index(dp, i)));
  }
  return b;
}

link get_link(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"id", "src", "out", "dst", "in", "options", "invert", "mask", "length", "tag"});
  link l;
  l.id = get_required<uint16_t>(v, "id", path);
  l.src = get_required<uint16_t>(v, "src", path);
  l.src_out = get_required<uint8_t>(v, "out", path);
  l.dst = get_required<uint16_t>(v, "dst", path);
  l.dst_in = get_required<uint8_t>(v, "in", path);
  l.options = get_field<uint8_t>(v, "options", path, 0);
  // "invert" is a readable way to set bit 0 of options: options 4 with invert true gives 5. With
  // invert false the bit is left as "options" gave it, not cleared.
  if (v.contains("invert") && get_bool(v["invert"], join(path, "invert"))) l.options |= 1;
  l.mask = get_field<uint16_t>(v, "mask", path, 0);
  l.length = get_field<uint8_t>(v, "length", path, link_length);
  l.tag = get_field<uint8_t>(v, "tag", path, img_link);
  return l;
}

uint8_t get_value_type(const json& v, const std::string& path) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // The prefix is optional: "vt_float" and "float" mean the same.
    if (s.rfind("vt_", 0) == 0) s = s.substr(3);
    if (s == "bool") return vt_bool;
    if (s == "float") return vt_float;
    if (s == "int") return vt_int;
    if (s == "uint") return vt_uint;
    if (s == "any") return vt_any;
    if (!s.empty() && s[0] >= '0' && s[0] <= '9') return static_cast<uint8_t>(get_unsigned(v, path, 0xFF));
    fail(path, "unknown value type \"" + v.get<std::string>() + "\" (bool, float, int, uint, any)");
  }
  return static_cast<uint8_t>(get_unsigned(v, path, 0xFF));
}

param get_param(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"id", "block", "no", "type", "value", "bits", "length", "tag"});
  param p;
  p.id = get_required<uint16_t>(v, "id", path);
  p.block = get_required<uint16_t>(v, "block", path);
  p.no = get_required<uint8_t>(v, "no", path);
  p.type = get_value_type(require(v, "type", path), join(path, "type"));
  p.length = get_field<uint8_t>(v, "length", path, param_length);
  p.tag = get_field<uint8_t>(v, "tag", path, img_param);
  const bool has_value = v.contains("value"), has_bits = v.contains("bits");
  if (has_value && has_bits) fail(path, "give either \"value\" or \"bits\", not both");
  if (has_bits) {
    p.value = get_required<uint32_t>(v, "bits", path);
  } else {
    const json& x = require(v, "value", path);
    const std::string xp = join(path, "value");
    switch (p.type) {
      case vt_bool: p.value = get_bool(x, xp) ? 1 : 0; break;
      case vt_float: {
        float f = get_float(x, xp);
        std::memcpy(&p.value, &f, sizeof f);
        break;
      }
      case vt_int:
        p.value = static_cast<uint32_t>(static_cast<int32_t>(
            get_integer(x, xp, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
        break;
      default: p.value = static_cast<uint32_t>(get_unsigned(x, xp, 0xFFFFFFFFu)); break;
    }
  }
  return p;
}

// Declared early because the readers are recursive: get_records calls get_record, which calls
// get_def for composites, which calls get_records for its contents.
void get_records(const json& v, const std::string& path, record_list& out, bool top);

composite_def get_def(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"type_id", "records", "blocks", "links", "params", "tag", "declared_length"});
  composite_def d(get_required<uint8_t>(v, "type_id", path));
  d.tag = get_field<uint8_t>(v, "tag", path, img_composite_def);
  if (v.contains("declared_length")) d.declared_length = get_required<uint16_t>(v, "declared_length", path);
  // The definition itself serves as the record list to fill. Its "tag" and "declared_length" were
  // read above and belong to the definition, not to the records inside it.
  get_records(v, path, d, false);
  return d;
}

record get_record(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"blocks", "links", "params", "composites", "raw", "tag", "declared_length"});
  int kinds = 0;
  // Counting the kinds first means the if-chain below cannot silently prefer one key and drop
  // another.
  for (const char* k : {"blocks", "links", "params", "composites", "raw"}) kinds += v.contains(k) ? 1 : 0;
  if (kinds != 1) fail(path, "a record has exactly one of the keys blocks, links, params, composites, raw");
  // A scratch list: the list's own methods build the record from the parsed elements, and the
  // result is moved out at the end.
  record_list list;
  if (v.contains("blocks")) {
    const json& a = v["blocks"];
    std::string p = join(path, "blocks");
    expect_array(a, p);
    std::vector<block> bs;
    for (size_t i = 0; i < a.size(); ++i) bs.push_back(get_block(a[i], index(p, i)));
    list.blocks(std::move(bs));
  } else if (v.contains("links")) {
    const json& a = v["links"];
    std::string p = join(path, "links");
    expect_array(a, p);
    std::vector<link> ls;
    for (size_t i = 0; i < a.size(); ++i) ls.push_back(get_link(a[i], index(p, i)));
    list.links(std::move(ls));
  } else if (v.contains("params")) {
    const json& a = v["params"];
    std::string p = join(path, "params");
    expect_array(a, p);
    std::vector<param> ps;
    for (size_t i = 0; i < a.size(); ++i) ps.push_back(get_param(a[i], index(p, i)));
    list.params(std::move(ps));
  } else if (v.contains("composites")) {
    const json& a = v["composites"];
    std::string p = join(path, "composites");
    expect_array(a, p);
    std::vector<composite_def> ds;
    for (size_t i = 0; i < a.size(); ++i) ds.push_back(get_def(a[i], index(p, i)));
    list.library(std::move(ds));
  } else {
    // The other kinds have a tag without being given one; for raw bytes there is none to assume.
    // The 0 passed below is just a placeholder, overwritten by the required tag.
    if (!v.contains("tag")) fail(path, "a raw record needs its \"tag\"");
    list.raw(0, get_hex(v["raw"], join(path, "raw")));
  }
  // front() relies on the call above having added a record, for an empty array too. The overrides
  // have to come after it, so that they replace what the list method set.
  record r = std::move(list.records.front());
  if (v.contains("tag")) r.tag = get_required<uint8_t>(v, "tag", path);
  if (v.contains("declared_length")) r.declared_length = get_required<uint16_t>(v, "declared_length", path);
  return r;
}

// Either an explicit "records" list, or the short form: composites (top level only), blocks,
// links and params, written in that order.
void get_records(const json& v, const std::string& path, record_list& out, bool top) {
  const bool short_form = v.contains("blocks") || v.contains("links") || v.contains("params") ||
                          (top && v.contains("composites"));
  if (v.contains("records")) {
    if (short_form) fail(path, "give either \"records\" or blocks/links/params, not both");
    const json& a = v["records"];
    std::string p = join(path, "records");
    expect_array(a, p);
    for (size_t i = 0; i < a.size(); ++i) out.records.push_back(get_record(a[i], index(p, i)));
    return;
  }
  // This array fixes the output order; the order of keys in the JSON text has no effect.
  static const char* const order[] = {"composites", "blocks", "links", "params"};
  for (const char* key : order) {
    if (!v.contains(key) || (!top && std::strcmp(key, "composites") == 0)) continue;
    // Wrapping the one key in an object of its own lets get_record do the work for both forms. It
    // also keeps an outer "tag" or "declared_length" from being applied to the inner record. An
    // absent key adds no record, while a present but empty array still goes through get_record.
    json one = json::object();
    one[key] = v[key];
    // Element paths read as blocks[2] in the short form.
    record r = get_record(one, path);
    out.records.push_back(std::move(r));
  }
}

target_info get_target(const json& v, const std::string& path) {
  expect_object(v, path);
  check_keys(v, path, {"number", "text", "head", "extra"});
  target_info t;
  t.number = get_field<uint32_t>(v, "number", path, target_number);
  if (v.contains("text")) {
    if (!v["text"].is_string()) fail(join(path, "text"), "expected a text");
    t.text = v["text"].get<std::string>();
    if (t.text.size() + 1 > 0xFFFF) fail(join(path, "text"), "a text is at most 65534 bytes");
  }
  if (v.contains("head")) {
    t.head = get_hex(v["head"], join(path, "head"));
    // No padding or cutting: any other length is an error, an empty text included.
    if (t.head.size() != 20) fail(join(path, "head"), "the head is exactly 20 bytes");
  }
  if (v.contains("extra")) {
    t.extra = get_hex(v["extra"], join(path, "extra"));
    if (t.extra.size() > 0xFFFF) fail(join(path, "extra"), "at most 65535 bytes");
  }
  return t;
}

void get_image(const json& v, image& img) {
  expect_object(v, "description");
  check_keys(v, "", {"target", "info", "header", "records", "composites", "blocks", "links", "params"});
  if (v.contains("target") && v.contains("info")) fail("", "give either \"target\" or \"info\", not both");
  if (v.contains("target") && !v["target"].is_null()) img.target = get_target(v["target"], "target");
  if (v.contains("info")) img.info = get_hex(v["info"], "info");
  if (v.contains("header")) {
    const json& h = v["header"];
    expect_object(h, "header");
    check_keys(h, "header", {"magic", "info_length", "records_length"});
    if (h.contains("magic")) img.magic = get_required<uint32_t>(h, "magic", "header");
    if (h.contains("info_length")) img.info_length = get_required<uint32_t>(h, "info_length", "header");
    if (h.contains("records_length"))
      img.records_length = get_required<uint32_t>(h, "records_length", "header");
  }
  get_records(v, "", img, true);
}

// Deeper nesting than any description needs is refused before parsing: the JSON library
// builds and frees nested values recursively.
constexpr int max_nesting = 64;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_nesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// Returns true with out filled, or false with error set and out reset to an empty image. On
// success error is not touched, so it may still hold an older message.
bool from_json(std::string_view text, image& out, std::string& error) {
  out = image{};
  if (!nesting_within_limit(text)) {
    error = "the description nests deeper than " + std::to_string(max_nesting) + " levels";
    out = image{};
    return false;
  }
  try {
    json v = json::parse(text.begin(), text.end());
    get_image(v, out);
    return true;
  } catch (const description_fault& f) {
    error = f.message;
  } catch (const json::exception& e) {
    // Must stand before the std::exception handler, because json::exception derives from it and
    // would otherwise be caught there.
    error = std::string("not valid JSON: ") + e.what();
  } catch (const std::exception& e) {
    error = std::string("cannot read the description: ") + e.what();
  }
  out = image{};
  return false;
}

// Runs both stages, text to image and image to bytes, and passes on the error of whichever fails.
// out is cleared first, so a description that cannot be read leaves no bytes from an earlier call.
bool build_json(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
  image img;
  out.clear();
  if (!from_json(text, img, error)) return false;
  return img.build(out, error);
}

}  // namespace imgb
