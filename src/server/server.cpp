/*
 * Runs the tunnel server: one listener takes both public and tunnel connections, and an optional
 * second one serves a small JSON admin API. Each connection's head is read and routed by Host. A
 * tunnel name is proxied over a new mux stream of that tunnel's session, while the connect path is
 * upgraded to WebSocket and becomes a session that must register a name on its first stream.
 * ServerImpl owns the shared state: registry_ of named tunnels, tunnels_ of live sessions and
 * conns_ of public connection closers. Shutdown, revoke and endTunnel walk this state without
 * locks, so ex_ must not run its handlers on several threads at once.
 */
#include "server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <set>
#include <variant>

#include "mux/stream.h"
#include "net/notify.h"
#include "protocol/frame.h"
#include "server/admin.h"
#include "server/conn.h"
#include "server/log.h"
#include "server/pages.h"
#include "server/routing.h"

namespace vt::server {

namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

// The per-stream window comes from --stream-window; log_output is a no-op, so the mux layer's
// messages stay out of the server log.
mux::Config ServerMuxConfig(std::uint32_t stream_window) {
  mux::Config c;
  c.accept_backlog = 256;
  c.enable_keep_alive = true;
  c.keep_alive_interval = std::chrono::seconds(20);
  c.connection_write_timeout = std::chrono::seconds(15);
  c.max_stream_window = stream_window;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::seconds(300);
  c.log_output = [](std::string_view) {};
  return c;
}

namespace {

// Logs what escapes a detached coroutine instead of losing it.
void logException(std::exception_ptr e) {
  // Normally finishing coroutines pass a null pointer; only std::exception types are caught and
  // logged.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    LogLine(std::string("internal error: ") + x.what());
  }
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Status code of an HTTP status line, 0 when it does not parse.
int statusOf(std::string_view line) {
  // Reads three digits after the first space: "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20" and
  // a line with no space give 0.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  int v = 0, digits = 0;
  for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits) {
    v = v * 10 + (line[i] - '0');
  }
  return digits == 3 ? v : 0;
}

Result<tcp::endpoint> resolveListen(asio::any_io_executor ex, const std::string& addr) {
  Result<tcp::endpoint> r;
  // Splits at the last colon so that IPv6 hosts keep their colons; "[::]:443" becomes host "::"
  // and port "443", and an empty host means all IPv4 interfaces.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    r.err = Error::New("address " + Quote(addr) + ": missing port (want host:port)");
    return r;
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // numeric_service rejects service names, passive asks for addresses fit for binding, and the
  // first result is used.
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    r.err = Error::New("address " + Quote(addr) + ": " + (ec ? ec.message() : "no address"));
    return r;
  }
  r.value = results.begin()->endpoint();
  return r;
}

}  // namespace

// One tunnel session, from the WebSocket upgrade until its serving coroutine returns. It is shared
// by runTunnel, public connections using its session and endTunnel, while the watchdog holds it
// only weakly. done is set right after finished, which lets endTunnel wait for the session to end.
struct Tunnel {
  explicit Tunnel(asio::any_io_executor ex) : done(ex), watchdog(ex) {}
  std::string name, url, remote, connected_at;
  // Digest of the client's token as returned by tokens_.Check; compared to decide replacement and
  // revocation.
  Digest token{};
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Stream> control;
  TimePoint started;
  // Counted as public connections arrive, before the stream opens, so failed attempts are
  // included.
  std::uint64_t connections = 0;
  bool registered = false;
  bool ending = false;    // told closed or revoked; no longer routed
  bool finished = false;  // its serving coroutine has returned
  std::string end_reason;
  Notify done;
  asio::steady_timer watchdog;
};

