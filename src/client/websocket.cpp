// The WebSocket connection as a byte stream (client role of RFC 6455).
#include "client/websocket.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "client/text.h"

namespace vt::client {

namespace {

// Read buffer size; the constructor enlarges it if the leftover bytes are more.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Reads at least this large skip the buffer and land in the caller's memory.
constexpr std::size_t kDirectRead = 8 * 1024;
// How long a close frame may take to leave before the connection is cut.
constexpr auto kCloseGrace = std::chrono::seconds(1);

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

const Error& errConnClosed() {
  static const Error e = Error::New("use of closed WebSocket connection");
  return e;
}

class StreamTransport : public Transport {
 public:
  StreamTransport(asio::any_io_executor ex, std::shared_ptr<ByteStream> s) : ex_(std::move(ex)), s_(std::move(s)) {}
  asio::awaitable<IoResult> ReadSome(std::span<std::uint8_t> buf) override { co_return co_await s_->ReadSome(buf); }
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data) override {
    co_return co_await s_->Write(data);
  }
  asio::awaitable<void> Close() override { co_await s_->Close(); }
  std::size_t TryReadSome(std::span<std::uint8_t> buf) override { return s_->TryReadSome(buf); }
  void Abort() override {
    // The lambda holds its own shared_ptr, so the stream lives until Close finishes even if this
    // transport is destroyed first.
    asio::co_spawn(ex_, [s = s_]() -> asio::awaitable<void> { co_await s->Close(); }, asio::detached);
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<ByteStream> s_;
};

// Copies n bytes masked with key, eight bytes at a time.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4]) {
  // The key repeated twice as one 64-bit word, so each loop step masks eight bytes with one XOR.
  std::uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t m;
  std::memcpy(&m, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= m;
    std::memcpy(dst + i, &w, 8);
  }
  // After the word loop, i is a multiple of 8, so key[i & 3] continues the same byte pattern for
  // the tail.
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

bool validCloseCode(unsigned code) {
  // Accepted ranges: 1000..1003, 1007..1014 and 3000..4999. For example, 1005 and 1006 are
  // rejected.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto r = DecodeRune(s);
    if (r.value == kRuneError && r.width == 1) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

std::vector<std::uint8_t> closePayload(unsigned code, std::string_view reason) {
  // A control frame carries at most 125 bytes: the code and 123 of reason,
  // cut at a character boundary.
  if (reason.size() > 123) {
    std::size_t cut = 123;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::vector<std::uint8_t> p;
  // The status code goes first, big-endian, as the close payload format requires.
  p.push_back(static_cast<std::uint8_t>(code >> 8));
  p.push_back(static_cast<std::uint8_t>(code & 0xFF));
  p.insert(p.end(), reason.begin(), reason.end());
  return p;
}

}  // namespace

std::shared_ptr<Transport> WrapTransport(asio::any_io_executor ex, std::shared_ptr<ByteStream> s) {
  return std::make_shared<StreamTransport>(std::move(ex), std::move(s));
}

bool RandomPool::Fill(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      // RAND_bytes signals success with 1; any other result fails the whole Fill, and pos_ stays
      // at the end, so the next call tries again.
      if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) return false;
      pos_ = 0;
    }
    std::size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    // Each random byte is handed out once.
    std::memset(buf_.data() + pos_, 0, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return true;
}

WebSocketConn::WebSocketConn(asio::any_io_executor ex, std::shared_ptr<Transport> t, std::string leftover)
    : ex_(ex), t_(std::move(t)), rbuf_(std::max(kReadBuffer, leftover.size())), write_idle_(ex) {
  // The leftover bytes become the first buffered input and are read before anything from the
  // transport.
  std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
  rend_ = leftover.size();
}

WebSocketConn::~WebSocketConn() {
  // Unhooks from the context, since the hook is a callback registered there.
  if (auto c = ctx_.lock()) c->RemoveOnDone(hook_);
  // Cuts the transport unless abort has already done so.
  if (!dead_) t_->Abort();
}

void WebSocketConn::Bind(const ContextPtr& ctx) {
  ctx_ = ctx;
  // A weak pointer, so the hook does not keep the connection alive; when the context is done, the
  // connection is aborted with errConnClosed.
  hook_ = ctx->OnDone([w = weak_from_this()] {
    if (auto self = w.lock()) self->abort(errConnClosed());
  });
}

void WebSocketConn::abort(const Error& why) {
  // Only the first error is kept, so later failures do not hide the first reason.
  if (!read_err_) read_err_ = why;
  if (!write_err_) write_err_ = why;
  // Cuts the transport only once, however many paths call abort.
  if (dead_) return;
  dead_ = true;
  t_->Abort();
}

asio::awaitable<void> WebSocketConn::lockWrite() {
  while (writing_) co_await write_idle_.Wait();
  writing_ = true;
}

void WebSocketConn::unlockWrite() {
  writing_ = false;
  // Signals write_idle_, so waiting lockWrite calls check writing_ again.
  write_idle_.Set();
}

std::size_t WebSocketConn::buildFrame(std::size_t at, std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::uint8_t key[4];
  // A finished frame is at least 6 bytes, so 0 can only mean the random source failed.
  if (!masks_.Fill(key, 4)) return 0;
  std::size_t n = payload.size();
  // A length of 0..125 fits in the second byte, up to 65535 needs 2 more bytes, and beyond that 8.
  // All frames add 4 for the mask key. For example, n = 200 gives hdr 8 and a 208-byte frame.
  std::size_t hdr = 2 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8) + 4;
  // wbuf_ only grows, and writing at offset `at` lets two frames share one transport write.
  if (wbuf_.size() < at + hdr + n) wbuf_.resize(at + hdr + n);
  std::uint8_t* p = wbuf_.data() + at;
  p[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (n < 126) {
    p[1] = static_cast<std::uint8_t>(0x80 | n);
    p += 2;
  } else if (n <= 0xFFFF) {
    p[1] = 0x80 | 126;
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
    p += 4;
  } else {
    p[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    p += 10;
  }
  std::memcpy(p, key, 4);
  p += 4;
  maskCopy(p, payload.data(), n, key);
  return at + hdr + n;
}

asio::awaitable<Error> WebSocketConn::sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  // Frames are built into the shared wbuf_, so callers hold the write lock.
  std::size_t end = buildFrame(0, opcode, payload);
  if (end == 0) co_return Error::New("random source failed");
  auto r = co_await t_->Write(std::span<const std::uint8_t>(wbuf_.data(), end));
  co_return r.err;
}

asio::awaitable<IoResult> WebSocketConn::Write(std::span<const std::uint8_t> data) {
  co_return co_await writeMessages(data, {}, false);
}

asio::awaitable<IoResult> WebSocketConn::WriteTwo(std::span<const std::uint8_t> first,
                                                  std::span<const std::uint8_t> second) {
  co_return co_await writeMessages(first, second, true);
}

asio::awaitable<IoResult> WebSocketConn::writeMessages(std::span<const std::uint8_t> first,
                                                       std::span<const std::uint8_t> second, bool two) {
  // Keeps the connection alive across the suspensions below.
  auto self = shared_from_this();
  co_await lockWrite();
  Error err = write_err_;
  // After Close or abort, new writes fail with errConnClosed before any frame is built.
  if (!err && (dead_ || closing_)) err = errConnClosed();
  if (!err) {
    std::size_t end = buildFrame(0, kOpBinary, first);
    // Both messages go out in one write, so no other frame can come between them.
    if (end != 0 && two) end = buildFrame(end, kOpBinary, second);
    if (end == 0) {
      err = Error::New("random source failed");
    } else {
      auto r = co_await t_->Write(std::span<const std::uint8_t>(wbuf_.data(), end));
      err = r.err;
    }
    // If the connection was aborted during the write, the abort's reason is kept as write_err_.
    if (err) write_err_ = dead_ ? write_err_ : err;
  }
  unlockWrite();
  if (err) co_return IoResult{0, write_err_ ? write_err_ : err};
  // The count is payload bytes, not frame bytes.
  co_return IoResult{first.size() + second.size(), {}};
}

asio::awaitable<void> WebSocketConn::closeWith(std::vector<std::uint8_t> payload, Error read_err) {
  // The read error is set even when the connection is already dead, so readers see why it ended.
  if (!read_err_) read_err_ = read_err;
  if (dead_) co_return;
  asio::steady_timer grace(ex_, kCloseGrace);
  // If the close frame has not gone out within kCloseGrace, for example because the peer stopped
  // reading, the timer aborts the connection and ends the write.
  grace.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->abort(errConnClosed());
  });
  co_await lockWrite();
  if (!dead_) co_await sendFrame(kOpClose, payload);
  unlockWrite();
  grace.cancel();
  // The connection is cut right after the close frame, without waiting for the peer's reply.
  abort(errConnClosed());
}

