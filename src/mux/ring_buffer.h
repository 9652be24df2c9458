// Byte ring for a stream's received data. Memory is taken at the first
// write and grows (doubling, up to the needed size) only when the data
// would not fit; it is reused afterwards. Writers fill the free space in
// place (Reserve/Commit) so payloads land here straight from the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vt::mux {

class RingBuffer {
 public:
  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return cap_; }

  // Makes room for `n` more bytes beyond Size(). Never shrinks. Doubling
  // stops at `limit` (what the ring can ever have to hold), unless the data
  // itself needs more. Must not be called while a span from WritableSpan is
  // still being filled.
  void Reserve(std::size_t n, std::size_t limit = SIZE_MAX);
  // Contiguous free space after the data (may be shorter than the total
  // free space when it wraps).
  std::span<std::uint8_t> WritableSpan();
  // Marks `n` bytes of WritableSpan as data.
  void Commit(std::size_t n);

  // Moves up to out.size() bytes out; returns the count.
  std::size_t Read(std::span<std::uint8_t> out);
  // Appends bytes (Reserve + copy + Commit), for tests and small inputs.
  void Append(std::span<const std::uint8_t> in);

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vt::mux
