/*
 * Implements Clock on the standard library. TickCount truncates steady-clock milliseconds to 32
 * bits, wrapping about every 49.7 days. Sleep blocks the caller, and Now reads std::time.
 */
#include "update/services.h"

#include <chrono>
#include <thread>

namespace lumiset {

std::uint32_t SystemClock::TickCount() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void SystemClock::Sleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::time_t SystemClock::Now() {
  return std::time(nullptr);
}

}  // namespace lumiset
