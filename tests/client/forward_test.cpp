// Forwarding of server-opened streams to real local TCP services. The
// multiplexer runs over an in-memory pipe: the test plays the server side
// (the public HTTP connection) and the local service.
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/helpers.h"
#include "client/stream.h"
#include "mux/session.h"
#include "net/pipe.h"
#include "protocol/frame.h"

namespace vt::client {
namespace {

using namespace test;

mux::Config quiet() {
  mux::Config c;
  c.enable_keep_alive = false;
  c.stream_open_timeout = Duration::zero();
  c.stream_close_timeout = Duration::zero();
  c.log_output = [](std::string_view) {};
  return c;
}

struct Fwd {
  Fwd(asio::any_io_executor ex, std::string local_addr, Settings settings = {}) : ex(ex) {
    auto [a, b] = MakePipe(ex);
    client_sess = mux::Session::New(a, quiet(), mux::Role::kClient, ex).value;
    server_sess = mux::Session::New(b, quiet(), mux::Role::kServer, ex).value;
    Config cfg;
    cfg.LocalAddr = std::move(local_addr);
    cfg.OnEvent = [this](const Event& e) { events.push_back(e); };
    client = std::make_unique<Client>(cfg, settings);
    asio::co_spawn(
        ex,
        [s = client_sess, c = client.get(), ex]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await s->Accept();
            if (!r.ok()) co_return;
            asio::co_spawn(ex, c->handleStream(r.value), asio::detached);
          }
        },
        asio::detached);
  }
  // A public connection: a stream with its header frame written.
  asio::awaitable<std::shared_ptr<mux::Stream>> Open() {
    auto r = co_await server_sess->Open();
    EXPECT_FALSE(r.err) << r.err.Message();
    protocol::StreamHeader h{"t", "http"};
    auto err = co_await protocol::WriteFrame(*r.value, h);
    EXPECT_FALSE(err);
    co_return r.value;
  }
  asio::awaitable<ReadAllResult> ReadAnswer(mux::Stream& s) { co_return co_await ReadAll(s); }
  asio::awaitable<void> Shutdown() {
    co_await server_sess->Close();
    co_await client_sess->Close();
  }

  asio::any_io_executor ex;
  std::shared_ptr<mux::Session> client_sess, server_sess;
  std::unique_ptr<Client> client;
  std::vector<Event> events;
};

TEST(Forward, ExactBytesBothWaysAndOneEvent) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    const std::string request = "GET /api?x=1 HTTP/1.1\r\nHost: t.example\r\nContent-Length: 4\r\n\r\nbody";
    const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!";
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          EXPECT_EQ(AsString(co_await ReadN(*s, request.size())), request);
          co_await s->Write(AsBytes(response.substr(0, 24)));
          co_await Sleep(60ms);  // the event's duration ends at the status line
          co_await s->Write(AsBytes(response.substr(24)));
          co_await s->Close();
        },
        asio::detached);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes(request));
    auto answer = co_await f.ReadAnswer(*stream);
    EXPECT_EQ(answer.data, response);
    EXPECT_EQ(answer.err, Eof());
    CO_ASSERT_EQ(f.events.size(), 1u);
    const Event& e = f.events[0];
    EXPECT_EQ(e.Kind, "request");
    EXPECT_EQ(e.Method, "GET");
    EXPECT_EQ(e.Path, "/api?x=1");
    EXPECT_EQ(e.Status, 404);
    EXPECT_FALSE(e.Err);
    EXPECT_GT(e.Duration.count(), 0);
    EXPECT_LT(e.Duration, 50ms);
    co_await f.Shutdown();
  });
}

