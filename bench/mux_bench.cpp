// Multiplexer throughput against the bare in-memory pipe, allocations per
// frame on the data path, and the memory an idle open stream costs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cerrno>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "mux/session.h"
#include "net/frame_pool.h"
#include "net/pipe.h"
#include "protocol/mux.h"
#include "server/options.h"
#include "server/server.h"

// ---- allocation accounting (whole process) ----
// The C allocator itself is wrapped, not just operator new: Asio takes
// coroutine frames and posted handlers from malloc directly once its
// per-thread cache of recycled blocks is used up.

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::int64_t> g_live_bytes{0};

void* counted(void* p) {
  if (p) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  return p;
}
void uncount(void* p) {
  if (p) g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t m) { return counted(__libc_calloc(n, m)); }
void* realloc(void* p, std::size_t n) {
  uncount(p);
  return counted(__libc_realloc(p, n));
}
void* memalign(std::size_t a, std::size_t n) { return counted(__libc_memalign(a, n)); }
void* aligned_alloc(std::size_t a, std::size_t n) { return counted(__libc_memalign(a, n)); }
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  void* p = counted(__libc_memalign(a, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vt::mux::Session;
using vt::mux::Stream;

constexpr std::size_t kChunk = 256 << 10;
constexpr std::size_t kPerIteration = 64 << 20;

std::map<std::string, double> g_mbps;
std::map<std::string, double> g_allocs_per_frame;

// Each end runs with the settings its program uses: the client's (fixed
// 262144-byte window) and vorn-tunnel-server's (its default stream window).
vt::mux::Config clientConfig() {
  auto c = vt::protocol::MuxConfig();
  c.log_output = [](std::string_view) {};
  return c;
}
vt::mux::Config serverConfig() { return vt::server::ServerMuxConfig(vt::server::Options{}.stream_window); }

template <class Pred>
void runUntil(asio::io_context& io, Pred done) {
  while (!done()) {
    io.restart();
    io.run_one_for(100ms);
  }
}

// The tasks of one timed round. The loop runs freely, as in the programs,
// and is stopped by the last task to finish: polling it one handler at a
// time would charge every wake-up with the poll's own cost.
struct Round {
  asio::io_context& io;
  int want;
  int done = 0;
  std::function<void()> first_finished;  // when the first task ends
  void Finish() {
    if (done == 0 && first_finished) first_finished();
    if (++done == want) io.stop();
  }
  void Run() {
    io.restart();
    io.run();
    if (done != want) std::abort();
  }
};

// Called by one writer after each write with the bytes it has sent.
using Progress = std::function<void(std::size_t)>;

asio::awaitable<void> writeN(std::shared_ptr<vt::ByteStream> s, std::size_t total, const std::vector<std::uint8_t>& chunk,
                             Round& round, const Progress* progress = nullptr) {
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(chunk.size(), total - sent);
    auto r = co_await s->Write(std::span(chunk.data(), n));
    if (r.err) std::abort();
    sent += n;
    if (progress) (*progress)(sent);
  }
  round.Finish();
}

asio::awaitable<void> readN(std::shared_ptr<vt::ByteStream> s, std::size_t total, std::vector<std::uint8_t>& buf,
                            Round& round) {
  for (std::size_t got = 0; got < total;) {
    auto r = co_await s->ReadSome(buf);
    if (r.err) std::abort();
    got += r.n;
  }
  round.Finish();
}

void BM_RawPipe(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = vt::MakePipe(io.get_executor());
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::vector<std::uint8_t> buf(kChunk);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    Round round{io, 2};
    asio::co_spawn(io, writeN(a, kPerIteration, chunk, round), asio::detached);
    asio::co_spawn(io, readN(b, kPerIteration, buf, round), asio::detached);
    round.Run();
    bytes += kPerIteration;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_mbps["raw"] = bytes / secs / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

struct Pair {
  Pair() {
    auto [a, b] = vt::MakePipe(io.get_executor());
    client_conn = a;
    server_conn = b;
    client = Session::New(a, clientConfig(), vt::mux::Role::kClient, io.get_executor()).value;
    server = Session::New(b, serverConfig(), vt::mux::Role::kServer, io.get_executor()).value;
  }
  ~Pair() {
    asio::co_spawn(io, client->Close(), asio::detached);
    asio::co_spawn(io, server->Close(), asio::detached);
    io.restart();
    io.run_for(2s);
  }
  // Opens n streams from the client and accepts them on the server.
  void Connect(int n) {
    const std::size_t want_out = out.size() + n, want_in = in.size() + n;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        auto r = co_await client->Open();
        if (r.err) std::abort();
        out.push_back(r.value);
      }, asio::detached);
      asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        auto r = co_await server->Accept();
        if (r.err) std::abort();
        in.push_back(r.value);
      }, asio::detached);
    }
    runUntil(io, [&] { return out.size() == want_out && in.size() == want_in; });
  }

  asio::io_context io;
  std::shared_ptr<vt::PipeEnd> client_conn, server_conn;
  std::shared_ptr<Session> client, server;
  std::vector<std::shared_ptr<Stream>> out, in;
};

