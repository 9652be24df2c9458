// Coroutine frames of every asio::awaitable on our executor come from a
// per-thread pool of size classes instead of Asio's own recycling cache.
//
// Asio keeps a handful of freed frames per thread and hands one out only to
// a frame no larger, first fit: with many streams in flight, frames of
// different sizes take each other's blocks, and every miss is a malloc on
// the data path. The pool keeps a free list per 64-byte class, so a freed
// frame always serves the next frame of its class. What it keeps is capped
// (kMaxRetained per thread); beyond that, and for large frames, it is the
// global allocator as usual.
//
// Every target includes it first, through the precompiled header, so that
// every coroutine of the program gets the same promise type. The sanitizer
// build turns pooling off: there each frame is its own block again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <coroutine>
#include <cstddef>

namespace vt::detail {

struct FramePool {
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kMaxFrame = 2048;
  static constexpr std::size_t kMaxRetained = std::size_t{1} << 20;  // bytes per thread

  static void* Allocate(std::size_t size);
  static void Free(void* p, std::size_t size) noexcept;
  // Bytes held in free lists by the calling thread.
  static std::size_t Retained() noexcept;
  // False in the sanitizer build, where every frame is its own block.
  static bool Pooling() noexcept;
};

// Asio's frame with the allocation functions replaced; adds no state, so the
// frame layout Asio relies on (handle from promise) is unchanged.
template <typename T>
class PooledFrame : public boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor> {
  using Base = boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>;

 public:
  static void* operator new(std::size_t size) { return FramePool::Allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { FramePool::Free(p, size); }

  using Base::await_transform;

  // An awaitable takes the handle of Asio's own frame type when it
  // suspends: handed the same promise under that type.
  template <typename U>
  auto await_transform(boost::asio::awaitable<U, boost::asio::any_io_executor> a) const {
    struct Awaiter {
      boost::asio::awaitable<U, boost::asio::any_io_executor> a;
      bool await_ready() const noexcept { return a.await_ready(); }
      void await_suspend(std::coroutine_handle<PooledFrame> h) {
        a.await_suspend(std::coroutine_handle<Base>::from_promise(h.promise()));
      }
      U await_resume() { return a.await_resume(); }
    };
    return Awaiter{Base::await_transform(std::move(a))};
  }
};

}  // namespace vt::detail

template <typename T, typename... Args>
struct std::coroutine_traits<boost::asio::awaitable<T, boost::asio::any_io_executor>, Args...> {
  using promise_type = vt::detail::PooledFrame<T>;
  static_assert(sizeof(promise_type) == sizeof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>));
  static_assert(alignof(promise_type) == alignof(boost::asio::detail::awaitable_frame<T, boost::asio::any_io_executor>));
};
