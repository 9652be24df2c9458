// Runs one coroutine to completion on a fresh io_context for a test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace vt::test {

namespace asio = boost::asio;

// body(executor) returns asio::awaitable<T>; RunCo returns the T. A run that
// does not finish within `limit` fails the test instead of hanging it.
template <class F>
auto RunCo(F&& body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  using Aw = decltype(body(io.get_executor()));
  using T = typename Aw::value_type;
  std::exception_ptr ex;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
      ex = e;
      done = true;
    });
    io.run_for(limit);
    EXPECT_TRUE(done) << "coroutine did not finish";
    if (ex) std::rethrow_exception(ex);
  } else {
    std::optional<T> out;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e, T v) {
      ex = e;
      if (!e) out = std::move(v);
      done = true;
    });
    io.run_for(limit);
    EXPECT_TRUE(done) << "coroutine did not finish";
    if (ex) std::rethrow_exception(ex);
    if (!out) throw std::runtime_error("coroutine did not finish");
    return std::move(*out);
  }
}

}  // namespace vt::test
