// Waiting in tests: one helper that polls a condition until it holds or a limit has passed.
// Threads: the calling test thread only; the condition reads what other threads write through
// whatever synchronisation it uses itself (atomics, a fixture's lock). No locks of its own.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls cond every `poll` until it holds or `limit` has passed; cond is asked once more at the
// limit, so a condition that came true during the last sleep still counts. True when it held.
// The limit is 20 s unless the caller says otherwise.
template <class Pred>
bool wait_until(Pred&& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(poll);
  }
}

// The same with the limit in milliseconds.
template <class Pred>
bool wait_until(Pred&& cond, int limit_ms, std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  return wait_until(cond, std::chrono::milliseconds(limit_ms), poll);
}

}  // namespace testsupport
