// Engine benchmarks: loading a large program, one pass over its instances, link writes.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "tools/image_builder.h"

namespace {

// A chain of summing blocks (type data: float working type) behind a passive source block,
// each fed by the one before it, with a parameter on every block.
std::vector<uint8_t> chain_image(uint16_t n) {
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
  for (size_t at = 0; at < blocks.size(); at += 2000) {
    img.blocks(std::vector<imgb::block>(blocks.begin() + at, blocks.begin() + std::min(blocks.size(), at + 2000)));
  }
  for (size_t at = 0; at < links.size(); at += 4000) {
    img.links(std::vector<imgb::link>(links.begin() + at, links.begin() + std::min(links.size(), at + 4000)));
  }
  for (size_t at = 0; at < params.size(); at += 4000) {
    img.params(std::vector<imgb::param>(params.begin() + at, params.begin() + std::min(params.size(), at + 4000)));
  }
  return img.bytes();
}

void register_once() {
  static bool done = [] {
    fb_register_all_types();
    return true;
  }();
  (void)done;
}

void BM_LoadProgram(benchmark::State& state) {
  register_once();
  std::vector<uint8_t> img = chain_image(static_cast<uint16_t>(state.range(0)));
  for (auto _ : state) {
    if (fb_load_program(img.data(), static_cast<uint32_t>(img.size())) != 0) state.SkipWithError("load failed");
  }
  fb_reset_program();
}
BENCHMARK(BM_LoadProgram)->Arg(1000)->Arg(20000);

void BM_CyclePass(benchmark::State& state) {
  register_once();
  std::vector<uint8_t> img = chain_image(static_cast<uint16_t>(state.range(0)));
  if (fb_load_program(img.data(), static_cast<uint32_t>(img.size())) != 0) {
    state.SkipWithError("load failed");
    return;
  }
  const fb_instance_table* t = fb_get_instance_capacity();
  uint32_t now = 0;
  float x = 0.0f;
  for (auto _ : state) {
    now += 10;
    x += 1.0f;
    fb_write_float(t->entries[0], 1, x, 0);  // the change runs down the chain
    for (uint32_t i = 0; i < t->created; ++i) {
      if (fb_is_due(now, t->entries[i])) fb_exec_instance(t->entries[i], now);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * t->created);
  fb_reset_program();
}
BENCHMARK(BM_CyclePass)->Arg(1000)->Arg(10000);

void BM_WriteLink(benchmark::State& state) {
  fb_link link{};
  uint32_t v = 0;
  for (auto _ : state) {
    const value_cell c{vt_uint, 0, ++v};
    fb_write_link(&link, &c);
    benchmark::DoNotOptimize(fb_link_take_changed(&link));
  }
}
BENCHMARK(BM_WriteLink);

}  // namespace

BENCHMARK_MAIN();
