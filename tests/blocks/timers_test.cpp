// Timer and generator blocks through the real loader, over timelines with an explicit clock:
// on-delay / off-delay timer, pulse generator, sine generator and pulse counter.
#include <cmath>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// The block type codes select the implementation under test; the mode names below belong to the
// timer alone. The pulse and counter cases pass their own mode bytes or none.
constexpr uint8_t code_timer = 0x0a, code_pulse = 0x16, code_sine = 0x08, code_count = 0x27;
constexpr uint8_t on_delay = 1, off_delay = 0;

// Builds a timer whose in 1 is linked, so a timeline can set it, while T is a fixed parameter in
// milliseconds. Cases that change T or give it a quality link in 2 instead and leave the parameter
// out.
config timer(uint8_t mode, uint32_t t_ms) {
  config c{code_timer, cfg_byte(mode), ins({1})};
  c.params = {imgb::param_uint(1, 2, 1, t_ms)};
  return c;
}

// Each timeline is a list of runs at explicit times: inputs set before the run, then what the run
// must write (W) or must leave alone (NW). The times just before and at expiry pin the comparison:
// with T = 100 and a rise at 130, the run at 229 writes nothing and the run at 230 writes true.
TEST(TimerBlocks, OnAndOffDelayTimelines) {
  // On in 1 this flag makes the value unusable, so the edge is ignored. On T it changes no timing
  // and comes out as the quality of output 1.
  const uint16_t sf = q_sensor_failure;
  // The wrap case fixes how elapsed time is counted: from 0xFFFFFFC0 to 0x24 a plain unsigned
  // difference is already 100, yet nothing is written until 0x25, so a span across the wrap counts
  // one millisecond less. The T change case restarts at 80 with T = 50 and so expires at 130. The
  // off-delay case that starts with in 1 false writes false twice, at 0 and at expiry, because an
  // expiry writes even an unchanged level.
  play_all({
      {"on-delay with T = 0 turns true in the rising run",
       timer(on_delay, 0),
       {{0, {}, {W(1, B(false))}}, {10, {{1, B(true)}}, {W(1, B(true))}}, {20, {}, {NW(1)}}}},
      {"on-delay, first run with in 1 already true",
       timer(on_delay, 100),
       {{1000, {{1, B(true)}}, {W(1, B(false))}},
        {1050, {}, {NW(1)}},
        {1100, {}, {W(1, B(true))}},
        {1200, {}, {NW(1)}}}},
      {"on-delay: a fall while timing stops it; the next rise times a full T",
       timer(on_delay, 100),
       {{0, {}, {W(1, B(false))}},
        {10, {{1, B(true)}}, {NW(1)}},
        {50, {{1, B(false)}}, {W(1, B(false))}},
        {120, {}, {NW(1)}},
        {130, {{1, B(true)}}, {NW(1)}},
        {229, {}, {NW(1)}},
        {230, {}, {W(1, B(true))}}}},
      {"off-delay, first run with in 1 false",
       timer(off_delay, 100),
       {{0, {}, {W(1, B(false))}}, {99, {}, {NW(1)}}, {100, {}, {W(1, B(false))}}, {300, {}, {NW(1)}}}},
      {"off-delay: fall, rise and fall within T keep it true, timed from the last fall",
       timer(off_delay, 100),
       {{0, {{1, B(true)}}, {W(1, B(true))}},
        {10, {{1, B(false)}}, {NW(1)}},
        {50, {{1, B(true)}}, {W(1, B(true))}},
        {60, {{1, B(false)}}, {NW(1)}},
        {150, {}, {NW(1)}},
        {160, {}, {W(1, B(false))}}}},
      {"a bad in 1 neither starts nor stops; a running timing completes",
       timer(on_delay, 100),
       {{0, {}, {W(1, B(false))}},
        {10, {{1, B(true, sf)}}, {NW(1)}},
        {200, {}, {NW(1)}},
        {300, {{1, B(true)}}, {NW(1)}},
        {350, {{1, B(false, sf)}}, {NW(1)}},
        {400, {}, {W(1, B(true))}}}},
      {"a change of T restarts a timing at its starting level",
       {code_timer, cfg_byte(on_delay), ins({1, 2})},
       {{0, {{1, B(true)}, {2, U(100)}}, {W(1, B(false))}},
        {80, {{2, U(50)}}, {NW(1)}},
        {129, {}, {NW(1)}},
        {130, {}, {W(1, B(true))}}}},
      {"quality is T's: from the link",
       {code_timer, cfg_byte(on_delay), ins({1, 2})},
       {{0, {{1, B(false)}, {2, U(0, sf)}}, {W(1, B(false, sf))}},
        {10, {{1, B(true)}}, {W(1, B(true, sf))}}}},
      {"timing across the wrap of the clock",
       timer(on_delay, 100),
       {{0xFFFFFF00u, {}, {W(1, B(false))}},
        {0xFFFFFFC0u, {{1, B(true)}}, {NW(1)}},
        {0x00000010u, {}, {NW(1)}},
        {0x00000024u, {}, {NW(1)}},
        {0x00000025u, {}, {W(1, B(true))}}}},
      {"without a source for T nothing happens",
       {code_timer, cfg_byte(on_delay), ins({1})},
       {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}, {1000, {}, {NW(1)}}}},
  });
}

