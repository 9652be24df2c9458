// The receive task: reads frames and dispatches them. It never waits for
// the application: payloads go straight into stream buffers (bounded by the
// windows), surplus streams are refused, replies go out as queued sends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "mux/impl.h"

namespace vt::mux {

namespace {
// Ping replies waiting for queue room at once; a flood beyond this is
// dropped like any failed reply instead of piling up tasks.
constexpr int kMaxPingReplies = 64;
}  // namespace

asio::awaitable<void> SessionImpl::receiveLoop(std::shared_ptr<SessionImpl> self) {
  Error err = co_await self->receiveFrames();
  self->recv_done_ = true;
  self->recv_finished_.Set();
  if (err && !self->shutdown_) {
    if (err != Eof()) self->Log("[ERR] mux: Failed to read frame: " + err.Message());
    self->Fail(err);
  }
}

asio::awaitable<Error> SessionImpl::receiveFrames() {
  HeaderBytes hb;
  for (;;) {
    if (auto err = co_await readExact(hb)) co_return err;
    Header h = DecodeHeader(hb);
    if (h.version != kProtocolVersion) {
      Log("[ERR] mux: Invalid protocol version: " + std::to_string(h.version));
      co_return ErrInvalidVersion();
    }
    Error err;
    switch (h.type) {
      case static_cast<std::uint8_t>(FrameType::kData):
      case static_cast<std::uint8_t>(FrameType::kWindowUpdate):
        err = co_await handleStreamFrame(h);
        break;
      case static_cast<std::uint8_t>(FrameType::kPing):
        handlePing(h);
        break;
      case static_cast<std::uint8_t>(FrameType::kGoAway):
        err = handleGoAway(h);
        break;
      default:
        Log("[ERR] mux: Invalid message type: " + std::to_string(h.type));
        co_return ErrInvalidMsgType();
    }
    if (err) co_return err;
  }
}

// Moves what the read buffer holds, up to dst.size() bytes, into dst.
std::size_t SessionImpl::takeBuffered(std::span<std::uint8_t> dst) {
  std::size_t c = std::min(dst.size(), rend_ - rpos_);
  std::memcpy(dst.data(), rbuf_.data() + rpos_, c);
  rpos_ += c;
  return c;
}

// Reads exactly dst.size() bytes through the read buffer; large reads skip
// the buffer once it is drained.
asio::awaitable<Error> SessionImpl::readExact(std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    if (rpos_ < rend_) {
      got += takeBuffered(dst.subspan(got));
      continue;
    }
    std::size_t want = dst.size() - got;
    bool direct = want >= rbuf_.size();
    IoResult r;
    if (direct) {
      r = co_await conn_->ReadSome(dst.subspan(got));
    } else {
      r = co_await conn_->ReadSome(rbuf_);
    }
    if (r.n == 0) {
      Error err = r.err ? r.err : UnexpectedEof();
      if (err == Eof() && got > 0) err = UnexpectedEof();
      co_return err;
    }
    if (direct) {
      got += r.n;
    } else {
      rpos_ = 0;
      rend_ = r.n;
    }
  }
  co_return Error();
}

asio::awaitable<Error> SessionImpl::discard(std::size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      auto r = co_await conn_->ReadSome(rbuf_);
      if (r.n == 0) co_return r.err == Eof() || !r.err ? UnexpectedEof() : r.err;
      rpos_ = 0;
      rend_ = r.n;
    }
    std::size_t c = std::min(n, rend_ - rpos_);
    rpos_ += c;
    n -= c;
  }
  co_return Error();
}

asio::awaitable<Error> SessionImpl::protocolError(const Error& err) {
  // The go-away may be lost when the shutdown closes the connection first.
  co_await QueuedSend(MakeHeader(FrameType::kGoAway, 0, 0, kGoAwayProtocolError));
  co_return err;
}

asio::awaitable<Error> SessionImpl::handleStreamFrame(const Header& h) {
  if (h.flags & kFlagSyn) {
    if (auto err = co_await incomingStream(h.stream_id)) co_return err;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) {
    if (h.type == static_cast<std::uint8_t>(FrameType::kData) && h.length > 0) co_return co_await discard(h.length);
    co_return Error();
  }
  std::shared_ptr<StreamImpl> s = it->second;
  if (auto err = s->ApplyFlags(h.flags)) {
    Log("[ERR] mux: unexpected FIN flag in state " + std::string(StateName(s->State())) + " on stream " +
        std::to_string(h.stream_id));
    co_return co_await protocolError(err);
  }
  if (h.type == static_cast<std::uint8_t>(FrameType::kWindowUpdate)) {
    s->AddSendWindow(h.length);
    co_return Error();
  }
  if (h.length == 0) co_return Error();
  if (h.length > s->recv_window_) {
    Log("[ERR] mux: receive window exceeded (stream: " + std::to_string(h.stream_id) +
        ", remain: " + std::to_string(s->recv_window_) + ", recv: " + std::to_string(h.length) + ")");
    co_return co_await protocolError(ErrRecvWindowExceeded());
  }
  if (auto err = co_await readPayload(*s, h.length)) co_return co_await protocolError(err);
  co_return Error();
}

