// A wake-up signal for coroutines on one executor. Set() never blocks: it
// wakes every current waiter, or leaves one pending wake-up when nobody
// waits. A waiter always re-checks its condition after waking.
// Not thread-safe: all users share one executor (one strand).
//
// Waiters are parked as plain completion handlers, not timers: waking one
// queues it on its execution context's ready list, which one posted
// handler drains in wake-up order, with no reactor lock and no timer
// queue. The list is per context, so a context's users all run on one
// thread. Only a wait with a deadline also starts a timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/time.h"

namespace vt {

namespace asio = boost::asio;

namespace detail {
struct Parked;
class ParkService;
}

class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void Set();
  // Waits for Set() (or consumes a pending one). Returns false when the
  // deadline passed first; TimePoint::max() means no deadline.
  asio::awaitable<bool> Wait(TimePoint deadline = TimePoint::max());
  bool HasWaiters() const { return head_ != nullptr; }

 private:
  friend struct detail::Parked;
  detail::ParkService& service();
  asio::awaitable<bool> waitUntil(TimePoint deadline);

  asio::any_io_executor ex_;
  detail::ParkService* svc_ = nullptr;  // found at the first wait
  detail::Parked* head_ = nullptr;
  detail::Parked* tail_ = nullptr;
  bool pending_ = false;
};

}  // namespace vt
