// Internals shared by session.cpp, receive.cpp and stream.cpp.
//
// Everything runs on the session's executor, so no member needs a mutex;
// the per-stream "locks" of the protocol (one writer at a time, one window
// update or FIN at a time) are flags held across co_await, and every wait
// is a Notify that the session sets on shutdown.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mux/errors.h"
#include "mux/frame.h"
#include "mux/ring_buffer.h"
#include "mux/session.h"
#include "mux/state.h"
#include "net/notify.h"

namespace vt::mux {

class SessionImpl;

// One frame handed to the send task by a confirmed send. Reused by its
// owner for the next frame unless a queue entry still refers to it.
struct SendOp : std::enable_shared_from_this<SendOp> {
  explicit SendOp(asio::any_io_executor ex) : signal(std::move(ex)) {}
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::vector<std::uint8_t> owned;  // payload copy once the sender stopped waiting
  bool queued = false;              // handed to the send task
  bool taken = false;               // the payload is copied (by the send task or the connection)
  bool done = false;
  bool expired = false;             // the write time-out ran out first
  Error err;
  Notify signal;
  // Place among the waiting confirmed sends (SessionImpl::sends_head_).
  TimePoint deadline{};
  SendOp* prev = nullptr;
  SendOp* next = nullptr;
  bool timed = false;
};

// A flag held across co_await; contenders wait on a Notify made on first use.
class WaitLock {
 public:
  asio::awaitable<void> Lock(const asio::any_io_executor& ex);
  void Unlock();
  bool Held() const { return held_; }

 private:
  bool held_ = false;
  std::unique_ptr<Notify> waiters_;
};

// Waiters woken one at a time, first come first served, so that freeing
// one slot resumes one task rather than all of them. Nodes live in the
// waiting coroutines' frames; nothing is allocated.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // True when woken, false when the deadline passed first.
  asio::awaitable<bool> Wait(const asio::any_io_executor& ex, TimePoint deadline = TimePoint::max());
  void WakeOne();
  void WakeAll();