// Held by shared_ptr from Server, so that coroutines and timer handlers keep it alive through
// shared_from_this while they run.
class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Options opts, TokenSet tokens, std::string admin_token, Settings settings)
      : ex_(std::move(ex)), opts_(std::move(opts)), tokens_(std::move(tokens)), settings_(settings) {
    // Only the digest is kept; adminAnswer hashes each presented token and compares the digests.
    if (!admin_token.empty()) admin_digest_ = Sha256(admin_token);
    for (auto r : opts_.reserved) {
      // Lower-cased once here because names taken from Host headers are lower case.
      for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reserved_.insert(r);
    }
  }

  Error Start();
  asio::awaitable<void> Shutdown();

  // Set by Start from the bound sockets, so a configured port of 0 reports the port actually used;
  // 0 until then.
  std::uint16_t port_ = 0, admin_port_ = 0;

 private:
  template <class F>
  void spawn(F&& f) {
    // Exceptions escaping a spawned coroutine are handed to logException.
    asio::co_spawn(ex_, std::forward<F>(f), logException);
  }

  Result<std::unique_ptr<tcp::acceptor>> listen(const std::string& addr);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> handleSocket(tcp::socket sock);
  template <class S>
  asio::awaitable<void> handleConn(S s, std::string remote);
  template <class S>
  asio::awaitable<void> servePublic(std::shared_ptr<AsioConn<S>> conn, const Head& head,
                                    const http::request<http::empty_body>& req, std::string name, std::string remote);
  template <class S>
  asio::awaitable<void> serveTunnel(std::shared_ptr<AsioConn<S>> conn, const http::request<http::empty_body>& req,
                                    std::string remote);
  asio::awaitable<void> runTunnel(std::shared_ptr<Tunnel> t);
  asio::awaitable<void> drainAccepts(std::shared_ptr<mux::Session> session);
  void armWatchdog(const std::shared_ptr<Tunnel>& t, Duration d);
  // Takes `t` by value: callers pass registry entries, which this erases.
  void endTunnel(std::shared_ptr<Tunnel> t, std::string type, std::string reason);
  std::size_t revoke(std::string_view token, bool* known);

  asio::awaitable<void> adminLoop();
  asio::awaitable<void> handleAdmin(tcp::socket sock);
  std::pair<int, std::string> adminAnswer(const http::request<http::string_body>& req);

  asio::any_io_executor ex_;
  Options opts_;
  TokenSet tokens_;
  std::optional<Digest> admin_digest_;
  Settings settings_;
  std::set<std::string> reserved_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<tcp::acceptor> acceptor_, admin_acceptor_;
  std::map<std::string, std::shared_ptr<Tunnel>> registry_;  // registered names
  std::set<std::shared_ptr<Tunnel>> tunnels_;                // every live session
  std::map<std::uint64_t, std::function<void()>> conns_;    // closers of public connections
  // Ids start at 1 and only grow, so one connection's closer never overwrites another's.
  std::uint64_t next_conn_ = 1;
  // Set once by Shutdown; the accept loops and serveTunnel check it to stop taking new work.
  bool stopping_ = false;
};

Result<std::unique_ptr<tcp::acceptor>> ServerImpl::listen(const std::string& addr) {
  Result<std::unique_ptr<tcp::acceptor>> r;
  auto ep = resolveListen(ex_, addr);
  if (!ep.ok()) {
    r.err = Error::Wrap("listen", ep.err);
    return r;
  }
  auto a = std::make_unique<tcp::acceptor>(ex_);
  boost::system::error_code ec;
  a->open(ep.value.protocol(), ec);
  // reuse_address lets a restarted server bind while old connections are still in TIME_WAIT.
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a->bind(ep.value, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    r.err = Error::New("listen on " + addr + ": " + ec.message());
    return r;
  }
  r.value = std::move(a);
  return r;
}

Error ServerImpl::Start() {
  if (!opts_.tls_cert.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // Certificate and key are loaded before any socket is bound, so a bad file fails Start with no
    // listener open.
    tls_->use_certificate_chain_file(opts_.tls_cert, ec);
    if (ec) return Error::New("tls certificate " + opts_.tls_cert + ": " + ec.message());
    tls_->use_private_key_file(opts_.tls_key, asio::ssl::context::pem, ec);
    if (ec) return Error::New("tls key " + opts_.tls_key + ": " + ec.message());
  }
  auto a = listen(opts_.listen);
  if (!a.ok()) return a.err;
  acceptor_ = std::move(a.value);
  port_ = acceptor_->local_endpoint().port();
  if (!opts_.admin_listen.empty()) {
    auto b = listen(opts_.admin_listen);
    if (!b.ok()) return b.err;
    admin_acceptor_ = std::move(b.value);
    admin_port_ = admin_acceptor_->local_endpoint().port();
  }
  // Both loops hold self, keeping ServerImpl alive as long as they run.
  auto self = shared_from_this();
  spawn([self]() { return self->acceptLoop(); });
  if (admin_acceptor_) spawn([self]() { return self->adminLoop(); });
  LogLine("listening on " + endpointText(acceptor_->local_endpoint()) + ", tunnels at " +
          PublicURL("<name>", opts_.domain, tls_ != nullptr, port_) + ", stream window " +
          std::to_string(opts_.stream_window));
  if (admin_acceptor_) LogLine("admin API on " + endpointText(admin_acceptor_->local_endpoint()));
  return Error();
}

