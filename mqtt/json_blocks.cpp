// JSON document blocks: build roots with their nested objects, value and text members, and
// parse roots with their nested objects, readers and matchers.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "mqtt/blocks.h"
#include "mqtt/record.h"
#include "platform/thread.h"

namespace {

using handler_fn = void (*)(fb_instance* block, json_node* obj);

// The memory of a build root's document: bump allocation from blocks that are kept from one
// rebuild to the next, so that a rebuild allocates nothing once the blocks hold a document of
// that size. Everything it hands out is zero-filled and lives until the next reset.
class doc_arena {
 public:
  void* alloc(size_t n) {
    n = (n + 7) & ~static_cast<size_t>(7);
    for (; at_ < blocks_.size(); ++at_, used_ = 0) {
      block& b = blocks_[at_];
      if (b.size - used_ >= n) {
        void* p = b.data.get() + used_;
        used_ += n;
        std::memset(p, 0, n);
        return p;
      }
    }
    const size_t size = std::max(n, std::max<size_t>(4096, total_));
    block b{std::unique_ptr<char[]>(new (std::nothrow) char[size]), size};
    if (!b.data) return nullptr;
    blocks_.push_back(std::move(b));
    total_ += size;
    at_ = blocks_.size() - 1;
    used_ = n;
    std::memset(blocks_.back().data.get(), 0, n);
    return blocks_.back().data.get();
  }
  // Forgets everything handed out. A document that needed several blocks gets one block of
  // their total size, so that the next rebuild of that size fits in it.
  void reset() {
    if (blocks_.size() > 1) {
      const size_t size = total_;
      blocks_.clear();
      total_ = 0;
      block b{std::unique_ptr<char[]>(new (std::nothrow) char[size]), size};
      if (b.data) {
        blocks_.push_back(std::move(b));
        total_ = size;
      }
    }
    at_ = 0;
    used_ = 0;
  }

 private:
  struct block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<block> blocks_;
  size_t total_ = 0;
  size_t at_ = 0;    // the block being filled
  size_t used_ = 0;  // bytes of it handed out
};

// What a block holds outside its pool record (its mutex; a root's document and its memory):
// released with the program, after the pools are gone.
struct json_side {
  handle_cell mutex = nullptr;
  json_node* object = nullptr;  // in arena
  doc_arena arena;
  json_side() { mutex_create(&mutex); }
  ~json_side() {
    if (mutex) handle_close(&mutex);
  }
  json_side(const json_side&) = delete;
  json_side& operator=(const json_side&) = delete;
};
std::vector<std::unique_ptr<json_side>>& sides() {
  static std::vector<std::unique_ptr<json_side>> v;
  return v;
}
// Member names in the escaped form in which the JSON tree keeps names (built and parsed alike),
// for the names that need escaping; released with the program.
std::vector<std::unique_ptr<char[]>>& escaped_names() {
  static std::vector<std::unique_ptr<char[]>> v;
  return v;
}
// The escaped form of a text (the text itself when it needs no escaping), or NULL without memory.
const char* escaped_name(const char* name) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(name));
  const uint32_t k = json_escape(name, n, nullptr);
  if (k == n) return name;
  char* e = new (std::nothrow) char[k + 1];
  if (!e) return nullptr;
  json_escape(name, n, e);
  e[k] = 0;
  escaped_names().emplace_back(e);
  return e;
}
json_side* new_side() {
  auto* s = new (std::nothrow) json_side;
  if (!s) return nullptr;
  if (!s->mutex) {
    delete s;
    return nullptr;
  }
  sides().emplace_back(s);
  return s;
}

struct member_plan;

// The common head of every JSON block.
struct json_head {
  fb_instance hdr;
  const char* name;
  handler_fn handler;
  // Roots and nested objects of the build side: how their members make their object (made
  // at the first rebuild that reaches the block; the links never change afterwards).
  std::atomic<member_plan*> plan;
};
struct build_doc {
  json_head h;
  json_side* side;  // mutex; the document (side->object)
  std::atomic<uint8_t> dirty;
  uint32_t build_no;  // under the mutex
  uint32_t build_ms;
};
struct build_value {
  json_head h;
  uint8_t mode;
  std::atomic<uint64_t> value;  // value_pack: read by the root's task
  std::atomic<uint64_t> stamp;  // wall_time packed as time_now
};
struct build_text {
  json_head h;
  const char* content;  // escaped, as a string node keeps it
  uint32_t content_length;
  std::atomic<uint64_t> enable;
};
struct parse_doc {
  json_head h;
  json_side* side;
};
struct parse_value {
  json_head h;
  json_side* side;
  uint8_t target;
  const char* expected;  // matcher
  uint16_t timeout;
  uint8_t store;
  // Handed over from the receiving task to the block's own task.
  std::atomic<uint8_t> waiting;
  std::atomic<uint32_t> received;
};

