// The dump: a readable listing of a program image. Every read is bounded by the enclosing
// record and by the bytes held; a fault is reported as an "error" line and never read past.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "tools/image_builder.h"
#include "platform/bytes.h"

namespace imgb {
namespace {

// The attribute lets the compiler check the arguments against the format: parameter 1 is the
// format string, and the values start at parameter 2.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  // The result is cut to 255 characters when it is longer. Text of any length, such as quoted
  // image bytes, is therefore joined to the result with + and not passed through a %s.
  char buf[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// Shows n bytes as printable ASCII between quotes, so that bytes from the image cannot break the
// line structure of the listing: a line feed comes out as \x0A, a zero as \x00, and a quote or
// backslash gets a backslash before it.
std::string quoted(const uint8_t* p, size_t n) {
  std::string s = "\"";
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += fmt("\\x%02X", c);
    }
  }
  return s + "\"";
}

size_t left(const bytes_reader& r) { return r.left(); }

// Gives nullptr for a code above 4; the caller then prints the bare number, which is not counted
// as a fault.
const char* value_type_name(uint8_t t) {
  switch (t) {
    case vt_bool: return "bool";
    case vt_float: return "float";
    case vt_int: return "int";
    case vt_uint: return "uint";
    case vt_any: return "any";
  }
  return nullptr;
}

const char* tag_name(uint8_t tag) {
  switch (tag) {
    case img_blocks: return "img_blocks";
    case img_block: return "img_block";
    case img_links: return "img_links";
    case img_link: return "img_link";
    case img_params: return "img_params";
    case img_param: return "img_param";
    case img_composite_lib: return "img_composite_lib";
    case img_composite_def: return "img_composite_def";
  }
  return nullptr;
}

// Walks the image once, front to back, and appends to out_ as it goes. Offsets handed between the
// methods count from the first byte of the image, not of a section, so they index data_ directly
// and match the offsets printed. The counters and the id map fill up during the walk and are not
// reset, so an object serves for one run().
class dumper {
 public:
  dumper(const uint8_t* data, size_t size, std::string& out) : data_(data), size_(size), out_(out) {}

  int run() {
    line(0, fmt("image: %zu bytes", size_));
    // Must come before the first read, and it also keeps size_ - header_size below from wrapping.
    // It is the only fault that ends run() early; after a wrong magic or a wrong length the
    // listing goes on with what is held.
    if (size_ < header_size) {
      error(0, fmt("the image is shorter than its %zu-byte header", header_size));
      return finish();
    }
    bytes_reader h(data_, static_cast<uint32_t>(header_size));
    uint32_t magic = 0, a = 0, b = 0;
    h.u32(magic);
    h.u32(a);
    h.u32(b);
    line(0,
         fmt("header: magic 0x%08" PRIX32 ", info length %" PRIu32 ", records length %" PRIu32, magic, a, b));
    if (magic != image_magic) error(0, fmt("magic 0x%08" PRIX32 " is not 0x%08" PRIX32, magic, image_magic));
    if (b == 0) error(8, "the records length is 0");
    // Summed in 64 bits because two 32-bit lengths can overflow 32 bits: with both at 0xFFFFFFFF
    // the total is 8589934602.
    const uint64_t total = header_size + static_cast<uint64_t>(a) + b;
    const size_t held = size_ - header_size;
    if (total > size_) {
      error(4, fmt("the header announces %" PRIu64 " bytes, the image holds %zu", total, size_));
    } else if (total < size_) {
      // Surplus bytes give a note only, so they do not change the return value.
      line(0, fmt("note: %" PRIu64 " bytes after the image are not part of it", size_ - total));
    }
    // Both areas are clamped to the bytes held, whatever the header says. With a 100-byte image,
    // info length 200 and records length 50, held is 88, so info_held is 88, rec_start is 100, and
    // rec_held is 0: no section is read.
    const size_t info_held = a < held ? a : held;
    dump_info(header_size, info_held, a);
    const size_t rec_start = header_size + info_held;
    const size_t rec_left = size_ - rec_start;
    const size_t rec_held = b < rec_left ? b : rec_left;
    dump_sections(0, rec_start, rec_held, true);
    line(0, fmt("summary: %u blocks, %u links, %u parameters, %u composite definitions", n_blocks_, n_links_,
                n_params_, n_defs_));
    return finish();
  }

