/*
 * Implements both ends of an in-memory pipe over one shared state block that holds two byte lanes,
 * each read by one end and filled by the other. Readers and writers suspend on a lane's Notify and
 * re-check every condition in a loop after waking, so every change a waiter could care about
 * (bytes added or taken, close, injected error, stall) is followed by a Set() on the matching
 * Notify. Each coroutine takes its own reference to the shared state before it first suspends.
 * Close, error injection and stalling only change flags and wake waiters; the waiting operations
 * then report the outcome.
 */
#include "net/pipe.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vt {

// Built once on first use; every caller gets the same Error object.
const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

// One direction of the pipe: bytes written by one end, read by the other.
struct Lane {
  explicit Lane(asio::any_io_executor ex) : readable(ex), writable(ex) {}
  std::vector<std::uint8_t> buf;
  // Read position in buf: bytes before off are already consumed, and Size() counts only the rest.
  std::size_t off = 0;
  bool writer_closed = false;
  // While set, TryReadSome returns nothing and ReadSome neither reads nor reports end of stream.
  bool stalled = false;
  Error read_err;
  Notify readable;
  Notify writable;
  std::size_t Size() const { return buf.size() - off; }
};

struct PipeEnd::Shared {
  Shared(asio::any_io_executor ex, PipeOptions o) : opts(o), lanes{Lane(ex), Lane(ex)} {}
  PipeOptions opts;
  // End i reads lanes[i] and writes lanes[1 - i]; closed[i] and write_err[i] belong to end i.
  Lane lanes[2];  // lanes[i] is read by end i
  bool closed[2] = {false, false};
  Error write_err[2];
};

PipePair MakePipe(asio::any_io_executor ex, PipeOptions opts) {
  auto s = std::make_shared<PipeEnd::Shared>(ex, opts);
  // Side 0 and side 1 share one state, so bytes written on one end are read on the other.
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

std::size_t PipeEnd::TryReadSome(std::span<std::uint8_t> buf) {
  Lane& in = shared_->lanes[side_];
  // A closed end, an empty buffer, an empty lane and a stalled lane all give 0, which the caller
  // cannot tell apart.
  if (shared_->closed[side_] || buf.empty() || in.Size() == 0 || in.stalled) return 0;
  std::size_t n = std::min(in.Size(), buf.size());
  // Caps the copy at one byte even when more is buffered and the caller's buffer is larger.
  if (shared_->opts.one_byte_reads) n = 1;
  std::memcpy(buf.data(), in.buf.data() + in.off, n);
  in.off += n;
  // Once everything is consumed the vector is emptied and off reset, so the next write appends
  // from the start instead of growing past dead bytes.
  if (in.off == in.buf.size()) {
    in.buf.clear();
    in.off = 0;
  }
  in.writable.Set();
  return n;
}

asio::awaitable<IoResult> PipeEnd::ReadSome(std::span<std::uint8_t> buf) {
  auto keep = shared_;
  Lane& in = shared_->lanes[side_];
  for (;;) {
    if (shared_->closed[side_]) co_return IoResult{0, ErrClosedPipe()};
    if (buf.empty()) co_return IoResult{};
    // Buffered bytes come before an injected error or the end of stream, so both are seen only
    // after the lane is drained.
    if (std::size_t n = TryReadSome(buf)) co_return IoResult{n, Error()};
    if (in.read_err) {
      auto e = in.read_err;
      in.read_err = Error();
      co_return IoResult{0, e};
    }
    // A stalled lane never reports end of stream; the reader waits until unstalled or woken again.
    if (in.writer_closed && !in.stalled) co_return IoResult{0, Eof()};
    co_await in.readable.Wait();
  }
}

asio::awaitable<IoResult> PipeEnd::Write(std::span<const std::uint8_t> data) {
  auto keep = shared_;
  Lane& out = shared_->lanes[1 - side_];
  ++write_calls_;
  std::size_t done = 0;
  for (;;) {
    if (shared_->closed[side_]) co_return IoResult{done, ErrClosedPipe()};
    if (auto& e = shared_->write_err[side_]) {
      auto err = e;
      e = Error();
      co_return IoResult{done, err};
    }
    if (shared_->closed[1 - side_]) co_return IoResult{done, ErrClosedPipe()};
    if (done == data.size()) co_return IoResult{done, Error()};
    // Room left under the cap: capacity 10 with 7 bytes buffered gives 3, so a 5-byte write copies
    // 3 now and waits for a read before copying the last 2.
    std::size_t room = shared_->opts.capacity > out.Size() ? shared_->opts.capacity - out.Size() : 0;
    if (room > 0) {
      std::size_t n = std::min(room, data.size() - done);
      // Drops the consumed prefix once it is at least half the vector, e.g. size 8 with off 4
      // erases 4 bytes, so the buffer does not grow without bound under a steady reader.
      if (out.off > 0 && out.off >= out.buf.size() / 2) {
        out.buf.erase(out.buf.begin(), out.buf.begin() + static_cast<std::ptrdiff_t>(out.off));
        out.off = 0;
      }
      out.buf.insert(out.buf.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      bytes_written_ += n;
      out.readable.Set();
      continue;
    }
    // Lets CopiesWriteNow report false while this end has a write waiting for room.
    writing_ = true;
    co_await out.writable.Wait();
    writing_ = false;
  }
}

bool PipeEnd::CopiesWriteNow(std::size_t n) const {
  const Lane& out = shared_->lanes[1 - side_];
  return !writing_ && out.Size() + n <= shared_->opts.capacity;
}

// Marks the lane this end writes as writer-closed, so the peer reads what is left and then gets
// end of stream, and wakes all four waiters so reads and writes on both ends re-check their state.
asio::awaitable<void> PipeEnd::Close() {
  if (shared_->closed[side_]) co_return;
  shared_->closed[side_] = true;
  Lane& in = shared_->lanes[side_];
  Lane& out = shared_->lanes[1 - side_];
  out.writer_closed = true;
  in.readable.Set();
  in.writable.Set();
  out.readable.Set();
  out.writable.Set();
  co_return;
}

void PipeEnd::InjectReadError(Error err) {
  Lane& in = shared_->lanes[side_];
  in.read_err = std::move(err);
  in.readable.Set();
}

void PipeEnd::InjectWriteError(Error err) {
  shared_->write_err[side_] = std::move(err);
  // Wakes a Write of this end that waits for room, so it returns the error at once.
  shared_->lanes[1 - side_].writable.Set();
}

void PipeEnd::SetStalled(bool stalled) {
  Lane& in = shared_->lanes[side_];
  in.stalled = stalled;
  in.readable.Set();
}

bool PipeEnd::Closed() const { return shared_->closed[side_]; }

}  // namespace vt
