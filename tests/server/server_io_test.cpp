// The server in-process on a real loopback socket, with short time limits:
// connections that stall before their head or before registering are
// dropped, oversized heads are refused, wrong tokens get 401.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/server.h"

namespace vt::server {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Returns the error code in a tuple instead of throwing, so tests can expect refused handshakes,
// closes and timeouts.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs body(server port) against a started server, then shuts it down.
template <class F>
void WithServer(Settings settings, F body) {
  asio::io_context io;
  Options opts;
  // Port 0 lets the system pick a free port, read back through server.Port().
  opts.listen = "127.0.0.1:0";
  TokenSet tokens;
  // "vt_good" is the only token the server accepts in these tests.
  tokens.Add("vt_good");
  Server server(io.get_executor(), opts, std::move(tokens), "", settings);
  ASSERT_FALSE(server.Start());
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(server.Port());
        co_await server.Shutdown();
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
      });
  // Caps the whole test at 20 seconds; if the body never completes, `done` stays false and the
  // test fails.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
  // Rethrows on the test thread, so an exception inside the coroutine fails the test with its
  // message.
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<tcp::socket> dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

// Reads until the server closes; returns what arrived and how long it took.
asio::awaitable<std::pair<std::string, Duration>> readToClose(tcp::socket& s) {
  auto start = Clock::now();
  std::string got;
  char buf[4096];
  for (;;) {
    // Bytes are appended before the error check, so data arriving with the final read is kept. Any
    // error, EOF or reset, ends the loop.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    got.append(buf, n);
    if (ec) break;
  }
  co_return std::pair{got, Clock::now() - start};
}

Settings fast() {
  Settings s;
  // Time limits of 200 ms keep the stall tests short; the checks below allow between 150 ms and 5
  // s.
  s.head.timeout = std::chrono::milliseconds(200);
  s.register_timeout = std::chrono::milliseconds(200);
  s.close_grace = std::chrono::milliseconds(200);
  s.linger = std::chrono::milliseconds(200);
  return s;
}

TEST(ServerIO, StalledOrOversizedHeadsAreDropped) {
  WithServer(fast(), [](std::uint16_t port) -> asio::awaitable<void> {
    auto s = co_await dial(port);
    // The head lacks its closing blank line, so the server waits for the head timeout and then
    // closes without sending any response.
    std::string partial = "GET / HTTP/1.1\r\nHost: x.localhost\r\n";
    co_await asio::async_write(s, asio::buffer(partial), asio::use_awaitable);
    auto [got, took] = co_await readToClose(s);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(5));

    auto big = co_await dial(port);
    // A head of about 70 KiB must be answered with 431. The write uses kTuple because the server
    // may reply and close before the whole head is written.
    std::string head = "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    co_await asio::async_write(big, asio::buffer(head), kTuple);
    auto [resp, took2] = co_await readToClose(big);
    EXPECT_EQ(resp.rfind("HTTP/1.1 431 ", 0), 0u) << resp.substr(0, 100);
  });
}

TEST(ServerIO, TunnelHandshakeNeedsAGoodTokenAndARegistration) {
  WithServer(fast(), [](std::uint16_t port) -> asio::awaitable<void> {
    // A wrong token, an empty one, a prefix and an extension of the good token all fail, so only
    // an exact match is accepted.
    for (std::string token : {"vt_bad", "", "vt_goo", "vt_goodx"}) {
      beast::websocket::stream<tcp::socket> ws(co_await dial(port));
      ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
        req.set(beast::http::field::authorization, "Bearer " + token);
      }));
      beast::websocket::response_type res;
      auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", "/_tunnel/connect", kTuple);
      EXPECT_TRUE(ec) << token;
      EXPECT_EQ(res.result_int(), 401u) << token;
    }

    // Accepted, but the client never opens its control stream: dropped
    // after the registration time limit.
    beast::websocket::stream<tcp::socket> ws(co_await dial(port));
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer vt_good"); }));
    beast::websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, "127.0.0.1", "/_tunnel/connect", kTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
    EXPECT_EQ(res.result_int(), 101u);
    // An empty Sec-WebSocket-Extensions header means the server agreed to no extension.
    EXPECT_EQ(res[beast::http::field::sec_websocket_extensions], "");
    auto start = Clock::now();
    beast::flat_buffer buf;
    // The client sends nothing, so this read should end in an error once the server drops the
    // connection after register_timeout.
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    EXPECT_TRUE(rec);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  });
}

}  // namespace
}  // namespace vt::server