 private:
  // Closes the listing on both ways out of run(). Only calls of error() decide the result; notes
  // leave it at 0.
  int finish() {
    line(0, faults_ ? fmt("%u fault(s)", faults_) : std::string("no faults"));
    return faults_ ? 1 : 0;
  }

  void line(int indent, const std::string& s) {
    out_.append(static_cast<size_t>(indent) * 2, ' ');
    out_ += s;
    out_ += '\n';
  }

  // The line starts at column 0 whatever the nesting depth, so that a reader can find faults by
  // lines starting with "error". Counting here ties the return value to the printed lines.
  void error(size_t off, const std::string& s) {
    ++faults_;
    out_ += fmt("error at [%04zx]: ", off);
    out_ += s;
    out_ += '\n';
  }

  // Prints rows of 16 bytes, each led by its offset in the image; 20 bytes give one row of 16 and
  // one of 4. It does no bounds check of its own: the caller must pass a range that lies within
  // the image.
  void hex(int indent, const char* label, size_t off, size_t n) {
    if (n == 0) {
      line(indent, std::string(label) + ": none");
      return;
    }
    line(indent, fmt("%s (%zu bytes):", label, n));
    for (size_t i = 0; i < n; i += 16) {
      std::string s = fmt("[%04zx]", off + i);
      for (size_t j = i; j < n && j < i + 16; ++j) s += fmt(" %02X", data_[off + j]);
      line(indent + 1, s);
    }
  }

  void dump_info(size_t off, size_t held, uint32_t announced) {
    if (announced == 0) {
      line(0, "info: none (no target)");
      return;
    }
    line(0, fmt("info: %" PRIu32 " bytes at [%04zx]", announced, off));
    // No error is raised here, because run() has already reported the total as larger than the
    // image. The fields are not decoded from a cut info block.
    if (held < announced) {
      hex(1, "info bytes held", off, held);
      return;
    }
    const uint32_t a = announced;
    // 22 is the 20 leading bytes plus the u16 extra length. A shorter info block is listed as
    // bytes and is not a fault.
    if (a < 22) {
      hex(1, "bytes", off, a);
      line(1, "no target fields (the info is shorter than 22 bytes)");
      return;
    }
    hex(1, "head", off, 20);
    bytes_reader r(data_ + off, static_cast<uint32_t>(a));
    r.skip(20);
    uint16_t l = 0;
    r.u16(l);
    line(1, fmt("extra length L %u", l));
    // The extra bytes must fit behind the first 22: with a = 30, L = 8 passes and L = 9 does not.
    // As with the other "no target fields" cases, this is not counted as a fault.
    if (static_cast<uint64_t>(l) + 22 > a) {
      line(1, fmt("no target fields (the %u extra bytes run past the info)", l));
      hex(1, "more info bytes", off + 22, a - 22);
      return;
    }
    hex(1, "extra", off + 22, l);
    r.skip(l);
    // 28 is 20 leading bytes, 2 for L, 4 for the target number and 2 for the text length. The
    // comparison is strict: with L = 0, an info of 28 bytes shows its last 6 as plain bytes, and
    // the fields are decoded from 29 bytes on.
    if (!(a > static_cast<uint64_t>(l) + 28)) {
      line(1, "no target fields (the info ends before them)");
      if (left(r) > 0) hex(1, "more info bytes", off + r.pos, left(r));
      return;
    }
    uint32_t number = 0;
    uint16_t t = 0;
    r.u32(number);
    r.u16(t);
    std::string s = fmt("target: number 0x%08" PRIX32 ", text length %u", number, t);
    // Tested before the text is viewed. The fault is placed at the text length field, which lies
    // 20 + 2 + L + 4 = 26 + L bytes into the info.
    if (t > left(r)) {
      line(1, s);
      error(off + 26 + l, fmt("the target text (%u bytes) runs past the info (%zu bytes left)", t, left(r)));
      return;
    }
    const uint8_t* p = nullptr;
    r.view(p, t);
    // The search stays within the t bytes of the text and is skipped for an empty one, where p has
    // nothing to point at.
    const void* zero = t ? std::memchr(p, 0, t) : nullptr;
    if (t == 0) {
      line(1, s + ", no text");
    } else if (!zero) {
      line(1, s + ", text " + quoted(p, t));
      error(off + 28 + l, "the target text has no terminating zero within its length");
    } else {
      // The length without the zero, for comparing with target_text: its 11 characters are stored
      // with t = 12. Both number and text must agree for a match; another target is only labelled,
      // not counted as a fault.
      const size_t len = static_cast<const uint8_t*>(zero) - p;
      const bool match =
          number == target_number && len == std::strlen(target_text) && std::memcmp(p, target_text, len) == 0;
      line(1, s + ", text " + quoted(p, len) + (match ? " (this runtime's target)" : " (another target)"));
    }
    if (left(r) > 0) hex(1, "more info bytes", off + r.pos, left(r));
  }

