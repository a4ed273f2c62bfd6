// Engine benchmarks.
//  1. Throughput of a task pass: a project of 100 chains, loaded by the real loader and executed
//     by real task cycles (the message phase drained without waiting for the deadline, then the
//     run phase). Each chain: a feeding block F (a bench type that writes its chain's input into
//     its output link inside its run, as every block does), a head S = sum(F) whose output fans
//     out into 100 links, and 99 elements, each fed by the one before it and by S: sums (int)
//     and exclusive ors (uint) in turn, every tenth a comparator with its threshold from a
//     parameter, and at the end a pt1 filter with K and T from parameters (time-driven: it
//     computes in every run).
//     Three cases: every input changes (every F writes a new value in every cycle), nothing
//     changes (the F blocks write the values they wrote before), and a 10% mix (the F blocks of
//     one chain in ten write a new value in each cycle).
//     Next to it, in the same run, two hand-written loops over the same chains:
//     - the like-for-like loop does the per-value work the blocks do: 7-byte cells with type and
//       quality, a store count and a taken count per link, conversions between the cell types,
//       the OR of the qualities, a compare before every store, the same 100-link fan-out of S,
//       the comparators and the filter with their parameters; and it computes a block only when
//       an input changed (or the block is time-driven, as the filter), as the blocks do;
//     - the bare loop (the physical limit) does only the integer arithmetic of the chains on
//       plain arrays, in every cycle, with no type, quality, change detection or fan-out.
//     After the engine cases the like-for-like loop is replayed for the same cycles: every link
//     of the engine must hold the same cell and the same changed state as the loop's, every
//     filter the same output and time of its last run, and one more cycle must reach every
//     block; a pass that skipped work fails the benchmark.
//  2. A link write inside a block run (the path the tasks use) and outside one.
//  3. Loading a large program.
// A summary with ns per block and the ratios follows Google Benchmark's own output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/exsys_testing.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/task_block.h"
#include "platform/time.h"
#include "tools/image_builder.h"

