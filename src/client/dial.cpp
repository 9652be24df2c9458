// The WebSocket opening handshake: TCP or TLS, an optional HTTP CONNECT
// proxy, redirects, and the response tests, all under one context.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>
#include <utility>

#include "client/text.h"
#include "client/url.h"
#include "client/websocket.h"
#include "net/tcp.h"

namespace vt::client {

namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
// Completion token that hands back (error_code, results) tuples instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr char kUserAgent[] = "vorn-tunnel";
// Cap on the response head size; the parser reports an error once a head grows past it.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
// Used both as the idle time before the first keep-alive probe and as the interval between probes.
constexpr int kKeepAliveSeconds = 30;

// A view of s's bytes with no copy; it is valid only while s lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The buffer is sized 4*ceil(n/3): 16 bytes give 24 characters and 20 bytes give 28. The resize
// keeps only the length EVP_EncodeBlock reports.
std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Rejects control bytes other than tab, and DEL, so a value cannot carry CR or LF into the request
// head.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The request target with every byte that could break the request line escaped.
std::string escapeTarget(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// End of stream maps to Eof() so callers can compare against it.
Error ioError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Eof();
  return Error::New(ec.message());
}

// TCP or TLS over TCP.
template <class S>
class SocketTransport final : public Transport {
 public:
  template <class... A>
  explicit SocketTransport(A&&... a) : s_(std::forward<A>(a)...) {}
  S& stream() { return s_; }
  void keep(std::shared_ptr<void> p) { keep_ = std::move(p); }

  // An error that TryReadSome met is reported here first and then cleared. A read that returns
  // bytes reports them even if an error came with them, and that error surfaces on the next read.
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override {
    if (auto ec = std::exchange(pending_, {})) co_return IoResult{0, ioError(ec)};
    auto [ec, n] = co_await read_fast_.ReadSome(s_, asio::buffer(buf.data(), buf.size()));
    if (n > 0) co_return IoResult{n, {}};
    co_return IoResult{0, ioError(ec)};
  }
  std::size_t TryReadSome(std::span<std::uint8_t> buf) override {
    // While an error is pending, nothing is read, so that error is not overwritten before ReadSome
    // reports it.
    if (pending_) return 0;
    return SocketFastPath::TryReadSome(s_, asio::buffer(buf.data(), buf.size()), pending_);
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await write_fast_.Write(s_, asio::buffer(data.data(), data.size()));
    co_return IoResult{n, ec ? ioError(ec) : Error()};
  }
  // Same as Abort: the lowest-layer socket is closed at once, with no TLS close_notify.
  asio::awaitable<void> Close() override {
    Abort();
    co_return;
  }
  void Abort() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
  }

 private:
  S s_;
  std::shared_ptr<void> keep_;  // the TLS context outlives the stream
  SocketFastPath read_fast_;
  SocketFastPath write_fast_;
  boost::system::error_code pending_;  // met by TryReadSome, reported by the next ReadSome
};
using TcpTransport = SocketTransport<tcp::socket>;
using TlsTransport = SocketTransport<ssl::stream<tcp::socket>>;

// Closes the transport when ctx ends, for as long as the guard lives.
class AbortOnDone {
 public:
  AbortOnDone(const ContextPtr& ctx, Transport& t) : ctx_(ctx) {
    id_ = ctx->OnDone([&t] { t.Abort(); });
  }
  ~AbortOnDone() { ctx_->RemoveOnDone(id_); }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;

 private:
  ContextPtr ctx_;
  std::uint64_t id_;
};

struct Head {
  Error err;
  std::unique_ptr<http::response_parser<http::empty_body>> parser;
  std::string leftover;
};

