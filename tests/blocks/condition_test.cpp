// Signal conditioning blocks through the real loader: deadband, characteristic curve and
// sample and hold.
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Runs three stateful or table-driven blocks through timelines in which each step sets some driver
// outputs, runs the block once and checks what it wrote. Small builders make the configs, so a
// timeline shows just the values that matter. Values set in one step stay in place for the later
// ones, and so does the block's state, so the steps of a timeline depend on their order. An
// expectation of no write is as important here as a value, since deadband and hold are defined by
// when they stay silent.
constexpr uint8_t code_deadband = 0x30, code_curve = 0x2b, code_hold = 0x1a;

// An empty b leaves the block with no band source at all, which is a different case from a band of
// 0.0 in a parameter.
config deadband(std::optional<float> b) {
  config c{code_deadband, {}, {{1}}};
  if (b) c.params = {imgb::param_float(1, 2, 1, *b)};
  return c;
}

TEST(ConditionBlocks, DeadbandTimelines) {
  const uint16_t sf = q_sensor_failure;
  // The reference is the last value written, not the last one seen: after 11.0 passes, 10.5 is
  // only 0.5 away and is held back, while 10.0 is exactly 1.0 away and passes. Lowering the band
  // from 5 to 1 releases the waiting 12.0, and the band's bad quality does not reach the output. A
  // NaN distance never reaches the band, so a NaN kept as the reference needs its own handling, or
  // the 2.0 after it would be blocked too.
  play_all({
      {"band 1 around the last value, bounds included",
       deadband(1.0f),
       {{0, {{1, F(10.0f)}}, {W(1, F(10.0f))}},
        {10, {{1, F(10.5f)}}, {NW(1)}},
        {20, {{1, F(11.0f)}}, {W(1, F(11.0f))}},
        {30, {{1, F(10.5f)}}, {NW(1)}},
        {40, {{1, F(10.0f)}}, {W(1, F(10.0f))}},
        {50, {{1, F(9.0f, sf)}}, {W(1, F(9.0f, sf))}}}},
      {"the first run always passes x",
       deadband(100.0f),
       {{0, {{1, F(3.0f)}}, {W(1, F(3.0f))}}, {10, {}, {NW(1)}}}},
      {"without a band every change passes",
       deadband({}),
       {{0, {}, {W(1, F(0.0f))}},
        {10, {{1, F(0.25f)}}, {W(1, F(0.25f))}},
        {20, {{1, I(1)}}, {W(1, F(1.0f))}}}},
      {"a negative band passes every change",
       deadband(-5.0f),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}}, {10, {{1, F(1.5f)}}, {W(1, F(1.5f))}}}},
      {"a change of the band alone can pass x",
       {code_deadband, {}, {{1}, {2}}},
       {{0, {{1, F(10.0f)}, {2, F(5.0f)}}, {W(1, F(10.0f))}},
        {10, {{1, F(12.0f)}}, {NW(1)}},
        {20, {{2, F(1.0f, sf)}}, {W(1, F(12.0f))}}}},
      {"a NaN x is not passed after the first run",
       deadband(1.0f),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}},
        {10, {{1, F(NAN)}}, {NW(1)}},
        {20, {{1, F(5.0f)}}, {W(1, F(5.0f))}}}},
      {"a NaN passed on the first run does not block the block for good",
       deadband(1.0f),
       {{0, {{1, F(NAN)}}, {W(1, F(NAN))}},
        {10, {{1, F(2.0f)}}, {W(1, F(2.0f))}},
        {20, {{1, F(2.5f)}}, {NW(1)}}}},
      {"without in 1 nothing happens",
       {code_deadband, {}, {{2}}},
       {{0, {{1, F(1.0f)}}, {NW(1)}, {}, {{1, true}}}}},
  });
}

