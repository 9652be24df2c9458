// The client side of RFC 6455: the opening handshake (over TCP or TLS,
// through an HTTP CONNECT proxy when the environment names one, following
// redirects, all under one time limit) and the connection as a ByteStream of
// binary messages.
//
// WebSocketConn: one reader and one writer may run at once; writes are
// serialised among themselves (pings are answered by the reading task and
// take their turn). Close and the end of the bound context may come from
// any task on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/byte_stream.h"
#include "net/context.h"
#include "net/notify.h"
#include "net/time.h"

namespace boost::asio::ssl {
class context;
}

namespace vt::client {

// The bytes under a WebSocket. Abort closes the connection at once, without
// any goodbye, and makes pending reads and writes fail.
class Transport : public ByteStream {
 public:
  virtual void Abort() = 0;
};
// A Transport over any ByteStream (tests, fuzzing): Abort closes it in the
// background.
std::shared_ptr<Transport> WrapTransport(asio::any_io_executor ex, std::shared_ptr<ByteStream> s);

// Fresh keys from OpenSSL's generator, drawn 4 KiB at a time.
class RandomPool {
 public:
  bool Fill(std::uint8_t* out, std::size_t n);

 private:
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t pos_ = sizeof(buf_);
};

class WebSocketConn : public ByteStream, public std::enable_shared_from_this<WebSocketConn> {
 public:
  // `leftover`: bytes that arrived behind the handshake response.
  WebSocketConn(asio::any_io_executor ex, std::shared_ptr<Transport> t, std::string leftover);
  ~WebSocketConn() override;

  // Ties the connection to ctx: when ctx ends, the transport is closed at
  // once, with no close frame.
  void Bind(const ContextPtr& ctx);

  // Payload bytes of binary messages, in order; Eof() after a close frame
  // with status 1000 or 1001, an error after any other end.
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override;
  // One binary message, one masked frame, one transport write.
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override;
  // Two binary messages in one transport write.
  asio::awaitable<IoResult> WriteTwo(std::span<const std::uint8_t> first,
                                     std::span<const std::uint8_t> second) override;
  // Payload of the current data frame that is already buffered, or that
  // the transport has without waiting.
  std::size_t TryReadSome(std::span<std::uint8_t> buf) override;
  // A write that need not wait for another masks its payload into the
  // connection's buffer before it first suspends.
  bool CopiesWriteNow(std::size_t) const override { return !writing_; }
  // Sends close 1000 when no write is in progress, then closes at once.
  asio::awaitable<void> Close() override;

 private:
  asio::awaitable<Error> fill(std::size_t need);
  asio::awaitable<void> nextFrame();
  asio::awaitable<void> lockWrite();
  void unlockWrite();
  // Builds and sends one frame; the write lock must be held.
  asio::awaitable<Error> sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  asio::awaitable<IoResult> writeMessages(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                          bool two);
  // Appends one masked frame to wbuf_ at `at`; returns the end, or 0 when
  // no mask key could be drawn.
  std::size_t buildFrame(std::size_t at, std::uint8_t opcode, std::span<const std::uint8_t> payload);
  // Sends a close frame (bounded wait) and closes; `read_err` is what reads
  // report from now on.
  asio::awaitable<void> closeWith(std::vector<std::uint8_t> payload, Error read_err);
  asio::awaitable<void> violation(const std::string& text);
  void abort(const Error& why);

  asio::any_io_executor ex_;
  std::shared_ptr<Transport> t_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::uint64_t remaining_ = 0;  // payload left in the current data frame
  bool in_message_ = false;      // continuation frames expected
  Error read_err_;
  Error write_err_;
  bool dead_ = false;     // transport closed
  bool closing_ = false;  // Close called
  bool writing_ = false;
  Notify write_idle_;
  std::vector<std::uint8_t> wbuf_;
  RandomPool masks_;
  std::weak_ptr<Context> ctx_;
  std::uint64_t hook_ = 0;
};

struct HandshakeRequest {
  std::string target;  // "/_tunnel/connect?query"
  std::string host;    // Host header
  bool authorization = true;
  std::string token;
  std::string version;
  std::string key;  // Sec-WebSocket-Key
};
// The request bytes; fails on header values that would break the request.
Result<std::string> HandshakeRequestBytes(const HandshakeRequest& req);
// Base64 of SHA-1(key + RFC 6455 GUID).
std::string AcceptKey(const std::string& key);

struct HandshakeResult {
  Error send_err;  // request not sent or no response head
  int status = 0;
  std::string location;  // set for a redirect to follow; no tests made then
  Error check_err;       // the first failed response test
  std::string leftover;
};
// Sends the request on t and reads and tests the response head.
asio::awaitable<HandshakeResult> ClientHandshake(Transport& t, const HandshakeRequest& req);

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::string token;
  std::string version;
  Duration timeout = std::chrono::seconds(15);
  std::shared_ptr<asio::ssl::context> tls;  // empty: system roots
  // Environment lookup for the proxy variables; empty: the process's.
  std::function<std::optional<std::string>(const char*)> getenv;
};
struct DialResult {
  std::shared_ptr<WebSocketConn> conn;
  int status = 0;  // status of the final response head; 0 when none arrived
  Error err;       // "failed to WebSocket dial: ..."
};
asio::awaitable<DialResult> DialWebSocket(ContextPtr ctx, DialOptions opts);

}  // namespace vt::client
