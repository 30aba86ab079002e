/*
 * Holds the run mode in one relaxed atomic; it reads as Service until set.
 */
#include "service/log/run_mode.h"

#include <atomic>

namespace trova {
namespace {
std::atomic<RunMode> g_mode{RunMode::Service};
}

void SetRunMode(RunMode mode) {
  g_mode.store(mode, std::memory_order_relaxed);
}
RunMode CurrentRunMode() {
  return g_mode.load(std::memory_order_relaxed);
}

}  // namespace trova
