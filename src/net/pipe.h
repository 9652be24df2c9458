// In-memory duplex pipe: two connected ByteStream ends on one executor, for
// tests and benchmarks that need no sockets. Each direction holds at most
// `capacity` bytes; a writer waits for room. Options let a test deliver
// bytes one at a time, inject read or write failures, or stall delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "net/byte_stream.h"
#include "net/notify.h"

namespace vt {

// "io: read/write on closed pipe": any use of an end after its own Close,
// and writes after the peer's Close.
const Error& ErrClosedPipe();

struct PipeOptions {
  std::size_t capacity = 1 << 20;
  bool one_byte_reads = false;  // every ReadSome returns at most one byte
};

class PipeEnd;
using PipePair = std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>>;
PipePair MakePipe(asio::any_io_executor ex, PipeOptions opts = {});

class PipeEnd : public ByteStream {
 public:
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> Close() override;
  std::size_t TryReadSome(std::span<std::uint8_t> buf) override;
  // With room for all n bytes a write copies them and returns at once.
  bool CopiesWriteNow(std::size_t n) const override;

  // The next read (or write) on this end fails with `err`, after the bytes
  // already buffered have been read.
  void InjectReadError(Error err);
  void InjectWriteError(Error err);
  // While stalled, bytes written towards this end are not delivered.
  void SetStalled(bool stalled);
  bool Closed() const;
  std::uint64_t WriteCalls() const { return write_calls_; }
  std::uint64_t BytesWritten() const { return bytes_written_; }

  struct Shared;
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
  std::uint64_t write_calls_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool writing_ = false;  // a Write is waiting for room
};

}  // namespace vt
