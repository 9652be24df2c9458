// The WebSocket adapter against a raw server on an in-memory pipe: the exact
// frames it writes, and how it reads every kind of frame the server sends.
#include "client/websocket.h"

#include <gtest/gtest.h>

#include <set>

#include "client/helpers.h"
#include "net/pipe.h"

namespace vt::client {
namespace {

using namespace test;

// The adapter sits on one end of an in-memory pipe; the test reads and writes the other end raw,
// acting as the server.
struct Conn {
  std::shared_ptr<PipeEnd> client_end;
  std::shared_ptr<PipeEnd> server;  // the raw peer
  std::shared_ptr<WebSocketConn> ws;
};

// leftover stands for bytes received together with the handshake response. The adapter hands them
// out before reading the transport, as the ping test shows with its first frame.
Conn makeConn(asio::any_io_executor ex, std::string leftover = "") {
  auto [a, b] = MakePipe(ex);
  Conn c{a, b, nullptr};
  c.ws = std::make_shared<WebSocketConn>(ex, WrapTransport(ex, a), std::move(leftover));
  return c;
}

TEST(WebSocketConn, EachWriteIsOneMaskedBinaryFrame) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    std::set<std::array<std::uint8_t, 4>> keys;
    // Sizes around each length form, and odd sizes for the word-wise mask.
    std::vector<std::size_t> sizes = {0, 1, 7, 125, 126, 65535, 65536, 300001};
    for (std::size_t n : sizes) {
      Bytes data(n);
      // The content depends on both index and size, so a payload taken from the wrong frame would
      // not compare equal.
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + n);
      // Counting transport writes shows that the header and payload leave in a single write.
      auto calls = c.client_end->WriteCalls();
      auto w = co_await c.ws->Write(data);
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, n);
      EXPECT_EQ(c.client_end->WriteCalls(), calls + 1) << "one transport write per message, n=" << n;
      auto f = co_await ReadClientFrame(*c.server);
      CO_ASSERT_TRUE(f.ok);
      EXPECT_EQ(f.b0, 0x82) << "FIN and binary, no rsv bits";
      EXPECT_TRUE(f.masked);
      // The 7-bit length field holds the length itself below 126. It holds 126 when a 16-bit
      // length follows (up to 65535) and 127 for a 64-bit length.
      EXPECT_EQ(f.lenform, n < 126 ? n : n <= 65535 ? 126 : 127);
      EXPECT_EQ(f.payload, data) << n;
      keys.insert(f.key);
    }
    // Eight sizes must give eight distinct keys.
    EXPECT_EQ(keys.size(), 8u) << "a fresh mask key per frame";
    co_await c.ws->Close();
  });
}

// The multiplexer's header and payload: two complete messages, each with
// its own mask key, handed to the transport in one write.
TEST(WebSocketConn, WriteTwoIsTwoMessagesInOneTransportWrite) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    // For the second frame, sizes 0 and 1 use the short length form, 32768 the 16-bit form and
    // 70000 the 64-bit form.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32768}, std::size_t{70000}}) {
      Bytes head(12), body(n);
      for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i + 1);
      for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
      auto calls = c.client_end->WriteCalls();
      auto w = co_await c.ws->WriteTwo(head, body);
      EXPECT_FALSE(w.err) << w.err.Message();
      // n counts the payload bytes of both messages, 12 + n, not the frame headers.
      EXPECT_EQ(w.n, 12 + n);
      EXPECT_EQ(c.client_end->WriteCalls(), calls + 1) << n;
      auto f1 = co_await ReadClientFrame(*c.server);
      auto f2 = co_await ReadClientFrame(*c.server);
      CO_ASSERT_TRUE(f1.ok && f2.ok);
      EXPECT_EQ(f1.b0, 0x82);
      EXPECT_EQ(f2.b0, 0x82);
      EXPECT_EQ(f1.payload, head);
      EXPECT_EQ(f2.payload, body) << n;
      EXPECT_NE(f1.key, f2.key);
    }
    co_await c.ws->Close();
  });
}