// Mode 0 is a single pulse and needs T1 alone; modes 1 and 2 are used here as pulse trains, which
// need both the high time T1 and the low time T2.
config pulse(uint8_t mode, uint32_t t1, std::optional<uint32_t> t2) {
  config c{code_pulse, cfg_byte(mode), ins({1})};
  c.params = {imgb::param_uint(1, 2, 1, t1)};
  // An absent T2 leaves the parameter out of the record altogether, which is not the same as a T2
  // of 0: a train without it writes nothing, while a single pulse still works.
  if (t2) c.params.push_back(imgb::param_uint(2, 2, 2, *t2));
  return c;
}

// In a train each phase is timed from the run that began it, not from an ideal grid. With T1 = 30
// and T2 = 20 the high phase begun at 50 is due to end at 80; the run comes at 85, so the next
// rise is at 105 and not at 100.
TEST(TimerBlocks, PulseGeneratorTimelines) {
  // A single pulse ignores in 1 until it has ended and then needs a new rise: begun at 10 it ends
  // at 110, stays low at 120 with in 1 still true, and restarts at 140 after the fall at 130. With
  // T1 = 0 the pulse still lasts until the next run. Across the wrap, 0xFFFFFFF0 to 0x0F counts as
  // 30 ms, one less than the unsigned difference of 31.
  play_all({
      {"single pulse with T1 = 0",
       pulse(0, 0, {}),
       {{0, {{1, B(true)}}, {W(1, B(true))}}, {10, {}, {W(1, B(false))}}, {20, {}, {NW(1)}}}},
      {"single pulse is not cut short and restarts only after it ended",
       pulse(0, 100, {}),
       {{0, {}, {NW(1)}},
        {10, {{1, B(true)}}, {W(1, B(true))}},
        {50, {{1, B(false)}}, {NW(1)}},
        {60, {{1, B(true)}}, {NW(1)}},
        {110, {}, {W(1, B(false))}},
        {120, {}, {NW(1)}},
        {130, {{1, B(false)}}, {NW(1)}},
        {140, {{1, B(true)}}, {W(1, B(true))}}}},
      {"pulse train, lost time is not caught up",
       pulse(1, 30, 20),
       {{0, {{1, B(true)}}, {W(1, B(true))}},
        {20, {}, {NW(1)}},
        {30, {}, {W(1, B(false))}},
        {40, {}, {NW(1)}},
        {50, {}, {W(1, B(true))}},
        {85, {}, {W(1, B(false))}},
        {104, {}, {NW(1)}},
        {105, {}, {W(1, B(true))}}}},
      {"pulse train stopped while low writes nothing",
       pulse(1, 30, 20),
       {{0, {{1, B(true)}}, {W(1, B(true))}},
        {30, {}, {W(1, B(false))}},
        {40, {{1, B(false)}}, {NW(1)}},
        {100, {}, {NW(1)}}}},
      {"pulse train stopped while high writes false",
       pulse(1, 30, 20),
       {{0, {{1, B(true)}}, {W(1, B(true))}}, {10, {{1, B(false)}}, {W(1, B(false))}}, {100, {}, {NW(1)}}}},
      {"pulse train without a low time never writes",
       pulse(2, 30, {}),
       {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}, {100, {}, {NW(1)}}}},
      {"the same block as single pulse works",
       pulse(0, 30, {}),
       {{0, {{1, B(true)}}, {W(1, B(true))}}, {30, {}, {W(1, B(false))}}}},
      {"a bad in 1 starts nothing",
       pulse(0, 30, {}),
       {{0, {{1, B(true, q_sensor_failure)}}, {NW(1)}}, {10, {{1, B(true)}}, {W(1, B(true))}}}},
      {"train quality ORs T1 and T2",
       {code_pulse, cfg_byte(1), ins({1, 2, 3})},
       {{0,
         {{1, B(true)}, {2, U(10, q_sensor_failure)}, {3, U(10, q_local_override)}},
         {W(1, B(true, q_sensor_failure | q_local_override))}}}},
      {"single-pulse quality is T1's",
       {code_pulse, cfg_byte(0), ins({1, 2, 3})},
       {{0,
         {{1, B(true)}, {2, U(10, q_sensor_failure)}, {3, U(10, q_local_override)}},
         {W(1, B(true, q_sensor_failure))}}}},
      {"train phases across the wrap of the clock",
       pulse(1, 30, 20),
       {{0xFFFFFFF0u, {{1, B(true)}}, {W(1, B(true))}},
        {0x0000000Eu, {}, {NW(1)}},
        {0x0000000Fu, {}, {W(1, B(false))}}}},
  });
}

