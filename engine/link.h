// Links and parameters: the run-time records bound from the image's link and parameter
// records, their grouping, and the write, force, option and report operations.
// A link's cells and flags are atomics: its source task writes them (directly, or through the
// cross-task hand-over in that task's message phase), its destination task reads them and
// clears the changed bit. The changed bit is kept as counts (see fb_link) so that neither the
// run of the source nor the run of the destination needs a read-modify-write on its usual
// path. Options, masks and parameter values live in the image bytes and are changed under the
// config mutex (cfg_mutex), which also guards the config-dirty flag. Blocks read a parameter
// without a lock, from an atomic copy of its stored value that every change updates under the
// mutex: a run never waits for the mutex while the save writes the image.
#pragma once

#include <atomic>
#include <mutex>
#include <cstddef>
#include <cstdint>

#include "engine/instance.h"
#include "engine/value.h"

// The image record of a link, 11 bytes: u16 link id, u16 source block, u8 source output,
// u16 destination block, u8 destination input, u8 options (bit 0 invert), u16 quality mask.
struct fb_link_cfg {
  uint16_t link_id;
  uint16_t src_block;
  uint8_t src_out;
  uint16_t dst_block;
  uint8_t dst_in;
  uint8_t options;
  uint16_t mask;
};
constexpr unsigned fb_link_cfg_bytes = 11;
fb_link_cfg fb_link_cfg_decode(const uint8_t* bytes);
void fb_link_cfg_encode(const fb_link_cfg* cfg, uint8_t* bytes);

// The image record of a parameter, 10 bytes: u16 id, u16 block id, u8 parameter number,
// stored_value {u8 type, u32 value}.
struct fb_param_cfg {
  uint16_t param_id;
  uint16_t block_id;
  uint8_t param_no;
  stored_value value;
};
constexpr unsigned fb_param_cfg_bytes = 10;
fb_param_cfg fb_param_cfg_decode(const uint8_t* bytes);

constexpr uint8_t fb_link_changed = 0x1;  // seen cell changed since the destination looked
constexpr uint8_t fb_link_forced = 0x2;   // the development tool holds the seen value
constexpr uint8_t fb_link_report = 0x4;   // the seen value is to be reported

// The changed bit, as fb_link_flags reports it, is "the seen cell was stored since the
// destination last took it": each store of a changed seen cell is counted after the store, and
// the destination keeps the count it last took.
// - run_writes counts the stores made while a block runs (fb_exec_instance on this thread).
//   Such a store comes from the run of the link's source (or of the composite around it), and
//   the runs of one instance never overlap: they are all in the thread of one task, or in the
//   first task while it runs every task's blocks, and the tasks hand that over through
//   synchronising atomics. So its writers are ordered one after another and a plain
//   load-and-store increment loses nothing.
// - other_writes counts every other store (hand-overs applied in a message phase, forcing and
//   option changes, driver threads, tests) with an atomic increment, as those may overlap with
//   each other and with the runs.
// - taken is written only by the destination, whose runs never overlap either.
// The destination loads the counts (acquire) before it reads the seen cell, so the cell it reads
// is at least as new as every store it counted; a store it did not count makes the sum differ
// at its next look. The sum wraps only after 2^32 stores into one link between two looks of its
// destination (49 days of one change per millisecond), the one case in which a change could go
// unseen.
// The counts of a link live apart from it: once the program is indexed, the counts of all links
// lie in one array in the order of the incoming-link index, so that a task pass that asks
// whether any input of a block changed reads a few consecutive words per block instead of one
// cache line per link. Until then (and for a link that is not in a table) the link's own
// counts are used.
struct fb_link_counts {
  std::atomic<uint32_t> run_writes;
  std::atomic<uint32_t> other_writes;
  std::atomic<uint32_t> taken;  // run_writes + other_writes when the destination last took it
};

// The hot part of a link comes first and fills one cache line; cfg_bytes and source, which the
// runs do not use, lie in the second.
struct alignas(64) fb_link {
  std::atomic<uint64_t> seen_cell;  // value_pack of the value the destination reads
  std::atomic<uint64_t> src_cell;   // value_pack of the value last written by the source
  fb_link_counts* counts;           // NULL: own_counts
  std::atomic<uint8_t> flags;       // fb_link_forced and fb_link_report
  fb_link_cfg cfg;                  // decoded; options and mask follow fb_set_link_options
  fb_instance* dest;
  fb_instance* source;
  uint8_t* cfg_bytes;  // its 11 bytes in the image (options and mask are written back there)
  // For a link into another task: the cross-task hook's own storage for its hand-over (set by
  // the ExSys layer before the tasks run), else NULL.
  void* hand_over;
  fb_link_counts own_counts;
};
static_assert(offsetof(fb_link, dest) + sizeof(fb_instance*) <= 64,
              "the hot part of a link is one cache line");

