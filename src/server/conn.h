// Byte-stream adapters over an accepted connection, plain TCP or TLS:
// AsioConn for public HTTP traffic (with half-close) and WsConn, the
// server side of the tunnel WebSocket (binary messages as one byte stream).
// Both are used from one executor; one reader and one writer at a time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "net/byte_stream.h"
#include "net/tcp.h"

namespace vt::server {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

inline tcp::socket& LowestSocket(tcp::socket& s) { return s; }
inline tcp::socket& LowestSocket(TlsStream& s) { return s.next_layer(); }

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class S>
class AsioConn : public ByteStream {
 public:
  explicit AsioConn(S s) : s_(std::move(s)) {}

  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override {
    if (closed_) co_return IoResult{0, Error::New("use of closed connection")};
    auto [ec, n] = co_await read_fast_.ReadSome(s_, asio::buffer(buf.data(), buf.size()));
    if (n > 0) co_return IoResult{n, {}};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return IoResult{0, Eof()};
    co_return IoResult{0, Error::New(ec ? ec.message() : "read returned nothing")};
  }

  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    if (closed_) co_return IoResult{0, Error::New("use of closed connection")};
    auto [ec, n] = co_await write_fast_.Write(s_, asio::buffer(data.data(), data.size()));
    co_return IoResult{n, ec ? Error::New(ec.message()) : Error()};
  }

  asio::awaitable<void> Close() override {
    CloseNow();
    co_return;
  }
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    LowestSocket(s_).close(ec);
  }

  // Ends the sending direction. Over TLS this is a TCP-level FIN without
  // close_notify: a TLS shutdown would need the read side, which the other
  // direction's task owns, and HTTP responses carry their own length.
  void CloseWrite() {
    boost::system::error_code ec;
    LowestSocket(s_).shutdown(tcp::socket::shutdown_send, ec);
  }

  S& Stream() { return s_; }
  bool Closed() const { return closed_; }

 private:
  S s_;
  bool closed_ = false;
  SocketFastPath read_fast_;
  SocketFastPath write_fast_;
};

template <class S>
class WsConn : public ByteStream {
 public:
  explicit WsConn(S s) : ws_(std::move(s)) {
    ws_.read_message_max(0);  // no limit: messages are read piece by piece
    ws_.auto_fragment(false);
    ws_.binary(true);
    beast::websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);  // also bounds the closing handshake
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::response_type& res) { res.set(beast::http::field::server, "vorn-tunnel-server"); }));
  }

  template <class Body>
  asio::awaitable<Error> Accept(const beast::http::request<Body>& req) {
    auto [ec] = co_await ws_.async_accept(req, kTuple);
    if (ec) co_return Error::New("websocket accept: " + ec.message());
    co_return Error();
  }

  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (eof_) co_return IoResult{0, Eof()};
      if (closed_) co_return IoResult{0, Error::New("use of closed connection")};
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (ec == beast::websocket::error::closed) {
        auto code = ws_.reason().code;
        if (code == beast::websocket::close_code::normal || code == beast::websocket::close_code::going_away) {
          eof_ = true;
          co_return IoResult{0, Eof()};
        }
        co_return IoResult{0, Error::New("websocket closed with status " + std::to_string(code))};
      }
      if (ec) co_return IoResult{0, Error::New(ec.message())};
      if (ws_.got_text()) {
        co_await ws_.async_close(
            beast::websocket::close_reason(beast::websocket::close_code::unknown_data, "expected binary messages"),
            kTuple);
        co_return IoResult{0, Error::New("websocket: unexpected text message")};
      }
      if (n > 0) co_return IoResult{n, {}};
    }
  }

  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    if (closed_) co_return IoResult{0, Error::New("use of closed connection")};
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kTuple);
    co_return IoResult{n, ec ? Error::New(ec.message()) : Error()};
  }

  // Sends a close frame (status 1000) when the connection is still open,
  // waiting at most the closing-handshake limit, then drops the socket.
  asio::awaitable<void> Close() override {
    if (closed_) co_return;
    closed_ = true;
    if (ws_.is_open()) {
      co_await ws_.async_close(beast::websocket::close_code::normal, kTuple);
    }
    boost::system::error_code ec;
    LowestSocket(ws_.next_layer()).close(ec);
  }

 private:
  beast::websocket::stream<S> ws_;
  bool closed_ = false;
  bool eof_ = false;
};

}  // namespace vt::server