  // One entry of a walk: {u8 tag, length, body}, the length one byte or two.
  struct entry {
    size_t at = 0;
    uint8_t tag = 0;
    uint16_t len = 0;
    size_t body = 0;
  };
  // The kind tells how much of the entry is filled in: after header only at is set, after tag or
  // length also tag and len. body is set only for entries that reach each().
  enum class entry_fault { header, tag, length };

  // Walks the entries at [off, off + n) and calls each(e) for every whole one. The first entry
  // that cannot be taken (its header cut short, a tag other than want_tag when want_tag is not
  // negative, a length past the end) goes to fault(kind, e, bytes left) and ends the walk.
  template <typename Fault, typename Each>
  void walk(size_t off, size_t n, size_t len_bytes, int want_tag, Fault fault, Each each) {
    // The reader sees only this range, so an entry cannot reach into the bytes of the section that
    // follows. Each nested walk makes its own reader over the body of one entry.
    bytes_reader r(data_ + off, static_cast<uint32_t>(n));
    while (left(r) > 0) {
      entry e;
      e.at = off + r.pos;
      // At least a tag and its length are consumed per round, so the loop ends even when entries
      // have length 0.
      if (left(r) < 1 + len_bytes) return fault(entry_fault::header, e, left(r));
      r.u8(e.tag);
      if (len_bytes == 1) {
        uint8_t len = 0;
        r.u8(len);
        e.len = len;
      } else {
        r.u16(e.len);
      }
      // The tag is judged before the length, so an entry with both wrong is reported for its tag.
      // The bytes left passed on here no longer include the entry's header.
      if (want_tag >= 0 && e.tag != want_tag) return fault(entry_fault::tag, e, left(r));
      // The body may use up the range exactly: in a range of 10 bytes with a 3-byte header, length
      // 7 is taken and length 8 is a fault.
      if (e.len > left(r)) return fault(entry_fault::length, e, left(r));
      e.body = off + r.pos;
      r.skip(e.len);
      each(e);
    }
  }

