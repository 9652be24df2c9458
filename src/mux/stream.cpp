/*
 * Implements one multiplexed stream: the public Stream handle forwards each call to a shared
 * StreamImpl, which holds the state, the receive ring and the send window, and reaches its session
 * through a weak pointer. Incoming flags go through NextState, and apply carries out the
 * Transition's timer, settle and forget steps. Readers and writers park on readable_ and writable_
 * until a flag, window credit, data or a deadline change sets them. Read returns credit through
 * SendWindowUpdate, Write spends send_window_ frame by frame under write_lock_, and Close sends
 * FIN and may arm a timer that resets an unanswered stream.
 */
#include "mux/stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mux/impl.h"

namespace vt::mux {

namespace {
// A default TimePoint means no deadline, so it becomes TimePoint::max(), which the Notify wait
// treats as never expiring.
TimePoint waitUntil(TimePoint deadline) { return deadline == TimePoint{} ? TimePoint::max() : deadline; }
}  // namespace

// ---- public handle ----

Stream::Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
std::uint32_t Stream::ID() const { return impl_->ID(); }

// As in the session: the implementation is held from the call on.
namespace {
// The pointer is a by-value parameter, so it lives in the coroutine frame and keeps the
// implementation alive while the call is suspended, even if the Stream handle goes away.
asio::awaitable<IoResult> readWith(std::shared_ptr<StreamImpl> impl, std::span<std::uint8_t> buf) {
  co_return co_await impl->Read(buf);
}
asio::awaitable<IoResult> writeWith(std::shared_ptr<StreamImpl> impl, std::span<const std::uint8_t> data) {
  co_return co_await impl->Write(data);
}
asio::awaitable<void> closeWith(std::shared_ptr<StreamImpl> impl) { co_await impl->Close(); }
}  // namespace

asio::awaitable<IoResult> Stream::ReadSome(std::span<std::uint8_t> buf) { return readWith(impl_, buf); }
asio::awaitable<IoResult> Stream::Write(std::span<const std::uint8_t> data) { return writeWith(impl_, data); }
asio::awaitable<void> Stream::Close() { return closeWith(impl_); }

void Stream::SetReadDeadline(TimePoint t) { impl_->SetReadDeadline(t); }
void Stream::SetWriteDeadline(TimePoint t) { impl_->SetWriteDeadline(t); }
void Stream::SetDeadline(TimePoint t) {
  impl_->SetReadDeadline(t);
  impl_->SetWriteDeadline(t);
}

// ---- implementation ----

StreamImpl::StreamImpl(std::weak_ptr<SessionImpl> session, const asio::any_io_executor& ex, std::uint32_t id,
                       StreamState state, std::uint32_t max_window)
    : readable_(ex),
      session_(std::move(session)),
      id_(id),
      max_window_(max_window),
      state_(state),
      writable_(ex),
      settled_(ex) {}

StreamImpl::~StreamImpl() = default;

// Every parked reader, writer and settle waiter resumes and re-checks state_ for itself.
void StreamImpl::WakeAll() {
  readable_.Set();
  writable_.Set();
  settled_.Set();
}

void StreamImpl::Settle() {
  settled_.Set();
  if (auto sess = session_.lock()) sess->ReleaseSlot(this);
}

void StreamImpl::forget() {
  if (auto sess = session_.lock()) sess->Forget(this);
}

// state_ changes before the session is called, so ReleaseSlot and Forget see the new state; a
// restarted timer is armed last.
void StreamImpl::apply(const Transition& t) {
  state_ = t.to;
  if (t.stop_close_timer) stopCloseTimer();
  if (t.settle) Settle();
  if (t.forget) forget();
  if (t.start_close_timer) startCloseTimer();
}

// Flags are applied ACK, FIN, RST, each against the state the previous one left. A FIN the state
// forbids returns ErrUnexpectedFlag before that FIN changes anything, but an ACK in the same frame
// has already been applied.
Error StreamImpl::ApplyFlags(std::uint16_t flags) {
  if (flags & kFlagAck) apply(NextState(state_, StreamEvent::kAckReceived));
  if (flags & kFlagFin) {
    auto t = NextState(state_, StreamEvent::kFinReceived);
    if (t.protocol_error) return ErrUnexpectedFlag();
    apply(t);
    WakeAll();
  }
  if (flags & kFlagRst) {
    apply(NextState(state_, StreamEvent::kRstReceived));
    WakeAll();
  }
  return Error();
}

void StreamImpl::AddSendWindow(std::uint32_t n) {
  send_window_ += n;
  // Wakes a writer parked on an empty send window.
  writable_.Set();
}

void StreamImpl::ForceClose() {
  apply(NextState(state_, StreamEvent::kForceClose));
  WakeAll();
}

void StreamImpl::SetReadDeadline(TimePoint t) {
  read_deadline_ = t;
  // The wake makes a waiting Read loop and wait again with the new deadline; a past deadline then
  // ends that wait as a time-out at once.
  readable_.Set();
}

void StreamImpl::SetWriteDeadline(TimePoint t) {
  write_deadline_ = t;
  writable_.Set();
}

// update_lock_ keeps this and Close's FIN from interleaving their pending flag and window
// accounting. Example: max 262144, buffered 0, recv_window_ 100000 gives delta 162144 ≥ 131072, so
// an update goes out and recv_window_ is back at 262144; a delta of 50000 with no pending flag
// sends nothing.
asio::awaitable<Error> StreamImpl::SendWindowUpdate() {
  auto sess = session_.lock();
  if (!sess) co_return ErrSessionShutdown();
  co_await update_lock_.Lock(sess->Executor());
  std::uint16_t flags = TakePendingFlag(state_);
  std::uint32_t delta = WindowDelta(max_window_, static_cast<std::uint32_t>(recv_buf_.Size()), recv_window_);
  Error err;
  if (ShouldSendWindowUpdate(delta, max_window_, flags)) {
    recv_window_ += delta;
    err = co_await sess->ConfirmedSend(update_op_, MakeHeader(FrameType::kWindowUpdate, flags, id_, delta));
  }
  update_lock_.Unlock();
  co_return err;
}

asio::awaitable<IoResult> StreamImpl::Read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  IoResult res;
  for (;;) {
    // Bytes of a frame still landing count as buffered: a FIN that rode on
    // that frame must not end the stream before its payload.
    bool empty = recv_buf_.Size() == 0 && recv_inflight_ == 0;
    // A reset wins over buffered bytes: they are not returned.
    if (state_ == StreamState::kReset) {
      res = {0, ErrConnectionReset()};
      break;
    }
    if (ReadSideDone(state_) && empty) {
      res = {0, Eof()};
      break;
    }
    // A session that is gone is not reported with bytes already delivered; other window-update
    // errors come back together with the byte count.
    if (recv_buf_.Size() > 0 && !buf.empty()) {
      res.n = recv_buf_.Read(buf);
      if (auto err = co_await SendWindowUpdate(); err && err != ErrSessionShutdown()) res.err = err;
      break;
    }
    // A zero-length buffer returns 0 bytes and no error unless there is a reset or an end to
    // report.
    if (buf.empty()) break;
    // buf is lent to the receive task only when no other reader holds direct_; otherwise this call
    // just waits.
    DirectRead d{buf};
    bool woken;
    {
      // Withdrawn on every way out of the wait, the frame's destruction too.
      struct Lend {
        StreamImpl& s;
        DirectRead* d;
        ~Lend() {
          if (s.direct_ == d) s.direct_ = nullptr;
        }
      } lend{*this, direct_ ? nullptr : &d};
      if (lend.d) direct_ = lend.d;
      woken = co_await readable_.Wait(waitUntil(read_deadline_));
    }
    // Checked before the wait result, so bytes that landed just as the deadline passed are still
    // returned.
    if (d.n > 0) {
      // Bytes the receive task put straight into buf come before the ring's.
      if (state_ == StreamState::kReset) {
        res = {0, ErrConnectionReset()};
        break;
      }
      // Example: 100 bytes landed directly in a 4096-byte buf, so up to 3996 more are taken from
      // the ring after them.
      res.n = d.n + recv_buf_.Read(buf.subspan(d.n));
      if (auto err = co_await SendWindowUpdate(); err && err != ErrSessionShutdown()) res.err = err;
      break;
    }
    if (!woken) {
      res = {0, ErrTimeout()};
      break;
    }
  }
  // Set on every exit, so a wake-up this call consumed is passed on and a later wait re-checks
  // rather than sleeping through it.
  readable_.Set();
  co_return res;
}

