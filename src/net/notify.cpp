#include "net/notify.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace vt {
namespace detail {

// Owns nothing but the list of parked waiters of one execution context. A
// parked frame is only reachable through its handler, so at shutdown the
// handlers are destroyed here, as the timer service would destroy its own.
class ParkService : public asio::execution_context::service {
 public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;

  explicit ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void Add(Parked& p) {
    p.sprev = nullptr;
    p.snext = head_;
    if (head_) head_->sprev = &p;
    head_ = &p;
    p.in_service = true;
  }
  void Remove(Parked& p) {
    if (!p.in_service) return;
    (p.sprev ? p.sprev->snext : head_) = p.snext;
    if (p.snext) p.snext->sprev = p.sprev;
    p.sprev = p.snext = nullptr;
    p.in_service = false;
  }

  // Woken waiters resume in the order they were woken, from one posted
  // drain rather than a post each: a chain of wake-ups (a frame passing
  // from writer to send task to peer to reader) then costs one pass of the
  // event loop, not one reactor poll per hop. A bounded batch keeps I/O
  // and timers from waiting behind a long chain.
  void MakeReady(Parked& p) {
    p.ready = true;
    p.rnext = nullptr;
    (ready_tail_ ? ready_tail_->rnext : ready_head_) = &p;
    ready_tail_ = &p;
    postDrain();
  }

 private:
  static constexpr int kBatch = 64;

  void postDrain() {
    if (drain_posted_ || !ready_head_) return;
    drain_posted_ = true;
    asio::post(ready_head_->handler->get_executor(), [this] { Drain(); });
  }

  void Drain() {
    drain_posted_ = false;
    // Also when a resumed task throws out of the loop: the rest still run.
    struct Again {
      ParkService& s;
      ~Again() { s.postDrain(); }
    } again{*this};
    for (int i = 0; i < kBatch && ready_head_; ++i) {
      Parked& p = *ready_head_;
      ready_head_ = p.rnext;
      if (!ready_head_) ready_tail_ = nullptr;
      p.rnext = nullptr;
      p.ready = false;
      Remove(p);
      bool result = p.result;
      WaitHandler h = std::move(*p.handler);
      p.handler.reset();
      // Destroys the node: nothing of it is used after this.
      std::move(h)(result);
    }
  }

  void shutdown() override {
    std::vector<WaitHandler> handlers;
    // Ready nodes are still in the list below, which frees them.
    ready_head_ = ready_tail_ = nullptr;
    while (head_) {
      Parked& p = *head_;
      // Every Notify a node is still linked to is alive now (a Notify
      // unlinks its nodes when it goes); later the frames, and with them
      // nodes and Notify objects, go in any order.
      p.UnlinkOwner();
      Remove(p);
      if (p.handler) {
        handlers.push_back(std::move(*p.handler));
        p.handler.reset();
      }
    }
    handlers.clear();
  }

  Parked* head_ = nullptr;
  Parked* ready_head_ = nullptr;
  Parked* ready_tail_ = nullptr;
  bool drain_posted_ = false;
};

// A ready node is never destroyed while queued: its frame is owned by its
// handler, which only Drain and shutdown release.
Parked::~Parked() {
  svc.Remove(*this);
  UnlinkOwner();
}

void Parked::Park(WaitHandler h) {
  handler.emplace(std::move(h));
  svc.Add(*this);
}

void Parked::Link(Notify& n) {
  owner = &n;
  prev = n.tail_;
  next = nullptr;
  (n.tail_ ? n.tail_->next : n.head_) = this;
  n.tail_ = this;
}

void Parked::UnlinkOwner() {
  if (!owner) return;
  (prev ? prev->next : owner->head_) = next;
  (next ? next->prev : owner->tail_) = prev;
  prev = next = nullptr;
  owner = nullptr;
}

void Parked::Wake(bool r) {
  UnlinkOwner();
  if (!handler || ready) return;
  result = r;
  svc.MakeReady(*this);
}

}  // namespace detail

Notify::~Notify() {
  // Waiters left behind stay parked until their context shuts down.
  while (head_) head_->UnlinkOwner();
}

void Notify::Set() {
  if (!head_) {
    pending_ = true;
    return;
  }
  while (head_) head_->Wake(true);
}

detail::ParkService& Notify::service() {
  if (!svc_) svc_ = &asio::use_service<detail::ParkService>(asio::query(ex_, asio::execution::context));
  return *svc_;
}

Notify::WaitOp::~WaitOp() {
  if (cell_) *cell_ = nullptr;
}

namespace {
// Waits completed inline and still on the stack of this thread.
thread_local int t_inline_depth = 0;
constexpr int kMaxInlineDepth = 16;
}  // namespace

// Runs once the awaiting coroutine has suspended.
void Notify::WaitOp::start(detail::WaitHandler h) {
  // A pending wake-up or a passed deadline completes at once, resuming the
  // coroutine from here rather than after a trip through the event loop
  // (which may cost a reactor poll). Each such completion nests on the
  // stack until the coroutine really suspends; past a few levels it goes
  // through the ready queue instead.
  std::optional<bool> now;
  if (n_.pending_) {
    n_.pending_ = false;
    now = true;
  } else if (deadline_ != TimePoint::max() && deadline_ <= Clock::now()) {
    now = false;
  }
  if (now) {
    if (t_inline_depth < kMaxInlineDepth) {
      struct Depth {
        Depth() { ++t_inline_depth; }
        ~Depth() { --t_inline_depth; }
      } depth;
      // Destroys this operation: nothing of it is used after this.
      std::move(h)(*now);
      return;
    }
    node_.Park(std::move(h));
    node_.Wake(*now);
    return;
  }
  node_.Park(std::move(h));
  // A cancelled wait (e.g. the losing side of `a || b`) resumes as if
  // woken; the caller's next wait then sees the cancellation.
  auto slot = asio::get_associated_cancellation_slot(*node_.handler);
  if (slot.is_connected()) slot.assign([node = &node_](asio::cancellation_type) { node->Wake(true); });
  node_.Link(n_);
  if (deadline_ != TimePoint::max()) {
    cell_ = std::make_shared<detail::Parked*>(&node_);
    timer_.emplace(n_.ex_, deadline_);
    timer_->async_wait([cell = cell_](boost::system::error_code ec) {
      if (!ec && *cell) (*cell)->Wake(false);
    });
  }
}

}  // namespace vt
