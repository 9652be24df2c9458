/*
 * Implements the public Session handle and the session core: checking the config, starting the
 * receive, send and keep-alive coroutines, opening and accepting streams, and shutting down.
 * Outgoing frames pass through a fixed-size ring of queue entries. Senders add to it with
 * tryEnqueue and wait on send_space_ while it is full; the one send task empties it in order and
 * signals an entry's SendOp once its frame is written. Open counts locally opened streams in
 * slots_used_ against accept_backlog, and Forget and ReleaseSlot give those slots back. Close sets
 * shutdown_, wakes every waiter, closes the connection, waits for the receive and send tasks, then
 * drops streams and queued ops; Fail schedules a Close after the first error.
 */
#include "mux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "mux/impl.h"

namespace vt::mux {

using StreamResult = Result<std::shared_ptr<Stream>>;

// Checks the fields in order and returns only the first failure; for example, a zero
// accept_backlog is reported even if the log output is missing too.
Error VerifyConfig(const Config& cfg) {
  if (cfg.accept_backlog <= 0) return Error::New("backlog must be positive");
  if (cfg.keep_alive_interval <= Duration::zero()) return Error::New("keep-alive interval must be positive");
  if (cfg.max_stream_window < kInitialWindow) return Error::New("MaxStreamWindowSize must be larger than 262144");
  if (!cfg.log_output) return Error::New("a log output is required");
  return Error();
}

// ---- public handle ----

// The public coroutines take their reference to the implementation when
// called, not when first resumed, so the handle may be dropped right after
// the call (co_spawn(ex, sess->Close(), detached); sess.reset();).
namespace {
asio::awaitable<StreamResult> openWith(std::shared_ptr<SessionImpl> impl) { co_return co_await impl->Open(); }
asio::awaitable<StreamResult> acceptWith(std::shared_ptr<SessionImpl> impl) { co_return co_await impl->Accept(); }
asio::awaitable<void> closeWith(std::shared_ptr<SessionImpl> impl) { co_await impl->Close(); }
}  // namespace

Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<ByteStream> conn, Config cfg, Role role,
                                              asio::any_io_executor ex) {
  // On a bad config nothing is built or spawned, and the handle is null.
  if (auto err = VerifyConfig(cfg)) return {nullptr, err};
  auto impl = std::make_shared<SessionImpl>(std::move(conn), std::move(cfg), role, std::move(ex));
  // Start calls shared_from_this, so it can only run once the implementation is owned by a
  // shared_ptr, which is why it comes after make_shared.
  impl->Start();
  return {std::make_shared<Session>(std::move(impl)), Error()};
}

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  // A session nobody can reach any more closes itself; its tasks hold the
  // implementation until they have ended.
  if (impl_ && !impl_->IsShutdown()) {
    // closeWith receives its own copy of impl_, so the close task keeps the implementation alive
    // after this handle's pointer is destroyed.
    asio::co_spawn(impl_->Executor(), closeWith(impl_), asio::detached);
  }
}

asio::awaitable<StreamResult> Session::Open() { return openWith(impl_); }
asio::awaitable<StreamResult> Session::Accept() { return acceptWith(impl_); }
asio::awaitable<void> Session::Close() { return closeWith(impl_); }

bool Session::IsClosed() const { return impl_->IsShutdown(); }
Error Session::ShutdownError() const { return impl_->ShutdownError(); }
std::size_t Session::NumStreams() const { return impl_->NumStreams(); }

// ---- WaitLock ----

asio::awaitable<void> WaitLock::Lock(const asio::any_io_executor& ex) {
  // A wake-up does not hand over the lock. The waiter re-checks held_, because another coroutine
  // may have taken the lock between Unlock and this resume.
  while (held_) {
    // The Notify is made only on the first contention, so a lock that is never contended allocates
    // nothing.
    if (!waiters_) waiters_ = std::make_unique<Notify>(ex);
    co_await waiters_->Wait();
  }
  held_ = true;
}

void WaitLock::Unlock() {
  // held_ is cleared before the signal, so a woken waiter finds the lock free.
  held_ = false;
  if (waiters_) waiters_->Set();
}

// ---- WaitQueue ----