asio::awaitable<IoResult> StreamImpl::Write(std::span<const std::uint8_t> data) {
  // An empty write returns at once, whatever the state.
  if (data.empty()) co_return IoResult{};
  auto self = shared_from_this();
  auto sess = session_.lock();
  // Without a session, nothing can be sent: a reset stream reports the reset, any other reports
  // closed.
  if (!sess) co_return IoResult{0, state_ == StreamState::kReset ? ErrConnectionReset() : ErrStreamClosed()};
  // write_lock_ keeps frames of concurrent writers and the close-timeout RST from interleaving.
  co_await write_lock_.Lock(sess->Executor());
  IoResult res;
  while (res.n < data.size()) {
    if (WriteSideClosed(state_)) {
      res.err = ErrStreamClosed();
      break;
    }
    if (state_ == StreamState::kReset) {
      res.err = ErrConnectionReset();
      break;
    }
    if (send_window_ == 0) {
      // A false wait result means the write deadline passed; a true one may be any wake, so the
      // loop re-checks state and window.
      if (!co_await writable_.Wait(waitUntil(write_deadline_))) {
        res.err = ErrTimeout();
        break;
      }
      continue;
    }
    // Example: with 16384 bytes of credit and 50000 left, one frame of 16384 goes out and the loop
    // then waits for more credit.
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, data.size() - res.n));
    std::uint16_t flags = TakePendingFlag(state_);
    // The window is spent once the frame is queued: a frame whose sender
    // stops waiting still goes out later and must not be sent twice over.
    auto err = co_await sess->ConfirmedSend(data_op_, MakeHeader(FrameType::kData, flags, id_, n),
                                            data.subspan(res.n, n));
    if (data_op_->queued) send_window_ -= n;
    if (err) {
      res.err = err;
      break;
    }
    res.n += n;
  }
  write_lock_.Unlock();
  writable_.Set();
  co_return res;
}

