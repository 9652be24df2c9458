// Stream multiplexer session over any ByteStream, in the client role (odd
// stream ids) or the server role (even ids). One session runs on one
// executor (one strand); its receive, send and keep-alive tasks are
// coroutines on it. Open, Accept, Close and every Stream operation may be
// called from any coroutine on that executor, concurrently. The awaitables
// they return hold the session themselves, and dropping the last Session
// handle closes the session; Stream handles stay usable after it ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mux/errors.h"
#include "mux/stream.h"
#include "net/byte_stream.h"
#include "net/time.h"

namespace vt::mux {

struct Config {
  int accept_backlog = 256;
  bool enable_keep_alive = true;
  Duration keep_alive_interval = std::chrono::seconds(30);
  Duration connection_write_timeout = std::chrono::seconds(10);
  std::uint32_t max_stream_window = 262144;
  Duration stream_open_timeout = std::chrono::seconds(75);   // 0: off
  Duration stream_close_timeout = std::chrono::seconds(300);  // 0: off
  // Diagnostic sink; required.
  std::function<void(std::string_view)> log_output;
};

// The configuration error, or an empty Error.
Error VerifyConfig(const Config& cfg);

enum class Role { kClient, kServer };

class SessionImpl;

class Session {
 public:
  // Starts the receive, send and keep-alive tasks on `ex`; sends nothing.
  static Result<std::shared_ptr<Session>> New(std::shared_ptr<ByteStream> conn, Config cfg, Role role,
                                              asio::any_io_executor ex);
  ~Session();

  asio::awaitable<Result<std::shared_ptr<Stream>>> Open();
  asio::awaitable<Result<std::shared_ptr<Stream>>> Accept();
  // Always succeeds; later and concurrent calls wait for the first to finish.
  asio::awaitable<void> Close();

  bool IsClosed() const;
  // The first recorded shutdown cause; empty while running.
  Error ShutdownError() const;
  std::size_t NumStreams() const;

  explicit Session(std::shared_ptr<SessionImpl> impl);

 private:
  std::shared_ptr<SessionImpl> impl_;
};

}  // namespace vt::mux