constexpr uint8_t bit_timing = 0x01;   // word 1 bit 8
constexpr uint8_t bit_waiting = 0x02;  // word 1 bit 9
constexpr int max_chain = 256;         // bound on structural chains (cyclic wiring)

// calloc and not malloc, because json_allocator promises zero-filled memory to the JSON code.
void* json_hook_calloc(uint32_t n) { return std::calloc(1, n); }
void json_hook_free(void* p) { std::free(p); }

fb_pool pools_arr[] = {
    {fb_json_build_doc_code, sizeof(build_doc), 1, 0},
    {fb_json_build_obj_code, sizeof(json_head), 1, 0},
    {fb_json_build_value_code, sizeof(build_value), 1, 0},
    {fb_json_build_text_code, sizeof(build_text), 1, 0},
    {fb_json_parse_doc_code, sizeof(parse_doc), 1, 0},
    {fb_json_parse_obj_code, sizeof(json_head), 1, 0},
    {fb_json_parse_value_code, sizeof(parse_value), 3, 1},
    {fb_json_parse_match_code, sizeof(parse_value), 3, 1},
};

bool is_json_member(uint8_t c) {
  return c == fb_json_build_obj_code || c == fb_json_build_value_code || c == fb_json_build_text_code ||
         c == fb_json_parse_obj_code || c == fb_json_parse_value_code || c == fb_json_parse_match_code;
}

fb_link* input(fb_instance* inst, uint8_t n) {
  fb_iter it;
  fb_find_in_link(&it, inst, n);
  return static_cast<fb_link*>(it.ptr);
}
fb_param* param1(fb_instance* inst) {
  fb_iter it;
  fb_find_param(&it, inst, 1);
  return static_cast<fb_param*>(it.ptr);
}

// Calls the handler of every JSON member on output `out` of block, in link order. Nesting is
// bounded so that a wiring loop cannot recurse without end.
thread_local int dispatch_depth = 0;
void dispatch(fb_instance* block, uint8_t out, json_node* obj) {
  if (dispatch_depth >= static_cast<int>(json_max_depth)) return;
  ++dispatch_depth;
  for (fb_iter it = fb_out_links_begin(block); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out != out || !is_json_member(fb_type_code(l->dest))) continue;
    auto* h = reinterpret_cast<json_head*>(l->dest);
    if (h->handler) h->handler(l->dest, obj);
  }
  --dispatch_depth;
}

void set_member(json_node* obj, const char* name, json_node* v) {
  if (!v) return;
  if (json_object_set(&fb_json_allocator, obj, v, name, 0) != json_ok) {
    json_free(&fb_json_allocator, v);
    fb_json_allocator.free(v);
  }
}

// ---- handlers ------------------------------------------------------------------------------------

void build_obj_handler(fb_instance* block, json_node* parent) {
  auto* h = reinterpret_cast<json_head*>(block);
  json_node* o = json_new_object(&fb_json_allocator);
  if (!o) return;
  if (json_object_set(&fb_json_allocator, parent, o, h->name, 0) != json_ok) {
    json_free(&fb_json_allocator, o);
    fb_json_allocator.free(o);
    return;
  }
  dispatch(block, 1, o);
}

void build_value_handler(fb_instance* block, json_node* obj) {
  auto* b = reinterpret_cast<build_value*>(block);
  const json_allocator* a = &fb_json_allocator;
  value_cell c = value_unpack(b->value.load());
  json_node* v = nullptr;
  if (b->mode == 0) {
    switch (c.type) {
      case vt_bool: v = json_new_bool(a, c.value ? 1 : 0); break;
      case vt_float: v = json_new_double(a, static_cast<double>(value_as_float(&c))); break;
      case vt_int: v = json_new_int(a, static_cast<int32_t>(c.value)); break;
      case vt_uint:
        if (c.value < 0x80000000u) {
          v = json_new_int(a, static_cast<int32_t>(c.value));
        } else {
          char t[value_text_size(0) + 8];
          value_to_text(&c, t, 0);
          v = json_new_string(a, t, 0);
        }
        break;
      default: v = json_new_null(a); break;
    }
  } else if (b->mode == 1) {
    uint64_t s = b->stamp.load();
    wall_time w{static_cast<uint32_t>(s & 0xFFFFFFFFu), static_cast<uint32_t>(s >> 32)};
    char d[date_text_size];
    v = json_new_string(a, local_date_text_ms(&w, d), 0);
  } else {
    return;
  }
  set_member(obj, b->h.name, v);
}

