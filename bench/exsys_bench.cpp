// Task benchmarks.
//  1. Throughput: a project of 100 chains of 100 arithmetic and logic blocks (fb_sum, fb_xor),
//     built with the image builder, loaded by the real loader and executed by real task cycles
//     (the message phase drained without waiting for the deadline, then the run phase), with
//     every input changing every cycle and with nothing changing, next to a hand-written loop
//     doing the same arithmetic on plain arrays. Both engine cases check afterwards that the
//     cycles did the work: the results equal the plain loop's, and a last cycle ran every block.
//  2. Cycle lateness of a 1 ms and a 10 ms ExSys task on their own threads, next to a bare
//     sleep loop of the same cycles.
// A summary table with the ratios follows Google Benchmark's own output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/exsys.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/task_block.h"
#include "platform/thread.h"
#include "tools/image_builder.h"

namespace {

constexpr int chains = 100;
constexpr int chain_length = 100;  // S, then 99 elements alternating sum and xor
constexpr uint8_t code_sum = 0x05;
constexpr uint8_t code_xor = 0x2c;

std::map<std::string, double> results;  // name -> ns per block, or lateness figures

uint16_t id_of(int chain, int j) { return static_cast<uint16_t>(1 + chain * (chain_length + 1) + j); }

imgb::block block(uint8_t code, uint16_t id, uint8_t cfg) {
  imgb::block b;
  b.type = code;
  b.id = id;
  b.period = 0;
  b.data = {imgb::u8(cfg)};
  return b;
}

imgb::link make_link(uint16_t id, uint16_t src, uint16_t dst, uint8_t in) {
  imgb::link l;
  l.id = id;
  l.src = src;
  l.src_out = 1;
  l.dst = dst;
  l.dst_in = in;
  return l;
}

// Chain c: D (a sum without inputs, the bench writes its output link) -> S = sum(D);
// element j (1..99): odd j sum(prev, S) as int, even j xor(prev, S) as uint.
struct throughput_program {
  std::vector<uint8_t> image;
  std::vector<fb_link*> inputs;    // D -> S of each chain
  std::vector<fb_link*> observed;  // element 98 -> 99 of each chain
  uint32_t instances = 0;