// Reads one response head; the bytes behind it stay in leftover.
asio::awaitable<Head> readHead(Transport& t) {
  Head h;
  h.parser = std::make_unique<http::response_parser<http::empty_body>>();
  h.parser->header_limit(kMaxResponseHead);
  std::string acc;
  std::vector<std::uint8_t> chunk(4096);
  bool any = false;
  for (;;) {
    auto r = co_await t.ReadSome(chunk);
    if (r.n == 0) {
      h.err = r.err == Eof() && any ? UnexpectedEof() : r.err;
      co_return h;
    }
    any = true;
    acc.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    boost::system::error_code ec;
    std::size_t used = h.parser->put(asio::buffer(acc), ec);
    acc.erase(0, used);
    if (ec && ec != http::error::need_more) {
      h.err = Error::New("malformed HTTP response: " + ec.message());
      co_return h;
    }
    if (h.parser->is_header_done()) {
      h.leftover = std::move(acc);
      co_return h;
    }
  }
}

std::string firstValue(const http::fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : std::string(it->value());
}

// Searches every header named name as a comma-separated list, case-insensitively; "keep-alive,
// Upgrade" contains "upgrade". token must be given in lowercase.
bool hasToken(const http::fields& f, std::string_view name, std::string_view token) {
  for (auto [it, end] = f.equal_range(name); it != end; ++it) {
    std::string_view v = it->value();
    while (true) {
      auto comma = v.find(',');
      if (lower(trimBlanks(v.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The request offers no subprotocol and no extension, so any answer naming one is rejected. The
// checks run in order, and the first failure is returned.
Error checkResponse(const http::response_header<>& res, const std::string& key) {
  auto violation = [](const std::string& s) { return Error::New("WebSocket protocol violation: " + s); };
  if (res.result_int() != 101) {
    return Error::New("expected handshake response status code 101 but got " + std::to_string(res.result_int()));
  }
  if (!hasToken(res, "Connection", "upgrade")) {
    return violation("Connection header " + Quote(firstValue(res, "Connection")) + " does not contain Upgrade");
  }
  if (!hasToken(res, "Upgrade", "websocket")) {
    return violation("Upgrade header " + Quote(firstValue(res, "Upgrade")) + " does not contain websocket");
  }
  std::string accept = firstValue(res, "Sec-WebSocket-Accept");
  if (accept != AcceptKey(key)) {
    return violation("invalid Sec-WebSocket-Accept " + Quote(accept) + ", key " + Quote(key));
  }
  if (auto proto = firstValue(res, "Sec-WebSocket-Protocol"); !proto.empty()) {
    return violation("unexpected Sec-WebSocket-Protocol from server: " + Quote(proto));
  }
  if (res.count("Sec-WebSocket-Extensions") > 0) {
    std::string list;
    for (auto [it, end] = res.equal_range("Sec-WebSocket-Extensions"); it != end; ++it) {
      if (!list.empty()) list += ", ";
      list += std::string(it->value());
    }
    return Error::New("WebSocket protcol violation: unsupported extensions from server: [" + list + "]");
  }
  return Error();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An explicit but empty port ("host:") falls back to the scheme's default.
std::string defaultPort(const Url& u) {
  if (u.has_port && !u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// "host:port" for CONNECT and error texts, brackets kept for IPv6.
std::string hostPort(const Url& u) { return u.host + ":" + defaultPort(u); }

// Decodes %XX escapes and leaves malformed ones as they are: "a%3Ab" gives "a:b", while "%zz"
// stays.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- proxies ----

using Getenv = std::function<std::optional<std::string>(const char*)>;

// The first name wins when both are set and non-empty.
std::string envAny(const Getenv& getenv, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (auto v = getenv(name); v && !v->empty()) return *v;
  }
  return {};
}

bool ipInCidr(const asio::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  boost::system::error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    if (bits > 128) return false;
  }
  if (net.is_v4() != ip.is_v4()) return false;
  std::vector<unsigned char> a, b;
  if (ip.is_v4()) {
    auto x = ip.to_v4().to_bytes(), y = net.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  } else {
    auto x = ip.to_v6().to_bytes(), y = net.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    b.assign(y.begin(), y.end());
  }
  if (bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The usual exception list: "*", host names (matching their subdomains
// too), ".domain" suffixes, IP addresses and CIDR ranges, each optionally
// with ":port".
bool bypassProxy(const std::string& host, const std::string& port, const std::string& no_proxy) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (is_ip && ipInCidr(ip, entry)) return true;
      continue;
    }
    std::string eh = entry, ep;
    if (entry.starts_with("[")) {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      eh = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') ep = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      eh = entry.substr(0, colon);
      ep = entry.substr(colon + 1);
    }
    if (!ep.empty() && ep != port) continue;
    boost::system::error_code ec2;
    auto eip = asio::ip::make_address(eh, ec2);
    if (!ec2) {
      if (is_ip && eip == ip) return true;
      continue;
    }
    // After the "*" or "." is stripped, ".example.com" matches example.com itself as well as its
    // subdomains.
    if (eh.starts_with("*.")) eh.erase(0, 1);
    if (eh.starts_with(".")) eh.erase(0, 1);
    if (host == eh || (host.size() > eh.size() && host.ends_with("." + eh))) return true;
  }
  return false;
}

Result<std::optional<Url>> proxyFor(const Url& target, const Getenv& getenv) {
  std::string val = target.scheme == "https" ? envAny(getenv, "HTTPS_PROXY", "https_proxy")
                                             : envAny(getenv, "HTTP_PROXY", "http_proxy");
  if (val.empty()) return {};
  if (bypassProxy(target.Hostname(), defaultPort(target), envAny(getenv, "NO_PROXY", "no_proxy"))) return {};
  auto parsed = ParseUrl(val);
  if (!parsed.ok() || parsed.value.scheme.empty() || !parsed.value.has_authority) {
    auto again = ParseUrl("http://" + val);
    if (again.ok()) parsed = again;
  }
  if (!parsed.ok()) return {{}, Error::Wrap("invalid proxy address " + Quote(val), parsed.err)};
  if (parsed.value.scheme != "http") {
    return {{}, Error::New("proxy: unsupported proxy scheme " + Quote(parsed.value.scheme))};
  }
  if (parsed.value.Hostname().empty()) return {{}, Error::New("invalid proxy address " + Quote(val))};
  return {parsed.value, {}};
}

// ---- connecting ----

struct Resolved {
  // Shared between the resolver coroutine and connectTcp through a shared_ptr, so a resolver that
  // finishes after connectTcp has returned still writes into live state.
  Notify done;
  bool finished = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  explicit Resolved(asio::any_io_executor ex) : done(ex) {}
};

// Resolves and connects within ctx; a slow resolver is left behind when
// ctx ends.
asio::awaitable<Error> connectTcp(const ContextPtr& ctx, tcp::socket& sock, const std::string& host,
                                  const std::string& port) {
  auto ex = ctx->Executor();
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  for (char c : port) {
    if (c < '0' || c > '9') co_return Error::New(where + ": invalid port");
  }
  if (port.size() > 5 || std::stoi(port.empty() ? "0" : port) > 65535) {
    co_return Error::New(where + ": invalid port");
  }
  auto st = std::make_shared<Resolved>(ex);
  asio::co_spawn(
      ex,
      [st, ex, host, port]() -> asio::awaitable<void> {
        tcp::resolver resolver(ex);
        auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
        st->ec = ec;
        st->results = std::move(results);
        st->finished = true;
        st->done.Set();
      },
      asio::detached);
  auto hook = ctx->OnDone([st] { st->done.Set(); });
  while (!st->finished && !ctx->Done()) co_await st->done.Wait();
  ctx->RemoveOnDone(hook);
  if (ctx->Done()) co_return Error::Wrap(where, ctx->Err());
  if (st->ec) co_return Error::New(where + ": lookup " + host + ": " + st->ec.message());

  // Closing the socket when ctx ends makes the pending async_connect fail.
  hook = ctx->OnDone([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  auto [ec, ep] = co_await asio::async_connect(sock, st->results, kTuple);
  ctx->RemoveOnDone(hook);
  // ctx is checked before ec, so a close caused by the context reports the context's error and not
  // the socket error.
  if (ctx->Done()) co_return Error::Wrap(where, ctx->Err());
  if (ec) co_return Error::New(where + ": " + ec.message());
  boost::system::error_code ignored;
  // Failures to set these options are ignored; the connection is used without them.
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
#ifdef TCP_KEEPIDLE
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kKeepAliveSeconds), ignored);
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kKeepAliveSeconds), ignored);
#endif
  co_return Error();
}

// The socket is moved into a transport for the exchange and moved back into sock afterwards,
// whatever the outcome. Userinfo is percent-decoded first: "user:p%40ss" is sent as Basic for
// "user:p@ss".
asio::awaitable<Error> proxyConnect(const ContextPtr& ctx, tcp::socket& sock, const Url& proxy, const Url& target) {
  TcpTransport t(std::move(sock));
  std::string auth = hostPort(target);
  std::string req = "CONNECT " + auth + " HTTP/1.1\r\nHost: " + auth + "\r\nUser-Agent: " + kUserAgent + "\r\n";
  if (proxy.has_userinfo) {
    auto colon = proxy.userinfo.find(':');
    std::string cred = unescape(proxy.userinfo.substr(0, colon)) + ":" +
                       (colon == std::string::npos ? "" : unescape(proxy.userinfo.substr(colon + 1)));
    req += "Proxy-Authorization: Basic " +
           base64(reinterpret_cast<const unsigned char*>(cred.data()), cred.size()) + "\r\n";
  }
  req += "\r\n";
  Error err;
  {
    AbortOnDone guard(ctx, t);
    auto w = co_await t.Write(bytes(req));
    if (w.err) {
      err = w.err;
    } else {
      auto head = co_await readHead(t);
      if (head.err) {
        err = head.err;
      } else if (head.parser->get().result_int() != 200) {
        auto& res = head.parser->get();
        err = Error::New("proxy CONNECT " + auth + ": " + std::to_string(res.result_int()) + " " +
                         std::string(res.reason()));
      } else if (!head.leftover.empty()) {
        err = Error::New("proxy CONNECT " + auth + ": unexpected data after the response");
      }
    }
  }
  sock = std::move(t.stream());
  // When the context ended, its error replaces whatever the aborted exchange reported.
  if (ctx->Done()) co_return ctx->Err();
  co_return err;
}

struct Hop {
  std::shared_ptr<Transport> t;
  Error err;
};

// One connection to the target of u (http or https), through a proxy when
// the environment says so.
asio::awaitable<Hop> openHop(const ContextPtr& ctx, const Url& u, const DialOptions& o) {
  auto ex = ctx->Executor();
  Hop hop;
  if (u.scheme != "http" && u.scheme != "https") {
    hop.err = Error::New("unsupported protocol scheme " + Quote(u.scheme));
    co_return hop;
  }
  std::string hostname = u.Hostname();
  if (hostname.empty()) {
    hop.err = Error::New("no Host in request URL");
    co_return hop;
  }
  Getenv getenv = o.getenv ? o.getenv : Getenv([](const char* n) -> std::optional<std::string> {
    const char* v = std::getenv(n);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  auto proxy = proxyFor(u, getenv);
  if (!proxy.ok()) {
    hop.err = proxy.err;
    co_return hop;
  }

  tcp::socket sock(ex);
  if (proxy.value) {
    if (auto err = co_await connectTcp(ctx, sock, proxy.value->Hostname(), defaultPort(*proxy.value))) {
      hop.err = Error::Wrap("proxyconnect tcp", err);
      co_return hop;
    }
    if (auto err = co_await proxyConnect(ctx, sock, *proxy.value, u)) {
      hop.err = err;
      co_return hop;
    }
  } else if (auto err = co_await connectTcp(ctx, sock, hostname, defaultPort(u))) {
    hop.err = err;
    co_return hop;
  }

  if (u.scheme == "http") {
    hop.t = std::make_shared<TcpTransport>(std::move(sock));
    co_return hop;
  }

  // Without a supplied context, the system CA paths are used with TLS 1.2 as the minimum version;
  // a failure to load the paths is ignored.
  auto tls_ctx = o.tls;
  if (!tls_ctx) {
    tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    tls_ctx->set_default_verify_paths(ec);
    SSL_CTX_set_min_proto_version(tls_ctx->native_handle(), TLS1_2_VERSION);
  }
  auto tls = std::make_shared<TlsTransport>(std::move(sock), *tls_ctx);
  tls->keep(tls_ctx);
  auto& s = tls->stream();
  // SNI is sent only for host names, not for IP literals, but host name verification applies to
  // both.
  if (!isIpLiteral(hostname)) SSL_set_tlsext_host_name(s.native_handle(), hostname.c_str());
  s.set_verify_mode(ssl::verify_peer);
  s.set_verify_callback(ssl::host_name_verification(hostname));

  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(ex, kTlsHandshakeTimeout);
  // A cancelled timer gets an error and does nothing. The weak_ptr keeps the timer from holding
  // the transport alive.
  limit.async_wait([timed_out, w = std::weak_ptr<TlsTransport>(tls)](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    if (auto t = w.lock()) t->Abort();
  });
  boost::system::error_code ec;
  {
    AbortOnDone guard(ctx, *tls);
    std::tie(ec) = co_await s.async_handshake(ssl::stream_base::client, kTuple);
  }
  limit.cancel();
  // An abort caused by the context or the timer also makes the handshake fail with a plain socket
  // error, so those two causes are tested first to report the real reason.
  if (ctx->Done()) {
    hop.err = ctx->Err();
  } else if (*timed_out) {
    hop.err = Error::New("TLS handshake timeout");
  } else if (ec) {
    hop.err = Error::New("tls: " + ec.message());
  } else {
    hop.t = tls;
  }
  co_return hop;
}

}  // namespace

// SHA-1 of the key joined to the WebSocket protocol's fixed GUID, base64 encoded: 20 digest bytes
// give 28 characters.
std::string AcceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof(digest));
}

// The header values are checked so that none can split the request head; Host may also not contain
// spaces. Authorization is checked only when it will be sent.
Result<std::string> HandshakeRequestBytes(const HandshakeRequest& req) {
  std::string auth(trimBlanks("Bearer " + req.token));
  std::string version(trimBlanks(req.version));
  if (req.authorization && !validHeaderValue(auth)) {
    return {{}, Error::New("invalid header field value for \"Authorization\"")};
  }
  if (!validHeaderValue(version)) return {{}, Error::New("invalid header field value for \"X-Vorn-Tunnel-Version\"")};
  if (!validHeaderValue(req.host) || req.host.find(' ') != std::string::npos) {
    return {{}, Error::New("invalid Host header")};
  }
  std::string out = "GET " + escapeTarget(req.target) + " HTTP/1.1\r\n";
  out += "Host: " + req.host + "\r\n";
  out += std::string("User-Agent: ") + kUserAgent + "\r\n";
  if (req.authorization) out += "Authorization: " + auth + "\r\n";
  out += "Connection: Upgrade\r\n";
  out += "Sec-Websocket-Key: " + req.key + "\r\n";
  out += "Sec-Websocket-Version: 13\r\n";
  out += "Upgrade: websocket\r\n";
  out += "X-Vorn-Tunnel-Version: " + version + "\r\n";
  out += "Accept-Encoding: gzip\r\n\r\n";
  return {out, {}};
}

// send_err covers failures before a response head was parsed. A redirect with a Location returns
// without checks, while a redirect without one goes on to checkResponse and fails there on its
// status.
asio::awaitable<HandshakeResult> ClientHandshake(Transport& t, const HandshakeRequest& req) {
  HandshakeResult out;
  auto request = HandshakeRequestBytes(req);
  if (!request.ok()) {
    out.send_err = request.err;
    co_return out;
  }
  auto w = co_await t.Write(bytes(request.value));
  if (w.err) {
    out.send_err = w.err;
    co_return out;
  }
  auto head = co_await readHead(t);
  if (head.err) {
    out.send_err = head.err;
    co_return out;
  }
  const auto& res = head.parser->get();
  out.status = static_cast<int>(res.result_int());
  out.leftover = std::move(head.leftover);
  if (isRedirect(out.status)) {
    out.location = firstValue(res, "Location");
    if (!out.location.empty()) co_return out;
  }
  out.check_err = checkResponse(res, req.key);
  co_return out;
}

// One timeout covers every hop, redirects included. The key is generated once and reused on each
// hop.
asio::awaitable<DialResult> DialWebSocket(ContextPtr parent, DialOptions o) {
  auto ex = parent->Executor();
  auto ctx = Context::WithTimeout(parent, o.timeout);
  DialResult out;
  auto dialError = [&](const Error& e) {
    out.err = Error::Wrap("failed to WebSocket dial", e);
    return out;
  };

  auto parsed = ParseUrl(o.url);
  if (!parsed.ok()) co_return dialError(Error::Wrap("failed to send handshake request", parsed.err));
  Url cur = parsed.value;
  if (cur.scheme == "ws") cur.scheme = "http";
  if (cur.scheme == "wss") cur.scheme = "https";
  const std::string first_host = cur.Hostname();

  std::uint8_t raw_key[16];
  RandomPool pool;
  if (!pool.Fill(raw_key, sizeof(raw_key))) {
    co_return dialError(Error::New("failed to generate Sec-WebSocket-Key"));
  }
  HandshakeRequest req;
  req.token = o.token;
  req.version = o.version;
  req.key = base64(raw_key, sizeof(raw_key));

  for (;;) {
    auto sendError = [&](const Error& e) {
      return dialError(Error::Wrap("failed to send handshake request",
                                   Error::WithCause("Get " + Quote(cur.Redacted()) + ": " + e.Message(), e)));
    };
    auto hop = co_await openHop(ctx, cur, o);
    if (hop.err) co_return sendError(hop.err);

    req.host = cur.Authority();
    req.target = (cur.path.empty() ? "/" : cur.path) + (cur.has_query ? "?" + cur.query : "");
    std::string h = cur.Hostname();
    // The token goes only to the first host or its subdomains. After first host example.com, a
    // redirect to api.example.com still sends it, and one to other.net does not.
    req.authorization = h == first_host || (h.size() > first_host.size() && h.ends_with("." + first_host));

    HandshakeResult res;
    {
      AbortOnDone guard(ctx, *hop.t);
      res = co_await ClientHandshake(*hop.t, req);
    }
    // The context is tested first, because an abort by the guard shows up as an ordinary handshake
    // error.
    if (ctx->Done()) {
      hop.t->Abort();
      co_return sendError(ctx->Err());
    }
    if (res.send_err) {
      hop.t->Abort();
      co_return sendError(res.send_err);
    }
    out.status = res.status;
    if (!res.location.empty()) {
      hop.t->Abort();
      auto loc = ParseUrl(res.location);
      if (!loc.ok()) co_return sendError(Error::Wrap("failed to parse Location header " + Quote(res.location), loc.err));
      // The Location is resolved against the current URL and its fragment dropped. status is reset
      // so that only the final hop's status is reported.
      Url next = ResolveReference(cur, loc.value);
      if (next.scheme == "ws") next.scheme = "http";
      if (next.scheme == "wss") next.scheme = "https";
      next.has_fragment = false;
      cur = next;
      out.status = 0;
      continue;
    }
    if (res.check_err) {
      hop.t->Abort();
      co_return dialError(res.check_err);
    }
    // Bytes read past the 101 head go to the connection, so frames the server sent at once are not
    // lost.
    out.conn = std::make_shared<WebSocketConn>(ex, hop.t, std::move(res.leftover));
    co_return out;
  }
}

}  // namespace vt::client