// Amplitude, period in milliseconds and phase in radians are parameters 1 to 3. The quality case
// links the same three values to in 2, in 3 and in 4 instead.
config sine(float a, uint32_t t, float phase) {
  config c{code_sine, {}, ins({1})};
  c.params = {imgb::param_float(1, 2, 1, a), imgb::param_uint(2, 2, 2, t), imgb::param_float(3, 2, 3, phase)};
  return c;
}

// The reference value is computed in double and rounded to float once, at the end. Elapsed time
// and period are doubles so that their quotient keeps its fraction: 250 of 1000 ms is a quarter
// turn, and with a = 2 and phase 0.5 the result is 2 sin(pi/2 + 0.5), about 1.755.
float sine_at(float a, double el, double t, float phase) {
  return static_cast<float>(double(a) * std::sin(6.283185307179586 * el / t + double(phase)));
}

TEST(TimerBlocks, SineGeneratorTimelines) {
  // Tolerance for the rounding differences between sine_at and the block's own arithmetic. Cases
  // whose result is exactly 0 use W, which takes no tolerance.
  const float e = 1e-6f;
  // A restart begins again at the phase instead of resuming: after the stop at 700, the start at
  // 900 gives the value for 0 ms elapsed. The wrap case expects 511 ms between 0xFFFFFF00 and
  // 0x100, not 512, matching the timer and pulse cases. A period of 0 and non-finite operands must
  // yield 0 with a quality flag, so that no NaN reaches the output.
  play_all({
      {"first value is A sin(phase), then it follows the clock; a stop holds the output",
       sine(2.0f, 1000, 0.5f),
       {{100, {{1, B(true)}}, {WN(1, sine_at(2.0f, 0, 1000, 0.5f), 0, e)}},
        {350, {}, {WN(1, sine_at(2.0f, 250, 1000, 0.5f), 0, e)}},
        {600, {}, {WN(1, sine_at(2.0f, 500, 1000, 0.5f), 0, e)}},
        {700, {{1, B(false)}}, {NW(1)}},
        {800, {}, {NW(1)}},
        {900, {{1, B(true)}}, {WN(1, sine_at(2.0f, 0, 1000, 0.5f), 0, e)}}}},
      {"T = 0 gives out of range in every run while running",
       sine(1.0f, 0, 0.0f),
       {{0, {{1, B(true)}}, {W(1, F(0.0f, q_out_of_range))}}, {10, {}, {W(1, F(0.0f, q_out_of_range))}}}},
      {"not started without a good true run input",
       sine(1.0f, 100, 1.0f),
       {{0, {}, {NW(1)}},
        {10, {{1, B(true, q_sensor_failure)}}, {NW(1)}},
        {20, {{1, B(true)}}, {WN(1, sine_at(1, 0, 100, 1), 0, e)}}}},
      {"quality of A, T and phase, not of the run input",
       {code_sine, {}, ins({1, 2, 3, 4})},
       {{0,
         {{1, B(true)}, {2, F(1.0f, q_local_override)}, {3, U(400)}, {4, F(0.0f, q_sensor_failure)}},
         {W(1, F(0.0f, q_local_override | q_sensor_failure))}},
        {100, {}, {WN(1, 1.0f, q_local_override | q_sensor_failure, e)}}}},
      {"phase across the wrap of the clock",
       sine(3.0f, 2000, 0.25f),
       {{0xFFFFFF00u, {{1, B(true)}}, {WN(1, sine_at(3, 0, 2000, 0.25f), 0, e)}},
        {0x00000100u, {}, {WN(1, sine_at(3, 511, 2000, 0.25f), 0, e)}}}},
      {"a NaN amplitude gives 0 with q_internal_error",
       sine(NAN, 100, 0.0f),
       {{0, {{1, B(true)}}, {W(1, F(0.0f, q_internal_error))}}}},
      {"an infinite phase gives 0 with q_internal_error",
       sine(1.0f, 100, INFINITY),
       {{0, {{1, B(true)}}, {W(1, F(0.0f, q_internal_error))}}}},
      {"without a phase source nothing happens",
       [] {
         // Written out by hand because sine() fills in a phase in every case. Here the phase has
         // neither a link nor a parameter.
         config c{code_sine, {}, ins({1})};
         c.params = {imgb::param_float(1, 2, 1, 1.0f), imgb::param_uint(2, 2, 2, 100)};
         return c;
       }(),
       {{0, {{1, B(true)}}, {NW(1)}, {}, {{1, true}}}}},
  });
}

