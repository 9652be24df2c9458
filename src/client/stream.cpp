/*
 * Forwards one stream opened by the server to the local service and reports it as a request event.
 * Client::handleStream reads a frame header, gathers the first line through a BufferedReader and
 * dials the local address; if the dial fails, it writes the 502 page instead. After a successful
 * dial, a detached upstream task replays the line and copies the rest of the stream to the local
 * socket. Meanwhile handleStream reads the local status line, emits the event and copies the
 * answer back. The two directions share no buffer, since the request-side reader is moved into
 * upstream.
 */
#include "client/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "client/client.h"
#include "client/text.h"
#include "net/tcp.h"
#include "protocol/frame.h"

namespace vt::client {

namespace {

// Size of each reader's buffer. A line longer than this is gathered over several refills, so
// max_line alone bounds its length.
constexpr std::size_t kLineBuffer = 4096;
// Chunk size handed to Copy in both directions.
constexpr std::size_t kCopyChunk = 32768;

// Built once on first use and returned by reference, so every failing ReadLine returns the same
// Error object.
const Error& errLineTooLong() {
  static const Error e = Error::New("line too long");
  return e;
}

// A reader with a small buffer in front of a stream: gathers the first line
// whole, then hands out what it holds before reading the stream directly.
class BufferedReader : public ByteStream {
 public:
  // Not zero-filled: pages are only touched as bytes arrive, which keeps
  // many idle streams cheap.
  BufferedReader(std::shared_ptr<ByteStream> s, std::size_t size)
      : s_(std::move(s)), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

  // Appends everything up to and including the first LF to *line; fails
  // when the stream ends first or the line would pass `max` bytes.
  asio::awaitable<Error> ReadLine(std::string* line, std::size_t max) {
    // Each pass first drains buffered bytes up to an LF. If the buffer is empty, it returns a
    // stored read error or refills the buffer from offset zero. Bytes that arrived together with
    // an error are used before that error is reported.
    for (;;) {
      if (pos_ < end_) {
        auto* begin = buf_.get() + pos_;
        auto* lf = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', end_ - pos_));
        std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : end_ - pos_;
        // Checked before appending, so on failure these bytes stay unread and *line keeps what it
        // had. For example, with max 10, 8 bytes gathered and a 5-byte piece, 13 > 10 fails.
        if (line->size() + take > max) co_return errLineTooLong();
        line->append(reinterpret_cast<const char*>(begin), take);
        pos_ += take;
        if (lf) co_return Error();
      }
      // Reached only with the buffer empty, so a stored error is never reported while data is
      // still buffered.
      if (err_) co_return err_;
      pos_ = end_ = 0;
      auto r = co_await s_->ReadSome(std::span(buf_.get(), size_));
      end_ = r.n;
      err_ = r.err;
    }
  }

  // Hands out buffered bytes first, at most out.size() per call, then a stored error, and only
  // then reads the stream straight into out. This keeps the order of bytes that ReadLine left
  // behind.
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> out) override {
    if (pos_ < end_) {
      std::size_t n = std::min(out.size(), end_ - pos_);
      std::memcpy(out.data(), buf_.get() + pos_, n);
      pos_ += n;
      co_return IoResult{n, {}};
    }
    if (err_) co_return IoResult{0, err_};
    co_return co_await s_->ReadSome(out);
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    co_return co_await s_->Write(data);
  }
  asio::awaitable<void> Close() override { co_await s_->Close(); }

 private:
  std::shared_ptr<ByteStream> s_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  Error err_;
};

// A view over the same bytes, with no copy, so `s` must outlive every use of the result.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The five HTML-significant characters become entities; the reserve is only a starting size, since
// each entity grows the output.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Public side to local service. Ends on its own when the stream ends, fails
// or hits the read deadline that handleStream's exit steps set.
asio::awaitable<void> upstream(std::shared_ptr<TcpStream> local, std::string line,
                               std::shared_ptr<BufferedReader> reader) {
  // The reader already consumed this line, so it goes to the local side first and keeps the
  // request in order.
  auto w = co_await local->Write(bytes(line));
  bool clean = false;
  if (!w.err) {
    // The copy continues from the reader, which hands out what it buffered past the first line
    // before reading the stream itself.
    auto c = co_await Copy(*local, *reader, kCopyChunk);
    // A clean end needs both sides of the copy to finish without error.
    clean = !c.read_err && !c.write_err;
  }
  // A clean end only stops the public side's sending: the answer may still flow.
  if (clean) {
    // Half-closes local's sending side; local's answer can still be read by handleStream.
    local->CloseWrite();
  } else {
    co_await local->Close();
  }
}

}  // namespace

// For "GET /a HTTP/1.1\r\n": trailing CR/LF are cut, sp1 is 3, rest is "/a HTTP/1.1", giving
// {"GET", "/a"}. For "GET /a", rest has no blank and the whole "/a" is the path.
std::pair<std::string, std::string> parseRequestLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return {"?", "?"};
  std::string_view rest = line.substr(sp1 + 1);
  return {std::string(line.substr(0, sp1)), std::string(rest.substr(0, rest.find(' ')))};
}