TEST(Forward, RequestLinesOfEveryShape) {
  std::string long_path = "/" + std::string(9985, 'a');
  struct Case {
    std::string line;
    std::string method, path;
  } cases[] = {
      {"GET " + long_path + " HTTP/1.1\r\n", "GET", long_path},  // 10,000 bytes before the LF
      {"OPTIONS * HTTP/1.1\n", "OPTIONS", "*"},
      {"HELLO\r\n", "?", "?"},
      {"GET  /x HTTP/1.1\r\n", "GET", ""},
  };
  ASSERT_EQ(cases[0].line.size(), 10001u);
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener local(ex);
      Fwd f(ex, local.Addr());
      std::string seen;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto s = co_await local.Accept();
            seen = co_await ReadUntil(*s, "\n");
            co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\n\r\n"));
            co_await s->Close();
          },
          asio::detached);
      auto stream = co_await f.Open();
      co_await stream->Write(AsBytes(c.line));
      auto answer = co_await f.ReadAnswer(*stream);
      EXPECT_EQ(answer.data, "HTTP/1.1 200 OK\r\n\r\n");
      EXPECT_EQ(seen, c.line);
      CO_ASSERT_EQ(f.events.size(), 1u);
      EXPECT_EQ(f.events[0].Method, c.method);
      EXPECT_EQ(f.events[0].Path, c.path);
      co_await f.Shutdown();
    });
  }
}

TEST(Forward, KeepAliveCarriesTwoRequestsWithOneEvent) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          EXPECT_EQ(co_await ReadUntil(*s, "\r\n\r\n"), "GET /one HTTP/1.1\r\n\r\n");
          co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"));
          EXPECT_EQ(co_await ReadUntil(*s, "\r\n\r\n"), "GET /two HTTP/1.1\r\n\r\n");
          co_await s->Write(AsBytes("HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n2"));
          co_await s->Close();
        },
        asio::detached);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes("GET /one HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(co_await ReadUntil(*stream, "\r\n\r\n1"), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    co_await stream->Write(AsBytes("GET /two HTTP/1.1\r\n\r\n"));
    auto rest = co_await ReadAll(*stream);
    EXPECT_EQ(rest.data, "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\n2");
    CO_ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].Path, "/one");
    EXPECT_EQ(f.events[0].Status, 200);
    co_await f.Shutdown();
  });
}

TEST(Forward, PublicSideFinishesWhileTheAnswerStreams) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    std::string big(1 << 20, 'z');
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          // The request ends in end-of-input: the half-close reached us.
          auto all = co_await ReadAll(*s);
          EXPECT_EQ(all.data, "POST /upload HTTP/1.0\r\n\r\npayload");
          EXPECT_EQ(all.err, Eof());
          co_await s->Write(AsBytes("HTTP/1.0 200 OK\r\n\r\n"));
          co_await s->Write(AsBytes(big));
          co_await s->Close();
        },
        asio::detached);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes("POST /upload HTTP/1.0\r\n\r\npayload"));
    co_await stream->Close();
    auto answer = co_await f.ReadAnswer(*stream);
    EXPECT_EQ(answer.err, Eof());
    EXPECT_EQ(answer.data, "HTTP/1.0 200 OK\r\n\r\n" + big);
    co_await f.Shutdown();
  });
}

TEST(Forward, LocalSideEndsFirst) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    std::shared_ptr<TcpStream> kept;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          co_await ReadUntil(*s, "\r\n\r\n");
          co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndone"));
          s->CloseWrite();
          kept = s;
        },
        asio::detached);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes("GET / HTTP/1.1\r\n\r\n"));
    // The public side keeps sending; the answer's end still ends the stream.
    asio::co_spawn(
        ex,
        [stream]() -> asio::awaitable<void> {
          for (int i = 0; i < 20; ++i) {
            if ((co_await stream->Write(AsBytes("more"))).err) co_return;
            co_await Sleep(5ms);
          }
        },
        asio::detached);
    auto answer = co_await f.ReadAnswer(*stream);
    EXPECT_EQ(answer.data, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndone");
    EXPECT_EQ(answer.err, Eof());
    // Our side of the local connection is closed too, so the service reads its end.
    CO_ASSERT_TRUE(co_await WaitFor([&] { return kept != nullptr; }));
    auto tail = co_await ReadAll(*kept);
    EXPECT_TRUE(tail.err);
    co_await kept->Close();
    co_await f.Shutdown();
  });
}