// In 1 is the pulse input and in 2 the enable; output 1 is the count and output 2 tells whether it
// is above the limit. The limit comes from a parameter or from in 3, and without either it acts as
// 0, so a count of 1 is already above it.
TEST(TimerBlocks, PulseCounterTimelines) {
  config c{code_count, {}, ins({1, 2})};
  c.outputs = 2;
  config limited = c;
  // Above means strictly greater: with this limit of 2, output 2 is still false at count 2 and
  // turns true at count 3.
  limited.params = {imgb::param_uint(1, 2, 1, 2)};
  const uint16_t sf = q_sensor_failure;
  // Output 1 is written when the count changes or an enable edge resets it, output 2 in every
  // evaluation. The run at 30 uses -0.0f as a rise: it compares equal to zero, but counts as true
  // here. A bad input leaves the remembered level alone, so a good true after a bad true is still
  // a rise and is counted.
  play_all({
      {"both edges in one evaluation count 1; no limit: above at 1",
       c,
       {{0, {}, {NW(1), NW(2)}}, {10, {{1, B(true)}, {2, B(true)}}, {W(1, U(1)), W(2, B(true))}}}},
      {"counting with a limit, disabling keeps the count, enabling resets it",
       limited,
       {{0, {{2, B(true)}}, {W(1, U(0)), W(2, B(false))}},
        {10, {{1, B(true)}}, {W(1, U(1)), W(2, B(false))}},
        {20, {{1, B(false)}}, {NW(1), W(2, B(false))}},
        {30, {{1, F(-0.0f)}}, {W(1, U(2)), W(2, B(false))}},
        {40, {{1, B(false)}}, {NW(1), W(2, B(false))}},
        {50, {{1, B(true)}}, {W(1, U(3)), W(2, B(true))}},
        {60, {{1, B(false)}, {2, B(false)}}, {NW(1), W(2, B(true))}},
        {70, {{1, B(true)}}, {NW(1), W(2, B(true))}},
        {80, {{2, B(true)}}, {W(1, U(0)), W(2, B(false))}}}},
      {"bad inputs keep their memories",
       c,
       {{0, {{2, B(true)}}, {W(1, U(0)), W(2, B(false))}},
        {10, {{1, B(true, sf)}}, {NW(1), W(2, B(false))}},
        {20, {{1, B(true)}}, {W(1, U(1)), W(2, B(true))}},
        {30, {{2, B(false, sf)}}, {NW(1), W(2, B(true))}},
        {40, {{1, B(false)}}, {NW(1), W(2, B(true))}},
        {50, {{1, B(true)}}, {W(1, U(2)), W(2, B(true))}}}},
      {"a limit change alone re-evaluates",
       {code_count, {}, ins({1, 2, 3}), {}, 2},
       {{0, {{2, B(true)}, {1, B(true)}, {3, U(5)}}, {W(1, U(1)), W(2, B(false))}},
        {10, {{3, U(0)}}, {NW(1), W(2, B(true))}}}},
      {"without the enable link nothing happens",
       {code_count, {}, ins({1}), {}, 2},
       {{0, {{1, B(true)}}, {NW(1), NW(2)}, {}, {{1, true}}}}},
  });
}

// Reaching the wrap by real pulses would take 2^32 - 1 of them, so the count is planted in the
// instance's state.
TEST(TimerBlocks, PulseCounterWraps) {
  config c{code_count, {}, ins({1, 2})};
  c.outputs = 2;
  c.params = {imgb::param_uint(1, 2, 1, 10)};
  bench b(c);
  ASSERT_TRUE(b.loaded);
  b.set(2, B(true));
  b.run(0);
  check(b, W(1, U(0)));
  // State word 2 holds the count. It has to be set after the enabling run, since the enable edge
  // resets the count to 0.
  b.poke_word(2, 0xFFFFFFFFu);
  b.set(1, B(true));
  b.run(10);
  // The rise takes the count from 0xFFFFFFFF to 0, and 0 is not above the limit of 10, so output 2
  // is false again.
  check(b, W(1, U(0)));
  check(b, W(2, B(false)));
  // In 1 must be seen false in a run of its own; without it the next true would be no edge and the
  // count would stay 0.
  b.set(1, B(false));
  b.run(20);
  b.set(1, B(true));
  b.run(30);
  check(b, W(1, U(1)));
}

}  // namespace
