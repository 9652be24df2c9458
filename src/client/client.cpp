/*
 * Run is the reconnect supervisor: it repeats connection attempts until the context ends or an
 * attempt returns a FatalError. Between attempts it waits for a jittered delay that doubles each
 * time. It announces each wait through OnEvent before sleeping on a timer that cancellation cuts
 * short.
 */
#include "client/client.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::client {

Error NewFatalError(std::string code, std::string message) {
  return Error(std::make_shared<FatalError>(std::move(code), std::move(message)));
}

Client::Client(Config cfg, Settings settings)
    : cfg_(std::move(cfg)), settings_(std::move(settings)), rng_(std::random_device{}()) {}

std::unique_ptr<Client> New(Config cfg, Settings settings) {
  return std::make_unique<Client>(std::move(cfg), std::move(settings));
}

void Client::emit(const Event& ev) {
  if (cfg_.OnEvent) cfg_.OnEvent(ev);
}

asio::awaitable<Error> Client::Run(ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  Duration base = settings_.base_delay;
  for (;;) {
    auto start = settings_.now();
    Error err;
    if (settings_.attempt) {
      err = co_await settings_.attempt(ctx);
    } else {
      err = co_await RunOnce(ctx);
    }
    auto took = settings_.now() - start;

    // Cancellation wins over a final error that arrives with it.
    if (ctx->Done()) co_return ctx->Err();
    if (err.As<FatalError>()) co_return err;

    // An attempt that ran longer than reset_after counts as a lasting connection, so the backoff
    // restarts from base_delay.
    if (took > settings_.reset_after) base = settings_.base_delay;
    // The wait is half the base plus a random amount from 0 up to that half, so with a 1s base it
    // falls between 0.5s and 1s.
    std::int64_t half = base.count() / 2;
    std::int64_t jitter = settings_.uniform ? settings_.uniform(0, half)
                                            : std::uniform_int_distribution<std::int64_t>(0, half)(rng_);
    Duration wait(half + jitter);

    Event ev;
    ev.Kind = "reconnecting";
    ev.Wait = wait;
    ev.Err = err;
    emit(ev);
    // Checked again after emit, because ctx may have ended while the callback ran.
    if (ctx->Done()) co_return ctx->Err();

    asio::steady_timer timer(ex, wait);
    // The hook cancels the timer when ctx ends so the wait returns early; it refers to the local
    // timer, so it must be removed before the timer goes out of scope.
    auto hook = ctx->OnDone([&timer] { timer.cancel(); });
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ctx->RemoveOnDone(hook);
    if (ctx->Done()) co_return ctx->Err();

    // The base doubles up to max_delay: 1s, 2s, 4s and so on up to 30s with the defaults.
    base = std::min(base * 2, Duration(settings_.max_delay));
  }
}

}  // namespace vt::client