  // A sequence of {u8 tag, u16 length, body} records at [off, off + n): the records area (top)
  // or the records nested in a composite definition.
  void dump_sections(int indent, size_t off, size_t n, bool top) {
    const char* nested = top ? "" : "nested ";
    const char* where = top ? "the records area" : "the definition";
    // With want_tag at -1 the walk accepts any tag, so the fault callback sees only header and
    // length faults, and unknown tags reach the default case below.
    walk(
        off, n, 2, -1,
        [&](entry_fault kind, const entry& e, size_t rest) {
          if (kind == entry_fault::header)
            error(e.at, fmt("a %srecord header needs 3 bytes, %zu are left in %s", nested, rest, where));
          else
            error(e.at, fmt("%srecord 0x%02X of length %u runs past %s (%zu bytes left)", nested, e.tag,
                            e.len, where, rest));
        },
        [&](const entry& e) {
          const char* name = tag_name(e.tag);
          std::string head =
              fmt("[%04zx] record 0x%02X %s, length %u", e.at, e.tag, name ? name : "(unknown tag)", e.len);
          switch (e.tag) {
            case img_blocks:
              line(indent, head);
              dump_blocks(indent + 1, e.body, e.len, top);
              break;
            case img_links:
              line(indent, head);
              dump_links(indent + 1, e.body, e.len, top);
              break;
            case img_params:
              line(indent, head);
              dump_params(indent + 1, e.body, e.len, top);
              break;
            case img_composite_lib:
              // Descending only at the top level also limits the recursion: a definition's records
              // are listed through this method, but a library among them is shown as bytes, and
              // its definitions are missing from the summary.
              if (top) {
                line(indent, head);
                dump_library(e.body, e.len);
                break;
              }
              [[fallthrough]];  // a library inside a definition is not read
            default:
              line(indent, head + ": skipped by the loader");
              hex(indent + 1, "body", e.body, e.len);
              break;
          }
        });
  }

  // Entries {tag, u16 length, body} of img_blocks. A fault ends the section.
  void dump_blocks(int indent, size_t off, size_t n, bool top) {
    walk(
        off, n, 2, img_block,
        [&](entry_fault kind, const entry& e, size_t rest) {
          if (kind == entry_fault::header)
            section_fault(e.at, fmt("a block entry header needs 3 bytes, %zu are left in the section", rest),
                          top);
          else if (kind == entry_fault::tag)
            section_fault(e.at, fmt("entry tag 0x%02X inside img_blocks (expected 0xF1)", e.tag), top);
          else
            section_fault(
                e.at, fmt("block record of length %u runs past its section (%zu bytes left)", e.len, rest),
                top);
        },
        [&](const entry& e) { dump_block(indent, e.at, e.body, e.len); });
  }

  // A fault ends the walk of its own section only. The enclosing walk steps over the record by its
  // length, so the sections after it are still listed.
  void section_fault(size_t at, const std::string& s, bool top) {
    error(at, s + (top ? " (the loader fails)" : " (the loader ends this walk of the definition)"));
  }

  void dump_block(int indent, size_t at, size_t off, size_t n) {
    // Counted before the length check, so a block record that is too short is still part of the
    // summary.
    ++n_blocks_;
    if (n < block_head_size) {
      line(indent, fmt("[%04zx] block, length %zu", at, n));
      error(at, fmt("a block record of %zu bytes is shorter than its %zu-byte head", n, block_head_size));
      hex(indent + 1, "bytes", off, n);
      return;
    }
    const block h = block_head_of(data_ + off);
    const uint8_t type = h.type;
    const uint16_t id = h.id;
    const char* name = type_name(type);
    line(indent, fmt("[%04zx] block, length %zu: type 0x%02X %s, task %u, id %u, period %u", at, n, type,
                     name ? name : "(unregistered type: the loader skips it)", h.task, id, h.period));
    // Only registered types enter the map, so a link to an unregistered block gets the unbound
    // note. emplace keeps the first block of an id, which makes later labels show the type of the
    // first one.
    if (name) {
      if (!scope_->emplace(id, type).second)
        line(indent + 1, fmt("note: id %u is taken by an earlier block under the same parent; links and "
                             "parameters bind to that one",
                             id));
    }
    // The subtraction cannot wrap, since shorter records have returned above.
    dump_type_data(indent + 1, type, off + block_head_size, n - block_head_size);
  }

