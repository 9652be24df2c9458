// A wake-up signal for coroutines on one executor. Set() never blocks: it
// wakes every current waiter, or leaves one pending wake-up when nobody
// waits. A waiter always re-checks its condition after waking.
// Not thread-safe: all users share one executor (one strand).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "net/time.h"

namespace vt {

namespace asio = boost::asio;

class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void Set();
  // Waits for Set() (or consumes a pending one). Returns false when the
  // deadline passed first; TimePoint::max() means no deadline.
  asio::awaitable<bool> Wait(TimePoint deadline = TimePoint::max());
  bool HasWaiters() const { return !waiters_.empty(); }

 private:
  asio::any_io_executor ex_;
  std::vector<asio::steady_timer*> waiters_;
  bool pending_ = false;
};

}  // namespace vt