namespace {

constexpr int chains = 100;
constexpr int elements = 99;  // after S
constexpr uint8_t code_feed = 0x5B;
constexpr uint8_t code_sum = 0x05;
constexpr uint8_t code_xor = 0x2c;
constexpr uint8_t code_cmp_ge = 0x0e;
constexpr uint8_t code_cmp_le = 0x0f;
constexpr uint8_t code_pt1 = 0x1f;
constexpr float ge_threshold = 1000.0f;
constexpr float le_threshold = 3000.0f;
constexpr float pt1_k = 0.5f;
// A long time constant: the filters do not settle during a benchmark, so their output changes
// in every cycle even when nothing else does.
constexpr uint32_t pt1_t_ms = 100000;
constexpr uint32_t start_clock = 1000;

enum class kind : uint8_t { sum, xor_op, cmp_ge, cmp_le, pt1 };

kind kind_at(int j) {
  if (j == elements) return kind::pt1;
  if (j % 20 == 5) return kind::cmp_ge;
  if (j % 20 == 15) return kind::cmp_le;
  return j % 2 ? kind::sum : kind::xor_op;
}
// The input of an element that S feeds: the second operand of the sums and exclusive ors, the
// third (the one beside the threshold) of the comparators, the run input of the filter.
uint8_t s_input(kind k) { return k == kind::cmp_ge || k == kind::cmp_le ? 3 : 2; }

uint16_t feed_id(int c) { return static_cast<uint16_t>(50000 + c); }
uint16_t element_id(int c, int j) { return static_cast<uint16_t>(1 + c * (elements + 1) + j); }  // j 0: S
// Link ids: F->S, then for element j the link from the one before it and the link from S.
constexpr int links_per_chain = 1 + 2 * elements;
uint16_t link_id(int c, int k) { return static_cast<uint16_t>(1 + c * links_per_chain + k); }
int prev_link(int j) { return 2 * j - 1; }
int s_link(int j) { return 2 * j; }

// ---- the values the chains are fed ----------------------------------------------------------

enum class feed_case { every, nothing, mix };
const char* case_name(feed_case f) {
  return f == feed_case::every     ? "every input changes"
         : f == feed_case::nothing ? "nothing changes"
                                   : "10% mix";
}

// Cycle k (from 1) of a case: the values F writes.
void next_feed(feed_case f, uint32_t k, uint32_t* feed) {
  for (int c = 0; c < chains; ++c) {
    if (f == feed_case::every || (f == feed_case::mix && static_cast<uint32_t>(c % 10) == k % 10))
      feed[c] += 1;
  }
}
void first_feed(uint32_t* feed) {
  for (int c = 0; c < chains; ++c) feed[c] = static_cast<uint32_t>(1 + 7 * c);
}

uint32_t feed_values[chains];
uint32_t bench_clock_value = start_clock;
// The engine's clock in the benchmark: the real millisecond clock is read (its cost is part of a
// pass) but the pass sees a clock that moves by 1 ms per cycle, which the loops follow too.
uint32_t bench_clock() {
  benchmark::DoNotOptimize(clock_ms());
  return bench_clock_value;
}

// ---- the feeding block: writes feed_values[chain] into its output in every run ----------------

struct feed_inst {
  fb_instance hdr;
};
fb_pool feed_pool{code_feed, sizeof(feed_inst), 1, 0};
void feed_exec(fb_instance* inst, uint32_t) {
  const value_cell v = value_make_int(static_cast<int32_t>(feed_values[inst->block_id - 50000]), 0);
  fb_write_output(inst, 1, &v);
}
const fb_type_desc feed_desc = {
    code_feed,
    feed_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&feed_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&feed_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&feed_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

// ---- the like-for-like loop ---------------------------------------------------------------------

#pragma pack(push, 1)
struct hcell {
  uint8_t type;
  uint16_t quality;
  uint32_t value;
};
#pragma pack(pop)
static_assert(sizeof(hcell) == 7);
bool operator==(const hcell& a, const hcell& b) {
  return a.type == b.type && a.quality == b.quality && a.value == b.value;
}

struct hlink {
  hcell seen;
  uint32_t stores;  // changed stores
  uint32_t taken;   // stores when the destination last looked
};

inline bool hchanged(const hlink& l) { return l.stores != l.taken; }
inline hcell htake(hlink& l, bool* changed) {
  *changed |= l.stores != l.taken;
  l.taken = l.stores;
  return l.seen;
}
inline void hstore(hlink& l, const hcell& c) {
  if (l.seen == c) return;
  l.seen = c;
  ++l.stores;
}

float fbits(uint32_t b) { return std::bit_cast<float>(b); }
uint32_t bitsf(float f) { return std::bit_cast<uint32_t>(f); }

// A cell converted to a working type: quality copied, a clamp adds out-of-range (0x1).
hcell hconvert(const hcell& s, uint8_t to) {
  hcell r{to, s.quality, s.value};
  if (s.type == to) return r;
  const uint32_t v = s.value;
  switch (to) {
    case vt_bool: r.value = v != 0; break;
    case vt_float:
      r.value = s.type == vt_bool  ? bitsf(v ? 1.0f : 0.0f)
                : s.type == vt_int ? bitsf(static_cast<float>(static_cast<int32_t>(v)))
                                   : bitsf(static_cast<float>(v));
      break;
    case vt_int:
      if (s.type == vt_bool) {
        r.value = v != 0;
      } else if (s.type == vt_uint) {
        if (v > 0x7FFFFFFFu) r.value = 0x7FFFFFFFu, r.quality |= 1;
      } else {
        const double x = fbits(v);
        if (std::isnan(x) || x < -2147483648.0)
          r.value = 0x80000000u, r.quality |= 1;
        else if (x >= 2147483648.0)
          r.value = 0x7FFFFFFFu, r.quality |= 1;
        else
          r.value = static_cast<uint32_t>(static_cast<int32_t>(std::trunc(x)));
      }
      break;
    case vt_uint:
      if (s.type == vt_bool) {
        r.value = v != 0;
      } else if (s.type == vt_int) {
        if (v & 0x80000000u) r.value = 0, r.quality |= 1;
      } else {
        const double x = fbits(v);
        if (std::isnan(x) || x < 0.0)
          r.value = 0, r.quality |= 1;
        else if (x >= 4294967296.0)
          r.value = 0xFFFFFFFFu, r.quality |= 1;
        else
          r.value = static_cast<uint32_t>(std::trunc(x));
      }
      break;
  }
  return r;
}

struct hparam {
  hcell value;  // loaded into the working type at each read
  bool changed;
};

struct hchain {
  hlink links[links_per_chain];
  hparam threshold[elements + 1];      // comparators: parameter 1
  hparam k, t;                         // the filter: parameters 1 and 2
  uint32_t pt1_mode, pt1_y, pt1_time;  // mode: 0 stopped, 1 running
};

struct like_for_like {
  std::vector<hchain> c = std::vector<hchain>(chains);
  bool first = true;
  kind kinds[elements + 1];

  like_for_like() {
    for (int j = 1; j <= elements; ++j) kinds[j] = kind_at(j);
    for (hchain& h : c) {
      std::memset(&h, 0, sizeof h);
      for (int j = 1; j <= elements; ++j) {
        const float th = kinds[j] == kind::cmp_ge ? ge_threshold : le_threshold;
        h.threshold[j] = hparam{hcell{vt_float, 0, bitsf(th)}, false};
      }
      h.k = hparam{hcell{vt_float, 0, bitsf(pt1_k)}, false};
      h.t = hparam{hcell{vt_uint, 0, pt1_t_ms}, false};
    }
  }

  void cycle(const uint32_t* feed, uint32_t now) {
    for (int ci = 0; ci < chains; ++ci) {
      hchain& h = c[ci];
      hlink* L = h.links;
      // F: writes its value in every run.
      hstore(L[0], hcell{vt_int, 0, feed[ci]});
      // S = sum(F), into 100 links.
      if (hchanged(L[0]) || first) {
        bool ch = false;
        const hcell x = hconvert(htake(L[0], &ch), vt_int);
        const hcell s{vt_int, x.quality, x.value};
        hstore(L[prev_link(1)], s);
        for (int j = 1; j <= elements; ++j) hstore(L[s_link(j)], s);
      }
      for (int j = 1; j <= elements; ++j) {
        hlink& a = L[prev_link(j)];
        hlink& b = L[s_link(j)];
        hlink* out = j < elements ? &L[prev_link(j + 1)] : nullptr;
        switch (kinds[j]) {
          case kind::sum: {
            if (!hchanged(a) && !hchanged(b) && !first) break;
            bool ch = false;
            // The incoming links in index order: S's before the element's before it.
            const hcell y = hconvert(htake(b, &ch), vt_int), x = hconvert(htake(a, &ch), vt_int);
            const hcell r{vt_int, static_cast<uint16_t>(x.quality | y.quality), x.value + y.value};
            if (out) hstore(*out, r);
            break;
          }
          case kind::xor_op: {
            if (!hchanged(a) && !hchanged(b) && !first) break;
            bool ch = false;
            const hcell ra = htake(a, &ch), rb = htake(b, &ch);
            const bool decided = (ra.quality == 0 && ra.value != 0) || (rb.quality == 0 && rb.value != 0);
            const hcell x = hconvert(ra, vt_uint), y = hconvert(rb, vt_uint);
            const uint16_t q = decided ? 0 : static_cast<uint16_t>(x.quality | y.quality);
            if (out) hstore(*out, hcell{vt_uint, q, x.value ^ y.value});
            break;
          }
          case kind::cmp_ge:
          case kind::cmp_le: {
            bool ch = false;
            const hcell x = hconvert(htake(a, &ch), vt_float);
            hparam& p = h.threshold[j];
            const hcell th = hconvert(p.value, vt_float);
            ch |= p.changed;
            p.changed = false;
            const hcell z = hconvert(htake(b, &ch), vt_float);
            if (!ch && !first) break;
            const bool le = kinds[j] == kind::cmp_le;
            const bool r = le ? fbits(x.value) <= fbits(th.value) : fbits(x.value) >= fbits(th.value);
            const uint16_t q = le ? x.quality : static_cast<uint16_t>(x.quality | th.quality | z.quality);
            if (out) hstore(*out, hcell{vt_bool, q, r ? 1u : 0u});
            break;
          }
          case kind::pt1: {
            // Time-driven: computes in every run.
            bool ch = false;
            const hcell x = hconvert(htake(a, &ch), vt_float);
            const hcell run = hconvert(htake(b, &ch), vt_bool);
            const hcell k = hconvert(h.k.value, vt_float), t = hconvert(h.t.value, vt_uint);
            h.k.changed = h.t.changed = false;
            if (first) h.pt1_mode = 0;
            const uint32_t step = first ? 0 : now - h.pt1_time;
            h.pt1_time = now;
            const float dt = static_cast<float>(step);
            if (run.quality != 0) break;
            const bool was_running = h.pt1_mode == 1;
            const uint32_t next = run.value != 0 ? 1 : 0;
            if (next == 1 && h.pt1_mode == 0) h.pt1_y = bitsf(0.0f);
            h.pt1_mode = next;
            if (next == 0 && !was_running) break;
            if (t.value == 0) {
              if (out) hstore(*out, hcell{vt_float, 4, bitsf(0.0f)});
              break;
            }
            const float y = fbits(h.pt1_y);
            const float d = std::min(dt / static_cast<float>(t.value), 1.0f);
            const float yn = d * (fbits(k.value) * fbits(x.value) - y) + y;
            if (!std::isfinite(yn)) {
              if (out) hstore(*out, hcell{vt_float, static_cast<uint16_t>(x.quality | 1), bitsf(yn)});
              break;
            }
            h.pt1_y = bitsf(yn);
            if (out) hstore(*out, hcell{vt_float, x.quality, bitsf(yn)});
            break;
          }
        }
      }
    }
    first = false;
    benchmark::ClobberMemory();
  }
};

// ---- the bare loop: the chains' integer arithmetic on plain arrays ----------------------------

struct bare_loop {
  std::vector<uint32_t> values = std::vector<uint32_t>(chains * (elements + 1));
  void cycle(const uint32_t* feed) {
    for (int c = 0; c < chains; ++c) {
      uint32_t* v = &values[c * (elements + 1)];
      const uint32_t x = feed[c];
      uint32_t prev = x;
      v[0] = prev;
      for (int j = 1; j <= elements; ++j) {
        prev = (j % 2) ? prev + x : prev ^ x;
        v[j] = prev;
      }
    }
    benchmark::ClobberMemory();
  }
};

// ---- the engine's program --------------------------------------------------------------------

imgb::link make_link(uint16_t id, uint16_t src, uint16_t dst, uint8_t in) {
  imgb::link l;
  l.id = id;
  l.src = src;
  l.src_out = 1;
  l.dst = dst;
  l.dst_in = in;
  return l;
}

imgb::block make_block(uint8_t code, uint16_t id, std::vector<imgb::field> data = {}) {
  imgb::block b;
  b.type = code;
  b.id = id;
  b.period = 0;
  b.data = std::move(data);
  return b;
}

struct engine_program {
  std::vector<uint8_t> image;
  uint32_t instances = 0;

  bool build() {
    std::vector<imgb::block> blocks{imgb::task_block(60000, 1)};
    std::vector<imgb::link> links;
    std::vector<imgb::param> params;
    uint16_t param_id = 1;
    for (int c = 0; c < chains; ++c) {
      blocks.push_back(make_block(code_feed, feed_id(c)));
      blocks.push_back(make_block(code_sum, element_id(c, 0), {imgb::u8(vt_int)}));
      links.push_back(make_link(link_id(c, 0), feed_id(c), element_id(c, 0), 1));
      for (int j = 1; j <= elements; ++j) {
        const kind k = kind_at(j);
        const uint16_t id = element_id(c, j);
        switch (k) {
          case kind::sum: blocks.push_back(make_block(code_sum, id, {imgb::u8(vt_int)})); break;
          case kind::xor_op: blocks.push_back(make_block(code_xor, id, {imgb::u8(vt_uint)})); break;
          case kind::cmp_ge:
          case kind::cmp_le:
            blocks.push_back(make_block(k == kind::cmp_ge ? code_cmp_ge : code_cmp_le, id));
            params.push_back(
                imgb::param_float(param_id++, id, 1, k == kind::cmp_ge ? ge_threshold : le_threshold));
            break;
          case kind::pt1:
            blocks.push_back(make_block(code_pt1, id));
            params.push_back(imgb::param_float(param_id++, id, 1, pt1_k));
            params.push_back(imgb::param_uint(param_id++, id, 2, pt1_t_ms));
            break;
        }
        links.push_back(make_link(link_id(c, prev_link(j)), element_id(c, j - 1), id, 1));
        links.push_back(make_link(link_id(c, s_link(j)), element_id(c, 0), id, s_input(k)));
      }
    }
    // A section's length is a u16: the records go into sections of at most 4000 entries,
    // blocks first (links and parameters bind only to blocks created before them).
    imgb::image img;
    for (size_t i = 0; i < blocks.size(); i += 4000)
      img.blocks({blocks.begin() + i, blocks.begin() + std::min(blocks.size(), i + 4000)});
    for (size_t i = 0; i < links.size(); i += 4000)
      img.links({links.begin() + i, links.begin() + std::min(links.size(), i + 4000)});
    img.params(params);
    image = img.bytes();
    if (image.empty()) return false;

    fb_types_clear();
    fb_register_all_types();
    fb_register_type(&feed_desc);
    exsys_install_hooks();
    if (fb_load_program(image.data(), static_cast<uint32_t>(image.size())) != 0) {
      std::fprintf(stderr, "load failed\n");
      return false;
    }
    instances = fb_get_instance_capacity()->created;
    if (fb_get_link_table()->created != chains * links_per_chain ||
        fb_get_param_table()->bound != params.size()) {
      std::fprintf(stderr, "the program lost links or parameters\n");
      return false;
    }
    exsys_task_def defs[exsys_max_tasks]{};
    const uint8_t n = exsys_build_task_defs(defs);
    exsys_prepare_tasks(n, defs);
    exsys_set_clock(bench_clock);
    bench_clock_value = start_clock;
    first_feed(feed_values);
    exsys_run_phase(0);  // the first runs
    return n == 1;
  }
  // One task cycle without the wait for the deadline: the message phase, then the run phase
  // (out of line, so that a profiler can tell the cycles from the first runs).
  [[gnu::noinline]] void cycle() {
    exsys_drain_messages(0);
    exsys_run_phase(0);
  }
  // Runs one more cycle on a marked clock: true when it reached every block of the program.
  // (Not through cycle(), so that a profiler sees only the measured cycles there.)
  bool ran_every_block() {
    bench_clock_value = 0x5EED5EEDu;
    exsys_drain_messages(0);
    exsys_run_phase(0);
    const fb_instance_table* t = fb_get_instance_capacity();
    for (uint16_t i = 0; i < t->created; ++i)
      if (t->entries[i]->last_exec != 0x5EED5EEDu) return false;
    return true;
  }
  void done() {
    exsys_set_clock(nullptr);
    exsys_reset();
    fb_reset_program();
    fb_types_clear();
  }
};

// Every link of the engine against the loop's: cell and changed state. Returns the first
// difference found, or an empty text.
std::string compare(const like_for_like& h) {
  const fb_link_table* t = fb_get_link_table();
  for (uint16_t i = 0; i < t->created; ++i) {
    fb_link* l = &t->links[i];
    const int n = l->cfg.link_id - 1;
    const hlink& m = h.c[n / links_per_chain].links[n % links_per_chain];
    const value_cell s = fb_link_seen(l);
    if (s.type != m.seen.type || s.quality != m.seen.quality || s.value != m.seen.value ||
        fb_link_is_changed(l) != hchanged(m)) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "link %u: engine {%u, 0x%x, 0x%x}%s, loop {%u, 0x%x, 0x%x}%s",
                    l->cfg.link_id, s.type, s.quality, s.value, fb_link_is_changed(l) ? " changed" : "",
                    m.seen.type, m.seen.quality, m.seen.value, hchanged(m) ? " changed" : "");
      return buf;
    }
  }
  // The filters have no outgoing link: their output (state word 2) and the time of their last
  // run (word 3).
  for (int c = 0; c < chains; ++c) {
    fb_instance* f = fb_find_instance(element_id(c, elements), nullptr);
    const hchain& m = h.c[c];
    const uint32_t y = fb_get_state_word(f, 2)->value, at = fb_get_state_word(f, 3)->value;
    if (y != m.pt1_y || at != m.pt1_time) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "filter of chain %d: engine y 0x%x at %u, loop y 0x%x at %u", c, y, at,
                    m.pt1_y, m.pt1_time);
      return buf;
    }
  }
  return {};
}

