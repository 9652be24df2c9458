// Whole attempts against a scripted tunnel server: a real WebSocket server
// (Beast) on loopback carrying the multiplexer in the server role.
#include <boost/beast/websocket.hpp>

#include "client/client.h"
#include "client/helpers.h"
#include "mux/session.h"
#include "protocol/frame.h"

namespace vt::client {
namespace {

using namespace test;
namespace websocket = boost::beast::websocket;
// Makes each asynchronous call return its error_code together with its results instead of
// throwing, so the scripted server can check failures itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Gives the multiplexer session a ByteStream over a Beast WebSocket so it can run in the server
// role, and records how the client ended the connection.
class BeastWs : public ByteStream {
 public:
  explicit BeastWs(tcp::socket s) : ws(std::move(s)) {}
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override {
    // A read that returns no bytes and no error is retried instead of being reported.
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (n > 0) co_return IoResult{n, {}};
      // The client's close frame, if one came; the client may cut the TCP
      // connection before our answer to it leaves.
      if (ec && ws.reason().code != websocket::close_code::none) close_code = ws.reason().code;
      // error::closed means the close handshake finished, which the session sees as end of stream.
      if (ec == websocket::error::closed) co_return IoResult{0, Eof()};
      if (ec) {
        read_error = ec.message();
        co_return IoResult{0, Error::New(ec.message())};
      }
    }
  }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    // Every write is sent as a binary message; TextMessageEndsTheConnection shows that the client
    // drops the connection on a text message.
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), kTuple);
    co_return IoResult{n, ec ? Error::New(ec.message()) : Error()};
  }
  asio::awaitable<void> Close() override {
    boost::system::error_code ec;
    // Only the TCP socket is closed and no close frame is sent, so the client sees the connection
    // drop, as RegisterReplies expects ("connection lost: EOF").
    boost::beast::get_lowest_layer(ws).close(ec);
    co_return;
  }
  websocket::stream<tcp::socket> ws;
  // Stays -1 when no close frame from the client has been seen.
  int close_code = -1;  // status of the client's close frame
  std::string read_error;
};

// Keep-alive is switched off and every log line is discarded, so the server side does only what
// each test scripts.
mux::Config serverConfig() {
  mux::Config c;
  c.enable_keep_alive = false;
  c.stream_open_timeout = Duration::zero();
  c.stream_close_timeout = Duration::zero();
  c.log_output = [](std::string_view) {};
  return c;
}

// One tunnel server connection at a time.
struct Peer {
  explicit Peer(asio::any_io_executor ex) : ex(ex), l(ex) {}
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(l.Port()); }

  // TCP, WebSocket, multiplexer session and the control stream.
  asio::awaitable<void> Accept() {
    // Each call takes the next TCP connection and replaces ws, session and control, so a second
    // attempt from the client needs a second Accept.
    auto [ec, sock] = co_await l.acceptor.async_accept(kTuple);
    EXPECT_FALSE(ec);
    ws = std::make_shared<BeastWs>(std::move(sock));
    auto [aec] = co_await ws->ws.async_accept(kTuple);
    EXPECT_FALSE(aec) << aec.message();
    // Only .value is used; a failed session setup shows up later when the code uses the session.
    session = mux::Session::New(ws, serverConfig(), mux::Role::kServer, ex).value;
    // The first stream the client opens is taken as the control stream.
    auto c = co_await session->Accept();
    EXPECT_FALSE(c.err) << c.err.Message();
    control = c.value;
  }
  asio::awaitable<std::string> ReadRegisterFrame() {
    // A frame is a four-byte length prefix followed by a JSON body. Only bytes 2 and 3 are read,
    // so the test bodies must stay below 65536 bytes. Prefix and body are returned together so
    // tests compare exact bytes.
    auto len = co_await ReadN(*control, 4);
    std::size_t n = (std::size_t(len[2]) << 8) | len[3];
    auto body = co_await ReadN(*control, n);
    co_return AsString(len) + AsString(body);
  }
  // Fields left as empty strings are passed on empty; the tests use this to send messages with
  // only a type, or a type with a reason.
  asio::awaitable<void> Send(std::string type, std::string name = "", std::string url = "", std::string code = "",
                             std::string msg = "", std::string reason = "") {
    protocol::Message m;
    m.Type = type;
    m.Name = name;
    m.URL = url;
    m.Code = code;
    m.Msg = msg;
    m.Reason = reason;
    auto err = co_await protocol::WriteFrame(*control, m);
    EXPECT_FALSE(err) << err.Message();
  }
  // Accept, check the register frame, answer "registered".
  asio::awaitable<void> Register(const std::string& name = "myapp") {
    co_await Accept();
    co_await ReadRegisterFrame();
    co_await Send("registered", name, "https://" + name + ".example");
  }

  asio::any_io_executor ex;
  Listener l;
  std::shared_ptr<BeastWs> ws;
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Stream> control;
};