  // The type data, field by field as the type's layout gives it; hex for unknown types.
  void dump_type_data(int indent, uint8_t type, size_t off, size_t n) {
    std::vector<layout_field> layout;
    if (!type_layout(type, layout)) {
      hex(indent, "type data", off, n);
      return;
    }
    bytes_reader r(data_ + off, static_cast<uint32_t>(n));
    for (const layout_field& f : layout) {
      // Taken before the read, so that an error points at the start of the field.
      const size_t at = off + r.pos;
      uint8_t v8 = 0;
      uint16_t v16 = 0;
      uint32_t v32 = 0;
      const uint8_t* p = nullptr;
      bool ok = false;
      std::string shown;
      switch (f.kind) {
        case layout_kind::u8:
          ok = r.u8(v8);
          shown = fmt("%u", v8);
          break;
        case layout_kind::value_type:
          ok = r.u8(v8);
          shown = fmt("%u", v8);
          if (const char* name = value_type_name(v8)) shown += std::string(" (") + name + ")";
          break;
        case layout_kind::u16:
          ok = r.u16(v16);
          shown = fmt("%u", v16);
          break;
        case layout_kind::u32:
          ok = r.u32(v32);
          shown = fmt("%" PRIu32, v32);
          break;
        case layout_kind::f32: {
          ok = r.u32(v32);
          float x;
          // Copies the bits into a float without breaking the aliasing rules. Nine significant
          // digits are enough to tell any two floats apart: 0.1f prints as 0.100000001.
          std::memcpy(&x, &v32, sizeof x);
          shown = fmt("%.9g", static_cast<double>(x));
          break;
        }
        case layout_kind::text:
        case layout_kind::blob16: {
          // The bytes are viewed only once the length has been read. On failure the break leaves
          // the switch with p unused, and the !ok test below reports it.
          ok = r.u16(v16) && r.view(p, v16);
          if (!ok) break;
          // An empty text counts as terminated, since it is stored as length 0 with no zero byte.
          const bool terminated = v16 == 0 || std::memchr(p, 0, v16) != nullptr;
          // strlen is bounded here because memchr has found a zero within v16. A text stored with
          // length 4 as "abc" and a zero is shown as three characters; a blob or an unterminated
          // text keeps its full length.
          const size_t len = f.kind == layout_kind::text && terminated && v16
                                 ? std::strlen(reinterpret_cast<const char*>(p))
                                 : v16;
          // Tested before the kind, so it applies to text and blob fields alike. The count is the
          // stored length, which for a text includes its zero.
          if (is_secret_field(f.name)) {
            shown = fmt("(%u bytes, not shown)", v16);
          } else if (f.kind == layout_kind::blob16) {
            shown = fmt("%u bytes ", v16) + quoted(p, v16);
          } else {
            shown = v16 == 0 ? std::string("empty") : quoted(p, len);
          }
          if (f.kind == layout_kind::text && !terminated) {
            line(indent, f.name + ": " + shown);
            error(at, "the text " + f.name + " has no terminating zero within its length");
            // Continues the loop over the fields, not the switch: the text was consumed by its
            // length, so the next field still starts at the right place.
            continue;
          }
          break;
        }
      }
      // Stops at the first field that does not fit, as the position of later ones is unknown. A
      // value prepared in shown by a failed read is dropped here.
      if (!ok) {
        error(at, fmt("the block record ends inside %s (type data of %zu bytes)", f.name.c_str(), n));
        hex(indent, "type data", off, n);
        return;
      }
      line(indent, f.name + ": " + shown);
    }
    if (layout.empty() && n == 0) line(indent, "no type data");
    // Bytes beyond the layout are listed but are not a fault.
    if (left(r) > 0) hex(indent, "more type data", off + r.pos, left(r));
  }

