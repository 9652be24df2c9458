// The console event printer and the duration text it uses. The handler that
// printer returns may be called from any thread; its lock makes each text
// come out whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "client/client.h"

namespace vt::cli {

// "1h2m3.5s", "250ms", "1.5µs", "7ns", "0s", "-2s".
std::string DurationText(std::chrono::nanoseconds d);
// Nearest multiple of m; an exact half rounds away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);

// The OnEvent handler: banner, request lines and reconnect notices on w.
std::function<void(const client::Event&)> printer(std::ostream& w, std::string target);

// Test seam: the local time of day as HH:MM:SS.
std::string TimeOfDay();

}  // namespace vt::cli
