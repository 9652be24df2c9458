#include "net/notify.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace vt {
namespace detail {

// The handler that resumes a parked coroutine: it owns the coroutine's
// frames, the waiter node included.
using ParkHandler = asio::detail::awaitable_handler<asio::any_io_executor>;

class ParkService;

// A parked waiter; lives in the frame of the waiting coroutine.
struct Parked {
  explicit Parked(ParkService& s) : svc(s) {}
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  ~Parked();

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
  std::optional<ParkHandler> handler;
  bool result = false;
};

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
    asio::post(asio::get_associated_executor(*ready_head_->handler), [this] { Drain(); });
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
      ParkHandler h = std::move(*p.handler);
      p.handler.reset();
      // May destroy the node: nothing of it is used after this.
      std::move(h)();
    }
  }

  void shutdown() override {
    std::vector<ParkHandler> handlers;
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

namespace {
// Parks the calling coroutine on `n` until `node` is woken.
auto parkOn(Notify& n, detail::Parked& node) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&n, &node](auto handler) {
        static_assert(std::is_same_v<decltype(handler), detail::ParkHandler>);
        // A cancelled wait (e.g. the losing side of `a || b`) resumes as if
        // woken; the caller's next wait then sees the cancellation.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([&node](asio::cancellation_type) { node.Wake(true); });
        node.handler.emplace(std::move(handler));
        node.Link(n);
        node.svc.Add(node);
      },
      asio::use_awaitable);
}
}  // namespace

detail::ParkService& Notify::service() {
  if (!svc_) svc_ = &asio::use_service<detail::ParkService>(asio::query(ex_, asio::execution::context));
  return *svc_;
}

// The wait without a deadline keeps its frame small: Asio recycles
// coroutine frames only into blocks at least as large, and this one is
// taken for nearly every wake-up on the data path.
asio::awaitable<bool> Notify::Wait(TimePoint deadline) {
  if (pending_) {
    pending_ = false;
    co_return true;
  }
  if (deadline != TimePoint::max()) co_return co_await waitUntil(deadline);
  detail::Parked node(service());
  co_await parkOn(*this, node);
  co_return node.result;
}

asio::awaitable<bool> Notify::waitUntil(TimePoint deadline) {
  if (deadline <= Clock::now()) co_return false;
  detail::Parked node(service());
  // The expiry may already be queued when a Set() resumes us first, so the
  // timer reaches the node only through a cell cleared on the way out.
  auto cell = std::make_shared<detail::Parked*>(&node);
  asio::steady_timer timer(ex_, deadline);
  timer.async_wait([cell](boost::system::error_code ec) {
    if (!ec && *cell) (*cell)->Wake(false);
  });
  co_await parkOn(*this, node);
  *cell = nullptr;
  timer.cancel();
  co_return node.result;
}

}  // namespace vt
