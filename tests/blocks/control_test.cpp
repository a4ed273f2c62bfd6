// Continuous control blocks through the real loader, over timelines with an explicit clock:
// first-order lag, differentiator with lag, lead-lag and integrator. The block under test has
// a period of 100 ms, its first time step. Values are chosen so that the single-precision
// steps are exact where the test compares bits.
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Drives four blocks that carry their output, and some also the previous x, from one run to the
// next. Each step gives the clock value for one run, and the block takes its time step from the
// previous run, or from its period on the first one. The expected numbers therefore chain:
// changing one clock value or input shifts every later value of that timeline. Separate tests
// cover the plain update rule, the run and hold inputs, and results that are not finite.
constexpr uint8_t code_pt1 = 0x1f, code_dt1 = 0x20, code_lead_lag = 0x21, code_integ = 0x1d;

// x on in 1 (driver output 1), run on in 2 (driver output 2), hold on in 3 (driver output 3).
config control(uint8_t code, std::vector<imgb::param> params, bool modes = false) {
  config c{code, {}, {{1}}};
  // Without these links the blocks simply run, which the update timelines rely on.
  if (modes) {
    c.inputs.push_back({2});
    // The differentiator has no hold input; its in 3 is the gain K, so a hold link there would
    // overwrite the gain.
    if (code != code_dt1) c.inputs.push_back({3});
  }
  c.params = std::move(params);
  // The first run has no earlier clock value, so this period is its time step: with T = 400 the
  // first ratio is 0.25.
  c.period = 100;
  return c;
}

// Gain in parameter 1 and time constant in milliseconds in parameter 2. The integrator is set up
// differently, with its limits in 1 and 2 and T in 3.
std::vector<imgb::param> k_t(float k, uint32_t t) {
  return {imgb::param_float(1, 2, 1, k), imgb::param_uint(2, 2, 2, t)};
}

