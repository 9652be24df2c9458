// Cancellation context: cancelled once (by Cancel, its deadline or its
// parent), reports its error, notifies callbacks and waiters when it ends.
// Children end with their parent. All use is on one executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>

#include "net/error.h"
#include "net/notify.h"

namespace vt {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// "context canceled" and "context deadline exceeded" (the latter a time-out).
const Error& ContextCanceled();
const Error& DeadlineExceeded();

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr Background(asio::any_io_executor ex);
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration d);
  ~Context();

  // Ends the context with ContextCanceled(); later calls do nothing.
  void Cancel() { End(ContextCanceled()); }
  bool Done() const { return static_cast<bool>(err_); }
  // Empty while running.
  const Error& Err() const { return err_; }
  // Returns once the context has ended.
  asio::awaitable<void> Wait();
  // Calls fn once when the context ends (at once, inline, if it has).
  // Returns a handle for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(std::uint64_t id);
  const asio::any_io_executor& Executor() const { return ex_; }

 private:
  explicit Context(asio::any_io_executor ex);
  void End(const Error& err);

  asio::any_io_executor ex_;
  Error err_;
  Notify done_;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::weak_ptr<Context> parent_;
  std::uint64_t parent_hook_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace vt
