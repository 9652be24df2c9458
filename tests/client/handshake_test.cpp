// The opening handshake against raw loopback servers: the exact request,
// every response test with its text, redirects, a CONNECT proxy, the time
// limit, and TLS with a certificate made here.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <regex>

#include "client/client.h"
#include "client/helpers.h"
#include "client/websocket.h"

namespace vt::client {
namespace {

using namespace test;
namespace ssl = asio::ssl;

std::string keyOf(const std::string& head) {
  std::smatch m;
  if (std::regex_search(head, m, std::regex("Sec-Websocket-Key: ([^\r]*)\r\n"))) return m[1];
  return "";
}

std::string upgradeResponse(const std::string& head) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptKey(keyOf(head)) + "\r\n\r\n";
}

// Accepts one connection, reads the request head and answers it. The
// connection stays open in *keep when given.
asio::awaitable<std::string> serveOnce(Listener& l, std::function<std::string(const std::string&)> respond,
                                       std::shared_ptr<TcpStream>* keep = nullptr) {
  auto s = co_await l.Accept();
  std::string head = co_await ReadUntil(*s, "\r\n\r\n");
  std::string resp = respond(head);
  if (!resp.empty()) co_await s->Write(AsBytes(resp));
  if (keep) {
    *keep = s;
  } else {
    co_await s->Close();
  }
  co_return head;
}

DialOptions opts(const std::string& url) {
  DialOptions o;
  o.url = url;
  o.token = "vt_secret";
  o.version = "abc1234";
  o.timeout = 5s;
  o.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

TEST(Handshake, ExactRequestAndWorkingConnection) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto ctx = Context::Background(ex);
    std::shared_ptr<TcpStream> server;
    std::string head;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { head = co_await serveOnce(l, upgradeResponse, &server); },
        asio::detached);
    std::string port = std::to_string(l.Port());
    auto d = co_await DialWebSocket(ctx, opts("ws://127.0.0.1:" + port + "/_tunnel/connect?a=1#frag"));
    CO_ASSERT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.status, 101);

    std::string key = keyOf(head);
    EXPECT_EQ(head, "GET /_tunnel/connect?a=1 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:" + port + "\r\n"
                    "User-Agent: vorn-tunnel\r\n"
                    "Authorization: Bearer vt_secret\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-Websocket-Key: " + key + "\r\n"
                    "Sec-Websocket-Version: 13\r\n"
                    "Upgrade: websocket\r\n"
                    "X-Vorn-Tunnel-Version: abc1234\r\n"
                    "Accept-Encoding: gzip\r\n\r\n");
    CO_ASSERT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("=="));
    std::array<unsigned char, 18> raw{};
    EXPECT_EQ(EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(key.data()), 24), 18);

    // Frames right behind the response and later ones both arrive.
    auto two = Cat(Binary("hi"), Binary("!"));
    co_await server->Write(two);
    auto got = co_await ReadN(*d.conn, 3);
    EXPECT_EQ(AsString(got), "hi!");
    co_await d.conn->Write(AsBytes("back"));
    auto f = co_await ReadClientFrame(*server);
    EXPECT_EQ(AsString(f.payload), "back");
    co_await d.conn->Close();
    co_await server->Close();
  });
}

TEST(Handshake, EmptyTokenAndFreshKeys) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto ctx = Context::Background(ex);
    std::vector<std::string> heads;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { heads.push_back(co_await serveOnce(l, upgradeResponse)); },
          asio::detached);
      auto o = opts("ws://127.0.0.1:" + std::to_string(l.Port()) + "/_tunnel/connect");
      o.token = "";
      auto d = co_await DialWebSocket(ctx, o);
      EXPECT_FALSE(d.err) << d.err.Message();
      if (d.conn) co_await d.conn->Close();
    }
    CO_ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(keyOf(heads[0]), keyOf(heads[1]));
  });
}