std::int64_t parseStatus(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 0;
  std::string_view f = line.substr(sp1 + 1);
  // TrimSpace removes the CR LF of a status line with no reason phrase. For example, "HTTP/1.1
  // 204\r\n" yields "204".
  f = TrimSpace(f.substr(0, f.find(' ')));
  bool neg = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    neg = f[0] == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return 0;
  // Signed 64-bit magnitudes stop at 2^63, reachable only by a negative number.
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;  // |INT64_MIN|
  std::uint64_t acc = 0;
  bool over = false;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    // After the value passes 2^63, the remaining digits are still checked but no longer added.
    if (over) continue;
    acc = acc * 10 + static_cast<std::uint64_t>(c - '0');
    // With "9999999999999999999", 18 nines fit, and the 19th digit gives about 1e19 > 2^63, so
    // over is set and the result is INT64_MAX.
    if (acc > kLimit) over = true;
  }
  // For "-9223372036854775808", acc equals kLimit exactly and yields INT64_MIN, which cannot be
  // written as -acc in int64.
  if (neg) return over || acc == kLimit ? INT64_MIN : -static_cast<std::int64_t>(acc);
  return over || acc >= kLimit ? INT64_MAX : static_cast<std::int64_t>(acc);
}

// `addr` is escaped before it enters the page, so characters like < or & in the configured address
// show as text.
std::string LocalErrorResponse(std::string_view addr) {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local service not responding</title>\n"
      "<style>body{font-family:system-ui,sans-serif;max-width:560px;margin:15vh auto;padding:0 16px;color:#222}"
      "code{background:#f2f2f2;padding:2px 6px;border-radius:4px}</style></head>\n"
      "<body><h1>Local service not responding</h1><p>The tunnel is connected, but nothing answered at <code>" +
      htmlEscape(addr) + "</code> on the developer's machine.</p></body></html>";
  // Content-Length is the page's byte count, and Connection: close tells the client that no
  // further response follows on this connection.
  return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) +
         "\r\nConnection: close\r\nX-Vorn-Tunnel-Error: local_unreachable\r\n\r\n" + page;
}

asio::awaitable<void> writeLocalError(ByteStream& w, std::string_view addr) {
  std::string resp = LocalErrorResponse(addr);
  co_await w.Write(bytes(resp));
}

asio::awaitable<void> Client::handleStream(std::shared_ptr<mux::Stream> stream) {
  // Copies taken before the first wait: a stream task may outlive its
  // session and run beside later attempts.
  const std::string addr = cfg_.LocalAddr;
  const auto on_event = cfg_.OnEvent;
  const std::size_t max_line = settings_.max_line;
  const Duration dial_timeout = settings_.dial_timeout;
  // Captures on_event by reference; the lambda is only called inside this coroutine frame, where
  // the copy lives.
  auto emitEvent = [&](const Event& ev) {
    if (on_event) on_event(ev);
  };
  auto ex = co_await asio::this_coro::executor;

  protocol::StreamHeader header;
  // A stream without a valid header is closed without an event, because no request is known yet.
  if (auto err = co_await protocol::ReadFrame(*stream, &header)) {
    co_await stream->Close();
    co_return;
  }
  // Durations are measured from after the header, so they include reading the request line and
  // dialing.
  const TimePoint start = Clock::now();

  auto reader = std::make_shared<BufferedReader>(stream, kLineBuffer);
  std::string request_line;
  // A stream that ends, fails or sends more than max_line bytes before the first LF is closed
  // without an event.
  if (auto err = co_await reader->ReadLine(&request_line, max_line)) {
    co_await stream->Close();
    co_return;
  }
  auto [method, path] = parseRequestLine(request_line);

  // Dial failure is reported to the public side as the 502 page and to the event hook with the
  // dial error and status 502.
  auto dial = co_await DialTcp(ex, addr, dial_timeout);
  if (!dial.ok()) {
    co_await writeLocalError(*stream, addr);
    Event ev;
    ev.Kind = "request";
    ev.Method = method;
    ev.Path = path;
    ev.Status = 502;
    ev.Duration = Clock::now() - start;
    ev.Err = dial.err;
    emitEvent(ev);
    co_await stream->Close();
    co_return;
  }
  std::shared_ptr<TcpStream> local = dial.value;
  const TimePoint connected = Clock::now();

  // upstream takes ownership of the line and the reader, and from here it runs beside this
  // coroutine.
  asio::co_spawn(ex, upstream(local, std::move(request_line), std::move(reader)), asio::detached);

  BufferedReader local_reader(local, kLineBuffer);
  std::string status_line;
  // If the local side never sends a full status line, nothing is written back and no event is
  // emitted; only the exit steps run.
  if (!co_await local_reader.ReadLine(&status_line, max_line)) {
    Event ev;
    ev.Kind = "request";
    ev.Method = std::move(method);
    ev.Path = std::move(path);
    // The status comes from local's own first line, so a malformed line is reported as 0.
    ev.Status = parseStatus(status_line);
    ev.Duration = Clock::now() - start;
    emitEvent(ev);
    // The status line was consumed by local_reader, so it is written back before the copy of the
    // rest.
    auto w = co_await stream->Write(bytes(status_line));
    if (!w.err) co_await Copy(*stream, local_reader, kCopyChunk);
  }

  // Exit steps: wake the upstream task first, then close local, then stream.
  stream->SetReadDeadline(connected);
  co_await local->Close();
  co_await stream->Close();
}

}  // namespace vt::client
