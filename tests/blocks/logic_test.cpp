// Logic blocks through the real loader: AND, OR, XOR, the latch, bit split and bit pack.
#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Checks bitwise gates, a latch and the word/bit conversions by writing driver cells, running the
// block and comparing its outputs. Each table row gets a bench of its own and a single run at time
// 0, so no state leaks between rows. Timelines play several steps on one bench, where driver cells
// and block state carry over from step to step. The bit split cases drive the bench directly,
// because they check 32 outputs after each run.
constexpr uint8_t code_and = 0x0c, code_or = 0x0d, code_xor = 0x2c;
constexpr uint8_t code_rs = 0x10, code_split = 0x1e, code_pack = 0x11;

// inputs[j] is the input number that link j goes to, and values[j] is the cell written to the
// driver output feeding that link. The two lists are matched by position, so a value without an
// entry in inputs would have no link to travel on. t becomes the block's config byte: the rows use
// 0 for bool and 3 for 32-bit words.
struct bit_case {
  const char* name;
  uint8_t code;
  uint8_t t;
  std::vector<uint8_t> inputs;
  std::vector<value_cell> values;
  expect out;
};

// A good decisive input settles the result alone and the other qualities are dropped: true, good
// false, bad true gives false with quality 0. With no good decisive input the qualities are ORed,
// so true and bad false gives a bad false. XOR expects quality 0 for true and bad true, yet keeps
// the bad quality when both inputs are false. Words combine bit by bit, as in 0xF0 XOR 0x3C =
// 0xCC.
TEST(LogicBlocks, BitwiseTable) {
  const uint16_t sf = q_sensor_failure;
  const std::vector<bit_case> cases = {
      {"and: a bad zero is not decisive", code_and, 0, {1, 2}, {B(true), B(false, sf)}, W(1, B(false, sf))},
      {"and: a good zero is decisive",
       code_and,
       0,
       {1, 2, 3},
       {B(true), B(false), B(true, sf)},
       W(1, B(false))},
      {"and: all true ORs qualities",
       code_and,
       0,
       {1, 2},
       {B(true, q_local_override), B(true, sf)},
       W(1, B(true, q_local_override | sf))},
      {"and: words", code_and, 3, {1, 2}, {U(0xF0), U(0x3C)}, W(1, U(0x30))},
      {"and: in 1 alone", code_and, 3, {1}, {U(0xABCD)}, W(1, U(0xABCD))},
      {"and: good zero in 1 is decisive", code_and, 0, {1, 2}, {B(false), B(true, sf)}, W(1, B(false))},
      {"and: float 0.5 is not decisive and converts to true",
       code_and,
       0,
       {1, 2},
       {B(true, sf), F(0.5f)},
       W(1, B(true, sf))},
      {"and: float 0.5 as a word is 0", code_and, 3, {1, 2}, {U(0xFF, sf), F(0.5f)}, W(1, U(0, sf))},
      {"and: a bool value other than 1 counts as true",
       code_and,
       0,
       {1, 2},
       {C(vt_bool, 0, 2), B(true)},
       W(1, B(true))},
      {"or: a bool value other than 1 counts as true",
       code_or,
       0,
       {1, 2},
       {C(vt_bool, 0, 2), B(false)},
       W(1, B(true))},
      {"or: a good true is decisive", code_or, 0, {1, 2}, {B(true), B(false, sf)}, W(1, B(true))},
      {"or: all false ORs qualities",
       code_or,
       0,
       {1, 2},
       {B(false, sf), B(false, q_out_of_range)},
       W(1, B(false, sf | q_out_of_range))},
      {"or: words", code_or, 3, {1, 2, 3}, {U(0xF0), U(0x0C), U(0x01)}, W(1, U(0xFD))},
      {"or: float 0.5 is decisive", code_or, 0, {1, 2}, {B(false, sf), F(0.5f)}, W(1, B(true))},
      {"xor: the stated quality rule", code_xor, 0, {1, 2}, {B(true), B(true, sf)}, W(1, B(false))},
      {"xor: words", code_xor, 3, {1, 2}, {U(0xF0), U(0x3C)}, W(1, U(0xCC))},
      {"xor: three inputs", code_xor, 0, {1, 2, 3}, {B(true), B(true), B(true)}, W(1, B(true))},
      {"xor: all false ORs qualities", code_xor, 0, {1, 2}, {B(false, sf), B(false)}, W(1, B(false, sf))},
      {"second link on input 1 is not combined", code_and, 3, {1, 1}, {U(0xFF), U(0x0F)}, W(1, U(0xFF))},
      {"and: unsupported config", code_and, 5, {1, 2}, {B(true), B(true)}, W(1, B(false, q_internal_error))},
      {"or: config int is unsupported", code_or, 2, {1}, {B(true)}, W(1, B(false, q_internal_error))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{c.code, cfg_byte(c.t), {}};
    // Links are added in row order, since driver output j+1 feeds the j-th entry whatever input
    // number it names. That lets a row skip input numbers or repeat one, as {1, 1} does.
    for (uint8_t n : c.inputs) cfg.inputs.push_back({n});
    step s{0, {}, {c.out}};
    // Driver outputs count from 1 while the value list counts from 0, hence j + 1.
    for (size_t j = 0; j < c.values.size(); ++j) s.set.push_back({int(j + 1), c.values[j]});
    play(cfg, {s});
  }
}

// Link initialisers read {input number, options, mask}, so {1, 1, 0} inverts and {1, 0,
// q_sensor_failure} only masks. Step initialisers read now, set, expected, params, in_changed; the
// empty braces hold the place of unused lists and must stay for the later ones to land in the
// right member.
TEST(LogicBlocks, BitwiseRules) {
  // On change or first run.
  play({code_or, cfg_byte(0), {{1}, {2}}}, {{0, {}, {W(1, B(false))}},
                                            {10, {}, {NW(1)}},
                                            {20, {{2, B(true)}}, {W(1, B(true))}, {}, {{2, false}}}});
  // Without in 1 nothing happens, and no changed bit is cleared.
  play({code_and, cfg_byte(0), {{2}}}, {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}});
  // An unsupported config writes in every run and clears no changed bit.
  play({code_xor, cfg_byte(9), {{1}}},
       {{0, {{1, B(true)}}, {W(1, B(false, q_internal_error))}, {}, {{1, true}}},
        {10, {}, {W(1, B(false, q_internal_error))}, {}, {{1, true}}}});
  // Inverted link: the destination sees true before the source ever writes.
  play({code_and, cfg_byte(0), {{1, 1, 0}, {2}}}, {{0, {{2, B(true)}}, {W(1, B(true))}}});
  // A masked quality bit does not reach the block.
  play({code_and, cfg_byte(0), {{1, 0, q_sensor_failure}, {2}}},
       {{0,
         {{1, B(true, q_sensor_failure | q_out_of_range)}, {2, B(true)}},
         {W(1, B(true, q_out_of_range))}}});
}

