// Time blocks through the real loader: the clock, time-span addition and the calendar split,
// against fixed times in UTC and in a local zone with a fixed offset.
#include <stdlib.h>  // setenv, unsetenv: the test chooses the local zone
#include <time.h>    // tzset

#include <cstdint>
#include <chrono>
#include <ctime>
#include <string>

#include "blocks/harness.h"

using namespace blockbench;

namespace {

// Checks time arithmetic and calendar splitting against fixed second counts, and the clock block
// against the system clock. The table tests give each row a bench of its own and one run, while
// timelines show that addition and splitting stay silent until something changes. The local-zone
// test alters the process-wide TZ setting and has to put it back before it ends.
constexpr uint8_t code_now = 0x2d, code_add = 0x2f, code_split = 0x2e;

// Units 0, 2, 3, 4 and 5 stand for years of 365 days, days, hours, minutes and seconds. The sum is
// kept modulo 2^32: 200 years are 6307200000 seconds, which leaves 2012232704. Only t's quality
// reaches the output.
TEST(TimeBlocks, TimeAddTable) {
  struct ac {
    const char* name;
    uint8_t unit;
    value_cell t;
    // The count comes from a link on input 2 or from parameter 1; a row with neither expects t
    // unchanged.
    std::optional<value_cell> n_link;
    std::optional<int32_t> n_param;
    expect out;
  };
  const std::vector<ac> cases = {
      {"one day", 2, U(0), I(1), {}, W(1, U(86400))},
      {"back one day", 2, U(86400), I(-1), {}, W(1, U(0))},
      {"unknown unit gives 0 with t's quality",
       6,
       U(5, q_sensor_failure),
       I(1),
       {},
       W(1, U(0, q_sensor_failure))},
      {"a year past the top wraps", 0, U(0xFFFFFFFFu), I(1), {}, W(1, U(31536000u - 1))},
      {"a large product wraps on 32 bits", 0, U(0), I(200), {}, W(1, U(2012232704u))},
      {"back past zero wraps", 5, U(0), I(-1), {}, W(1, U(0xFFFFFFFFu))},
      {"hours from the parameter", 3, U(100), {}, 2, W(1, U(7300))},
      {"minutes, n's quality does not enter",
       4,
       U(0, q_local_override),
       I(3, q_sensor_failure),
       {},
       W(1, U(180, q_local_override))},
      {"no n passes t through", 2, U(12345), {}, {}, W(1, U(12345))},
      {"float n truncates", 5, U(10), F(2.9f), {}, W(1, U(12))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg{code_add, cfg_byte(c.unit), {{1}}};
    step s{0, {{1, c.t}}, {c.out}};
    if (c.n_link) {
      // Added after the link for t, so driver output 2 feeds it.
      cfg.inputs.push_back({2});
      s.set.push_back({2, *c.n_link});
    }
    if (c.n_param) cfg.params = {imgb::param_int(1, 2, 1, *c.n_param)};
    play(cfg, {s});
  }
}

TEST(TimeBlocks, TimeAddOnChangeOnly) {
  config cfg{code_add, cfg_byte(5), {{1}, {2}}};
  // t stays 50 after the run at 10, so the new count alone triggers the write of 55 at 30.
  play(cfg, {{0, {}, {NW(1)}},
             {10, {{1, U(50)}}, {W(1, U(50))}},
             {20, {}, {NW(1)}},
             {30, {{2, I(5)}}, {W(1, U(55))}}});
  config param{code_add, cfg_byte(5), {{1}}};
  param.params = {imgb::param_int(1, 2, 1, 1)};
  // A parameter write counts as a change too: 50 + 10 = 60 comes out although the link did not
  // move.
  play(param, {{0, {{1, U(50)}}, {W(1, U(51))}}, {10, {}, {NW(1)}}, {20, {}, {W(1, U(60))}, {{1, SI(10)}}}});
  // Without in 1 nothing happens.
  play({code_add, cfg_byte(5), {{2}}}, {{0, {{1, I(5)}}, {NW(1)}, {}, {{1, true}}}});
}

// fields[k - 1] is expected on output k: year, month, day, weekday with Sunday as 0, hour, minute,
// second, and a last value that is 0 in each row.
struct split_case {
  const char* name;
  uint8_t zone;
  value_cell t;
  uint32_t fields[8];
  uint16_t q;
};

void play_split(const split_case& c) {
  SCOPED_TRACE(c.name);
  config cfg{code_split, cfg_byte(c.zone), {{1}}};
  cfg.outputs = 8;
  step s{0, {{1, c.t}}, {}};
  // All eight outputs are expected to carry the same quality.
  for (uint8_t k = 1; k <= 8; ++k) s.expected.push_back(W(k, U(c.fields[k - 1], c.q)));
  play(cfg, {s});
}

TEST(TimeBlocks, TimeSplitUtcTable) {
  const std::vector<split_case> cases = {
      {"leap day 2000", 0, U(951831930u), {2000, 2, 29, 2, 13, 45, 30, 0}, 0},
      {"second day of 1970", 0, U(86400), {1970, 1, 2, 5, 0, 0, 0, 0}, 0},
      {"past 2038", 0, U(0x80000000u), {2038, 1, 19, 2, 3, 14, 8, 0}, 0},
      {"the last second",
       0,
       U(0xFFFFFFFFu, q_local_override),
       {2106, 2, 7, 0, 6, 28, 15, 0},
       q_local_override},
      {"int input converted", 0, I(86400), {1970, 1, 2, 5, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) play_split(c);
}

// Local time in a zone five hours behind UTC (no daylight saving).
TEST(TimeBlocks, TimeSplitLocalWithOffset) {
  const char* old = getenv("TZ");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  // A POSIX zone string counts hours west of UTC as positive, so midnight on 2 January becomes
  // 19:00 on 1 January.
  setenv("TZ", "EST5", 1);
  tzset();
  play_split({"local, five hours behind", 1, U(86400), {1970, 1, 1, 4, 19, 0, 0, 0}, 0});
  play_split({"zone byte 0 stays UTC", 0, U(86400), {1970, 1, 2, 5, 0, 0, 0, 0}, 0});
  // 7 shows that any nonzero zone byte tried here means local time, not just 1.
  play_split({"local leap day", 7, U(951831930u), {2000, 2, 29, 2, 8, 45, 30, 0}, 0});
  // An unset TZ differs from an empty one, so it is removed again instead of being set to "".
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(TimeBlocks, TimeSplitOnChangeOnly) {
  config cfg{code_split, cfg_byte(0), {{1}}};
  cfg.outputs = 8;
  // 60 seconds is one minute past midnight, hence 1 on output 6.
  play(cfg,
       {{0, {}, {NW(1), NW(8)}}, {10, {{1, U(60)}}, {W(6, U(1)), W(8, U(0))}}, {20, {}, {NW(1), NW(8)}}});
}

uint32_t calendar_seconds() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

TEST(TimeBlocks, NowWritesTheCalendarSecondsEveryRun) {
  config cfg{code_now, {}, {}};
  bench b(cfg);
  ASSERT_TRUE(b.loaded);
  for (uint32_t run = 0; run < 3; ++run) {
    // The precise calendar clock, as the block reads it: time() may come from a coarse
    // clock that still shows the previous second just after a second starts.
    uint32_t before = calendar_seconds();
    b.run(run * 10);
    uint32_t after = calendar_seconds();
    // Fatal on purpose: without a write the output would still hold the sentinel, and the checks
    // below would compare that.
    ASSERT_TRUE(b.written(1));
    value_cell c = b.out(1);
    EXPECT_EQ(c.type, vt_uint);
    EXPECT_EQ(c.quality, 0);
    // The second may turn over during the run, so the value is held between two readings instead
    // of being compared with one.
    EXPECT_GE(c.value, before);
    EXPECT_LE(c.value, after);
  }
}

}  // namespace
