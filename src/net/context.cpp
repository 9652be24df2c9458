/*
 * A Context ends once: End records the first error, stops the deadline timer, drops its hook on
 * the parent, runs the callbacks and sets done_. WithCancel hooks the parent so that the child
 * ends with the parent's error, and WithTimeout adds a timer that ends it with DeadlineExceeded.
 */
#include "net/context.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

namespace {
struct DeadlineError : ErrorBase {
  DeadlineError() : ErrorBase("context deadline exceeded") {}
  // Lets callers recognise a deadline through Error::Timeout as well as by identity.
  bool Timeout() const override { return true; }
};
}  // namespace

const Error& ContextCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e(std::make_shared<DeadlineError>());
  return e;
}

Context::Context(asio::any_io_executor ex) : ex_(ex), done_(ex) {}

Context::~Context() {
  // Removes this child's callback from a parent that outlives it.
  if (auto p = parent_.lock()) p->RemoveOnDone(parent_hook_);
}

ContextPtr Context::Background(asio::any_io_executor ex) {
  return ContextPtr(new Context(std::move(ex)));
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto c = ContextPtr(new Context(parent->ex_));
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  // If the parent has already ended, OnDone runs this at once and returns 0, so the child starts
  // ended with the parent's error.
  c->parent_hook_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) child->End(parent_raw->Err());
  });
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration d) {
  auto c = WithCancel(parent);
  if (c->Done()) return c;
  c->timer_ = std::make_unique<asio::steady_timer>(c->ex_, d);
  std::weak_ptr<Context> weak = c;
  c->timer_->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto child = weak.lock()) child->End(DeadlineExceeded());
  });
  return c;
}

void Context::End(const Error& err) {
  // The first error wins; an empty error becomes ContextCanceled.
  if (err_) return;
  err_ = err ? err : ContextCanceled();
  if (timer_) timer_->cancel();
  if (auto p = parent_.lock()) p->RemoveOnDone(parent_hook_);
  parent_hook_ = 0;
  // The callbacks are run from a moved-out copy, so one that adds or removes callbacks does not
  // change the map being iterated.
  auto cbs = std::move(callbacks_);
  callbacks_.clear();
  // Keep this context alive while callbacks run, if it is owned.
  auto self = weak_from_this().lock();
  for (auto& [id, fn] : cbs) fn();
  done_.Set();
}

asio::awaitable<void> Context::Wait() {
  auto self = shared_from_this();
  while (!Done()) co_await done_.Wait();
  // Pass the wake-up on to any other waiter.
  done_.Set();
}

std::uint64_t Context::OnDone(std::function<void()> fn) {
  if (Done()) {
    fn();
    return 0;
  }
  // Ids start at 1, so the 0 returned for an inline call is never a live handle, and RemoveOnDone
  // ignores it.
  auto id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveOnDone(std::uint64_t id) {
  if (id) callbacks_.erase(id);
}

}  // namespace vt