void build_text_handler(fb_instance* block, json_node* obj) {
  auto* b = reinterpret_cast<build_text*>(block);
  value_cell en = value_unpack(b->enable.load());
  if (en.value == 0) return;
  json_object_remove(&fb_json_allocator, obj, b->h.name, 0);
  if (b->content_length)
    set_member(obj, b->h.name, json_new_string(&fb_json_allocator, b->content, b->content_length));
}

void parse_dispatch(fb_instance* block, uint8_t out, json_node* obj);

// The parse handlers take the member of the block's name (found by the handler, or by
// parse_dispatch for all its children at once), NULL when there is none.
void parse_obj_member(fb_instance* block, json_node* m) {
  if (m && m->type == json_object) parse_dispatch(block, 1, m);
}
void parse_obj_handler(fb_instance* block, json_node* obj) {
  parse_obj_member(block, json_object_get(obj, reinterpret_cast<json_head*>(block)->name, 0));
}

void hand_over(parse_value* p, uint32_t v) {
  mutex_lock(&p->side->mutex);
  p->received = v;
  p->waiting = 1;
  mutex_unlock(&p->side->mutex);
}

void parse_value_member(fb_instance* block, json_node* m) {
  auto* p = reinterpret_cast<parse_value*>(block);
  if (!m) return;
  value_cell src{};
  switch (m->type) {
    case json_bool: src = value_make_bool(m->boolean != 0, 0); break;
    case json_int: src = value_make_int(m->integer, 0); break;
    case json_double: src = value_make_float(static_cast<float>(m->number), 0); break;
    case json_string: {
      const char* t = m->str.text ? m->str.text : "";
      char* end = nullptr;
      switch (p->target) {
        case vt_bool: {
          unsigned long long v = std::strtoull(t, &end, 10);
          hand_over(p, (end && *end == 0 && end != t && v != 0) ? 1u : 0u);
          return;
        }
        case vt_float: {
          float f = std::strtof(t, nullptr);
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          hand_over(p, bits);
          return;
        }
        case vt_int: {
          long long v = std::strtoll(t, nullptr, 10);
          v = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
          hand_over(p, static_cast<uint32_t>(static_cast<int32_t>(v)));
          return;
        }
        case vt_uint: {
          unsigned long long v = std::strtoull(t, nullptr, 10);
          hand_over(p, v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v));
          return;
        }
        default: return;
      }
    }
    default: return;
  }
  // A member of another kind than the target is converted to it (a JSON 21 read as a float
  // gives 21.0, not the bits of the integer).
  value_cell out{};
  out.type = p->target <= vt_uint ? p->target : src.type;
  value_convert(&src, &out);
  hand_over(p, out.value);
}

void parse_value_handler(fb_instance* block, json_node* obj) {
  parse_value_member(block, json_object_get(obj, reinterpret_cast<json_head*>(block)->name, 0));
}

void parse_match_member(fb_instance* block, json_node* m) {
  auto* p = reinterpret_cast<parse_value*>(block);
  if (!m || m->type != json_string) return;
  const char* t = m->str.text ? m->str.text : "";
  hand_over(p, std::strcmp(t, p->expected ? p->expected : "") == 0 ? 1u : 0u);
}
void parse_match_handler(fb_instance* block, json_node* obj) {
  parse_match_member(block, json_object_get(obj, reinterpret_cast<json_head*>(block)->name, 0));
}

// ---- rebuilding a document ----------------------------------------------------------------------

// The members of a root (output 2) or nested object (output 1) of the build side, in link
// order, each with the slot of its name: members of one name share a slot, so that a set or a
// remove under a name finds the member of that name without a search. Made once per block.
struct member_plan {
  struct child {
    fb_instance* block;
    uint8_t code;
    uint32_t slot;         // build members: the slot of the name
    uint32_t name_length;  // build members: the escaped name's length
  };
  std::vector<child> children;
  uint32_t slots = 0;                                      // distinct names: no object holds more members
  std::unordered_map<std::string_view, uint32_t> slot_of;  // escaped name -> slot
  bool has_build = false;                                  // a build member among the children
};

