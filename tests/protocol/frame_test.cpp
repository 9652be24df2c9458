/*
 * Tests the length-prefixed JSON framing, where each frame is a 4-byte big-endian length followed
 * by that many bytes of JSON for a Message or StreamHeader. Helpers build raw frames by hand, push
 * bytes through an in-memory pipe from MakePipe, and run each coroutine to completion with
 * test::RunCo. ReadFromBytes closes the writing end before reading, so end-of-stream cases are
 * deterministic, and Drain collects whatever ReadFrame left behind. The tests pin down exact
 * encoder output, that one frame goes out in a single write, the 65536-byte payload limit on both
 * sides, that stream errors pass through unchanged, and that ReadFrame takes exactly one frame.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/pipe.h"
#include "net/run_co.h"

namespace vt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte, so raw HTTP text can be written into the pipe unchanged.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds a frame without WriteFrame, so the read tests do not depend on the writer.
Bytes Frame(std::string_view payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  // The length goes first, most significant byte first: the 34-byte payload
  // `{"type":"closed","reason":"admin"}` gives 00 00 00 22.
  Bytes b = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Everything that can be read from `r` until it ends.
asio::awaitable<std::string> Drain(ByteStream& r) {
  std::string out;
  std::uint8_t buf[4096];
  // Bytes are appended before the error is checked, so a read that returns data together with the
  // end of the stream keeps that data. Any error ends the loop, including a clean end, so `r` must
  // end for Drain to return.
  for (;;) {
    auto res = co_await r.ReadSome(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) co_return out;
  }
}

// Writes `raw` into a pipe, closes the writing end, reads one Message frame
// and then whatever is left behind it.
struct ReadOutcome {
  // Holds whatever ReadFrame stored, also when it failed, so partial decoding can be checked.
  Message msg;
  // The error's Message() text; an empty string means success.
  std::string err;
  std::string rest;
};
ReadOutcome ReadFromBytes(const Bytes& raw, PipeOptions opts = {}) {
  return test::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<ReadOutcome> {
    auto [a, b] = MakePipe(ex, opts);
    // The empty case writes nothing, so the pipe sees only the close.
    if (!raw.empty()) co_await a->Write(raw);
    // Closing before reading turns a short input into an end-of-stream error rather than a read
    // that waits forever.
    co_await a->Close();
    ReadOutcome out;
    out.err = (co_await ReadFrame(*b, &out.msg)).Message();
    // Draining after ReadFrame shows exactly how many bytes ReadFrame consumed.
    out.rest = co_await Drain(*b);
    co_return out;
  });
}

// The id and proto are fixed, so only the name changes the encoded size.
Message Register(std::string name) {
  Message m;
  m.Type = "register";
  m.ID = "r1";
  m.Proto = "http";
  m.Name = std::move(name);
  return m;
}

// Builds expected decoded messages in which only Type, Reason and Code are set.
Message Msg(std::string type, std::string reason = "", std::string code = "") {
  Message m;
  m.Type = std::move(type);
  m.Reason = std::move(reason);
  m.Code = std::move(code);
  return m;
}

TEST(FrameEncode, MessagesAndHeaders) {
  // Positional order is type, id, proto, name, url, code, Msg, reason, which is also the JSON key
  // order, with Msg encoded as "message".
  Message all{"error", "i", "p", "n", "u", "c", "m", "r"};
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"register without name", EncodeJSON(Register("")), R"({"type":"register","id":"r1","proto":"http"})"},
      {"register with name", EncodeJSON(Register("myapp")),
       R"({"type":"register","id":"r1","proto":"http","name":"myapp"})"},
      {"empty message keeps type", EncodeJSON(Message{}), R"({"type":""})"},
      {"all fields in order", EncodeJSON(all),
       R"({"type":"error","id":"i","proto":"p","name":"n","url":"u","code":"c","message":"m","reason":"r"})"},
      {"escaped name", EncodeJSON(Register(std::string("<a>&\x01", 5))),
       R"({"type":"register","id":"r1","proto":"http","name":"\u003ca\u003e\u0026\u0001"})"},
      {"stream header", EncodeJSON(StreamHeader{"t1", "http"}), R"({"tunnel":"t1","proto":"http"})"},
      {"empty stream header", EncodeJSON(StreamHeader{}), R"({"tunnel":"","proto":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // 44 and 59 bytes are 0x2C and 0x3B, the single length bytes expected on the wire by the next
  // test.
  EXPECT_EQ(EncodeJSON(Register("")).size(), 44u);
  EXPECT_EQ(EncodeJSON(Register("myapp")).size(), 59u);
}

TEST(FrameWrite, RegisterBytesOnTheWire) {
  struct Case {
    std::string name;
    std::uint8_t len;
  };
  for (const Case& c : {Case{"", 0x2C}, Case{"myapp", 0x3B}}) {
    SCOPED_TRACE(c.name);
    // Counting write calls shows that the length prefix and the payload leave in one write, not
    // two.
    auto [wire, calls] = test::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<std::pair<std::string, std::uint64_t>> {
      auto [a, b] = MakePipe(ex);
      Error err = co_await WriteFrame(*a, Register(c.name));
      EXPECT_FALSE(err) << err.Message();
      co_await a->Close();
      co_return std::make_pair(co_await Drain(*b), a->WriteCalls());
    });
    EXPECT_EQ(calls, 1u);
    // Both lengths are under 256, so the big-endian prefix is three zero bytes followed by the
    // length as one byte.
    std::string want = std::string("\0\0\0", 3) + char(c.len) + EncodeJSON(Register(c.name));
    EXPECT_EQ(wire, want);
  }
}

// The limit holds on both sides: exactly 65536 bytes of JSON pass in one
// write and read back equal; one byte more is refused with nothing written.
TEST(FrameWrite, PayloadLimit) {
  // 59 bytes for the name "myapp" minus its 5 characters gives 54, so a name of 65536 - 54 = 65482
  // 'a's makes exactly 65536 bytes of JSON.
  constexpr std::size_t kOverhead = 54;  // register with a name, minus the name
  ASSERT_EQ(EncodeJSON(Register("x")).size(), kOverhead + 1);
  struct Case {
    std::size_t payload;
    std::string err;
  };
  for (const Case& c : {Case{65536, ""}, Case{65537, "protocol: frame too large (65537 bytes)"}}) {
    SCOPED_TRACE(c.payload);
    Message sent = Register(std::string(c.payload - kOverhead, 'a'));
    ASSERT_EQ(EncodeJSON(sent).size(), c.payload);
    test::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = MakePipe(ex);
      Error err = co_await WriteFrame(*a, sent);
      EXPECT_EQ(err.Message(), c.err);
      if (err) {
        // The size check happens before any byte is written, so a refused frame leaves the stream
        // untouched.
        EXPECT_EQ(a->WriteCalls(), 0u);
        EXPECT_EQ(a->BytesWritten(), 0u);
        co_return;
      }
      EXPECT_EQ(a->WriteCalls(), 1u);
      // The payload plus the 4-byte prefix: 65540 bytes for the largest allowed frame.
      EXPECT_EQ(a->BytesWritten(), c.payload + 4);
      Message got;
      Error rerr = co_await ReadFrame(*b, &got);
      EXPECT_FALSE(rerr) << rerr.Message();
      EXPECT_EQ(got.Name, sent.Name);
      EXPECT_EQ(got.Type, "register");
    });
  }
}

TEST(FrameWrite, StreamErrorReturnedUnchanged) {
  Error boom = Error::New("stream reset");
  test::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakePipe(ex);
    a->InjectWriteError(boom);
    Message reg = Register("");
    Error werr = co_await WriteFrame(*a, reg);
    // The injected error compares equal to the one returned, on both the write and the read path,
    // rather than being wrapped or replaced.
    EXPECT_EQ(werr, boom);
    b->InjectReadError(boom);
    Message m;
    Error rerr = co_await ReadFrame(*b, &m);
    EXPECT_EQ(rerr, boom);
  });
}

TEST(FrameRead, EndsAndLimits) {
  const std::string payload = R"({"type":"closed","reason":"admin"})";
  struct Case {
    const char* name;
    Bytes raw;
    std::string err;
    std::string rest;  // bytes left in the stream behind what ReadFrame took
  };
  auto cat = [](Bytes a, std::string_view b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes full = Frame(payload);
  // A stream that ends before a frame, or right after a complete length, reports "EOF". An end
  // partway through the length or the payload reports "unexpected EOF". An oversized length
  // (0x00010001 = 65537, 0xFFFFFFFF = 4294967295) is refused from the prefix alone, so "behind" is
  // still unread.
  const std::vector<Case> cases = {
      {"clean end between frames", {}, "EOF", ""},
      {"end inside length", {0, 0}, "unexpected EOF", ""},
      {"end after length", {0, 0, 0, 5}, "EOF", ""},
      {"end inside payload", {0, 0, 0, 5, '{', '"', 't'}, "unexpected EOF", ""},
      {"zero-length payload", {0, 0, 0, 0}, "unexpected end of JSON input", ""},
      {"65537 refused, rest untouched", cat({0x00, 0x01, 0x00, 0x01}, "behind"),
       "protocol: frame too large (65537 bytes)", "behind"},
      {"largest length refused", cat({0xFF, 0xFF, 0xFF, 0xFF}, "behind"),
       "protocol: frame too large (4294967295 bytes)", "behind"},
      {"exactly one frame taken", cat(full, "GET / HTTP/1.1\r\n"), "", "GET / HTTP/1.1\r\n"},
      {"next frame untouched", cat(full, std::string_view(reinterpret_cast<const char*>(full.data()), full.size())), "",
       std::string(full.begin(), full.end())},
  };
  // The second pass hands out one byte per read, so the prefix and the payload each arrive over
  // many short reads.
  for (bool one_byte : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (one_byte ? " (one-byte reads)" : ""));
      auto out = ReadFromBytes(c.raw, PipeOptions{.one_byte_reads = one_byte});
      EXPECT_EQ(out.err, c.err);
      EXPECT_EQ(out.rest, c.rest);
      // Every successful case carries the same closed/admin payload.
      if (c.err.empty()) {
        EXPECT_EQ(out.msg.Type, "closed");
        EXPECT_EQ(out.msg.Reason, "admin");
      }
    }
  }
}

TEST(FrameRead, PayloadDecoding) {
  struct Case {
    const char* name;
    std::string payload;
    std::string err;
    Message want;
  };
  // Keys match without regard to case and unknown keys are ignored. A null leaves its field empty.
  // A type error still keeps the other members (code "c"), while a syntax error or a non-object
  // leaves the message empty.
  const std::vector<Case> cases = {
      {"case-insensitive keys, unknown ignored", R"({"TYPE":"closed","Reason":"admin","extra":1})", "",
       Msg("closed", "admin")},
      {"null member", R"({"type":"closed","reason":null})", "", Msg("closed")},
      {"top-level null", "null", "", Message{}},
      {"white space around", " \n{\"type\":\"revoked\"}\t", "", Msg("revoked")},
      {"all keys", R"({"type":"error","id":"r1","proto":"http","name":"n","url":"u","code":"name_reserved","message":"taken","reason":"x"})",
       "", Message{"error", "r1", "http", "n", "u", "name_reserved", "taken", "x"}},
      {"type is a number", R"({"type":5,"code":"c"})", "json: cannot decode number into string field \"type\"",
       Msg("", "", "c")},
      {"text after object", R"({"type":"closed"} x)", "invalid character 'x' after top-level value", Message{}},
      {"array", R"(["registered"])", "json: cannot decode array into object", Message{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ReadFromBytes(Frame(c.payload));
    EXPECT_EQ(out.err, c.err);
    // All eight fields are compared, so a stray value in any member is caught.
    const Message& g = out.msg;
    const Message& w = c.want;
    EXPECT_EQ(g.Type, w.Type);
    EXPECT_EQ(g.ID, w.ID);
    EXPECT_EQ(g.Proto, w.Proto);
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.URL, w.URL);
    EXPECT_EQ(g.Code, w.Code);
    EXPECT_EQ(g.Msg, w.Msg);
    EXPECT_EQ(g.Reason, w.Reason);
  }
}

// A stream header is read and the HTTP bytes behind it stay for the
// forwarder, also when the stream hands out one byte at a time.
TEST(FrameRead, StreamHeaderThenRawBytes) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With one-byte reads, ReadFrame must loop over many short reads for both the prefix and the
    // payload. The check on `rest` then shows it stopped at the frame's last byte.
    auto [a, b] = MakePipe(ex, PipeOptions{.one_byte_reads = true});
    StreamHeader sent{"myapp", "http"};
    Error werr = co_await WriteFrame(*a, sent);
    EXPECT_FALSE(werr) << werr.Message();
    std::string http = "GET / HTTP/1.1\r\n\r\n";
    co_await a->Write(ToBytes(http));
    co_await a->Close();
    StreamHeader h;
    // ReadFrame also decodes into a StreamHeader, using the same framing.
    Error err = co_await ReadFrame(*b, &h);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(h.Tunnel, "myapp");
    EXPECT_EQ(h.Proto, "http");
    std::string rest = co_await Drain(*b);
    EXPECT_EQ(rest, http);
  });
}

}  // namespace
}  // namespace vt::protocol