asio::awaitable<void> ServerImpl::Shutdown() {
  // A second call returns at once, even while the first is still closing sessions.
  if (stopping_) co_return;
  stopping_ = true;
  boost::system::error_code ec;
  // Closing the acceptors makes their pending accepts fail, ending both loops.
  if (acceptor_) acceptor_->close(ec);
  if (admin_acceptor_) admin_acceptor_->close(ec);
  auto closers = conns_;
  for (auto& [id, close] : closers) close();
  // Iterates a copy: each co_await on Close lets serveTunnel run and erase its own tunnel from
  // tunnels_.
  auto tunnels = tunnels_;
  for (auto& t : tunnels) {
    // runTunnel logs this as the tunnel's end reason.
    t->end_reason = "server stopping";
    co_await t->session->Close();
  }
  LogLine("stopped");
}

asio::awaitable<void> ServerImpl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(kTuple);
    // After Shutdown, a just-accepted socket is dropped unserved and closes when it leaves scope.
    if (stopping_) co_return;
    if (ec) {
      // These errors mean the acceptor itself was closed.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: back off instead of spinning.
      LogLine("accept: " + ec.message());
      asio::steady_timer t(ex_, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    // Disables Nagle so that small proxied writes go out at once; a failure here is ignored.
    sock.set_option(tcp::no_delay(true), ignored);
    spawn([self, s = std::move(sock)]() mutable { return self->handleSocket(std::move(s)); });
  }
}

asio::awaitable<void> ServerImpl::handleSocket(tcp::socket sock) {
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  // remote_endpoint fails when the peer has already gone; "?" keeps the log field filled.
  std::string remote = ec ? "?" : endpointText(peer);
  if (!tls_) {
    co_await handleConn<tcp::socket>(std::move(sock), remote);
    co_return;
  }
  TlsStream s(std::move(sock), *tls_);
  // The handshake races the timer, and whichever finishes first cancels the other, so a client
  // that never completes TLS is dropped after tls_handshake_timeout.
  asio::steady_timer timer(ex_, settings_.tls_handshake_timeout);
  auto r = co_await (s.async_handshake(asio::ssl::stream_base::server, kTuple) || timer.async_wait(kTuple));
  // Index 1 means the timer won; otherwise the handshake's error code decides.
  if (r.index() == 1 || std::get<0>(std::get<0>(r))) {
    s.next_layer().close(ec);
    co_return;
  }
  co_await handleConn<TlsStream>(std::move(s), remote);
}

template <class S>
asio::awaitable<void> ServerImpl::handleConn(S s, std::string remote) {
  // The closer in conns_ holds conn, so Shutdown can cut it; Untrack erases the entry on every
  // exit from this coroutine.
  auto conn = std::make_shared<AsioConn<S>>(std::move(s));
  auto id = next_conn_++;
  conns_[id] = [conn] { conn->CloseNow(); };
  struct Untrack {
    ServerImpl* self;
    std::uint64_t id;
    ~Untrack() { self->conns_.erase(id); }
  } untrack{this, id};

  auto head = co_await ReadHead(*conn, settings_.head);
  if (head.status != HeadStatus::kOk) {
    if (head.status == HeadStatus::kTooLarge) co_await conn->Write(bytes(HeadTooLargeResponse()));
    conn->CloseNow();
    co_return;
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(head.head_len) + 1);
  // Public bodies stream through to the tunnel; only the head is parsed here.
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(asio::buffer(head.bytes.data(), head.head_len), ec);
  // With eager(false) and only the head bytes fed, need_more after a complete header is expected
  // and not an error.
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
    co_await conn->Write(bytes(BadRequestResponse("malformed request head")));
    conn->CloseNow();
    co_return;
  }
  const auto& req = parser.get();
  auto host = req[http::field::host];
  // Host routing comes first: "<name>.<domain>/_tunnel/connect" goes to that tunnel, and only
  // hosts that name no tunnel reach the connect check.
  if (auto name = TunnelNameFromHost(host, opts_.domain)) {
    co_await servePublic(conn, head, req, *name, remote);
  } else if (IsConnectTarget(req.target())) {
    // A client must wait for the upgrade answer before sending; bytes read past the head are
    // refused rather than handed on.
    if (head.bytes.size() != head.head_len) {
      co_await conn->Write(bytes(BadRequestResponse("data sent before the upgrade completed")));
      conn->CloseNow();
      co_return;
    }
    co_await serveTunnel(conn, req, remote);
  } else {
    auto page = NotFoundPage(host);
    co_await conn->Write(bytes(page));
    conn->CloseWrite();
    LogLine("http host=" + Quote(host) + " method=" + std::string(req.method_string()) +
            " path=" + Quote(req.target()) + " status=404 remote=" + remote);
    conn->CloseNow();
  }
}

