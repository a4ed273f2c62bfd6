// The image loader (loader.h): the structural check that the download shares, the walks over
// the block, link, parameter and composite-library records (count pass, create pass, binding),
// and the program's target identification.
#include "engine/loader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "engine/engine_internal.h"
#include "engine/instance.h"
#include "engine/link.h"

namespace {

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Records visited in one pass before the image is refused: far more than any real project
// walks, few enough that a hostile nesting of composites cannot make the load run for hours.
constexpr uint32_t walk_budget = 1u << 22;

// A span of the image: its records are checked against `len`.
struct span {
  uint8_t* p;
  uint32_t len;
};

// What the check pass counts per block of a scope (the top level, or one composite block's
// expansion): the links and bindings that a load could bind to it.
struct block_use {
  uint32_t out = 0;
  uint32_t in = 0;
  uint32_t params = 0;
};

struct walk_state {
  int pass;        // 0 check only, 1 count, 2 create
  span library;    // current composite library (p NULL: none)
  unsigned depth;  // composite nesting
  uint32_t visits;
  bool fatal;  // nesting, budget, limits: the whole load fails
  // The check pass: where the walk is, and the first fault met.
  const uint8_t* base;  // the image
  uint32_t record;      // the top-level record being walked, counted from 1
  fb_image_fault* fault;
  bool fault_set;
  uint32_t scope;  // 0: the top level
  uint32_t scopes;
  uint32_t blocks, links, params;
  std::unordered_map<uint64_t, block_use> use;  // by scope << 16 | block id
};

// Per thread: a download is checked on the socket event thread, a program is loaded on the
// start-up thread.
thread_local walk_state walk;

uint8_t* loaded_image = nullptr;
uint32_t loaded_size = 0;
// Why the last load was refused by the check (start-up thread).
fb_image_fault load_fault{};
bool load_refused = false;

// Keeps the first fault of the walk; fatal ones end the whole walk.
void note_fault(const uint8_t* at, bool fatal, const char* fmt, ...) {
  if (fatal) walk.fatal = true;
  if (walk.fault_set || walk.fault == nullptr) return;
  walk.fault_set = true;
  walk.fault->record = walk.record;
  walk.fault->offset = at != nullptr && walk.base != nullptr ? static_cast<uint32_t>(at - walk.base) : 0;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(walk.fault->text, sizeof walk.fault->text, fmt, ap);
  va_end(ap);
}

bool spend(const uint8_t* at) {
  if (++walk.visits > walk_budget && !walk.fatal)
    note_fault(at, true, "more than %u records to walk (composites expanded)", walk_budget);
  return !walk.fatal;
}

uint64_t use_key(uint32_t scope, uint16_t id) { return static_cast<uint64_t>(scope) << 16 | id; }

// The check pass: a block record of the current scope.
void check_block(const uint8_t* at, uint16_t id) {
  if (++walk.blocks > 0xFFFF) {
    note_fault(at, true, "more than 65535 blocks in the program");
    return;
  }
  walk.use.try_emplace(use_key(walk.scope, id));
}

block_use* use_of(uint16_t id) {
  auto it = walk.use.find(use_key(walk.scope, id));
  return it == walk.use.end() ? nullptr : &it->second;
}

// The check pass: a link entry. Counted against both blocks when both exist in its scope at
// this point of the walk (else a load drops it).
void check_link(const uint8_t* at, const uint8_t* cfg) {
  if (++walk.links > 0xFFFF) {
    note_fault(at, true, "more than 65535 links in the program");
    return;
  }
  const fb_link_cfg c = fb_link_cfg_decode(cfg);
  block_use* src = use_of(c.src_block);
  block_use* dst = use_of(c.dst_block);
  if (src == nullptr || dst == nullptr) return;
  if (++src->out > fb_instance_max_links)
    note_fault(at, true, "link %u: block %u has more than %u outgoing links", c.link_id, c.src_block,
               fb_instance_max_links);
  else if (++dst->in > fb_instance_max_links)
    note_fault(at, true, "link %u: block %u has more than %u incoming links", c.link_id, c.dst_block,
               fb_instance_max_links);
}

void check_param(const uint8_t* at, const uint8_t* cfg) {
  if (++walk.params > 0xFFFF) {
    note_fault(at, true, "more than 65535 parameters in the program");
    return;
  }
  const fb_param_cfg c = fb_param_cfg_decode(cfg);
  block_use* owner = use_of(c.block_id);
  if (owner != nullptr && ++owner->params > fb_instance_max_links)
    note_fault(at, true, "parameter %u: block %u has more than %u parameters", c.param_id, c.block_id,
               fb_instance_max_links);
}

// Reads the {u8 tag, u16 length} header at *pos of s; false when it or its body runs past s.
bool record_at(const span& s, uint32_t pos, uint8_t* tag, span* body) {
  if (pos > s.len || s.len - pos < 3) return false;
  const uint16_t n = get_u16(s.p + pos + 1);
  if (n > s.len - pos - 3) return false;
  *tag = s.p[pos];
  *body = span{s.p + pos + 3, n};
  return true;
}

int walk_blocks(const span& s, fb_instance* parent);
int walk_links(const span& s, fb_instance* parent);
int walk_params(const span& s, fb_instance* parent);

// Walks one definition's nested records; errors end only this walk (and are forgotten: the
// load goes on), limits end the whole load.
void walk_definition(const span& def, fb_instance* parent) {
  const span nested{def.p + 1, def.len - 1};
  const bool had_fault = walk.fault_set;
  uint32_t pos = 0;
  while (pos < nested.len && !walk.fatal) {
    uint8_t tag;
    span body;
    if (!record_at(nested, pos, &tag, &body) || !spend(nested.p + pos)) break;
    switch (tag) {
      case img_blocks: walk_blocks(body, parent); break;
      case img_links: walk_links(body, parent); break;
      case img_params: walk_params(body, parent); break;
      default: break;
    }
    pos += 3u + body.len;
  }
  if (!walk.fatal) walk.fault_set = had_fault;
}

// Expands a composite of type_id (its block record at `at`) under parent (NULL in the count
// pass): every definition of the current library with that id, in library order. -1 for a
// record of the library that is not a definition or runs past it.
int expand(uint8_t type_id, fb_instance* parent, const uint8_t* at) {
  if (walk.library.p == nullptr) return 0;
  if (walk.depth >= fb_composite_max_depth) {
    note_fault(at, true, "composites nested deeper than %u", fb_composite_max_depth);
    return -1;
  }
  const span lib = walk.library;
  ++walk.depth;
  int result = 0;
  uint32_t pos = 0;
  while (pos < lib.len && !walk.fatal) {
    uint8_t tag;
    span def;
    if (!record_at(lib, pos, &tag, &def) || tag != img_composite_def || !spend(lib.p + pos)) {
      note_fault(lib.p + pos, false, "a record of the composite library that is not a whole definition");
      result = -1;
      break;
    }
    if (def.len >= 1 && def.p[0] == type_id) {
      walk_definition(def, parent);
    }
    pos += 3u + def.len;
  }
  --walk.depth;
  return result;
}

int walk_blocks(const span& s, fb_instance* parent) {
  uint32_t pos = 0;
  while (pos < s.len) {
    uint8_t tag;
    span rec;
    if (!record_at(s, pos, &tag, &rec) || tag != img_block || !spend(s.p + pos)) {
      note_fault(s.p + pos, false, "a record of a block section that is not a whole block");
      return -1;
    }
    const uint8_t* at = s.p + pos;
    pos += 3u + rec.len;
    if (rec.len < 1) continue;
    const uint8_t code = rec.p[0];
    if (walk.pass != 2) {
      if (walk.pass == 0 && rec.len >= 4) check_block(at, get_u16(rec.p + 2));
      if (fb_is_composite(code) && rec.len >= 7) {
        const uint32_t outer = walk.scope;
        if (walk.pass == 0) walk.scope = ++walk.scopes;
        const int r = expand(rec.p[6], nullptr, at);
        walk.scope = outer;
        if (r < 0) return -1;
      }
      if (walk.pass == 1) fb_count_block(code);
    } else {
      fb_instance* inst = fb_create_instance(rec.p, rec.len, parent);
      if (inst != nullptr && inst->desc != nullptr &&
          fb_is_composite(static_cast<uint8_t>(inst->desc->type_code)) && rec.len >= 7) {
        if (expand(rec.p[6], inst, at) < 0) return -1;
      }
    }
    if (walk.fatal) return -1;
  }
  return 0;
}

// Link and parameter entries: {tag, u8 length, body}.
int walk_entries(const span& s, fb_instance* parent, uint8_t want_tag, uint8_t want_len, const char* what,
                 void (*count)(), void (*add)(uint8_t*, fb_instance*),
                 void (*check)(const uint8_t*, const uint8_t*)) {
  uint32_t pos = 0;
  while (pos < s.len) {
    const uint8_t* at = s.p + pos;
    if (!spend(at)) return -1;
    if (s.len - pos < 2 || s.p[pos] != want_tag || s.p[pos + 1] > s.len - pos - 2) {
      note_fault(at, false, "a record of a %s section that is not a whole %s", what, what);
      return -1;
    }
    const uint8_t n = s.p[pos + 1];
    if (walk.pass == 1) {
      count();
    } else {
      if (n != want_len) {
        note_fault(at, false, "a %s of %u bytes (%u expected)", what, n, want_len);
        return -1;
      }
      if (walk.pass == 2) add(s.p + pos + 2, parent);
      if (walk.pass == 0) check(at, s.p + pos + 2);
      if (walk.fatal) return -1;
    }
    pos += 2u + n;
  }
  return 0;
}

int walk_links(const span& s, fb_instance* parent) {
  return walk_entries(s, parent, img_link, fb_link_cfg_bytes, "link", fb_count_link, fb_add_link, check_link);
}

int walk_params(const span& s, fb_instance* parent) {
  return walk_entries(s, parent, img_param, fb_param_cfg_bytes, "parameter", fb_count_param, fb_add_param,
                      check_param);
}

// The last top-level library (walking only as far as the records are well formed).
span last_library(const span& records) {
  span lib{nullptr, 0};
  uint32_t pos = 0;
  while (pos < records.len) {
    uint8_t tag;
    span body;
    if (!record_at(records, pos, &tag, &body)) break;
    if (tag == img_composite_lib) lib = body;
    pos += 3u + body.len;
  }
  return lib;
}

int walk_top(const span& records, int pass) {
  walk.pass = pass;
  walk.library = last_library(records);
  walk.depth = 0;
  walk.visits = 0;
  walk.fatal = false;
  walk.record = 0;
  uint32_t pos = 0;
  while (pos < records.len) {
    uint8_t tag;
    span body;
    ++walk.record;
    if (!record_at(records, pos, &tag, &body)) {
      note_fault(records.p + pos, false, "a record that runs past the record area");
      return -1;
    }
    if (!spend(records.p + pos)) return -1;
    int r = 0;
    switch (tag) {
      case img_blocks: r = walk_blocks(body, nullptr); break;
      case img_links: r = walk_links(body, nullptr); break;
      case img_params: r = walk_params(body, nullptr); break;
      case img_composite_lib: walk.library = body; break;
      default: break;
    }
    if (r < 0 || walk.fatal) return -1;
    pos += 3u + body.len;
  }
  return 0;
}

}  // namespace