TEST(ControlBlocks, UpdateTimelines) {
  // Allowance for values such as 1.8 and 1.62 that have no exact binary form; the other rows
  // compare bits.
  const float e = 1e-5f;
  // With r = dt / T, pt1 adds (K x - y) r: K x = 8 gives 2, then 2 + 6 / 4 = 3.5, then 3.5 + 4.5 /
  // 2 = 5.75. A pause of 5000 ms limits r to 2 and gives 2 + 12 = 14. The integrator adds x r
  // without that limit and keeps the clamped value: from 2.5, not 3, a step of -10 gives -7.5. MIN
  // is applied before MAX, so MAX wins when they cross. Lead-lag moves towards the previous x, so
  // with K = 0 its first output is 0.
  play_all({
      {"pt1 steps",
       control(code_pt1, k_t(2.0f, 400)),
       {{1000, {{1, F(4.0f, q_local_override)}}, {W(1, F(2.0f, q_local_override))}},
        {1100, {}, {W(1, F(3.5f, q_local_override))}},
        {1300, {}, {W(1, F(5.75f, q_local_override))}}}},
      {"pt1 first run with T equal to the period gives K x",
       control(code_pt1, k_t(1.5f, 100)),
       {{0, {{1, F(4.0f)}}, {W(1, F(6.0f))}}}},
      {"pt1 overshoots for a step between T and 2 T, as the explicit step says",
       control(code_pt1, k_t(2.0f, 400)),
       {{1000, {{1, F(4.0f)}}, {W(1, F(2.0f))}}, {1600, {}, {W(1, F(11.0f))}}}},
      {"pt1 step ratio is limited to 2 after a long pause",
       control(code_pt1, k_t(2.0f, 400)),
       {{1000, {{1, F(4.0f)}}, {W(1, F(2.0f))}}, {6000, {}, {W(1, F(14.0f))}}, {6100, {}, {W(1, F(12.5f))}}}},
      {"pt1 step across the wrap of the clock",
       control(code_pt1, k_t(2.0f, 400)),
       {{0xFFFFFFA0u, {{1, F(4.0f)}}, {W(1, F(2.0f))}}, {0x00000005u, {}, {W(1, F(3.5f))}}}},
      {"integrator steps and limits",
       control(code_integ, {imgb::param_float(1, 2, 1, -10.0f), imgb::param_float(2, 2, 2, 2.5f),
                            imgb::param_uint(3, 2, 3, 400)}),
       {{0, {{1, F(4.0f)}}, {W(1, F(1.0f))}},
        {100, {}, {W(1, F(2.0f))}},
        {200, {}, {W(1, F(2.5f))}},
        {300, {{1, F(-40.0f)}}, {W(1, F(-7.5f))}},
        {400, {}, {W(1, F(-10.0f))}}}},
      {"integrator is not step-limited",
       control(code_integ, {imgb::param_float(1, 2, 1, -100.0f), imgb::param_float(2, 2, 2, 100.0f),
                            imgb::param_uint(3, 2, 3, 100)}),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}}, {1000, {}, {W(1, F(11.0f))}}}},
      {"integrator without limits stays 0",
       control(code_integ, {imgb::param_uint(3, 2, 3, 100)}),
       {{0, {{1, F(5.0f)}}, {W(1, F(0.0f))}}, {100, {}, {W(1, F(0.0f))}}}},
      {"integrator with MIN above MAX gives MAX",
       control(code_integ, {imgb::param_float(1, 2, 1, 3.0f), imgb::param_float(2, 2, 2, 1.0f),
                            imgb::param_uint(3, 2, 3, 100)}),
       {{0, {{1, F(-5.0f)}}, {W(1, F(1.0f))}}}},
      {"dt1 first run gives 1000 K x / T, then decays",
       control(code_dt1, k_t(0.5f, 1000)),
       {{0, {{1, F(4.0f)}}, {W(1, F(2.0f))}},
        {100, {}, {WN(1, 1.8f, 0, e)}},
        {200, {}, {WN(1, 1.62f, 0, e)}}}},
      {"dt1 step of 1.5 T is taken as it is",
       control(code_dt1, k_t(0.5f, 1000)),
       {{0, {{1, F(4.0f)}}, {W(1, F(2.0f))}}, {1500, {}, {W(1, F(-1.0f))}}}},
      {"dt1 step is limited to twice the time constant",
       control(code_dt1, k_t(0.5f, 1000)),
       {{0, {{1, F(4.0f)}}, {W(1, F(2.0f))}}, {5000, {}, {W(1, F(-2.0f))}}}},
      {"lead-lag with K = 0 lags the previous x",
       control(code_lead_lag, k_t(0.0f, 400)),
       {{0, {{1, F(4.0f)}}, {W(1, F(0.0f))}}, {100, {}, {W(1, F(1.0f))}}, {200, {}, {W(1, F(1.75f))}}}},
      {"lead-lag lead term",
       control(code_lead_lag, k_t(1.0f, 1000)),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}},
        {100, {}, {W(1, F(1.0f))}},
        {200, {{1, F(3.0f)}}, {WN(1, 3.0f, 0, e)}}}},
      {"lead-lag step ratio of 1.5 is taken as it is",
       control(code_lead_lag, k_t(0.0f, 400)),
       {{0, {{1, F(4.0f)}}, {W(1, F(0.0f))}}, {600, {}, {W(1, F(6.0f))}}}},
      {"lead-lag step ratio is limited to 2",
       control(code_lead_lag, k_t(0.0f, 400)),
       {{0, {{1, F(4.0f)}}, {W(1, F(0.0f))}}, {10000, {}, {W(1, F(8.0f))}}}},
      {"T without a source writes q_internal_error and keeps the state",
       control(code_pt1, {imgb::param_float(1, 2, 1, 1.0f)}),
       {{0, {{1, F(4.0f)}}, {W(1, F(0.0f, q_internal_error))}},
        {100, {}, {W(1, F(0.0f, q_internal_error))}}}},
      {"output quality is x's, not K's or T's",
       [] {
         // K comes from in 4 and T from in 5, fed by driver outputs 2 and 3. T equals the 100 ms
         // period, so y = K x = 4 at once, and neither bad quality shows in the output.
         config c{code_pt1, {}, {{1}, {4}, {5}}};
         c.period = 100;
         return c;
       }(),
       {{0, {{1, F(4.0f)}, {2, F(1.0f, q_sensor_failure)}, {3, U(100, q_out_of_range)}}, {W(1, F(4.0f))}}}},
  });
}