// A step lists only the driver cells it changes; the others keep their earlier value. At 40 the
// reset is still true from 30, so setting in 1 cannot raise the output. At 70 the set is true but
// the bad reset from 50 freezes the latch, and once the reset turns good and false at 80 that same
// set takes effect.
TEST(LogicBlocks, LatchTimeline) {
  const uint16_t sf = q_sensor_failure;
  // The type data is empty because this block is configured by its two links alone: in 1 sets and
  // in 2 resets.
  play({code_rs, {}, {{1}, {2}}},
       {
           {0, {}, {W(1, B(false))}},
           {10, {{1, B(true)}}, {W(1, B(true))}},
           {20, {{1, B(false)}}, {W(1, B(true))}},  // every run, keeps the state
           {30, {{2, B(true)}}, {W(1, B(false))}},
           {40, {{1, B(true)}}, {W(1, B(false))}},       // reset dominates
           {50, {{2, B(false, sf)}}, {W(1, B(false))}},  // bad reset freezes
           {60, {{1, B(false)}}, {W(1, B(false))}},
           {70, {{1, B(true)}}, {W(1, B(false))}},
           {80, {{2, B(false)}}, {W(1, B(true))}},
           {90, {{2, B(true, sf)}}, {W(1, B(true))}},  // bad true reset: no reset
           {100, {{1, B(true, sf)}, {2, B(false)}}, {W(1, B(true))}},
           {110, {{2, B(true)}}, {W(1, B(false))}},
           {120, {{1, B(true, sf)}, {2, B(false)}}, {W(1, B(false))}},  // bad set does not set
       });
  // Both inputs are required.
  play({code_rs, {}, {{1}}}, {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}});
}

