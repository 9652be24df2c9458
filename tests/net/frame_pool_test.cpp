// Coroutine frames come from per-thread free lists of 64-byte classes,
// except in the sanitizer build, where every frame must stay its own block
// (so use after free is caught): there the same calls must keep nothing.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "net/frame_pool.h"
#include "net/run_co.h"

namespace vt {
namespace {

namespace asio = boost::asio;
using detail::FramePool;

// A freed block serves the next request of its class, and only of its class.
TEST(FramePool, ReusesBlocksWithinAClass) {
  struct Case {
    std::size_t freed, asked;
    bool reused;
  };
  const Case cases[] = {
      {1, 64, true},       // 1..64 is one class
      {64, 65, false},     // 65 is the next
      {100, 128, true},    // 65..128
      {128, 40, false},    // smaller, but another class: never stolen
      {2048, 2000, true},  // the largest class
  };
  for (const auto& c : cases) {
    void* p = FramePool::Allocate(c.freed);
    FramePool::Free(p, c.freed);
    if (!FramePool::Pooling()) EXPECT_EQ(FramePool::Retained(), 0u) << c.freed;
    void* q = FramePool::Allocate(c.asked);
    if (FramePool::Pooling()) EXPECT_EQ(p == q, c.reused) << c.freed << " then " << c.asked;
    FramePool::Free(q, c.asked);
  }
  // Beyond the largest class: the global allocator, nothing kept.
  const std::size_t kept = FramePool::Retained();
  FramePool::Free(FramePool::Allocate(2049), 2049);
  EXPECT_EQ(FramePool::Retained(), kept);
}

// What a thread keeps is capped: a burst of frames freed at once goes back
// to the global allocator beyond the cap.
TEST(FramePool, RetentionIsCapped) {
  const std::size_t before = FramePool::Retained();
  const std::size_t n = 2 * FramePool::kMaxRetained / 1024;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < n; ++i) blocks.push_back(FramePool::Allocate(1024));
  for (void* b : blocks) FramePool::Free(b, 1024);
  if (FramePool::Pooling()) {
    EXPECT_GT(FramePool::Retained(), before);
    EXPECT_LE(FramePool::Retained(), FramePool::kMaxRetained);
  } else {
    EXPECT_EQ(FramePool::Retained(), 0u);
  }
}

asio::awaitable<std::size_t> RetainedInside() { co_return FramePool::Retained(); }

// Every coroutine of the program takes its frame from the pool: a second
// call runs in the block the first one gave back, and many calls keep no
// more than that.
TEST(FramePool, CoroutineFramesComeFromThePool) {
  test::RunCo([](asio::any_io_executor) -> asio::awaitable<void> {
    co_await RetainedInside();
    if (!FramePool::Pooling()) {
      for (int i = 0; i < 1000; ++i) co_await RetainedInside();
      EXPECT_EQ(FramePool::Retained(), 0u);
      co_return;
    }
    const std::size_t between = FramePool::Retained();
    EXPECT_LT(co_await RetainedInside(), between);
    for (int i = 0; i < 1000; ++i) co_await RetainedInside();
    EXPECT_EQ(FramePool::Retained(), between);
  });
}

}  // namespace
}  // namespace vt