asio::awaitable<void> WebSocketConn::violation(const std::string& text) {
  // 1002 is the protocol-error status, and the same text becomes the read error.
  co_await closeWith(closePayload(1002, text), Error::New(text));
}

asio::awaitable<void> WebSocketConn::Close() {
  auto self = shared_from_this();
  // Only the first Close acts; later calls return at once.
  if (closing_) co_return;
  closing_ = true;
  // A write in progress is cut short; a close frame could not follow it.
  if (writing_ || dead_) {
    // With a write in flight, the lock could not be taken in time, so the transport is cut
    // instead.
    abort(errConnClosed());
    co_return;
  }
  co_await closeWith(closePayload(1000, ""), errConnClosed());
}

asio::awaitable<Error> WebSocketConn::fill(std::size_t need) {
  if (rend_ - rpos_ >= need) co_return Error();
  // Move the few buffered bytes to the front only when the rest will not fit.
  if (rbuf_.size() - rpos_ < need || rpos_ == rend_) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < need) {
    if (read_err_) co_return read_err_;
    auto r = co_await t_->ReadSome(std::span<std::uint8_t>(rbuf_).subspan(rend_));
    rend_ += r.n;
    // A read with no bytes and an error ends the fill; an abort reason, if set meanwhile, is
    // reported instead of the transport's error.
    if (r.n == 0 && r.err) co_return read_err_ ? read_err_ : r.err;
  }
  co_return Error();
}