// Proxies one public connection through tunnel name. It opens a mux stream, writes a StreamHeader
// frame and then the bytes read so far, and pumps both directions until the tunnel side ends. The
// logged status is parsed from the answer's first line, or is the code of a page the server wrote
// itself.
template <class S>
asio::awaitable<void> ServerImpl::servePublic(std::shared_ptr<AsioConn<S>> conn, const Head& head,
                                              const http::request<http::empty_body>& req, std::string name,
                                              std::string remote) {
  auto start = Clock::now();
  std::uint64_t up = 0, down = 0;
  int status = 0;
  // logIt and answer capture by reference, and both run only while this coroutine is alive.
  auto logIt = [&] {
    LogLine("http name=" + name + " method=" + Quote(req.method_string()) + " path=" + Quote(req.target()) +
            " status=" + std::to_string(status) + " bytes_in=" + std::to_string(up) +
            " bytes_out=" + std::to_string(down) + " duration=" + ShortDuration(Clock::now() - start) +
            " remote=" + remote);
  };
  auto answer = [&](std::string page, int code) -> asio::awaitable<void> {
    status = code;
    auto w = co_await conn->Write(bytes(page));
    // Counts bytes actually written, which may be fewer than the page when the client has gone.
    down += w.n;
    conn->CloseWrite();
    logIt();
    conn->CloseNow();
  };

  auto it = registry_.find(name);
  if (it == registry_.end()) {
    co_await answer(NotFoundPage(req[http::field::host]), 404);
    co_return;
  }
  // A shared_ptr copy, so the Tunnel stays alive for this connection even if endTunnel removes it
  // from registry_.
  auto tunnel = it->second;
  tunnel->connections++;
  auto opened = co_await tunnel->session->Open();
  if (!opened.ok()) {
    co_await answer(BadGatewayPage(name), 502);
    co_return;
  }
  auto stream = opened.value;
  protocol::StreamHeader sh;
  sh.Tunnel = name;
  sh.Proto = "http";
  // The frame tells the client which tunnel and protocol the stream carries; head.bytes follows
  // with the head and any body bytes already read.
  auto err = co_await protocol::WriteFrame(*stream, sh);
  if (!err) {
    auto w = co_await stream->Write(bytes(head.bytes));
    up += w.n;
    err = w.err;
  }
  if (err) {
    co_await stream->Close();
    co_await answer(BadGatewayPage(name), 502);
    co_return;
  }

  // Public side -> tunnel. Runs beside the answer direction below; this
  // coroutine waits for it before returning, so the references stay valid.
  bool up_done = false, up_failed = false;
  Notify up_signal(ex_);
  spawn([&]() -> asio::awaitable<void> {
    // Not zero-filled: idle connections then cost little memory.
    auto mem = std::make_unique_for_overwrite<std::uint8_t[]>(32768);
    std::span<std::uint8_t> buf(mem.get(), 32768);
    // Turns false after a failed stream write; reading goes on so the client's input is still
    // drained and its end noticed.
    bool forward = true;
    for (;;) {
      auto r = co_await conn->ReadSome(buf);
      if (r.n > 0 && forward) {
        auto w = co_await stream->Write(std::span<const std::uint8_t>(buf.data(), r.n));
        up += w.n;
        forward = !w.err;
      }
      if (r.err) {
        // On EOF the stream is closed unless a write to it already failed.
        if (r.err == Eof()) {
          // Closed() separates a real failure from the read error caused by the answer side's own
          // CloseNow below.
          if (forward) co_await stream->Close();
        } else if (!conn->Closed()) {
          // The public client went away: stop waiting for the answer too.
          up_failed = true;
          conn->CloseNow();
          stream->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
        }
        break;
      }
    }
    up_done = true;
    up_signal.Set();
  });

  // Tunnel -> public side.
  auto mem = std::make_unique_for_overwrite<std::uint8_t[]>(32768);
  std::span<std::uint8_t> buf(mem.get(), 32768);
  std::string first_line;
  bool have_line = false;
  Error down_err;
  for (;;) {
    auto r = co_await stream->ReadSome(buf);
    if (r.n > 0) {
      if (!have_line) {
        std::string_view chunk(reinterpret_cast<const char*>(buf.data()), r.n);
        auto nl = chunk.find('\n');
        // Gathers the first line across chunks until a newline or 256 bytes, then parses it;
        // "HTTP/1.1 200 OK\r\n" yields 200.
        first_line.append(chunk.substr(0, std::min<std::size_t>(nl, 256)));
        if (nl != std::string_view::npos || first_line.size() >= 256) {
          have_line = true;
          status = statusOf(first_line);
        }
      }
      auto w = co_await conn->Write(std::span<const std::uint8_t>(buf.data(), r.n));
      down += w.n;
      if (w.err) {
        down_err = w.err;
        break;
      }
    }
    if (r.err) {
      if (r.err != Eof()) down_err = r.err;
      break;
    }
  }
  // A 502 goes out only if no answer byte was written, the tunnel side failed or its session
  // closed, and the public client is still there; a clean EOF with zero bytes on a live session
  // gives an empty reply instead.
  if (down == 0 && (down_err || tunnel->session->IsClosed()) && !up_failed && !conn->Closed()) {
    // Refused, reset or cut off before any answer byte: the tunnel could
    // not carry this connection.
    auto page = BadGatewayPage(name);
    auto w = co_await conn->Write(bytes(page));
    down += w.n;
    status = 502;
  }
  conn->CloseWrite();
  co_await stream->Close();
  // Let the request side drain for a moment: closing a socket with unread
  // input resets it, which can destroy the answer still in flight.
  if (!up_done) co_await up_signal.Wait(Clock::now() + settings_.linger);
  // After the linger, closing the socket wakes a still-blocked read; the request side is then
  // awaited without limit, since it references this frame.
  conn->CloseNow();
  while (!up_done) co_await up_signal.Wait();
  // Logged only after both directions end, so up counts every forwarded byte.
  logIt();
}

