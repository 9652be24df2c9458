// The one async byte-stream interface. Multiplexer streams, the WebSocket
// adapter, TCP connections and the in-memory test pipe implement it.
// One reader and one writer may run at the same time; Close may be called
// from any task, any number of times.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/error.h"

namespace vt {

namespace asio = boost::asio;

struct IoResult {
  std::size_t n = 0;
  Error err;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and buf.size() bytes, or returns 0 bytes and an error;
  // the end of the stream is Eof().
  virtual asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) = 0;
  // Writes every byte or fails; n counts the bytes that went out.
  virtual asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) = 0;
  // Write(first), then Write(second) unless the first failed; n counts both.
  // A stream that frames every write (WebSocket) may hand both frames to
  // its transport at once: the same bytes, one system call fewer.
  virtual asio::awaitable<IoResult> WriteTwo(std::span<const std::uint8_t> first,
                                             std::span<const std::uint8_t> second);
  // Bytes that can be had without waiting, copied into buf; 0 when there
  // are none or the stream cannot tell. Never suspends and never reports an
  // error: a failure is left for the next ReadSome. Lets a caller hand bytes
  // straight to a buffer that is only valid until it next suspends.
  virtual std::size_t TryReadSome(std::span<std::uint8_t> /*buf*/) { return 0; }
  // True when a Write or WriteTwo of n bytes started now has copied what it
  // was given before it first suspends, so the caller's buffer is free from
  // then on even while the call is still running.
  virtual bool CopiesWriteNow(std::size_t /*n*/) const { return false; }
  virtual asio::awaitable<void> Close() = 0;
};

// Reads exactly buf.size() bytes: Eof() when the stream ends before the first
// byte, UnexpectedEof() when it ends part-way; other errors as they come.
asio::awaitable<Error> ReadFull(ByteStream& s, std::span<std::uint8_t> buf);

// Copies from `src` to `dst` in chunks of `chunk` bytes until src ends.
// Returns no error on a clean end of src, otherwise the read or write error.
struct CopyResult {
  std::uint64_t bytes = 0;
  Error read_err;   // empty on a clean end of src
  Error write_err;
};
asio::awaitable<CopyResult> Copy(ByteStream& dst, ByteStream& src, std::size_t chunk = 32768);

}  // namespace vt
