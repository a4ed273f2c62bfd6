// Task benchmarks: the cycle lateness of a 1 ms and a 10 ms ExSys task on their own threads,
// next to a bare sleep loop of the same cycles (the throughput of a task pass is measured by
// engine_bench). A summary table follows Google Benchmark's own output.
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

#include "engine/exsys_testing.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/task_block.h"
#include "platform/thread.h"
#include "tools/image_builder.h"

namespace {

// Two benchmarks run a 1 ms and a 10 ms cycle side by side, once as engine tasks and once as
// sleeping threads, and collect one time stamp per cycle. The stamps become percentiles of the
// interval error, which go to the benchmark counters and into this map. After the benchmarks have
// run, main reads the map by keys such as "exsys 1 ms p50" to print the table.
std::map<std::string, double> results;  // lateness figures

// ---- cycle lateness -------------------------------------------------------------------------

using steady = std::chrono::steady_clock;

uint32_t lateness_cycles() {
  const char* env = std::getenv("MORVANE_BENCH_CYCLES");
  const long n = env ? std::strtol(env, nullptr, 10) : 0;
  // A missing, non-numeric or below 10 setting gives 2000 cycles.
  return n >= 10 ? static_cast<uint32_t>(n) : 2000u;
}

// A block that notes when its task's pass reached it.
struct stamp_log {
  // Sized before the tasks start, so it never reallocates while a task writes to it.
  std::vector<int64_t> ns;
  std::atomic<uint32_t> n{0};
};
// Indexed by the block's task number: 0 is the 1 ms task, 1 the 10 ms task.
stamp_log stamps[2];
constexpr uint8_t code_stamp = 0x5A;
struct stamp_inst {
  fb_instance hdr;
};
fb_pool stamp_pool{code_stamp, sizeof(stamp_inst), 1, 0};
void stamp_exec(fb_instance* inst, uint32_t) {
  stamp_log& log = stamps[inst->task];
  // Relaxed is enough here: during a run only the one stamp block of this task writes the counter.
  const uint32_t i = log.n.load(std::memory_order_relaxed);
  // A full log ignores further passes, as the 1 ms task keeps running until the 10 ms task has its
  // stamps too.
  if (i < log.ns.size()) {
    log.ns[i] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
    // Published after the stamp is stored, so a thread that acquires the count also sees the
    // entries below it.
    log.n.store(i + 1, std::memory_order_release);
  }
}
const fb_type_desc stamp_desc = {
    code_stamp,
    stamp_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&stamp_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&stamp_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&stamp_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

struct lateness {
  double p50, p99, max;  // microseconds past one cycle after the previous start
};

// Stamps 1,050,000 ns apart in a 1 ms cycle give 1050 - 1000 = 50 us. A pass that follows a late
// one may come early and give a negative value.
lateness summarize(const std::vector<int64_t>& t, uint32_t n, uint32_t cycle_ms) {
  std::vector<double> late;
  for (uint32_t i = 1; i < n; ++i) late.push_back((t[i] - t[i - 1]) / 1000.0 - cycle_ms * 1000.0);
  std::sort(late.begin(), late.end());
  if (late.empty()) return {0, 0, 0};
  // Picks an existing sample without interpolation: of 2000 values, q = 0.50 takes index 1000. The
  // min keeps the index inside the vector.
  auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<size_t>(q * late.size()))]; };
  return {at(0.50), at(0.99), late.back()};
}

void report(benchmark::State& state, const char* name, const lateness& l) {
  state.counters["p50_us"] = l.p50;
  state.counters["p99_us"] = l.p99;
  state.counters["max_us"] = l.max;
  // The name and suffix form the key that main looks up, so both places must change together.
  results[std::string(name) + " p50"] = l.p50;
  results[std::string(name) + " p99"] = l.p99;
  results[std::string(name) + " max"] = l.max;
}

void BM_exsys_cycle_lateness(benchmark::State& state) {
  // One stamp more than cycles, since 2001 stamps enclose 2000 intervals.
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
    // The event outlives an iteration, so it is created once and reset before the tasks start.
    if (sys_stop_event == nullptr) event_create(&sys_stop_event, 0);
    event_reset(&sys_stop_event);
    exsys_task_def defs[exsys_max_tasks]{};
    exsys_start_tasks(exsys_build_task_defs(defs), defs);
    // The 10 ms task decides the length of this wait: 2001 stamps take about 20 s.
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
        // The sleep is relative and starts after the previous stamp, so an overshoot is not made
        // up in the next cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (*t)[i] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
      }
    };
    std::thread a(loop, &t1, 1), b(loop, &t10, 10);
    a.join();
    b.join();
  }
  report(state, "bare 1 ms", summarize(t1, n, 1));
  report(state, "bare 10 ms", summarize(t10, n, 10));
}

// One iteration already gathers all cycles. Real time is reported because the calling thread
// mostly sleeps.
BENCHMARK(BM_exsys_cycle_lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bare_sleep_lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto get = [](const std::string& k) {
    auto it = results.find(k);
    // -1 marks a figure that was never recorded.
    return it == results.end() ? -1.0 : it->second;
  };
  std::printf("\nSummary\n");
  if (results.count("exsys 1 ms p50") || results.count("bare 1 ms p50")) {
    std::printf("  cycle lateness, us past one cycle after the previous start (%u cycles):\n",
                lateness_cycles());
    for (const char* name : {"exsys 1 ms", "bare 1 ms", "exsys 10 ms", "bare 10 ms"}) {
      const std::string n(name);
      // A benchmark that was filtered out or failed to load its program leaves no row.
      if (!results.count(n + " p50")) continue;
      std::printf("    %-12s p50 %8.1f   p99 %8.1f   max %8.1f\n", name, get(n + " p50"), get(n + " p99"),
                  get(n + " max"));
    }
  }
  return 0;
}
