// Selection and voting blocks through the real loader: multiplexer, switch, variable with
// write-back, passive block, minimum/maximum and average of sixteen, and the voters.
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Covers blocks that choose, route, retain or vote on values. Most tests turn a table row into a
// config and one step for play, with links and driver cells matched by position. The write-back
// tests work on the bench directly, since they must inspect the stored parameter or the dirty flag
// as well as the outputs. Timelines cover what a single run cannot show: silence without a change,
// first-run behaviour and values kept from earlier runs.
constexpr uint8_t code_mux = 0x17, code_demux = 0x22, code_move = 0x0b, code_passive = 0x15;
constexpr uint8_t code_minmax = 0x23, code_avg = 0x24, code_vote_tol = 0x31, code_vote = 0x26;

// Selector inputs sit five above their values: 6 selects 1, 7 selects 2 and 10 selects 5. Output 1
// is the chosen cell with its type and quality intact, and output 2 is the pair number, or 0 when
// no usable pair is active. In the row {2, 6} the active selector belongs to input 1, which has no
// link, so the result is the same error as with no selector at all.
TEST(SelectBlocks, MuxTable) {
  struct mc {
    const char* name;
    std::vector<uint8_t> inputs;
    std::vector<value_cell> values;
    expect out1, out2;
  };
  // The last row works because the selector is tested by its bits: -0.0 compares equal to zero as
  // a float but is stored as 0x80000000, which is not zero.
  const std::vector<mc> cases = {
      {"first active pair wins, cell unconverted",
       {1, 2, 6, 7},
       {I(11, q_sensor_failure), F(2.5f), B(true), B(true)},
       W(1, I(11, q_sensor_failure)),
       W(2, U(1))},
      {"second pair",
       {1, 2, 6, 7},
       {I(11), F(2.5f), B(false), U(3, q_sensor_failure)},
       W(1, F(2.5f)),
       W(2, U(2))},
      {"no active selector",
       {1, 2, 6, 7},
       {I(11), F(2.5f), B(false), B(false)},
       W(1, B(false, q_internal_error)),
       W(2, U(0))},
      {"selector without its value", {2, 6}, {I(4), B(true)}, W(1, B(false, q_internal_error)), W(2, U(0))},
      {"raw test: float -0.0 selects", {5, 10}, {U(99), F(-0.0f)}, W(1, U(99)), W(2, U(5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_mux, {}, {}};
    // The default of one output would leave the pair number unlinked and so impossible to observe.
    cfg.outputs = 2;
    for (uint8_t n : c.inputs) cfg.inputs.push_back({n});
    step s{0, {}, {c.out1, c.out2}};
    for (size_t j = 0; j < c.values.size(); ++j) s.set.push_back({int(j + 1), c.values[j]});
    play(cfg, {s});
  }
  // Driver output 2 feeds input 6 here, so setting {2, true} below activates the selector of pair
  // 1.
  config cfg{code_mux, {}, ins({1, 6})};
  cfg.outputs = 2;
  // The first run writes even without a change, and the run at 20 selects in 1, which still holds
  // its initial false.
  play(cfg, {{0, {}, {W(1, B(false, q_internal_error)), W(2, U(0))}},
             {10, {}, {NW(1), NW(2)}},
             {20, {{2, B(true)}}, {W(1, B(false)), W(2, U(1))}, {}, {{2, false}}}});
}

// A true selector sends the value to output 1 and a false one to output 2. The side not chosen
// gets a zero of the value's own type with quality 0, and output 3 tells which side was used. At
// 20 the selector is false and bad, yet it still switches, and its quality reaches no output.
TEST(SelectBlocks, DemuxTimeline) {
  config with{code_demux, {}, ins({1, 2})};
  with.outputs = 3;
  play(with, {{0,
               {{1, F(4.5f, q_local_override)}, {2, B(true)}},
               {W(1, F(4.5f, q_local_override)), W(2, F(0.0f)), W(3, U(1))}},
              {10, {}, {NW(1), NW(2), NW(3)}},
              {20,
               {{2, B(false, q_sensor_failure)}},
               {W(1, F(0.0f)), W(2, F(4.5f, q_local_override)), W(3, U(2))}}});
  // With no selector link the value goes to output 1, just as with a true selector.
  config without{code_demux, {}, ins({1})};
  without.outputs = 3;
  play(without, {{0, {{1, I(-7)}}, {W(1, I(-7)), W(2, I(0)), W(3, U(1))}}});
  // The only link goes to the selector, so there is no value to route: nothing is written and the
  // changed bit stays set.
  config no_x{code_demux, {}, ins({2})};
  no_x.outputs = 3;
  play(no_x, {{0, {{1, B(true)}}, {NW(1), NW(2), NW(3)}, {}, {{1, true}}}});
}

// The first type data byte is the output type and the second turns write-back on, so the int
// parameter 5 comes out as float 5.0. A parameter write counts as a change and is passed on once,
// which is why 7 appears at 20 and nothing follows at 30.
TEST(SelectBlocks, MoveWithoutLinkPassesTuningWrites) {
  config cfg{code_move, {imgb::u8(vt_float), imgb::u8(1)}, {}};
  cfg.params = {imgb::param_int(1, 2, 1, 5)};
  play(cfg, {{0, {}, {W(1, F(5.0f))}},
             {10, {}, {NW(1)}},
             {20, {}, {W(1, F(7.0f))}, {{1, SI(7)}}},
             {30, {}, {NW(1)}}});
  // A tuning write before the first run is seen by the first run and again by the second:
  // the first run clears no changed bit.
  play(cfg, {{0, {}, {W(1, F(7.0f))}, {{1, SI(7)}}}, {10, {}, {W(1, F(7.0f))}}, {20, {}, {NW(1)}}});
  // No parameter and no link: nothing ever.
  play({code_move, {imgb::u8(vt_int), imgb::u8(0)}, {}}, {{0, {}, {NW(1)}}, {10, {}, {NW(1)}}});
}

TEST(SelectBlocks, MoveWritesGoodLinkedValueBackIntoImage) {
  config cfg{code_move, {imgb::u8(vt_int), imgb::u8(1)}, ins({1})};
  cfg.params = {imgb::param_int(1, 2, 1, 5)};
  bench b(cfg);
  ASSERT_TRUE(b.loaded);
  // The dirty flag is global and may still be set from earlier work, so it is cleared first;
  // otherwise the later check for 1 would prove nothing.
  cfg_set_dirty(0);
  b.set(1, I(9));
  b.run(0);  // first run: the parameter, in 1 not read
  check(b, W(1, I(5)));
  // The changed bit has to survive the first run, because it is what makes the next run pick up
  // the 9 that has been waiting on the link.
  EXPECT_TRUE(b.in_changed(1));
  b.run(10);
  check(b, W(1, I(9)));
  // Reads the image rather than an output, to prove that the linked 9 replaced the configured 5 in
  // storage.
  auto sv = b.param_in_image(1);
  ASSERT_TRUE(sv.has_value());
  EXPECT_EQ(sv->type, vt_int);
  EXPECT_EQ(sv->value, 9u);
  EXPECT_EQ(cfg_get_dirty(), 1);
  // The write-back does not come out again as a tuning write.
  b.run(20);
  check(b, NW(1));
  // A bad value is passed on but not retained.
  cfg_set_dirty(0);
  // The quality makes this value bad: it still reaches the output, but the image must keep 9 and
  // the dirty flag must stay clear.
  b.set(1, I(12, q_sensor_failure));
  b.run(30);
  check(b, W(1, I(12, q_sensor_failure)));
  EXPECT_EQ(b.param_in_image(1)->value, 9u);
  EXPECT_EQ(cfg_get_dirty(), 0);
  // While linked, a tuning write is not passed on.
  b.param(1, SI(33));
  b.run(40);
  check(b, NW(1));
}

// retained is the parameter expected in the image after the second run. It keeps its own type, so
// int 9 is stored as 9.0 in a float parameter, while a vt_any parameter takes over the type of the
// value. What counts is the converted result: -2.0 as uint becomes 0 with q_out_of_range, so it is
// bad and the stored 1 survives.
TEST(SelectBlocks, MoveWriteBackTable) {
  struct mv {
    const char* name;
    uint8_t t;
    uint8_t write_back;
    imgb::param p;
    value_cell x;
    expect out;
    stored_value retained;
  };
  const std::vector<mv> cases = {
      {"write-back off", vt_int, 0, imgb::param_int(1, 2, 1, 5), I(9), W(1, I(9)), SI(5)},
      {"float parameter keeps its type", vt_int, 1, imgb::param_float(1, 2, 1, 1.5f), I(9), W(1, I(9)),
       SF(9.0f)},
      {"any parameter takes the value's type",
       vt_float,
       1,
       {1, 2, 1, vt_any, 0},
       I(3),
       W(1, F(3.0f)),
       SF(3.0f)},
      {"output type converts", vt_uint, 1, imgb::param_uint(1, 2, 1, 1), F(-2.0f), W(1, U(0, q_out_of_range)),
       SU(1)},
      {"unknown output type", 9, 1, imgb::param_int(1, 2, 1, 5), I(9), W(1, F(0.0f, q_internal_error)),
       SI(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_move, {imgb::u8(c.t), imgb::u8(c.write_back)}, ins({1})};
    cfg.params = {c.p};
    bench b(cfg);
    ASSERT_TRUE(b.loaded);
    // The first run uses the parameter and does not read in 1, so x is set only afterwards and the
    // run at 10 is the one checked.
    b.run(0);
    b.set(1, c.x);
    b.run(10);
    check(b, c.out);
    auto sv = b.param_in_image(1);
    ASSERT_TRUE(sv.has_value());
    // Type and raw bits are compared separately, so 9 stored as an int could not pass for 9.0f.
    EXPECT_EQ(sv->type, c.retained.type);
    EXPECT_EQ(sv->value, c.retained.value);
  }
}

// With no parameter to give out, the first run writes nothing and leaves the changed bit set, so
// the waiting 4 comes out at 10 without a new change.
TEST(SelectBlocks, MoveLinkWithoutParameter) {
  play({code_move, {imgb::u8(vt_int), imgb::u8(1)}, ins({1})}, {{0, {{1, I(4)}}, {NW(1)}, {}, {{1, true}}},
                                                                {10, {}, {W(1, I(4))}},
                                                                {20, {}, {NW(1)}},
                                                                {30, {{1, I(6)}}, {W(1, I(6))}}});
}

TEST(SelectBlocks, PassiveDoesNothing) {
  play({code_passive, {}, ins({1})}, {{0, {{1, I(3)}}, {NW(1)}, {}, {{1, true}}}});
}

// Input 1 is the mask and inputs 2 to 17 are the values, input n belonging to mask bit n - 2. In
// the min/max rows sel is 1 for maximum and 0 for minimum; the average rows do not use it.
struct sixteen_case {
  const char* name;
  uint8_t code;
  uint8_t t, sel;
  std::vector<uint8_t> inputs;
  std::vector<value_cell> values;
  expect out1, out2;
};

// Mask 3 takes inputs 2 and 3, so the maximum of 5 and 9 is 9 and the -1 on input 4 plays no part.
// Mask 5 takes inputs 2 and 4, so the average is (1 + 2) / 2 = 1.5, and only the qualities of
// taken inputs are ORed. Without a mask link all linked values take part and output 2 is 0, the
// same number a mask of 0 gives, though that one takes nothing.
TEST(SelectBlocks, SixteenInputTable) {
  const uint16_t sf = q_sensor_failure;
  const std::vector<sixteen_case> cases = {
      {"max int with mask 3",
       code_minmax,
       vt_int,
       1,
       {1, 2, 3, 4},
       {U(3), I(5), I(9), I(-1)},
       W(1, I(9)),
       W(2, U(3))},
      {"min int unmasked", code_minmax, vt_int, 0, {2, 3, 4}, {I(5), I(9), I(-1)}, W(1, I(-1)), W(2, U(0))},
      {"min uint", code_minmax, vt_uint, 0, {2, 3}, {U(0xFFFFFFFFu), U(7)}, W(1, U(7)), W(2, U(0))},
      {"max float ORs every taken quality",
       code_minmax,
       vt_float,
       1,
       {2, 3},
       {F(1.0f, sf), F(2.0f, q_local_override)},
       W(1, F(2.0f, sf | q_local_override)),
       W(2, U(0))},
      {"NaN never replaces", code_minmax, vt_float, 0, {2, 3}, {F(1.0f), F(NAN)}, W(1, F(1.0f)), W(2, U(0))},
      {"a first NaN stays", code_minmax, vt_float, 1, {2, 3}, {F(NAN), F(5.0f)}, W(1, F(NAN)), W(2, U(0))},
      {"inputs above 17 and 0 take no part",
       code_minmax,
       vt_int,
       1,
       {0, 18, 17},
       {I(100), I(100), I(1)},
       W(1, I(1)),
       W(2, U(0))},
      {"input 17 is bit 15",
       code_minmax,
       vt_int,
       1,
       {1, 17, 2},
       {U(0x8000), I(4), I(50)},
       W(1, I(4)),
       W(2, U(0x8000))},
      {"everything masked out", code_minmax, vt_int, 1, {1, 2}, {U(0), I(4)}, W(1, I(0)), W(2, U(0))},
      {"mask uses the low 16 bits",
       code_minmax,
       vt_int,
       1,
       {1, 2, 3},
       {U(0x10002), I(4), I(5)},
       W(1, I(5)),
       W(2, U(2))},
      {"unsupported type", code_minmax, vt_bool, 1, {2}, {I(4)}, W(1, F(0.0f, q_internal_error)), NW(2)},
      {"average", code_avg, 0, 0, {2, 3}, {F(1.0f), F(2.0f)}, W(1, F(1.5f)), W(2, U(0))},
      {"average with mask and qualities",
       code_avg,
       0,
       0,
       {1, 2, 3, 4},
       {U(5), I(1), F(100.0f), F(2.0f, sf)},
       W(1, F(1.5f, sf)),
       W(2, U(5))},
      {"average of nothing", code_avg, 0, 0, {1, 2}, {U(0), F(3.0f)}, W(1, F(0.0f)), W(2, U(0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type data differs in length: the average gets one byte, min/max a type byte followed by
    // the selection byte.
    config cfg{c.code,
               c.code == code_avg ? cfg_byte(c.t) : std::vector<imgb::field>{imgb::u8(c.t), imgb::u8(c.sel)},
               {}};
    cfg.outputs = 2;
    for (uint8_t n : c.inputs) cfg.inputs.push_back({n});
    step s{0, {}, {c.out1, c.out2}};
    for (size_t j = 0; j < c.values.size(); ++j) s.set.push_back({int(j + 1), c.values[j]});
    play(cfg, {s});
  }
}

TEST(SelectBlocks, SixteenInputMaskKeepsLastGood) {
  config cfg{code_minmax, {imgb::u8(vt_int), imgb::u8(1)}, ins({1, 2, 3})};
  cfg.outputs = 2;
  // At 20 the bad mask 2 is ignored and mask 1 still picks the 3 on input 2; once 2 arrives good
  // at 30, the 8 on input 3 is picked.
  play(cfg, {
                {0, {}, {NW(1), NW(2)}},  // on change only
                {10, {{1, U(1)}, {2, I(3)}, {3, I(8)}}, {W(1, I(3)), W(2, U(1))}},
                // A bad mask keeps the last good one.
                {20, {{1, U(2, q_sensor_failure)}}, {W(1, I(3)), W(2, U(1))}},
                {30, {{1, U(2)}}, {W(1, I(8)), W(2, U(2))}},
                {40, {}, {NW(1), NW(2)}},
            });
  // Bad from the start: the mask is 0.
  config avg{code_avg, cfg_byte(0), ins({1, 2})};
  avg.outputs = 2;
  // There is no earlier good mask to fall back on, so nothing is taken and the average is 0 rather
  // than 4.
  play(avg, {{0, {{1, U(1, q_sensor_failure)}, {2, F(4.0f)}}, {W(1, F(0.0f)), W(2, U(0))}}});
}

// Two good values agree when their difference is strictly below the tolerance: 1.0 and 1.5 differ
// by exactly 0.5 and fail. The result is the lower-numbered member of the pair, converted to
// float. Without agreement output 2 turns false and output 1 is not written at all, so it keeps
// what it held.
TEST(SelectBlocks, VoterWithToleranceTable) {
  struct vc {
    const char* name;
    value_cell x1, x2, x3;
    // The tolerance comes either from parameter 1 or from a link on input 4. A row with neither
    // expects no agreement, even for three equal values.
    std::optional<float> tol_param;
    std::optional<value_cell> tol_link;
    std::vector<expect> out;
  };
  const uint16_t sf = q_sensor_failure;
  const std::vector<vc> cases = {
      {"pair 1-2", F(10.0f), F(10.4f), F(20.0f), 0.5f, {}, {W(1, F(10.0f)), W(2, B(true))}},
      {"pair 2-3 gives x2", F(20.0f), F(10.0f), F(10.2f), 0.5f, {}, {W(1, F(10.0f)), W(2, B(true))}},
      {"pair 1-3", F(7.0f), F(0.0f), F(7.25f), 0.5f, {}, {W(1, F(7.0f)), W(2, B(true))}},
      {"difference equal to tolerance does not agree",
       F(1.0f),
       F(1.5f),
       F(9.0f),
       0.5f,
       {},
       {NW(1), W(2, B(false))}},
      {"bad member does not agree", F(1.0f, sf), F(1.0f), F(9.0f), 0.5f, {}, {NW(1), W(2, B(false))}},
      {"tolerance quality is ignored",
       F(1.0f),
       F(1.0f),
       F(9.0f),
       {},
       F(0.5f, sf),
       {W(1, F(1.0f)), W(2, B(true))}},
      {"no tolerance: nothing agrees", F(1.0f), F(1.0f), F(1.0f), {}, {}, {NW(1), W(2, B(false))}},
      {"NaN never agrees", F(NAN), F(NAN), F(2.0f), 1.0f, {}, {NW(1), W(2, B(false))}},
      {"ints converted", I(3), I(4), I(100), 2.0f, {}, {W(1, F(3.0f)), W(2, B(true))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_vote_tol, {}, ins({1, 2, 3})};
    cfg.outputs = 2;
    step s{0, {{1, c.x1}, {2, c.x2}, {3, c.x3}}, c.out};
    if (c.tol_param) cfg.params = {imgb::param_float(1, 2, 1, *c.tol_param)};
    if (c.tol_link) {
      // This becomes the fourth link after ins({1, 2, 3}), so driver output 4 is the one that
      // feeds it.
      cfg.inputs.push_back({4});
      s.set.push_back({4, *c.tol_link});
    }
    play(cfg, {s});
  }
}

// No tolerance or conversion applies here: int 5 and float 5.0 differ, so the first row agrees
// only through inputs 1 and 3. The winning cell comes out with its own type.
TEST(SelectBlocks, ExactVoterTable) {
  struct vc {
    const char* name;
    value_cell x1, x2, x3;
    std::vector<expect> out;
  };
  const std::vector<vc> cases = {
      {"int and float do not agree", I(5), F(5.0f), I(5), {W(1, I(5)), W(2, B(true))}},
      {"pair 2-3", I(5), F(5.0f), F(5.0f), {W(1, F(5.0f)), W(2, B(true))}},
      {"bad quality does not agree", U(1, q_local_override), U(1), U(2), {NW(1), W(2, B(false))}},
      {"no pair", U(1), U(2), U(3), {NW(1), W(2, B(false))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_vote, {}, ins({1, 2, 3})};
    cfg.outputs = 2;
    play(cfg, {{0, {{1, c.x1}, {2, c.x2}, {3, c.x3}}, c.out}});
  }
  // On change only, and all three links are required.
  config cfg{code_vote, {}, ins({1, 2, 3})};
  cfg.outputs = 2;
  // Setting only in 2 to true leaves in 1 and in 3 at their initial false, and those two form the
  // agreeing pair.
  play(cfg, {{0, {}, {NW(1), NW(2)}}, {10, {{2, B(true)}}, {W(1, B(false)), W(2, B(true))}}});
  config two{code_vote, {}, ins({1, 2})};
  two.outputs = 2;
  // With in 3 unlinked even two equal values give no vote, and both changed bits stay set.
  play(two, {{0, {{1, B(true)}, {2, B(true)}}, {NW(1), NW(2)}, {}, {{1, true}, {2, true}}}});
}

}  // namespace