TEST(WebSocketConn, ReadsConcatenatedPayloadsAndAnswersPings) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The first frame arrived together with the handshake response.
    auto c = makeConn(ex, AsString(Binary("he")));
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
    Bytes ping = {'p', '1'}, r = {'r'}, x = {'x'}, ld = {'l', 'd'};
    // The server sends "llo" as a whole message, then an empty message, then " wo" opening a
    // fragmented message. Next come a ping, the continuation "r", an unsolicited pong, the final
    // continuation "ld", and finally a 200000-byte message. This places control frames between
    // fragments.
    Bytes wire = Cat(Binary("llo"), Binary(""), Binary(" wo", false), ServerFrame(0x89, ping),
                     ServerFrame(0x00, r), ServerFrame(0x8A, x), ServerFrame(0x80, ld), ServerFrame(0x82, big));
    co_await c.server->Write(wire);

    Bytes want = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    want.insert(want.end(), big.begin(), big.end());
    Bytes got;
    Bytes buf(7000);  // smaller than the big message: read piece by piece
    while (got.size() < want.size()) {
      auto r = co_await c.ws->ReadSome(buf);
      CO_ASSERT_FALSE(r.err) << r.err.Message();
      // A read never returns zero bytes without an error. The empty message and the control frames
      // are consumed inside ReadSome rather than surfacing as empty reads.
      CO_ASSERT_GT(r.n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    }
    EXPECT_EQ(got, want);

    // The ping must have been answered with a masked pong carrying the same payload.
    auto pong = co_await ReadClientFrame(*c.server);
    EXPECT_EQ(pong.b0, 0x8A);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(AsString(pong.payload), "p1");
    co_await c.ws->Close();
  });
}

// TryReadSome hands out what is here without waiting and never crosses
// into the next frame, whose header ReadSome must handle (a ping needs an
// answer); with nothing buffered a large read goes to the transport.
TEST(WebSocketConn, TryReadSomeStaysInTheCurrentFrame) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    Bytes big(30000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
    Bytes frame = ServerFrame(0x82, big);
    // The header size is the frame size minus the payload. The first write stops 100 bytes into
    // the payload, leaving the frame incomplete.
    std::size_t head = frame.size() - big.size();
    co_await c.server->Write(std::span(frame).first(head + 100));

    Bytes got(40000);
    auto r = co_await c.ws->ReadSome(std::span(got).first(100));
    CO_ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, 100u);
    // All 100 payload bytes that arrived were consumed, and TryReadSome returns at once instead of
    // waiting for more.
    EXPECT_EQ(c.ws->TryReadSome(got), 0u) << "nothing has arrived yet";
    co_await c.server->Write(std::span(frame).subspan(head + 100));
    Bytes next = Cat(ServerFrame(0x89, Bytes{'p'}), Binary("xy"));
    co_await c.server->Write(next);
    // Starting after the 100 bytes already read, TryReadSome is called until it returns 0. The
    // test expects exactly the frame's 30000 bytes, with nothing from the ping or the "xy" message
    // behind it.
    std::size_t n = 100;
    while (std::size_t k = c.ws->TryReadSome(std::span(got).subspan(n))) n += k;
    EXPECT_EQ(n, big.size()) << "stops at the end of the frame";
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), big);

    // ReadSome then handles the ping header and returns the next message's payload.
    r = co_await c.ws->ReadSome(got);
    CO_ASSERT_FALSE(r.err);
    EXPECT_EQ(AsString(Bytes(got.begin(), got.begin() + r.n)), "xy");
    auto pong = co_await ReadClientFrame(*c.server);
    EXPECT_EQ(pong.b0, 0x8A);
    co_await c.ws->Close();
  });
}

// CopiesWriteNow is what lets the multiplexer skip its own copy: while it
// says so, the payload is the connection's once the write has started, even
// when the transport holds the write up; during a write it does not say so.
TEST(WebSocketConn, WriteOwnsThePayloadOnceStarted) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A pipe that holds only 1024 bytes keeps the 100012-byte write from finishing until the
    // server reads.
    auto [a, server] = MakePipe(ex, PipeOptions{.capacity = 1024});
    auto ws = std::make_shared<WebSocketConn>(ex, WrapTransport(ex, a), "");
    Bytes head(12, 0x11), body(100000);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 5 + 2);
    const Bytes want = body;
    // Before any write has started, the adapter reports that it would copy a payload of this size.
    EXPECT_TRUE(ws->CopiesWriteNow(head.size() + body.size()));
    std::optional<IoResult> done;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { done = co_await ws->WriteTwo(head, body); }, asio::detached);
    co_await Sleep(10ms);
    EXPECT_FALSE(done) << "the pipe holds 1024 bytes: the write must be waiting";
    EXPECT_FALSE(ws->CopiesWriteNow(1));
    // Overwriting the caller's buffer while the write waits must not change what the server
    // receives.
    std::fill(body.begin(), body.end(), 0xEE);
    auto f1 = co_await ReadClientFrame(*server);
    auto f2 = co_await ReadClientFrame(*server);
    CO_ASSERT_TRUE(f1.ok && f2.ok);
    EXPECT_EQ(f1.payload, head);
    EXPECT_EQ(f2.payload, want);
    // Once the server has drained both frames, the held-up WriteTwo can complete.
    co_await Sleep(10ms);
    CO_ASSERT_TRUE(done);
    EXPECT_FALSE(done->err);
    co_await ws->Close();
  });
}

