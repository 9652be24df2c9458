/*
 * Builds the server's log output: a UTC timestamp, quoting of untrusted text so that it stays on
 * one line, and compact durations. LogLine writes each line with a single fwrite and then flushes,
 * so the line is complete on standard error before the call returns.
 */
#include "server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace vt::server {

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r gives UTC rather than local time and is the reentrant form; the 32-byte buffer holds
  // the 20-character result.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void LogLine(std::string_view text) {
  std::string line = UtcNow();
  line += ' ';
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ShortDuration(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Below one second the value is shown in whole milliseconds, so 999 ms gives "999ms"; 1500 ms
  // gives "1.5s".
  if (ms < 1000) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace vt::server