// Reads one frame header and deals with what it announces: a data frame
// sets remaining_, a control frame is handled whole, a fault sets read_err_.
asio::awaitable<void> WebSocketConn::nextFrame() {
  if (auto err = co_await fill(2)) {
    // EOF with part of a header already buffered is unexpected; EOF at a frame boundary stays a
    // plain Eof.
    abort(err == Eof() && rend_ > rpos_ ? UnexpectedEof() : err);
    co_return;
  }
  std::uint8_t b0 = rbuf_[rpos_], b1 = rbuf_[rpos_ + 1];
  bool fin = b0 & 0x80;
  std::uint8_t op = b0 & 0x0F;
  bool masked = b1 & 0x80;
  std::size_t len7 = b1 & 0x7F;
  // Two base bytes, 2 or 8 for an extended length, and 4 if a mask key is present. For example, an
  // unmasked frame with len7 127 has a 10-byte header.
  std::size_t hdr = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (auto err = co_await fill(hdr)) {
    abort(err == Eof() ? UnexpectedEof() : err);
    co_return;
  }
  const std::uint8_t* p = rbuf_.data() + rpos_;
  std::uint64_t len = len7;
  if (len7 == 126) {
    len = (std::uint64_t(p[2]) << 8) | p[3];
  } else if (len7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }

  // The length is read before these checks, but the header is only consumed once every check
  // passes.
  if (b0 & 0x70) co_return co_await violation("received header with unexpected rsv bits set");
  if (masked) co_return co_await violation("received masked frame from server");
  if ((op > kOpBinary && op < kOpClose) || op > kOpPong) {
    co_return co_await violation("received unknown opcode " + std::to_string(op));
  }
  // The top bit of a 64-bit length must be zero.
  if (len >> 63) co_return co_await violation("received invalid payload length");
  bool control = op >= kOpClose;
  if (control && !fin) co_return co_await violation("received fragmented control frame");
  if (control && len > 125) co_return co_await violation("received control frame payload longer than 125 bytes");
  if (op == kOpContinuation && !in_message_) co_return co_await violation("received continuation frame outside a message");
  if ((op == kOpText || op == kOpBinary) && in_message_) {
    co_return co_await violation("received new data frame before the previous message ended");
  }
  // Text messages are refused with status 1003, since the connection carries only binary data.
  if (op == kOpText) {
    std::string text = "unexpected frame type read (expected MessageBinary): MessageText";
    co_return co_await closeWith(closePayload(1003, text), Error::New(text));
  }
  rpos_ += hdr;

  if (!control) {
    // remaining_ may be 0 for an empty data frame, in which case ReadSome simply reads the next
    // header.
    in_message_ = !fin;
    remaining_ = len;
    co_return;
  }

  if (auto err = co_await fill(len)) {
    abort(err == Eof() ? UnexpectedEof() : err);
    co_return;
  }
  // A control payload is copied out because closeWith and sendFrame may run while rbuf_ is
  // refilled.
  std::vector<std::uint8_t> payload(rbuf_.begin() + rpos_, rbuf_.begin() + rpos_ + len);
  rpos_ += len;
  if (op == kOpPing) {
    co_await lockWrite();
    if (!dead_) {
      // A pong carries the ping's payload. A failed pong only sets write_err_, and reading
      // continues.
      if (auto err = co_await sendFrame(kOpPong, payload)) write_err_ = err;
    }
    unlockWrite();
    co_return;
  }
  if (op == kOpPong) co_return;

  // Close frame.
  if (payload.empty()) {
    // A close frame without a status is answered with an empty close frame.
    co_return co_await closeWith({}, Error::New("received close frame without a status"));
  }
  // A single byte cannot hold the two-byte status.
  if (payload.size() == 1) co_return co_await violation("received malformed close payload");
  unsigned code = (unsigned(payload[0]) << 8) | payload[1];
  std::string reason(payload.begin() + 2, payload.end());
  if (!validCloseCode(code)) co_return co_await violation("received invalid close status " + std::to_string(code));
  if (!validUtf8(reason)) co_return co_await violation("received close reason that is not valid UTF-8");
  // Statuses 1000 and 1001 end reading with Eof; any other status becomes an error that names the
  // status and the quoted reason.
  Error err = (code == 1000 || code == 1001)
                  ? Eof()
                  : Error::New("received close frame: status " + std::to_string(code) + " and reason " + Quote(reason));
  // The peer's payload is echoed back in our close frame.
  co_await closeWith(std::move(payload), err);
}