// result stays empty while RunOnce is still running.
struct Attempt {
  std::optional<Error> result;
  bool Done() const { return result.has_value(); }
};

// Starts RunOnce in the background.
std::shared_ptr<Attempt> start(asio::any_io_executor ex, Client& c, ContextPtr ctx) {
  auto a = std::make_shared<Attempt>();
  asio::co_spawn(
      ex, [a, &c, ctx]() -> asio::awaitable<void> { a->result = co_await c.RunOnce(ctx); }, asio::detached);
  return a;
}

// The callback appends to the caller's vector, which must outlive the client.
Config config(const Peer& p, std::vector<Event>* events) {
  Config cfg;
  cfg.ServerURL = p.URL();
  cfg.Token = "vt_tok";
  cfg.Version = "abc1234";
  cfg.OnEvent = [events](const Event& e) { events->push_back(e); };
  return cfg;
}

TEST(RunOnce, RegisterBytesEventAndClosedByAdmin) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer p(ex);
    std::vector<Event> events;
    Client client(config(p, &events));
    auto ctx = Context::Background(ex);
    auto a = start(ex, client, ctx);
    co_await p.Accept();
    EXPECT_EQ(co_await p.ReadRegisterFrame(),
              std::string("\0\0\0\x2c", 4) + R"({"type":"register","id":"r1","proto":"http"})");
    co_await p.Send("registered", "myapp", "https://myapp.example");
    // Events arrive asynchronously, so the test waits for the callback instead of checking at
    // once.
    EXPECT_TRUE(co_await WaitFor([&] { return events.size() == 1; }));
    EXPECT_EQ(events[0].Kind, "registered");
    EXPECT_EQ(events[0].Name, "myapp");
    EXPECT_EQ(events[0].URL, "https://myapp.example");
    // The client takes the server's granted name into its own config and reuses it on later
    // attempts.
    EXPECT_TRUE(client.registered());
    EXPECT_EQ(client.cfg().Name, "myapp");

    // Other control messages, a repeated registered and error included, are ignored.
    co_await p.Send("registered", "other");
    co_await p.Send("error", "", "", "name_reserved", "no");
    co_await p.Send("hello");
    // Gives the client time to act on the three messages; the attempt must still be running
    // afterwards.
    co_await Sleep(30ms);
    EXPECT_FALSE(a->Done());
    EXPECT_EQ(client.cfg().Name, "myapp");

    co_await p.Send("closed", "", "", "", "", "admin");
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
    auto fatal = a->result->As<FatalError>();
    CO_ASSERT_TRUE(fatal) << a->result->Message();
    EXPECT_EQ(fatal->Code, "closed_admin");
    EXPECT_EQ(a->result->Message(), "an admin disconnected this tunnel");
    // The way out closed the WebSocket with a normal closure.
    EXPECT_TRUE(co_await WaitFor([&] { return p.session->IsClosed(); }));
    // 1000 is the WebSocket status for a normal closure.
    EXPECT_EQ(p.ws->close_code, 1000);

    // The next attempt asks for the granted name; a reserved name is final
    // even after a registration.
    a = start(ex, client, ctx);
    co_await p.Accept();
    EXPECT_EQ(co_await p.ReadRegisterFrame(),
              std::string("\0\0\0\x3b", 4) + R"({"type":"register","id":"r1","proto":"http","name":"myapp"})");
    co_await p.Send("error", "", "", "name_reserved", "that name is reserved");
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
    fatal = a->result->As<FatalError>();
    CO_ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->Code, "name_reserved");
    EXPECT_EQ(fatal->Message, "that name is reserved");
  });
}