TEST(Handshake, ResponseTests) {
  struct Case {
    std::function<std::string(const std::string& key)> response;
    std::string want;  // after "failed to WebSocket dial: "; {key} and {url} are filled in
    int status;
  } cases[] = {
      {[](auto&) { return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nhello"; },
       "expected handshake response status code 101 but got 502", 502},
      {[](auto& k) { return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + AcceptKey(k) + "\r\n\r\n"; },
       "WebSocket protocol violation: Connection header \"\" does not contain Upgrade", 101},
      {[](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: keep-alive\r\nConnection: close\r\nUpgrade: websocket\r\n\r\n";
       },
       "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade", 101},
      {[](auto& k) { return "HTTP/1.1 101 OK\r\nConnection: keep-alive, UPGRADE\r\nUpgrade: h2c\r\n\r\n"; },
       "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket", 101},
      {[](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: abc\r\n\r\n";
       },
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"abc\", key \"{key}\"", 101},
      {[](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + AcceptKey(k) +
                "\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
       },
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\"", 101},
      {[](auto& k) {
         return "HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + AcceptKey(k) +
                "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
       },
       "WebSocket protcol violation: unsupported extensions from server: [permessage-deflate]", 101},
      {[](auto&) { return "hello there\r\n\r\n"; },
       "failed to send handshake request: Get \"{url}\": malformed HTTP response: bad version", 0},
      {[](auto&) { return ""; }, "failed to send handshake request: Get \"{url}\": EOF", 0},
      {[](auto&) { return "HTTP/1.1 101 OK\r\n"; }, "failed to send handshake request: Get \"{url}\": unexpected EOF", 0},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener l(ex);
      std::string key;
      asio::co_spawn(ex,
                     serveOnce(l,
                               [&](const std::string& head) {
                                 key = keyOf(head);
                                 return c.response(key);
                               }),
                     asio::detached);
      std::string url = "http://127.0.0.1:" + std::to_string(l.Port()) + "/_tunnel/connect";
      auto d = co_await DialWebSocket(Context::Background(ex), opts("ws" + url.substr(4)));
      std::string want = std::regex_replace(c.want, std::regex("\\{key\\}"), key);
      want = std::regex_replace(want, std::regex("\\{url\\}"), url);
      EXPECT_EQ(d.err.Message(), "failed to WebSocket dial: " + want);
      EXPECT_EQ(d.status, c.status);
      EXPECT_FALSE(d.conn);
    });
  }
}

// RunOnce's reading of a failed handshake: 401 is final, the rest is not.
TEST(Handshake, StatusOutcomesOfAnAttempt) {
  struct Case {
    int status;
    const char* text;
    bool fatal;
  } cases[] = {
      {401, "your token is invalid or has been revoked (run: vorn-tunnel login <token>)", true},
      {403, "connect: failed to WebSocket dial: expected handshake response status code 101 but got 403", false},
      {404, "connect: failed to WebSocket dial: expected handshake response status code 101 but got 404", false},
      {502, "connect: failed to WebSocket dial: expected handshake response status code 101 but got 502", false},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener l(ex);
      asio::co_spawn(
          ex, serveOnce(l, [&](auto&) { return "HTTP/1.1 " + std::to_string(c.status) + " X\r\n\r\n"; }),
          asio::detached);
      Config cfg;
      cfg.ServerURL = "http://127.0.0.1:" + std::to_string(l.Port());
      Client client(cfg);
      Error err = co_await client.RunOnce(Context::Background(ex));
      EXPECT_EQ(err.Message(), c.text);
      auto fatal = err.As<FatalError>();
      EXPECT_EQ(fatal != nullptr, c.fatal);
      if (fatal) EXPECT_EQ(fatal->Code, "invalid_token");
    });
  }
}

TEST(Handshake, BadServerURLIsFinal) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::string> urls = {"ftp://h", ""};
    for (const std::string& url : urls) {
      Config cfg;
      cfg.ServerURL = url;
      Client client(cfg);
      Error err = co_await client.RunOnce(Context::Background(ex));
      auto fatal = err.As<FatalError>();
      CO_ASSERT_TRUE(fatal);
      EXPECT_EQ(fatal->Code, "bad_server_url");
      EXPECT_EQ(fatal->Message, "unsupported server URL scheme \"" + url.substr(0, 3) + "\"");
    }
    // No host: every attempt fails, and not finally.
    Config cfg;
    cfg.ServerURL = "https://";
    Client client(cfg);
    Error err = co_await client.RunOnce(Context::Background(ex));
    EXPECT_FALSE(err.As<FatalError>());
    EXPECT_EQ(err.Message(),
              "connect: failed to WebSocket dial: failed to send handshake request: Get \"https:///_tunnel/connect\": "
              "no Host in request URL");
  });
}

