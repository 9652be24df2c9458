/*
 * Supplies ByteStream's default WriteTwo and two helpers built on the interface: ReadFull loops
 * ReadSome until the span is full, and Copy feeds each read into a write until the source ends or
 * either side fails.
 */
#include "net/byte_stream.h"

#include <memory>

namespace vt {

asio::awaitable<IoResult> ByteStream::WriteTwo(std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second) {
  auto r = co_await Write(first);
  if (r.err) co_return r;
  auto r2 = co_await Write(second);
  co_return IoResult{r.n + r2.n, r2.err};
}

asio::awaitable<Error> ReadFull(ByteStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.ReadSome(buf.subspan(got));
    got += r.n;
    if (r.err) {
      // An error that arrives together with the last bytes still counts as success. Example: a
      // 10-byte buffer gets 4 bytes, then Eof, which gives UnexpectedEof.
      if (got == buf.size()) co_return Error();
      if (r.err == Eof()) co_return got == 0 ? Eof() : UnexpectedEof();
      co_return r.err;
    }
  }
  co_return Error();
}

asio::awaitable<CopyResult> Copy(ByteStream& dst, ByteStream& src, std::size_t chunk) {
  CopyResult out;
  // Not zero-filled: a copy that moves little touches little memory.
  auto mem = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
  std::span<std::uint8_t> buf(mem.get(), chunk);
  for (;;) {
    auto r = co_await src.ReadSome(buf);
    // Bytes read together with an error are written before that error is handled.
    if (r.n > 0) {
      auto w = co_await dst.Write(std::span<const std::uint8_t>(buf.data(), r.n));
      out.bytes += w.n;
      if (w.err) {
        out.write_err = w.err;
        co_return out;
      }
    }
    if (r.err) {
      if (r.err != Eof()) out.read_err = r.err;
      co_return out;
    }
  }
}

}  // namespace vt
