// Arithmetic blocks through the real loader: sum, difference, product, quotient, power, math
// function, shift and the accumulating counter.
#include <cfloat>
#include <climits>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// These codes go into config.type and select the block that the loader builds.
constexpr uint8_t code_sub = 0x04, code_sum = 0x05, code_mul = 0x06, code_div = 0x07;
constexpr uint8_t code_shift = 0x14, code_math = 0x25, code_pow = 0x28, code_accum = 0x2a;

// One evaluation: set every input link, run once (the first run), check out 1.
struct eval_case {
  const char* name;
  uint8_t code;
  // The configuration byte picks the output type: 0 bool, 1 float, 2 int, 3 uint, 4 the type of an
  // operand (the dividend for the quotient). Other values used here must give float 0 with
  // q_internal_error.
  uint8_t cfg;
  // Numbers may repeat or come out of order: {1, 1, 7} puts two links on input 1, and the sum must
  // count both.
  std::vector<uint8_t> inputs;  // destination input of each link, in link order
  std::vector<value_cell> values;
  expect out;
};

TEST(ArithBlocks, OneEvaluationTable) {
  const float inf = INFINITY;
  const std::vector<eval_case> cases = {
      {"sum int wraps at the top", code_sum, 2, {1, 2}, {I(INT_MAX), I(1)}, W(1, I(INT_MIN))},
      {"sum negative into uint clamps", code_sum, 3, {1, 2}, {I(INT_MAX), I(1)}, W(1, U(0, q_out_of_range))},
      {"sum float of mixed types", code_sum, 1, {1, 2, 3}, {F(1.5f), I(2), B(true)}, W(1, F(4.5f))},
      {"sum into bool", code_sum, 0, {1, 2}, {I(2), I(3)}, W(1, B(true))},
      {"sum into bool zero", code_sum, 0, {1, 2}, {I(1), I(-1)}, W(1, B(false))},
      {"sum config any keeps int", code_sum, 4, {1, 2}, {I(-4), I(1)}, W(1, I(-3))},
      {"sum ORs qualities",
       code_sum,
       2,
       {1, 2},
       {I(1, q_sensor_failure), I(2, q_local_override)},
       W(1, I(3, q_sensor_failure | q_local_override))},
      {"sum uint above int range clamps then wraps",
       code_sum,
       2,
       {1, 2},
       {U(0xFFFFFFFFu), I(1)},
       W(1, I(INT_MIN, q_out_of_range))},
      {"sum counts two links on one input", code_sum, 2, {1, 1, 7}, {I(1), I(2), I(4)}, W(1, I(7))},
      {"sum unknown config", code_sum, 9, {1}, {I(1)}, W(1, F(0.0f, q_internal_error))},
      {"sub int", code_sub, 2, {1, 2}, {I(5), I(7)}, W(1, I(-2))},
      {"sub int wraps at the bottom", code_sub, 2, {1, 2}, {I(INT_MIN), I(1)}, W(1, I(INT_MAX))},
      {"sub float", code_sub, 1, {1, 2}, {F(1.25f), F(0.5f, q_out_of_range)}, W(1, F(0.75f, q_out_of_range))},
      {"sub without b", code_sub, 2, {1}, {I(9)}, W(1, I(9))},
      {"sub without a", code_sub, 2, {2}, {I(9)}, W(1, I(-9))},
      {"sub unknown config", code_sub, 200, {1, 2}, {I(1), I(1)}, W(1, F(0.0f, q_internal_error))},
      {"mul int low 32 bits", code_mul, 2, {1, 2}, {I(65536), I(65536)}, W(1, I(0))},
      {"mul int negative", code_mul, 2, {1, 2, 3}, {I(-3), I(4), I(2)}, W(1, I(-24))},
      {"mul int wraps", code_mul, 2, {1, 2}, {I(INT_MAX), I(2)}, W(1, I(-2))},
      {"mul float", code_mul, 1, {1, 2}, {F(1.5f), F(-2.0f)}, W(1, F(-3.0f))},
      {"mul into uint clamps negative", code_mul, 3, {1, 2}, {I(-1), I(5)}, W(1, U(0, q_out_of_range))},
      {"div int truncates", code_div, 2, {1, 2}, {I(7), I(2)}, W(1, I(3))},
      {"div int truncates toward zero", code_div, 2, {1, 2}, {I(-7), I(2)}, W(1, I(-3))},
      {"div chain in link order", code_div, 2, {1, 2, 3}, {I(100), I(5), I(2)}, W(1, I(10))},
      {"div dividend link may come last", code_div, 2, {2, 1}, {I(4), I(100)}, W(1, I(25))},
      {"div float by zero keeps dividend",
       code_div,
       1,
       {1, 2},
       {F(1.0f), F(0.0f)},
       W(1, F(1.0f, q_out_of_range))},
      {"div float by minus zero", code_div, 1, {1, 2}, {F(3.0f), F(-0.0f)}, W(1, F(3.0f, q_out_of_range))},
      {"div partial quotient before zero",
       code_div,
       2,
       {1, 2, 3, 4},
       {I(100), I(5), I(0), I(2)},
       W(1, I(20, q_out_of_range))},
      {"div int min by minus one clamps",
       code_div,
       2,
       {1, 2},
       {I(INT_MIN), I(-1)},
       W(1, I(INT_MAX, q_out_of_range))},
      {"div uint divides unsigned", code_div, 3, {1, 2}, {U(0xFFFFFFFFu), U(2)}, W(1, U(0x7FFFFFFFu))},
      {"div uint large by large", code_div, 3, {1, 2}, {U(0x80000000u), U(0xFFFFFFFFu)}, W(1, U(0))},
      {"div any takes the dividend type", code_div, 4, {1, 2}, {F(7.0f), I(2)}, W(1, F(3.5f))},
      {"div any with int dividend", code_div, 4, {1, 2}, {I(7), F(2.9f)}, W(1, I(3))},
      {"div ORs divisor quality",
       code_div,
       2,
       {1, 2},
       {I(8, q_local_override), I(2, q_sensor_failure)},
       W(1, I(4, q_local_override | q_sensor_failure))},
      {"div float overflow passes", code_div, 1, {1, 2}, {F(FLT_MAX), F(0.5f)}, W(1, F(inf))},
      {"div unknown config", code_div, 7, {1, 2}, {I(8), I(2)}, W(1, F(0.0f, q_internal_error))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    cfg.type = c.code;
    cfg.data = cfg_byte(c.cfg);
    for (uint8_t n : c.inputs) cfg.inputs.push_back({n});
    step s{1000, {}, {c.out}};
    for (size_t j = 0; j < c.values.size(); ++j) s.set.push_back({int(j + 1), c.values[j]});
    play(cfg, {s});
  }
}

// A zero divisor ends the walk: the links after it keep their changed bits, so the block
// evaluates again in every run until the divisor is no longer 0.
TEST(ArithBlocks, DivZeroDivisorLeavesLaterLinksChanged) {
  config cfg{code_div, cfg_byte(2), ins({1, 2, 3})};
  play(cfg, {
                {10,
                 {{1, I(9)}, {2, I(0)}, {3, I(3)}},
                 {W(1, I(9, q_out_of_range))},
                 {},
                 {{1, false}, {2, false}, {3, true}}},
                {20, {}, {W(1, I(9, q_out_of_range))}, {}, {{3, true}}},
                {30, {{2, I(3)}}, {W(1, I(1))}, {}, {{3, false}}},
                {40, {}, {NW(1)}},
            });
}

TEST(ArithBlocks, EvaluationRules) {
  const std::vector<timeline_case> cases = {
      {"sum without links writes 0 once",
       {code_sum, cfg_byte(2), {}},
       {{0, {}, {W(1, I(0))}}, {100, {}, {NW(1)}}}},
      {"sum float without links", {code_sum, cfg_byte(1), {}}, {{0, {}, {W(1, F(0.0f))}}}},
      {"sum writes on the first run without change",
       {code_sum, cfg_byte(2), ins({1})},
       {{0, {}, {W(1, I(0))}}, {10, {}, {NW(1)}}, {20, {{1, I(4)}}, {W(1, I(4))}}}},
      {"mul without links never writes", {code_mul, cfg_byte(2), {}}, {{0, {}, {NW(1)}}, {10, {}, {NW(1)}}}},
      {"mul waits for a change",
       {code_mul, cfg_byte(2), ins({1, 2})},
       {{0, {}, {NW(1)}},
        {10, {{1, I(3)}}, {W(1, I(0))}},
        {20, {{2, I(5)}}, {W(1, I(15))}},
        {30, {}, {NW(1)}}}},
      {"sub on change or first run",
       {code_sub, cfg_byte(2), ins({1, 2})},
       {{0, {}, {W(1, I(0))}}, {10, {}, {NW(1)}}, {20, {{2, I(1)}}, {W(1, I(-1))}}}},
      {"div without divisor follows the dividend",
       {code_div, cfg_byte(2), ins({1})},
       {{0, {}, {NW(1)}}, {10, {{1, I(6)}}, {W(1, I(6))}}, {20, {}, {NW(1)}}}},
      {"div without dividend link never writes",
       {code_div, cfg_byte(2), ins({2})},
       {{0, {{1, I(2)}}, {NW(1)}, {}, {{1, true}}}, {10, {}, {NW(1)}, {}, {{1, true}}}}},
      {"math function runs every run and leaves the changed bit",
       {code_math, cfg_byte(0), ins({1})},
       {{0, {{1, F(3.0f)}}, {W(1, F(9.0f))}, {}, {{1, true}}}, {10, {}, {W(1, F(9.0f))}, {}, {{1, true}}}}},
      {"math function without input never writes", {code_math, cfg_byte(0), {}}, {{0, {}, {NW(1)}}}},
      {"pow waits for a change",
       {code_pow, {}, ins({1, 2})},
       {{0, {}, {NW(1)}}, {10, {{1, F(2.0f)}, {2, F(10.0f)}}, {W(1, F(1024.0f))}}, {20, {}, {NW(1)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.cfg, c.steps);
  }
}

TEST(ArithBlocks, PowTable) {
  struct pc {
    const char* name;
    value_cell base;
    // The exponent comes from the link if there is one, else from the parameter, else it is 0,
    // which makes 7 give 1. Only the quality of the base reaches the output.
    std::optional<value_cell> exponent_link;
    std::optional<float> exponent_param;
    expect out;
  };
  // A result that is not a number, such as a fractional power of -8, becomes 0 with
  // q_out_of_range. An infinite result passes unchanged and unflagged, so 0 to the power -1
  // carries nothing but the quality of its base.
  const std::vector<pc> cases = {
      {"square", F(3.0f), F(2.0f), {}, W(1, F(9.0f))},
      {"negative base, fractional exponent", F(-8.0f), F(1.0f / 3.0f), {}, W(1, F(0.0f, q_out_of_range))},
      {"zero to minus one", F(0.0f, q_sensor_failure), F(-1.0f), {}, W(1, F(INFINITY, q_sensor_failure))},
      {"exponent quality is ignored", F(2.0f), F(3.0f, q_sensor_failure), {}, W(1, F(8.0f))},
      {"exponent from parameter", F(2.0f), {}, 0.5f, WN(1, 1.41421354f, 0, 1e-6f)},
      {"link beats parameter", F(2.0f), F(2.0f), 5.0f, W(1, F(4.0f))},
      {"no exponent source", F(7.0f), {}, {}, W(1, F(1.0f))},
      {"int base converted", I(-2), F(3.0f), {}, W(1, F(-8.0f))},
      {"overflow to infinity", F(10.0f), F(50.0f), {}, W(1, F(INFINITY))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_pow, {}, ins({1})};
    step s{5, {{1, c.base}}, {c.out}};
    if (c.exponent_link) {
      // This becomes link 2 because the base already holds link 1, so the link number used in the
      // next line happens to equal the input number.
      cfg.inputs.push_back({2});
      s.set.push_back({2, *c.exponent_link});
    }
    if (c.exponent_param) cfg.params.push_back(imgb::param_float(1, 2, 1, *c.exponent_param));
    play(cfg, {s});
  }
}

TEST(ArithBlocks, PowParameterWriteReevaluates) {
  config cfg{code_pow, {}, ins({1})};
  cfg.params.push_back(imgb::param_float(1, 2, 1, 2.0f));
  play(
      cfg,
      {{0, {{1, F(3.0f)}}, {W(1, F(9.0f))}}, {10, {}, {NW(1)}}, {20, {}, {W(1, F(27.0f))}, {{1, SF(3.0f)}}}});
}

TEST(ArithBlocks, MathFunctionTable) {
  struct mc {
    // The configuration byte selects the function: 0 square, 1 square root, 2 base-10 logarithm, 3
    // natural logarithm, 4 exponential, 5 absolute value, 6 to 8 sinh, cosh and tanh, 9 to 11
    // their inverses.
    uint8_t fn;
    value_cell x;
    expect out;
  };
  const float e = 1e-6f;
  // An argument outside the domain gives 0 and adds q_out_of_range to the input quality, as for
  // the root of -1 or the inverse cosh of 0.5. Infinities pass without that flag. The unknown
  // functions 12 and 255 give a plain 0 that keeps the input quality, unlike an unknown
  // configuration of the sum or quotient, which reports q_internal_error.
  const std::vector<mc> cases = {
      {0, F(-3.0f, q_local_override), W(1, F(9.0f, q_local_override))},
      {1, F(2.0f), WN(1, 1.41421354f, 0, e)},
      {1, F(-1.0f), W(1, F(0.0f, q_out_of_range))},
      {2, F(1000.0f), WN(1, 3.0f, 0, e)},
      {2, F(0.0f), W(1, F(-INFINITY))},
      {3, F(1.0f), W(1, F(0.0f))},
      {3, F(-2.0f, q_sensor_failure), W(1, F(0.0f, q_sensor_failure | q_out_of_range))},
      {4, F(1.0f), WN(1, 2.71828175f, 0, e)},
      {4, F(100.0f), W(1, F(INFINITY))},
      {5, F(-3.5f), W(1, F(3.5f))},
      {5, F(-0.0f), W(1, F(0.0f))},
      {6, F(1.0f), WN(1, 1.17520118f, 0, e)},
      {7, F(1.0f), WN(1, 1.54308069f, 0, e)},
      {8, F(0.5f), WN(1, 0.462117165f, 0, e)},
      {9, F(1.0f), WN(1, 0.881373584f, 0, e)},
      {10, F(1.0f), W(1, F(0.0f))},
      {10, F(0.5f), W(1, F(0.0f, q_out_of_range))},
      {11, F(0.5f), WN(1, 0.549306154f, 0, e)},
      {11, F(1.0f), W(1, F(INFINITY))},
      {12, F(5.0f, q_sensor_failure), W(1, F(0.0f, q_sensor_failure))},
      {255, F(5.0f), W(1, F(0.0f))},
      {0, I(-4), W(1, F(16.0f))},
      {1, F(NAN), W(1, F(0.0f, q_out_of_range))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << int(c.fn) << " of " << describe(c.x));
    play({code_math, cfg_byte(c.fn), ins({1})}, {{0, {{1, c.x}}, {c.out}}});
  }
}

TEST(ArithBlocks, ShiftTable) {
  struct sc {
    const char* name;
    // 0 shifts left; the nonzero values used here, 1 and 7, both shift right.
    uint8_t dir;
    value_cell x;
    value_cell n;
    expect out;
  };
  // Shifting a 32-bit value by 32 or more is undefined in C++, so the counts 32 and 0xFFFFFFFF
  // check that the block handles them itself and gives 0. Float operands are cut to integers
  // before the shift: 3.9 and 2.5 become 3 << 2 = 12. A bad quality on the value travels to the
  // output, but a bad quality on the count suppresses the write.
  const std::vector<sc> cases = {
      {"right by 31", 1, U(0x80000000u), U(31), W(1, U(1))},
      {"left by 31", 0, U(1), U(31), W(1, U(0x80000000u))},
      {"right is logical", 7, U(0xFFFFFFF0u), U(4), W(1, U(0x0FFFFFFFu))},
      {"left by 0", 0, U(0x1234u, q_sensor_failure), U(0), W(1, U(0x1234u, q_sensor_failure))},
      {"left by 32 gives 0", 0, U(0xFFFFFFFFu), U(32), W(1, U(0))},
      {"right by 32 gives 0", 1, U(0xFFFFFFFFu), U(32), W(1, U(0))},
      {"left by a huge count gives 0", 0, U(1), U(0xFFFFFFFFu), W(1, U(0))},
      {"bad count quality writes nothing", 0, U(1), U(1, q_sensor_failure), NW(1)},
      {"float operands truncate", 0, F(3.9f), F(2.5f), W(1, U(12))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({code_shift, cfg_byte(c.dir), ins({1, 2})}, {{0, {{1, c.x}, {2, c.n}}, {c.out}}});
  }
}

TEST(ArithBlocks, ShiftSourcesAndRule) {
  config from_param{code_shift, cfg_byte(0), ins({1})};
  from_param.params.push_back(imgb::param_uint(1, 2, 1, 4));
  play(from_param,
       {{0, {{1, U(1)}}, {W(1, U(16))}}, {10, {}, {NW(1)}}, {20, {}, {W(1, U(32))}, {{1, SU(5)}}}});
  // Without a source for the count the block never runs.
  play({code_shift, cfg_byte(0), ins({1})}, {{0, {{1, U(1)}}, {NW(1)}, {}, {{1, true}}}});
  // A negative count read as uint clamps to 0 with q_out_of_range: bad quality, no output.
  play({code_shift, cfg_byte(0), ins({1, 2})}, {{0, {{1, U(1)}, {2, I(-1)}}, {NW(1)}}});
}

TEST(ArithBlocks, AccumulatorTimeline) {
  // in 1 value, in 2 count pulse, in 3 enable, in 4 limit.
  config cfg{code_accum, cfg_byte(1), ins({1, 2, 3, 4})};
  // Output 1 is the running sum, output 2 tells whether the sum is above the limit.
  cfg.outputs = 2;
  // The value is added on the rising edge of the count pulse, not while it stays high: 2.5 at 20,
  // nothing at 30, 5.0 at 40, which passes the limit of 4 and raises output 2. Output 1 is written
  // when the sum is reset or added to, whereas output 2 is also written in runs where some other
  // input changed. The runs at 0 and 120 change no input and write neither.
  play(cfg, {
                {0, {}, {NW(1), NW(2)}},
                {10, {{1, F(2.5f)}, {3, B(true)}, {4, F(4.0f)}}, {W(1, F(0.0f)), W(2, B(false))}},
                {20, {{2, B(true)}}, {W(1, F(2.5f)), W(2, B(false))}},
                {30, {{2, B(false)}}, {NW(1), W(2, B(false))}},
                {40, {{2, B(true)}}, {W(1, F(5.0f)), W(2, B(true))}},
                {50, {{2, B(false)}}, {NW(1), W(2, B(true))}},
                // A bad count pulse changes neither the memory nor the sum.
                {60, {{2, B(true, q_sensor_failure)}}, {NW(1), W(2, B(true))}},
                {70, {{2, B(false)}}, {NW(1), W(2, B(true))}},
                // Release of the enable keeps the sum; counting stops.
                {80, {{3, B(false)}}, {NW(1), W(2, B(true))}},
                {90, {{2, B(true)}}, {NW(1), W(2, B(true))}},
                {100, {{2, B(false)}}, {NW(1), W(2, B(true))}},
                // A new enable edge resets.
                {110, {{3, B(true)}}, {W(1, F(0.0f)), W(2, B(false))}},
                {120, {}, {NW(1), NW(2)}},
            });
}

TEST(ArithBlocks, AccumulatorEdgesInOneRun) {
  struct ac {
    const char* name;
    uint8_t cfg;
    value_cell value;
    // Without this link the sum is compared with 0, so a sum of 3 already raises output 2.
    std::optional<value_cell> limit;
    expect out1, out2;
  };
  // The comparison is strict: 7 against 6 is above, 6 against 6 is not. A NaN sum is never above
  // the limit.
  const std::vector<ac> cases = {
      {"float sum equals the value", 1, F(2.5f), {}, W(1, F(2.5f)), W(2, B(true))},
      {"int sum below limit", 2, I(INT_MIN), I(0), W(1, I(INT_MIN)), W(2, B(false))},
      {"uint above limit", 3, U(7), U(6), W(1, U(7)), W(2, B(true))},
      {"uint at limit", 3, U(6), U(6), W(1, U(6)), W(2, B(false))},
      {"value quality is not used", 2, I(3, q_sensor_failure), {}, W(1, I(3)), W(2, B(true))},
      {"NaN sum compares false", 1, F(NAN), F(0.0f), W(1, F(NAN)), W(2, B(false))},
      {"bool config adds nothing", 0, B(true), {}, W(1, B(false)), W(2, B(false))},
      {"unknown config", 9, I(3), {}, W(1, F(0.0f, q_internal_error)), W(2, B(false))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_accum, cfg_byte(c.cfg), ins({1, 2, 3})};
    cfg.outputs = 2;
    // Enable and count pulse rise in the same run. The reset has to come before the addition, or
    // output 1 would show 0 instead of the value.
    step s{0, {{1, c.value}, {2, B(true)}, {3, B(true)}}, {c.out1, c.out2}};
    if (c.limit) {
      cfg.inputs.push_back({4});
      s.set.push_back({4, *c.limit});
    }
    play(cfg, {s});
  }
}

TEST(ArithBlocks, AccumulatorWrapsSignedSum) {
  config cfg{code_accum, cfg_byte(2), ins({1, 2, 3})};
  cfg.outputs = 2;
  // The low pulse at 10 is needed to give the run at 20 a new rising edge. That run adds 1 to
  // INT_MAX, which wraps to INT_MIN; the sum is then below the default limit of 0, so output 2
  // falls back to false.
  play(cfg, {
                {0, {{1, I(INT_MAX)}, {2, B(true)}, {3, B(true)}}, {W(1, I(INT_MAX)), W(2, B(true))}},
                {10, {{2, B(false)}}, {NW(1), W(2, B(true))}},
                {20, {{1, I(1)}, {2, B(true)}}, {W(1, I(INT_MIN)), W(2, B(false))}},
            });
}

TEST(ArithBlocks, AccumulatorRequiresItsThreeInputs) {
  config cfg{code_accum, cfg_byte(1), ins({1, 2})};
  cfg.outputs = 2;
  // With no link on the enable input the block does not evaluate: it writes neither output, and
  // the links it does have stay marked as changed.
  play(cfg, {{0, {{1, F(1.0f)}, {2, B(true)}}, {NW(1), NW(2)}, {}, {{1, true}, {2, true}}}});
}

}  // namespace
