// TCP helpers every layer shares: a ByteStream over a socket (TCP_NODELAY
// always on), dialing with a time-out that covers name resolution, and
// host:port splitting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "net/byte_stream.h"
#include "net/time.h"

namespace vt {

// Socket reads and writes that complete at once when the socket is ready,
// without the round trip through the event loop that an asynchronous
// operation always costs; only a call that would block suspends. After
// kBurst immediate results in a row the next call goes the asynchronous way
// anyway, so one busy socket cannot keep the others from running.
class SocketFastPath {
 public:
  static constexpr int kBurst = 16;
  // Reads some bytes: (error, count) as async_read_some gives them.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(asio::ip::tcp::socket& s,
                                                                               asio::mutable_buffer buf);
  // Writes every byte: (error, count written) as async_write gives them.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Write(asio::ip::tcp::socket& s,
                                                                            asio::const_buffer data);
  // Reads what the socket has without waiting; 0 when it would block. An
  // error or the end of the stream is stored in `failed` (0 bytes).
  static std::size_t TryReadSome(asio::ip::tcp::socket& s, asio::mutable_buffer buf,
                                 boost::system::error_code& failed);
  template <class S>
  static std::size_t TryReadSome(S&, asio::mutable_buffer, boost::system::error_code&) {
    return 0;
  }
  // Any other stream (TLS) has no immediate path: plain asynchronous calls.
  template <class S>
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(S& s, asio::mutable_buffer buf) {
    auto [ec, n] = co_await s.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }
  template <class S>
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> Write(S& s, asio::const_buffer data) {
    auto [ec, n] = co_await asio::async_write(s, data, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, n};
  }

 private:
  bool take();
  int left_ = kBurst;
};

class TcpStream : public ByteStream {
 public:
  // Takes a connected socket and switches Nagle off.
  explicit TcpStream(asio::ip::tcp::socket s);
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override;
  // Closes both directions; pending reads and writes fail.
  asio::awaitable<void> Close() override;
  // Half-close: shuts down the sending direction only.
  void CloseWrite();
  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  Error opError(const char* op, const boost::system::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  std::string peer_;  // "host:port" of the remote end, for error texts
  bool closed_ = false;
  SocketFastPath read_fast_;
  SocketFastPath write_fast_;
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // text as given
};
// Splits "host:port" or "[v6%zone]:port".
Result<HostPort> SplitHostPort(std::string_view addr);

// Dials addr ("host:port", "[v6]:port"; the port may carry leading zeros or
// a '+') trying each resolved address in turn, all within `timeout`
// (resolution included; zero or less means no limit). A time-out is an
// error whose Timeout() is true: "dial tcp 127.0.0.1:3000: i/o timeout".
asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(asio::any_io_executor ex, std::string_view addr,
                                                            Duration timeout);

}  // namespace vt
