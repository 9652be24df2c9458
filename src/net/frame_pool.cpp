#include "net/frame_pool.h"

#include <new>

namespace vt::detail {

namespace {

constexpr std::size_t kClasses = FramePool::kMaxFrame / FramePool::kGranule;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;  // every frame its own block, for the sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif
#else
constexpr bool kPooling = true;
#endif

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  FreeBlock* head[kClasses] = {};
  std::size_t retained = 0;
  ~Lists();
};

thread_local Lists t_lists;
// Trivial, so it can be read after t_lists is gone: frames freed late in
// the thread's exit go straight back to the global allocator.
thread_local bool t_gone = false;

Lists::~Lists() {
  t_gone = true;
  for (auto*& h : head) {
    while (h) {
      FreeBlock* b = h;
      h = b->next;
      ::operator delete(b);
    }
  }
  retained = 0;
}

// Class c holds blocks of (c + 1) * kGranule bytes.
std::size_t classOf(std::size_t size) { return (size - 1) / FramePool::kGranule; }

}  // namespace

void* FramePool::Allocate(std::size_t size) {
  if (!kPooling || size == 0 || size > kMaxFrame || t_gone) return ::operator new(size);
  std::size_t c = classOf(size);
  Lists& l = t_lists;
  if (FreeBlock* b = l.head[c]) {
    l.head[c] = b->next;
    l.retained -= (c + 1) * kGranule;
    return b;
  }
  return ::operator new((c + 1) * kGranule);
}

void FramePool::Free(void* p, std::size_t size) noexcept {
  if (!kPooling || size == 0 || size > kMaxFrame || t_gone) {
    ::operator delete(p);
    return;
  }
  std::size_t c = classOf(size);
  std::size_t bytes = (c + 1) * kGranule;
  Lists& l = t_lists;
  if (l.retained + bytes > kMaxRetained) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = l.head[c];
  l.head[c] = b;
  l.retained += bytes;
}

bool FramePool::Pooling() noexcept { return kPooling; }

std::size_t FramePool::Retained() noexcept { return t_gone ? 0 : t_lists.retained; }

}  // namespace vt::detail