uint32_t program_blocks = 0;

void BM_engine(benchmark::State& state, feed_case f) {
  engine_program p;
  if (!p.build()) {
    state.SkipWithError("the program could not be built");
    p.done();
    return;
  }
  program_blocks = p.instances;
  uint32_t k = 0;
  for (auto _ : state) {
    next_feed(f, ++k, feed_values);
    ++bench_clock_value;
    p.cycle();
  }
  // The same cycles through the like-for-like loop.
  like_for_like check;
  uint32_t feed[chains];
  first_feed(feed);
  uint32_t now = start_clock;
  check.cycle(feed, now);
  for (uint32_t i = 1; i <= k; ++i) {
    next_feed(f, i, feed);
    check.cycle(feed, ++now);
  }
  const std::string diff = compare(check);
  if (!diff.empty()) {
    std::fprintf(stderr, "%s: engine result differs from the like-for-like loop: %s\n", case_name(f),
                 diff.c_str());
    state.SkipWithError("engine result differs from the like-for-like loop");
  } else if (!p.ran_every_block()) {
    state.SkipWithError("a cycle did not reach every block");
  }
  state.counters["blocks"] = p.instances;
  p.done();
}

void BM_like_for_like(benchmark::State& state, feed_case f) {
  like_for_like h;
  uint32_t feed[chains];
  first_feed(feed);
  uint32_t now = start_clock;
  h.cycle(feed, now);
  uint32_t k = 0;
  for (auto _ : state) {
    next_feed(f, ++k, feed);
    benchmark::DoNotOptimize(clock_ms());  // a hand-written loop reads the clock once a cycle
    h.cycle(feed, ++now);
  }
}