asio::awaitable<Error> SessionImpl::incomingStream(std::uint32_t id) {
  if (streams_.contains(id)) {
    Log("[ERR] mux: duplicate stream declared");
    co_return co_await protocolError(ErrDuplicateStream());
  }
  if (accept_queue_.size() >= static_cast<std::size_t>(cfg_.accept_backlog)) {
    Log("[WARN] mux: backlog exceeded, forcing stream reset");
    co_return co_await QueuedSend(MakeHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
  }
  auto s = std::make_shared<StreamImpl>(weak_from_this(), ex_, id, StreamState::kSynReceived, cfg_.max_stream_window);
  streams_.emplace(id, s);
  accept_queue_.push_back(std::move(s));
  accept_ready_.WakeOne();
  co_return Error();
}

// Lands the payload piece by piece: in a waiting reader's buffer while
// bytes are at hand, otherwise in the stream's ring. The window is lowered
// with every piece so the window-update rule never sees bytes counted
// twice, and readers get each piece at once.
asio::awaitable<Error> SessionImpl::readPayload(StreamImpl& s, std::uint32_t len) {
  s.recv_inflight_ = len;
  auto commit = [&s](std::size_t n) {
    s.recv_buf_.Commit(n);
    s.recv_window_ -= static_cast<std::uint32_t>(n);
    s.recv_inflight_ -= static_cast<std::uint32_t>(n);
    s.readable_.Set();
  };
  Error err;
  while (s.recv_inflight_ > 0) {
    if (s.direct_ && s.recv_buf_.Size() == 0 && deliverDirect(s) > 0) continue;
    // The window keeps the buffered bytes within the maximum window.
    s.recv_buf_.Reserve(s.recv_inflight_, s.MaxWindow());
    auto w = s.recv_buf_.WritableSpan();
    w = w.first(std::min<std::size_t>(w.size(), s.recv_inflight_));
    if (rpos_ < rend_) {
      commit(takeBuffered(w));
      continue;
    }
    bool direct = w.size() >= rbuf_.size();
    IoResult r;
    if (direct) {
      r = co_await conn_->ReadSome(w);
    } else {
      r = co_await conn_->ReadSome(rbuf_);
    }
    if (r.n == 0) {
      err = r.err == Eof() || !r.err ? UnexpectedEof() : r.err;
      break;
    }
    if (direct) {
      commit(r.n);
    } else {
      rpos_ = 0;
      rend_ = r.n;
    }
  }
  s.recv_inflight_ = 0;
  s.readable_.Set();
  co_return err;
}

// Copies what is already here (the read buffer, then whatever the
// connection has without waiting) into the waiting reader's buffer.
std::size_t SessionImpl::deliverDirect(StreamImpl& s) {
  auto& d = *s.direct_;
  auto dst = d.buf.subspan(d.n);
  dst = dst.first(std::min<std::size_t>(dst.size(), s.recv_inflight_));
  std::size_t got = 0;
  while (got < dst.size()) {
    std::size_t c = rpos_ < rend_ ? takeBuffered(dst.subspan(got)) : conn_->TryReadSome(dst.subspan(got));
    if (c == 0) break;
    got += c;
  }
  if (got == 0) return 0;
  d.n += got;
  s.recv_window_ -= static_cast<std::uint32_t>(got);
  s.recv_inflight_ -= static_cast<std::uint32_t>(got);
  if (d.n == d.buf.size()) s.direct_ = nullptr;
  s.readable_.Set();
  return got;
}

void SessionImpl::handlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    auto reply = MakeHeader(FrameType::kPing, kFlagAck, 0, h.length);
    if (shutdown_ || tryEnqueue(reply, nullptr)) return;
    if (ping_replies_running_ >= kMaxPingReplies) return;
    ++ping_replies_running_;
    asio::co_spawn(ex_, pingReply(shared_from_this(), h.length), asio::detached);
    return;
  }
  if (ping_waiting_ && *ping_waiting_ == h.length) {
    ping_answered_ = true;
    ping_reply_.Set();
  }
}

asio::awaitable<void> SessionImpl::pingReply(std::shared_ptr<SessionImpl> self, std::uint32_t value) {
  if (auto err = co_await self->QueuedSend(MakeHeader(FrameType::kPing, kFlagAck, 0, value))) {
    self->Log("[WARN] mux: failed to send ping reply: " + err.Message());
  }
  --self->ping_replies_running_;
}

Error SessionImpl::handleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal:
      remote_go_away_ = true;
      return Error();
    case kGoAwayProtocolError:
      Log("[ERR] mux: received protocol error go away");
      return ErrRemoteProtocolError();
    case kGoAwayInternalError:
      Log("[ERR] mux: received internal error go away");
      return ErrRemoteInternalError();
    default:
      Log("[ERR] mux: received unexpected go away");
      return ErrUnexpectedGoAway();
  }
}

}  // namespace vt::mux