std::vector<std::unique_ptr<member_plan>>& plans() {
  static std::vector<std::unique_ptr<member_plan>> v;
  return v;
}
std::mutex& plans_mutex() {
  static std::mutex m;
  return m;
}

bool is_build_member(uint8_t c) {
  return c == fb_json_build_obj_code || c == fb_json_build_value_code || c == fb_json_build_text_code;
}

// The plan of a block's members on output `out`, made at the first call (NULL without memory).
member_plan* plan_of(fb_instance* block, uint8_t out) {
  auto* h = reinterpret_cast<json_head*>(block);
  if (member_plan* p = h->plan.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> g(plans_mutex());
  if (member_plan* p = h->plan.load(std::memory_order_acquire)) return p;
  auto* p = new (std::nothrow) member_plan;
  if (!p) return nullptr;
  plans().emplace_back(p);
  for (fb_iter it = fb_out_links_begin(block); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    const uint8_t c = fb_type_code(l->dest);
    if (l->cfg.src_out != out || !is_json_member(c)) continue;
    auto* ch = reinterpret_cast<json_head*>(l->dest);
    if (!ch->handler) continue;
    const std::string_view name(ch->name);
    member_plan::child m{l->dest, c, 0, static_cast<uint32_t>(name.size())};
    m.slot = p->slot_of.emplace(name, static_cast<uint32_t>(p->slot_of.size())).first->second;
    if (is_build_member(c)) p->has_build = true;
    p->children.push_back(m);
  }
  p->slots = static_cast<uint32_t>(p->slot_of.size());
  h->plan.store(p, std::memory_order_release);
  return p;
}

// An object being filled: its node, and the member of each slot's name (NULL: none).
struct object_fill {
  json_node* node;
  json_member** by_slot;
};

json_node* arena_node(doc_arena& a, uint32_t type) {
  auto* n = static_cast<json_node*>(a.alloc(sizeof(json_node)));
  if (n) n->type = type;
  return n;
}

// An empty object with room for `members` members, and its slots.
bool arena_object(doc_arena& a, uint32_t members, object_fill* out) {
  json_node* n = arena_node(a, json_object);
  if (!n) return false;
  auto* c = static_cast<json_container*>(a.alloc(sizeof(json_container)));
  auto* items = static_cast<void**>(a.alloc(members * sizeof(void*) + 1));
  auto* by_slot = static_cast<json_member**>(a.alloc(members * sizeof(json_member*) + 1));
  if (!c || !items || !by_slot) return false;
  c->items = items;
  n->container = c;
  *out = object_fill{n, by_slot};
  return true;
}

// A string node of a text kept elsewhere while the document lives (or copied into the arena).
json_node* arena_string(doc_arena& a, const char* text, uint32_t n, bool copy) {
  if (n == 0) return nullptr;
  json_node* node = arena_node(a, json_string);
  if (!node) return nullptr;
  if (copy) {
    auto* t = static_cast<char*>(a.alloc(n + 1));
    if (!t) return nullptr;
    std::memcpy(t, text, n);
    node->str.text = t;
  } else {
    node->str.text = const_cast<char*>(text);
  }
  node->str.length = n + 1;
  return node;
}

// json_object_set under the child's name: the member of that name gets the value in its place,
// or a member is appended.
void fill_set(object_fill& o, const member_plan::child& ch, json_node* v, doc_arena& a) {
  if (!v) return;
  if (json_member* m = o.by_slot[ch.slot]) {
    m->value = v;
    return;
  }
  auto* m = static_cast<json_member*>(a.alloc(sizeof(json_member)));
  if (!m) return;
  m->key = const_cast<char*>(reinterpret_cast<json_head*>(ch.block)->name);
  m->key_length = ch.name_length + 1;
  m->value = v;
  json_container* c = o.node->container;
  c->items[c->count++] = m;
  o.by_slot[ch.slot] = m;
}

// json_object_remove under the child's name.
void fill_remove(object_fill& o, const member_plan::child& ch) {
  json_member* m = o.by_slot[ch.slot];
  if (!m) return;
  json_container* c = o.node->container;
  for (uint32_t i = 0; i < c->count; ++i) {
    if (c->items[i] != m) continue;
    std::memmove(&c->items[i], &c->items[i + 1], (c->count - i - 1) * sizeof(void*));
    --c->count;
    break;
  }
  o.by_slot[ch.slot] = nullptr;
}

// The value a value member puts into the document (build_value_handler's), or NULL.
json_node* value_node(build_value* b, doc_arena& a) {
  if (b->mode == 1) {
    const uint64_t s = b->stamp.load();
    wall_time w{static_cast<uint32_t>(s & 0xFFFFFFFFu), static_cast<uint32_t>(s >> 32)};
    char d[date_text_size];
    const char* t = local_date_text_ms(&w, d);
    return arena_string(a, t, static_cast<uint32_t>(std::strlen(t)), true);
  }
  if (b->mode != 0) return nullptr;
  const value_cell c = value_unpack(b->value.load());
  json_node* v = nullptr;
  switch (c.type) {
    case vt_bool:
      if ((v = arena_node(a, json_bool))) v->boolean = c.value ? 1 : 0;
      return v;
    case vt_float:
      if ((v = arena_node(a, json_double))) v->number = static_cast<double>(value_as_float(&c));
      return v;
    case vt_int:
      if ((v = arena_node(a, json_int))) v->integer = static_cast<int32_t>(c.value);
      return v;
    case vt_uint:
      if (c.value < 0x80000000u) {
        if ((v = arena_node(a, json_int))) v->integer = static_cast<int32_t>(c.value);
        return v;
      } else {
        char t[value_text_size(0) + 8];
        value_to_text(&c, t, 0);
        return arena_string(a, t, static_cast<uint32_t>(std::strlen(t)), true);
      }
    default: return arena_node(a, json_null);
  }
}

// dispatch() of a rebuild: the members of `block` on output `out` fill `o`. The build members
// work as their handlers do (json_object_set, json_object_remove) on the arena's document; any
// other member's handler is called with the object.
void fill(fb_instance* block, uint8_t out, object_fill& o, doc_arena& a) {
  if (dispatch_depth >= static_cast<int>(json_max_depth)) return;
  const member_plan* plan = plan_of(block, out);
  if (!plan) return;
  ++dispatch_depth;
  for (const member_plan::child& ch : plan->children) {
    switch (ch.code) {
      case fb_json_build_value_code:
        fill_set(o, ch, value_node(reinterpret_cast<build_value*>(ch.block), a), a);
        break;
      case fb_json_build_text_code: {
        auto* b = reinterpret_cast<build_text*>(ch.block);
        if (value_unpack(b->enable.load()).value == 0) break;
        fill_remove(o, ch);
        fill_set(o, ch, arena_string(a, b->content, b->content_length, false), a);
        break;
      }
      case fb_json_build_obj_code: {
        const member_plan* inner = plan_of(ch.block, 1);
        object_fill nested{};
        if (!inner || !arena_object(a, inner->slots, &nested)) break;
        fill_set(o, ch, nested.node, a);
        fill(ch.block, 1, nested, a);
        break;
      }
      default: {
        auto* h = reinterpret_cast<json_head*>(ch.block);
        h->handler(ch.block, o.node);
        break;
      }
    }
  }
  --dispatch_depth;
}

// dispatch() of a received document: the members of `obj` are matched with the children's
// names in one pass over the members (the first member of a name counts, as json_object_get
// finds it), then each child gets its member, in link order. A block with build members among
// its children (which change the object while the others look into it) is dispatched as before.
void parse_dispatch(fb_instance* block, uint8_t out, json_node* obj) {
  if (dispatch_depth >= static_cast<int>(json_max_depth)) return;
  const member_plan* plan = plan_of(block, out);
  if (!plan || plan->has_build) {
    dispatch(block, out, obj);
    return;
  }
  // The members found for each slot, for every nesting level on one stack that keeps its
  // memory from one document to the next.
  thread_local std::vector<json_node*> found;
  const size_t base = found.size();
  found.resize(base + plan->slots, nullptr);
  if (obj && obj->type == json_object && obj->container) {
    const json_container* c = obj->container;
    for (uint32_t i = 0; i < c->count; ++i) {
      auto* m = static_cast<const json_member*>(c->items[i]);
      if (!m->key || m->key_length == 0) continue;
      auto at = plan->slot_of.find(std::string_view(m->key, m->key_length - 1));
      if (at != plan->slot_of.end() && !found[base + at->second]) found[base + at->second] = m->value;
    }
  }
  ++dispatch_depth;
  for (const member_plan::child& ch : plan->children) {
    json_node* m = found[base + ch.slot];
    switch (ch.code) {
      case fb_json_parse_obj_code: parse_obj_member(ch.block, m); break;
      case fb_json_parse_value_code: parse_value_member(ch.block, m); break;
      case fb_json_parse_match_code: parse_match_member(ch.block, m); break;
      default: reinterpret_cast<json_head*>(ch.block)->handler(ch.block, obj); break;
    }
  }
  --dispatch_depth;
  found.resize(base);
}

// ---- module -------------------------------------------------------------------------------------

void fb_json_count(uint8_t code) {
  for (fb_pool& p : pools_arr) fb_pool_count(&p, code);
}
void fb_json_alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) {
  for (fb_pool& pool : pools_arr)
    if (pool.type_code == code) fb_pool_alloc(&pool, code, i, w, p);
}
fb_pool* pool_for(uint8_t code) {
  for (fb_pool& p : pools_arr)
    if (p.type_code == code) return &p;
  return nullptr;
}