void BM_bare_loop(benchmark::State& state) {
  bare_loop b;
  uint32_t feed[chains];
  first_feed(feed);
  uint32_t k = 0;
  for (auto _ : state) {
    next_feed(feed_case::every, ++k, feed);
    b.cycle(feed);
  }
}

// ---- a link write inside and outside a block run -----------------------------------------------

// One feeding block with one link: per iteration the block runs and writes a new value into its
// output (inside a run), or the value is written into the link directly (outside a run); the
// destination takes the changed bit each time.
struct one_link {
  fb_instance* feed = nullptr;
  fb_link* link = nullptr;
  bool build(std::vector<uint8_t>* image) {
    imgb::image img;
    img.blocks({imgb::task_block(60000, 1), make_block(code_feed, feed_id(0)),
                make_block(code_sum, element_id(0, 0), {imgb::u8(vt_int)})});
    img.links({make_link(1, feed_id(0), element_id(0, 0), 1)});
    *image = img.bytes();
    fb_types_clear();
    fb_register_all_types();
    fb_register_type(&feed_desc);
    exsys_install_hooks();
    if (fb_load_program(image->data(), static_cast<uint32_t>(image->size())) != 0) return false;
    feed = fb_find_instance(feed_id(0), nullptr);
    link = feed != nullptr ? feed->out_links : nullptr;
    return link != nullptr;
  }
  void done() {
    fb_reset_program();
    fb_types_clear();
  }
};

