// Encoding of a project description into program-image bytes.
#include "tools/image_builder.h"

#include <cstring>

#include "platform/bytes.h"

namespace imgb {
namespace {

// Encodes a tree of records into the bytes of a program image, and reads single head, link and
// parameter bodies back. image::build encodes the info and the records, then puts the header
// before them. encode_records hands each record to encode_record, which encodes its blocks, links,
// parameters or definitions, and a definition goes back into encode_records for its nested
// records. Because tag and length stand before a body, each level fills a writer of its own first
// and then appends tag, length and body to its parent's. An encoder that returns false has put the
// reason in error, and the callers pass that straight up.
uint8_t default_tag(record_kind k) {
  switch (k) {
    case record_kind::blocks: return img_blocks;
    case record_kind::links: return img_links;
    case record_kind::params: return img_params;
    case record_kind::library: return img_composite_lib;
    case record_kind::raw: break;
  }
  return 0;
}

// Copies the bit pattern instead of converting the number: 1.5f gives 0x3FC00000, where a cast
// would give 1.
uint32_t float_bits(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Writes the length, or sets error and writes nothing: 65535 passes, 65536 is refused. Callers may
// have put a tag into out already, so after a failure the writer holds a partial record and must
// be dropped.
bool put_u16_length(size_t n, const char* what, bytes_writer& out, std::string& error) {
  if (n > 0xFFFF) {
    error = std::string(what) + " of " + std::to_string(n) + " bytes does not fit a 16-bit length";
    return false;
  }
  out.u16(static_cast<uint16_t>(n));
  return true;
}

void append(bytes_writer& out, const std::vector<uint8_t>& v) {
  out.bytes(v.data(), static_cast<uint32_t>(v.size()));
}

bool encode_field(const field& f, bytes_writer& w, std::string& error) {
  switch (f.kind) {
    case field_kind::u8: w.u8(static_cast<uint8_t>(f.number)); return true;
    case field_kind::u16: w.u16(static_cast<uint16_t>(f.number)); return true;
    // These three kinds share one write because number already holds the final 32 bits, set by
    // i32() and f32().
    case field_kind::u32:
    case field_kind::i32:
    case field_kind::f32: w.u32(f.number); return true;
    case field_kind::text:
      if (f.bytes.empty()) {
        w.u16(0);
        return true;
      }
      // The added byte is the terminating zero: "abc" is written as length 4, three characters and
      // a 0. The longest text that fits is therefore 65534 characters.
      if (!put_u16_length(f.bytes.size() + 1, "a text", w, error)) return false;
      append(w, f.bytes);
      w.u8(0);
      return true;
    case field_kind::raw: append(w, f.bytes); return true;
  }
  return true;
}

// The fields of a block head, a link and a parameter in their order in the image: one list
// for writing (Io a bytes_writer, the record const) and for reading back (a bytes_reader).
template <class Block, class Io>
void block_head_fields(Block& b, Io& io) {
  io.u8(b.type);
  io.u8(b.task);
  io.u16(b.id);
  io.u16(b.period);
}
template <class Link, class Io>
void link_fields(Link& l, Io& io) {
  io.u16(l.id);
  io.u16(l.src);
  io.u8(l.src_out);
  io.u16(l.dst);
  io.u8(l.dst_in);
  io.u8(l.options);
  io.u16(l.mask);
}
template <class Param, class Io>
void param_fields(Param& p, Io& io) {
  io.u16(p.id);
  io.u16(p.block);
  io.u8(p.no);
  io.u8(p.type);
  io.u32(p.value);
}

bool encode_block(const block& b, bytes_writer& out, std::string& error) {
  bytes_writer w;
  block_head_fields(b, w);
  for (const field& f : b.data)
    if (!encode_field(f, w, error)) return false;
  // Resizing comes before the length is taken, so the written length matches the cut or padded
  // body. A size below 6 cuts into the head: size 4 keeps type, task and id and loses the period.
  if (b.size) w.buf.resize(*b.size, 0);
  out.u8(b.tag);
  if (!put_u16_length(w.buf.size(), "a block record", out, error)) return false;
  append(out, w.buf);
  return true;
}

void encode_link(const link& l, bytes_writer& out) {
  bytes_writer w;
  link_fields(l, w);
  // The fields add up to 2+2+1+2+1+1+2 = 11 bytes, which is link_length, so the default resize
  // changes nothing. Another length still gives an entry whose length byte agrees with its body: 5
  // keeps id, src and src_out, 12 adds one zero.
  w.buf.resize(l.length, 0);
  out.u8(l.tag);
  out.u8(l.length);
  append(out, w.buf);
}

void encode_param(const param& p, bytes_writer& out) {
  bytes_writer w;
  param_fields(p, w);
  // As for links, the full body is 2+2+1+1+4 = 10 bytes and is cut or padded to the length byte.
  w.buf.resize(p.length, 0);
  out.u8(p.tag);
  out.u8(p.length);
  append(out, w.buf);
}

}  // namespace

// Reads 6 bytes without knowing how many the caller holds, so the caller must check the record's
// length first. The fields outside the head keep their defaults.
block block_head_of(const uint8_t* record) {
  bytes_reader r(record, static_cast<uint32_t>(block_head_size));
  block b;
  block_head_fields(b, r);
  return b;
}

// The body must hold the full 11 bytes, whatever its entry's length byte said; the dump compares
// that byte with link_length before it calls this.
link link_of(const uint8_t* body) {
  bytes_reader r(body, link_length);
  link l;
  link_fields(l, r);
  return l;
}

// Needs the full 10 bytes at body, under the same rule as link_of.
param param_of(const uint8_t* body) {
  bytes_reader r(body, param_length);
  param p;
  param_fields(p, r);
  return p;
}

namespace {

// Declared ahead because encode_def calls it, while its own definition reaches encode_def through
// encode_record.
bool encode_records(const std::vector<record>& records, bytes_writer& out, std::string& error);

bool encode_def(const composite_def& d, bytes_writer& out, std::string& error) {
  bytes_writer body;
  body.u8(d.type_id);
  if (!encode_records(d.records, body, error)) return false;
  out.u8(d.tag);
  // A declared length is written as given and the body still follows whole, so the two can
  // disagree. The 16-bit check is skipped in that case.
  if (d.declared_length) {
    out.u16(*d.declared_length);
  } else if (!put_u16_length(body.buf.size(), "a composite definition", out, error)) {
    return false;
  }
  append(out, body.buf);
  return true;
}

bool encode_record(const record& r, bytes_writer& out, std::string& error) {
  bytes_writer body;
  // The kind selects the one member that is encoded; entries left in the other vectors are
  // ignored.
  switch (r.kind) {
    case record_kind::blocks:
      for (const block& b : r.blocks)
        if (!encode_block(b, body, error)) return false;
      break;
    case record_kind::links:
      for (const link& l : r.links) encode_link(l, body);
      break;
    case record_kind::params:
      for (const param& p : r.params) encode_param(p, body);
      break;
    case record_kind::library:
      for (const composite_def& d : r.defs)
        if (!encode_def(d, body, error)) return false;
      break;
    case record_kind::raw: append(body, r.body); break;
  }
  // The tag is written independently of the kind, so a record can carry a known body under a
  // different tag.
  out.u8(r.tag);
  if (r.declared_length) {
    out.u16(*r.declared_length);
  } else if (!put_u16_length(body.buf.size(), "a section", out, error)) {
    return false;
  }
  append(out, body.buf);
  return true;
}

bool encode_records(const std::vector<record>& records, bytes_writer& out, std::string& error) {
  for (const record& r : records)
    if (!encode_record(r, out, error)) return false;
  return true;
}

bool encode_info(const image& img, bytes_writer& w, std::string& error) {
  // A given info block wins over target, and with neither the info stays empty.
  if (img.info) {
    append(w, *img.info);
    return true;
  }
  if (!img.target) return true;
  const target_info& t = *img.target;
  // The head is written with the size it has. A reader looks for the extra length at offset 20, so
  // a head of another size shifts the fields behind it. With the default target the info is
  // 20+2+0+4+2+12 = 40 bytes, the 12 being 11 characters and the zero.
  append(w, t.head);
  if (!put_u16_length(t.extra.size(), "the info's extra bytes", w, error)) return false;
  append(w, t.extra);
  w.u32(t.number);
  if (t.text.empty()) {
    w.u16(0);
  } else {
    if (!put_u16_length(t.text.size() + 1, "the target text", w, error)) return false;
    w.bytes(t.text.data(), static_cast<uint32_t>(t.text.size()));
    w.u8(0);
  }
  return true;
}

// A raw record gets tag 0 here; record_list::raw replaces it.
record make_record(record_kind k) {
  record r;
  r.kind = k;
  r.tag = default_tag(k);
  return r;
}

}  // namespace

field u8(uint8_t v) { return field{field_kind::u8, v, {}}; }
field u16(uint16_t v) { return field{field_kind::u16, v, {}}; }
field u32(uint32_t v) { return field{field_kind::u32, v, {}}; }
field i32(int32_t v) { return field{field_kind::i32, static_cast<uint32_t>(v), {}}; }
field f32(float v) { return field{field_kind::f32, float_bits(v), {}}; }
field text(std::string_view s) {
  return field{field_kind::text, 0, std::vector<uint8_t>(s.begin(), s.end())};
}
field raw(std::vector<uint8_t> bytes) { return field{field_kind::raw, 0, std::move(bytes)}; }

param param_bool(uint16_t id, uint16_t block, uint8_t no, bool v) {
  return param{.id = id, .block = block, .no = no, .type = vt_bool, .value = v ? 1u : 0u};
}
param param_float(uint16_t id, uint16_t block, uint8_t no, float v) {
  return param{.id = id, .block = block, .no = no, .type = vt_float, .value = float_bits(v)};
}
param param_int(uint16_t id, uint16_t block, uint8_t no, int32_t v) {
  return param{.id = id, .block = block, .no = no, .type = vt_int, .value = static_cast<uint32_t>(v)};
}
param param_uint(uint16_t id, uint16_t block, uint8_t no, uint32_t v) {
  return param{.id = id, .block = block, .no = no, .type = vt_uint, .value = v};
}

block system_block(uint16_t id, uint16_t period, std::string_view debug_address, uint16_t debug_port,
                   uint16_t time_bias) {
  return block{.type = 0x64,
               .id = id,
               .period = period,
               .data = {text(debug_address), u16(debug_port), u16(time_bias)}};
}
block task_block(uint16_t id, uint16_t period, uint8_t priority_class) {
  return block{.type = 0x6f, .id = id, .period = period, .data = {u8(priority_class)}};
}
block composite_block(uint16_t id, uint8_t type_id, uint8_t task, uint16_t period) {
  return block{.type = 0x67, .task = task, .id = id, .period = period, .data = {u8(type_id)}};
}
block composite_in(uint16_t id, uint8_t input) { return block{.type = 0x65, .id = id, .data = {u8(input)}}; }
block composite_out(uint16_t id, uint8_t output) {
  return block{.type = 0x66, .id = id, .data = {u8(output)}};
}

// Each call appends a new record, even for an empty vector, so the order of calls is the order in
// the image and two calls give two sections. The result is a record_list&, so a chain started on
// an image must end before build, which is called on the image itself.
record_list& record_list::blocks(std::vector<block> v) {
  record r = make_record(record_kind::blocks);
  r.blocks = std::move(v);
  records.push_back(std::move(r));
  return *this;
}

record_list& record_list::links(std::vector<link> v) {
  record r = make_record(record_kind::links);
  r.links = std::move(v);
  records.push_back(std::move(r));
  return *this;
}

record_list& record_list::params(std::vector<param> v) {
  record r = make_record(record_kind::params);
  r.params = std::move(v);
  records.push_back(std::move(r));
  return *this;
}

record_list& record_list::library(std::vector<composite_def> v) {
  record r = make_record(record_kind::library);
  r.defs = std::move(v);
  records.push_back(std::move(r));
  return *this;
}

record_list& record_list::raw(uint8_t tag, std::vector<uint8_t> body) {
  record r = make_record(record_kind::raw);
  r.tag = tag;
  r.body = std::move(body);
  records.push_back(std::move(r));
  return *this;
}

// out is cleared first and filled only on success, so a failure leaves it empty.
bool build_record(const record& r, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  bytes_writer w;
  if (!encode_record(r, w, error)) return false;
  out = std::move(w.buf);
  return true;
}

bool image::build(std::vector<uint8_t>& out, std::string& error) const {
  out.clear();
  // Info and records go into separate buffers because the header before them carries both lengths.
  bytes_writer info_bytes, record_bytes;
  if (!encode_info(*this, info_bytes, error)) return false;
  if (!encode_records(records, record_bytes, error)) return false;
  // The limit leaves room for the 12 header bytes, so the whole image fits 32 bits and so does
  // each of the two lengths.
  if (info_bytes.buf.size() + record_bytes.buf.size() > 0xFFFFFFFFu - header_size) {
    error = "the image is larger than a 32-bit length";
    return false;
  }
  bytes_writer w;
  // The overrides change these header words alone; the bytes that follow stay as encoded. An image
  // with no info and no records is just the 12-byte header with both lengths 0.
  w.u32(magic.value_or(image_magic));
  w.u32(info_length.value_or(info_bytes.size()));
  w.u32(records_length.value_or(record_bytes.size()));
  append(w, info_bytes.buf);
  append(w, record_bytes.buf);
  out = std::move(w.buf);
  return true;
}

std::vector<uint8_t> image::bytes() const {
  std::vector<uint8_t> out;
  std::string error;
  // An empty result is a clear sign of failure, since a built image has at least its 12 header
  // bytes.
  if (!build(out, error)) out.clear();
  return out;
}

}  // namespace imgb