// name_taken, name_invalid and proto_unsupported end the client for good. server_busy is not final
// and its message reads "register: code: msg". Any other reply type, compared with exact case, is
// an unexpected message.
TEST(RunOnce, RegisterReplies) {
  struct Case {
    bool registered_before;
    std::string type, code, msg;
    std::string want;
    const char* fatal_code;  // nullptr: not final
  } cases[] = {
      {false, "error", "name_taken", "taken", "taken", "name_taken"},
      {false, "error", "name_invalid", "bad name", "bad name", "name_invalid"},
      {true, "error", "proto_unsupported", "no http", "no http", "proto_unsupported"},
      {true, "error", "server_busy", "try later", "register: server_busy: try later", nullptr},
      {false, "Registered", "", "", "register: unexpected message \"Registered\"", nullptr},
      {false, "", "", "", "register: unexpected message \"\"", nullptr},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer p(ex);
      std::vector<Event> events;
      Client client(config(p, &events));
      auto ctx = Context::Background(ex);
      if (c.registered_before) {
        // Registered once, then the connection breaks: not final.
        auto a = start(ex, client, ctx);
        co_await p.Register("");
        EXPECT_TRUE(co_await WaitFor([&] { return client.registered(); }));
        co_await p.ws->Close();
        EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
        EXPECT_EQ(a->result->Message(), "connection lost: EOF");
        EXPECT_FALSE(a->result->As<FatalError>());
        // The old session is closed before the next Accept replaces it.
        co_await p.session->Close();
      }
      auto a = start(ex, client, ctx);
      co_await p.Accept();
      // An empty granted name leaves the key out of the next register.
      EXPECT_EQ(co_await p.ReadRegisterFrame(),
                std::string("\0\0\0\x2c", 4) + R"({"type":"register","id":"r1","proto":"http"})");
      co_await p.Send(c.type, "", "", c.code, c.msg);
      EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
      EXPECT_EQ(a->result->Message(), c.want);
      auto fatal = a->result->As<FatalError>();
      if (c.fatal_code) {
        CO_ASSERT_TRUE(fatal) << c.want;
        EXPECT_EQ(fatal->Code, c.fatal_code);
      } else {
        EXPECT_FALSE(fatal) << c.want;
      }
      co_await p.session->Close();
    });
  }
}

// A "closed" reason becomes code "closed_" plus the reason. A reason without its own message is
// shown in parentheses, and an empty one gives "closed_" and "()". "revoked" has its own code and
// message.
TEST(RunOnce, ClosedReasonsAndRevoked) {
  struct Case {
    std::string type, reason;
    std::string code, msg;
  } cases[] = {
      {"closed", "admin", "closed_admin", "an admin disconnected this tunnel"},
      {"closed", "replaced", "closed_replaced", "this subdomain was opened from another session"},
      {"closed", "reserved", "closed_reserved", "an admin reserved this subdomain for another user"},
      {"closed", "maintenance", "closed_maintenance", "the server closed this tunnel (maintenance)"},
      {"closed", "", "closed_", "the server closed this tunnel ()"},
      {"revoked", "", "revoked", "your token was revoked by an admin"},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Peer p(ex);
      std::vector<Event> events;
      Client client(config(p, &events));
      auto a = start(ex, client, Context::Background(ex));
      co_await p.Register();
      co_await p.Send(c.type, "", "", "", "", c.reason);
      EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
      auto fatal = a->result->As<FatalError>();
      CO_ASSERT_TRUE(fatal) << a->result->Message();
      EXPECT_EQ(fatal->Code, c.code);
      EXPECT_EQ(a->result->Message(), c.msg);
      co_await p.session->Close();
    });
  }
}