// write(p, i) makes the i-th write; the destination takes the changed bit after each.
template <class Write>
void link_write_loop(benchmark::State& state, Write write) {
  std::vector<uint8_t> image;
  one_link p;
  if (!p.build(&image)) {
    state.SkipWithError("the program could not be built");
  } else {
    uint32_t i = 0;
    for (auto _ : state) {
      write(p, ++i);
      benchmark::DoNotOptimize(fb_link_take_changed(p.link));
    }
  }
  p.done();
}

void BM_link_write_in_run(benchmark::State& state) {
  link_write_loop(state, [](one_link& p, uint32_t i) {
    ++feed_values[0];
    fb_exec_instance(p.feed, i);
  });
}

void BM_link_write_outside_run(benchmark::State& state) {
  link_write_loop(state, [](one_link& p, uint32_t i) {
    const value_cell c = value_make_int(static_cast<int32_t>(i), 0);
    fb_write_link(p.link, &c);
  });
}

// ---- loading ------------------------------------------------------------------------------------

// A chain of summing blocks behind a passive source block, with a parameter on every block.
std::vector<uint8_t> load_image(uint16_t n) {
  imgb::image img;
  std::vector<imgb::block> blocks{imgb::block{0x15, 0, 1, 0}};
  std::vector<imgb::link> links;
  std::vector<imgb::param> params;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t id = static_cast<uint16_t>(i + 2);
    blocks.push_back(imgb::block{0x05, 0, id, 0, {imgb::u8(1)}});
    links.push_back(imgb::link{static_cast<uint16_t>(i + 1), static_cast<uint16_t>(id - 1), 1, id, 1});
    params.push_back(imgb::param_float(static_cast<uint16_t>(i + 1), id, 1, 1.0f));
  }
  for (size_t at = 0; at < blocks.size(); at += 2000)
    img.blocks(
        std::vector<imgb::block>(blocks.begin() + at, blocks.begin() + std::min(blocks.size(), at + 2000)));
  for (size_t at = 0; at < links.size(); at += 4000)
    img.links(std::vector<imgb::link>(links.begin() + at, links.begin() + std::min(links.size(), at + 4000)));
  for (size_t at = 0; at < params.size(); at += 4000)
    img.params(
        std::vector<imgb::param>(params.begin() + at, params.begin() + std::min(params.size(), at + 4000)));
  return img.bytes();
}

