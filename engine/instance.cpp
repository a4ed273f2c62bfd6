// The instance table, the state-word pool and flexible block memory (instance.h): allocated
// once from the loader's counts, reset with the program (the modules' reset hooks run then).
#include "engine/instance.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "engine/engine_internal.h"
#include "platform/log.h"
#include "platform/time.h"

// Holds the loaded program's block instances in a fixed array in creation order, with one hash map
// for lookup by parent and id and another for lookup by pointer. fb_alloc_tables sizes the array
// and the word pool, and has to succeed before fb_create_instance can append or fb_add_state_word
// can hand out words. build_instance_index then fills the pointer map from the finished table.
// Creation, index building and reset each raise a generation number, by which holders of derived
// data notice a change. Flexible chunks are kept apart, under their own lock, until
// fb_reset_program frees them.
constinit thread_local bool fb_in_block_run = false;

namespace {

struct word_pool {
  uint16_t total = 0;
  fb_state_word* words = nullptr;
  uint16_t used = 0;
};

fb_instance_table table{0, nullptr, 0};
word_pool pool;
// (parent, block id) -> first created instance: the create pass binds links by it.
struct parent_and_id {
  const fb_instance* parent;
  uint16_t id;
  bool operator==(const parent_and_id& o) const { return parent == o.parent && id == o.id; }
};
struct parent_and_id_hash {
  size_t operator()(const parent_and_id& k) const { return std::hash<const void*>()(k.parent) * 31u + k.id; }
};
std::unordered_map<parent_and_id, fb_instance*, parent_and_id_hash> by_parent_and_id;
// Filled only by build_instance_index, so an instance created after that call is absent until the
// next one.
std::unordered_map<const fb_instance*, int32_t> index_of;
// Written by the start-up thread (or a test's) while no task runs, read by the task passes.
std::atomic<uint32_t> generation{1};
void next_generation() { generation.fetch_add(1, std::memory_order_acq_rel); }

struct flex_memory {
  std::mutex lock;
  std::vector<flex_chunk*> chunks;
  // Atomic so that flex_mem_total can read it without taking the lock, which guards the chunk
  // list.
  std::atomic<uint32_t> total{0};
};
flex_memory flex;

// The function-local static is built on first use, so a hook can be added even from another file's
// static initialiser, whatever the initialisation order.
std::vector<void (*)()>& reset_hooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

// Low byte first: bytes 0x34 0x12 give 0x1234. Reading bytewise puts no alignment demand on the
// record.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

namespace engine_detail {

uint32_t clock_elapsed_ms(uint32_t now, uint32_t then) { return clock_elapsed(now, then); }

const char* empty_text() { return empty_string(); }

void log_line(const char* text) { log_printf("%s", text); }

int32_t instance_index(const fb_instance* inst) {
  auto it = index_of.find(inst);
  return it == index_of.end() ? -1 : it->second;
}

void build_instance_index() {
  next_generation();  // called by the grouping of links and parameters
  index_of.clear();
  index_of.reserve(table.created);
  for (uint32_t i = 0; i < table.created; ++i) index_of.emplace(table.entries[i], static_cast<int32_t>(i));
}

}  // namespace engine_detail

uint8_t fb_block_header_size() { return 6; }

// Reads six bytes without checking the length; fb_create_instance checks it before it calls any
// create slot. The task stored here is provisional, since a nested instance later takes its
// parent's. If the pool has no word left, the instance stays without state word 1 and fb_is_due
// reports false for it.
uint8_t fb_init_instance(fb_instance* inst, const uint8_t* record) {
  inst->desc = fb_find_type(record[0]);
  inst->task = record[1];
  inst->block_id = read_u16(record + 2);
  inst->period = read_u16(record + 4);
  if (fb_add_state_word(inst, 1)) {
    inst->words[0].value = fb_word1_enabled | fb_word1_first_cycle;
  }
  return 6;
}

bool fb_add_state_word(fb_instance* inst, uint8_t n) {
  // With word_count 1, n = 1 renews the existing word, n = 2 adds one and n = 3 is refused.
  if (n == 0 || n > inst->word_count + 1u) return false;
  if (n <= inst->word_count) {
    // The word exists already: only its index and owner are set again.
    inst->words[n - 1].index = n;
    inst->words[n - 1].owner = inst;
    return true;
  }
  // The words of one instance are consecutive: a new word must be the next free pool entry.
  if (pool.words == nullptr || pool.used >= pool.total) return false;
  if (inst->word_count == 0) {
    inst->words = &pool.words[pool.used];
  } else if (inst->words + inst->word_count != &pool.words[pool.used]) {
    // Another instance has taken a word in between. If A holds pool entry 0 and B entry 1, A's
    // second word would have to be entry 1, but the next free one is 2. So all words of one
    // instance must be added before another instance adds its first.
    return false;
  }
  fb_state_word* w = &pool.words[pool.used];
  ++pool.used;
  inst->word_count = n;
  w->index = n;
  w->owner = inst;
  return true;
}

void fb_set_state_word(fb_state_word* word, uint32_t value) {
  if (word != nullptr) word->value = value;
}

fb_instance* fb_create_instance(const uint8_t* record, uint16_t record_length, fb_instance* parent) {
  if (record == nullptr || record_length < 6) return nullptr;
  fb_instance* inst = nullptr;
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it)) {
    const fb_type_desc* d = fb_iter_type(it);
    if (d->create == nullptr) continue;
    inst = d->create(record, record_length);
    // The first slot that returns an instance wins, so registration order decides when several
    // would accept the record.
    if (inst != nullptr) break;
  }
  if (inst == nullptr) return nullptr;
  if (table.created >= table.capacity) return nullptr;
  table.entries[table.created++] = inst;
  next_generation();
  inst->parent = parent;
  // emplace keeps an existing entry: with a duplicate id under one parent, lookups go on finding
  // the first instance, though the second is in the table too.
  by_parent_and_id.emplace(parent_and_id{parent, inst->block_id}, inst);
  if (parent != nullptr) {
    // The parent went through this step earlier, so a whole nest carries the task of its outermost
    // block.
    inst->task = parent->task;
    if (parent->desc != nullptr && (parent->desc->type_code & 0xFF) == fb_composite_code) {
      auto* head = reinterpret_cast<fb_composite_head*>(parent);
      if (head->first_child == nullptr) head->first_child = inst;
    }
  }
  return inst;
}