  // Entries {tag, u8 length, body}; fixed is 11 for links, 10 for parameters.
  template <typename Show>
  void dump_small_entries(int indent, size_t off, size_t n, bool top, uint8_t want_tag, uint8_t fixed,
                          const char* what, Show show) {
    walk(
        off, n, 1, want_tag,
        [&](entry_fault kind, const entry& e, size_t rest) {
          // The 1 can be fixed in the text: the walk goes on only while bytes are left, and a
          // header here takes 2.
          if (kind == entry_fault::header)
            section_fault(e.at, fmt("a %s entry header needs 2 bytes, 1 is left in the section", what), top);
          else if (kind == entry_fault::tag)
            section_fault(
                e.at, fmt("entry tag 0x%02X inside the %s section (expected 0x%02X)", e.tag, what, want_tag),
                top);
          else
            section_fault(
                e.at, fmt("%s entry of length %u runs past its section (%zu bytes left)", what, e.len, rest),
                top);
        },
        [&](const entry& e) {
          // Only an entry of the exact length reaches show, because link_of and param_of read a
          // full body. Other lengths are a fault but do not end the walk, which resumes after
          // e.len bytes; such entries are missing from the summary counts.
          if (e.len != fixed) {
            line(indent, fmt("[%04zx] %s, length %u", e.at, what, e.len));
            error(e.at, fmt("length byte %u: a %s entry is %u bytes (the loader counts it, then fails)",
                            e.len, what, fixed));
            hex(indent + 1, "bytes", e.body, e.len);
            return;
          }
          show(e.at, e.body);
        });
  }

  void dump_links(int indent, size_t off, size_t n, bool top) {
    dump_small_entries(indent, off, n, top, img_link, link_length, "link", [&](size_t at, size_t body) {
      ++n_links_;
      const link l = link_of(data_ + body);
      line(indent, fmt("[%04zx] link id %u: %u.%u -> %u.%u (%s -> %s), options 0x%02X%s, mask 0x%04X", at,
                       l.id, l.src, l.src_out, l.dst, l.dst_in, block_label(l.src), block_label(l.dst),
                       l.options, (l.options & 1) ? " (invert)" : "", l.mask));
      unbound_note(indent + 1, l.src, l.dst);
    });
  }

  void dump_params(int indent, size_t off, size_t n, bool top) {
    dump_small_entries(indent, off, n, top, img_param, param_length, "parameter",
                       [&](size_t at, size_t body) {
                         ++n_params_;
                         const param p = param_of(data_ + body);
                         const uint32_t value = p.value;
                         std::string v;
                         switch (p.type) {
                           case vt_bool: v = fmt("bool %" PRIu32, value); break;
                           case vt_float: {
                             float f;
                             std::memcpy(&f, &value, sizeof f);
                             v = fmt("float %.9g (0x%08" PRIX32 ")", static_cast<double>(f), value);
                             break;
                           }
                           // The stored bits are two's complement, so 0xFFFFFFFF shows as -1.
                           case vt_int: v = fmt("int %" PRId32, static_cast<int32_t>(value)); break;
                           case vt_uint: v = fmt("uint %" PRIu32, value); break;
                           case vt_any: v = fmt("any 0x%08" PRIX32, value); break;
                           default: v = fmt("type %u (unknown) 0x%08" PRIX32, p.type, value); break;
                         }
                         line(indent, fmt("[%04zx] parameter id %u: block %u (%s), no %u, value ", at, p.id,
                                          p.block, block_label(p.block), p.no) +
                                          v);
                         // A parameter names one block, so the same id fills both places; the note
                         // is still printed at most once.
                         unbound_note(indent + 1, p.block, p.block);
                       });
  }

