// Server log: one line per event on standard error, UTC time first, flushed
// at once. Values that come from the network are quoted so a line can't be
// forged or split by them. Tokens are never logged.
#pragma once

#include <string>
#include <string_view>

#include "net/time.h"

namespace vt::server {

void LogLine(std::string_view text);
// Double-quoted, with \" \\ and \xNN for control bytes.
std::string Quote(std::string_view s);
// "12ms", "1.5s": short duration text for logs.
std::string ShortDuration(Duration d);
// "2026-01-02T03:04:05Z"
std::string UtcNow();

}  // namespace vt::server