void fb_count_block(uint8_t type_code) {
  const fb_type_desc* d = fb_find_type(type_code);
  if (d != nullptr && d->count != nullptr) d->count(type_code);
}

uint8_t fb_alloc_tables() {
  // Summed in 32 bits so that the limit check sees the true total: 40000 + 30000 is 70000 and is
  // refused, where 16 bits would wrap to 4464.
  uint32_t capacity = 0;
  uint32_t words = 0;
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it)) {
    const fb_type_desc* d = fb_iter_type(it);
    if (d->alloc == nullptr) continue;
    uint16_t i = 0, w = 0, p = 0;
    d->alloc(static_cast<uint8_t>(d->type_code), &i, &w, &p);
    capacity += i;
    words += w;
    engine_detail::add_param_capacity(p);
  }
  if (engine_detail::take_pool_failure()) return 0xFF;
  if (capacity > 0xFFFF || words > 0xFFFF || engine_detail::param_capacity_counted() > 0xFFFF) return 0xFF;
  if (capacity > 0) {
    // The zero fill matters: iteration stops at the first NULL entry.
    table.entries = static_cast<fb_instance**>(std::calloc(capacity, sizeof(fb_instance*)));
    if (table.entries == nullptr) return 0xFF;
    table.capacity = static_cast<uint16_t>(capacity);
  }
  if (words > 0) {
    pool.words = static_cast<fb_state_word*>(std::calloc(words, sizeof(fb_state_word)));
    if (pool.words == nullptr) return 0xFF;
    pool.total = static_cast<uint16_t>(words);
  }
  if (!engine_detail::alloc_param_table(engine_detail::param_capacity_counted())) return 0xFF;
  by_parent_and_id.reserve(capacity);
  return 0;
}

fb_instance* fb_find_instance(uint16_t block_id, const fb_instance* parent) {
  auto it = by_parent_and_id.find(parent_and_id{parent, block_id});
  return it == by_parent_and_id.end() ? nullptr : it->second;
}

