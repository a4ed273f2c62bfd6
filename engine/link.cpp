// Links and parameters (link.h): the link and parameter tables bound from the image records,
// the write of a block output into its links (cross-task writes go through the hook), forcing,
// link options, parameter write-back into the image under cfg_mutex, and the change counts.
#include "engine/link.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/engine_internal.h"

namespace {

struct link_state {
  uint32_t counted = 0;  // links counted in the count pass (may pass 65535: then the load fails)
  fb_link_table table{0, nullptr, 0};
  uint32_t table_size = 0;  // entries allocated in table.links
  fb_link** in_index = nullptr;
  fb_link_counts* counts = nullptr;  // in in_index order (see fb_link_counts)
};

struct param_state {
  uint32_t counted = 0;  // records counted plus the alloc reports
  fb_param_table table{0, nullptr, 0};
  uint32_t table_size = 0;
};

link_state links;
param_state params;
// Installed once at start-up; atomics so that a late (re)installation is never a data race.
std::atomic<fb_cross_task_hook_fn> cross_task_hook{nullptr};
std::atomic<fb_value_changed_hook_fn> value_changed_hook{nullptr};
// The word the value-changed hook reads (see fb_set_trace_word), or NULL.
std::atomic<const std::atomic<uint32_t>*> trace_word{nullptr};

uint8_t cfg_dirty = 0;

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

value_cell load_cell(const std::atomic<uint64_t>& a) {
  return value_unpack(a.load(std::memory_order_acquire));
}

// Counts a store of a changed seen cell, after the store (see fb_link). A store made while a
// block runs (in_run: fb_in_block_run of the storing thread) is counted in run_writes: its
// writers never overlap (one instance's runs are ordered one after another), so a plain
// increment is enough; any other store is counted with an atomic increment. Release: a
// destination that loads the count sees the cell stored before.
void count_store(fb_link* link, bool in_run) {
  fb_link_counts* c = fb_link_counts_of(link);
  if (in_run) {
    c->run_writes.store(c->run_writes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    c->other_writes.fetch_add(1, std::memory_order_release);
  }
}

// Forcing and option changes are never counted as run stores, whichever thread applies them.
void store_seen_other(fb_link* link, const value_cell& c) {
  link->seen_cell.store(value_pack(&c), std::memory_order_release);
  count_store(link, false);
}

// Options and mask may be changed by the task that applies a tool request while the source's
// own task applies a hand-over; both read them through these.
uint8_t link_options(const fb_link* link) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(link->cfg.options)).load(std::memory_order_relaxed);
}
uint16_t link_mask(const fb_link* link) {
  return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(link->cfg.mask)).load(std::memory_order_relaxed);
}

bool trace_wants_reports() {
  const fb_value_changed_hook_fn tracing = value_changed_hook.load(std::memory_order_acquire);
  return tracing != nullptr && tracing();
}

void set_report(fb_link* link) { link->flags.fetch_or(fb_link_report, std::memory_order_acq_rel); }

// A changed seen cell from forcing or an option change: stored and counted, and the report bit
// set while a trace is on.
void store_changed(fb_link* link, const value_cell& v) {
  store_seen_other(link, v);
  if (trace_wants_reports()) set_report(link);
}

// A write into a forced link re-applies only the mask to the held value.
[[gnu::noinline]] void write_forced(fb_link* link, uint64_t seen_word, bool in_run) {
  value_cell seen = value_unpack(seen_word);
  const uint16_t q = static_cast<uint16_t>(seen.quality & ~link_mask(link));
  if (q == seen.quality) return;
  seen.quality = q;
  // The report bit is not touched here.
  link->seen_cell.store(value_pack(&seen), std::memory_order_release);
  count_store(link, in_run);
}

// fb_write_link up to the report bit: true when the seen cell changed (and the report bit is to
// be set while a trace is on). in is value_pack(cell); in_run is fb_in_block_run.
inline bool write_link(fb_link* link, const value_cell* cell, uint64_t in, bool in_run) {
  link->src_cell.store(in, std::memory_order_release);
  const uint64_t seen_word = link->seen_cell.load(std::memory_order_acquire);
  if (link->flags.load(std::memory_order_acquire) & fb_link_forced) {
    write_forced(link, seen_word, in_run);
    return false;
  }
  uint64_t v = in;
  if (link_options(link) & 1) {
    value_cell inverted;
    value_invert(cell, &inverted);
    v = value_pack(&inverted);
  }
  // The mask takes quality bits away.
  v &= ~(static_cast<uint64_t>(link_mask(link)) << value_pack_quality_shift);
  if (v == seen_word) return false;
  link->seen_cell.store(v, std::memory_order_release);
  count_store(link, in_run);
  return true;
}

