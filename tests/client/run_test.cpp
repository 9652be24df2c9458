// The reconnect supervisor under an injected clock, jitter and attempt. The
// durations are scaled to nanoseconds (1 s -> 1000 ns) so the waits are real
// timers that expire at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "client/client.h"

namespace vt::client {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// One scripted reply of the injected attempt; the harness plays the steps in order, one per call.
struct Step {
  nanoseconds took{0};   // advance of the injected clock during the attempt
  Error err;             // what the attempt returns
  bool cancel = false;   // cancel the context before returning
};

// The Settings and Config lambdas capture this pointer, so a Harness must outlive the Client built
// from it and must not be moved once settings() or config() has been called.
struct Harness {
  asio::io_context io;
  ContextPtr ctx = Context::Background(io.get_executor());
  TimePoint now{};
  std::vector<Step> script;
  std::size_t attempts = 0;
  std::vector<Event> events;
  std::vector<std::pair<std::int64_t, std::int64_t>> draws;
  // Lo and Hi make the jitter draw return its lower or upper bound. Default leaves
  // Settings::uniform unset, so the client's own draw runs, which the variation test needs.
  enum class Pick { Lo, Hi, Default } pick = Pick::Hi;

  // Scaled product settings: 1 s base, 30 s cap, 30 s reset -> ns.
  Settings settings(nanoseconds base = 1000ns, nanoseconds cap = 30000ns, nanoseconds reset = 30000ns) {
    Settings s;
    s.base_delay = base;
    s.max_delay = cap;
    s.reset_after = reset;
    s.now = [this] { return now; };
    if (pick != Pick::Default) {
      // Each draw is logged as its bounds before the pick. For base 1000 the tests expect bounds
      // (0, 500), giving a wait of 500 with Lo and 1000 with Hi: half the base plus the draw.
      s.uniform = [this](std::int64_t lo, std::int64_t hi) {
        draws.emplace_back(lo, hi);
        return pick == Pick::Lo ? lo : hi;
      };
    }
    s.attempt = [this](ContextPtr c) -> asio::awaitable<Error> {
      // Past the end of the script the attempt returns a fatal error that stops Run, so n steps
      // give n + 1 attempts and the message "script ended".
      Step st = attempts < script.size() ? script[attempts] : Step{0ns, NewFatalError("end", "script ended")};
      ++attempts;
      // The clock moves only here, by the attempt's duration, which is what the supervisor
      // compares with reset_after.
      now += st.took;
      if (st.cancel) c->Cancel();
      co_return st.err;
    };
    return s;
  }

  Config config(bool withHandler = true) {
    Config cfg;
    if (withHandler) cfg.OnEvent = [this](const Event& ev) { events.push_back(ev); };
    return cfg;
  }

  // io.run() returns once no work is left. If Run were still suspended at that point, done stays
  // false and the expectation fails instead of the test hanging.
  Error run(Client& c) {
    Error result;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await c.Run(ctx);
          done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(done);
    return result;
  }