TEST(RunOnce, TextMessageEndsTheConnection) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer p(ex);
    std::vector<Event> events;
    Client client(config(p, &events));
    auto a = start(ex, client, Context::Background(ex));
    co_await p.Register();
    EXPECT_TRUE(co_await WaitFor([&] { return events.size() == 1; }));
    // A text message from the server is not part of the protocol: the attempt ends as a non-final
    // lost connection, and the client closes with 1003, the WebSocket status for unsupported data.
    p.ws->ws.text(true);
    co_await p.ws->ws.async_write(asio::buffer(std::string("hello")), kTuple);
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
    EXPECT_EQ(a->result->Message(), "connection lost: EOF");
    EXPECT_FALSE(a->result->As<FatalError>());
    EXPECT_TRUE(co_await WaitFor([&] { return p.session->IsClosed(); }));
    EXPECT_EQ(p.ws->close_code, 1003);
  });
}

TEST(RunOnce, CancellationWhileRegisteringAndWhileServing) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer p(ex);
    std::vector<Event> events;
    Client client(config(p, &events));
    // The server takes the register frame and never answers.
    auto ctx = Context::WithCancel(Context::Background(ex));
    auto a = start(ex, client, ctx);
    co_await p.Accept();
    co_await p.ReadRegisterFrame();
    co_await Sleep(20ms);
    EXPECT_FALSE(a->Done());
    ctx->Cancel();
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }, 1s));
    EXPECT_FALSE(client.registered());
    co_await p.session->Close();

    ctx = Context::WithCancel(Context::Background(ex));
    a = start(ex, client, ctx);
    co_await p.Register();
    EXPECT_TRUE(co_await WaitFor([&] { return client.registered(); }));
    // Second phase: cancelling while serving returns ContextCanceled, and the client cuts the
    // connection without sending a close frame, so close_code stays -1.
    ctx->Cancel();
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }, 1s));
    EXPECT_EQ(*a->result, ContextCanceled());
    // Cut at once: the server's side ends without a close frame.
    EXPECT_TRUE(co_await WaitFor([&] { return p.session->IsClosed(); }));
    EXPECT_EQ(p.ws->close_code, -1);
  });
}

TEST(RunOnce, ForwardsServerOpenedStreams) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Peer p(ex);
    Listener local(ex);
    std::vector<Event> events;
    auto cfg = config(p, &events);
    // The client forwards each server-opened stream to this local listener's address.
    cfg.LocalAddr = local.Addr();
    Client client(cfg);
    auto ctx = Context::WithCancel(Context::Background(ex));
    auto a = start(ex, client, ctx);
    co_await p.Register();

    // The fake local service runs alongside the test. It reads the request head, answers, and
    // closes, and that close ends the stream the server side is reading.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          auto head = co_await ReadUntil(*s, "\r\n\r\n");
          EXPECT_EQ(head, "GET /hello HTTP/1.1\r\nHost: myapp.example\r\n\r\n");
          co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
          co_await s->Close();
        },
        asio::detached);
    auto opened = co_await p.session->Open();
    CO_ASSERT_FALSE(opened.err);
    auto stream = opened.value;
    // Each stream the server opens starts with a header frame naming the subdomain and protocol;
    // the raw HTTP bytes follow it.
    protocol::StreamHeader h{"myapp", "http"};
    co_await protocol::WriteFrame(*stream, h);
    co_await stream->Write(AsBytes("GET /hello HTTP/1.1\r\nHost: myapp.example\r\n\r\n"));
    // ReadAll returns the bytes and the error that ended the read; Eof shows the client closed the
    // stream cleanly once the local service had closed.
    auto answer = co_await ReadAll(*stream);
    EXPECT_EQ(answer.data, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(answer.err, Eof());
    // The second event, after "registered", reports the forwarded request's method, path and
    // response status.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return events.size() == 2; }));
    EXPECT_EQ(events[1].Kind, "request");
    EXPECT_EQ(events[1].Method, "GET");
    EXPECT_EQ(events[1].Path, "/hello");
    EXPECT_EQ(events[1].Status, 200);
    co_await stream->Close();
    // Cancelling ends the background attempt so the scenario can finish.
    ctx->Cancel();
    EXPECT_TRUE(co_await WaitFor([&] { return a->Done(); }));
  });
}

}  // namespace
}  // namespace vt::client