uint8_t fb_check_image(const uint8_t* image, uint32_t held) {
  if (image == nullptr || held < fb_image_header_bytes) return 0xFF;
  if (get_u32(image) != fb_image_magic || get_u32(image + 8) == 0) return 0xFF;
  return 0;
}

uint64_t fb_image_total(const uint8_t* header) {
  return static_cast<uint64_t>(fb_image_header_bytes) + get_u32(header + 4) + get_u32(header + 8);
}

int fb_read_target(const uint8_t* image, uint32_t size, uint32_t* number, const char** text) {
  if (fb_check_image(image, size) != 0 || fb_image_total(image) > size) return -1;
  const uint32_t a = get_u32(image + 4);
  const uint8_t* info = image + fb_image_header_bytes;
  if (a < 22) return 0;
  const uint32_t l = get_u16(info + 20);
  if (a <= l + 28u) return 0;
  const uint32_t t = get_u16(info + 26 + l);
  if (28u + l + t > a) return -1;
  const char* s = engine_detail::empty_text();
  if (t > 0) {
    if (std::memchr(info + 28 + l, 0, t) == nullptr) return -1;
    s = reinterpret_cast<const char*>(info + 28 + l);
  }
  if (number != nullptr) *number = get_u32(info + 22 + l);
  if (text != nullptr) *text = s;
  return 1;
}