// Authenticates a tunnel client by bearer token, upgrades to WebSocket, starts a server-side mux
// session and runs the tunnel until it ends. The token check comes before the upgrade check, so an
// unauthenticated client gets 401 whatever it sent.
template <class S>
asio::awaitable<void> ServerImpl::serveTunnel(std::shared_ptr<AsioConn<S>> conn,
                                              const http::request<http::empty_body>& req, std::string remote) {
  auto token = BearerToken(req[http::field::authorization]);
  std::optional<Digest> digest;
  if (token) digest = tokens_.Check(*token);
  if (!digest) {
    co_await conn->Write(bytes(UnauthorizedResponse()));
    conn->CloseWrite();
    LogLine("tunnel refused remote=" + remote + " status=401 reason=\"invalid token\"");
    conn->CloseNow();
    co_return;
  }
  if (!beast::websocket::is_upgrade(req)) {
    co_await conn->Write(bytes(BadRequestResponse("expected a WebSocket upgrade")));
    conn->CloseNow();
    co_return;
  }
  // The underlying stream moves out of conn, which must not be used for I/O afterwards.
  auto ws = std::make_shared<WsConn<S>>(std::move(conn->Stream()));
  conn->CloseNow();  // the socket moved into ws; this only marks conn done
  if (auto err = co_await ws->Accept(req)) {
    LogLine("tunnel refused remote=" + remote + " reason=" + Quote(err.Message()));
    co_await ws->Close();
    co_return;
  }
  // Checked after the handshake's co_await because Shutdown may have begun meanwhile; a session
  // inserted after Shutdown copied tunnels_ would never be closed by it.
  if (stopping_) {
    co_await ws->Close();
    co_return;
  }
  auto s = mux::Session::New(ws, ServerMuxConfig(opts_.stream_window), mux::Role::kServer, ex_);
  if (!s.ok()) {
    LogLine("tunnel session: " + s.err.Message());
    co_await ws->Close();
    co_return;
  }
  auto t = std::make_shared<Tunnel>(ex_);
  t->token = *digest;
  t->session = s.value;
  t->remote = remote;
  t->started = Clock::now();
  t->connected_at = UtcNow();
  // In tunnels_ for the whole session, named or not, so Shutdown and revoke reach it even before
  // it registers.
  tunnels_.insert(t);
  co_await runTunnel(t);
  tunnels_.erase(t);
  // finished, the cancelled watchdog and done tell endTunnel's waiting coroutine that the session
  // is over.
  t->finished = true;
  t->watchdog.cancel();
  t->done.Set();
}

