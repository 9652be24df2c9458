/*
 * Implements TCP streams on Boost.Asio sockets, plus address splitting and dialing. SocketFastPath
 * first tries a synchronous non-blocking read or write and falls back to the asynchronous call
 * when the socket would block or its burst budget is used up; TcpStream owns one per direction and
 * turns Asio error codes into Error values prefixed with the operation and the peer. DialTcp
 * splits and checks the address, resolves the host, then tries each resolved endpoint in order. A
 * shared timer covers both resolution and connecting: at the deadline it cancels the resolver or
 * closes the socket, and the coroutine reports a time-out error.
 */
#include "net/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vt {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

struct TimeoutError : ErrorBase {
  using ErrorBase::ErrorBase;
  // Lets callers tell a dial deadline apart from other failures.
  bool Timeout() const override { return true; }
};

Error timeoutError(std::string msg) { return Error(std::make_shared<TimeoutError>(std::move(msg))); }

// System texts read as the rest of our messages: lower-case first letter.
std::string sysText(const error_code& ec) {
  std::string m = ec.message();
  // Lower-cases only a capital followed by a non-capital, so "Connection refused" becomes
  // "connection refused" while a message opening with an all-caps word keeps its case.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = char(m[0] - 'A' + 'a');
  }
  return m;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto port = std::to_string(ep.port());
  // IPv6 addresses get brackets, e.g. "[::1]:80", so the port separator stays unambiguous.
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// Decimal port with an optional sign and any number of leading zeros.
bool parsePort(std::string_view text, unsigned short* out) {
  // "+080" gives 80 and "-0" gives 0, but "-1" fails; leading zeros never overflow since v stays 0
  // until the first nonzero digit.
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    // Checked per digit, so "99999" fails at its fifth digit and no long input can overflow v.
    if (v > 65535) return false;
  }
  if (neg && v != 0) return false;
  *out = static_cast<unsigned short>(v);
  return true;
}

// Tells "invalid port" (digits out of range or negative, e.g. "70000" or "-5") from "unknown port"
// (e.g. "http").
bool allDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Each call counts whatever the outcome: calls 1 to 16 take the immediate path, the 17th returns
// false and refills the budget.
bool SocketFastPath::take() {
  if (left_ == 0) {
    left_ = kBurst;
    return false;
  }
  --left_;
  return true;
}

std::size_t SocketFastPath::TryReadSome(tcp::socket& s, asio::mutable_buffer buf, error_code& failed) {
  error_code ec;
  // A failure to switch modes leaves n at 0 and its error in failed.
  if (!s.non_blocking()) s.non_blocking(true, ec);
  std::size_t n = ec ? 0 : s.read_some(buf, ec);
  // Nothing to read yet is not an error: the caller just gets 0.
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) failed = ec;
  return n;
}

asio::awaitable<std::pair<error_code, std::size_t>> SocketFastPath::ReadSome(tcp::socket& s,
                                                                           asio::mutable_buffer buf) {
  if (take()) {
    error_code ec;
    // Non-blocking mode only changes the synchronous calls made here.
    if (!s.non_blocking()) s.non_blocking(true, ec);
    std::size_t n = ec ? 0 : s.read_some(buf, ec);
    // Bytes, end of stream or a real error return at once; only would-block falls through to the
    // asynchronous read.
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await s.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<error_code, std::size_t>> SocketFastPath::Write(tcp::socket& s, asio::const_buffer data) {
  std::size_t done = 0;
  if (take()) {
    error_code ec;
    if (!s.non_blocking()) s.non_blocking(true, ec);
    done = ec ? 0 : s.write_some(data, ec);
    // write_some may leave any count with would_block, so done is reset and async_write sends
    // everything.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      done = 0;
    } else if (ec || done == data.size()) {
      co_return std::pair{ec, done};
    }
  }
  // After a partial immediate write, e.g. 60 of 100 bytes, async_write sends the remaining 40 and
  // the result counts 100.
  auto [ec, n] = co_await asio::async_write(s, data + done, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, done + n};
}

TcpStream::TcpStream(tcp::socket s) : socket_(std::move(s)) {
  error_code ec;
  // Errors are ignored: without a remote endpoint peer_ stays empty and messages leave the address
  // out.
  socket_.set_option(tcp::no_delay(true), ec);
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpointText(ep);
}

Error TcpStream::opError(const char* op, const error_code& ec) const {
  std::string prefix = std::string(op) + (peer_.empty() ? " tcp: " : " tcp " + peer_ + ": ");
  // Our own Close aborts pending operations; say so plainly.
  if (closed_) return Error::New(prefix + "use of closed network connection");
  return Error::New(prefix + sysText(ec));
}

asio::awaitable<IoResult> TcpStream::ReadSome(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return IoResult{};
  if (closed_) co_return IoResult{0, opError("read", asio::error::bad_descriptor)};
  auto [ec, n] = co_await read_fast_.ReadSome(socket_, asio::buffer(buf.data(), buf.size()));
  // Bytes that arrived count; any error shows again on the next read.
  if (n > 0) co_return IoResult{n, Error()};
  if (ec == asio::error::eof) co_return IoResult{0, Eof()};
  // Zero bytes with no error is reported as an aborted connection instead of an empty success.
  if (!ec) co_return IoResult{0, opError("read", asio::error::connection_aborted)};
  co_return IoResult{0, opError("read", ec)};
}

asio::awaitable<IoResult> TcpStream::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return IoResult{};
  if (closed_) co_return IoResult{0, opError("write", asio::error::bad_descriptor)};
  auto [ec, n] = co_await write_fast_.Write(socket_, asio::buffer(data.data(), data.size()));
  // Bytes written before the failure are still reported alongside the error.
  if (ec) co_return IoResult{n, opError("write", ec)};
  co_return IoResult{n, Error()};
}