TEST(Handshake, RedirectsKeepTokenOnlyForTheSameHost) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener a(ex), b(ex);
    std::string pa = std::to_string(a.Port()), pb = std::to_string(b.Port());
    std::vector<std::string> heads;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // Relative target on the same host, then another host, then back.
          heads.push_back(co_await serveOnce(a, [](auto&) { return "HTTP/1.1 307 T\r\nLocation: /two?x=1\r\n\r\n"; }));
          heads.push_back(co_await serveOnce(
              a, [&](auto&) { return "HTTP/1.1 302 F\r\nLocation: ws://localhost:" + pb + "/three\r\n\r\n"; }));
          heads.push_back(co_await serveOnce(
              b, [&](auto&) { return "HTTP/1.1 308 P\r\nLocation: http://127.0.0.1:" + pb + "/four\r\n\r\n"; }));
          std::shared_ptr<TcpStream> keep;
          heads.push_back(co_await serveOnce(b, upgradeResponse, &keep));
          co_await Sleep(50ms);
        },
        asio::detached);
    auto d = co_await DialWebSocket(Context::Background(ex), opts("ws://127.0.0.1:" + pa + "/_tunnel/connect"));
    CO_ASSERT_FALSE(d.err) << d.err.Message();
    co_await d.conn->Close();
    CO_ASSERT_EQ(heads.size(), 4u);
    EXPECT_TRUE(heads[1].starts_with("GET /two?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + pa + "\r\n")) << heads[1];
    EXPECT_TRUE(heads[2].starts_with("GET /three HTTP/1.1\r\nHost: localhost:" + pb + "\r\n")) << heads[2];
    EXPECT_TRUE(heads[3].starts_with("GET /four HTTP/1.1\r\nHost: 127.0.0.1:" + pb + "\r\n")) << heads[3];
    for (int i = 0; i < 4; ++i) if (i != 2) EXPECT_NE(heads[i].find("Authorization: Bearer vt_secret\r\n"), std::string::npos) << i;
    EXPECT_EQ(heads[2].find("Authorization"), std::string::npos) << "token leaked to another host";
    // The same key throughout.
    for (auto& h : heads) EXPECT_EQ(keyOf(h), keyOf(heads[0]));
  });
}

TEST(Handshake, RedirectWithoutLocationIsAStatusFailure) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    asio::co_spawn(ex, serveOnce(l, [](auto&) { return "HTTP/1.1 302 Found\r\n\r\n"; }), asio::detached);
    auto d = co_await DialWebSocket(Context::Background(ex), opts("ws://127.0.0.1:" + std::to_string(l.Port())));
    EXPECT_EQ(d.err.Message(), "failed to WebSocket dial: expected handshake response status code 101 but got 302");
  });
}

TEST(Handshake, TimeLimitAndCancellation) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    std::shared_ptr<TcpStream> silent;
    asio::co_spawn(ex, serveOnce(l, [](auto&) { return ""; }, &silent), asio::detached);
    auto o = opts("ws://127.0.0.1:" + std::to_string(l.Port()));
    o.timeout = 200ms;
    auto start = Clock::now();
    auto d = co_await DialWebSocket(Context::Background(ex), o);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(d.err.Message(), "failed to WebSocket dial: failed to send handshake request: Get \"http://127.0.0.1:" +
                                   std::to_string(l.Port()) + "\": context deadline exceeded");
    EXPECT_TRUE(d.err.Is(DeadlineExceeded()));

    // The caller's cancellation cuts the wait short too.
    asio::co_spawn(ex, serveOnce(l, [](auto&) { return ""; }, &silent), asio::detached);
    auto parent = Context::WithCancel(Context::Background(ex));
    asio::co_spawn(
        ex,
        [parent]() -> asio::awaitable<void> {
          co_await Sleep(50ms);
          parent->Cancel();
        },
        asio::detached);
    o.timeout = 10s;
    start = Clock::now();
    d = co_await DialWebSocket(parent, o);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(d.err.Is(ContextCanceled())) << d.err.Message();
  });
}