// Copies a link record between table slots (the atomics are not copyable).
void copy_counts(fb_link_counts* dst, const fb_link_counts* src) {
  dst->run_writes.store(src->run_writes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->other_writes.store(src->other_writes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->taken.store(src->taken.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void copy_link(fb_link* dst, const fb_link* src) {
  dst->cfg_bytes = src->cfg_bytes;
  dst->cfg = src->cfg;
  dst->source = src->source;
  dst->dest = src->dest;
  dst->hand_over = src->hand_over;
  dst->flags.store(src->flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->src_cell.store(src->src_cell.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->seen_cell.store(src->seen_cell.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->counts = nullptr;
  copy_counts(&dst->own_counts, fb_link_counts_of(src));
}

void copy_param(fb_param* dst, const fb_param* src) {
  dst->owner = src->owner;
  dst->flags.store(src->flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->value.store(src->value.load(std::memory_order_relaxed), std::memory_order_relaxed);
  dst->cfg_bytes = src->cfg_bytes;
  dst->cfg = src->cfg;
}

// The grouping by owner: for each instance in table order, its records (from the first
// position not yet grouped, ascending) are swapped to the front one by one. `owner_of(i)` is
// the table index of the owner of record i. Returns the final order as original record numbers.
// The swaps only ever move records of later owners, so each owner's positions are read once,
// just before its turn, and sorted.
template <class OwnerOf>
std::vector<uint32_t> swap_grouping(uint32_t n, uint32_t instances, OwnerOf owner_of) {
  std::vector<uint32_t> at(n);   // at[position] = record
  std::vector<uint32_t> pos(n);  // pos[record] = position
  std::vector<std::vector<uint32_t>> of_owner(instances);
  for (uint32_t i = 0; i < n; ++i) {
    at[i] = i;
    pos[i] = i;
    int32_t o = owner_of(i);
    if (o >= 0 && static_cast<uint32_t>(o) < instances) of_owner[o].push_back(i);
  }
  uint32_t k = 0;
  std::vector<uint32_t> positions;
  for (uint32_t inst = 0; inst < instances; ++inst) {
    positions.clear();
    for (uint32_t rec : of_owner[inst]) positions.push_back(pos[rec]);
    std::sort(positions.begin(), positions.end());
    for (uint32_t j : positions) {
      const uint32_t a = at[j], b = at[k];
      at[k] = a;
      at[j] = b;
      pos[a] = k;
      pos[b] = j;
      ++k;
    }
  }
  return at;
}

}  // namespace

std::recursive_mutex& cfg_mutex() {
  static std::recursive_mutex m;
  return m;
}

namespace engine_detail {

uint32_t param_capacity_counted() { return params.counted; }
void add_param_capacity(uint32_t n) { params.counted += n; }

bool alloc_param_table(uint32_t capacity) {
  if (capacity == 0) return true;
  if (capacity > 0xFFFF) return false;
  params.table.params = new (std::nothrow) fb_param[capacity]();
  if (params.table.params == nullptr) return false;
  params.table.capacity = static_cast<uint16_t>(capacity);
  params.table_size = capacity;
  return true;
}

void reset_links() {
  delete[] links.table.links;
  delete[] links.in_index;
  delete[] links.counts;
  links = link_state{};
  delete[] params.table.params;
  params = param_state{};
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  cfg_dirty = 0;
}

}  // namespace engine_detail

fb_link_cfg fb_link_cfg_decode(const uint8_t* b) {
  return fb_link_cfg{get_u16(b), get_u16(b + 2), b[4], get_u16(b + 5), b[7], b[8], get_u16(b + 9)};
}

void fb_link_cfg_encode(const fb_link_cfg* cfg, uint8_t* b) {
  put_u16(b, cfg->link_id);
  put_u16(b + 2, cfg->src_block);
  b[4] = cfg->src_out;
  put_u16(b + 5, cfg->dst_block);
  b[7] = cfg->dst_in;
  b[8] = cfg->options;
  put_u16(b + 9, cfg->mask);
}

fb_param_cfg fb_param_cfg_decode(const uint8_t* b) {
  return fb_param_cfg{get_u16(b), get_u16(b + 2), b[4], stored_value_decode(b + 5)};
}

const fb_link_table* fb_get_link_table() { return &links.table; }
fb_link** fb_get_in_link_index() { return links.in_index; }
fb_link_counts* fb_get_link_counts() { return links.counts; }
const fb_param_table* fb_get_param_table() { return &params.table; }

void cfg_set_dirty(uint8_t value) {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  cfg_dirty = value;
}

uint8_t cfg_get_dirty() {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  return cfg_dirty;
}

void fb_set_hooks(fb_cross_task_hook_fn cross_task, fb_value_changed_hook_fn value_changed) {
  trace_word.store(nullptr, std::memory_order_release);
  cross_task_hook.store(cross_task, std::memory_order_release);
  value_changed_hook.store(value_changed, std::memory_order_release);
}

void fb_set_trace_word(const std::atomic<uint32_t>* word) {
  trace_word.store(word, std::memory_order_release);
}

void fb_count_link() { ++links.counted; }
void fb_count_param() { ++params.counted; }

int fb_alloc_links() {
  if (links.counted == 0) return 0;
  if (links.counted > 0xFFFF) return -1;
  links.table.links = new (std::nothrow) fb_link[links.counted]();
  if (links.table.links == nullptr) return -1;
  links.table.capacity = static_cast<uint16_t>(links.counted);
  links.table_size = links.counted;
  return 0;
}

void fb_add_link(uint8_t* cfg_bytes, fb_instance* parent) {
  const fb_link_cfg cfg = fb_link_cfg_decode(cfg_bytes);
  fb_instance* src = fb_find_instance(cfg.src_block, parent);
  fb_instance* dst = fb_find_instance(cfg.dst_block, parent);
  if (src == nullptr || dst == nullptr) return;
  if (dst->desc != nullptr && dst->desc->link_accept != nullptr &&
      !dst->desc->link_accept(src, cfg.src_out, dst, cfg.dst_in)) {
    return;
  }
  if (links.table.created >= links.table_size) return;
  fb_link* link = &links.table.links[links.table.created++];
  link->cfg_bytes = cfg_bytes;
  link->cfg = cfg;
  link->source = src;
  link->dest = dst;
  link->hand_over = nullptr;
  link->flags.store(0);
  link->src_cell.store(0);
  link->seen_cell.store(0);
  link->counts = nullptr;
  link->own_counts.run_writes.store(0);
  link->own_counts.other_writes.store(0);
  link->own_counts.taken.store(0);
  if (cfg.options != 0) {
    const value_cell zero{0, 0, 0};
    fb_write_link(link, &zero);
  }
}

void fb_add_param(uint8_t* cfg_bytes, fb_instance* parent) {
  const fb_param_cfg cfg = fb_param_cfg_decode(cfg_bytes);
  fb_instance* owner = fb_find_instance(cfg.block_id, parent);
  if (owner == nullptr) return;
  if (params.table.bound >= params.table_size) return;
  fb_param* p = &params.table.params[params.table.bound++];
  p->owner = owner;
  p->flags.store(0);
  p->value.store(fb_param_pack(cfg.value));
  p->cfg_bytes = cfg_bytes;
  p->cfg = cfg;
}

int fb_index_links() {
  engine_detail::build_instance_index();
  const fb_instance_table* t = fb_get_instance_capacity();
  const uint32_t n = links.table.created;
  links.table.capacity = static_cast<uint16_t>(n);
  for (uint32_t i = 0; i < t->created; ++i) {
    t->entries[i]->out_count = 0;
    t->entries[i]->out_links = nullptr;
    t->entries[i]->in_count = 0;
    t->entries[i]->in_links = nullptr;
  }
  if (n == 0) return 0;
  fb_link* old = links.table.links;
  std::vector<uint32_t> order =
      swap_grouping(n, t->created, [&](uint32_t i) { return engine_detail::instance_index(old[i].source); });
  fb_link* grouped = new (std::nothrow) fb_link[n]();
  if (grouped == nullptr) return -1;
  for (uint32_t i = 0; i < n; ++i) copy_link(&grouped[i], &old[order[i]]);
  delete[] old;
  delete[] links.counts;  // an earlier indexing's; the grouped links hold their own copies now
  links.counts = nullptr;
  links.table.links = grouped;
  links.table_size = n;

  // Outgoing runs: the grouped links of one source are consecutive.
  std::vector<uint32_t> out_count(t->created, 0), in_count(t->created, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t s = engine_detail::instance_index(grouped[i].source);
    const int32_t d = engine_detail::instance_index(grouped[i].dest);
    if (s < 0 || d < 0) return -1;
    if (out_count[s]++ == 0) grouped[i].source->out_links = &grouped[i];
    ++in_count[d];
  }
  for (uint32_t i = 0; i < t->created; ++i) {
    if (out_count[i] > fb_instance_max_links || in_count[i] > fb_instance_max_links) return -1;
    t->entries[i]->out_count = static_cast<uint8_t>(out_count[i]);
  }

  // The incoming-link index: by destination in table order, each run in grouped-table order.
  links.in_index = new (std::nothrow) fb_link*[n]();
  if (links.in_index == nullptr) return -1;
  std::vector<uint32_t> start(t->created + 1, 0);
  for (uint32_t i = 0; i < t->created; ++i) start[i + 1] = start[i] + in_count[i];
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t d = engine_detail::instance_index(grouped[i].dest);
    links.in_index[fill[d]++] = &grouped[i];
  }
  for (uint32_t i = 0; i < t->created; ++i) {
    if (in_count[i] == 0) continue;
    t->entries[i]->in_links = &links.in_index[start[i]];
    t->entries[i]->in_count = static_cast<uint8_t>(in_count[i]);
  }
  // The counts move into one array in index order.
  links.counts = new (std::nothrow) fb_link_counts[n]();
  if (links.counts == nullptr) return -1;
  for (uint32_t i = 0; i < n; ++i) {
    fb_link* l = links.in_index[i];
    copy_counts(&links.counts[i], fb_link_counts_of(l));
    l->counts = &links.counts[i];
  }
  return 0;
}

int fb_index_params() {
  engine_detail::build_instance_index();
  const fb_instance_table* t = fb_get_instance_capacity();
  const uint32_t n = params.table.bound;
  params.table.capacity = static_cast<uint16_t>(n);
  for (uint32_t i = 0; i < t->created; ++i) {
    t->entries[i]->param_count = 0;
    t->entries[i]->params = nullptr;
  }
  if (n == 0) return 0;
  fb_param* old = params.table.params;
  std::vector<uint32_t> order =
      swap_grouping(n, t->created, [&](uint32_t i) { return engine_detail::instance_index(old[i].owner); });
  fb_param* grouped = new (std::nothrow) fb_param[n]();
  if (grouped == nullptr) return -1;
  for (uint32_t i = 0; i < n; ++i) copy_param(&grouped[i], &old[order[i]]);
  delete[] old;
  params.table.params = grouped;
  params.table_size = n;
  std::vector<uint32_t> count(t->created, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t o = engine_detail::instance_index(grouped[i].owner);
    if (o < 0) return -1;
    if (count[o]++ == 0) grouped[i].owner->params = &grouped[i];
  }
  for (uint32_t i = 0; i < t->created; ++i) {
    if (count[i] > fb_instance_max_links) return -1;
    t->entries[i]->param_count = static_cast<uint8_t>(count[i]);
  }
  return 0;
}

void fb_write_link(fb_link* link, const value_cell* cell) {
  if (write_link(link, cell, value_pack(cell), fb_in_block_run) && trace_wants_reports()) set_report(link);
}

void fb_force_link(fb_link* link, uint8_t mode, const stored_value* value) {
  const value_cell seen = load_cell(link->seen_cell);
  value_cell v = seen;
  if (mode == 1) {
    if (value == nullptr) return;
    v = value_cell{seen.type, 0, 0};
    value_load(value, &v);
    v.quality = static_cast<uint16_t>((v.quality | q_local_override) & ~link_mask(link));
    link->flags.fetch_or(fb_link_forced, std::memory_order_acq_rel);
  } else if (mode == 2) {
    if (link->flags.load(std::memory_order_acquire) & fb_link_forced) {
      v = load_cell(link->src_cell);
      if (link_options(link) & 1) value_invert(&v, &v);
      link->flags.fetch_and(static_cast<uint8_t>(~fb_link_forced), std::memory_order_acq_rel);
    }
  } else {
    return;
  }
  if (v.quality == seen.quality && v.value == seen.value) return;
  store_changed(link, v);
}

void fb_set_link_options(fb_link* link, uint8_t options, uint16_t mask) {
  if (options == link_options(link) && mask == link_mask(link)) return;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    if ((link->flags.load(std::memory_order_acquire) & fb_link_forced) && !(mask & q_local_override)) {
      value_cell seen = load_cell(link->seen_cell);
      seen.quality = static_cast<uint16_t>(seen.quality | q_local_override);
      store_changed(link, seen);
    }
    std::atomic_ref<uint8_t>(link->cfg.options).store(options, std::memory_order_relaxed);
    std::atomic_ref<uint16_t>(link->cfg.mask).store(mask, std::memory_order_relaxed);
    if (link->cfg_bytes != nullptr) {
      link->cfg_bytes[8] = options;
      put_u16(link->cfg_bytes + 9, mask);
    }
    const uint64_t seen_before = link->seen_cell.load(std::memory_order_acquire);
    const value_cell src = load_cell(link->src_cell);
    fb_write_link(link, &src);
    // The write re-masks a forced value without reporting it; a change of what the
    // destination sees is still reported.
    if (link->seen_cell.load(std::memory_order_acquire) != seen_before && trace_wants_reports())
      set_report(link);
  }
  cfg_set_dirty(1);
}

void fb_write_param(fb_param* param, const stored_value* value) {
  if (value == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    stored_value stored = stored_value_decode(param->cfg_bytes + 5);
    value_store(value, &stored);
    stored_value_encode(&stored, param->cfg_bytes + 5);
    param->value.store(fb_param_pack(stored), std::memory_order_release);
    cfg_dirty = 1;
  }
  param->flags.fetch_or(fb_param_changed, std::memory_order_acq_rel);
}

namespace {

// fb_write_output from `link` on, for every kind of link: a hand-over to another task, a forced
// or inverted link, and the report bit while a trace is on. report: -1 when the trace has not
// been asked yet (it is asked at the first changed link), else whether a changed link gets its
// report bit.
[[gnu::noinline]] int write_output_from(fb_instance* inst, uint8_t output, const value_cell* cell,
                                        fb_link* link, int8_t report) {
  const uint8_t task = inst->task;
  const fb_cross_task_hook_fn hand_over = cross_task_hook.load(std::memory_order_acquire);
  const uint64_t in = value_pack(cell);
  const bool in_run = fb_in_block_run;
  fb_link* const end = inst->out_links + inst->out_count;
  for (; link != end; ++link) {
    if (link->cfg.src_out != output) continue;
    if (hand_over != nullptr && link->dest->task != task) {
      hand_over(task, link, cell);
      continue;
    }
    if (!write_link(link, cell, in, in_run)) continue;
    if (report < 0) report = trace_wants_reports() ? 1 : 0;
    if (report != 0) set_report(link);
  }
  return 0;
}

}  // namespace

// The links of an output are written here as long as each is a plain one (same task, not
// forced, not inverted) and no trace wants reports: the loop then calls nothing. The first
// other link, and a whole output while a trace is on or while the trace cannot be told without
// asking the hook, go to write_output_from (which writes that link again from the start: a
// second store of the same source cell changes nothing).
int fb_write_output(fb_instance* inst, uint8_t output, const value_cell* cell) {
  fb_link* link = inst->out_links;
  fb_link* const end = link + inst->out_count;
  const std::atomic<uint32_t>* trace = trace_word.load(std::memory_order_acquire);
  if (trace == nullptr || trace->load(std::memory_order_relaxed) != 0)
    return write_output_from(inst, output, cell, link, -1);
  const uint64_t in = value_pack(cell);
  const bool hand_over = cross_task_hook.load(std::memory_order_acquire) != nullptr;
  const uint8_t task = inst->task;
  const bool in_run = fb_in_block_run;
  for (; link != end; ++link) {
    if (link->cfg.src_out != output) continue;
    if (hand_over && link->dest->task != task) break;
    // As write_link: the source cell first, then the seen cell and the flags.
    link->src_cell.store(in, std::memory_order_release);
    const uint64_t seen_word = link->seen_cell.load(std::memory_order_acquire);
    if ((link->flags.load(std::memory_order_acquire) & fb_link_forced) || (link_options(link) & 1)) break;
    const uint64_t v = in & ~(static_cast<uint64_t>(link_mask(link)) << value_pack_quality_shift);
    if (v == seen_word) continue;
    link->seen_cell.store(v, std::memory_order_release);
    count_store(link, in_run);
  }
  if (link == end) return 0;
  return write_output_from(inst, output, cell, link, 0);
}

value_cell fb_link_src(const fb_link* link) { return load_cell(link->src_cell); }

fb_iter fb_params_begin(const fb_instance* inst) {
  if (inst == nullptr || inst->param_count == 0 || inst->params == nullptr) return fb_iter{nullptr, 0};
  return fb_iter{inst->params, 0};
}

bool fb_params_end(const fb_iter* it) {
  if (it->ptr == nullptr) return true;
  return it->index >= static_cast<const fb_param*>(it->ptr)->owner->param_count;
}

fb_iter fb_params_next(const fb_iter* it) {
  if (it->ptr == nullptr) return fb_iter{nullptr, 0};
  const fb_instance* owner = static_cast<const fb_param*>(it->ptr)->owner;
  const uint16_t next = static_cast<uint16_t>(it->index + 1);
  if (next >= owner->param_count) return fb_iter{nullptr, 0};
  return fb_iter{&owner->params[next], next};
}

fb_iter* fb_find_param(fb_iter* out, const fb_instance* inst, uint8_t number) {
  fb_param* p = fb_param_of(inst, number);
  *out = p != nullptr ? fb_iter{p, static_cast<uint16_t>(p - inst->params)} : fb_iter{nullptr, 0};
  return out;
}

fb_iter fb_out_links_begin(const fb_instance* inst) {
  if (inst == nullptr || inst->out_count == 0 || inst->out_links == nullptr) return fb_iter{nullptr, 0};
  return fb_iter{inst->out_links, 0};
}

bool fb_out_links_end(const fb_iter* it) {
  if (it->ptr == nullptr) return true;
  return it->index >= static_cast<const fb_link*>(it->ptr)->source->out_count;
}

fb_iter fb_out_links_next(const fb_iter* it) {
  if (it->ptr == nullptr) return fb_iter{nullptr, 0};
  const fb_instance* src = static_cast<const fb_link*>(it->ptr)->source;
  const uint16_t next = static_cast<uint16_t>(it->index + 1);
  if (next >= src->out_count) return fb_iter{nullptr, 0};
  return fb_iter{&src->out_links[next], next};
}

fb_link* fb_find_link_by_id(uint16_t link_id) {
  for (uint32_t i = 0; i < links.table.capacity && links.in_index != nullptr; ++i) {
    fb_link* l = links.in_index[i];
    if (l->source->parent == nullptr && l->cfg.link_id == link_id) return l;
  }
  return nullptr;
}

void fb_set_report(fb_instance* inst, bool on) {
  for (unsigned i = 0; i < inst->out_count; ++i) {
    if (on) {
      inst->out_links[i].flags.fetch_or(fb_link_report, std::memory_order_acq_rel);
    } else {
      inst->out_links[i].flags.fetch_and(static_cast<uint8_t>(~fb_link_report), std::memory_order_acq_rel);
    }
  }
}

void fb_report_outputs(fb_instance* inst, fb_report_fn callback, bool all) {
  if (callback == nullptr) return;
  for (unsigned i = 0; i < inst->out_count; ++i) {
    fb_link* link = &inst->out_links[i];
    const uint8_t flags = fb_link_flags(link);
    if (!all && !(flags & fb_link_report)) continue;
    const bool structural = inst->desc != nullptr && inst->desc->pin_filter != nullptr &&
                            inst->desc->pin_filter(inst, link->cfg.src_out);
    if (inst->parent != nullptr || structural) {
      link->flags.fetch_and(static_cast<uint8_t>(~fb_link_report), std::memory_order_acq_rel);
      continue;
    }
    const value_cell seen = load_cell(link->seen_cell);
    if (callback(nullptr, link->cfg.link_id, flags, &seen) == 0) {
      link->flags.fetch_and(static_cast<uint8_t>(~fb_link_report), std::memory_order_acq_rel);
    }
  }
}
