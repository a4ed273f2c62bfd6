/*
 * Block types that record what is asked of them, so a test can compare the calls with what it
 * expected. Each type code has a pool and a row in descs that ties it to its handlers. The count
 * and alloc handlers find the pool by code; a create function takes an instance from the pool and
 * logs its block id, and exec logs the id with the time. Counts and logs are shared by the whole
 * process and grow until clear_logs, so a test that compares them exactly has to clear them first.
 */
#include "test_types.h"

#include <cctype>
#include <map>

namespace engine_test {
namespace {

fb_pool probe_pool{probe_code, sizeof(probe_inst), 2, 2};
fb_pool cfg_pool{cfg_probe_code, sizeof(probe_inst), 1, 0};
fb_pool text_pool{text_probe_code, sizeof(probe_inst), 1, 0};
fb_pool picky_pool{picky_code, sizeof(probe_inst), 1, 0};
fb_pool parent_pool{parent_code, sizeof(probe_inst), 1, 0};
fb_pool composite_pool{composite_code, sizeof(composite_inst), 1, 0};
fb_pool in_pool{comp_in_code, sizeof(terminal_inst), 1, 0};
fb_pool out_pool{comp_out_code, sizeof(terminal_inst), 1, 0};

std::map<uint8_t, unsigned> counts;

// Returns null for a code without a pool. A type added to descs but not here would still be
// tallied in counts, while count and alloc passed over its pool without a sign.
fb_pool* pool_of(uint8_t code) {
  switch (code) {
    case probe_code: return &probe_pool;
    case cfg_probe_code: return &cfg_pool;
    case text_probe_code: return &text_pool;
    case picky_code: return &picky_pool;
    case parent_code: return &parent_pool;
    case composite_code: return &composite_pool;
    case comp_in_code: return &in_pool;
    case comp_out_code: return &out_pool;
    default: return nullptr;
  }
}

void count(uint8_t code) {
  ++counts[code];
  if (fb_pool* p = pool_of(code)) fb_pool_count(p, code);
}

void alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) {
  if (fb_pool* pool = pool_of(code)) fb_pool_alloc(pool, code, i, w, p);
}

void exec(fb_instance* inst, uint32_t now) { exec_log().push_back({inst->block_id, now}); }

fb_instance* note(fb_instance* inst) {
  if (inst != nullptr) create_log().push_back(inst->block_id);
  return inst;
}

fb_instance* create_probe(const uint8_t* rec, uint16_t len) {
  auto* p = fb_pool_take<probe_inst>(&probe_pool, rec, len, 0);
  if (p != nullptr) fb_add_state_word(&p->hdr, 2);
  return note(p ? &p->hdr : nullptr);
}

fb_instance* create_cfg(const uint8_t* rec, uint16_t len) {
  auto* p = fb_pool_take<probe_inst>(&cfg_pool, rec, len, 1);
  if (p != nullptr) p->cfg = rec[6];
  return note(p ? &p->hdr : nullptr);
}

fb_instance* create_text(const uint8_t* rec, uint16_t len) {
  // The record is checked before the pool is touched, so a refused one takes no instance. The text
  // starts after six leading bytes and fb_record_text moves off past it. If off comes back as 9, a
  // len of 9 is refused and a len of 10 leaves rec[9] to read.
  if (len < 6 || rec[0] != text_probe_code) return nullptr;
  uint16_t off = 6;
  const char* text = nullptr;
  if (!fb_record_text(rec, len, &off, &text) || off >= len) return nullptr;
  auto* p = fb_pool_take<probe_inst>(&text_pool, rec, len, 0);
  if (p == nullptr) return nullptr;
  // Only the pointer is kept, so the memory it points into must outlive the instance.
  p->text = text;
  p->after_text = rec[off];
  return note(&p->hdr);
}

fb_instance* create_simple(fb_pool* pool, const uint8_t* rec, uint16_t len) {
  auto* p = fb_pool_take<probe_inst>(pool, rec, len, 0);
  return note(p ? &p->hdr : nullptr);
}
fb_instance* create_picky(const uint8_t* rec, uint16_t len) { return create_simple(&picky_pool, rec, len); }
fb_instance* create_parent(const uint8_t* rec, uint16_t len) { return create_simple(&parent_pool, rec, len); }

fb_instance* create_composite(const uint8_t* rec, uint16_t len) {
  auto* c = fb_pool_take<composite_inst>(&composite_pool, rec, len, 1);
  if (c != nullptr) c->head.type_id = rec[6];
  return note(c ? &c->head.hdr : nullptr);
}

fb_instance* create_terminal(const uint8_t* rec, uint16_t len) {
  // One create function serves both terminal codes and picks the pool by the first byte. The
  // length test comes first so that an empty record is not read.
  fb_pool* pool = len >= 1 && rec[0] == comp_in_code ? &in_pool : &out_pool;
  auto* t = fb_pool_take<terminal_inst>(pool, rec, len, 1);
  if (t != nullptr) t->number = rec[6];
  return note(t ? &t->hdr : nullptr);
}

bool accept_link(fb_instance*, uint8_t, fb_instance*, uint8_t dst_in) { return dst_in != 9; }
bool structural(fb_instance*, uint8_t out) { return out == 1; }

const fb_type_desc descs[] = {
    {probe_code, exec, create_probe, count, alloc, nullptr, nullptr, 0},
    {cfg_probe_code, exec, create_cfg, count, alloc, nullptr, nullptr, 0},
    {text_probe_code, exec, create_text, count, alloc, nullptr, nullptr, 0},
    {picky_code, exec, create_picky, count, alloc, accept_link, nullptr, 0},
    {parent_code, exec, create_parent, count, alloc, nullptr, structural, 0},
    {composite_code, exec, create_composite, count, alloc, nullptr, nullptr, 0},
    {comp_in_code, exec, create_terminal, count, alloc, nullptr, nullptr, 0},
    {comp_out_code, exec, create_terminal, count, alloc, nullptr, nullptr, 0},
};

void reset_counts() { counts.clear(); }

}  // namespace

void register_test_types() {
  fb_types_clear();
  // The loop variable is a reference so that the address passed on is that of the static row; a
  // copy would die at the end of each pass.
  for (const auto& d : descs) fb_register_type(&d);
}

std::vector<exec_record>& exec_log() {
  static std::vector<exec_record> log;
  return log;
}

std::vector<uint16_t>& create_log() {
  static std::vector<uint16_t> log;
  return log;
}

unsigned counted(uint8_t code) {
  auto it = counts.find(code);
  return it == counts.end() ? 0 : it->second;
}

void clear_logs() {
  reset_counts();
  exec_log().clear();
  create_log().clear();
}

// Every character that is not a hex digit is skipped, even inside a pair: "1 5" gives 0x15. A 0x
// prefix must not be used, because its 0 counts as a digit, and a lone last digit is dropped.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char ch : text) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace engine_test