// A one-connection CONNECT proxy that relays to the requested target.
asio::awaitable<void> connectProxy(Listener& l, std::string* head, std::string answer) {
  auto client = co_await l.Accept();
  *head = co_await ReadUntil(*client, "\r\n\r\n");
  if (answer.find(" 200 ") == std::string::npos) {
    co_await client->Write(AsBytes(answer));
    co_await client->Close();
    co_return;
  }
  auto target = head->substr(8, head->find(' ', 8) - 8);
  auto up = co_await DialTcp(co_await asio::this_coro::executor, target, 2s);
  if (!up.ok()) co_return;
  co_await client->Write(AsBytes(answer));
  auto ex = co_await asio::this_coro::executor;
  auto upstream = up.value;
  asio::co_spawn(
      ex, [client, upstream]() -> asio::awaitable<void> { co_await Copy(*upstream, *client); }, asio::detached);
  co_await Copy(*client, *upstream);
  co_await client->Close();
  co_await upstream->Close();
}

TEST(Handshake, ThroughConnectProxy) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener proxy(ex), server(ex);
    std::string pp = std::to_string(proxy.Port()), ps = std::to_string(server.Port());
    std::string proxy_head, server_head;
    asio::co_spawn(ex, connectProxy(proxy, &proxy_head, "HTTP/1.1 200 Connection established\r\n\r\n"),
                   asio::detached);
    std::shared_ptr<TcpStream> keep;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { server_head = co_await serveOnce(server, upgradeResponse, &keep); },
        asio::detached);
    auto o = opts("ws://127.0.0.1:" + ps + "/_tunnel/connect");
    o.getenv = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "http_proxy") return "http://us%65r:p%40ss@127.0.0.1:" + pp;
      if (std::string(name) == "HTTPS_PROXY") return "http://127.0.0.1:1";  // not for ws
      return std::nullopt;
    };
    auto d = co_await DialWebSocket(Context::Background(ex), o);
    CO_ASSERT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(proxy_head, "CONNECT 127.0.0.1:" + ps + " HTTP/1.1\r\nHost: 127.0.0.1:" + ps +
                              "\r\nUser-Agent: vorn-tunnel\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
    EXPECT_TRUE(server_head.starts_with("GET /_tunnel/connect HTTP/1.1\r\n")) << server_head;
    co_await d.conn->Write(AsBytes("via proxy"));
    auto f = co_await ReadClientFrame(*keep);
    EXPECT_EQ(AsString(f.payload), "via proxy");
    co_await d.conn->Close();
    co_await keep->Close();

    // NO_PROXY sends the same target straight to the server.
    asio::co_spawn(ex, serveOnce(server, upgradeResponse, &keep), asio::detached);
    std::vector<std::string> lists = {"127.0.0.1", "example.com, 127.0.0.0/8", "*", "127.0.0.1:" + ps};
    for (const std::string& np : lists) {
      o.getenv = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "HTTP_PROXY") return "127.0.0.1:1";
        if (std::string(name) == "no_proxy") return np;
        return std::nullopt;
      };
      if (np != "127.0.0.1") asio::co_spawn(ex, serveOnce(server, upgradeResponse, &keep), asio::detached);
      d = co_await DialWebSocket(Context::Background(ex), o);
      EXPECT_FALSE(d.err) << np << ": " << d.err.Message();
      if (d.conn) co_await d.conn->Close();
    }

    // A refusing proxy.
    asio::co_spawn(ex, connectProxy(proxy, &proxy_head, "HTTP/1.1 403 Forbidden\r\n\r\n"), asio::detached);
    o.getenv = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HTTP_PROXY") return "127.0.0.1:" + pp;
      return std::nullopt;
    };
    d = co_await DialWebSocket(Context::Background(ex), o);
    EXPECT_EQ(d.err.Message(), "failed to WebSocket dial: failed to send handshake request: Get \"http://127.0.0.1:" +
                                   ps + "/_tunnel/connect\": proxy CONNECT 127.0.0.1:" + ps + ": 403 Forbidden");
    EXPECT_EQ(proxy_head.find("Proxy-Authorization"), std::string::npos);
  });
}

// ---- TLS ----

struct Cert {
  std::string cert_pem, key_pem;
};

// A self-signed certificate for the given subject alternative names.
Cert makeCert(const char* san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::pair<int, const char*> exts[] = {{NID_subject_alt_name, san}, {NID_basic_constraints, "critical,CA:TRUE"}};
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  };
  Cert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