fb_instance* fb_json_create(const uint8_t* record, uint16_t length) {
  if (!record || length < 6) return nullptr;
  uint8_t code = record[0];
  fb_pool* pool = pool_for(code);
  if (!pool) return nullptr;
  auto* h = reinterpret_cast<json_head*>(fb_pool_create(pool, record, length, 0));
  if (!h) return nullptr;
  h->plan.store(nullptr, std::memory_order_relaxed);
  rec_reader r{record, length};
  h->name = empty_string();
  if (code != fb_json_build_doc_code && code != fb_json_parse_doc_code && !r.text(&h->name)) return nullptr;
  h->name = escaped_name(h->name);
  if (!h->name) return nullptr;
  switch (code) {
    case fb_json_build_doc_code: {
      auto* d = reinterpret_cast<build_doc*>(h);
      d->h.handler = nullptr;
      d->side = new_side();
      if (!d->side) return nullptr;
      d->dirty = 0;
      d->build_no = 0;
      break;
    }
    case fb_json_build_obj_code: h->handler = build_obj_handler; break;
    case fb_json_build_value_code: {
      auto* b = reinterpret_cast<build_value*>(h);
      if (!r.u8(&b->mode)) return nullptr;
      value_cell f = value_make_bool(false, 0);
      b->value = value_pack(&f);
      b->stamp = 0;
      h->handler = build_value_handler;
      break;
    }
    case fb_json_build_text_code: {
      auto* b = reinterpret_cast<build_text*>(h);
      if (!r.text(&b->content)) return nullptr;
      b->content = escaped_name(b->content);
      if (!b->content) return nullptr;
      b->content_length = static_cast<uint32_t>(std::strlen(b->content));
      value_cell one = value_make_uint(1, 0);
      b->enable = value_pack(&one);
      h->handler = build_text_handler;
      break;
    }
    case fb_json_parse_doc_code: {
      auto* d = reinterpret_cast<parse_doc*>(h);
      d->side = new_side();
      if (!d->side) return nullptr;
      h->handler = nullptr;
      break;
    }
    case fb_json_parse_obj_code: h->handler = parse_obj_handler; break;
    case fb_json_parse_value_code:
    case fb_json_parse_match_code: {
      auto* p = reinterpret_cast<parse_value*>(h);
      if (code == fb_json_parse_value_code) {
        if (!r.u8(&p->target)) return nullptr;
        p->expected = nullptr;
        h->handler = parse_value_handler;
      } else {
        if (!r.text(&p->expected)) return nullptr;
        p->target = vt_bool;
        h->handler = parse_match_handler;
      }
      if (!r.u16(&p->timeout) || !r.u8(&p->store)) return nullptr;
      p->side = new_side();
      if (!p->side) return nullptr;
      if (!fb_add_state_word(&h->hdr, 2) || !fb_add_state_word(&h->hdr, 3)) return nullptr;
      p->waiting = 0;
      p->received = 0;
      break;
    }
    default: return nullptr;
  }
  return &h->hdr;
}

