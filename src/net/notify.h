// A wake-up signal for coroutines on one executor. Set() never blocks: it
// wakes every current waiter, or leaves one pending wake-up when nobody
// waits. A waiter always re-checks its condition after waking.
// Not thread-safe: all users share one executor (one strand).
//
// Wait() is an asynchronous operation, not a coroutine: co_await on it
// makes no coroutine frame. The waiter's node lives in the operation
// object, which the awaiting frame keeps until the wait has returned, and
// the waiter is parked as its plain completion handler. Waking one queues
// it on its execution context's ready list, which one posted handler
// drains in wake-up order, with no reactor lock and no timer queue. The
// list is per context, so a context's users all run on one thread. Only a
// wait with a deadline also starts a timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <type_traits>

#include "net/time.h"

namespace vt {

namespace asio = boost::asio;

class Notify;

namespace detail {

class ParkService;

// The handler that resumes a coroutine parked by `co_await n.Wait()`: it
// owns the coroutine's frames, and so the node below.
using WaitHandler = asio::detail::awaitable_async_op_handler<void(bool), asio::any_io_executor>;

// A parked waiter.
struct Parked {
  explicit Parked(ParkService& s) : svc(s) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked();

  void Park(WaitHandler h);
  void Link(Notify& n);
  void UnlinkOwner();
  // Queues the coroutine's resumption with `r` as the wait's result.
  void Wake(bool r);

  ParkService& svc;
  Notify* owner = nullptr;
  Parked* prev = nullptr;
  Parked* next = nullptr;
  Parked* sprev = nullptr;  // every parked waiter of the context, so that
  Parked* snext = nullptr;  // shutdown can free the frames they own
  bool in_service = false;
  Parked* rnext = nullptr;  // in the service's ready queue
  bool ready = false;
  std::optional<WaitHandler> handler;
  bool result = false;
};

}  // namespace detail

class Notify {
 public:
  class WaitOp;

  explicit Notify(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void Set();
  // `co_await n.Wait(deadline)` waits for Set() (or consumes a pending
  // one) and yields false when the deadline passed first;
  // TimePoint::max() means no deadline. A pending wake-up or a deadline
  // already passed completes at once, without a pass of the event loop.
  WaitOp Wait(TimePoint deadline = TimePoint::max());
  bool HasWaiters() const { return head_ != nullptr; }

 private:
  friend struct detail::Parked;
  detail::ParkService& service();

  asio::any_io_executor ex_;
  detail::ParkService* svc_ = nullptr;  // found at the first wait
  detail::Parked* head_ = nullptr;
  detail::Parked* tail_ = nullptr;
  bool pending_ = false;
};

class Notify::WaitOp {
 public:
  WaitOp(Notify& n, TimePoint deadline) : n_(n), deadline_(deadline), node_(n.service()) {}
  // Lives where it was made: the node's address is in lists.
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;
  ~WaitOp();

  template <asio::completion_token_for<void(bool)> Token>
  auto operator()(Token&& token) && {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler) {
          static_assert(std::is_same_v<decltype(handler), detail::WaitHandler>,
                        "Notify::Wait is for co_await in an asio::awaitable");
          start(std::move(handler));
        },
        token);
  }

 private:
  void start(detail::WaitHandler h);

  Notify& n_;
  TimePoint deadline_;
  detail::Parked node_;
  // A deadline's timer reaches the node only through this cell, cleared on
  // the way out: its expiry may already be queued when a Set() wins.
  std::shared_ptr<detail::Parked*> cell_;
  std::optional<asio::steady_timer> timer_;
};

inline Notify::WaitOp Notify::Wait(TimePoint deadline) { return WaitOp(*this, deadline); }

}  // namespace vt