class TlsServerStream : public ByteStream {
 public:
  TlsServerStream(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
  ssl::stream<tcp::socket>& stream() { return s_; }
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    co_return IoResult{n, ec ? (ec == asio::error::eof ? Eof() : Error::New(ec.message())) : Error()};
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    auto [ec, n] =
        co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return IoResult{n, ec ? Error::New(ec.message()) : Error()};
  }
  asio::awaitable<void> Close() override {
    boost::system::error_code ec;
    s_.lowest_layer().close(ec);
    co_return;
  }

 private:
  ssl::stream<tcp::socket> s_;
};

struct TlsResult {
  std::string head;
  std::string sni;
  bool handshake_ok = false;
};

asio::awaitable<void> serveTls(Listener& l, ssl::context& ctx, TlsResult* out) {
  auto [ec, sock] = co_await l.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto s = std::make_shared<TlsServerStream>(std::move(sock), ctx);
  auto [hec] = co_await s->stream().async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    co_await s->Close();
    co_return;
  }
  out->handshake_ok = true;
  if (const char* sni = SSL_get_servername(s->stream().native_handle(), TLSEXT_NAMETYPE_host_name)) out->sni = sni;
  out->head = co_await ReadUntil(*s, "\r\n\r\n");
  co_await s->Write(AsBytes(upgradeResponse(out->head)));
  co_await s->Write(Binary("secure"));
  co_await Sleep(100ms);
  co_await s->Close();
}

TEST(Handshake, TlsWithTrustedAndUntrustedCertificates) {
  Cert cert = makeCert("DNS:localhost,IP:127.0.0.1");
  ssl::context server_ctx(ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  server_ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  auto trusting = std::make_shared<ssl::context>(ssl::context::tls_client);
  trusting->add_certificate_authority(asio::buffer(cert.cert_pem));

  for (std::string host : {"127.0.0.1", "localhost"}) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener l(ex);
      TlsResult res;
      asio::co_spawn(ex, serveTls(l, server_ctx, &res), asio::detached);
      auto o = opts("wss://" + host + ":" + std::to_string(l.Port()) + "/_tunnel/connect");
      o.tls = trusting;
      auto d = co_await DialWebSocket(Context::Background(ex), o);
      CO_ASSERT_FALSE(d.err) << d.err.Message();
      EXPECT_EQ(AsString(co_await ReadN(*d.conn, 6)), "secure");
      EXPECT_TRUE(res.head.starts_with("GET /_tunnel/connect HTTP/1.1\r\nHost: " + host + ":")) << res.head;
      EXPECT_EQ(res.sni, host == "localhost" ? "localhost" : "") << "SNI only for names";
      co_await d.conn->Close();
    });
  }

  // The system roots do not know this certificate: a failure, not final.
  Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    TlsResult res;
    asio::co_spawn(ex, serveTls(l, server_ctx, &res), asio::detached);
    Config cfg;
    cfg.ServerURL = "https://127.0.0.1:" + std::to_string(l.Port());
    Client client(cfg);
    Error err = co_await client.RunOnce(Context::Background(ex));
    EXPECT_FALSE(err.As<FatalError>());
    EXPECT_TRUE(err.Message().starts_with("connect: failed to WebSocket dial: failed to send handshake request: Get "
                                          "\"https://127.0.0.1:" +
                                          std::to_string(l.Port()) + "/_tunnel/connect\": tls: "))
        << err.Message();
    EXPECT_NE(err.Message().find("certificate verify failed"), std::string::npos) << err.Message();
    EXPECT_FALSE(res.handshake_ok);
  });

  // A trusted certificate for another name.
  Cert other = makeCert("DNS:other.example");
  ssl::context other_ctx(ssl::context::tls_server);
  other_ctx.use_certificate_chain(asio::buffer(other.cert_pem));
  other_ctx.use_private_key(asio::buffer(other.key_pem), ssl::context::pem);
  auto trusting_other = std::make_shared<ssl::context>(ssl::context::tls_client);
  trusting_other->add_certificate_authority(asio::buffer(other.cert_pem));
  Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    TlsResult res;
    asio::co_spawn(ex, serveTls(l, other_ctx, &res), asio::detached);
    auto o = opts("wss://127.0.0.1:" + std::to_string(l.Port()));
    o.tls = trusting_other;
    auto d = co_await DialWebSocket(Context::Background(ex), o);
    EXPECT_NE(d.err.Message().find("certificate verify failed"), std::string::npos) << d.err.Message();
    EXPECT_FALSE(res.handshake_ok);
  });
}

}  // namespace
}  // namespace vt::client