struct WaitQueue::Node {
  Node(WaitQueue& q, const asio::any_io_executor& ex) : queue(q), signal(ex) {
    // Links the node at the tail, which makes WakeOne serve waiters in arrival order; in an empty
    // queue the node also becomes the head.
    prev = q.tail_;
    (prev ? prev->next : q.head_) = this;
    q.tail_ = this;
  }
  // Unlinks on every way out, also when the frame is destroyed unresumed.
  ~Node() { unlink(); }
  // Safe to call twice: WakeOne unlinks the node first, and the destructor's later call then does
  // nothing.
  void unlink() {
    if (!linked) return;
    (prev ? prev->next : queue.head_) = next;
    (next ? next->prev : queue.tail_) = prev;
    linked = false;
  }
  WaitQueue& queue;
  Notify signal;
  Node* prev = nullptr;
  Node* next = nullptr;
  bool linked = true;
  // Set only by WakeOne, so Wait can tell a real wake-up from the deadline running out.
  bool woken = false;
};

asio::awaitable<bool> WaitQueue::Wait(const asio::any_io_executor& ex, TimePoint deadline) {
  // A deadline that has already passed returns false without joining the queue, so it cannot take
  // a wake meant for another waiter.
  if (deadline <= Clock::now()) co_return false;
  Node n(*this, ex);
  co_await n.signal.Wait(deadline);
  co_return n.woken;
}

void WaitQueue::WakeOne() {
  // The node is unlinked before it is signalled, so a second WakeOne reaches the next waiter
  // instead of this one again.
  if (Node* n = head_) {
    n->unlink();
    n->woken = true;
    n->signal.Set();
  }
}

// Each WakeOne removes the head, so the loop ends when the queue is empty.
void WaitQueue::WakeAll() {
  while (head_) WakeOne();
}

// ---- session ----

SessionImpl::SessionImpl(std::shared_ptr<ByteStream> conn, Config cfg, Role role, asio::any_io_executor ex)
    : ex_(ex),
      conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      next_id_(role == Role::kClient ? 1 : 2),
      send_ready_(ex),
      send_timer_(ex),
      ping_reply_(ex),
      shutdown_signal_(ex),
      close_finished_(ex),
      recv_finished_(ex),
      send_finished_(ex) {}

void SessionImpl::Start() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, receiveLoop(self), asio::detached);
  asio::co_spawn(ex_, sendLoop(self), asio::detached);
  // Every task holds self, so the implementation lives until the last task ends.
  if (cfg_.enable_keep_alive) asio::co_spawn(ex_, keepAlive(self), asio::detached);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> SessionImpl::Open() {
  auto self = shared_from_this();
  if (shutdown_) co_return StreamResult{nullptr, ErrSessionShutdown()};
  if (remote_go_away_) co_return StreamResult{nullptr, ErrRemoteGoAway()};

  // Locally opened streams count against accept_backlog. With a backlog of 2 and two streams
  // holding slots, a third Open waits here until ReleaseSlot wakes it; wakeEveryone also wakes
  // this queue, hence the shutdown check inside the loop.
  while (slots_used_ >= cfg_.accept_backlog) {
    if (shutdown_) co_return StreamResult{nullptr, ErrSessionShutdown()};
    co_await slot_free_.Wait(ex_);
  }
  // A shutdown can wake the last wait while a slot is also free, so shutdown_ is checked once
  // more.
  if (shutdown_) co_return StreamResult{nullptr, ErrSessionShutdown()};

  // Ids go up by two from 1 for a client (1, 3, 5) and from 2 for a server (2, 4, 6). At
  // kMaxStreamId the call fails before any slot is taken.
  std::uint32_t id = next_id_;
  if (id >= kMaxStreamId) co_return StreamResult{nullptr, ErrStreamsExhausted()};
  next_id_ += 2;

  // kInit is the state in which TakePendingFlag hands out the SYN flag.
  auto s = std::make_shared<StreamImpl>(self, ex_, id, StreamState::kInit, cfg_.max_stream_window);
  streams_[id] = s;
  s->SetHoldsSlot(true);
  ++slots_used_;
  // The watcher starts before the SYN is queued, so the open timeout counts from here.
  if (cfg_.stream_open_timeout > Duration::zero()) asio::co_spawn(ex_, openWatcher(self, s), asio::detached);

  if (auto err = co_await s->SendWindowUpdate()) {
    // The SYN may still go out later; the stream is dropped here so it can
    // neither hold its slot nor trip the open watcher.
    ReleaseSlot(s.get());
    Forget(s.get());
    s->ForceClose();
    co_return StreamResult{nullptr, err};
  }
  co_return StreamResult{std::make_shared<Stream>(std::move(s)), Error()};
}