// Points (0,0), (10,100), (20,50) on parameters 1 to 6, the rest unconfigured.
config curve3() {
  config c{code_curve, {}, {{1}}};
  // Coordinates alternate x, y, so parameters 1 and 2 are the first point, 3 and 4 the second, 5
  // and 6 the third.
  const float pts[6] = {0, 0, 10, 100, 20, 50};
  for (uint8_t i = 0; i < 6; ++i)
    c.params.push_back(imgb::param_float(uint16_t(i + 1), 2, uint8_t(i + 1), pts[i]));
  return c;
}

TEST(ConditionBlocks, CurveTable) {
  struct cc {
    const char* name;
    value_cell x;
    expect out;
  };
  // 5.0 is halfway to (10,100) and gives 50; 15.0 gives 100 - 50 * 0.5 = 75; int 12 gives 100 - 50
  // * 0.2 = 90. Outside the points the curve is flat: -3.0 gives 0, not the -30 of an extended
  // first segment.
  const std::vector<cc> cases = {
      {"first segment", F(5.0f), W(1, F(50.0f))},
      {"second segment", F(15.0f, q_local_override), W(1, F(75.0f, q_local_override))},
      {"at a point", F(10.0f), W(1, F(100.0f))},
      {"an unconfigured point ends the curve", F(25.0f), W(1, F(50.0f))},
      {"below the first point", F(-3.0f), W(1, F(0.0f))},
      {"NaN gives y0", F(NAN), W(1, F(0.0f))},
      {"int x converted", I(12), W(1, F(90.0f))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(curve3(), {{0, {{1, c.x}}, {c.out}}});
  }
}

TEST(ConditionBlocks, CurveSourcesAndRule) {
  // No output before something changes.
  play(curve3(), {{0, {}, {NW(1)}}, {10, {{1, F(5.0f)}}, {W(1, F(50.0f))}}, {20, {}, {NW(1)}}});
  // A coordinate change alone re-evaluates; a coordinate link beats its parameter.
  config linked = curve3();
  // This is the second entry, so driver output 2 feeds in 5. Input n + 1 stands before parameter
  // n.
  linked.inputs.push_back({5});  // y1 on in 5 (parameter 4 stands behind it)
  // With y1 = 200 from the link, x = 5 gives 100, where the parameter's 100 would give 50. At 10
  // only y1 changes, to 20, and the result follows to 10.
  play(linked,
       {{0, {{1, F(5.0f)}, {2, F(200.0f)}}, {W(1, F(100.0f))}}, {10, {{2, F(20.0f)}}, {W(1, F(10.0f))}}});
  // No coordinate sources at all: y0 = 0.0 in every evaluation.
  play({code_curve, {}, {{1}}},
       {{0, {{1, F(7.0f)}}, {W(1, F(0.0f))}}, {10, {{1, F(-7.0f)}}, {W(1, F(0.0f))}}});
  // Equal x coordinates never divide by zero: (0,0), (10,5), (10,9), (20,9).
  config steps{code_curve, {}, {{1}}};
  const float pts[8] = {0, 0, 10, 5, 10, 9, 20, 9};
  for (uint8_t i = 0; i < 8; ++i)
    steps.params.push_back(imgb::param_float(uint16_t(i + 1), 2, uint8_t(i + 1), pts[i]));
  // x = 10 is still covered by the first segment, so the first of the two points at 10 decides and
  // gives 5. 15 lies on the flat segment from (10,9) to (20,9).
  play(steps, {{0, {{1, F(10.0f)}}, {W(1, F(5.0f))}}, {10, {{1, F(15.0f)}}, {W(1, F(9.0f))}}});
  // Infinite coordinates make the interpolation no number: zero with q_internal_error.
  config inf{code_curve, {}, {{1}}};
  // The segment runs from minus to plus infinity, so the position of x in it is infinity /
  // infinity, a NaN.
  inf.params = {imgb::param_float(1, 2, 1, -INFINITY), imgb::param_float(2, 2, 2, 0.0f),
                imgb::param_float(3, 2, 3, INFINITY), imgb::param_float(4, 2, 4, 1.0f)};
  play(inf, {{0, {{1, F(1.0f)}}, {W(1, F(0.0f, q_internal_error))}}});
}

// x is on in 1 and the control on in 2. Mode 0 samples on a rising edge, mode 1 tracks while the
// control is false, and 2 stands for an unsupported value.
config hold(uint8_t mode) { return {code_hold, cfg_byte(mode), {{1}, {2}}}; }

TEST(ConditionBlocks, SampleHoldTimelines) {
  const uint16_t sf = q_sensor_failure;
  // In edge mode a bad control leaves the remembered level alone: the bad false at 20 does not
  // re-arm, so the true at 30 is no edge. The good false at 40 arms, the bad true at 50 is passed
  // over, and the true at 60 samples 5. Track mode does obey a bad true. When x changes from int
  // to uint while held, the value 5 and its quality stay and the type follows x.
  play_all({
      {"edge mode: a rising edge samples once; later x changes rewrite the held value",
       hold(0),
       {{0, {{1, F(1.0f)}}, {W(1, F(0.0f))}},
        {10, {{2, B(true)}}, {W(1, F(1.0f))}},
        {20, {{1, F(2.0f)}}, {W(1, F(1.0f))}},
        {30, {{2, B(false)}}, {NW(1)}},
        {40, {{1, F(3.0f, q_local_override)}}, {W(1, F(1.0f))}},
        {50, {{2, B(true)}}, {W(1, F(3.0f, q_local_override))}},
        {60, {}, {NW(1)}}}},
      {"edge mode: a bad true control neither samples nor arms",
       hold(0),
       {{0, {{2, B(true)}}, {NW(1)}},
        {10, {{1, I(5)}}, {W(1, I(0))}},
        {20, {{2, B(false, sf)}}, {NW(1)}},
        {30, {{2, B(true)}}, {NW(1)}},
        {40, {{2, B(false)}}, {NW(1)}},
        {50, {{2, B(true, sf)}}, {NW(1)}},
        {60, {{2, B(true)}}, {W(1, I(5))}}}},
      {"track mode: false tracks, true freezes, false passes the current x at once",
       hold(1),
       {{0, {{1, F(1.0f)}}, {W(1, F(1.0f))}},
        {10, {{1, F(2.0f)}}, {W(1, F(2.0f))}},
        {20, {{2, B(true)}}, {W(1, F(2.0f))}},
        {30, {{1, F(3.0f)}}, {W(1, F(2.0f))}},
        {40, {{2, B(false)}}, {W(1, F(3.0f))}},
        {50, {{1, F(4.0f)}}, {W(1, F(4.0f))}}}},
      {"track mode: a bad true control still holds",
       hold(1),
       {{0, {{1, U(7)}}, {W(1, U(7))}},
        {10, {{2, B(true, sf)}}, {W(1, U(7))}},
        {20, {{1, U(8)}}, {W(1, U(7))}}}},
      {"track mode: true on the first run holds without a sample",
       hold(1),
       {{0, {{1, F(9.0f)}, {2, B(true)}}, {W(1, F(0.0f))}}, {10, {{1, F(8.0f)}}, {W(1, F(0.0f))}}}},
      {"the held cell takes x's current type",
       hold(1),
       {{0, {{1, I(5, sf)}}, {W(1, I(5, sf))}},
        {10, {{2, B(true)}}, {W(1, I(5, sf))}},
        {20, {{1, U(1)}}, {W(1, U(5, sf))}}}},
      {"other config values: nothing, ever",
       hold(2),
       {{0, {{1, F(1.0f)}, {2, B(true)}}, {NW(1)}}, {10, {{2, B(false)}}, {NW(1)}}}},
      {"both links are required",
       {code_hold, cfg_byte(1), {{1}}},
       {{0, {{1, F(1.0f)}}, {NW(1)}, {}, {{1, true}}}}},
  });
}

}  // namespace