void BM_load_program(benchmark::State& state) {
  fb_types_clear();
  fb_register_all_types();
  std::vector<uint8_t> img = load_image(static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) {
    if (fb_load_program(img.data(), static_cast<uint32_t>(img.size())) != 0)
      state.SkipWithError("load failed");
  }
  fb_reset_program();
  fb_types_clear();
}

constexpr int repetitions = 5;

void register_benchmarks() {
  for (feed_case f : {feed_case::every, feed_case::nothing, feed_case::mix}) {
    const std::string n = case_name(f);
    benchmark::RegisterBenchmark(("engine/" + n).c_str(), BM_engine, f)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(repetitions);
    benchmark::RegisterBenchmark(("like_for_like/" + n).c_str(), BM_like_for_like, f)
        ->Unit(benchmark::kMicrosecond)
        ->Repetitions(repetitions);
  }
  benchmark::RegisterBenchmark("bare_loop", BM_bare_loop)
      ->Unit(benchmark::kMicrosecond)
      ->Repetitions(repetitions);
  benchmark::RegisterBenchmark("link_write/inside a block run", BM_link_write_in_run)
      ->Repetitions(repetitions);
  benchmark::RegisterBenchmark("link_write/outside a block run", BM_link_write_outside_run)
      ->Repetitions(repetitions);
  benchmark::RegisterBenchmark("load_program", BM_load_program)
      ->Arg(1000)
      ->Arg(20000)
      ->Unit(benchmark::kMillisecond);
}