inline fb_link_counts* fb_link_counts_of(fb_link* link) {
  return link->counts != nullptr ? link->counts : &link->own_counts;
}
inline const fb_link_counts* fb_link_counts_of(const fb_link* link) {
  return link->counts != nullptr ? link->counts : &link->own_counts;
}

constexpr uint8_t fb_param_changed = 0x1;

struct fb_param {
  fb_instance* owner;
  std::atomic<uint8_t> flags;
  // The stored value in the image, {type in bits 0-7, value in bits 8-39}; written with the
  // image bytes under cfg_mutex, read by the blocks without it.
  std::atomic<uint64_t> value;
  uint8_t* cfg_bytes;  // its 10 bytes in the image; written under cfg_mutex
  fb_param_cfg cfg;    // decoded at bind time; cfg.value is the value then (use fb_param_value)
};

inline uint64_t fb_param_pack(const stored_value& v) {
  return static_cast<uint64_t>(v.type) | (static_cast<uint64_t>(v.value) << 8);
}
inline stored_value fb_param_unpack(uint64_t word) {
  return stored_value{static_cast<uint8_t>(word & 0xFF), static_cast<uint32_t>(word >> 8)};
}

struct fb_link_table {
  uint16_t capacity;
  fb_link* links;
  uint16_t created;
};
struct fb_param_table {
  uint16_t capacity;
  fb_param* params;
  uint16_t bound;
};
const fb_link_table* fb_get_link_table();
fb_link** fb_get_in_link_index();  // capacity entries, grouped by destination
// The counts of the links, in the order of the incoming-link index (NULL before indexing): the
// counts of an instance's incoming links are fb_get_link_counts() + (in_links - index).
fb_link_counts* fb_get_link_counts();
const fb_param_table* fb_get_param_table();

// The config mutex (recursive): held while an option or a parameter value in the image
// changes and around the dirty flag.
std::recursive_mutex& cfg_mutex();
void cfg_set_dirty(uint8_t value);
uint8_t cfg_get_dirty();

// Engine hooks, installed by the ExSys layer before the program is loaded.
// cross_task: fb_write_output calls it for a link whose destination runs in another task, with
// the WRITING block's task number; the hook queues the write to that task, which applies it
// with fb_write_link(link, cell) in its message phase. NULL: the write is applied at once.
// value_changed: true while a trace is on (a changed link then gets its report bit).
using fb_cross_task_hook_fn = void (*)(uint8_t writer_task, fb_link* link, const value_cell* cell);
using fb_value_changed_hook_fn = bool (*)();
void fb_set_hooks(fb_cross_task_hook_fn cross_task, fb_value_changed_hook_fn value_changed);
// Beside a value_changed hook that returns true exactly while *word is not 0 (read relaxed):
// fb_write_output then reads the word instead of calling the hook. fb_set_hooks forgets it.
void fb_set_trace_word(const std::atomic<uint32_t>* word);

// Building (the loader).
void fb_count_link();
void fb_count_param();
int fb_alloc_links();  // 0, or -1 (allocation failure or more than 65535 links)
void fb_add_link(uint8_t* cfg_bytes, fb_instance* parent);
void fb_add_param(uint8_t* cfg_bytes, fb_instance* parent);
// The most outgoing links, incoming links and parameter bindings one instance has (its counts
// are u8).
constexpr uint32_t fb_instance_max_links = 255;
// Group by source (and by owner) in instance-table order with the in-place swap, build the
// incoming-link index. -1 when an instance would get more than fb_instance_max_links links or
// bindings.
int fb_index_links();
int fb_index_params();

// Run time.
void fb_write_link(fb_link* link, const value_cell* cell);
// mode 1 force (value NULL: nothing), mode 2 release.
void fb_force_link(fb_link* link, uint8_t mode, const stored_value* value);
void fb_set_link_options(fb_link* link, uint8_t options, uint16_t mask);
void fb_write_param(fb_param* param, const stored_value* value);
int fb_write_output(fb_instance* inst, uint8_t output, const value_cell* cell);  // 0

