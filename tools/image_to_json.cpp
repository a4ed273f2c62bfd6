// An image back into its readable description: the inverse of build for every well-formed
// image (building the description gives the same bytes).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "tools/image_builder.h"

namespace imgb {

int dump_listing(const uint8_t* data, size_t size, std::string& out);  // image_dump.cpp

namespace {

using ordered = nlohmann::ordered_json;

// Puts the space before each byte except the first, so 0a ff gives "0a ff" with nothing trailing.
// The four characters of b hold a space, two digits and the closing zero. With n 0 the result is
// empty and p is not read.
std::string hex_text(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// Characters that a JSON text carries unchanged: ASCII without the zero byte.
bool plain_ascii(const uint8_t* p, size_t n) {
  // Bytes from 0x80 up are refused because the JSON library throws when it dumps a string that is
  // not valid UTF-8. An empty range passes.
  for (size_t i = 0; i < n; ++i)
    if (p[i] == 0 || p[i] >= 0x80) return false;
  return true;
}

// A float as the shortest decimal that reads back as the same float.
double float_value(float x) {
  char b[32];
  // Nine significant digits tell any two floats apart. Going through text also keeps the output
  // short: 0.1f becomes 0.100000001, where the plain widened double would print as
  // 0.10000000149011612.
  std::snprintf(b, sizeof b, "%.9g", static_cast<double>(x));
  return std::strtod(b, nullptr);
}

std::string as_string(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// An image text as the builder writes it: length 0, or the characters and one zero at the end.
bool text_value(bytes_reader& r, std::string& out) {
  // The stored length counts the closing zero: "ab" is length 3 followed by 61 62 00.
  uint16_t n = 0;
  const uint8_t* p = nullptr;
  if (!r.u16(n) || !r.view(p, n)) return false;
  // Must come before the test of p[n - 1], which has no byte to look at when n is 0.
  if (n == 0) {
    out.clear();
    return true;
  }
  // A missing closing zero, a zero inside the text or a byte outside ASCII makes the text unfit
  // for a JSON string; named_fields then gives up and block_json writes the type data as hex.
  if (p[n - 1] != 0 || !plain_ascii(p, n - 1u)) return false;
  out = as_string(p, n - 1u);
  return true;
}

// The type data by field name when every field can be written back as it is; false otherwise.
bool named_fields(uint8_t type, const uint8_t* p, size_t n, ordered& fields) {
  std::vector<layout_field> layout;
  if (!type_layout(type, layout)) return false;
  bytes_reader r(p, static_cast<uint32_t>(n));
  fields = ordered::object();
  for (const layout_field& f : layout) {
    uint8_t v8 = 0;
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    switch (f.kind) {
      case layout_kind::u8:
      case layout_kind::value_type:
        if (!r.u8(v8)) return false;
        fields[f.name] = v8;
        break;
      case layout_kind::u16:
        if (!r.u16(v16)) return false;
        fields[f.name] = v16;
        break;
      case layout_kind::u32:
        if (!r.u32(v32)) return false;
        fields[f.name] = v32;
        break;
      case layout_kind::f32: {
        if (!r.u32(v32)) return false;
        float x;
        std::memcpy(&x, &v32, sizeof x);
        if (std::isnan(x)) return false;  // its bits would not survive
        if (std::isinf(x))
          fields[f.name] = x > 0 ? "inf" : "-inf";
        else
          fields[f.name] = float_value(x);
        break;
      }
      case layout_kind::text: {
        std::string s;
        if (!text_value(r, s)) return false;
        fields[f.name] = s;
        break;
      }
      case layout_kind::blob16: {
        const uint8_t* b = nullptr;
        if (!r.u16(v16) || !r.view(b, v16) || !plain_ascii(b, v16)) return false;
        fields[f.name] = as_string(b, v16);
        break;
      }
    }
  }
  return r.at_end();
}

ordered block_json(const uint8_t* p, size_t n) {
  ordered b = ordered::object();
  const block h = block_head_of(p);
  const char* name = type_name(h.type);
  if (name)
    b["type"] = name;
  else
    b["type"] = h.type;
  if (h.task) b["task"] = h.task;
  b["id"] = h.id;
  if (h.period) b["period"] = h.period;
  ordered fields;
  if (named_fields(h.type, p + block_head_size, n - block_head_size, fields)) {
    if (!fields.empty()) b["fields"] = fields;
  } else if (n > block_head_size) {
    b["data"] = ordered::array({ordered{{"raw", hex_text(p + block_head_size, n - block_head_size)}}});
  }
  return b;
}

// Takes no length, so p must point at a complete link record. Options and mask are left out when
// 0.
ordered link_json(const uint8_t* p) {
  const link k = link_of(p);
  ordered l = {{"id", k.id}, {"src", k.src}, {"out", k.src_out}, {"dst", k.dst}, {"in", k.dst_in}};
  if (k.options) l["options"] = k.options;
  if (k.mask) l["mask"] = k.mask;
  return l;
}

ordered param_json(const uint8_t* p) {
  const param q = param_of(p);
  const uint8_t type = q.type;
  const uint32_t value = q.value;
  ordered j = {{"id", q.id}, {"block", q.block}, {"no", q.no}};
  float x;
  std::memcpy(&x, &value, sizeof x);
  switch (type) {
    case vt_bool:
      j["type"] = "bool";
      if (value <= 1)
        j["value"] = value == 1;
      else
        j["bits"] = value;
      break;
    case vt_float:
      j["type"] = "float";
      if (std::isfinite(x))
        j["value"] = float_value(x);
      else
        j["bits"] = value;
      break;
    case vt_int:
      j["type"] = "int";
      j["value"] = static_cast<int32_t>(value);
      break;
    case vt_uint:
      j["type"] = "uint";
      j["value"] = value;
      break;
    case vt_any:
      j["type"] = "any";
      j["value"] = value;
      break;
    default:
      j["type"] = type;
      j["value"] = value;
      break;
  }
  return j;
}

// Declared ahead because the two functions call each other: a composite entry in section_json
// holds records of its own.
ordered records_json(const uint8_t* p, size_t n, bool top);

// Entries of a section: {tag, u16 or u8 length, body}.
ordered section_json(uint8_t tag, const uint8_t* p, size_t n) {
  ordered list = ordered::array();
  bytes_reader r(p, static_cast<uint32_t>(n));
  while (!r.at_end()) {
    uint8_t entry_tag = 0, len8 = 0;
    uint16_t len = 0;
    const uint8_t* body = nullptr;
    r.u8(entry_tag);
    // Links and parameters carry a one-byte length, blocks and composites a two-byte one. Reading
    // the wrong width would shift every entry that follows.
    if (tag == img_links || tag == img_params) {
      r.u8(len8);
      len = len8;
    } else {
      r.u16(len);
    }
    if (!r.view(body, len)) break;
    if (tag == img_blocks) {
      list.push_back(block_json(body, len));
    } else if (tag == img_links) {
      list.push_back(link_json(body));
    } else if (tag == img_params) {
      list.push_back(param_json(body));
    } else {
      // Only the composite library gets here, as section_key names no other tag. The first body
      // byte is the type id and the rest is a nested list of sections, so the body needs at least
      // one byte.
      ordered d = {{"type_id", body[0]}};
      ordered nested = records_json(body + 1, len - 1u, false);
      d["records"] = nested;
      list.push_back(d);
    }
  }
  return list;
}

// A null result makes records_json keep the section as hex. A composite library inside a composite
// gets null, which limits the nesting to one level.
const char* section_key(uint8_t tag, bool top) {
  switch (tag) {
    case img_blocks: return "blocks";
    case img_links: return "links";
    case img_params: return "params";
    case img_composite_lib: return top ? "composites" : nullptr;
  }
  return nullptr;
}

// Gives one object per section in image order, repeats included. A decoded section has a single
// key, a raw one has two; put_records depends on that difference.
ordered records_json(const uint8_t* p, size_t n, bool top) {
  ordered list = ordered::array();
  bytes_reader r(p, static_cast<uint32_t>(n));
  while (!r.at_end()) {
    uint8_t tag = 0;
    uint16_t len = 0;
    const uint8_t* body = nullptr;
    r.u8(tag);
    r.u16(len);
    if (!r.view(body, len)) break;
    const char* key = section_key(tag, top);
    if (key) {
      list.push_back(ordered{{key, section_json(tag, body, len)}});
    } else {
      ordered raw = {{"raw", hex_text(body, len)}};
      char t[8];
      std::snprintf(t, sizeof t, "0x%02X", tag);
      raw["tag"] = t;
      list.push_back(raw);
    }
  }
  return list;
}

// The short form (one section of each kind, in the order composites, blocks, links, params)
// when the records allow it.
void put_records(ordered& into, const ordered& records) {
  static const char* const order[] = {"composites", "blocks", "links", "params"};
  size_t next = 0;
  bool short_form = true;
  for (const ordered& r : records) {
    // next only moves forward through order. Links then params match at 2 and 3; blocks after
    // links, a second blocks section or a raw section runs next to 4, and the full list is kept,
    // since merged keys would lose the order or a duplicate.
    const std::string key = r.begin().key();
    while (next < 4 && key != order[next]) ++next;
    if (next == 4 || r.size() != 1) {
      short_form = false;
      break;
    }
    ++next;
  }
  if (!short_form) {
    into["records"] = records;
    return;
  }
  for (const ordered& r : records) into[r.begin().key()] = r.begin().value();
}

void simplify_defs(ordered& records) {
  for (ordered& r : records) {
    if (!r.contains("composites")) continue;
    for (ordered& d : r["composites"]) {
      // Works on a copy taken before the erase, because put_records may add "records" again when
      // the short form does not fit.
      ordered nested = d["records"];
      d.erase("records");
      simplify_defs(nested);
      put_records(d, nested);
    }
  }
}

// Expects 20 head bytes, a counted extra part, a 32-bit number and a counted text, with nothing
// after them: at least 28 bytes. Anything else is kept whole as hex under "info". The result is
// delivered through top.
ordered info_json(const uint8_t* p, uint32_t a, ordered& top) {
  bytes_reader r(p, a);
  uint16_t l = 0, t = 0;
  uint32_t number = 0;
  const uint8_t *head = nullptr, *extra = nullptr, *text = nullptr;
  const bool parsed = r.view(head, 20) && r.u16(l) && r.view(extra, l) && r.u32(number) && r.u16(t) &&
                      r.view(text, t) && r.at_end();
  // The builder writes the text with one zero at its end, or length 0 for none.
  const bool text_ok = parsed && (t == 0 || (text[t - 1] == 0 && plain_ascii(text, t - 1u)));
  if (!text_ok) {
    top["info"] = hex_text(p, a);
    return top;
  }
  ordered target = ordered::object();
  char num[16];
  std::snprintf(num, sizeof num, "0x%X", number);
  target["number"] = num;
  target["text"] = t ? as_string(text, t - 1u) : std::string();
  bool zero_head = true;
  for (int i = 0; i < 20; ++i) zero_head = zero_head && head[i] == 0;
  if (!zero_head) target["head"] = hex_text(head, 20);
  if (l) target["extra"] = hex_text(extra, l);
  top["target"] = target;
  return top;
}

// Indented output in which every value that fits a line (a block, a link, a parameter) is
// written on one line.
void pretty(const ordered& v, int indent, std::string& out) {
  const std::string flat = v.dump();
  // Only the value and its indent count, not its key or comma: at indent 4, 106 characters stay on
  // one line and 107 are split. Scalars and empty containers cannot be split, so they go out at
  // any length.
  if (flat.size() + static_cast<size_t>(indent) <= 110 || !v.is_structured() || v.empty()) {
    out += flat;
    return;
  }
  const std::string pad(static_cast<size_t>(indent) + 2, ' ');
  const bool object = v.is_object();
  out += object ? "{\n" : "[\n";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += pad;
    // Dumping the key as a JSON string adds the quotes and escapes.
    if (object) out += ordered(it.key()).dump() + ": ";
    pretty(it.value(), indent + 2, out);
  }
  out += "\n" + std::string(static_cast<size_t>(indent), ' ') + (object ? "}" : "]");
}

}  // namespace

bool to_json(const uint8_t* data, size_t size, std::string& out, std::string& error) {
  out.clear();
  std::string listing;
  if (data == nullptr || dump_listing(data, size, listing) != 0) {
    error = "the image has faults (mvimage dump lists them)";
    return false;
  }
  bytes_reader h(data, static_cast<uint32_t>(size));
  uint32_t magic = 0, a = 0, b = 0;
  h.u32(magic);
  h.u32(a);
  h.u32(b);
  if (header_size + static_cast<uint64_t>(a) + b != size) {
    error = "the file holds bytes after the image";
    return false;
  }
  try {
    ordered top = ordered::object();
    if (a) info_json(data + header_size, a, top);
    ordered records = records_json(data + header_size + a, b, true);
    simplify_defs(records);
    put_records(top, records);
    pretty(top, 0, out);
    out += "\n";
    return true;
  } catch (const std::exception& e) {
    error = std::string("cannot write the description: ") + e.what();
    return false;
  }
}

}  // namespace imgb
