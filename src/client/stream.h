// Forwarding of one server-opened stream to the local service: the line
// parsers and the 502 page. Client::handleStream (stream.cpp) uses them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "net/byte_stream.h"

namespace vt::client {

// Method and path of a request line; "?" for both when it has no blank.
std::pair<std::string, std::string> parseRequestLine(std::string_view line);
// The status code of a status line; 0 when there is none.
std::int64_t parseStatus(std::string_view line);
// The whole 502 response for an unreachable `addr`.
std::string LocalErrorResponse(std::string_view addr);
// Writes LocalErrorResponse in one write; the result is dropped.
asio::awaitable<void> writeLocalError(ByteStream& w, std::string_view addr);

}  // namespace vt::client
