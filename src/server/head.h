// Reading the head of an HTTP/1.1 request off a fresh connection, bounded
// in size and time. The bytes are kept exactly as read: public traffic is
// passed on unchanged, head included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "net/byte_stream.h"
#include "net/time.h"

namespace vt::server {

// Offset just past the empty line ending the head ("\r\n\r\n" or a bare
// "\n\n"), or npos while the head is incomplete.
std::size_t FindHeadEnd(std::string_view buf);

struct HeadLimits {
  std::size_t max_bytes = 64 * 1024;
  Duration timeout = std::chrono::seconds(10);
};

enum class HeadStatus { kOk, kClosed, kTooLarge, kTimeout, kError };

struct Head {
  HeadStatus status = HeadStatus::kError;
  std::string bytes;         // everything read, head and anything after it
  std::size_t head_len = 0;  // length of the head within `bytes`
  Error err;
};

// Reads until the head is complete. kClosed: the peer ended before a head;
// kTooLarge: no end within max_bytes; kTimeout: not complete in time.
asio::awaitable<Head> ReadHead(ByteStream& s, HeadLimits limits);

}  // namespace vt::server