TEST(LogicBlocks, BitSplit) {
  {
    config cfg{code_split, {}, {{1}}};
    // Only outputs linked to the sink can be observed and the default is one, so all 32 have to be
    // requested.
    cfg.outputs = 32;
    bench b(cfg);
    ASSERT_TRUE(b.loaded);
    // 5 is binary 101, so bits 0 and 2 are set and outputs 1 and 3 become true.
    b.set(1, U(5, q_local_override));
    b.run(0);
    // The input's quality is expected on every output, including the 30 that are false.
    for (uint8_t k = 1; k <= 32; ++k) check(b, W(k, B(k == 1 || k == 3, q_local_override)));
    b.run(10);
    // The input has not changed since the run at 0, so no output may be written again.
    for (uint8_t k = 1; k <= 32; ++k) check(b, NW(k));
    // Only bit 31 is set, which is output 32; this also proves that the top bit is not lost to a
    // signed conversion.
    b.set(1, U(0x80000000u));
    b.run(20);
    for (uint8_t k = 1; k <= 32; ++k) check(b, W(k, B(k == 32)));
  }
  {
    // Without a link: 32 false outputs with q_internal_error, once.
    config cfg{code_split, {}, {}};
    cfg.outputs = 32;
    bench b(cfg);
    ASSERT_TRUE(b.loaded);
    b.run(0);
    for (uint8_t k = 1; k <= 32; ++k) check(b, W(k, B(false, q_internal_error)));
    // The second run shows that the error is written on the first run only and not repeated.
    b.run(10);
    for (uint8_t k = 1; k <= 32; ++k) check(b, NW(k));
  }
  {
    // The link's own quality is used; the clamp of a negative int adds nothing.
    config cfg{code_split, {}, {{1}}};
    cfg.outputs = 2;
    // -1 has all bits set, so true outputs here would mean the raw bits were used. The expected
    // false outputs follow from clamping to 0, and q_out_of_range stays clear although the value
    // was clamped.
    play(cfg, {{0,
                {{1, I(-1, q_sensor_failure)}},
                {W(1, B(false, q_sensor_failure)), W(2, B(false, q_sensor_failure))}}});
  }
}

// Input n supplies bit n - 1: true on 1 and 3 gives 1 + 4 = 5, and true on 4 gives 8. A false
// input adds no bit, but its quality is still ORed in.
TEST(LogicBlocks, BitPackTable) {
  struct pc {
    const char* name;
    std::vector<uint8_t> inputs;
    std::vector<value_cell> values;
    expect out;
  };
  const std::vector<pc> cases = {
      {"inputs 1 and 3", {1, 2, 3}, {B(true), B(false), B(true)}, W(1, U(5))},
      {"input 32", {32}, {B(true)}, W(1, U(0x80000000u))},
      {"qualities ORed",
       {1, 2},
       {B(true, q_sensor_failure), B(false, q_out_of_range)},
       W(1, U(1, q_sensor_failure | q_out_of_range))},
      {"inputs 0 and 33 are ignored",
       {0, 33, 2},
       {B(true, q_sensor_failure), B(true, q_sensor_failure), B(true)},
       W(1, U(2))},
      {"float converts to bool", {4}, {F(0.25f)}, W(1, U(8))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_pack, {}, {}};
    for (uint8_t n : c.inputs) cfg.inputs.push_back({n});
    step s{0, {}, {c.out}};
    for (size_t j = 0; j < c.values.size(); ++j) s.set.push_back({int(j + 1), c.values[j]});
    // The changed bit is expected to be cleared on each link, also on those to the ignored inputs
    // 0 and 33.
    for (size_t j = 0; j < c.values.size(); ++j) s.in_changed.push_back({int(j + 1), false});
    play(cfg, {s});
  }
  // On change only: nothing on the first run.
  play({code_pack, {}, {{1}}}, {{0, {}, {NW(1)}}, {10, {{1, B(true)}}, {W(1, U(1))}}, {20, {}, {NW(1)}}});
}

}  // namespace
