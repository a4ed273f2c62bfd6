/*
 * Checks the millisecond tick and the countdowns built on it, then the wall clock, its date texts
 * and a few text helpers. The countdown tests swap the tick source for a number set by hand, so
 * each step of time is exact, while the real-clock tests only check bounds and order. A countdown
 * keeps its last reading and the time remaining, and a query on an armed one moves both forward.
 * Tick source and time zone are shared by the whole process, so tests that change them put them
 * back.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The tick source is a plain function without a context argument, so the value it returns has to
// live outside the fixture.
std::atomic<uint32_t> fake_tick{0};
uint32_t read_fake_tick() { return fake_tick.load(); }

// Drives the tick by hand; the monotonic clock comes back when the test ends.
class FakeTick : public ::testing::Test {
 protected:
  void SetUp() override { tick_set_source(read_fake_tick); }
  void TearDown() override { tick_set_source(nullptr); }
  static void at(uint32_t t) { fake_tick.store(t); }
};

TEST_F(FakeTick, TimeoutArmedWithZeroIsNotArmed) {
  at(1000);
  tick_timeout t;
  timeout_start(0, &t);
  at(5000);
  EXPECT_EQ(timeout_left(&t), 0u);
  // Three answers are possible: 0 while time remains, 1 once at expiry, and all ones when nothing
  // is armed.
  EXPECT_EQ(timeout_expired(&t), 0xFFFFFFFFu);
  EXPECT_EQ(t.last, 1000u);  // record unchanged by the queries
}

TEST_F(FakeTick, ExpiryIsReportedOnceThenNotArmed) {
  at(200);
  tick_timeout t;
  timeout_start(100, &t);
  at(250);
  EXPECT_EQ(timeout_expired(&t), 0u);
  EXPECT_EQ(t.remaining, 50u);
  at(350);
  // 100 ms have passed since the last query but only 50 remained: the rest must stop at 0, not
  // wrap to a huge value.
  EXPECT_EQ(timeout_expired(&t), 1u);
  EXPECT_EQ(timeout_expired(&t), 0xFFFFFFFFu);
  at(400);
  EXPECT_EQ(timeout_expired(&t), 0xFFFFFFFFu);
}

TEST_F(FakeTick, QueriesConsumeTimeAndNeverGiveBack) {
  struct Step {
    uint32_t now;
    uint32_t left;
  };
  // Armed with 1000 at 10.
  const Step steps[] = {{10, 1000}, {110, 900}, {110, 900}, {600, 410}, {1009, 1}, {1010, 0}};
  // Each query subtracts only the time since the one before: 110 to 600 takes 490 from 900 and
  // leaves 410. A second query at 110 takes nothing.
  at(10);
  tick_timeout t;
  timeout_start(1000, &t);
  uint32_t prev = 1000;
  for (const auto& s : steps) {
    at(s.now);
    uint32_t l = timeout_left(&t);
    EXPECT_EQ(l, s.left) << "at " << s.now;
    EXPECT_LE(l, prev);
    prev = l;
  }
}

TEST_F(FakeTick, TimeoutAcrossTheTickWrapCountsOneLess) {
  at(0xFFFFFFF0u);
  tick_timeout t;
  timeout_start(100, &t);
  at(0x00000010u);
  // The plain difference is 0x20, but a wrap counts one less, so 31 ms are used and 69 remain.
  EXPECT_EQ(timeout_left(&t), 100u - 0x1Fu);
  EXPECT_EQ(t.last, 0x10u);
}

TEST_F(FakeTick, ClearDisarmsAndEngineTickNeverShowsAllOnes) {
  at(77);
  tick_timeout t;
  timeout_start(500, &t);
  timeout_clear(&t);
  EXPECT_EQ(t.remaining, 0u);
  EXPECT_EQ(timeout_expired(&t), 0xFFFFFFFFu);

  struct Case {
    uint32_t raw, raw_out, engine;
  };
  // Only the engine clock turns all ones into 0; the raw tick passes it through.
  const Case cases[] = {
      {0, 0, 0}, {5, 5, 5}, {0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
  for (const auto& c : cases) {
    at(c.raw);
    // A start value found in no case proves that the call writes the output.
    uint32_t out = 1234;
    EXPECT_EQ(tick_now(&out), c.raw_out);
    EXPECT_EQ(out, c.raw_out);
    EXPECT_EQ(clock_ms(), c.engine);
  }
  EXPECT_EQ(tick_max(), 0xFFFFFFFFu);
}

TEST(Clock, ElapsedTable) {
  struct Case {
    uint32_t now, then, elapsed;
  };
  // When now is below then, one is taken off the wrapped difference: 3 - 0xFFFFFFFE is 5, counted
  // as 4. Without a wrap the full difference stands.
  const Case cases[] = {
      {5, 5, 0},           {3, 0xFFFFFFFEu, 4},       {10, 3, 7},
      {0, 0xFFFFFFFEu, 1}, {0x10, 0xFFFFFFF0u, 0x1F}, {0xFFFFFFFEu, 0, 0xFFFFFFFEu},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_elapsed(c.now, c.then), c.elapsed) << c.now << " " << c.then;
}

TEST(Clock, RealTickAdvances) {
  uint32_t a = tick_now(nullptr);
  struct timespec ts = {0, 30 * 1000000};
  nanosleep(&ts, nullptr);
  uint32_t d = clock_elapsed(tick_now(nullptr), a);
  // One below the 30 ms slept, since a tick wrap in between counts one less; the upper bound
  // leaves room for a loaded machine.
  EXPECT_GE(d, 29u);
  EXPECT_LT(d, 2000u);
}

TEST(WallTime, UnsetThreshold) {
  struct Case {
    uint32_t s;
    bool set;
  };
  // 31536000 is 365 days in seconds. The limit itself still counts as unset; one second more is
  // set.
  const Case cases[] = {{0, false}, {31536000u, false}, {31536001u, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(time_is_set(c.s), c.set) << c.s;
    EXPECT_EQ(time_is_unset(c.s), !c.set) << c.s;
  }
}

TEST(WallTime, PackedFormMatchesRecordAndNeverGoesBack) {
  wall_time w{};
  uint64_t packed = time_now_us(&w);
  EXPECT_EQ(uint32_t(packed), w.seconds);
  EXPECT_EQ(uint32_t(packed >> 32), w.microseconds);
  EXPECT_LT(w.microseconds, 1000000u);
  EXPECT_TRUE(time_is_set(w.seconds));

  // Seconds and microseconds come from one reading: the combined stamp never goes back
  // (it would by about a second if the two were read apart across a second boundary).
  uint64_t prev = 0;
  for (int i = 0; i < 200000; ++i) {
    uint64_t p = time_now();
    // Seconds sit in the low half and microseconds in the high half, so packed values do not sort
    // by time and must be turned into one count first.
    uint64_t us = uint64_t(uint32_t(p)) * 1000000u + (p >> 32);
    ASSERT_GE(us, prev) << "reading " << i;
    prev = us;
  }
}

TEST(DateText, UtcTable) {
  struct Case {
    uint32_t s, us;
    const char* text;
  };
  // Milliseconds are cut, not rounded: 999999 us stays .999 and does not carry into the next
  // second. The two large values show that seconds are read as unsigned, past the signed 32-bit
  // limit.
  const Case cases[] = {
      {0, 999999, "01.01.1970 00:00:00.999"},
      {0x80000000u, 0, "19.01.2038 03:14:08.000"},
      {0xFFFFFFFFu, 0, "07.02.2106 06:28:15.000"},
      {1709647629u, 42000, "05.03.2024 14:07:09.042"},
  };
  for (const auto& c : cases) {
    wall_time w{c.s, c.us};
    char out[date_text_size];
    EXPECT_STREQ(utc_date_text_ms(&w, out), c.text);
    std::tm t = time_gmtime(&c.s);
    char plain[date_text_size];
    // The first 19 characters are the date and time without the milliseconds.
    EXPECT_EQ(std::string(format_datetime(&t, plain)), std::string(c.text, 19));
  }
}

TEST(DateText, LocalTimeFollowsTimeZone) {
  // A rule-based zone needs no zone files: central Europe, summer time from March to October.
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  time_init();
  struct Case {
    uint32_t s;
    const char* text;
    int dst;
  };
  const Case cases[] = {
      {1718454896u, "15.06.2024 14:34:56.123", 1},  // 12:34:56 UTC, summer: +2
      {1705325696u, "15.01.2024 14:34:56.123", 0},  // 13:34:56 UTC, winter: +1
  };
  for (const auto& c : cases) {
    wall_time w{c.s, 123456};
    char out[date_text_size];
    EXPECT_STREQ(local_date_text_ms(&w, out), c.text);
    EXPECT_EQ(time_localtime(&c.s).tm_isdst, c.dst);
  }
  // The pointer is only tested for null here; this tells an unset zone from an empty one.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  time_done();
}

TEST(DateText, OutOfRangeFieldsStayInsideTheBuffer) {
  std::tm t{};
  t.tm_mday = 123456;
  t.tm_mon = -7;
  t.tm_year = 2000000;
  t.tm_hour = -1;
  // The 8 spare bytes hold a marker, so a write just past the allowed size shows up as a changed
  // byte.
  char out[date_text_size + 8];
  std::memset(out, 'Z', sizeof out);
  format_datetime_ms(&t, 5000000, out);
  EXPECT_LT(std::strlen(out), size_t(date_text_size));
  EXPECT_EQ(out[date_text_size], 'Z');
}

TEST(TextHelpers, EmptyStringAndThreadNames) {
  const char* e = empty_string();
  // Compares addresses: repeated calls must return the same string.
  EXPECT_EQ(e, empty_string());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e[i], 0);

  char out[32];
  EXPECT_STREQ(thread_name_u(out, sizeof out, "SockThrExec", 0), "SockThrExec_0");
  EXPECT_STREQ(thread_name_u(out, sizeof out, "SockThrExec", 4294967295u), "SockThrExec_4294967295");
  char small[8];
  // Eight bytes hold seven characters and the terminator, so a long name is cut, number included.
  EXPECT_STREQ(thread_name_u(small, sizeof small, "SockThrExec", 12), "SockThr");
  int x = 0;
  char expect[64];
  // The text of %p depends on the C library, so the expected name is built with it too.
  std::snprintf(expect, sizeof expect, "SockThrHost_%p", static_cast<void*>(&x));
  char outp[64];
  EXPECT_STREQ(thread_name_p(outp, sizeof outp, "SockThrHost", &x), expect);
  EXPECT_EQ(sleep_quantum_ms, 10u);
}

TEST(Uptime, PerfSecondsCountsUp) {
  int64_t a = perf_seconds();
  EXPECT_GE(a, 0);
  // Two readings close together may fall in the same second, so equal is allowed.
  EXPECT_GE(perf_seconds(), a);
}

}  // namespace