// Keeps the fastest time of each benchmark (over its repetitions) for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> fastest_ns;  // per iteration
  std::map<std::string, bool> failed;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.run_name.function_name;
      if (r.error_occurred) {
        failed[name] = true;
        continue;
      }
      const double ns = r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      auto it = fastest_ns.find(name);
      if (it == fastest_ns.end() || ns < it->second) fastest_ns[name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks of one run alternate (each repetition of each in a random order), so that a
  // change in the machine's load falls on all of them alike.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  register_benchmarks();
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [&](const std::string& k) {
    auto it = reporter.fastest_ns.find(k);
    return it == reporter.fastest_ns.end() ? -1.0 : it->second;
  };
  const double blocks = program_blocks != 0 ? program_blocks : 1;
  bool bad = false;
  std::printf("\nSummary\n");
  if (program_blocks != 0) {
    std::printf("  task pass, ns per block (%u blocks, %d chains; fastest of %d repetitions):\n",
                program_blocks, chains, repetitions);
    std::printf("    %-22s %9s %15s %10s %13s %13s\n", "", "engine", "like-for-like", "bare loop",
                "engine/like", "engine/bare");
  }
  const double bare = get("bare_loop") / blocks;
  for (feed_case f : {feed_case::every, feed_case::nothing, feed_case::mix}) {
    const std::string n = case_name(f);
    if (reporter.failed.count("engine/" + n)) {
      std::printf("    %-22s FAILED (see above)\n", n.c_str());
      bad = true;
      continue;
    }
    const double e = get("engine/" + n) / blocks, l = get("like_for_like/" + n) / blocks;
    if (e <= 0 || l <= 0) continue;
    std::printf("    %-22s %9.2f %15.2f %10.2f %12.1fx %12.1fx\n", n.c_str(), e, l, bare, e / l,
                bare > 0 ? e / bare : 0.0);
  }
  const double in_run = get("link_write/inside a block run"), outside = get("link_write/outside a block run");
  if (in_run > 0 && outside > 0)
    std::printf("  link write with the destination's take: inside a block run %.2f ns, outside %.2f ns\n",
                in_run, outside);
  return bad ? 1 : 0;
}
