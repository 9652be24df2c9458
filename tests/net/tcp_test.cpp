/*
 * Exercises the TCP layer against real loopback sockets: SplitHostPort parsing, DialTcp across
 * port spellings, malformed addresses, refused and timed-out connects, and TcpStream half-close,
 * immediate-I/O yielding, close and reset. Listener binds an ephemeral loopback port and wraps
 * each accepted socket in a TcpStream, so every test dials its own listener and then accepts the
 * server side. Each coroutine body runs through RunCo, which fails the test instead of hanging it
 * if the body never finishes. Error text is compared in full, so any change to message wording
 * must be matched here.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "net/run_co.h"

namespace vt {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A view over the string's own bytes, with no copy, so the string must outlive every use of the
// span.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes through ReadFull. On error the failure is recorded, but the string is
// still returned, with its unread tail left as zero bytes.
asio::awaitable<std::string> ReadN(ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  Error err = co_await ReadFull(s, std::span(reinterpret_cast<std::uint8_t*>(out.data()), n));
  EXPECT_FALSE(err) << err.Message();
  co_return out;
}

// A loopback listener on a free port.
struct Listener {
  // Port 0 lets the OS choose a free port. The backlog is a parameter so TimesOut can pass 0 and
  // fill the accept queue almost at once.
  explicit Listener(asio::any_io_executor ex, int backlog = asio::socket_base::max_listen_connections) : acc(ex) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen(backlog);
  }
  // Reads back the port the OS chose at bind time.
  unsigned short Port() const { return acc.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  asio::awaitable<std::shared_ptr<TcpStream>> Accept() {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    co_return std::make_shared<TcpStream>(std::move(s));
  }
  tcp::acceptor acc;
};

// True when TCP_NODELAY (Nagle off) is set on the stream's socket.
bool NoDelay(TcpStream& s) {
  tcp::no_delay opt;
  s.Socket().get_option(opt);
  return opt.value();
}

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty err means success. On failure, host and port are expected empty. A bracketed host may
  // hold colons and a zone, and "[]:80" gives an empty host.
  const std::vector<Case> cases = {
      {"localhost:3000", "localhost", "3000", ""},
      {"127.0.0.1:+80", "127.0.0.1", "+80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[::1]:3000", "::1", "3000", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"[]:80", "", "80", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:80", "", "", "address a:b:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"x]:80", "", "", "address x]:80: unexpected ']' in address"},
      {"x[:80", "", "", "address x[:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.value.host, c.host);
    EXPECT_EQ(r.value.port, c.port);
  }
}

// Every accepted spelling of the port reaches the listener, and both ends
// have Nagle switched off.
TEST(DialTcp, ConnectsWithEveryPortSpelling) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    std::string p = std::to_string(l.Port());
    for (std::string addr : {"127.0.0.1:" + p, "127.0.0.1:0" + p, "127.0.0.1:000" + p, "127.0.0.1:+" + p, ":" + p,
                             "localhost:" + p}) {
      SCOPED_TRACE(addr);
      auto r = co_await DialTcp(ex, addr, 5s);
      EXPECT_FALSE(r.err) << r.err.Message();
      // A failed dial leaves value null, so the rest of the iteration is skipped.
      if (r.err) continue;
      // Accepting after the dial works because the finished connection waits in the listener's
      // backlog.
      auto server = co_await l.Accept();
      EXPECT_TRUE(NoDelay(*r.value));
      EXPECT_TRUE(NoDelay(*server));
      auto w = co_await r.value->Write(Bytes("hello"));
      EXPECT_FALSE(w.err);
      std::string got = co_await ReadN(*server, 5);
      EXPECT_EQ(got, "hello");
    }
  });
}

TEST(DialTcp, AddressErrors) {
  struct Case {
    std::string addr, err;
  };
  // Split errors keep the whole address after "dial tcp: ", while port errors name only the port
  // part. "http" and an empty port are unknown, and values outside 0..65535 such as 70000 or -5
  // are invalid.
  const std::vector<Case> cases = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:http", "dial tcp: address http: unknown port"},
      {"127.0.0.1:70000", "dial tcp: address 70000: invalid port"},
      {"127.0.0.1:-5", "dial tcp: address -5: invalid port"},
      {"127.0.0.1:", "dial tcp: address : unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // The lambda returns DialTcp's awaitable itself, so RunCo hands back its result value.
    auto r = test::RunCo([&](asio::any_io_executor ex) { return DialTcp(ex, c.addr, 5s); });
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.value, nullptr);
  }
}

TEST(DialTcp, RefusedPort) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::string addr;
    {
      // Leaving this scope closes the listener, so a dial to the remembered address finds nothing
      // listening there.
      Listener l(ex);
      addr = l.Addr();
    }  // closed: nothing listens there now
    auto r = co_await DialTcp(ex, addr, 5s);
    EXPECT_EQ(r.err.Message(), "dial tcp " + addr + ": connect: connection refused");
    // A refusal must be reported as a plain error, not as a time-out.
    EXPECT_FALSE(r.err.Timeout());
  });
}

// A listener whose accept queue is full drops new connection attempts, so
// the dial hangs until its time-out.
TEST(DialTcp, TimesOut) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex, 0);
    // Connections that succeed are kept open so they go on occupying the queue. Dropping them
    // could free room and stop any later dial from hanging.
    std::vector<std::shared_ptr<TcpStream>> queued;
    for (int i = 0; i < 16; ++i) {
      auto start = Clock::now();
      auto r = co_await DialTcp(ex, l.Addr(), 200ms);
      if (!r.err) {
        queued.push_back(r.value);
        continue;
      }
      auto took = Clock::now() - start;
      EXPECT_EQ(r.err.Message(), "dial tcp " + l.Addr() + ": i/o timeout");
      EXPECT_TRUE(r.err.Timeout());
      // The dial must wait at least its full time-out yet end well before the 3-second bound.
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 3s);
      co_return;
    }
    // Reached only if all 16 dials connected, meaning the queue never filled.
    ADD_FAILURE() << "no dial timed out against a full accept queue";
  });
}

// Half-close: the peer reads EOF while the other direction still carries
// data; then a full close ends that direction too.
TEST(TcpStream, HalfCloseKeepsTheOtherDirection) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto r = co_await DialTcp(ex, l.Addr(), 5s);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) co_return;
    auto client = r.value;
    auto server = co_await l.Accept();

    co_await client->Write(Bytes("request"));
    // CloseWrite ends only the client's sending direction: the server reads the 7 bytes, then EOF
    // with n 0, while it can still send back.
    client->CloseWrite();
    std::string got = co_await ReadN(*server, 7);
    EXPECT_EQ(got, "request");
    std::uint8_t b[16];
    auto end = co_await server->ReadSome(b);
    EXPECT_EQ(end.err, Eof());
    EXPECT_EQ(end.n, 0u);

    auto w = co_await server->Write(Bytes("answer"));
    EXPECT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, 6u);
    got = co_await ReadN(*client, 6);
    EXPECT_EQ(got, "answer");
    // After the server's full close, the client's pending direction ends with EOF as well.
    co_await server->Close();
    auto end2 = co_await client->ReadSome(b);
    EXPECT_EQ(end2.err, Eof());
  });
}

// Reads and writes that complete at once still let other tasks run: a
// reader with megabytes already waiting yields now and then, and a write
// far larger than the socket buffer finishes through the waiting path with
// every byte in order.
TEST(TcpStream, ImmediateIoStillYieldsAndLargeWritesComplete) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto r = co_await DialTcp(ex, l.Addr(), 5s);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) co_return;
    auto client = r.value;
    auto server = co_await l.Accept();

    // 8 MiB, far more than the socket buffers hold. The i/4099 term shifts the letter cycle from
    // block to block, so a lost, repeated or swapped chunk changes the comparison.
    std::string big(8u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    int ticks = 0;
    bool reading = true, ticker_done = false, writer_done = false;
    // The ticker gets one turn per pass it is scheduled. Its count shows how often the reader and
    // writer let other tasks run.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      while (reading) {
        ++ticks;
        co_await asio::post(ex, asio::use_awaitable);
      }
      ticker_done = true;
    }, asio::detached);
    std::string got;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await client->Write(Bytes(big));
      EXPECT_FALSE(w.err) << w.err.Message();
      EXPECT_EQ(w.n, big.size());
      writer_done = true;
    }, asio::detached);
    // Small reads: most find bytes waiting and complete at once.
    std::uint8_t buf[512];
    int reads = 0;
    while (got.size() < big.size()) {
      auto rd = co_await server->ReadSome(buf);
      if (rd.err) break;
      got.append(reinterpret_cast<const char*>(buf), rd.n);
      ++reads;
    }
    // Stops the ticker. The flag must be cleared before the wait below, or that wait would never
    // end.
    reading = false;
    // The helpers refer to this frame: let them finish first.
    while (!ticker_done || !writer_done) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(got == big) << "bytes lost or out of order (" << got.size() << " of " << big.size() << ")";
    // The bound ties yielding to SocketFastPath::kBurst. With 16384 reads and a burst of 8, for
    // example, the ticker must have run more than 1024 times.
    EXPECT_GT(ticks, reads / (2 * SocketFastPath::kBurst)) << reads << " reads, " << ticks << " ticks";
  });
}

// Close wakes a read that is waiting, is safe to repeat, and later use fails.
TEST(TcpStream, CloseWakesPendingRead) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto r = co_await DialTcp(ex, l.Addr(), 5s);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) co_return;
    auto client = r.value;
    auto server = co_await l.Accept();
    std::uint8_t b[16];
    // Closes twice after 20 ms while the read is still parked. The second Close checks that
    // repeating a close is harmless.
    auto closeSoon = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      co_await client->Close();
      co_await client->Close();
    };
    // `&&` runs the read and the closer together and waits for both. Since closeSoon yields void,
    // the result is the read's IoResult alone.
    IoResult res = co_await (client->ReadSome(b) && closeSoon());
    // The message names the listener's address, which is the client's remote end.
    std::string want = "read tcp " + l.Addr() + ": use of closed network connection";
    EXPECT_EQ(res.err.Message(), want);
    auto again = co_await client->ReadSome(b);
    EXPECT_EQ(again.err.Message(), want);
    auto w = co_await client->Write(Bytes("x"));
    EXPECT_EQ(w.err.Message(), "write tcp " + l.Addr() + ": use of closed network connection");
    // The peer sees the connection end.
    auto peer = co_await server->ReadSome(b);
    EXPECT_EQ(peer.err, Eof());
  });
}

TEST(TcpStream, ResetByPeer) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Listener l(ex);
    auto r = co_await DialTcp(ex, l.Addr(), 5s);
    EXPECT_FALSE(r.err) << r.err.Message();
    if (r.err) co_return;
    auto client = r.value;
    auto server = co_await l.Accept();
    // Linger 0 makes close send a reset.
    server->Socket().set_option(asio::socket_base::linger(true, 0));
    co_await server->Close();
    std::uint8_t b[16];
    auto res = co_await client->ReadSome(b);
    EXPECT_EQ(res.err.Message(), "read tcp " + l.Addr() + ": connection reset by peer");
    // Writes fail too once the reset is known.
    IoResult w;
    // Writes can still succeed until the local side learns of the reset. The loop stops at the
    // first error or after 100 tries.
    for (int i = 0; i < 100 && !w.err; ++i) w = co_await client->Write(Bytes("data"));
    // rfind at position 0 checks only the prefix, because the reason after it is not fixed by the
    // test.
    EXPECT_EQ(w.err.Message().rfind("write tcp " + l.Addr() + ": ", 0), 0u) << w.err.Message();
  });
}

}  // namespace
}  // namespace vt