  std::vector<std::int64_t> waits() const {
    std::vector<std::int64_t> w;
    for (auto& ev : events) w.push_back(ev.Wait.count());
    return w;
  }
};

Error fail() { return Error::New("connect: refused"); }

// Eight failures give eight waits. With Hi the base doubles from 1000 to 16000, then 32000 is
// capped to 30000. With Lo each wait is half of that, so the cap shows as 15000.
TEST(RunTest, BackoffDoublesToTheCapWithinJitterBounds) {
  struct Case {
    Harness::Pick pick;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {Harness::Pick::Lo, {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}},
      {Harness::Pick::Hi, {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
  };
  for (const auto& tc : cases) {
    Harness h;
    h.pick = tc.pick;
    // Ten nanoseconds per attempt stays far below the 30000 ns reset period, so the base never
    // resets.
    h.script.assign(8, Step{10ns, fail()});
    auto c = New(h.config(), h.settings());
    auto err = h.run(*c);
    EXPECT_EQ(err.Message(), "script ended");
    EXPECT_EQ(h.attempts, 9u);
    EXPECT_EQ(h.waits(), tc.want);
    // The jitter is drawn from 0..half of the base in use.
    ASSERT_EQ(h.draws.size(), 8u);
    for (std::size_t i = 0; i < h.draws.size(); ++i) {
      EXPECT_EQ(h.draws[i].first, 0);
      // The upper bound is half the base. With Lo that equals the wait (500 for base 1000); with
      // Hi it is half the wait.
      EXPECT_EQ(h.draws[i].second, tc.pick == Harness::Pick::Lo ? tc.want[i] : tc.want[i] / 2) << i;
    }
  }
}

// Base 3 truncates to a half of 1, so the draw is (0, 1) and the Hi wait is 1 + 1 = 2, below the
// base itself.
TEST(RunTest, HalfOfAnOddBaseTruncates) {
  Harness h;
  h.script.assign(1, Step{0ns, fail()});
  auto c = New(h.config(), h.settings(3ns, 30ns, 30ns));
  h.run(*c);
  ASSERT_EQ(h.draws.size(), 1u);
  EXPECT_EQ(h.draws[0].first, 0);
  EXPECT_EQ(h.draws[0].second, 1);
  EXPECT_EQ(h.waits(), std::vector<std::int64_t>{2});
}

TEST(RunTest, OnlyAnAttemptLongerThanTheResetPeriodResetsTheBase) {
  Harness h;
  h.script = {{10ns, fail()},    {10ns, fail()},    {10ns, fail()},
              {30000ns, fail()},  // exactly the period: base keeps growing
              {30001ns, fail()},  // one nanosecond more: back to the start
              {10ns, fail()}};
  auto c = New(h.config(), h.settings());
  h.run(*c);
  // Attempts 1 to 3 wait 1000, 2000 and 4000. The fourth, lasting exactly 30000 ns, still doubles
  // to 8000. The fifth lasts 30001 ns and resets to 1000, and the sixth doubles to 2000.
  EXPECT_EQ(h.waits(), (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 1000, 2000}));
}

TEST(RunTest, EventCarriesTheAttemptErrorUnchanged) {
  Harness h;
  Error e1 = Error::New("connection lost: EOF"), e2 = Error::Wrap("connect", Error::New("timeout"));
  h.script = {{0ns, e1}, {0ns, e2}};
  auto c = New(h.config(), h.settings());
  h.run(*c);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_TRUE(h.events[0].Err == e1);
  EXPECT_TRUE(h.events[1].Err == e2);
  for (const auto& ev : h.events) {
    EXPECT_EQ(ev.Kind, "reconnecting");
    EXPECT_EQ(ev.Name, "");
    EXPECT_EQ(ev.URL, "");
    EXPECT_EQ(ev.Status, 0);
    EXPECT_EQ(ev.Duration.count(), 0);
  }
}

// The fatal error is recognized even when wrapped two levels deep, and Run returns the wrapped
// error as given.
TEST(RunTest, FinalErrorEndsRunAndIsReturnedAsTheAttemptGaveIt) {
  Error fatal = NewFatalError("invalid_token", "the server rejected the token");
  const Error cases[] = {fatal, Error::Wrap("register", fatal),
                         Error::Wrap("connect", Error::Wrap("handshake", fatal))};
  for (const auto& attemptErr : cases) {
    Harness h;
    h.script = {{0ns, fail()}, {0ns, attemptErr}};
    auto c = New(h.config(), h.settings());
    auto err = h.run(*c);
    EXPECT_TRUE(err == attemptErr) << err.Message();
    EXPECT_EQ(h.attempts, 2u);
    EXPECT_EQ(h.events.size(), 1u);  // only for the first, retried failure
  }
}

TEST(RunTest, FatalErrorTextIsItsMessageAlone) {
  EXPECT_EQ(NewFatalError("name_reserved", "name is reserved").Message(), "name is reserved");
  EXPECT_EQ(NewFatalError("revoked", "").Message(), "");
  auto e = NewFatalError("closed_admin", "closed");
  ASSERT_NE(e.As<FatalError>(), nullptr);
  EXPECT_EQ(e.As<FatalError>()->Code, "closed_admin");
}

// The attempt both cancels and returns a fatal error; cancellation must be reported, with no
// event.
TEST(RunTest, CancellationDuringAnAttemptWinsOverAFinalError) {
  Harness h;
  h.script = {{0ns, NewFatalError("revoked", "token revoked"), true}};
  auto c = New(h.config(), h.settings());
  auto err = h.run(*c);
  EXPECT_TRUE(err == ContextCanceled());
  EXPECT_TRUE(h.events.empty());
}

// With a 10 s base the wait is a real 10 s timer on the same io_context. The 5 ms timer cancels
// the context, and the two-second bound proves the wait was cut short.
TEST(RunTest, CancellationDuringTheWaitReturnsAtOnce) {
  Harness h;
  h.script.assign(5, Step{0ns, fail()});
  // A wait of 10 s that a timer cuts short after 5 ms.
  auto c = New(h.config(), h.settings(10s, 30s, 30s));
  asio::steady_timer t(h.io, 5ms);
  t.async_wait([&](auto) { h.ctx->Cancel(); });
  auto start = Clock::now();
  auto err = h.run(*c);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(err == ContextCanceled());
  EXPECT_EQ(h.attempts, 1u);
  EXPECT_EQ(h.events.size(), 1u);
}

// The handler runs before the wait, so cancelling there must keep Run from sleeping 10 s or trying
// again.
TEST(RunTest, CancellationFromTheEventHandlerStopsBeforeAnotherAttempt) {
  Harness h;
  h.script.assign(5, Step{0ns, fail()});
  auto cfg = h.config(false);
  cfg.OnEvent = [&](const Event& ev) {
    h.events.push_back(ev);
    h.ctx->Cancel();
  };
  auto c = New(cfg, h.settings(10s, 30s, 30s));
  auto start = Clock::now();
  auto err = h.run(*c);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(err == ContextCanceled());
  EXPECT_EQ(h.attempts, 1u);
}

// The handler cancels the context, so the real 0.5 to 1 s timer never has to run out.
TEST(RunTest, ProductDurationsGiveAFirstWaitOfHalfASecondToOneSecond) {
  Settings defaults;
  EXPECT_EQ(defaults.base_delay, 1s);
  EXPECT_EQ(defaults.max_delay, 30s);
  EXPECT_EQ(defaults.reset_after, 30s);
  for (auto pick : {Harness::Pick::Lo, Harness::Pick::Hi}) {
    Harness h;
    h.pick = pick;
    h.script.assign(1, Step{0ns, fail()});
    auto s = h.settings(defaults.base_delay, defaults.max_delay, defaults.reset_after);
    auto cfg = h.config(false);
    cfg.OnEvent = [&](const Event& ev) {
      h.events.push_back(ev);
      h.ctx->Cancel();
    };
    auto c = New(cfg, s);
    h.run(*c);
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].Wait, pick == Harness::Pick::Lo ? nanoseconds(500ms) : nanoseconds(1s));
  }
}

