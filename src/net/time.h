// Time types shared by every layer: a monotonic clock, nanosecond durations.
#pragma once

#include <chrono>

namespace vt {
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
}  // namespace vt
