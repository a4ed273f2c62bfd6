// Sample-buffer blocks through the real loader: dead time and moving average. The block under
// test is top level, so its own period sizes the windows.
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

constexpr uint8_t code_dead_time = 0x18, code_mov_avg = 0x1b;

config dead_time(uint16_t delay, uint16_t period) {
  config c{code_dead_time, {imgb::u16(delay)}, {{1}}};
  c.period = period;
  return c;
}

// Runs the dead time over the samples 1, 2, 3, ... (as ints with a quality of their own) and
// checks that run k outputs sample k - lag (a zero of the int type before that).
void expect_lag(const config& cfg, int runs, int lag) {
  bench b(cfg);
  ASSERT_TRUE(b.loaded);
  for (int k = 1; k <= runs; ++k) {
    SCOPED_TRACE(testing::Message() << "run " << k);
    b.set(1, I(k, uint16_t(k % 3)));
    b.run(uint32_t(k) * 10);
    int src = k - lag;
    check(b, W(1, src >= 1 ? I(src, uint16_t(src % 3)) : I(0)));
  }
}

TEST(BufferBlocks, DeadTimeDelays) {
  struct dc {
    const char* name;
    uint16_t delay, period;
    int lag;
  };
  const std::vector<dc> cases = {
      {"delay 0 passes through", 0, 100, 0},
      {"delay shorter than the period passes through", 50, 100, 0},
      {"period 0 passes through", 300, 0, 0},
      {"N = 1 delays one run", 100, 100, 1},
      {"N = 2 delays one run", 200, 100, 1},
      {"N = 3 delays two runs", 300, 100, 2},
      {"N = 3 from integer division", 399, 100, 2},
      {"N above the cap passes through", 1366, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_lag(dead_time(c.delay, c.period), 6, c.lag);
  }
}

TEST(BufferBlocks, DeadTimeAtTheCap) {
  expect_lag(dead_time(1365, 1), 1367, 1364);
  // The buffer is taken from block memory on the first run: 1365 cells of 7 bytes.
  bench b(dead_time(1365, 1));
  ASSERT_TRUE(b.loaded);
  const uint32_t before = flex_mem_total();
  b.set(1, I(1));
  b.run(0);
  EXPECT_GE(flex_mem_total() - before, 1365u * 7u);
}

TEST(BufferBlocks, DeadTimeCarriesTypeAndQuality) {
  play(dead_time(200, 100), {{0, {{1, F(1.5f, q_local_override)}}, {W(1, F(0.0f))}},
                             {100, {{1, U(7, q_sensor_failure)}}, {W(1, F(1.5f, q_local_override))}},
                             {200, {{1, B(true)}}, {W(1, U(7, q_sensor_failure))}},
                             {300, {}, {W(1, B(true))}}});
  // Every run writes; without in 1 nothing happens.
  play({code_dead_time, {imgb::u16(0)}, {{2}}}, {{0, {{1, F(1.0f)}}, {NW(1)}, {}, {{1, true}}}});
}

config mov_avg(uint8_t mode, std::optional<float> w, uint16_t period = 100) {
  config c{code_mov_avg, cfg_byte(mode), {{1}}};
  if (w) c.params = {imgb::param_float(1, 2, 1, *w)};
  c.period = period;
  return c;
}

std::vector<step> samples(std::vector<std::pair<float, expect>> rows) {
  std::vector<step> s;
  uint32_t now = 0;
  for (auto& [x, e] : rows) {
    s.push_back({now, {{1, F(x)}}, {e}});
    now += 100;
  }
  return s;
}

TEST(BufferBlocks, MovingAverageTimelines) {
  struct mc {
    const char* name;
    config cfg;
    std::vector<step> steps;
  };
  const std::vector<mc> cases = {
      {"sliding, N = 4", mov_avg(0, 400.0f),
       samples({{1, W(1, F(1.0f))},
                {2, W(1, F(1.5f))},
                {3, W(1, F(2.0f))},
                {6, W(1, F(3.0f))},
                {10, W(1, F(5.25f))},
                {2, W(1, F(5.25f))}})},
      {"block mean, N = 4", mov_avg(1, 400.0f),
       samples({{1, NW(1)},
                {2, NW(1)},
                {3, NW(1)},
                {6, W(1, F(3.0f))},
                {4, NW(1)},
                {4, NW(1)},
                {4, NW(1)},
                {8, W(1, F(5.0f))}})},
      {"window unconfigured: N = 1, sliding", mov_avg(0, {}),
       samples({{1, W(1, F(1.0f))}, {5, W(1, F(5.0f))}})},
      {"window unconfigured: N = 1, block mean", mov_avg(1, {}),
       samples({{1, W(1, F(1.0f))}, {5, W(1, F(5.0f))}})},
      {"period 0: N = 1", mov_avg(0, 400.0f, 0), samples({{1, W(1, F(1.0f))}, {5, W(1, F(5.0f))}})},
      {"window truncates toward zero", mov_avg(0, 299.0f),
       samples({{2, W(1, F(2.0f))}, {4, W(1, F(3.0f))}, {8, W(1, F(6.0f))}})},
      {"a window above 500 periods gives 500", mov_avg(1, 1.0e7f, 1),
       [] {
         std::vector<std::pair<float, expect>> rows;
         for (int i = 0; i < 499; ++i) rows.push_back({2.0f, NW(1)});
         rows.push_back({1002.0f, W(1, F(4.0f))});
         return samples(rows);
       }()},
      {"a negative window gives 500", mov_avg(1, -400.0f, 1),
       [] {
         std::vector<std::pair<float, expect>> rows;
         for (int i = 0; i < 499; ++i) rows.push_back({0.0f, NW(1)});
         rows.push_back({500.0f, W(1, F(1.0f))});
         return samples(rows);
       }()},
      {"a window between minus one period and 0 gives 500, not 1", mov_avg(1, -50.0f),
       [] {
         std::vector<std::pair<float, expect>> rows;
         for (int i = 0; i < 499; ++i) rows.push_back({0.0f, NW(1)});
         rows.push_back({500.0f, W(1, F(1.0f))});
         return samples(rows);
       }()},
      {"a NaN window gives 1", mov_avg(0, NAN), samples({{3, W(1, F(3.0f))}, {5, W(1, F(5.0f))}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.cfg, c.steps);
  }
}

TEST(BufferBlocks, MovingAverageQualityAndWindowChanges) {
  config cfg{code_mov_avg, cfg_byte(0), {{1}, {2}}};
  cfg.period = 100;
  play(cfg, {
                {0, {{1, F(2.0f, q_sensor_failure)}, {2, F(400.0f)}}, {W(1, F(2.0f, q_sensor_failure))}},
                {100, {{1, F(4.0f)}}, {W(1, F(3.0f))}},  // only the current sample's quality
                {200, {{1, F(6.0f)}}, {W(1, F(4.0f))}},
                // A smaller window averages only the newest samples.
                {300, {{1, F(8.0f)}, {2, F(200.0f)}}, {W(1, F(7.0f))}},
                // A larger one fills up again from what it kept.
                {400, {{1, F(10.0f)}, {2, F(400.0f)}}, {W(1, F(9.0f))}},
                {500, {{1, F(12.0f)}}, {W(1, F(10.0f))}},
                {600, {{1, F(14.0f)}}, {W(1, F(11.0f))}},
                {700, {{1, F(16.0f)}}, {W(1, F(13.0f))}},
            });
  // Every run writes in the sliding mode, also without a change.
  play(mov_avg(0, 200.0f), {{0, {{1, F(2.0f)}}, {W(1, F(2.0f))}}, {100, {}, {W(1, F(2.0f))}}});
}

}  // namespace
