// A session under test on one end of an in-memory pipe, with the test
// playing the raw peer on the other end. The io_context is driven by the
// test step by step; waits are bounded so a fault fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mux/frame.h"
#include "mux/session.h"
#include "net/pipe.h"

namespace vt::mux::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes Hdr(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  auto b = EncodeHeader(MakeHeader(t, flags, id, len));
  return Bytes(b.begin(), b.end());
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Settings that keep the wire quiet unless a test asks for timers.
inline Config QuietConfig() {
  Config c;
  c.enable_keep_alive = false;
  c.keep_alive_interval = 1h;
  c.connection_write_timeout = 2s;
  c.stream_open_timeout = 0s;
  c.stream_close_timeout = 0s;
  c.log_output = [](std::string_view) {};
  return c;
}

// A pending coroutine result the test can poll.
template <class T>
struct Pending {
  std::optional<T> value;
  std::exception_ptr error;
  bool Done() const { return value.has_value() || error; }
  T& Get() {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

struct Harness {
  explicit Harness(Role role = Role::kClient, Config cfg = QuietConfig(), PipeOptions po = {}) {
    auto [a, b] = MakePipe(io.get_executor(), po);
    conn = a;
    peer = b;
    auto r = Session::New(conn, std::move(cfg), role, io.get_executor());
    EXPECT_FALSE(r.err) << r.err.Message();
    sess = r.value;
  }

  ~Harness() {
    try {
      if (sess) Run(sess->Close());
      sess.reset();
      Run(peer->Close());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "teardown: " << e.what();
    }
    io.restart();
    io.run_for(1s);
    EXPECT_TRUE(io.stopped()) << "work left after the session closed";
  }

  // Runs ready work without waiting for timers.
  void Poll() {
    for (int i = 0; i < 100; ++i) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      if (io.stopped()) io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }

  void RunFor(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (io.stopped()) io.restart();
      io.run_one_until(end);
    }
  }

  template <class T>
  std::shared_ptr<Pending<T>> Start(asio::awaitable<T> aw) {
    auto p = std::make_shared<Pending<T>>();
    asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e, T v) {
      p->error = e;
      if (!e) p->value = std::move(v);
    });
    Poll();
    return p;
  }

  std::shared_ptr<Pending<bool>> Start(asio::awaitable<void> aw) {
    auto p = std::make_shared<Pending<bool>>();
    asio::co_spawn(io, std::move(aw), [p](std::exception_ptr e) {
      p->error = e;
      if (!e) p->value = true;
    });
    Poll();
    return p;
  }

  template <class T>
  T Run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 5s) {
    auto p = Start(std::move(aw));
    if (!RunUntil([&] { return p->Done(); }, limit)) throw std::runtime_error("operation did not finish");
    return p->Get();
  }

  void Run(asio::awaitable<void> aw, std::chrono::milliseconds limit = 5s) {
    auto p = Start(std::move(aw));
    if (!RunUntil([&] { return p->Done(); }, limit)) throw std::runtime_error("operation did not finish");
    p->Get();
  }

  // Raw peer.
  Bytes PeerRead(std::size_t n) {
    Bytes b(n);
    auto err = Run(ReadFull(*peer, b));
    if (err) throw std::runtime_error("peer read: " + err.Message());
    return b;
  }
  void PeerWrite(const Bytes& b) {
    auto r = Run(peer->Write(b));
    if (r.err) throw std::runtime_error("peer write: " + r.err.Message());
  }
  // True when the session wrote nothing more after running ready work.
  bool Quiet(std::uint64_t calls_before) {
    Poll();
    return conn->WriteCalls() == calls_before;
  }

  std::shared_ptr<Stream> Open() {
    auto r = Run(sess->Open());
    if (r.err) throw std::runtime_error("open: " + r.err.Message());
    return r.value;
  }
  // Accepts the peer's stream `id` (the SYN is written first) and eats the ACK.
  std::shared_ptr<Stream> AcceptFromPeer(std::uint32_t id) {
    PeerWrite(Hdr(FrameType::kWindowUpdate, kFlagSyn, id, 0));
    auto r = Run(sess->Accept());
    if (r.err) throw std::runtime_error("accept: " + r.err.Message());
    PeerRead(kHeaderSize);
    return r.value;
  }

  asio::io_context io;
  std::shared_ptr<PipeEnd> conn;  // the session's end
  std::shared_ptr<PipeEnd> peer;  // the test's end
  std::shared_ptr<Session> sess;
};

}  // namespace vt::mux::test
