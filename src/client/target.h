// The local target: "PORT" or "HOST:PORT" from the command line turned into
// a dialable address. Checks and rewrites text only; resolves nothing.
#pragma once

#include <string>
#include <string_view>

#include "net/error.h"

namespace vt::client {

// "3000" -> "127.0.0.1:3000", "[::1]:80" -> "[::1]:80". The port text is
// kept as given once its value is within 1..65535.
Result<std::string> ParseTarget(std::string_view target);

}  // namespace vt::client