int8_t fb_check_structure(const uint8_t* image, uint32_t size, fb_image_fault* why) {
  fb_image_fault ignored;
  if (why == nullptr) why = &ignored;
  *why = fb_image_fault{};
  if (fb_check_image(image, size) != 0) {
    std::snprintf(why->text, sizeof why->text, "%s", "not a program image (magic or records length)");
    return -1;
  }
  if (fb_image_total(image) > size) {
    std::snprintf(why->text, sizeof why->text, "the header announces %llu bytes, %u are held",
                  static_cast<unsigned long long>(fb_image_total(image)), size);
    return -1;
  }
  const uint32_t a = get_u32(image + 4);
  // The check pass only reads the records; bytes after the record area are not looked at.
  const span records{const_cast<uint8_t*>(image) + fb_image_header_bytes + a, get_u32(image + 8)};
  walk.base = image;
  walk.fault = why;
  walk.fault_set = false;
  walk.scope = 0;
  walk.scopes = 0;
  walk.blocks = walk.links = walk.params = 0;
  walk.use.clear();
  const int r = walk_top(records, 0);
  walk.use = {};  // the memory goes with the check
  walk.fault = nullptr;
  walk.base = nullptr;
  if (r < 0 && !walk.fault_set) std::snprintf(why->text, sizeof why->text, "%s", "malformed records");
  return r < 0 ? -1 : 0;
}