// The reads below run in every block run; they are inline, take no lock and write nothing but
// the destination's own `taken`.
inline value_cell fb_link_seen(const fb_link* link) {
  return value_unpack(link->seen_cell.load(std::memory_order_acquire));
}
value_cell fb_link_src(const fb_link* link);
inline uint32_t fb_link_counts_stores(const fb_link_counts* c) {
  return c->run_writes.load(std::memory_order_acquire) + c->other_writes.load(std::memory_order_acquire);
}
// taken is relaxed: only the destination writes it, and its runs are ordered one after another.
inline bool fb_link_counts_changed(const fb_link_counts* c) {
  return fb_link_counts_stores(c) != c->taken.load(std::memory_order_relaxed);
}
inline uint32_t fb_link_stores(const fb_link* link) { return fb_link_counts_stores(fb_link_counts_of(link)); }
inline bool fb_link_is_changed(const fb_link* link) {
  return fb_link_counts_changed(fb_link_counts_of(link));
}
inline uint8_t fb_link_flags(const fb_link* link) {
  const uint8_t changed = fb_link_is_changed(link) ? fb_link_changed : 0;
  return static_cast<uint8_t>(link->flags.load(std::memory_order_acquire) | changed);
}
// Tests and clears the changed bit. Read the seen cell after it (or use fb_link_take_seen): a
// store counted here is then the one read or an older one, and a later store stays flagged.
inline bool fb_link_take_changed(fb_link* link) {
  fb_link_counts* c = fb_link_counts_of(link);
  const uint32_t stores = fb_link_counts_stores(c);
  if (stores == c->taken.load(std::memory_order_relaxed)) return false;
  c->taken.store(stores, std::memory_order_relaxed);
  return true;
}
// Takes the changed bit, then reads the seen cell.
inline bool fb_link_take_seen(fb_link* link, value_cell* seen) {
  const bool changed = fb_link_take_changed(link);
  *seen = fb_link_seen(link);
  return changed;
}
// Takes no lock. Take the changed bit first (fb_param_take_changed), then read: the value read
// is then the one flagged or a newer one.
inline stored_value fb_param_value(const fb_param* param) {
  return fb_param_unpack(param->value.load(std::memory_order_acquire));
}
inline bool fb_param_take_changed(fb_param* param) {
  if ((param->flags.load(std::memory_order_acquire) & fb_param_changed) == 0) return false;
  return (param->flags.fetch_and(static_cast<uint8_t>(~fb_param_changed), std::memory_order_acq_rel) &
          fb_param_changed) != 0;
}

inline fb_iter fb_in_links_begin(const fb_instance* inst) {
  if (inst == nullptr || inst->in_count == 0 || inst->in_links == nullptr) return fb_iter{nullptr, 0};
  return fb_iter{inst->in_links[0], 0};
}
inline bool fb_in_links_end(const fb_iter* it) {
  if (it->ptr == nullptr) return true;
  return it->index >= static_cast<const fb_link*>(it->ptr)->dest->in_count;
}
// Past the end the pointer keeps its value and only the index grows.
inline fb_iter fb_in_links_next(const fb_iter* it) {
  if (it->ptr == nullptr) return fb_iter{nullptr, 0};
  const fb_instance* dst = static_cast<const fb_link*>(it->ptr)->dest;
  const uint16_t next = static_cast<uint16_t>(it->index + 1);
  if (next >= dst->in_count) return fb_iter{it->ptr, next};
  return fb_iter{dst->in_links[next], next};
}
inline fb_iter* fb_find_in_link(fb_iter* out, const fb_instance* inst, uint8_t input) {
  for (unsigned i = 0; inst != nullptr && i < inst->in_count; ++i) {
    if (inst->in_links[i]->cfg.dst_in == input) {
      *out = fb_iter{inst->in_links[i], static_cast<uint16_t>(i)};
      return out;
    }
  }
  *out = fb_iter{nullptr, 0};
  return out;
}
fb_iter fb_params_begin(const fb_instance* inst);
bool fb_params_end(const fb_iter* it);
fb_iter fb_params_next(const fb_iter* it);
fb_iter* fb_find_param(fb_iter* out, const fb_instance* inst, uint8_t number);
// The first parameter binding with that number, or NULL (fb_find_param without the iterator).
inline fb_param* fb_param_of(const fb_instance* inst, uint8_t number) {
  for (unsigned i = 0; inst != nullptr && i < inst->param_count; ++i)
    if (inst->params[i].cfg.param_no == number) return &inst->params[i];
  return nullptr;
}
fb_iter fb_out_links_begin(const fb_instance* inst);
bool fb_out_links_end(const fb_iter* it);
fb_iter fb_out_links_next(const fb_iter* it);
inline fb_link* fb_iter_link(const fb_iter& it) { return static_cast<fb_link*>(it.ptr); }
inline fb_param* fb_iter_param(const fb_iter& it) { return static_cast<fb_param*>(it.ptr); }

// The first link of the incoming-link index with a top-level source and that id.
fb_link* fb_find_link_by_id(uint16_t link_id);
void fb_set_report(fb_instance* inst, bool on);
// parent is always NULL; flags holds the link's flags in the low byte; 0 means delivered.
using fb_report_fn = uint8_t (*)(fb_instance* parent, uint16_t link_id, uint32_t flags,
                                 const value_cell* seen);
void fb_report_outputs(fb_instance* inst, fb_report_fn callback, bool all);