// A transition without send_fin means there is no FIN to send in this state, so Close returns
// without any effect.
asio::awaitable<void> StreamImpl::Close() {
  auto self = shared_from_this();
  auto t = NextState(state_, StreamEvent::kLocalClose);
  if (!t.send_fin) co_return;
  auto sess = session_.lock();
  // No close timer when the session is gone or shutting down.
  if (!sess || sess->IsShutdown()) t.start_close_timer = false;
  // state_ is set before the lock is awaited, so a second Close meanwhile gets its transition from
  // the new state.
  state_ = t.to;
  if (t.start_close_timer) startCloseTimer();
  if (sess) {
    co_await update_lock_.Lock(sess->Executor());
    // The FIN rides on a zero-delta window update, together with any SYN or ACK still pending.
    std::uint16_t flags = TakePendingFlag(state_) | kFlagFin;
    co_await sess->ConfirmedSend(update_op_, MakeHeader(FrameType::kWindowUpdate, flags, id_, 0));
    update_lock_.Unlock();
  }
  if (t.forget) forget();
  WakeAll();
}

// A timeout of zero or less disables the timer. The handler holds only a weak pointer, and a
// cancelled wait (ec set) does nothing.
void StreamImpl::startCloseTimer() {
  auto sess = session_.lock();
  if (!sess || sess->Cfg().stream_close_timeout <= Duration::zero()) return;
  if (!close_timer_) close_timer_ = std::make_unique<asio::steady_timer>(sess->Executor());
  close_timer_->expires_after(sess->Cfg().stream_close_timeout);
  close_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onCloseTimeout();
  });
}

void StreamImpl::stopCloseTimer() {
  if (close_timer_) close_timer_->cancel();
}

void StreamImpl::onCloseTimeout() {
  auto sess = session_.lock();
  // Any state other than kLocalClose means the peer's FIN or a reset already moved the stream on.
  if (!sess || state_ != StreamState::kLocalClose) return;
  sess->Log("[ERR] mux: stream " + std::to_string(id_) + " not closed by the peer in time, resetting");
  ForceClose();
  forget();
  asio::co_spawn(sess->Executor(), sendRstAfterWrite(shared_from_this()), asio::detached);
}

// The RST waits for write_lock_, so it is queued after any data frame a writer is sending, never
// ahead of it.
asio::awaitable<void> StreamImpl::sendRstAfterWrite(std::shared_ptr<StreamImpl> self) {
  auto sess = self->session_.lock();
  if (!sess) co_return;
  co_await self->write_lock_.Lock(sess->Executor());
  co_await sess->QueuedSend(MakeHeader(FrameType::kWindowUpdate, kFlagRst, self->id_, 0));
  self->write_lock_.Unlock();
}

}  // namespace vt::mux