int fb_image_fault_line(const fb_image_fault* why, char* out, size_t size) {
  if (why->record == 0) return std::snprintf(out, size, "Image refused: %s.\n", why->text);
  return std::snprintf(out, size, "Image refused: record %u at byte %u: %s.\n", why->record, why->offset,
                       why->text);
}

const fb_image_fault* fb_load_refusal() { return load_refused ? &load_fault : nullptr; }

int8_t fb_load_program(uint8_t* image, uint32_t size) {
  fb_reset_program();
  loaded_image = nullptr;
  loaded_size = 0;
  load_refused = false;
  // The same check a download passes: what it accepts, the passes below build.
  if (fb_check_structure(image, size, &load_fault) != 0) {
    load_refused = true;
    return -1;
  }
  const uint32_t a = get_u32(image + 4);
  const span records{image + fb_image_header_bytes + a, get_u32(image + 8)};

  auto fail = [] {
    fb_reset_program();  // nothing of a refused image stays (no pointers into it)
    return static_cast<int8_t>(-1);
  };
  if (walk_top(records, 1) < 0) return fail();
  if (fb_alloc_tables() != 0) {
    engine_detail::log_line("Error tag space initialization.\r\n");
    return fail();
  }
  if (fb_alloc_links() != 0) {
    engine_detail::log_line("Error links initialization.\r\n");
    return fail();
  }
  if (walk_top(records, 2) < 0) return fail();
  if (fb_index_links() < 0 || fb_index_params() < 0) return fail();
  loaded_image = image;
  loaded_size = size;
  return 0;
}

uint8_t* fb_program_image(uint32_t* size) {
  if (size != nullptr) *size = loaded_size;
  return loaded_image;
}

bool fb_is_composite(uint8_t type_code) { return type_code == fb_composite_code; }

uint8_t fb_composite_type_id(const uint8_t* block_record) { return block_record[6]; }