bool fb_json_pin_filter(fb_instance* inst, uint8_t out) {
  uint8_t c = fb_type_code(inst);
  if (c == fb_json_build_doc_code || c == fb_json_parse_doc_code) return out == 1 || out == 2;
  if (c == fb_json_build_obj_code || c == fb_json_parse_obj_code) return out == 1;
  return false;
}

void root_exec(build_doc* d, uint32_t now) {
  if (d->dirty.load(std::memory_order_acquire) == 0 || !d->dirty.exchange(0)) return;
  mutex_lock(&d->side->mutex);
  // The previous document goes with its memory; the new one is made in the same memory.
  json_side* side = d->side;
  side->object = nullptr;
  side->arena.reset();
  const member_plan* plan = plan_of(&d->h.hdr, 2);
  object_fill doc{};
  if (plan && arena_object(side->arena, plan->slots, &doc)) {
    side->object = doc.node;
    fill(&d->h.hdr, 2, doc, side->arena);
    d->build_no = d->build_no == 0xFFFFFFFFu ? 1 : d->build_no + 1;
    d->build_ms = now;
  }
  mutex_unlock(&d->side->mutex);
}

// The root of a build member's chain of input-1 links, or NULL.
build_doc* root_of(fb_instance* block) {
  fb_instance* b = block;
  for (int i = 0; i < max_chain && b; ++i) {
    if (fb_type_code(b) == fb_json_build_doc_code) return reinterpret_cast<build_doc*>(b);
    fb_link* l = input(b, 1);
    b = l ? l->source : nullptr;
  }
  return nullptr;
}