// Streams already queued are handed out even after shutdown_ is set, until Close clears the queue.
// shutdown_err_ is reported only when the queue is empty.
asio::awaitable<Result<std::shared_ptr<Stream>>> SessionImpl::Accept() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) break;
    if (shutdown_) co_return StreamResult{nullptr, shutdown_err_};
    co_await accept_ready_.Wait(ex_);
  }
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  // The stream arrives in kSynReceived, the state in which TakePendingFlag hands out ACK.
  if (auto err = co_await s->SendWindowUpdate()) co_return StreamResult{nullptr, err};
  co_return StreamResult{std::make_shared<Stream>(std::move(s)), Error()};
}

// Waits up to stream_open_timeout for the stream's Settled notification. If it never comes and the
// session is still up, the whole session is closed, not only this stream.
asio::awaitable<void> SessionImpl::openWatcher(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamImpl> s) {
  bool settled = co_await s->Settled().Wait(Clock::now() + self->cfg_.stream_open_timeout);
  if (settled || self->shutdown_) co_return;
  self->Log("[ERR] mux: aborted stream open (destination=" + std::to_string(s->ID()) + "): i/o deadline reached");
  co_await self->Close();
}

// Erases the map entry only while it still points at s, so a newer stream registered under the
// same id stays.
void SessionImpl::Forget(StreamImpl* s) {
  ReleaseSlot(s);
  auto it = streams_.find(s->ID());
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
}

// The HoldsSlot flag makes this idempotent: Open's error path calls ReleaseSlot and then Forget,
// which calls it again, yet slots_used_ drops only once.
void SessionImpl::ReleaseSlot(StreamImpl* s) {
  if (!s->HoldsSlot()) return;
  s->SetHoldsSlot(false);
  --slots_used_;
  slot_free_.WakeOne();
}

// ---- send path ----

bool SessionImpl::tryEnqueue(const Header& h, std::shared_ptr<SendOp> op) {
  // A full ring returns false without waiting; callers wait on send_space_ and try again.
  if (q_size_ == kSendQueueSize) return false;
  // The free slot follows the last entry, modulo the ring size: with q_head_ at the last index and
  // one entry queued, the new entry lands at index 0.
  auto& e = queue_[(q_head_ + q_size_) % kSendQueueSize];
  EncodeHeader(h, e.hdr);
  e.op = std::move(op);
  ++q_size_;
  send_ready_.Set();
  return true;
}

asio::awaitable<Error> SessionImpl::ConfirmedSend(std::shared_ptr<SendOp>& op, const Header& h,
                                                  std::span<const std::uint8_t> payload) {
  // A queue entry may still point at the last op (its sender gave up):
  // that one is left alone.
  if (!op || op.use_count() > 1) op = std::make_shared<SendOp>(ex_);
  auto keep = op;
  keep->data = payload.data();
  keep->len = payload.size();
  // The op may be reused from an earlier call, so every flag and the error are reset.
  keep->queued = keep->taken = keep->done = keep->expired = false;
  keep->err = Error();
  // Every deadline is now plus the same time-out, which is what keeps the watch list sorted.
  keep->deadline = Clock::now() + cfg_.connection_write_timeout;
  watchSend(*keep);
  auto err = co_await confirmedSend(*keep, h);
  // Does nothing if onSendTimer has already taken the op off the list.
  unwatchSend(*keep);
  co_return err;
}

asio::awaitable<Error> SessionImpl::confirmedSend(SendOp& op, const Header& h) {
  for (;;) {
    if (shutdown_) co_return ErrSessionShutdown();
    if (op.expired) co_return ErrConnectionWriteTimeout();
    if (tryEnqueue(h, op.shared_from_this())) break;
    // A false result means the deadline passed; shutdown wakes this queue as well, and the loop's
    // checks then report it.
    if (!co_await send_space_.Wait(ex_, op.deadline)) co_return ErrConnectionWriteTimeout();
  }
  op.queued = true;

  // If the send task has not taken the op yet, the payload is copied into op.owned. The caller may
  // reuse its buffer after returning, while the queue entry still points at the op.
  auto abandon = [&op] {
    if (!op.taken && op.len > 0) {
      op.owned.assign(op.data, op.data + op.len);
      op.data = op.owned.data();
    }
  };
  for (;;) {
    if (op.done) co_return op.err;
    if (shutdown_) {
      abandon();
      co_return ErrSessionShutdown();
    }
    if (op.expired) {
      abandon();
      co_return ErrConnectionWriteTimeout();
    }
    // Signalled by the send task when the write finishes, by onSendTimer on expiry and by
    // wakeEveryone on shutdown.
    co_await op.signal.Wait();
  }
}

