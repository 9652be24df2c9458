// A client-role and a server-role session back to back over the pipe,
// moving random data both ways on many streams at once.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "harness.h"

namespace vt::mux::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// What one side of stream `index` sends: deterministic, so the other side
// can rebuild it.
Bytes payload(std::uint32_t index, int direction, std::size_t size) {
  // The seed is different for every (index, direction) pair: index 3 sends with seed 12351 and
  // answers with 12352, so the two directions never carry the same bytes.
  std::mt19937 rng(index * 2 + direction + 12345);
  // The four extra bytes hold the index, high byte first (index 258 gives 0, 0, 1, 2), so
  // serverStream can learn which client stream it accepted.
  Bytes b(size + 4);
  b[0] = static_cast<std::uint8_t>(index >> 24);
  b[1] = static_cast<std::uint8_t>(index >> 16);
  b[2] = static_cast<std::uint8_t>(index >> 8);
  b[3] = static_cast<std::uint8_t>(index);
  for (std::size_t i = 4; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

// A 64-bit FNV-1a hash; the tests compare the hashes of the received and the rebuilt payloads.
std::uint64_t fnv(const Bytes& b) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

// min_size and max_size are inclusive. server_window becomes the server session's
// max_stream_window, and pipe_capacity sizes the pipe.
struct Case {
  const char* name;
  int streams;
  std::size_t min_size, max_size;  // bytes per stream and direction
  std::uint32_t server_window = 262144;
  std::size_t pipe_capacity = 1 << 20;
};

// Every coroutine shares one Tally. The io_context runs only on the test thread, so the counters
// need no locking. Fail keeps only the first message.
struct Tally {
  int client_done = 0, server_done = 0;
  int failures = 0;
  std::string first_failure;
  void Fail(const std::string& what) {
    if (failures++ == 0) first_failure = what;
  }
};

// Both ends call this with the same index and get the same size. For example, in small_pipe the
// size falls in [1, 40960]. The client sends sizeFor(index) bytes and the server replies with
// sizeFor(index + 1000) bytes.
std::size_t sizeFor(const Case& c, std::uint32_t index) {
  std::mt19937 rng(index);
  return c.min_size + rng() % (c.max_size - c.min_size + 1);
}

// Writes `data` in random-sized pieces, then half-closes.
asio::awaitable<void> sendAll(std::shared_ptr<Stream> s, Bytes data, std::uint32_t seed, Tally& t) {
  std::mt19937 rng(seed);
  std::size_t off = 0;
  while (off < data.size()) {
    // Each piece holds between 1 and 70000 bytes and never more than what is left.
    std::size_t n = std::min<std::size_t>(data.size() - off, 1 + rng() % 70000);
    auto r = co_await s->Write(std::span(data).subspan(off, n));
    // A short write or an error counts as a failure. Close below still runs, so the other side's
    // read still ends.
    if (r.err || r.n != n) {
      t.Fail("write: " + r.err.Message());
      break;
    }
    off += n;
  }
  // The half-close is what ends the peer's recvAll with Eof.
  co_await s->Close();
}

// Reads to the end in random-sized pieces.
asio::awaitable<Bytes> recvAll(std::shared_ptr<Stream> s, std::uint32_t seed, Tally& t) {
  std::mt19937 rng(seed);
  Bytes got;
  Bytes buf(70000);
  for (;;) {
    // The read size is never zero and never larger than buf.
    std::size_t n = 1 + rng() % buf.size();
    auto r = co_await s->ReadSome(std::span(buf).first(n));
    // The bytes are appended before the error is checked, because a read may return data together
    // with an error. Eof is the normal end.
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      if (r.err != Eof()) t.Fail("read: " + r.err.Message());
      break;
    }
  }
  co_return got;
}

asio::awaitable<void> clientStream(std::shared_ptr<Session> sess, const Case& c, std::uint32_t index, Tally& t) {
  auto o = co_await sess->Open();
  if (o.err) {
    t.Fail("open: " + o.err.Message());
    co_return;
  }
  Bytes out = payload(index, 0, sizeFor(c, index));
  // Sending and receiving run at the same time, and the combined awaitable yields recvAll's bytes.
  // Done one after the other, large payloads could stall both sides on flow control.
  Bytes got = co_await (sendAll(o.value, std::move(out), index, t) && recvAll(o.value, index + 7, t));
  if (fnv(got) != fnv(payload(index, 1, sizeFor(c, index + 1000)))) t.Fail("client " + std::to_string(index) + " got wrong bytes");
  ++t.client_done;
}

asio::awaitable<void> serverStream(std::shared_ptr<Stream> s, const Case& c, Tally& t) {
  // The client's first four bytes name the stream's index.
  Bytes head(4);
  if (auto err = co_await ReadFull(*s, head)) {
    t.Fail("server head: " + err.Message());
    co_return;
  }
  // The index is decoded in the same high-byte-first order that payload used to write it.
  std::uint32_t index = std::uint32_t{head[0]} << 24 | head[1] << 16 | head[2] << 8 | head[3];
  Bytes reply = payload(index, 1, sizeFor(c, index + 1000));
  Bytes rest = co_await (sendAll(s, std::move(reply), index + 3, t) && recvAll(s, index + 5, t));
  // The head is put back in front so that the hash covers the client's whole payload, index prefix
  // included.
  Bytes got = head;
  got.insert(got.end(), rest.begin(), rest.end());
  if (fnv(got) != fnv(payload(index, 0, sizeFor(c, index)))) t.Fail("server " + std::to_string(index) + " got wrong bytes");
  ++t.server_done;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Session> sess, const Case& c, Tally& t) {
  for (;;) {
    auto a = co_await sess->Accept();
    if (a.err) co_return;
    // Each stream gets its own detached coroutine, so Accept is called again right away. The loop
    // ends only when Accept fails, as it does once the session shuts down.
    asio::co_spawn(co_await asio::this_coro::executor, serverStream(a.value, c, t), asio::detached);
  }
}

class MuxPair : public ::testing::TestWithParam<Case> {};

TEST_P(MuxPair, MovesEveryByteBothWays) {
  const Case& c = GetParam();
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor(), PipeOptions{.capacity = c.pipe_capacity});
  Config cc = QuietConfig();
  // Keep-alive pings run every 50 ms, so ping frames are mixed in with the data frames.
  cc.enable_keep_alive = true;
  cc.keep_alive_interval = 50ms;
  Config sc = cc;
  sc.max_stream_window = c.server_window;
  auto client = Session::New(a, cc, Role::kClient, io.get_executor()).value;
  auto server = Session::New(b, sc, Role::kServer, io.get_executor()).value;
  ASSERT_TRUE(client && server);

  Tally t;
  asio::co_spawn(io, acceptLoop(server, c, t), asio::detached);
  for (int i = 0; i < c.streams; ++i) asio::co_spawn(io, clientStream(client, c, i, t), asio::detached);

  // The loop stops once every stream has either finished or failed on both sides, or after 60
  // seconds.
  auto end = std::chrono::steady_clock::now() + 60s;
  while ((t.client_done + t.failures < c.streams || t.server_done + t.failures < c.streams) &&
         std::chrono::steady_clock::now() < end) {
    io.run_one_for(10ms);
  }
  EXPECT_EQ(t.failures, 0) << t.first_failure;
  EXPECT_EQ(t.client_done, c.streams);
  EXPECT_EQ(t.server_done, c.streams);
  // Both FINs seen on every stream: nothing is left in either table.
  io.poll();
  EXPECT_EQ(client->NumStreams(), 0u);
  EXPECT_EQ(server->NumStreams(), 0u);
  EXPECT_FALSE(client->IsClosed());
  EXPECT_FALSE(server->IsClosed());

  // The client's close should end the server session with Eof and leave the io_context with no
  // work.
  asio::co_spawn(io, client->Close(), asio::detached);
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(server->IsClosed());
  EXPECT_EQ(server->ShutdownError(), Eof());
}

// small_pipe sends 16 streams of 1 to 40960 bytes each through a pipe that holds only 1000 bytes.
INSTANTIATE_TEST_SUITE_P(Streams, MuxPair,
                         ::testing::Values(Case{"one", 1, 2 << 20, 2 << 20},
                                           Case{"one_big_server_window", 1, 1 << 20, 1 << 20, 4 << 20},
                                           Case{"sixty_four", 64, 16 << 10, 48 << 10},
                                           Case{"two_fifty_six", 256, 4 << 10, 12 << 10},
                                           Case{"small_pipe", 16, 1, 40 << 10, 262144, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::mux::test