// Scans the table itself, so unlike instance_index it also works before the index is built.
int32_t fb_find_instance_index(const fb_instance* inst) {
  if (inst == nullptr) return -1;
  for (uint32_t i = 0; i < table.created; ++i) {
    if (table.entries[i] == inst) return static_cast<int32_t>(i);
  }
  return -1;
}

const fb_instance_table* fb_get_instance_capacity() { return &table; }

fb_iter fb_instances_begin() {
  if (table.capacity == 0 || table.entries == nullptr) return fb_iter{nullptr, 0};
  return fb_iter{table.entries[0], 0};
}

// Covers a partly filled table as well: with capacity 5 and 3 instances, index 3 yields a NULL
// pointer and ends the loop.
bool fb_instances_end(const fb_iter* it) { return it->ptr == nullptr || it->index >= table.capacity; }

fb_iter fb_instances_next(const fb_iter* it) {
  const uint32_t next = it->index + 1u;
  if (next >= table.capacity) return fb_iter{nullptr, 0};
  return fb_iter{table.entries[next], static_cast<uint16_t>(next)};
}

fb_iter* fb_find_instance_by_id(fb_iter* out, uint16_t block_id, uint16_t parent_id) {
  for (uint32_t i = 0; i < table.created; ++i) {
    fb_instance* inst = table.entries[i];
    if (inst->block_id != block_id) continue;
    // A top-level instance has no parent, so it matches only when parent_id is 0.
    if (parent_id != 0 && (inst->parent == nullptr || inst->parent->block_id != parent_id)) continue;
    *out = fb_iter{inst, static_cast<uint16_t>(i)};
    return out;
  }
  *out = fb_iter{nullptr, table.capacity};
  return out;
}

// Gives the period of the outermost enclosing block, or the instance's own at top level. inst must
// not be NULL.
uint16_t fb_root_period(const fb_instance* inst) {
  // Nesting is bounded by the loader; the guard only protects against a corrupted chain.
  for (unsigned depth = 0; inst->parent != nullptr && depth < 0x10000; ++depth) inst = inst->parent;
  return inst->period;
}

flex_chunk* flex_mem_alloc(fb_instance* owner, uint32_t size) {
  flex_chunk* chunk = new (std::nothrow) flex_chunk{owner, size, nullptr};
  // Size 0 still requests one byte, because calloc(0) may return NULL and would look like a
  // failure.
  uint8_t* data = chunk != nullptr ? static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)) : nullptr;
  if (data == nullptr) {
    delete chunk;
    engine_detail::log_line("Error allocate flexable memory\n");
    return nullptr;
  }
  chunk->data = data;
  {
    std::lock_guard<std::mutex> g(flex.lock);
    flex.chunks.push_back(chunk);
  }
  // Counts the chunk header as well as the data, so even a chunk of size 0 raises the total.
  flex.total.fetch_add(static_cast<uint32_t>(sizeof(flex_chunk)) + size, std::memory_order_relaxed);
  return chunk;
}

void flex_mem_touched(flex_chunk*) {}

uint32_t flex_mem_total() { return flex.total.load(std::memory_order_relaxed); }

void fb_add_reset_hook(void (*hook)()) {
  for (auto h : reset_hooks()) {
    // A hook added twice still runs once per reset.
    if (h == hook) return;
  }
  reset_hooks().push_back(hook);
}

uint32_t fb_program_generation() { return generation.load(std::memory_order_acquire); }

void fb_reset_program() {
  // The number is raised, not set back to 1, so the next program does not appear to be the old
  // one.
  next_generation();
  // Frees only the array of pointers, not the instance records they point to.
  std::free(table.entries);
  table = fb_instance_table{0, nullptr, 0};
  std::free(pool.words);
  pool = word_pool{};
  by_parent_and_id.clear();
  index_of.clear();
  {
    std::lock_guard<std::mutex> g(flex.lock);
    for (flex_chunk* c : flex.chunks) {
      std::free(c->data);
      delete c;
    }
    flex.chunks.clear();
    flex.total.store(0);
  }
  engine_detail::reset_links();
  engine_detail::reset_pools();
  // Hooks run last, in the order they were added, when tables and chunks are already gone, so a
  // hook must not follow pointers into them.
  for (auto h : reset_hooks()) h();
}