std::size_t WebSocketConn::TryReadSome(std::span<std::uint8_t> buf) {
  // Only payload of the current data frame: a frame header may need the
  // writer (a ping's pong) or end the connection, which ReadSome handles.
  if (read_err_ || dead_ || remaining_ == 0 || buf.empty()) return 0;
  // Reads stay within the current frame. For example, a 10-byte buffer with remaining_ 4 reads at
  // most 4.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  std::size_t n;
  if (rpos_ < rend_) {
    n = std::min(want, rend_ - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
  } else if (want >= kDirectRead) {
    // With an empty buffer, only a request of at least kDirectRead goes to the transport directly.
    // Smaller ones return 0, and ReadSome will fill the buffer.
    n = t_->TryReadSome(buf.first(want));
  } else {
    return 0;
  }
  remaining_ -= n;
  return n;
}

asio::awaitable<IoResult> WebSocketConn::ReadSome(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  // An empty buffer returns zero bytes without reading a frame.
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    if (read_err_) co_return IoResult{0, read_err_};
    if (remaining_ == 0) {
      // nextFrame either sets remaining_, handles a control frame or sets read_err_, and the loop
      // checks all three again.
      co_await nextFrame();
      continue;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    if (rpos_ < rend_) {
      std::size_t n = std::min(want, rend_ - rpos_);
      std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
      remaining_ -= n;
      co_return IoResult{n, {}};
    }
    // The buffer is empty here, so offsets reset and the next fill reads from the front.
    rpos_ = rend_ = 0;
    if (want >= kDirectRead) {
      // For example, buf 32768 with remaining_ 100000 reads up to 32768 bytes straight into buf.
      auto r = co_await t_->ReadSome(buf.first(want));
      if (r.n > 0) {
        remaining_ -= r.n;
        co_return IoResult{r.n, {}};
      }
      // A direct read returning no bytes means EOF or failure inside a frame; the abort sets
      // read_err_, which the next pass returns.
      abort(r.err == Eof() ? UnexpectedEof() : r.err);
      continue;
    }
    // A small read fills at least one byte into rbuf_, and the next pass serves it from there.
    if (auto err = co_await fill(1)) abort(err == Eof() ? UnexpectedEof() : err);
  }
}

}  // namespace vt::client