TEST(ControlBlocks, ModeTimelines) {
  const uint16_t sf = q_sensor_failure;
  // Time is taken even in runs that write nothing. After the hold, 1.75 + 2.25 / 4 = 2.3125 counts
  // only the 100 ms since the silent run at 200; 200 ms would give 2.875. After the bad run input
  // at 1000 the next step is again 100 ms and gives 1.75, where 1100 ms would hit the limit and
  // give 7. Run going from false to true starts from zero, unless hold is true at that moment:
  // then the block goes on from the stopped value.
  play_all({
      {"run false on the first run: stopped, nothing written",
       control(code_pt1, k_t(1.0f, 100), true),
       {{0, {{1, F(4.0f)}, {2, B(false)}}, {NW(1)}}, {100, {{2, B(true)}}, {W(1, F(4.0f))}}}},
      {"hold: the run that holds still updates, then nothing; release resumes without reset",
       control(code_pt1, k_t(1.0f, 400), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(1.0f))}},
        {100, {{3, B(true)}}, {W(1, F(1.75f))}},
        {200, {}, {NW(1)}},
        {300, {{3, B(false)}}, {W(1, F(2.3125f))}}}},
      {"run false: one last update, then nothing; run true again resets",
       control(code_pt1, k_t(1.0f, 400), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(1.0f))}},
        {100, {{2, B(false)}}, {W(1, F(1.75f))}},
        {200, {}, {NW(1)}},
        {300, {{2, B(true)}}, {W(1, F(1.0f))}}}},
      {"stopped, then run and hold, then hold false: runs on from the stopped y",
       control(code_pt1, k_t(1.0f, 400), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(1.0f))}},
        {100, {{2, B(false)}}, {W(1, F(1.75f))}},
        {200, {{2, B(true)}, {3, B(true)}}, {NW(1)}},
        {300, {{3, B(false)}}, {W(1, F(2.3125f))}}}},
      {"a bad run input: no output, no mode change, but the time is taken",
       control(code_pt1, k_t(1.0f, 400), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(1.0f))}},
        {1000, {{2, B(false, sf)}}, {NW(1)}},
        {1100, {{2, B(true)}}, {W(1, F(1.75f))}}}},
      {"a bad hold input: no output either",
       control(code_integ,
               {imgb::param_float(1, 2, 1, -100.0f), imgb::param_float(2, 2, 2, 100.0f),
                imgb::param_uint(3, 2, 3, 100)},
               true),
       {{0, {{1, F(1.0f)}, {2, B(true)}}, {W(1, F(1.0f))}},
        {100, {{3, B(false, sf)}}, {NW(1)}},
        {200, {{3, B(false)}}, {W(1, F(2.0f))}}}},
      {"lead-lag reset clears the previous x",
       control(code_lead_lag, k_t(0.0f, 400), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(0.0f))}},
        {100, {{2, B(false)}}, {W(1, F(1.0f))}},
        {200, {{2, B(true)}}, {W(1, F(0.0f))}}}},
      {"dt1: run false updates once, run true resets x_prev and y",
       control(code_dt1, k_t(0.5f, 1000), true),
       {{0, {{1, F(4.0f)}, {2, B(true)}}, {W(1, F(2.0f))}},
        {100, {{2, B(false)}}, {WN(1, 1.8f, 0, 1e-5f)}},
        {200, {}, {NW(1)}},
        {300, {{2, B(true)}}, {W(1, F(2.0f))}}}},
      {"dt1 takes K from in 3 before its parameter",
       [] {
         config c = control(code_dt1, k_t(0.5f, 1000), true);
         // The link must win over the parameter: K = 1.0 gives 1000 * 1 * 4 / 1000 = 4, while the
         // parameter's 0.5 would give 2. The bad quality of K is not passed on.
         c.inputs.push_back({3});
         return c;
       }(),
       {{0, {{1, F(4.0f)}, {2, B(true)}, {3, F(1.0f, sf)}}, {W(1, F(4.0f))}}}},
      {"without in 1 nothing happens",
       [] {
         // The single link goes to the run input, so driver output 1 carries a bool here and x has
         // no source. Its change bit must survive the run.
         config c{code_pt1, {}, {{2}}};
         c.params = k_t(1.0f, 100);
         return c;
       }(),
       {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}}},
  });
}

TEST(ControlBlocks, NonFiniteResultIsOutOfRangeAndNotKept) {
  // The bad result is written but the old state stays: after the NaN, pt1 goes on from 2 to 3.5
  // with a 100 ms step, so the time of the failed run is used up. The integrator's limits are
  // infinite so that clamping cannot hide the infinity. In the lead-lag row 1000 K / T overflows;
  // had +infinity been kept as the state, the second step would give NaN instead of -infinity.
  play_all({
      {"pt1 with a NaN x",
       control(code_pt1, k_t(2.0f, 400)),
       {{0, {{1, F(4.0f)}}, {W(1, F(2.0f))}},
        {100, {{1, F(NAN)}}, {W(1, F(NAN, q_out_of_range))}},
        {200, {{1, F(4.0f)}}, {W(1, F(3.5f))}}}},
      {"integrator with an infinite x",
       control(code_integ, {imgb::param_float(1, 2, 1, -INFINITY), imgb::param_float(2, 2, 2, INFINITY),
                            imgb::param_uint(3, 2, 3, 100)}),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}},
        {100, {{1, F(INFINITY)}}, {W(1, F(INFINITY, q_out_of_range))}},
        {200, {{1, F(1.0f)}}, {W(1, F(2.0f))}}}},
      {"lead-lag with a huge gain",
       control(code_lead_lag, k_t(3.0e38f, 1)),
       {{0, {{1, F(1.0f)}}, {W(1, F(INFINITY, q_out_of_range))}},
        {1, {{1, F(-1.0f)}}, {W(1, F(-INFINITY, q_out_of_range))}}}},
  });
}

}  // namespace