  void dump_library(size_t off, size_t n) {
    walk(
        off, n, 2, img_composite_def,
        [&](entry_fault kind, const entry& e, size_t rest) {
          if (kind == entry_fault::header)
            error(e.at,
                  fmt("a definition header needs 3 bytes, %zu are left in the library (composites of the "
                      "top level fail to load)",
                      rest));
          else if (kind == entry_fault::tag)
            error(e.at,
                  fmt("entry tag 0x%02X inside img_composite_lib (expected 0xF7; composites of the top level "
                      "fail to load)",
                      e.tag));
          else
            error(e.at, fmt("definition of length %u runs past the library (%zu bytes left)", e.len, rest));
        },
        [&](const entry& e) {
          ++n_defs_;
          // Without this return, e.len - 1u below would wrap to 0xFFFFFFFF for an empty
          // definition.
          if (e.len < 1) {
            line(1, fmt("[%04zx] definition, length 0", e.at));
            error(e.at, "a definition needs at least its type id byte");
            return;
          }
          line(1, fmt("[%04zx] definition of composite type id %u, length %u", e.at, data_[e.body], e.len));
          // Block ids inside a definition are separate from those of the top level, so id 5 may
          // occur in both without a note, and a nested link cannot bind to a top-level block.
          std::map<uint16_t, uint8_t> children;
          std::map<uint16_t, uint8_t>* outer = scope_;
          scope_ = &children;
          // The first body byte is the type id, and the nested records follow it. A definition of
          // length 1 leaves 0 bytes, which lists nothing.
          dump_sections(2, e.body + 1, e.len - 1u, false);
          // Must be restored before children goes out of scope; otherwise scope_ would dangle, and
          // the records after the library would be looked up in the wrong map.
          scope_ = outer;
        });
  }

  // The type name of a block id created before this point under the same parent.
  const char* block_label(uint16_t id) const {
    // The map grows as blocks are listed, so "?" stands for an id that is missing as well as for
    // one that comes later. The name found is not null, since only registered types are stored.
    auto it = scope_->find(id);
    return it == scope_->end() ? "?" : type_name(it->second);
  }

  void unbound_note(int indent, uint16_t a, uint16_t b) {
    for (uint16_t id : {a, b}) {
      if (scope_->count(id) == 0) {
        line(indent, fmt("note: no block of a registered type with id %u comes before this under the same "
                         "parent: the loader drops it",
                         id));
        // One note per entry is enough: when both ends of a link are unbound, only the source is
        // named.
        return;
      }
    }
  }

  // Maps block id to type code for the registered top-level blocks listed so far.
  std::map<uint16_t, uint8_t> top_ids_;
  // Points into this same object, so a dumper must not be copied: the copy would go on using the
  // map of the original.
  std::map<uint16_t, uint8_t>* scope_ = &top_ids_;
  const uint8_t* data_;
  size_t size_;
  std::string& out_;
  unsigned faults_ = 0;
  unsigned n_blocks_ = 0, n_links_ = 0, n_params_ = 0, n_defs_ = 0;
};

}  // namespace

// The listing alone, without the builder's warnings (to_json, which the warnings need, checks
// an image with it).
int dump_listing(const uint8_t* data, size_t size, std::string& out) {
  // A null pointer counts as an empty image, whatever size was passed; it is then reported as
  // shorter than the header, with result 1.
  if (data == nullptr) size = 0;
  // The readers take 32-bit lengths. This limit is what makes the casts to uint32_t in the dumper
  // lossless.
  if (size > 0xFFFFFFFFu) {
    out += "error at [0000]: the image is larger than a 32-bit length can describe\n";
    return 1;
  }
  // Gives the dumper a valid address for null data. The byte is not read, because size is 0 and
  // run() stops at the header check.
  static const uint8_t none = 0;
  dumper d(data ? data : &none, size, out);
  return d.run();
}

int dump(const uint8_t* data, size_t size, std::string& out) {
  const int rc = dump_listing(data, size, out);
  // The builder's warnings, named by the members of the image's description.
  std::string text, error;
  image img;
  // check() works on a description, not on bytes, so the image is first converted to JSON and
  // parsed back. This is tried only for a listing without faults. If a conversion fails, the notes
  // are left out and rc stays 0. The notes follow the closing "no faults" line and do not change
  // the result.
  if (rc == 0 && to_json(data, size, text, error) && from_json(text, img, error))
    for (const std::string& w : check(img)) out += "note: " + w + "\n";
  return rc;
}

}  // namespace imgb
