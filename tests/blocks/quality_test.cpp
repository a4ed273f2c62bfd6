// Quality blocks through the real loader: status set and status get.
#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Feeds a value and a status word into one block and checks the quality that comes out, then does
// the reverse with the block that separates them. Table rows use a fresh bench each, while
// timelines show which runs write and which changed bits are cleared.
constexpr uint8_t code_set = 0x1c, code_get = 0x19;

// The low four bits of the second input are ORed into the first input's quality, so 0x12 adds only
// 2 and nothing can be removed. The status is taken from raw bits: float 1.0 is 0x3F800000, whose
// low four bits are 0.
TEST(QualityBlocks, StatusSetTable) {
  struct sc {
    const char* name;
    value_cell x, s;
    value_cell out;
  };
  const std::vector<sc> cases = {
      {"adds bit 2", F(3.5f), U(2), F(3.5f, q_sensor_failure)},
      {"bits above the fourth are dropped", F(3.5f), U(0x12), F(3.5f, q_sensor_failure)},
      {"cannot remove bits", I(-4, q_out_of_range), U(0), I(-4, q_out_of_range)},
      {"bool true adds out of range", U(7), B(true), U(7, q_out_of_range)},
      {"float 1.0 adds nothing (its low bits are 0)", U(7), F(1.0f), U(7)},
      {"s's own quality is not used", B(true), U(8, q_sensor_failure), B(true, q_local_override)},
      {"all four", C(vt_any, 0x100, 5), U(0xFFFFFFFFu), C(vt_any, 0x10F, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({code_set, {}, {{1}, {2}}}, {{0, {{1, c.x}, {2, c.s}}, {W(1, c.out)}}});
  }
}

// The 4 set at 20 is still on in 2 at 30, so the new value 3 carries q_internal_error too.
TEST(QualityBlocks, StatusSetRules) {
  play({code_set, {}, {{1}, {2}}},
       {{0, {}, {W(1, B(false))}},
        {10, {}, {NW(1)}},
        {20, {{2, U(4)}}, {W(1, B(false, q_internal_error))}, {}, {{1, false}, {2, false}}},
        {30, {{1, I(3)}}, {W(1, I(3, q_internal_error))}}});
  // Without a link to in 2 nothing is written and the changed bit stays set.
  play({code_set, {}, {{1}}}, {{0, {{1, I(1)}}, {NW(1)}, {}, {{1, true}}}});
}

// Output 1 is the value with quality 0 and output 2 is the quality as a number, so
// q_local_override shows up as 8.
TEST(QualityBlocks, StatusGet) {
  config cfg{code_get, {}, {{1}}};
  cfg.outputs = 2;
  play(cfg, {{0, {{1, I(-7, 0x5)}}, {W(1, I(-7)), W(2, U(5))}},
             {10, {}, {NW(1), NW(2)}},
             {20, {{1, F(2.0f, q_local_override)}}, {W(1, F(2.0f)), W(2, U(8))}}});
  // Writes on the first run without a change.
  play(cfg, {{0, {}, {W(1, B(false)), W(2, U(0))}}});
  // The link's mask hides a bit before the block sees it.
  config masked{code_get, {}, {{1, 0, q_local_override}}};
  masked.outputs = 2;
  play(masked,
       {{0, {{1, U(1, q_local_override | q_sensor_failure)}}, {W(1, U(1)), W(2, U(q_sensor_failure))}}});
  config none{code_get, {}, {}};
  none.outputs = 2;
  play(none, {{0, {}, {NW(1), NW(2)}}});
}

}  // namespace
