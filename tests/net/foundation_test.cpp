// The shared foundation: cancellation contexts, wake-up signals and the
// in-memory pipe every other layer's tests stand on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "net/context.h"
#include "net/notify.h"
#include "net/pipe.h"
#include "net/run_co.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> Yield(asio::any_io_executor ex, int times = 1) {
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Context, CancelReachesEveryDescendantOnce) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto root = Context::Background(ex);
    auto child = Context::WithCancel(root);
    auto grandchild = Context::WithTimeout(child, 1h);
    auto sibling = Context::WithCancel(root);
    int calls = 0;
    grandchild->OnDone([&] { ++calls; });
    child->OnDone([&] { ++calls; });

    // A child's end stays below it.
    sibling->Cancel();
    EXPECT_TRUE(sibling->Done());
    EXPECT_FALSE(root->Done());
    EXPECT_FALSE(child->Done());

    root->Cancel();
    root->Cancel();
    for (auto* c : {root.get(), child.get(), grandchild.get()}) {
      EXPECT_TRUE(c->Done());
      EXPECT_EQ(c->Err(), ContextCanceled());
    }
    EXPECT_EQ(calls, 2);
    // A waiter on an ended context returns at once.
    co_await grandchild->Wait();
    // A child of an ended context is born ended, with the parent's error.
    auto late = Context::WithTimeout(root, 1h);
    EXPECT_EQ(late->Err(), ContextCanceled());
  });
}

TEST(Context, DeadlineEndsOnlyTheChild) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto root = Context::Background(ex);
    auto child = Context::WithTimeout(root, 30ms);
    auto grandchild = Context::WithCancel(child);
    auto start = Clock::now();
    co_await grandchild->Wait();
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_EQ(child->Err(), DeadlineExceeded());
    EXPECT_TRUE(child->Err().Timeout());
    EXPECT_EQ(grandchild->Err(), DeadlineExceeded());
    EXPECT_FALSE(root->Done());
    // A child dropped before its parent ends leaves no dangling hook.
    { auto gone = Context::WithCancel(root); }
    root->Cancel();
    EXPECT_EQ(root->Err(), ContextCanceled());
  });
}

TEST(Notify, PendingWakeAndDeadline) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify n(ex);
    // A Set with nobody waiting is kept for exactly one Wait.
    n.Set();
    bool first = co_await n.Wait(Clock::now() + 1h);
    EXPECT_TRUE(first);
    bool second = co_await n.Wait(Clock::now() + 20ms);
    EXPECT_FALSE(second);
    // Both complete without a pass of the event loop: a handler posted
    // before them has not run yet. (Resumed by a post, not by the queue of
    // woken waiters, which would resume a re-queued waiter in its batch.)
    co_await Yield(ex);
    bool posted_ran = false;
    asio::post(ex, [&] { posted_ran = true; });
    n.Set();
    EXPECT_TRUE(co_await n.Wait());
    EXPECT_FALSE(co_await n.Wait(Clock::now() - 1s));
    EXPECT_FALSE(posted_ran);
    // A long run of such waits does not pile up on the stack.
    for (int i = 0; i < 200000; ++i) {
      n.Set();
      co_await n.Wait();
    }
    co_await Yield(ex);
    EXPECT_TRUE(posted_ran);
    // Set wakes every current waiter.
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
      if (co_await n.Wait(Clock::now() + 1h)) ++woken;
    };
    asio::co_spawn(ex, waiter(), asio::detached);
    asio::co_spawn(ex, waiter(), asio::detached);
    co_await Yield(ex, 3);
    EXPECT_TRUE(n.HasWaiters());
    n.Set();
    co_await Yield(ex, 3);
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(n.HasWaiters());
  });
}

// The ways a wait ends besides Set: the losing side of `a || b` is
// cancelled, and a context torn down with waiters still parked frees their
// frames (the sanitizer build reports a leak otherwise).
TEST(Notify, CancelledAndAbandonedWaits) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    Notify n(ex);
    asio::steady_timer t(ex, Clock::now() + 10ms);
    auto start = Clock::now();
    auto wait = [&]() -> asio::awaitable<bool> { co_return co_await n.Wait(); };
    auto r = co_await (wait() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(n.HasWaiters());
    // A Set left pending is consumed by the next wait.
    n.Set();
    EXPECT_TRUE(co_await n.Wait());
  });

  auto owned = std::make_shared<int>(7);
  {
    asio::io_context io;
    auto n = std::make_shared<Notify>(io.get_executor());
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [n, owned]() -> asio::awaitable<void> { co_await n->Wait(); }, asio::detached);
    }
    asio::co_spawn(io, [n, owned]() -> asio::awaitable<void> { co_await n->Wait(Clock::now() + 1h); },
                   asio::detached);
    io.run_for(20ms);
    EXPECT_TRUE(n->HasWaiters());
    EXPECT_EQ(owned.use_count(), 5);
  }
  EXPECT_EQ(owned.use_count(), 1) << "frames of parked waiters were not freed";
}

