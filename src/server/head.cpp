/*
 * Finds and reads the head of an HTTP request from a byte stream. ReadHead appends each read to
 * Head::bytes and races it against one deadline set for the whole head, not per read. After every
 * read it rescans the tail with FindHeadEnd. It returns on the first of: a complete head, the size
 * limit, a read error or end of stream, or the timeout.
 */
#include "server/head.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace vt::server {

std::size_t FindHeadEnd(std::string_view buf) {
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    // e.g. in "\r\n\r\n" the first '\n' is at 1 and is followed by "\r\n", giving 4.
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

asio::awaitable<Head> ReadHead(ByteStream& s, HeadLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  Head h;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(Clock::now() + limits.timeout);
  std::uint8_t buf[4096];
  std::size_t scanned = 0;
  for (;;) {
    auto r = co_await (s.ReadSome(buf) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      h.status = HeadStatus::kTimeout;
      co_return h;
    }
    auto& io = std::get<0>(r);
    h.bytes.append(reinterpret_cast<const char*>(buf), io.n);
    // Re-scan a little before the new bytes: the terminator may straddle reads.
    auto from = scanned > 3 ? scanned - 3 : 0;
    auto end = FindHeadEnd(std::string_view(h.bytes).substr(from));
    // A head whose end lies past max_bytes is refused and falls through to the size check.
    if (end != std::string_view::npos && from + end <= limits.max_bytes) {
      h.head_len = from + end;
      h.status = HeadStatus::kOk;
      co_return h;
    }
    scanned = h.bytes.size();
    if (h.bytes.size() >= limits.max_bytes) {
      h.status = HeadStatus::kTooLarge;
      co_return h;
    }
    // Bytes that came with an error have already been scanned, so a head completed by the final
    // read still counts.
    if (io.err) {
      h.status = io.err == Eof() ? HeadStatus::kClosed : HeadStatus::kError;
      h.err = io.err;
      co_return h;
    }
  }
}

}  // namespace vt::server