// expires_after cancels any pending wait, whose handler then sees an error and does nothing, so
// each call replaces the deadline. The handler holds the Tunnel weakly, and on expiry closes its
// session.
void ServerImpl::armWatchdog(const std::shared_ptr<Tunnel>& t, Duration d) {
  t->watchdog.expires_after(d);
  std::weak_ptr<Tunnel> weak = t;
  t->watchdog.async_wait([weak, self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) {
      self->spawn([t]() { return t->session->Close(); });
    }
  });
}

asio::awaitable<void> ServerImpl::drainAccepts(std::shared_ptr<mux::Session> session) {
  // Clients open only the control stream; refuse anything more politely.
  for (;;) {
    auto s = co_await session->Accept();
    // Ends at the first Accept error.
    if (!s.ok()) co_return;
    co_await s.value->Close();
  }
}

// Drives one tunnel session: it accepts the control stream, reads the register message, grants or
// refuses a name, and then holds the session until a control read fails. Every path closes the
// session before returning.
asio::awaitable<void> ServerImpl::runTunnel(std::shared_ptr<Tunnel> t) {
  auto self = shared_from_this();
  // Until registered, a silent client is dropped after register_timeout.
  armWatchdog(t, settings_.register_timeout);
  // The client's first stream is the control stream; the register_timeout watchdog bounds both
  // this Accept and the register read.
  auto accepted = co_await t->session->Accept();
  if (!accepted.ok()) {
    co_await t->session->Close();
    co_return;
  }
  t->control = accepted.value;
  protocol::Message reg;
  if (auto err = co_await protocol::ReadFrame(*t->control, &reg)) {
    LogLine("tunnel dropped remote=" + t->remote + " reason=" + Quote("register: " + err.Message()));
    co_await t->session->Close();
    co_return;
  }
  auto holder = [&](const std::string& n) {
    auto it = registry_.find(n);
    if (it == registry_.end()) return Holder::kNobody;
    // The same token reclaims its name with replace; another token is refused.
    return DigestEqual(it->second->token, t->token) ? Holder::kSameToken : Holder::kOtherToken;
  };
  // No co_await from here to the registry update: the check and the claim
  // of the name happen together.
  auto d = ChooseName(reg.Type, reg.Proto, reg.Name, reserved_, holder, RandomName);
  // Re-checked after the awaited reads, since the token may have been revoked, the tunnel ended or
  // shutdown begun while the register message was awaited.
  if (d.code.empty() && (t->ending || stopping_ || !tokens_.Contains(t->token))) {
    d.code = "revoked";
    d.message = "your token was revoked";
  }
  if (!d.code.empty()) {
    protocol::Message m;
    m.Type = "error";
    m.ID = reg.ID;
    m.Code = d.code;
    m.Msg = d.message;
    LogLine("tunnel refused remote=" + t->remote + " name=" + Quote(reg.Name) + " code=" + d.code);
    // The watchdog now bounds the refusal: after close_grace the session closes even if the client
    // never hangs up.
    armWatchdog(t, settings_.close_grace);
    // An empty Error means the write succeeded; frames are then read and dropped until the client
    // closes, so the error reaches it before the session goes.
    if (!co_await protocol::WriteFrame(*t->control, m)) {
      protocol::Message ignored;
      while (!co_await protocol::ReadFrame(*t->control, &ignored)) {
      }
    }
    co_await t->session->Close();
    co_return;
  }
  // endTunnel erases the older entry from registry_ before the new one is stored, and the old
  // session ends with reason "replaced".
  if (d.replace) endTunnel(registry_[d.name], "closed", "replaced");
  t->name = d.name;
  t->url = PublicURL(d.name, opts_.domain, tls_ != nullptr, port_);
  t->registered = true;
  registry_[d.name] = t;
  // Registration is done, so register_timeout no longer applies.
  t->watchdog.cancel();

  protocol::Message ok;
  ok.Type = "registered";
  ok.ID = reg.ID;
  ok.Name = t->name;
  ok.URL = t->url;
  auto err = co_await protocol::WriteFrame(*t->control, ok);
  if (!err) {
    LogLine("tunnel registered name=" + t->name + " url=" + t->url + " remote=" + t->remote);
    // Further streams the client opens are closed by drainAccepts.
    spawn([self, s = t->session]() { return self->drainAccepts(s); });
    protocol::Message m;
    while (!(err = co_await protocol::ReadFrame(*t->control, &m))) {
      // Nothing from the client is expected after register; ignore it.
    }
  }
  // Erased only if the entry is still this tunnel, since a replacing session may already own the
  // name.
  if (auto it = registry_.find(t->name); it != registry_.end() && it->second == t) registry_.erase(it);
  co_await t->session->Close();
  // An end_reason set by endTunnel or Shutdown, such as "replaced" or "server stopping", takes
  // precedence over the read error.
  auto reason = !t->end_reason.empty() ? t->end_reason : err ? "disconnected: " + err.Message() : "disconnected";
  LogLine("tunnel ended name=" + t->name + " reason=" + Quote(reason) +
          " duration=" + ShortDuration(Clock::now() - t->started) +
          " connections=" + std::to_string(t->connections));
}