// range(0): streams; range(1): 0 = client to server (into the server's
// window), 1 = server to client (into the client's 262144-byte window).
void BM_Mux(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool down = state.range(1) == 1;
  const std::string name = "mux" + std::to_string(streams) + (down ? " down" : " up");
  Pair p;
  p.Connect(streams);
  auto& senders = down ? p.in : p.out;
  auto& receivers = down ? p.out : p.in;
  auto& send_conn = down ? p.server_conn : p.client_conn;
  auto& recv_conn = down ? p.client_conn : p.server_conn;
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  const std::size_t per_stream = kPerIteration / streams;
  std::vector<std::vector<std::uint8_t>> bufs(streams, std::vector<std::uint8_t>(kChunk));

  auto spawnRound = [&](Round& round, std::size_t bytes_per_stream = 0, const Progress* progress = nullptr) {
    if (bytes_per_stream == 0) bytes_per_stream = per_stream;
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(p.io, writeN(senders[i], bytes_per_stream, chunk, round, i == 0 ? progress : nullptr),
                     asio::detached);
      asio::co_spawn(p.io, readN(receivers[i], bytes_per_stream, bufs[i], round), asio::detached);
    }
  };
  // One warm-up round so buffers have reached their steady size.
  {
    Round round{p.io, 2 * streams};
    spawnRound(round);
    round.Run();
  }

  auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    Round round{p.io, 2 * streams};
    spawnRound(round);
    round.Run();
    bytes += per_stream * streams;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_mbps[name] = bytes / secs / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));

  // Allocations on the data path, in steady state: counted over the middle
  // half of a long round (by the first writer's progress; the loop serves
  // streams in turn, so the others are about as far), and only while every
  // task of the round still runs, which leaves out starting and ending the
  // bench's own tasks. The rounds before it let every stream's receive ring
  // reach its size: a ring is taken the first time data waits for a busy
  // reader, which on 64 streams can be late, and is kept from then on.
  struct Sample {
    std::uint64_t allocs = 0, frames = 0;
  };
  auto frames = [&] {
    // The sending side writes Data frames (two write calls each), the
    // receiving side window updates (one each).
    return send_conn->WriteCalls() / 2 + recv_conn->WriteCalls();
  };
  const std::size_t long_round = 8 * per_stream;
  constexpr int kWarmUpRounds = 3;
  Sample lo, hi;
  bool counting_open = false;
  auto close = [&] {
    if (!counting_open) return;
    hi = {g_allocs.load(), frames()};
    counting_open = false;
  };
  Progress progress = [&](std::size_t sent) {
    if (sent == long_round / 4) {
      lo = hi = {g_allocs.load(), frames()};
      counting_open = true;
    }
    if (sent == long_round / 4 * 3) close();
  };
  for (int r = 0; r <= kWarmUpRounds; ++r) {
    const bool counted = r == kWarmUpRounds;
    Round round{p.io, 2 * streams};
    if (counted) round.first_finished = close;
    spawnRound(round, long_round, counted ? &progress : nullptr);
    round.Run();
  }
  if (hi.frames <= lo.frames) {
    state.SkipWithError("no frames in the counting window");
    return;
  }
  const double per_frame = static_cast<double>(hi.allocs - lo.allocs) / static_cast<double>(hi.frames - lo.frames);
  g_allocs_per_frame[name] = per_frame;
  state.counters["frames_counted"] = static_cast<double>(hi.frames - lo.frames);
  state.counters["allocs_per_frame"] = per_frame;
}

void BM_IdleStreamMemory(benchmark::State& state) {
  const int n = 10000;
  for (auto _ : state) {
    Pair p;
    p.Connect(1);  // session-level buffers and caches are not the streams' cost
    p.out.reserve(n + 1);
    p.in.reserve(n + 1);
    p.io.restart();
    p.io.poll();
    // Frames of the finished Open and Accept calls kept by the frame pool
    // for reuse are the thread's cache (capped), not the streams' memory:
    // counted apart, as malloc's own free lists are.
    const auto pool_before = static_cast<std::int64_t>(vt::detail::FramePool::Retained());
    std::int64_t before = g_live_bytes.load();
    p.Connect(n);
    p.io.restart();
    p.io.poll();
    const auto pool_kept = static_cast<std::int64_t>(vt::detail::FramePool::Retained()) - pool_before;
    std::int64_t after = g_live_bytes.load() - pool_kept;
    double per_pair = static_cast<double>(after - before) / n;
    state.counters["bytes_per_stream_both_ends"] = per_pair;
    state.counters["bytes_per_stream_end"] = per_pair / 2;
    std::printf("idle streams: %d open, %.0f bytes per stream (both ends), %.0f per end; frame pool kept %lld bytes more\n",
                n, per_pair, per_pair / 2, static_cast<long long>(pool_kept));
  }
}

}  // namespace

BENCHMARK(BM_RawPipe)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mux)->Args({1, 0})->Args({1, 1})->Args({64, 0})->Args({64, 1})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_IdleStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_mbps.count("raw")) {
    for (const char* k : {"mux1 up", "mux1 down", "mux64 up", "mux64 down"}) {
      if (g_mbps.count(k)) {
        std::printf("%s: %.0f MB/s, raw pipe %.0f MB/s, ratio %.2f, %.3f allocations per frame\n", k, g_mbps[k],
                    g_mbps["raw"], g_mbps[k] / g_mbps["raw"], g_allocs_per_frame[k]);
      }
    }
  }
  return 0;
}