// How a member stores what its root reads and marks the root: a root that runs in another task
// must see the member's stores in the order of one sequence with the dirty flag (the rebuild
// after the flag then reads them); in the member's own task its runs come one after another.
std::memory_order member_order(const build_doc* root, const fb_instance* member) {
  return root && root->h.hdr.task == member->task ? std::memory_order_relaxed : std::memory_order_seq_cst;
}

void mark_dirty(build_doc* root, std::memory_order order) {
  if (root) root->dirty.store(1, order);
}

void value_member_exec(build_value* b) {
  fb_instance* inst = &b->h.hdr;
  fb_link* l = input(inst, 2);
  bool first = fb_first_run(inst);
  bool changed = l && fb_link_take_changed(l);
  if (!first && !changed) return;
  build_doc* root = root_of(inst);
  const std::memory_order order = member_order(root, inst);
  if (l) {
    value_cell c = fb_link_seen(l);
    b->value.store(value_pack(&c), order);
  }
  if (b->mode == 1) b->stamp.store(time_now(), order);
  mark_dirty(root, order);
}

void text_member_exec(build_text* b) {
  fb_instance* inst = &b->h.hdr;
  fb_link* l = input(inst, 2);
  bool first = fb_first_run(inst);
  if (!l) {
    if (first) {
      value_cell one = value_make_uint(1, 0);
      build_doc* root = root_of(inst);
      const std::memory_order order = member_order(root, inst);
      b->enable.store(value_pack(&one), order);
      mark_dirty(root, order);
    }
    return;
  }
  if (!fb_link_take_changed(l) && !first) return;
  value_cell c = fb_link_seen(l);
  build_doc* root = root_of(inst);
  const std::memory_order order = member_order(root, inst);
  b->enable.store(value_pack(&c), order);
  if (fb_raw_true(c)) mark_dirty(root, order);
}

void reader_exec(parse_value* p, uint32_t now) {
  fb_instance* inst = &p->h.hdr;
  fb_param* par = param1(inst);
  value_cell out{};
  out.type = p->target;
  uint8_t f = fb_type_flags(inst);
  if (fb_first_run(inst)) {
    if (par && p->timeout == 0) {
      stored_value sv = fb_param_value(par);
      value_load(&sv, &out);
      fb_write_output(inst, 1, &out);
    }
    return;
  }
  bool got = false;
  uint32_t v = 0;
  mutex_lock(&p->side->mutex);
  if (p->waiting.exchange(0)) {
    got = true;
    v = p->received.load();
  }
  mutex_unlock(&p->side->mutex);
  if (got) {
    out.value = v;
    fb_set_word_value(inst, 3, v);
    if (par && p->timeout == 0 && p->store) {
      stored_value cur = fb_param_value(par);
      stored_value nv{out.type, out.value};
      if (cur.type != nv.type || cur.value != nv.value) fb_write_param(par, &nv);
      fb_param_take_changed(par);
    }
    if (p->timeout) {
      f |= bit_timing;
      fb_set_word_value(inst, 2, now);
    }
    fb_set_type_flags(inst, f & ~bit_waiting);
    fb_write_output(inst, 1, &out);
  } else if (par && fb_param_take_changed(par)) {
    stored_value sv = fb_param_value(par);
    value_load(&sv, &out);
    if (p->timeout) {
      fb_set_type_flags(inst, f | bit_timing);
      fb_set_word_value(inst, 2, now);
    }
    fb_write_output(inst, 1, &out);
  } else if ((f & bit_timing) && clock_elapsed(now, fb_word_value(inst, 2)) >= p->timeout) {
    fb_set_type_flags(inst, f & ~bit_timing);
    out.value = 0;
    fb_write_output(inst, 1, &out);
  }
}

