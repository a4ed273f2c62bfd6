// Time for the whole program: the 32-bit millisecond tick with its wrap rule, the consuming
// time-out record, elapsed time for blocks, the wall clock, date texts and small name helpers.
// Any thread may call these. A tick_timeout belongs to one thread (or its owner's lock); the
// tick source hook is an atomic pointer (tests and the engine's simulated clock set it).
// Date texts need no lock: conversions use the reentrant library calls.
#pragma once

#include <cstdint>
#include <ctime>

// ---- millisecond tick ----------------------------------------------------------------------

// Raw 32-bit millisecond tick (monotonic, wraps after 2^32 ms); stored in *out when given.
uint32_t tick_now(uint32_t* out);
// The engine's tick: the raw tick with 0xFFFFFFFF read as 0 (period 0xFFFFFFFF).
uint32_t clock_ms();
constexpr uint32_t tick_max() { return 0xFFFFFFFFu; }

// Replaces the raw tick source (NULL restores the monotonic clock). For tests and for the
// engine's simulated time; the function must be callable from any thread.
using tick_source_fn = uint32_t (*)();
void tick_set_source(tick_source_fn fn);

// now - then, or (0xFFFFFFFF - then) + now when the clock wrapped in between.
uint32_t clock_elapsed(uint32_t now, uint32_t then);

// ---- consuming time-out ----------------------------------------------------------------------

struct tick_timeout {
  uint32_t remaining;  // ms left; 0 = not armed or run out
  uint32_t last;       // raw tick of the last update
};
static_assert(sizeof(tick_timeout) == 8);

void timeout_start(uint32_t ms, tick_timeout* t);  // ms 0: not armed
void timeout_clear(tick_timeout* t);
uint32_t timeout_left(tick_timeout* t);  // subtracts the time since the last query
// 0xFFFFFFFF when not armed (record unchanged); 1 when the time ran out at this call; else 0.
uint32_t timeout_expired(tick_timeout* t);

// ---- wall clock ----------------------------------------------------------------------------

struct wall_time {
  uint32_t seconds;       // since 1970-01-01 00:00 UTC, low 32 bits
  uint32_t microseconds;  // below 1000000
};
static_assert(sizeof(wall_time) == 8);

// Packed: seconds in the low half, microseconds in the high half. Read in one call.
uint64_t time_now_us(wall_time* out);
uint64_t time_now();

constexpr uint32_t time_unset_threshold = 31536000u;
inline bool time_is_unset(uint32_t seconds) { return seconds <= time_unset_threshold; }
inline bool time_is_set(uint32_t seconds) { return !time_is_unset(seconds); }

// Broken-down local / UTC time of an unsigned 32-bit seconds count (valid up to 2106).
std::tm time_localtime(const uint32_t* seconds);
std::tm time_gmtime(const uint32_t* seconds);

// Whole seconds of a monotonic counter (uptime).
int64_t perf_seconds();

// ---- date texts ----------------------------------------------------------------------------

// Output buffers hold at least date_text_size bytes.
constexpr uint32_t date_text_size = 24;
// "dd.mm.yyyy hh:mm:ss"
char* format_datetime(const std::tm* t, char* out);
// "dd.mm.yyyy hh:mm:ss.mmm" (microseconds / 1000)
char* format_datetime_ms(const std::tm* t, uint32_t microseconds, char* out);
char* local_date_text_ms(const wall_time* w, char* out);
char* utc_date_text_ms(const wall_time* w, char* out);
void time_init();
void time_done();

// ---- small text helpers ------------------------------------------------------------------

constexpr uint32_t sleep_quantum_ms = 10;

// The shared "" that stands for an absent configuration text (8 zero bytes, never written).
const char* empty_string();
// "%s_%u" and "%s_%p", cut to size bytes (always terminated when size > 0).
char* thread_name_u(char* out, uint32_t size, const char* name, uint32_t n);
char* thread_name_p(char* out, uint32_t size, const char* name, const void* p);
