// Shared pieces of the client tests: running a scenario coroutine, reading
// helpers over any ByteStream, a loopback listener, and raw RFC 6455 frames
// as the server writes and reads them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "net/byte_stream.h"
#include "net/tcp.h"

// Assertions that end a scenario coroutine (plain ASSERT_* would `return`).
#define CO_ASSERT_TRUE(c) \
  if (c) {                \
  } else                  \
    co_return ADD_FAILURE() << "Expected true: " #c " "
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) \
  if ((a) == (b)) {        \
  } else                   \
    co_return ADD_FAILURE() << "Expected equal: " #a ", " #b " "
#define CO_ASSERT_GT(a, b) CO_ASSERT_TRUE((a) > (b))

namespace vt::client::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs body(executor) to completion, then lets leftover tasks wind down for
// a moment. A body that does not finish within `limit` fails the test.
template <class F>
auto Scenario(F&& body, std::chrono::milliseconds limit = 20s) {
  asio::io_context io;
  using Aw = decltype(body(io.get_executor()));
  using T = typename Aw::value_type;
  std::exception_ptr ex;
  bool done = false;
  auto finish = [&] {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end && !io.stopped()) io.run_one_until(end);
    EXPECT_TRUE(done) << "scenario did not finish";
    io.restart();
    io.run_for(50ms);
    if (ex) std::rethrow_exception(ex);
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
      ex = e;
      done = true;
    });
    finish();
  } else {
    std::optional<T> out;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e, T v) {
      ex = e;
      if (!e) out = std::move(v);
      done = true;
    });
    finish();
    if (!out) throw std::runtime_error("scenario did not finish");
    return std::move(*out);
  }
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls `cond` until it holds or `limit` passes; returns the final value.
template <class F>
asio::awaitable<bool> WaitFor(F cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await Sleep(2ms);
  }
  co_return true;
}

// Exactly n bytes, or fewer when the stream ends or fails first.
inline asio::awaitable<Bytes> ReadN(ByteStream& s, std::size_t n) {
  Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.ReadSome(std::span<std::uint8_t>(b).subspan(got));
    got += r.n;
    if (r.err) break;
  }
  b.resize(got);
  co_return b;
}

// Bytes up to and including `delim`, read one at a time so nothing behind
// it is consumed; whatever came when the stream ends first.
inline asio::awaitable<std::string> ReadUntil(ByteStream& s, std::string_view delim) {
  std::string out;
  std::uint8_t c;
  while (!out.ends_with(delim)) {
    auto r = co_await s.ReadSome(std::span<std::uint8_t>(&c, 1));
    if (r.n == 0) break;
    out.push_back(static_cast<char>(c));
  }
  co_return out;
}

struct ReadAllResult {
  std::string data;
  Error err;  // Eof() on a clean end
};
inline asio::awaitable<ReadAllResult> ReadAll(ByteStream& s) {
  ReadAllResult out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await s.ReadSome(buf);
    out.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      out.err = r.err;
      co_return out;
    }
  }
}

// A loopback listener on a free port.
struct Listener {
  explicit Listener(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  asio::awaitable<std::shared_ptr<TcpStream>> Accept() {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    co_return std::make_shared<TcpStream>(std::move(sock));
  }
  // True when a connection is waiting, without blocking.
  bool Pending() {
    acceptor.non_blocking(true);
    boost::system::error_code ec;
    auto s = acceptor.accept(ec);
    acceptor.non_blocking(false);
    return !ec;
  }
  tcp::acceptor acceptor;
};

// A port with nothing listening on it.
inline std::uint16_t ClosedPort(asio::any_io_executor ex) {
  Listener l(ex);
  return l.Port();
}

// ---- RFC 6455 frames as the server sees them ----

inline Bytes ServerFrame(std::uint8_t b0, const Bytes& payload, bool mask = false) {
  Bytes f{b0};
  std::size_t n = payload.size();
  std::uint8_t m = mask ? 0x80 : 0;
  if (n < 126) {
    f.push_back(static_cast<std::uint8_t>(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(m | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(m | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
  }
  Bytes key{1, 2, 3, 4};
  if (mask) f.insert(f.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < n; ++i) f.push_back(mask ? payload[i] ^ key[i % 4] : payload[i]);
  return f;
}
inline Bytes Binary(std::string_view s, bool fin = true) {
  return ServerFrame(fin ? 0x82 : 0x02, Bytes(s.begin(), s.end()));
}
inline Bytes CloseFrame(int code, std::string_view reason) {
  Bytes p{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  p.insert(p.end(), reason.begin(), reason.end());
  return ServerFrame(0x88, p);
}
template <class... B>
Bytes Cat(const B&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

struct ClientFrame {
  bool ok = false;
  std::uint8_t b0 = 0;
  bool masked = false;
  std::uint8_t lenform = 0;  // 7-bit length field as sent
  std::array<std::uint8_t, 4> key{};
  Bytes payload;  // unmasked
  int CloseCode() const { return payload.size() >= 2 ? (payload[0] << 8) | payload[1] : -1; }
  std::string CloseReason() const { return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : ""; }
};
inline asio::awaitable<ClientFrame> ReadClientFrame(ByteStream& s) {
  ClientFrame f;
  auto h = co_await ReadN(s, 2);
  if (h.size() < 2) co_return f;
  f.b0 = h[0];
  f.masked = h[1] & 0x80;
  f.lenform = h[1] & 0x7F;
  std::uint64_t n = f.lenform;
  if (n == 126) {
    auto e = co_await ReadN(s, 2);
    n = (e[0] << 8) | e[1];
  } else if (n == 127) {
    auto e = co_await ReadN(s, 8);
    n = 0;
    for (auto b : e) n = (n << 8) | b;
  }
  if (f.masked) {
    auto k = co_await ReadN(s, 4);
    std::copy(k.begin(), k.end(), f.key.begin());
  }
  f.payload = co_await ReadN(s, n);
  if (f.payload.size() != n) co_return f;
  if (f.masked) {
    for (std::size_t i = 0; i < n; ++i) f.payload[i] ^= f.key[i % 4];
  }
  f.ok = true;
  co_return f;
}

}  // namespace vt::client::test
