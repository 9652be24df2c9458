// vorn-tunnel-server: one listener for tunnel clients (WebSocket at
// /_tunnel/connect) and public HTTP traffic routed by Host, plus an
// optional admin listener. Everything runs as coroutines on one executor:
// the registry and every tunnel's state need no locks, and a rule such as
// "a name has one holder" only needs "no co_await between check and update".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "mux/session.h"
#include "net/error.h"
#include "server/head.h"
#include "server/options.h"
#include "server/tokens.h"

namespace vt::server {

struct Settings {
  HeadLimits head;
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // From WebSocket accept to a readable register message.
  Duration register_timeout = std::chrono::seconds(10);
  // How long a tunnel told closed/revoked/refused gets to hang up itself.
  Duration close_grace = std::chrono::seconds(3);
  // After the answer to a public connection ended, how long its request
  // side may still drain before the socket is closed.
  Duration linger = std::chrono::seconds(5);
  Duration admin_timeout = std::chrono::seconds(10);
};

// The multiplexer settings of the server's sessions.
mux::Config ServerMuxConfig(std::uint32_t stream_window);

class ServerImpl;

class Server {
 public:
  Server(asio::any_io_executor ex, Options opts, TokenSet tokens, std::string admin_token, Settings settings = {});
  ~Server();
  // Binds the listeners and starts accepting; a bind or TLS set-up failure
  // is returned (nothing keeps running then).
  Error Start();
  // Stops accepting, ends every tunnel session and public connection.
  asio::awaitable<void> Shutdown();
  std::uint16_t Port() const;
  std::uint16_t AdminPort() const;

 private:
  std::shared_ptr<ServerImpl> impl_;
};

}  // namespace vt::server
