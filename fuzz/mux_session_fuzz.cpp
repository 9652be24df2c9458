// Arbitrary bytes as the peer of a multiplexer session. The first byte
// picks the role, the pipe's behaviour and whether timers get to run; the application side accepts
// every stream, reads it to the end, answers a little and closes it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mux/session.h"
#include "net/pipe.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vt::mux::Session;
using vt::mux::Stream;

struct Opts {
  bool server;
  bool write_back;
  bool open_one;
};

asio::awaitable<void> serveStream(std::shared_ptr<Stream> s, Opts o) {
  std::vector<std::uint8_t> buf(1024);
  s->SetReadDeadline(vt::Clock::now() + 200ms);
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (r.n > 0 && o.write_back) {
      s->SetWriteDeadline(vt::Clock::now() + 20ms);
      co_await s->Write(std::span(buf.data(), r.n));
    }
    if (r.err) break;
  }
  co_await s->Close();
}

asio::awaitable<void> acceptAll(std::shared_ptr<Session> sess, Opts o) {
  for (;;) {
    auto a = co_await sess->Accept();
    if (a.err) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serveStream(a.value, o), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<Session> sess, Opts o) {
  auto r = co_await sess->Open();
  if (r.err) co_return;
  static const std::uint8_t hello[] = {'h', 'i'};
  co_await r.value->Write(hello);
  co_await serveStream(r.value, o);
}

asio::awaitable<void> peer(std::shared_ptr<vt::PipeEnd> end, const std::uint8_t* data, std::size_t size) {
  co_await end->Write(std::span(data, size));
}

asio::awaitable<void> drain(std::shared_ptr<vt::PipeEnd> end) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto r = co_await end->ReadSome(buf);
    if (r.err) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t mode = data[0];
  Opts o{(mode & 1) != 0, (mode & 2) != 0, (mode & 4) != 0};
  vt::PipeOptions po;
  po.one_byte_reads = (mode & 8) != 0;
  if (mode & 16) po.capacity = 64;

  asio::io_context io;
  auto [mine, theirs] = vt::MakePipe(io.get_executor(), po);
  vt::mux::Config cfg;
  cfg.accept_backlog = 8;
  cfg.enable_keep_alive = (mode & 32) != 0;
  cfg.keep_alive_interval = 5ms;
  cfg.connection_write_timeout = 10ms;
  cfg.stream_open_timeout = 20ms;
  cfg.stream_close_timeout = 20ms;
  cfg.log_output = [](std::string_view) {};
  auto r = Session::New(mine, cfg, o.server ? vt::mux::Role::kServer : vt::mux::Role::kClient, io.get_executor());
  if (r.err) std::abort();
  auto sess = r.value;

  asio::co_spawn(io, acceptAll(sess, o), asio::detached);
  if (o.open_one) asio::co_spawn(io, openOne(sess, o), asio::detached);
  asio::co_spawn(io, drain(theirs), asio::detached);
  asio::co_spawn(io, peer(theirs, data + 1, size - 1), asio::detached);

  // Run until the session has taken in everything it can, optionally
  // letting the short timers fire, then close it.
  for (int i = 0; i < 10000 && io.poll() > 0; ++i) io.restart();
  if (mode & 64) {
    io.restart();
    io.run_for(30ms);
  }
  asio::co_spawn(io, sess->Close(), asio::detached);
  io.restart();
  io.run_for(1s);
  // Everything must have wound down once the session is closed.
  if (!io.stopped()) std::abort();
  return 0;
}
