// Comparison and classification blocks through the real loader: a <= b, a >= b, the
// comparison within a tolerance and the five-band classifier.
#include <climits>
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Checks three kinds of block: two comparators that write one bool, a tolerance comparison that
// writes three, and a classifier that writes a band number. Each case gets its own bench with one
// block under test, whose inputs are fed from driver outputs and whose written cells are compared
// with the expected ones. The single-step tables cover arithmetic, type handling and quality
// flags. The timelines cover when a block writes at all and whether it takes the change bits of
// its inputs.
constexpr uint8_t code_le = 0x0f, code_ge = 0x0e, code_tol = 0x09, code_band = 0x29;

struct cmp_case {
  const char* name;
  uint8_t code;
  // c counts by its quality alone, and just for ge: with c = 123.0 the row 3.0 >= 1.0 is still
  // true.
  value_cell a, b, c;
  expect out;
};

TEST(CompareBlocks, ComparatorTable) {
  const uint16_t sf = q_sensor_failure;
  // The int row tells conversion from reinterpretation: the bits of -3 are 0xFFFFFFFD, a NaN
  // pattern as a float, which would compare false, while -3.0 <= -2.0 is true.
  const std::vector<cmp_case> cases = {
      {"le equal", code_le, F(1.0f, q_local_override), F(1.0f), F(0.0f), W(1, B(true, q_local_override))},
      {"le keeps a's quality only", code_le, F(1.0f), F(1.0f, sf), F(0.0f, q_out_of_range), W(1, B(true))},
      {"le greater", code_le, F(2.0f), F(1.0f), F(0.0f), W(1, B(false))},
      {"le NaN a", code_le, F(NAN), F(1.0f), F(0.0f), W(1, B(false))},
      {"le NaN b", code_le, F(0.0f), F(NAN), F(0.0f), W(1, B(false))},
      {"le int converted", code_le, I(-3), I(-2), F(0.0f), W(1, B(true))},
      {"ge equal", code_ge, F(1.0f), F(1.0f), F(9.0f), W(1, B(true))},
      {"ge ORs all three qualities", code_ge, F(3.0f), F(1.0f, q_out_of_range), F(123.0f, sf),
       W(1, B(true, sf | q_out_of_range))},
      {"ge less", code_ge, F(0.5f), F(1.0f), F(0.0f), W(1, B(false))},
      {"ge NaN a", code_ge, F(NAN), F(1.0f), F(0.0f), W(1, B(false))},
      {"ge infinities", code_ge, F(INFINITY), F(INFINITY), F(0.0f), W(1, B(true))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({c.code, {}, {{1}, {2}, {3}}}, {{0, {{1, c.a}, {2, c.b}, {3, c.c}}, {c.out}}});
  }
}

TEST(CompareBlocks, ComparatorSources) {
  // b and c from parameters.
  config p{code_le, {}, {{1}}};
  // Parameter 1 stands in for in 2 (b) and parameter 2 for in 3 (c), so a is the one linked input.
  p.params = {imgb::param_float(1, 2, 1, 2.0f), imgb::param_float(2, 2, 2, 0.0f)};
  // 1.0 <= 2.0 is true; at 10 nothing has changed, so nothing is written; at 20 the new value 0.5
  // in parameter 1 is enough to evaluate again, and 1.0 <= 0.5 is false.
  play(
      p,
      {{0, {{1, F(1.0f)}}, {W(1, B(true))}}, {10, {}, {NW(1)}}, {20, {}, {W(1, B(false))}, {{1, SF(0.5f)}}}});
  // A change of c alone re-evaluates.
  play({code_ge, {}, {{1}, {2}, {3}}},
       {{0, {}, {W(1, B(true))}}, {10, {}, {NW(1)}}, {20, {{3, F(5.0f)}}, {W(1, B(true))}}});
  // Without c the block never writes and clears nothing.
  play({code_le, {}, {{1}, {2}}}, {{0, {{1, F(1.0f)}, {2, F(1.0f)}}, {NW(1)}, {}, {{1, true}, {2, true}}}});
  // Without b neither.
  play({code_ge, {}, {{1}, {3}}}, {{0, {{1, F(1.0f)}}, {NW(1)}, {}, {{1, true}}}});
}

struct tol_case {
  const char* name;
  // Config byte that selects how the cells are read: 0 and 3 as unsigned, 1 as float, 2 as signed.
  // With 7 the three outputs are still written, as false.
  uint8_t t;
  value_cell a, b, tol;
  // Expected bools on outputs 1, 2 and 3. No row has more than one true; the NaN rows have none.
  bool within, above, below;
};

TEST(CompareBlocks, ToleranceTable) {
  // Signed differences wrap: INT_MAX - (-1) becomes INT_MIN, hence below. Unsigned ones must not:
  // 0 - 0xFFFFFFFF modulo 2^32 is 1, which would pass as within tolerance 1. With a = b = 5 and
  // tolerance -1, the difference 0 is both greater than -1 and less than 1, so the order of the
  // tests decides, and below wins. Infinity minus infinity is NaN, so no output is true.
  const std::vector<tol_case> cases = {
      {"int above", 2, I(10), I(7), I(2), false, true, false},
      {"int below", 2, I(7), I(10), I(2), false, false, true},
      {"int within", 2, I(8), I(7), I(2), true, false, false},
      {"int bound inclusive", 2, I(9), I(7), I(2), true, false, false},
      {"int negative tolerance: below wins", 2, I(5), I(5), I(-1), false, false, true},
      {"int difference wraps", 2, I(INT_MAX), I(-1), I(0), false, false, true},
      {"uint equal", 3, U(5), U(5), U(1), true, false, false},
      {"uint above", 3, U(5), U(3), U(1), false, true, false},
      {"uint below", 3, U(3), U(5), U(1), false, false, true},
      {"uint exact difference", 3, U(0), U(0xFFFFFFFFu), U(1), false, false, true},
      {"uint huge tolerance", 3, U(0), U(0xFFFFFFFFu), U(0xFFFFFFFFu), true, false, false},
      {"bool as unsigned", 0, B(true), B(false), B(false), false, true, false},
      {"float within", 1, F(1.0f), F(1.5f), F(0.5f), true, false, false},
      {"float above", 1, F(2.0f), F(1.5f), F(0.25f), false, true, false},
      {"float below", 1, F(-2.0f), F(1.5f), F(0.25f), false, false, true},
      {"float negative tolerance", 1, F(1.0f), F(1.0f), F(-0.5f), false, false, true},
      {"float NaN", 1, F(NAN), F(1.0f), F(1.0f), false, false, false},
      {"float NaN tolerance", 1, F(1.0f), F(1.0f), F(NAN), false, false, false},
      {"float infinities", 1, F(INFINITY), F(INFINITY), F(1.0f), false, false, false},
      {"unsupported type", 7, I(1), I(100), I(0), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_tol, cfg_byte(c.t), {{1}, {2}, {3}}};
    // The bench links outputs 1 up to this number to the sink; check fails on an output that is
    // not linked.
    cfg.outputs = 3;
    play(cfg,
         {{0, {{1, c.a}, {2, c.b}, {3, c.tol}}, {W(1, B(c.within)), W(2, B(c.above)), W(3, B(c.below))}}});
  }
}

TEST(CompareBlocks, ToleranceBadQualityFreezesAfterFirstRun) {
  config cfg{code_tol, cfg_byte(2), {{1}, {2}, {3}}};
  cfg.outputs = 3;
  // This cell is expected on the first run only. At 10 in 1 is still bad, so the outputs stay
  // untouched; at 20 both values are 5 and good, and the block computes again; from 30 on the bad
  // tolerance stops it.
  const value_cell err = B(false, q_internal_error);
  // Bad on the first run: three false outputs with q_internal_error.
  play(cfg, {{0, {{1, I(1, q_sensor_failure)}}, {W(1, err), W(2, err), W(3, err)}},
             {10, {{2, I(5)}}, {NW(1), NW(2), NW(3)}},
             {20, {{1, I(5)}}, {W(1, B(true)), W(2, B(false)), W(3, B(false))}},
             {30, {{3, I(1, q_out_of_range)}}, {NW(1), NW(2), NW(3)}},
             {40, {}, {NW(1), NW(2), NW(3)}}});
  // Tolerance from the parameter; a missing tolerance never writes.
  config p{code_tol, cfg_byte(3), {{1}, {2}}};
  p.outputs = 3;
  // Parameter 1 supplies the tolerance 2, and 4 - 2 = 2 lies on the inclusive bound.
  p.params = {imgb::param_uint(1, 2, 1, 2)};
  play(p, {{0, {{1, U(4)}, {2, U(2)}}, {W(1, B(true)), W(2, B(false)), W(3, B(false))}}});
  config none{code_tol, cfg_byte(3), {{1}, {2}}};
  none.outputs = 3;
  // The change bit of input link 1 is still set after the run, so the block gives up before it
  // takes its inputs.
  play(none, {{0, {{1, U(4)}}, {NW(1), NW(2), NW(3)}, {}, {{1, true}}}});
}

// Packs the bounds as consecutive float fields: ten values make five pairs, one per band.
std::vector<imgb::field> bands(std::initializer_list<float> bounds) {
  std::vector<imgb::field> v;
  for (float f : bounds) v.push_back(imgb::f32(f));
  return v;
}

TEST(CompareBlocks, BandTable) {
  // The pairs are 0-10, 20-30, 30-40, 40-50 and 50-60. 15 lies in the one gap and gets the next
  // band, 2, flagged as a sensor failure; 30 belongs to bands 2 and 3 and gets 2.
  const auto asc = bands({0, 10, 20, 30, 30, 40, 40, 50, 50, 60});
  const auto desc = bands({100, 90, 90, 80, 80, 70, 70, 60, 60, 50});
  // 3.5 lies inside the third pair, 3-4, yet band 0 is expected: an equal first pair marks the
  // whole block as unconfigured.
  const auto unset = bands({0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  const uint16_t sf = q_sensor_failure;
  struct bc {
    const char* name;
    std::vector<imgb::field> data;
    value_cell x;
    expect out;
  };
  const std::vector<bc> cases = {
      {"inside band 1", asc, F(10.0f, q_local_override), W(1, U(1, q_local_override))},
      {"gap before band 2", asc, F(15.0f), W(1, U(2, sf))},
      {"touching bands: the first wins", asc, F(30.0f), W(1, U(2))},
      {"before band 1", asc, F(-1.0f), W(1, U(1, sf))},
      {"past band 5", asc, F(70.0f), W(1, U(5, sf))},
      {"inside band 5", asc, I(55), W(1, U(5))},
      {"NaN", asc, F(NAN), W(1, U(5, sf))},
      {"descending band 1", desc, F(95.0f), W(1, U(1))},
      {"descending above band 1", desc, F(105.0f), W(1, U(1, sf))},
      {"descending band 3", desc, F(75.0f), W(1, U(3))},
      {"descending past band 5", desc, F(10.0f), W(1, U(5, sf))},
      {"unconfigured", unset, F(3.5f), W(1, U(0, sf))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({code_band, c.data, {{1}}}, {{0, {{1, c.x}}, {c.out}}});
  }
}

TEST(CompareBlocks, BandRuleAndShortRecord) {
  const auto asc = bands({0, 10, 20, 30, 30, 40, 40, 50, 50, 60});
  // On change only: nothing on the first run without a change.
  play({code_band, asc, {{1}}}, {{0, {}, {NW(1)}}, {10, {{1, F(5.0f)}}, {W(1, U(1))}}, {20, {}, {NW(1)}}});
  // A record without all ten bounds creates no block.
  config cut{code_band, asc, {{1}}};
  // Ten floats need 40 bytes, so 39 cuts the last bound short by one byte. The data itself stays
  // complete.
  cut.size = 6 + 39;
  // Uses the bench directly because play asserts that the block under test exists.
  bench b(cut);
  EXPECT_TRUE(b.dut == nullptr);
}

}  // namespace