 private:
  struct Node;
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::weak_ptr<SessionImpl> session, const asio::any_io_executor& ex, std::uint32_t id,
             StreamState state, std::uint32_t max_window);
  ~StreamImpl();

  std::uint32_t ID() const { return id_; }
  StreamState State() const { return state_; }
  std::uint32_t MaxWindow() const { return max_window_; }

  asio::awaitable<IoResult> Read(std::span<std::uint8_t> buf);
  asio::awaitable<IoResult> Write(std::span<const std::uint8_t> data);
  asio::awaitable<void> Close();
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // The window-update rule (also sends the SYN of Open and the ACK of Accept).
  asio::awaitable<Error> SendWindowUpdate();

  // Called by the receive task.
  Error ApplyFlags(std::uint16_t flags);  // ErrUnexpectedFlag on a FIN the state forbids
  void AddSendWindow(std::uint32_t n);

  // Called by the session.
  void ForceClose();
  void WakeAll();
  void Settle();
  bool HoldsSlot() const { return holds_slot_; }
  void SetHoldsSlot(bool v) { holds_slot_ = v; }
  Notify& Settled() { return settled_; }

  // Receive side, driven by the receive task (see SessionImpl::readPayload).
  std::uint32_t recv_window_ = kInitialWindow;
  std::uint32_t recv_inflight_ = 0;  // payload bytes announced and not yet in the buffer
  RingBuffer recv_buf_;
  Notify readable_;
  // A Read waiting on an empty buffer lends its own: the receive task may
  // copy payload straight into it, skipping the ring, but only with no
  // suspension in between, as the reader may give up at any suspension.
  struct DirectRead {
    std::span<std::uint8_t> buf;
    std::size_t n = 0;
  };
  DirectRead* direct_ = nullptr;

 private:
  void apply(const Transition& t);
  void forget();
  void startCloseTimer();
  void stopCloseTimer();
  void onCloseTimeout();
  static asio::awaitable<void> sendRstAfterWrite(std::shared_ptr<StreamImpl> self);

  std::weak_ptr<SessionImpl> session_;
  std::uint32_t id_;
  std::uint32_t max_window_;
  std::uint32_t send_window_ = kInitialWindow;
  StreamState state_;
  bool holds_slot_ = false;
  TimePoint read_deadline_{};
  TimePoint write_deadline_{};
  Notify writable_;
  Notify settled_;
  WaitLock write_lock_;
  WaitLock update_lock_;
  std::shared_ptr<SendOp> data_op_;
  std::shared_ptr<SendOp> update_op_;
  std::unique_ptr<asio::steady_timer> close_timer_;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<ByteStream> conn, Config cfg, Role role, asio::any_io_executor ex);

  void Start();
  asio::awaitable<Result<std::shared_ptr<Stream>>> Open();
  asio::awaitable<Result<std::shared_ptr<Stream>>> Accept();
  asio::awaitable<void> Close();

  bool IsShutdown() const { return shutdown_; }
  Error ShutdownError() const { return shutdown_ ? shutdown_err_ : Error(); }
  std::size_t NumStreams() const { return streams_.size(); }
  const Config& Cfg() const { return cfg_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Hands the frame to the send task and waits until it is written; one
  // connection-write-timeout covers both. `op` is reused when free.
  asio::awaitable<Error> ConfirmedSend(std::shared_ptr<SendOp>& op, const Header& h,
                                       std::span<const std::uint8_t> payload = {});
  // Only hands the header-only frame over, within the write time-out.
  asio::awaitable<Error> QueuedSend(const Header& h);

  // Called by streams.
  void Forget(StreamImpl* s);
  void ReleaseSlot(StreamImpl* s);
  // Records the first cause and closes the session from a task of its own.
  void Fail(const Error& err);
  void Log(std::string_view line) const { cfg_.log_output(line); }

 private:
  struct QueueEntry {
    HeaderBytes hdr{};
    std::shared_ptr<SendOp> op;
  };

  static asio::awaitable<void> receiveLoop(std::shared_ptr<SessionImpl> self);
  static asio::awaitable<void> sendLoop(std::shared_ptr<SessionImpl> self);
  static asio::awaitable<void> keepAlive(std::shared_ptr<SessionImpl> self);
  static asio::awaitable<void> openWatcher(std::shared_ptr<SessionImpl> self, std::shared_ptr<StreamImpl> s);
  static asio::awaitable<void> closeTask(std::shared_ptr<SessionImpl> self);
  static asio::awaitable<void> pingReply(std::shared_ptr<SessionImpl> self, std::uint32_t value);

  // Receive side (receive.cpp).
  asio::awaitable<Error> receiveFrames();
  std::size_t takeBuffered(std::span<std::uint8_t> dst);
  asio::awaitable<Error> readExact(std::span<std::uint8_t> dst);
  asio::awaitable<Error> discard(std::size_t n);
  asio::awaitable<Error> handleStreamFrame(const Header& h);
  asio::awaitable<Error> incomingStream(std::uint32_t id);
  asio::awaitable<Error> readPayload(StreamImpl& s, std::uint32_t len);
  std::size_t deliverDirect(StreamImpl& s);
  void handlePing(const Header& h);
  Error handleGoAway(const Header& h);
  asio::awaitable<Error> protocolError(const Error& err);

  asio::awaitable<Error> confirmedSend(SendOp& op, const Header& h);
  bool tryEnqueue(const Header& h, std::shared_ptr<SendOp> op);
  void wakeEveryone();
  // Confirmed sends share one timer: they all wait the same time-out, so
  // their deadlines come in order and the timer only follows the oldest.
  void watchSend(SendOp& op);
  void unwatchSend(SendOp& op);
  void armSendTimer();
  void onSendTimer();

  asio::any_io_executor ex_;
  std::shared_ptr<ByteStream> conn_;
  Config cfg_;
  std::uint32_t next_id_;

  std::unordered_map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  int slots_used_ = 0;
  WaitQueue slot_free_;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  WaitQueue accept_ready_;
  bool remote_go_away_ = false;

  std::array<QueueEntry, kSendQueueSize> queue_;
  std::size_t q_head_ = 0;
  std::size_t q_size_ = 0;
  Notify send_ready_;
  WaitQueue send_space_;
  std::shared_ptr<SendOp> in_flight_;
  std::vector<std::uint8_t> send_payload_;
  SendOp* sends_head_ = nullptr;
  SendOp* sends_tail_ = nullptr;
  asio::steady_timer send_timer_;
  bool send_timer_armed_ = false;

  std::array<std::uint8_t, kReadBufferSize> rbuf_{};
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::uint32_t next_ping_ = 0;
  std::optional<std::uint32_t> ping_waiting_;
  bool ping_answered_ = false;
  Notify ping_reply_;
  std::shared_ptr<SendOp> ping_op_;
  int ping_replies_running_ = 0;

  bool shutdown_ = false;
  bool close_spawned_ = false;
  bool close_done_ = false;
  Error shutdown_err_;
  Notify shutdown_signal_;
  Notify close_finished_;
  bool recv_done_ = false;
  Notify recv_finished_;
  bool send_done_ = false;
  Notify send_finished_;
};

}  // namespace vt::mux