void fb_json_exec(fb_instance* inst, uint32_t now) {
  switch (fb_type_code(inst)) {
    case fb_json_build_doc_code: root_exec(reinterpret_cast<build_doc*>(inst), now); break;
    case fb_json_build_value_code: value_member_exec(reinterpret_cast<build_value*>(inst)); break;
    case fb_json_build_text_code: text_member_exec(reinterpret_cast<build_text*>(inst)); break;
    case fb_json_parse_value_code:
    case fb_json_parse_match_code: reader_exec(reinterpret_cast<parse_value*>(inst), now); break;
    default: break;
  }
}

#define JSON_DESC(code) \
  { code, fb_json_exec, fb_json_create, fb_json_count, fb_json_alloc, nullptr, fb_json_pin_filter, 0 }
const fb_type_desc descs[] = {
    JSON_DESC(fb_json_build_obj_code),   JSON_DESC(fb_json_build_value_code),
    JSON_DESC(fb_json_build_text_code),  JSON_DESC(fb_json_build_doc_code),
    JSON_DESC(fb_json_parse_obj_code),   JSON_DESC(fb_json_parse_value_code),
    JSON_DESC(fb_json_parse_match_code), JSON_DESC(fb_json_parse_doc_code),
};

void release_documents() {
  sides().clear();
  escaped_names().clear();
  std::lock_guard<std::mutex> g(plans_mutex());
  plans().clear();
}

}  // namespace

const json_allocator fb_json_allocator{json_hook_calloc, json_hook_free};

void fb_json_register() {
  for (const fb_type_desc& d : descs) fb_register_type(&d);
  fb_add_reset_hook(release_documents);
}

void json_doc_mark_dirty(fb_instance* block) {
  if (build_doc* root = root_of(block)) root->dirty = 1;
}

bool json_doc_build_time(fb_instance* block, uint32_t* out) {
  if (fb_type_code(block) != fb_json_build_doc_code || !out) return false;
  auto* d = reinterpret_cast<build_doc*>(block);
  mutex_lock(&d->side->mutex);
  bool ok = d->build_no != 0 && d->side->object;
  if (ok) *out = d->build_no;
  mutex_unlock(&d->side->mutex);
  return ok;
}

bool json_doc_to_text(fb_instance* block, bytebuf* out) {
  if (fb_type_code(block) != fb_json_build_doc_code || !out) return false;
  auto* d = reinterpret_cast<build_doc*>(block);
  mutex_lock(&d->side->mutex);
  bool ok = false;
  if (d->side->object) {
    // The room a buffer of this capacity gives a text (and its terminating zero): a buffer
    // kept from one text to the next is written into as it is.
    uint32_t size = out->capacity > 1 ? out->capacity - 1 : 100;
    if (size > json_doc_max_text) size = json_doc_max_text;
    for (;;) {
      // One byte more than the text may take, for the terminating zero.
      if (!bytebuf_set(out, nullptr, size + 1)) break;
      uint32_t len = size;
      json_result r = json_write(d->side->object, reinterpret_cast<char*>(out->data), &len, 0);
      if (r == json_ok) {
        out->length = len + 1;
        out->data[len] = 0;
        ok = true;
        break;
      }
      if (r != json_no_memory || size >= json_doc_max_text) break;
      // Geometric growth up to the limit: a large document costs a few writes, not 100.
      size = size * 2 > json_doc_max_text ? json_doc_max_text : size * 2;
    }
  }
  mutex_unlock(&d->side->mutex);
  return ok;
}

void json_doc_parse(fb_instance* block, const char* text) {
  if (fb_type_code(block) != fb_json_parse_doc_code || !text) return;
  auto* d = reinterpret_cast<parse_doc*>(block);
  json_node tree{};
  size_t n = std::strlen(text);
  if (n + 1 > 0xFFFFFFFFu) return;
  if (json_parse(&fb_json_allocator, text, static_cast<uint32_t>(n + 1), &tree) != json_ok) return;
  mutex_lock(&d->side->mutex);
  parse_dispatch(block, 2, &tree);
  mutex_unlock(&d->side->mutex);
  json_free(&fb_json_allocator, &tree);
}
