// Arbitrary bytes as the server's answer to the opening handshake and the
// frames behind it. The first byte picks the path: the whole handshake, or
// straight into the frame reader (as bytes behind an accepted response).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/websocket.h"
#include "net/pipe.h"

namespace {

namespace asio = boost::asio;
using vt::client::WebSocketConn;

asio::awaitable<void> readAll(std::shared_ptr<WebSocketConn> ws, std::size_t piece) {
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    auto r = co_await ws->ReadSome(buf);
    if (r.err) break;
    if (r.n == 0 || r.n > buf.size()) std::abort();
  }
  co_await ws->Write(std::vector<std::uint8_t>{1, 2, 3});
  co_await ws->Close();
}

asio::awaitable<void> run(asio::any_io_executor ex, std::string input) {
  auto pipe = vt::MakePipe(ex);
  auto client = pipe.first;
  auto server = pipe.second;
  auto transport = vt::client::WrapTransport(ex, client);
  std::uint8_t mode = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
  std::string rest = input.empty() ? "" : input.substr(1);
  co_await server->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  // The server hangs up once the request is in (at once for frames only).
  asio::co_spawn(
      ex,
      [server, frames_only = (mode & 1) != 0]() -> asio::awaitable<void> {
        std::string got;
        std::uint8_t c;
        while (!frames_only && !got.ends_with("\r\n\r\n")) {
          auto r = co_await server->ReadSome(std::span<std::uint8_t>(&c, 1));
          if (r.n == 0) break;
          got.push_back(static_cast<char>(c));
        }
        co_await server->Close();
      },
      asio::detached);

  std::size_t piece = 1 + (mode >> 1) * 97;
  if (mode & 1) {
    co_await readAll(std::make_shared<WebSocketConn>(ex, transport, rest), piece);
    co_return;
  }
  vt::client::HandshakeRequest req;
  req.target = "/_tunnel/connect";
  req.host = "h.example";
  req.token = "vt_x";
  req.version = "0000000";
  req.key = "dGhlIHNhbXBsZSBub25jZQ==";
  auto res = co_await vt::client::ClientHandshake(*transport, req);
  if (res.send_err || res.check_err || !res.location.empty()) {
    transport->Abort();
    co_return;
  }
  co_await readAll(std::make_shared<WebSocketConn>(ex, transport, res.leftover), piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  asio::co_spawn(io, run(io.get_executor(), std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  io.run();
  return 0;
}
