// Waiting in tests: polling with a deadline that only keeps a broken run from
// hanging the suite (never a timed assertion). Test-only.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace trova::testkit {

inline constexpr std::chrono::seconds kStartLimit{60};
inline constexpr std::chrono::seconds kStopLimit{120};

// Polls `done` every 50 ms until it holds or `limit` has passed.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace trova::testkit
