// The tunnel client: Config, Event, FatalError and Client with its reconnect
// supervisor (Run) and one connection attempt (RunOnce). A Client and every
// task of it run on the executor of the context given to Run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "mux/session.h"
#include "net/context.h"
#include "net/error.h"
#include "net/time.h"

namespace boost::asio::ssl {
class context;
}

namespace vt::client {

struct Event {
  std::string Kind;  // "registered", "reconnecting", "request"
  std::string Name;
  std::string URL;
  std::string Method;
  std::string Path;
  std::int64_t Status = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::nanoseconds Wait{0};
  vt::Error Err;
};

struct Config {
  std::string ServerURL;
  std::string Token;
  std::string Name;
  std::string LocalAddr;
  std::string Version;
  std::function<void(const Event&)> OnEvent;  // may be empty
};

// The error kind that ends the client. Its text is Message alone.
struct FatalError : ErrorBase {
  FatalError(std::string code, std::string message)
      : ErrorBase(message), Code(std::move(code)), Message(std::move(message)) {}
  std::string Code;
  std::string Message;
};
Error NewFatalError(std::string code, std::string message);

// Time-outs and sources the tests replace; the defaults are the product's.
struct Settings {
  Duration base_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(30);
  Duration reset_after = std::chrono::seconds(30);  // attempt strictly longer resets the base
  Duration handshake_timeout = std::chrono::seconds(15);
  Duration dial_timeout = std::chrono::seconds(5);
  std::size_t max_line = 64 * 1024;  // request and status line bound
  // Monotonic clock and jitter source of Run.
  std::function<TimePoint()> now = [] { return Clock::now(); };
  std::function<std::int64_t(std::int64_t lo, std::int64_t hi)> uniform;  // empty: seeded PRNG
  // Replaces RunOnce in Run when set (tests of the supervisor).
  std::function<asio::awaitable<Error>(ContextPtr)> attempt;
  // TLS context for wss (trusted roots); empty: system roots.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Multiplexer settings; empty: MuxConfig().
  std::function<mux::Config()> mux;
};

class Client {
 public:
  explicit Client(Config cfg, Settings settings = {});

  // Repeats attempts until ctx ends (its error) or an attempt returns an
  // error that is or wraps a FatalError (returned unchanged).
  asio::awaitable<Error> Run(ContextPtr ctx);
  // One connection attempt and the life of its session; never returns an
  // empty error.
  asio::awaitable<Error> RunOnce(ContextPtr ctx);
  void emit(const Event& ev);
  // Serves one stream the server opened; closes it on every way out.
  asio::awaitable<void> handleStream(std::shared_ptr<mux::Stream> stream);

  const Config& cfg() const { return cfg_; }
  bool registered() const { return registered_; }

 private:
  Config cfg_;
  bool registered_ = false;
  Settings settings_;
  std::mt19937_64 rng_;
};

std::unique_ptr<Client> New(Config cfg, Settings settings = {});

}  // namespace vt::client