void SessionImpl::watchSend(SendOp& op) {
  // Deadlines grow with every call (one fixed time-out), so appending keeps
  // the list sorted.
  op.prev = sends_tail_;
  op.next = nullptr;
  (sends_tail_ ? sends_tail_->next : sends_head_) = &op;
  sends_tail_ = &op;
  // timed marks membership in the list, so a second unwatchSend does nothing.
  op.timed = true;
  armSendTimer();
}

void SessionImpl::unwatchSend(SendOp& op) {
  if (!op.timed) return;
  (op.prev ? op.prev->next : sends_head_) = op.next;
  (op.next ? op.next->prev : sends_tail_) = op.prev;
  op.prev = op.next = nullptr;
  op.timed = false;
  // The timer is left running: when it fires early it re-arms for the new
  // oldest send, which costs far less than re-arming on every send.
}

void SessionImpl::armSendTimer() {
  // At most one wait is outstanding, aimed at the oldest deadline.
  if (send_timer_armed_ || !sends_head_ || shutdown_) return;
  send_timer_armed_ = true;
  send_timer_.expires_at(sends_head_->deadline);
  // The handler holds only a weak pointer, so a pending timer does not keep the session alive.
  // When cancelled (ec set), it only clears the armed flag.
  send_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before onSendTimer, so armSendTimer inside it can arm the timer again.
    self->send_timer_armed_ = false;
    if (!ec) self->onSendTimer();
  });
}

void SessionImpl::onSendTimer() {
  auto now = Clock::now();
  // Expires ops from the head while their deadlines have passed. If the timer fires for a send
  // that has already finished, the new head's deadline is still ahead, so nothing expires and the
  // timer is re-armed for that deadline.
  while (sends_head_ && sends_head_->deadline <= now) {
    SendOp& op = *sends_head_;
    unwatchSend(op);
    op.expired = true;
    op.signal.Set();
  }
  armSendTimer();
}

// Success means only that the header is queued, not that it was written.
asio::awaitable<Error> SessionImpl::QueuedSend(const Header& h) {
  auto deadline = Clock::now() + cfg_.connection_write_timeout;
  for (;;) {
    if (shutdown_) co_return ErrSessionShutdown();
    if (tryEnqueue(h, nullptr)) co_return Error();
    if (!co_await send_space_.Wait(ex_, deadline)) co_return ErrConnectionWriteTimeout();
  }
}

asio::awaitable<void> SessionImpl::sendLoop(std::shared_ptr<SessionImpl> self) {
  HeaderBytes hdr;
  for (;;) {
    while (self->q_size_ == 0 && !self->shutdown_) co_await self->send_ready_.Wait();
    if (self->shutdown_) break;

    auto& e = self->queue_[self->q_head_];
    hdr = e.hdr;
    // in_flight_ holds the op during the write, so wakeEveryone can still signal it.
    self->in_flight_ = std::move(e.op);
    self->q_head_ = (self->q_head_ + 1) % kSendQueueSize;
    --self->q_size_;
    // One entry freed, so one waiter for space is woken.
    self->send_space_.WakeOne();

    // Once this task suspends the sender may stop waiting and reuse its
    // buffer, so the payload is copied before that: into the connection's
    // own buffer when it takes a copy at once anyway, else into ours.
    std::span<const std::uint8_t> payload;
    if (auto& op = self->in_flight_) {
      op->taken = true;
      payload = std::span(op->data, op->len);
      if (!payload.empty() && !self->conn_->CopiesWriteNow(hdr.size() + payload.size())) {
        // The buffer only grows and is reused for later frames.
        if (self->send_payload_.size() < payload.size()) self->send_payload_.resize(payload.size());
        std::memcpy(self->send_payload_.data(), payload.data(), payload.size());
        payload = std::span(self->send_payload_.data(), payload.size());
      }
    }
    // Header and payload are two writes (two messages on a WebSocket).
    // (No co_await inside ?: here: GCC 12 miscompiles it.)
    IoResult r;
    if (!payload.empty()) {
      r = co_await self->conn_->WriteTwo(hdr, payload);
    } else {
      r = co_await self->conn_->Write(hdr);
    }
    // Moving the op out empties in_flight_ before its sender is told the result.
    if (auto op = std::move(self->in_flight_)) {
      op->done = true;
      op->err = r.err;
      op->signal.Set();
    }
    // After a write error the task ends. Entries still queued are dropped later by Close.
    if (r.err) {
      self->Log("[ERR] mux: Failed to write frame: " + r.err.Message());
      self->Fail(r.err);
      break;
    }
  }
  // send_done_ is set before the signal, so Close's wait loop sees it.
  self->send_done_ = true;
  self->send_finished_.Set();
}