// Status 1000 and 1001 end the stream as Eof. Any other status, or a close frame with no payload,
// becomes an error naming the status and reason.
TEST(WebSocketConn, CloseFromServerIsEchoed) {
  struct Case {
    Bytes frame;
    bool eof;
    const char* err;
  } cases[] = {
      {CloseFrame(1000, ""), true, ""},
      {CloseFrame(1001, "going away"), true, ""},
      {CloseFrame(4000, "bye"), false, "received close frame: status 4000 and reason \"bye\""},
      {CloseFrame(1011, ""), false, "received close frame: status 1011 and reason \"\""},
      {ServerFrame(0x88, {}), false, "received close frame without a status"},
  };
  for (auto& c0 : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto c = makeConn(ex);
      // The data frame ahead of the close is still delivered in full, two bytes.
      auto wire = Cat(Binary("ab"), c0.frame);
      co_await c.server->Write(wire);
      Bytes buf(10);
      auto r = co_await c.ws->ReadSome(buf);
      EXPECT_EQ(r.n, 2u);
      for (int i = 0; i < 2; ++i) {  // the end sticks
        r = co_await c.ws->ReadSome(buf);
        EXPECT_EQ(r.n, 0u);
        if (c0.eof) {
          EXPECT_EQ(r.err, Eof()) << r.err.Message();
        } else {
          EXPECT_TRUE(r.err);
          EXPECT_NE(r.err, Eof());
          EXPECT_EQ(r.err.Message(), c0.err);
        }
      }
      auto echo = co_await ReadClientFrame(*c.server);
      CO_ASSERT_TRUE(echo.ok);
      EXPECT_EQ(echo.b0, 0x88);
      // Same status and reason as received.
      Bytes sent(c0.frame.begin() + 2, c0.frame.end());
      EXPECT_EQ(echo.payload, sent);
      // After the echo the adapter closes the transport, so the server reads nothing more before
      // end of stream.
      auto rest = co_await ReadAll(*c.server);
      EXPECT_EQ(rest.data, "");
      EXPECT_EQ(rest.err, Eof()) << "connection closed after the echo";
      // Writing after the close has been handled must fail.
      auto w = co_await c.ws->Write(AsBytes("x"));
      EXPECT_TRUE(w.err);
    });
  }
}

// A text message is refused: the read fails, and the adapter sends close status 1003 with the
// error text as the reason. It then closes the transport.
TEST(WebSocketConn, TextMessageClosesWith1003) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    Bytes hi = {'h', 'i'};
    auto text_frame = ServerFrame(0x81, hi);
    co_await c.server->Write(text_frame);
    Bytes buf(10);
    auto r = co_await c.ws->ReadSome(buf);
    const std::string text = "unexpected frame type read (expected MessageBinary): MessageText";
    EXPECT_EQ(r.err.Message(), text);
    auto f = co_await ReadClientFrame(*c.server);
    EXPECT_EQ(f.b0, 0x88);
    EXPECT_EQ(f.CloseCode(), 1003);
    EXPECT_EQ(f.CloseReason(), text);
    EXPECT_EQ((co_await ReadAll(*c.server)).err, Eof());
  });
}