TEST(Forward, UnreachableServiceGetsThe502Page) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::string addr = "127.0.0.1:" + std::to_string(ClosedPort(ex));
    Fwd f(ex, addr);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes("DELETE /item/7 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto answer = co_await f.ReadAnswer(*stream);
    EXPECT_EQ(answer.data, LocalErrorResponse(addr));
    EXPECT_EQ(answer.err, Eof());
    CO_ASSERT_EQ(f.events.size(), 1u);
    const Event& e = f.events[0];
    EXPECT_EQ(e.Method, "DELETE");
    EXPECT_EQ(e.Path, "/item/7");
    EXPECT_EQ(e.Status, 502);
    EXPECT_TRUE(e.Err);
    EXPECT_NE(e.Err.Message(), "");
    EXPECT_GT(e.Duration.count(), 0);
    co_await f.Shutdown();
  });
}

// Streams that never reach the dial: closed with nothing sent, no event.
TEST(Forward, NoDialWithoutAHeaderAndAWholeRequestLine) {
  struct Case {
    const char* name;
    bool header;
    std::string bytes;
  } cases[] = {
      {"oversized header frame", false, std::string("\xff\xff\xff\xff", 4)},
      {"bad header JSON", false, std::string("\0\0\0\x01x", 5)},
      {"end inside the header", false, std::string("\0\0\0\x10{", 5)},
      {"end before the first LF", true, "GET / HTTP/1.1"},
      {"line over the bound", true, "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n"},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener local(ex);
      Settings s;
      s.max_line = 1024;
      Fwd f(ex, local.Addr(), s);
      std::shared_ptr<mux::Stream> stream;
      if (c.header) {
        stream = co_await f.Open();
      } else {
        stream = (co_await f.server_sess->Open()).value;
      }
      co_await stream->Write(AsBytes(c.bytes));
      co_await stream->Close();
      auto answer = co_await f.ReadAnswer(*stream);
      EXPECT_EQ(answer.data, "") << c.name;
      EXPECT_EQ(answer.err, Eof()) << c.name;
      EXPECT_TRUE(f.events.empty()) << c.name;
      EXPECT_FALSE(local.Pending()) << c.name << ": dialed";
      co_await f.Shutdown();
    });
  }
}

TEST(Forward, NoStatusLineMeansNoEventAndNothingForwarded) {
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"closed without answering", ""},
      {"partial status line", "HTTP/1.1 200 O"},
      {"status line over the bound", "HTTP/1.1 200 " + std::string(2000, 'K') + "\r\n\r\n"},
  };
  for (auto& c : cases) {
    Scenario([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener local(ex);
      Settings s;
      s.max_line = 1024;
      Fwd f(ex, local.Addr(), s);
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto l = co_await local.Accept();
            co_await ReadUntil(*l, "\r\n\r\n");
            if (!c.answer.empty()) co_await l->Write(AsBytes(c.answer));
            co_await Sleep(20ms);
            co_await l->Close();
          },
          asio::detached);
      auto stream = co_await f.Open();
      co_await stream->Write(AsBytes("GET / HTTP/1.1\r\n\r\n"));
      auto answer = co_await f.ReadAnswer(*stream);
      EXPECT_EQ(answer.data, "") << c.name;
      EXPECT_EQ(answer.err, Eof()) << c.name;
      EXPECT_TRUE(f.events.empty()) << c.name;
      co_await f.Shutdown();
    });
  }
}

TEST(Forward, WebSocketUpgradePassesThrough) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await local.Accept();
          co_await ReadUntil(*s, "\r\n\r\n");
          co_await s->Write(AsBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
          // An echo service that holds the connection open until its peer ends.
          co_await Copy(*s, *s);
          co_await s->Close();
        },
        asio::detached);
    auto stream = co_await f.Open();
    co_await stream->Write(AsBytes("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    auto head = co_await ReadUntil(*stream, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    std::vector<std::string> msgs = {"\x81\x05hello", "\x82\x03" "abc", "later"};
    for (const std::string& msg : msgs) {
      co_await Sleep(20ms);  // idle time does not end the stream
      co_await stream->Write(AsBytes(msg));
      EXPECT_EQ(AsString(co_await ReadN(*stream, msg.size())), msg);
    }
    co_await stream->Close();
    auto rest = co_await ReadAll(*stream);
    EXPECT_EQ(rest.data, "");
    EXPECT_EQ(rest.err, Eof());
    CO_ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].Status, 101);
    co_await f.Shutdown();
  });
}

