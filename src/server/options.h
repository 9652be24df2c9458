// Command line and environment of vorn-tunnel-server. Pure: no I/O except
// reading the tokens file in LoadTokens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

namespace vt::server {

struct Options {
  std::string listen = "127.0.0.1:8080";
  std::string domain = "localhost";
  std::string tls_cert;
  std::string tls_key;
  std::string tokens_file;
  std::vector<std::string> reserved;
  std::string admin_listen;  // empty: no admin API
  // Per-stream receive window of the streams the server opens; the
  // client->public direction (downloads) flows within it. At 20 ms round
  // trip a 100 MB download took 11.6 s with 256 KiB, 6 s with 1 MiB,
  // 2.3 s with 4 MiB and no less with 16 MiB; on loopback it makes no
  // difference. Memory per stream is bounded by it.
  std::uint32_t stream_window = 4u << 20;
  bool help = false;
  bool version = false;
};

// What ParseArgs returns: the options, or a message and the exit code (2).
struct ParseResult {
  Options opts;
  std::string error;  // empty on success
};

ParseResult ParseArgs(const std::vector<std::string>& args);

extern const char kUsage[];

// Token sources: one token per line in the file (blank lines and lines
// starting with '#' skipped, white space trimmed) and the comma-separated
// environment value. An unreadable file is an error.
Result<std::vector<std::string>> LoadTokens(const std::string& file, std::string_view env_list);

// Splits "a, b,,c" into trimmed non-empty items.
std::vector<std::string> SplitList(std::string_view s);

}  // namespace vt::server
