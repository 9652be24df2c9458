#include "net/notify.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

void Notify::Set() {
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  for (auto* t : waiters_) t->cancel();
}

asio::awaitable<bool> Notify::Wait(TimePoint deadline) {
  if (pending_) {
    pending_ = false;
    co_return true;
  }
  if (deadline != TimePoint::max() && deadline <= Clock::now()) co_return false;
  asio::steady_timer t(ex_, deadline);
  waiters_.push_back(&t);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &t));
  // Cancelled by Set() means woken; expiry means the deadline passed.
  co_return ec == asio::error::operation_aborted;
}

}  // namespace vt