// ---- keep-alive ----

asio::awaitable<void> SessionImpl::keepAlive(std::shared_ptr<SessionImpl> self) {
  for (;;) {
    if (self->shutdown_) co_return;
    // A true result means shutdown_signal_ fired, which is the shutdown case.
    if (co_await self->shutdown_signal_.Wait(Clock::now() + self->cfg_.keep_alive_interval)) co_return;
    if (self->shutdown_) co_return;

    std::uint32_t id = self->next_ping_++;
    // handlePing compares each ACK's value with ping_waiting_ and sets ping_answered_ on a match.
    self->ping_waiting_ = id;
    self->ping_answered_ = false;
    auto err = co_await self->ConfirmedSend(self->ping_op_, MakeHeader(FrameType::kPing, kFlagSyn, 0, id));
    if (!err) {
      auto deadline = Clock::now() + self->cfg_.connection_write_timeout;
      // ping_reply_ can also be set by wakeEveryone, so the loop checks ping_answered_ again,
      // under one deadline.
      while (!self->ping_answered_ && !self->shutdown_) {
        if (!co_await self->ping_reply_.Wait(deadline)) break;
      }
    }
    bool ok = !err && self->ping_answered_;
    self->ping_waiting_.reset();
    if (self->shutdown_) co_return;
    if (!ok) {
      self->Log("[ERR] mux: keepalive failed: " + (err ? err.Message() : std::string("i/o deadline reached")));
      // The session fails with ErrKeepAliveTimeout even when the cause was a send error; the log
      // line keeps the real cause.
      self->Fail(ErrKeepAliveTimeout());
      co_return;
    }
  }
}

// ---- shutdown ----

void SessionImpl::Fail(const Error& err) {
  // Only the first cause is kept; later errors are ignored.
  if (!shutdown_err_) shutdown_err_ = err;
  // close_spawned_ means at most one close task is ever scheduled from here.
  if (shutdown_ || close_spawned_) return;
  close_spawned_ = true;
  // Posted, not started inline: the send task, already woken for a queued
  // go-away, gets to write it before the connection is closed.
  asio::post(ex_, [self = shared_from_this()] { asio::co_spawn(self->ex_, closeTask(self), asio::detached); });
}

asio::awaitable<void> SessionImpl::closeTask(std::shared_ptr<SessionImpl> self) { co_await self->Close(); }

void SessionImpl::wakeEveryone() {
  shutdown_signal_.Set();
  // After the cancel the handler sees ec and does not re-arm, and armSendTimer refuses once
  // shutdown_ is set.
  send_timer_.cancel();
  accept_ready_.WakeAll();
  slot_free_.WakeAll();
  send_space_.WakeAll();
  send_ready_.Set();
  ping_reply_.Set();
  // Ops that are queued but not yet written are woken, so confirmedSend sees shutdown_ and copies
  // out its payload.
  for (std::size_t i = 0; i < q_size_; ++i) {
    if (auto& op = queue_[(q_head_ + i) % kSendQueueSize].op) op->signal.Set();
  }
  if (in_flight_) in_flight_->signal.Set();
  for (auto& [id, s] : streams_) s->WakeAll();
}

asio::awaitable<void> SessionImpl::Close() {
  auto self = shared_from_this();
  // Later and concurrent callers only wait for the first Close to finish.
  if (shutdown_) {
    while (!close_done_) co_await close_finished_.Wait();
    co_return;
  }
  // Set before the first suspension, so a concurrent Close takes the waiting branch.
  shutdown_ = true;
  if (!shutdown_err_) shutdown_err_ = ErrSessionShutdown();
  wakeEveryone();
  // The receive task is waited for before the streams are taken, so it cannot add a stream
  // afterwards.
  co_await conn_->Close();
  while (!recv_done_) co_await recv_finished_.Wait();

  // The map is moved out first, so any Forget reached from ForceClose finds nothing to erase while
  // the loop runs.
  auto streams = std::move(streams_);
  streams_.clear();
  accept_queue_.clear();
  for (auto& [id, s] : streams) s->ForceClose();
  streams.clear();

  while (!send_done_) co_await send_finished_.Wait();
  // Entries left in the queue are dropped with their ops.
  for (auto& e : queue_) e.op.reset();
  q_size_ = 0;
  close_done_ = true;
  close_finished_.Set();
}

}  // namespace vt::mux