  bool build() {
    imgb::block task;
    task.type = fb_task_code;
    task.id = 60000;
    task.period = 1;
    task.data = {imgb::u8(0)};
    std::vector<imgb::block> blocks{task};
    std::vector<imgb::link> links;
    uint16_t link_id = 1;
    for (int c = 0; c < chains; ++c) {
      blocks.push_back(block(code_sum, static_cast<uint16_t>(50000 + c), 2));  // D
      blocks.push_back(block(code_sum, id_of(c, 0), 2));                      // S
      links.push_back(make_link(link_id++, static_cast<uint16_t>(50000 + c), id_of(c, 0), 1));
      for (int j = 1; j < chain_length; ++j) {
        blocks.push_back(block(j % 2 ? code_sum : code_xor, id_of(c, j), j % 2 ? 2 : 3));
        links.push_back(make_link(link_id++, id_of(c, j - 1), id_of(c, j), 1));
        links.push_back(make_link(link_id++, id_of(c, 0), id_of(c, j), 2));
      }
    }
    // A section's length is a u16: the records go into sections of at most 4000 entries,
    // blocks first (links bind only to blocks created before them).
    imgb::image img;
    for (size_t i = 0; i < blocks.size(); i += 4000)
      img.blocks({blocks.begin() + i, blocks.begin() + std::min(blocks.size(), i + 4000)});
    for (size_t i = 0; i < links.size(); i += 4000)
      img.links({links.begin() + i, links.begin() + std::min(links.size(), i + 4000)});
    image = img.bytes();
    if (image.empty()) return false;

    fb_types_clear();
    fb_register_all_types();
    exsys_install_hooks();
    if (fb_load_program(image.data(), static_cast<uint32_t>(image.size())) != 0) {
      std::fprintf(stderr, "load failed\n");
      return false;
    }
    for (int c = 0; c < chains; ++c) {
      fb_instance* d = fb_find_instance(static_cast<uint16_t>(50000 + c), nullptr);
      fb_instance* e98 = fb_find_instance(id_of(c, chain_length - 2), nullptr);
      if (d == nullptr || e98 == nullptr) return false;
      inputs.push_back(fb_iter_link(fb_out_links_begin(d)));
      for (fb_iter it = fb_out_links_begin(e98); !fb_out_links_end(&it); it = fb_out_links_next(&it))
        if (fb_iter_link(it)->dest->block_id == id_of(c, chain_length - 1)) observed.push_back(fb_iter_link(it));
    }
    if (observed.size() != static_cast<size_t>(chains)) {
      std::fprintf(stderr, "observed %zu\n", observed.size());
      return false;
    }
    instances = fb_get_instance_capacity()->created;
    exsys_task_def defs[exsys_max_tasks]{};
    const uint8_t n = exsys_build_task_defs(defs);
    exsys_prepare_tasks(n, defs);
    exsys_run_phase(0);  // the first runs (the sources write their initial 0 here)
    return n == 1;
  }
  void feed(uint32_t value) {
    const value_cell v = value_make_int(static_cast<int32_t>(value), 0);
    for (fb_link* l : inputs) fb_write_link(l, &v);
  }
  // One task cycle without the wait for the deadline: the message phase, then the run phase.
  void cycle() {
    exsys_drain_messages(0);
    exsys_run_phase(0);
  }
  // Runs one more cycle on a marked clock: true when it ran every block of the program.
  bool ran_every_block() {
    exsys_set_clock([]() -> uint32_t { return 0x5EED5EEDu; });
    cycle();
    exsys_set_clock(nullptr);
    const fb_instance_table* t = fb_get_instance_capacity();
    for (uint16_t i = 0; i < t->created; ++i)
      if (t->entries[i]->last_exec != 0x5EED5EEDu) return false;
    return true;
  }
  void done() {
    exsys_reset();
    fb_reset_program();
    fb_types_clear();
  }
};

// The same arithmetic on plain arrays.
struct plain_program {
  std::vector<uint32_t> values = std::vector<uint32_t>(chains * chain_length);
  void cycle(uint32_t x) {
    for (int c = 0; c < chains; ++c) {
      uint32_t* v = &values[c * chain_length];
      uint32_t prev = x;
      v[0] = prev;
      for (int j = 1; j < chain_length; ++j) {
        prev = (j % 2) ? prev + x : prev ^ x;
        v[j] = prev;
      }
    }
    benchmark::ClobberMemory();
  }
  uint32_t element(int c, int j) const { return values[c * chain_length + j]; }
};

void BM_engine_every_input_changes(benchmark::State& state) {
  throughput_program p;
  if (!p.build()) {
    state.SkipWithError("the program could not be built");
    return;
  }
  uint32_t x = 1;
  for (auto _ : state) {
    p.feed(x++);
    p.cycle();
  }
  // The engine computed what the plain loop computes.
  plain_program check;
  check.cycle(x - 1);
  for (int c = 0; c < chains; ++c) {
    if (fb_link_seen(p.observed[c]).value != check.element(c, chain_length - 2)) {
      state.SkipWithError("engine result differs from the plain loop");
      break;
    }
  }
  if (!p.ran_every_block()) state.SkipWithError("a cycle did not run every block");
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(p.instances),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["blocks"] = p.instances;
  p.done();
}

void BM_engine_nothing_changes(benchmark::State& state) {
  throughput_program p;
  if (!p.build()) {
    state.SkipWithError("the program could not be built");
    return;
  }
  p.feed(1);
  p.cycle();  // from now on no input changes
  for (auto _ : state) p.cycle();
  if (!p.ran_every_block()) state.SkipWithError("a cycle did not run every block");
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(p.instances),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["blocks"] = p.instances;
  p.done();
}

void BM_plain_loop(benchmark::State& state) {
  plain_program p;
  uint32_t x = 1;
  for (auto _ : state) p.cycle(x++);
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(chains * chain_length),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// ---- cycle lateness -------------------------------------------------------------------------

using steady = std::chrono::steady_clock;

uint32_t lateness_cycles() {
  const char* env = std::getenv("MORVANE_BENCH_CYCLES");
  const long n = env ? std::strtol(env, nullptr, 10) : 0;
  return n >= 10 ? static_cast<uint32_t>(n) : 2000u;
}

// A block that notes when its task's pass reached it.
struct stamp_log {
  std::vector<int64_t> ns;
  std::atomic<uint32_t> n{0};
};
stamp_log stamps[2];
constexpr uint8_t code_stamp = 0x5A;
struct stamp_inst {
  fb_instance hdr;
};
fb_pool stamp_pool{code_stamp, sizeof(stamp_inst), 1, 0};
void stamp_exec(fb_instance* inst, uint32_t) {
  stamp_log& log = stamps[inst->task];
  const uint32_t i = log.n.load(std::memory_order_relaxed);
  if (i < log.ns.size()) {
    log.ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
    log.n.store(i + 1, std::memory_order_release);
  }
}
const fb_type_desc stamp_desc = {
    code_stamp, stamp_exec, [](const uint8_t* r, uint16_t n) { return fb_pool_create(&stamp_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&stamp_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&stamp_pool, c, i, w, p); },
    nullptr, nullptr, 0};

struct lateness {
  double p50, p99, max;  // microseconds past one cycle after the previous start
};

lateness summarize(const std::vector<int64_t>& t, uint32_t n, uint32_t cycle_ms) {
  std::vector<double> late;
  for (uint32_t i = 1; i < n; ++i) late.push_back((t[i] - t[i - 1]) / 1000.0 - cycle_ms * 1000.0);
  std::sort(late.begin(), late.end());
  if (late.empty()) return {0, 0, 0};
  auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<size_t>(q * late.size()))]; };
  return {at(0.50), at(0.99), late.back()};
}