std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

Bytes chunk(std::size_t i, std::size_t n) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>((i * 131 + k * 7) ^ (k >> 9));
  return b;
}

TEST(Forward, TwentyMegabytesEachWay) {
  static constexpr std::size_t kTotal = 20u << 20, kChunk = 65536;
  Scenario(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Listener local(ex);
        Fwd f(ex, local.Addr());
        std::uint64_t sent_up = kFnvStart, sent_down = kFnvStart, got_up = kFnvStart;
        std::size_t got_up_bytes = 0;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto s = co_await local.Accept();
              co_await ReadUntil(*s, "\r\n\r\n");
              // Answer while the upload still flows.
              asio::co_spawn(
                  ex,
                  [&, s]() -> asio::awaitable<void> {
                    co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\n\r\n"));
                    for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
                      auto c = chunk(i + 1000, kChunk);
                      sent_down = fnv(sent_down, c.data(), c.size());
                      if ((co_await s->Write(c)).err) break;
                    }
                    s->CloseWrite();
                  },
                  asio::detached);
              std::vector<std::uint8_t> buf(kChunk);
              for (;;) {
                auto r = co_await s->ReadSome(buf);
                got_up = fnv(got_up, buf.data(), r.n);
                got_up_bytes += r.n;
                if (r.err) break;
              }
            },
            asio::detached);
        auto stream = co_await f.Open();
        co_await stream->Write(AsBytes("PUT /big HTTP/1.1\r\n\r\n"));
        asio::co_spawn(
            ex,
            [&, stream]() -> asio::awaitable<void> {
              for (std::size_t i = 0; i < kTotal / kChunk; ++i) {
                auto c = chunk(i, kChunk);
                sent_up = fnv(sent_up, c.data(), c.size());
                if ((co_await stream->Write(c)).err) break;
              }
              co_await stream->Close();
            },
            asio::detached);
        std::uint64_t got_down = kFnvStart;
        std::size_t got_down_bytes = 0;
        std::string head = co_await ReadUntil(*stream, "\r\n\r\n");
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\n\r\n");
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
          auto r = co_await stream->ReadSome(buf);
          got_down = fnv(got_down, buf.data(), r.n);
          got_down_bytes += r.n;
          if (r.err) break;
        }
        EXPECT_TRUE(co_await WaitFor([&] { return got_up_bytes == kTotal; }, 10s));
        EXPECT_EQ(got_down_bytes, kTotal);
        EXPECT_EQ(got_down, sent_down);
        EXPECT_EQ(got_up, sent_up);
        co_await f.Shutdown();
      },
      120s);
}

TEST(Forward, SixtyFourStreamsAtOnce) {
  Scenario([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener local(ex);
    Fwd f(ex, local.Addr());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 64; ++i) {
            auto s = co_await local.Accept();
            asio::co_spawn(
                ex,
                [s]() -> asio::awaitable<void> {
                  std::string line = co_await ReadUntil(*s, "\r\n\r\n");
                  auto path = parseRequestLine(line).second;
                  co_await Sleep(10ms);
                  co_await s->Write(AsBytes("HTTP/1.1 200 OK\r\n\r\n" + path));
                  co_await s->Close();
                },
                asio::detached);
          }
        },
        asio::detached);
    int ok = 0;
    for (int i = 0; i < 64; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto stream = co_await f.Open();
            co_await stream->Write(AsBytes("GET /s" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
            auto answer = co_await ReadAll(*stream);
            if (answer.data == "HTTP/1.1 200 OK\r\n\r\n/s" + std::to_string(i)) ++ok;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await WaitFor([&] { return ok == 64; }, 10s)) << ok;
    EXPECT_EQ(f.events.size(), 64u);
    co_await f.Shutdown();
  });
}

}  // namespace
}  // namespace vt::client