TEST(WebSocketConn, ProtocolViolationsCloseWith1002) {
  // One byte past the 125-byte limit for control frame payloads.
  Bytes long_ping(126, 'p');
  struct Case {
    Bytes wire;
    const char* text;
  } cases[] = {
      {ServerFrame(0xC2, {'a'}), "received header with unexpected rsv bits set"},
      {ServerFrame(0x83, {'a'}), "received unknown opcode 3"},
      {ServerFrame(0x8B, {}), "received unknown opcode 11"},
      {ServerFrame(0x82, {'a'}, true), "received masked frame from server"},
      {ServerFrame(0x89, long_ping), "received control frame payload longer than 125 bytes"},
      {ServerFrame(0x09, {}), "received fragmented control frame"},
      {ServerFrame(0x80, {'a'}), "received continuation frame outside a message"},
      {Cat(Binary("a", false), Binary("b")), "received new data frame before the previous message ended"},
      {ServerFrame(0x88, {0x03}), "received malformed close payload"},
      {CloseFrame(1005, ""), "received invalid close status 1005"},
      {CloseFrame(999, ""), "received invalid close status 999"},
      {CloseFrame(1000, "\xFF"), "received close reason that is not valid UTF-8"},
      {Bytes{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}, "received invalid payload length"},
  };
  // Each case breaks the framing rules in one way. The read must fail with the given text, and the
  // adapter must send close status 1002 with that text and close the transport. The last case's
  // 64-bit length has its most significant bit set.
  for (auto& c0 : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto c = makeConn(ex);
      co_await c.server->Write(c0.wire);
      Bytes buf(10);
      IoResult r;
      // Reads repeat until an error, since a case may first deliver data, such as the "a" opening
      // an unfinished message.
      do {
        r = co_await c.ws->ReadSome(buf);
      } while (!r.err);
      EXPECT_EQ(r.err.Message(), c0.text);
      auto f = co_await ReadClientFrame(*c.server);
      EXPECT_EQ(f.b0, 0x88) << c0.text;
      EXPECT_EQ(f.CloseCode(), 1002) << c0.text;
      EXPECT_EQ(f.CloseReason(), c0.text);
      EXPECT_EQ((co_await ReadAll(*c.server)).err, Eof());
    });
  }
}

// A transport close right after a complete frame ends the stream with Eof.
TEST(WebSocketConn, ServerGoneIsEndOfStream) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    co_await c.server->Write(Binary("ab"));
    co_await c.server->Close();
    Bytes buf(10);
    auto r = co_await c.ws->ReadSome(buf);
    EXPECT_EQ(r.n, 2u);
    r = co_await c.ws->ReadSome(buf);
    EXPECT_EQ(r.err, Eof());
  });
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    // The header promises 5 bytes but only 1 arrives, so that byte is read first and then
    // UnexpectedEof follows.
    Bytes cut = {0x82, 0x05, 'a'};  // cut inside the frame
    co_await c.server->Write(cut);
    co_await c.server->Close();
    Bytes buf(10);
    auto r = co_await c.ws->ReadSome(buf);
    EXPECT_EQ(r.n, 1u);
    r = co_await c.ws->ReadSome(buf);
    EXPECT_EQ(r.err, UnexpectedEof());
  });
}

// Close is expected to send status 1000 (bytes 0x03 0xE8) in a masked frame and close the
// transport. It must also fail the read still waiting in the spawned coroutine.
TEST(WebSocketConn, CloseSendsNormalClosureAndEndsPendingRead) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    std::optional<IoResult> pending;
    Bytes buf(10);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { pending = co_await c.ws->ReadSome(buf); }, asio::detached);
    // Ten milliseconds let the spawned read start and block, since no data has arrived.
    co_await Sleep(10ms);
    EXPECT_FALSE(pending);
    co_await c.ws->Close();
    co_await c.ws->Close();  // a second close does nothing
    auto f = co_await ReadClientFrame(*c.server);
    EXPECT_EQ(f.b0, 0x88);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, (Bytes{0x03, 0xE8}));
    EXPECT_EQ((co_await ReadAll(*c.server)).err, Eof());
    co_await Sleep(10ms);
    CO_ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->err);
    EXPECT_TRUE((co_await c.ws->Write(AsBytes("x"))).err);
  });
}

// Cancelling the bound context fails the pending read and closes the transport without a close
// frame. A later Close sends nothing either.
TEST(WebSocketConn, ContextEndClosesWithoutCloseFrame) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto c = makeConn(ex);
    auto ctx = Context::WithCancel(Context::Background(ex));
    c.ws->Bind(ctx);
    std::optional<IoResult> pending;
    Bytes buf(10);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { pending = co_await c.ws->ReadSome(buf); }, asio::detached);
    co_await Sleep(10ms);
    ctx->Cancel();
    co_await Sleep(10ms);
    CO_ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->err);
    auto rest = co_await ReadAll(*c.server);
    EXPECT_EQ(rest.data, "") << "no close frame";
    EXPECT_EQ(rest.err, Eof());
    co_await c.ws->Close();
    EXPECT_EQ((co_await ReadAll(*c.server)).data, "");
  });
}

}  // namespace
}  // namespace vt::client