void report(benchmark::State& state, const char* name, const lateness& l) {
  state.counters["p50_us"] = l.p50;
  state.counters["p99_us"] = l.p99;
  state.counters["max_us"] = l.max;
  results[std::string(name) + " p50"] = l.p50;
  results[std::string(name) + " p99"] = l.p99;
  results[std::string(name) + " max"] = l.max;
}

void BM_exsys_cycle_lateness(benchmark::State& state) {
  const uint32_t n = lateness_cycles() + 1;
  for (auto _ : state) {
    for (auto& s : stamps) {
      s.ns.assign(n, 0);
      s.n = 0;
    }
    fb_types_clear();
    fb_register_all_types();
    fb_register_type(&stamp_desc);
    exsys_install_hooks();
    imgb::block t1, t10, s1, s10;
    t1.type = t10.type = fb_task_code;
    t1.id = 1;
    t1.period = 1;
    t10.id = 2;
    t10.period = 10;
    t1.data = t10.data = {imgb::u8(0)};
    s1.type = s10.type = code_stamp;
    s1.id = 3;
    s10.id = 4;
    s10.task = 1;
    imgb::image img;
    img.blocks({t1, t10, s1, s10});
    std::vector<uint8_t> bytes = img.bytes();
    if (fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) {
      state.SkipWithError("the program could not be built");
      return;
    }
    if (sys_stop_event == nullptr) event_create(&sys_stop_event, 0);
    event_reset(&sys_stop_event);
    exsys_task_def defs[exsys_max_tasks]{};
    exsys_start_tasks(exsys_build_task_defs(defs), defs);
    while (stamps[0].n.load(std::memory_order_acquire) < n || stamps[1].n.load(std::memory_order_acquire) < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event_set(&sys_stop_event);
    exsys_stop_tasks();
    event_reset(&sys_stop_event);
    exsys_reset();
    fb_reset_program();
    fb_types_clear();
  }
  const lateness l1 = summarize(stamps[0].ns, n, 1);
  const lateness l10 = summarize(stamps[1].ns, n, 10);
  report(state, "exsys 1 ms", l1);
  report(state, "exsys 10 ms", l10);
}

// The bare loop: sleep one cycle (a relative clock_nanosleep under the C++ library), note the
// time, again; the 1 ms and 10 ms loops run at the same time, as the two tasks do.
void BM_bare_sleep_lateness(benchmark::State& state) {
  const uint32_t n = lateness_cycles() + 1;
  std::vector<int64_t> t1(n), t10(n);
  for (auto _ : state) {
    auto loop = [n](std::vector<int64_t>* t, uint32_t ms) {
      for (uint32_t i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (*t)[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
      }
    };
    std::thread a(loop, &t1, 1), b(loop, &t10, 10);
    a.join();
    b.join();
  }
  report(state, "bare 1 ms", summarize(t1, n, 1));
  report(state, "bare 10 ms", summarize(t10, n, 10));
}

BENCHMARK(BM_engine_every_input_changes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_engine_nothing_changes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_exsys_cycle_lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_sleep_lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the per-block figures of the throughput runs for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("ns_per_block");
      if (it != r.counters.end()) results[r.benchmark_name()] = it->second.value * 1e9;  // s -> ns
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [](const std::string& k) {
    auto it = results.find(k);
    return it == results.end() ? -1.0 : it->second;
  };
  std::printf("\nSummary\n");
  const double every = get("BM_engine_every_input_changes"), none = get("BM_engine_nothing_changes"),
               plain = get("BM_plain_loop");
  if (every > 0 && plain > 0) {
    std::printf("  throughput, ns per block execution (%d blocks in %d chains):\n", chains * chain_length, chains);
    std::printf("    engine, every input changes : %8.2f ns  (%.1fx the plain loop)\n", every, every / plain);
    if (none > 0) std::printf("    engine, nothing changes     : %8.2f ns  (%.1fx the plain loop)\n", none, none / plain);
    std::printf("    hand-written loop on arrays : %8.2f ns\n", plain);
  }
  if (results.count("exsys 1 ms p50") || results.count("bare 1 ms p50")) {
    std::printf("  cycle lateness, us past one cycle after the previous start (%u cycles):\n", lateness_cycles());
    for (const char* name : {"exsys 1 ms", "bare 1 ms", "exsys 10 ms", "bare 10 ms"}) {
      const std::string n(name);
      if (!results.count(n + " p50")) continue;
      std::printf("    %-12s p50 %8.1f   p99 %8.1f   max %8.1f\n", name, get(n + " p50"), get(n + " p99"),
                  get(n + " max"));
    }
  }
  return 0;
}