// Woken waiters resume in the order they were woken, a chain of wake-ups
// does not keep other work of the loop (here a posted handler) waiting for
// long, and waiters woken but not yet resumed when the context goes are
// freed with it.
TEST(Notify, WakeOrderFairnessAndTeardown) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify s0(ex), s1(ex), s2(ex);
    Notify* signals[] = {&s0, &s1, &s2};
    std::string order;
    for (int i : {2, 0, 1}) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        co_await signals[i]->Wait();
        order += static_cast<char>('a' + i);
      }, asio::detached);
    }
    co_await Yield(ex, 3);
    s1.Set();
    s2.Set();
    s0.Set();
    co_await Yield(ex, 3);
    EXPECT_EQ(order, "bca");

    // Two tasks hand a wake-up back and forth; a handler posted meanwhile
    // must run within a few batches of hops, not after the chain ends.
    Notify ping(ex), pong(ex);
    int hops = 0, hops_when_posted_ran = -1;
    constexpr int kLimit = 100000;
    auto player = [&](Notify& mine, Notify& other) -> asio::awaitable<void> {
      while (hops < kLimit) {
        co_await mine.Wait();
        ++hops;
        other.Set();
      }
      other.Set();
    };
    asio::co_spawn(ex, player(ping, pong), asio::detached);
    asio::co_spawn(ex, player(pong, ping), asio::detached);
    co_await Yield(ex, 2);
    ping.Set();
    co_await Yield(ex);
    asio::post(ex, [&] { hops_when_posted_ran = hops; });
    while (hops < kLimit) co_await Yield(ex);
    EXPECT_GE(hops_when_posted_ran, 0);
    EXPECT_LT(hops_when_posted_ran, 1000);
  });

  auto owned = std::make_shared<int>(7);
  {
    asio::io_context io;
    Notify n(io.get_executor());
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io, [&n, owned]() -> asio::awaitable<void> { co_await n.Wait(); }, asio::detached);
    }
    io.poll();
    n.Set();  // both woken, neither resumed before the context goes
    EXPECT_EQ(owned.use_count(), 3);
  }
  EXPECT_EQ(owned.use_count(), 1) << "frames of woken waiters were not freed";
}

// A writer waits for room: no more than `capacity` bytes are in flight, and
// the write returns only when every byte has gone in, in order.
TEST(Pipe, CapacityBackPressure) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakePipe(ex, PipeOptions{.capacity = 4});
    bool written = false;
    auto writer = [&, a = a]() -> asio::awaitable<void> {
      auto w = co_await a->Write(Bytes("0123456789"));
      EXPECT_FALSE(w.err);
      EXPECT_EQ(w.n, 10u);
      written = true;
    };
    asio::co_spawn(ex, writer(), asio::detached);
    co_await Yield(ex, 5);
    EXPECT_FALSE(written);
    EXPECT_EQ(a->BytesWritten(), 4u);

    std::string got;
    std::uint8_t buf[3];
    while (got.size() < 10) {
      auto r = co_await b->ReadSome(buf);
      EXPECT_FALSE(r.err);
      if (r.err) break;
      EXPECT_LE(a->BytesWritten() - got.size(), 4u);
      got.append(reinterpret_cast<char*>(buf), r.n);
      co_await Yield(ex, 2);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_TRUE(written);
    EXPECT_EQ(a->WriteCalls(), 1u);
  });
}

TEST(Pipe, CloseSemantics) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakePipe(ex);
    std::uint8_t buf[8];

    // A read waiting on b is woken by a's Close and sees the end.
    IoResult waited;
    bool done = false;
    auto reader = [&, b = b]() -> asio::awaitable<void> {
      waited = co_await b->ReadSome(buf);
      done = true;
    };
    co_await a->Write(Bytes("abc"));
    auto first = co_await b->ReadSome(buf);
    EXPECT_EQ(first.n, 3u);
    asio::co_spawn(ex, reader(), asio::detached);
    co_await Yield(ex, 2);
    EXPECT_FALSE(done);
    co_await a->Close();
    co_await Yield(ex, 2);
    EXPECT_TRUE(done);
    EXPECT_EQ(waited.err, Eof());

    // The survivor cannot write to a closed peer; the closed end can do
    // nothing; Close twice is harmless.
    auto w = co_await b->Write(Bytes("x"));
    EXPECT_EQ(w.err, ErrClosedPipe());
    auto ra = co_await a->ReadSome(buf);
    EXPECT_EQ(ra.err, ErrClosedPipe());
    auto wa = co_await a->Write(Bytes("x"));
    EXPECT_EQ(wa.err, ErrClosedPipe());
    co_await a->Close();
    EXPECT_TRUE(a->Closed());
    EXPECT_FALSE(b->Closed());
  });
}

TEST(Pipe, BufferedBytesOutliveTheWritersClose) {
  test::RunCo([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = MakePipe(ex, PipeOptions{.one_byte_reads = true});
    co_await a->Write(Bytes("xy"));
    co_await a->Close();
    std::uint8_t buf[8];
    std::string got;
    IoResult r;
    for (;;) {
      r = co_await b->ReadSome(buf);
      if (r.err) break;
      EXPECT_EQ(r.n, 1u);
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(got, "xy");
    EXPECT_EQ(r.err, Eof());
  });
}

}  // namespace
}  // namespace vt