// Acts at most once per tunnel. It marks the tunnel ending and removes its name from routing at
// once; in the background it sends the client a message of the given type and closes the session
// if it has not ended within close_grace. For type "revoked" the logged reason is always
// "revoked".
void ServerImpl::endTunnel(std::shared_ptr<Tunnel> t, std::string type, std::string reason) {
  if (!t || t->ending) return;
  t->ending = true;
  t->end_reason = type == "revoked" ? "revoked" : reason;
  if (auto it = registry_.find(t->name); it != registry_.end() && it->second == t) registry_.erase(it);
  auto self = shared_from_this();
  spawn([self, t, type, reason]() -> asio::awaitable<void> {
    // Sessions not yet registered get no message, but are still waited on and closed.
    if (t->registered && t->control) {
      protocol::Message m;
      m.Type = type;
      m.Reason = reason;
      co_await protocol::WriteFrame(*t->control, m);
    }
    // The client hangs up itself on these messages; don't wait forever.
    if (!t->finished) co_await t->done.Wait(Clock::now() + self->settings_.close_grace);
    if (!t->finished) co_await t->session->Close();
  });
}

// Removes the token from tokens_ and ends every live session whose digest matches, named or not.
// known reports whether the token was in the set; the count leaves out sessions already ending.
std::size_t ServerImpl::revoke(std::string_view token, bool* known) {
  *known = tokens_.Revoke(token);
  auto d = Sha256(token);
  std::size_t n = 0;
  auto tunnels = tunnels_;
  for (auto& t : tunnels) {
    if (DigestEqual(t->token, d) && !t->ending) {
      endTunnel(t, "revoked", "");
      ++n;
    }
  }
  return n;
}

asio::awaitable<void> ServerImpl::adminLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, sock] = co_await admin_acceptor_->async_accept(kTuple);
    if (stopping_) co_return;
    if (ec) {
      // Same pattern as acceptLoop, except that accept errors are not logged.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      asio::steady_timer t(ex_, std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    spawn([self, s = std::move(sock)]() mutable { return self->handleAdmin(std::move(s)); });
  }
}

