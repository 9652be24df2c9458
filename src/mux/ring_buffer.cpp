#include "mux/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace vt::mux {

void RingBuffer::Reserve(std::size_t n, std::size_t limit) {
  std::size_t need = size_ + n;
  if (need <= cap_) return;
  std::size_t cap = std::max(need, std::min(cap_ * 2, limit));
  auto nb = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  // Linearise the old contents at the start of the new block.
  std::size_t first = std::min(size_, cap_ - head_);
  if (first > 0) std::memcpy(nb.get(), buf_.get() + head_, first);
  if (size_ > first) std::memcpy(nb.get() + first, buf_.get(), size_ - first);
  buf_ = std::move(nb);
  cap_ = cap;
  head_ = 0;
}

std::span<std::uint8_t> RingBuffer::WritableSpan() {
  if (cap_ == 0 || size_ == cap_) return {};
  std::size_t tail = (head_ + size_) % cap_;
  std::size_t len = tail >= head_ ? cap_ - tail : head_ - tail;
  return {buf_.get() + tail, len};
}

void RingBuffer::Commit(std::size_t n) { size_ += n; }

std::size_t RingBuffer::Read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), size_);
  std::size_t first = std::min(n, cap_ - head_);
  if (first > 0) std::memcpy(out.data(), buf_.get() + head_, first);
  if (n > first) std::memcpy(out.data() + first, buf_.get(), n - first);
  size_ -= n;
  // head_ is not rewound when the ring empties: a payload may be landing
  // at the tail right now.
  if (n > 0) head_ = (head_ + n) % cap_;
  return n;
}

void RingBuffer::Append(std::span<const std::uint8_t> in) {
  Reserve(in.size());
  while (!in.empty()) {
    auto w = WritableSpan();
    std::size_t c = std::min(w.size(), in.size());
    std::memcpy(w.data(), in.data(), c);
    Commit(c);
    in = in.subspan(c);
  }
}

}  // namespace vt::mux
