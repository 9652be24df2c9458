// Control frames: a 4-byte big-endian length and that many bytes of JSON.
// Stateless; each function works on the stream it is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "net/byte_stream.h"

namespace vt::protocol {

constexpr std::size_t kMaxFramePayload = 65536;

struct Message {
  std::string Type;
  std::string ID;
  std::string Proto;
  std::string Name;
  std::string URL;
  std::string Code;
  std::string Msg;  // JSON key "message"
  std::string Reason;
};

struct StreamHeader {
  std::string Tunnel;
  std::string Proto;
};

// Compact JSON in field order; empty fields other than type are left out
// (both StreamHeader fields are always written).
std::string EncodeJSON(const Message& m);
std::string EncodeJSON(const StreamHeader& h);
Error DecodeJSON(std::string_view payload, Message* m);
Error DecodeJSON(std::string_view payload, StreamHeader* h);

// One write call with header and payload; "protocol: frame too large (%d
// bytes)" and nothing written when the payload is over the limit.
asio::awaitable<Error> WriteFrame(ByteStream& w, const Message& m);
asio::awaitable<Error> WriteFrame(ByteStream& w, const StreamHeader& h);
// Reads exactly one frame and no more.
asio::awaitable<Error> ReadFrame(ByteStream& r, Message* m);
asio::awaitable<Error> ReadFrame(ByteStream& r, StreamHeader* h);

}  // namespace vt::protocol
