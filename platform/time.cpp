// Time (time.h): the millisecond tick and its replaceable source, time-outs, the wall clock,
// date texts with the reentrant library calls, and the thread-name helpers.
#include "platform/time.h"

#include <atomic>
#include <cstdio>
#include <time.h>

namespace {

std::atomic<tick_source_fn> g_tick_source{nullptr};

uint32_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return uint32_t(ms);
}

alignas(8) const char g_empty[8] = {0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

uint32_t tick_now(uint32_t* out) {
  tick_source_fn fn = g_tick_source.load(std::memory_order_acquire);
  uint32_t t = fn ? fn() : monotonic_ms();
  if (out) *out = t;
  return t;
}

uint32_t clock_ms() {
  uint32_t t = tick_now(nullptr);
  return t == 0xFFFFFFFFu ? 0 : t;
}

void tick_set_source(tick_source_fn fn) { g_tick_source.store(fn, std::memory_order_release); }

uint32_t clock_elapsed(uint32_t now, uint32_t then) {
  if (now >= then) return now - then;
  return (0xFFFFFFFFu - then) + now;
}

void timeout_start(uint32_t ms, tick_timeout* t) {
  t->remaining = ms;
  t->last = tick_now(nullptr);
}

void timeout_clear(tick_timeout* t) {
  t->remaining = 0;
  t->last = tick_now(nullptr);
}

uint32_t timeout_left(tick_timeout* t) {
  if (t->remaining == 0) return 0;
  uint32_t now = tick_now(nullptr);
  uint32_t elapsed = clock_elapsed(now, t->last);
  t->last = now;
  t->remaining = elapsed >= t->remaining ? 0 : t->remaining - elapsed;
  return t->remaining;
}

uint32_t timeout_expired(tick_timeout* t) {
  if (t->remaining == 0) return 0xFFFFFFFFu;
  return timeout_left(t) == 0 ? 1u : 0u;
}

uint64_t time_now_us(wall_time* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t sec = uint32_t(uint64_t(ts.tv_sec));
  uint32_t us = uint32_t(ts.tv_nsec / 1000);
  if (out) {
    out->seconds = sec;
    out->microseconds = us;
  }
  return uint64_t(sec) | (uint64_t(us) << 32);
}

uint64_t time_now() { return time_now_us(nullptr); }

std::tm time_localtime(const uint32_t* seconds) {
  std::tm r{};
  time_t s = time_t(uint64_t(*seconds));
  localtime_r(&s, &r);
  return r;
}

std::tm time_gmtime(const uint32_t* seconds) {
  std::tm r{};
  time_t s = time_t(uint64_t(*seconds));
  gmtime_r(&s, &r);
  return r;
}

int64_t perf_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec);
}

namespace {

// Fields of a valid broken-down time fit their widths; anything else is clamped so the text
// never outgrows date_text_size.
unsigned field(int v, unsigned max) {
  if (v < 0) return 0;
  return unsigned(v) > max ? max : unsigned(v);
}

}  // namespace

char* format_datetime(const std::tm* t, char* out) {
  std::snprintf(out, date_text_size, "%02u.%02u.%04u %02u:%02u:%02u", field(t->tm_mday, 99),
                field(t->tm_mon + 1, 99), field(t->tm_year + 1900, 9999), field(t->tm_hour, 99),
                field(t->tm_min, 99), field(t->tm_sec, 99));
  return out;
}

char* format_datetime_ms(const std::tm* t, uint32_t microseconds, char* out) {
  std::snprintf(out, date_text_size, "%02u.%02u.%04u %02u:%02u:%02u.%03u", field(t->tm_mday, 99),
                field(t->tm_mon + 1, 99), field(t->tm_year + 1900, 9999), field(t->tm_hour, 99),
                field(t->tm_min, 99), field(t->tm_sec, 99), (microseconds / 1000u) % 1000u);
  return out;
}

char* local_date_text_ms(const wall_time* w, char* out) {
  std::tm t = time_localtime(&w->seconds);
  return format_datetime_ms(&t, w->microseconds, out);
}

char* utc_date_text_ms(const wall_time* w, char* out) {
  std::tm t = time_gmtime(&w->seconds);
  return format_datetime_ms(&t, w->microseconds, out);
}

// The conversions are reentrant, so the date texts need no process-wide lock; the pair stays
// for the start-up and stop sequence.
void time_init() { tzset(); }
void time_done() {}

const char* empty_string() { return g_empty; }

char* thread_name_u(char* out, uint32_t size, const char* name, uint32_t n) {
  if (size) std::snprintf(out, size, "%s_%u", name ? name : "", n);
  return out;
}

char* thread_name_p(char* out, uint32_t size, const char* name, const void* p) {
  if (size) std::snprintf(out, size, "%s_%p", name ? name : "", p);
  return out;
}