asio::awaitable<void> TcpStream::Close() {
  if (closed_) co_return;
  // Set before closing, so operations aborted by the close report a closed connection instead of
  // the system error.
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  co_return;
}

void TcpStream::CloseWrite() {
  error_code ec;
  // Errors are ignored and closed_ stays false, so reads still work after the half-close.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    return Result<HostPort>{{}, Error::New("address " + std::string(addr) + ": " + why)};
  };
  // The last colon separates the port: "a:b:80" fails on the extra colons in the host, while
  // "[::1]:80" keeps its colons inside the brackets.
  std::size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // For the bracketed form the search skips the opening '[' and the matching ']'; otherwise both
  // start at 0 and any bracket fails, e.g. "a]:80".
  std::size_t j = 0, k = 0;  // where stray brackets are searched from
  if (addr[0] == '[') {
    std::size_t end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // "[::1]::80" gives too many colons, "[::1]x:80" gives missing port.
    if (end + 1 != i) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // Neither part is checked further: ":80" gives an empty host and "h:" an empty port.
  return Result<HostPort>{HostPort{std::string(host), std::string(addr.substr(i + 1))}, Error()};
}

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(asio::any_io_executor ex, std::string_view addr_view,
                                                            Duration timeout) {
  using R = Result<std::shared_ptr<TcpStream>>;
  const std::string addr(addr_view);
  auto hp = SplitHostPort(addr);
  if (hp.err) co_return R{nullptr, Error::Wrap("dial tcp", hp.err)};
  // An empty host dials the local loopback address.
  std::string host = hp.value.host.empty() ? "127.0.0.1" : hp.value.host;
  unsigned short port = 0;
  if (!parsePort(hp.value.port, &port)) {
    const char* why = allDigits(hp.value.port) ? "invalid port" : "unknown port";
    co_return R{nullptr, Error::New("dial tcp: address " + hp.value.port + ": " + why)};
  }

  // The timer's handler may still be queued when this coroutine has ended,
  // so everything it touches lives in shared state.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  auto st = std::make_shared<State>(ex);
  // Zero or negative means no deadline and no timer at all.
  if (timeout > Duration::zero()) {
    st->timer.expires_after(timeout);
    st->timer.async_wait([st](error_code ec) {
      // A set error code means the timer was cancelled because the dial had already finished.
      if (ec) return;
      st->timed_out = true;
      // Cancelling the resolver or closing the socket makes the pending operation complete with an
      // error, after which the coroutine checks timed_out.
      st->resolver.cancel();
      error_code ignored;
      st->socket.close(ignored);
    });
  }
  struct CancelTimer {
    State* s;
    // Runs on every co_return, so a timer still waiting completes as cancelled and its handler
    // returns without touching anything; the handler's copy of st keeps the state alive until
    // then.
    ~CancelTimer() { s->timer.cancel(); }
  } cancel_timer{st.get()};

  // numeric_service makes the resolver take the port as a number, with no service-name lookup.
  auto [rec, results] = co_await st->resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                            asio::as_tuple(asio::use_awaitable));
  // Checked before rec because the cancellation itself shows up as an error code.
  if (st->timed_out) co_return R{nullptr, timeoutError("dial tcp: lookup " + host + ": i/o timeout")};
  if (rec || results.empty()) {
    // A lookup with no error but no results also reads as "no such host".
    std::string why = (rec == asio::error::host_not_found || !rec) ? "no such host" : sysText(rec);
    co_return R{nullptr, Error::New("dial tcp: lookup " + host + ": " + why)};
  }

  Error first;
  for (const auto& entry : results) {
    auto ep = entry.endpoint();
    error_code ignored;
    // Resets the socket left by a failed attempt; async_connect opens a closed socket for the
    // endpoint's protocol.
    st->socket.close(ignored);
    auto [cec] = co_await st->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    // Checked first, since the timer closing the socket makes the connect fail with an error of
    // its own.
    if (st->timed_out) co_return R{nullptr, timeoutError("dial tcp " + endpointText(ep) + ": i/o timeout")};
    if (!cec) co_return R{std::make_shared<TcpStream>(std::move(st->socket)), Error()};
    // Only the first failure is kept and returned when every endpoint fails.
    if (!first) first = Error::New("dial tcp " + endpointText(ep) + ": connect: " + sysText(cec));
  }
  co_return R{nullptr, first};
}

}  // namespace vt