// Authenticates by comparing the digest of the bearer token with the admin digest, then dispatches
// the parsed request. A close with reason "reserved" adds the name to reserved_ even when no
// tunnel holds it and the answer is 404.
std::pair<int, std::string> ServerImpl::adminAnswer(const http::request<http::string_body>& req) {
  auto token = BearerToken(req[http::field::authorization]);
  if (!admin_digest_ || !token || !DigestEqual(Sha256(*token), *admin_digest_)) {
    return {401, ErrorJSON("missing or wrong admin token")};
  }
  auto a = ParseAdminRequest(req.method_string(), req.target(), req.body());
  switch (a.kind) {
    case AdminKind::kList: {
      std::vector<TunnelInfo> list;
      // Only registered tunnels are listed; sessions still waiting to register are in tunnels_
      // only.
      for (auto& [name, t] : registry_) list.push_back({name, t->url, t->remote, t->connected_at, t->connections});
      return {200, TunnelsJSON(list)};
    }
    case AdminKind::kClose: {
      if (a.reason == "reserved") reserved_.insert(a.name);
      auto it = registry_.find(a.name);
      if (it == registry_.end()) return {404, ErrorJSON("no tunnel named " + a.name)};
      endTunnel(it->second, "closed", a.reason);
      LogLine("admin closed name=" + a.name + " reason=" + a.reason);
      return {200, "{\"closed\":\"" + a.name + "\",\"reason\":\"" + a.reason + "\"}\n"};
    }
    case AdminKind::kRevoke: {
      bool known = false;
      auto n = revoke(a.token, &known);
      // 404 only when the token was neither in the set nor in use; sessions carrying an already
      // removed token are still ended.
      if (!known && n == 0) return {404, ErrorJSON("unknown token")};
      LogLine("admin revoked a token; sessions ended=" + std::to_string(n));
      return {200, "{\"revoked\":true,\"sessions\":" + std::to_string(n) + "}\n"};
    }
    case AdminKind::kError:
      return {a.status, ErrorJSON(a.error)};
  }
  // Reached only for a kind outside the listed enumerators.
  return {500, ErrorJSON("internal error")};
}

// Serves one admin request per connection. A timer closes the socket after admin_timeout, the
// request is read with a 16 KiB head limit and a 4 KiB body limit, and the JSON answer is written
// with "Connection: close".
asio::awaitable<void> ServerImpl::handleAdmin(tcp::socket sock) {
  auto s = std::make_shared<tcp::socket>(std::move(sock));
  asio::steady_timer watchdog(ex_, settings_.admin_timeout);
  // The handler holds the socket's shared_ptr, keeping the socket alive until the timer completes.
  watchdog.async_wait([s](boost::system::error_code ec) {
    if (!ec) s->close(ec);
  });
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(4096);
  auto [ec, n] = co_await http::async_read(*s, buf, parser, kTuple);
  int status;
  std::string body;
  if (ec) {
    // A client that closes without sending, or a read cut short by the watchdog, gets no answer.
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted) co_return;
    status = 400;
    body = ErrorJSON("bad request: " + ec.message());
  } else {
    std::tie(status, body) = adminAnswer(parser.get());
  }
  // Supplies the standard reason phrase, for example "Not Found" for 404.
  auto reason = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  auto extra = status == 401 ? std::string("WWW-Authenticate: Bearer\r\n") : std::string();
  auto resp = Response(status, reason, "application/json", body, extra);
  co_await asio::async_write(*s, asio::buffer(resp), kTuple);
  // The request line is logged only when a request was parsed.
  if (!ec) {
    LogLine("admin method=" + std::string(parser.get().method_string()) + " path=" + Quote(parser.get().target()) +
            " status=" + std::to_string(status));
  }
  boost::system::error_code ignored;
  // Shutting down the send side first lets the client see the end of the response before the
  // socket closes.
  s->shutdown(tcp::socket::shutdown_send, ignored);
  watchdog.cancel();
  s->close(ignored);
}

// The impl is shared, so coroutines started by Start can keep it alive on their own.
Server::Server(asio::any_io_executor ex, Options opts, TokenSet tokens, std::string admin_token, Settings settings)
    : impl_(std::make_shared<ServerImpl>(std::move(ex), std::move(opts), std::move(tokens), std::move(admin_token),
                                         settings)) {}
Server::~Server() = default;
Error Server::Start() { return impl_->Start(); }
asio::awaitable<void> Server::Shutdown() { return impl_->Shutdown(); }
// 0 until Start succeeds.
std::uint16_t Server::Port() const { return impl_->port_; }
std::uint16_t Server::AdminPort() const { return impl_->admin_port_; }

}  // namespace vt::server