// With the client's own jitter, each of the 200 waits must lie in [base/2, base] as the base
// doubles up to 30000, and the capped waits must not all be equal.
TEST(RunTest, DefaultJitterStaysWithinTheBoundsAndVaries) {
  Harness h;
  h.pick = Harness::Pick::Default;
  h.script.assign(200, Step{0ns, fail()});
  auto c = New(h.config(), h.settings());
  h.run(*c);
  ASSERT_EQ(h.events.size(), 200u);
  std::set<std::int64_t> capped;
  std::int64_t base = 1000;
  for (auto& ev : h.events) {
    EXPECT_GE(ev.Wait.count(), base / 2);
    EXPECT_LE(ev.Wait.count(), base);
    if (base == 30000) capped.insert(ev.Wait.count());
    base = std::min<std::int64_t>(base * 2, 30000);
  }
  EXPECT_GT(capped.size(), 1u);
}

// Without OnEvent the retries still run: three failures plus the fatal end make four attempts.
TEST(RunTest, WithoutAHandlerEventsAreDropped) {
  Harness h;
  h.script.assign(3, Step{0ns, fail()});
  auto c = New(h.config(false), h.settings());
  auto err = h.run(*c);
  EXPECT_EQ(err.Message(), "script ended");
  EXPECT_EQ(h.attempts, 4u);
}

// Later edits to cfg must not reach the client, which holds its own copy.
TEST(RunTest, NewCopiesTheConfigAndStartsUnregistered) {
  Config cfg;
  cfg.ServerURL = "https://example.test";
  cfg.Name = "demo";
  cfg.LocalAddr = "127.0.0.1:3000";
  auto c = New(cfg);
  cfg.Name = "changed";
  EXPECT_EQ(c->cfg().Name, "demo");
  EXPECT_EQ(c->cfg().LocalAddr, "127.0.0.1:3000");
  EXPECT_FALSE(c->registered());
}

}  // namespace
}  // namespace vt::client
