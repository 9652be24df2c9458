// The pure pieces: header codec, state table, window rule, receive ring.
#include <gtest/gtest.h>

#include <numeric>

#include "mux/frame.h"
#include "mux/ring_buffer.h"
#include "mux/state.h"

namespace vt::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case checks both directions: encoding gives the listed bytes, and decoding them gives the
// header back. The 12 bytes are big-endian: a byte that is 0 in every MakeHeader case, the type
// byte, 16-bit flags, a 32-bit stream id and a final 32-bit field.
TEST(FrameHeader, EncodesTheWireBytes) {
  struct Case {
    Header h;
    Bytes wire;
  } cases[] = {
      {MakeHeader(FrameType::kWindowUpdate, kFlagSyn, 1, 0), {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {MakeHeader(FrameType::kWindowUpdate, kFlagAck, 2, 0), {0, 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0}},
      {MakeHeader(FrameType::kPing, kFlagAck, 0, 7), {0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}},
      {MakeHeader(FrameType::kGoAway, 0, 0, 1), {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {MakeHeader(FrameType::kData, 0, 0x01020304, 0x0a0b0c0d), {0, 0, 0, 0, 1, 2, 3, 4, 10, 11, 12, 13}},
      {Header{0xff, 0xfe, 0xabcd, 0xfffffffe, 0xffffffff},
       {0xff, 0xfe, 0xab, 0xcd, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    auto b = EncodeHeader(c.h);
    EXPECT_EQ(Bytes(b.begin(), b.end()), c.wire);
    EXPECT_EQ(DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(c.wire.data(), kHeaderSize)), c.h);
  }
}

using S = StreamState;
using E = StreamEvent;

// Each row is a state and an event with the expected next state and side effects. A FIN in Init,
// RemoteClose, Closed or Reset is a protocol error and leaves the state unchanged. A repeated
// local close changes nothing and sends no second FIN.
TEST(StreamStateTable, Transitions) {
  struct Case {
    S from;
    E ev;
    S to;
    bool error, forget, send_fin, start_timer, stop_timer;
  } cases[] = {
      {S::kSynSent, E::kAckReceived, S::kEstablished, false, false, false, false, false},
      {S::kEstablished, E::kAckReceived, S::kEstablished, false, false, false, false, false},
      {S::kLocalClose, E::kAckReceived, S::kLocalClose, false, false, false, false, false},
      {S::kSynSent, E::kFinReceived, S::kRemoteClose, false, false, false, false, false},
      {S::kSynReceived, E::kFinReceived, S::kRemoteClose, false, false, false, false, false},
      {S::kEstablished, E::kFinReceived, S::kRemoteClose, false, false, false, false, false},
      {S::kLocalClose, E::kFinReceived, S::kClosed, false, true, false, false, true},
      {S::kInit, E::kFinReceived, S::kInit, true, false, false, false, false},
      {S::kRemoteClose, E::kFinReceived, S::kRemoteClose, true, false, false, false, false},
      {S::kClosed, E::kFinReceived, S::kClosed, true, false, false, false, false},
      {S::kReset, E::kFinReceived, S::kReset, true, false, false, false, false},
      {S::kEstablished, E::kRstReceived, S::kReset, false, true, false, false, true},
      {S::kLocalClose, E::kRstReceived, S::kReset, false, true, false, false, true},
      {S::kClosed, E::kRstReceived, S::kReset, false, true, false, false, true},
      {S::kSynSent, E::kLocalClose, S::kLocalClose, false, false, true, true, false},
      {S::kSynReceived, E::kLocalClose, S::kLocalClose, false, false, true, true, false},
      {S::kEstablished, E::kLocalClose, S::kLocalClose, false, false, true, true, false},
      {S::kRemoteClose, E::kLocalClose, S::kClosed, false, true, true, false, false},
      {S::kLocalClose, E::kLocalClose, S::kLocalClose, false, false, false, false, false},
      {S::kClosed, E::kLocalClose, S::kClosed, false, false, false, false, false},
      {S::kReset, E::kLocalClose, S::kReset, false, false, false, false, false},
      {S::kEstablished, E::kForceClose, S::kClosed, false, false, false, false, true},
      {S::kReset, E::kForceClose, S::kClosed, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(StateName(c.from)) + " event " + std::to_string(int(c.ev)));
    // start_close_timer is set only when a local close leaves the stream waiting for the peer's
    // FIN. stop_close_timer is set on that FIN, on every RST, and on force close.
    auto t = NextState(c.from, c.ev);
    EXPECT_EQ(t.to, c.to) << StateName(t.to);
    EXPECT_EQ(t.protocol_error, c.error);
    EXPECT_EQ(t.forget, c.forget);
    EXPECT_EQ(t.send_fin, c.send_fin);
    EXPECT_EQ(t.start_close_timer, c.start_timer);
    EXPECT_EQ(t.stop_close_timer, c.stop_timer);
  }
  // settle and wake are each checked on just one transition.
  EXPECT_TRUE(NextState(S::kSynSent, E::kAckReceived).settle);
  EXPECT_TRUE(NextState(S::kEstablished, E::kFinReceived).wake);
}

// The first call hands out SYN or ACK once and moves the state on. A second call, or any closing
// state, gives 0 and leaves the state as it was.
TEST(StreamStateTable, PendingFlagGoesOutOnce) {
  S s = S::kInit;
  EXPECT_EQ(TakePendingFlag(s), kFlagSyn);
  EXPECT_EQ(s, S::kSynSent);
  EXPECT_EQ(TakePendingFlag(s), 0);
  s = S::kSynReceived;
  EXPECT_EQ(TakePendingFlag(s), kFlagAck);
  EXPECT_EQ(s, S::kEstablished);
  EXPECT_EQ(TakePendingFlag(s), 0);
  for (S other : {S::kLocalClose, S::kRemoteClose, S::kClosed, S::kReset}) {
    S o = other;
    EXPECT_EQ(TakePendingFlag(o), 0);
    EXPECT_EQ(o, other);
  }
}

// kMax is 262144 and the peer sent 200000, leaving a window of 62144; the reader's buffer holds
// 200000 minus what was taken. Taking 131071 gives a delta of 131071, just under half of kMax, so
// no update is sent; 131072 reaches half and sends one. A SYN flag forces an update even with a
// delta of 0.
TEST(WindowRule, DeltaIsWhatTheReaderFreedAndIsBatchedAtHalf) {
  constexpr std::uint32_t kMax = 262144;
  // Peer sent 200000 bytes (window down to 62144); the reader took k of them.
  auto delta = [](std::uint32_t taken) { return WindowDelta(kMax, 200000 - taken, kMax - 200000); };
  EXPECT_EQ(delta(0), 0u);
  EXPECT_EQ(delta(131071), 131071u);
  EXPECT_FALSE(ShouldSendWindowUpdate(delta(131071), kMax, 0));
  EXPECT_TRUE(ShouldSendWindowUpdate(delta(131072), kMax, 0));
  EXPECT_TRUE(ShouldSendWindowUpdate(0, kMax, kFlagSyn));
  // A larger maximum grants the difference at open/accept.
  EXPECT_EQ(WindowDelta(4u << 20, 0, kInitialWindow), (4u << 20) - kInitialWindow);
}

TEST(RingBuffer, WrapsGrowsAndKeepsOrder) {
  RingBuffer r;
  // A new ring has no capacity and an empty writable span; the first Append sizes it to exactly
  // 60.
  EXPECT_TRUE(r.WritableSpan().empty());
  std::vector<std::uint8_t> in(100);
  std::iota(in.begin(), in.end(), 0);
  r.Append(std::span(in).first(60));
  EXPECT_EQ(r.Capacity(), 60u);
  std::vector<std::uint8_t> out(100);
  EXPECT_EQ(r.Read(std::span(out).first(50)), 50u);
  // 10 left at offset 50; 40 more wrap around the end.
  r.Append(std::span(in).subspan(60, 40));
  EXPECT_EQ(r.Capacity(), 60u);
  EXPECT_EQ(r.Size(), 50u);
  // Growing while wrapped keeps the order.
  r.Append(std::span(in).first(30));
  EXPECT_EQ(r.Size(), 80u);
  EXPECT_EQ(r.Read(out), 80u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(out[i], 50 + i) << i;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[50 + i], i) << i;
  EXPECT_EQ(r.Size(), 0u);
}

TEST(RingBuffer, GrowthStopsAtTheLimit) {
  // A stream's ring never holds more than its window: doubling past it
  // would only waste memory, but data that needs more still fits.
  struct Case {
    std::size_t first, second, limit, want_cap;
  } cases[] = {
      {100, 50, 160, 160},   // doubling capped at the limit
      {100, 50, 1000, 200},  // below the limit: doubles
      {100, 90, 120, 190},   // the data needs more than the limit
  };
  for (const auto& c : cases) {
    RingBuffer r;
    std::vector<std::uint8_t> a(c.first + c.second, 7);
    r.Reserve(c.first, c.limit);
    r.Append(std::span(a).first(c.first));
    EXPECT_EQ(r.Capacity(), c.first);
    r.Reserve(c.second, c.limit);
    EXPECT_EQ(r.Capacity(), c.want_cap) << c.first << "+" << c.second << " limit " << c.limit;
  }
}

TEST(RingBuffer, ReadingWhileAPieceLandsKeepsTheTail) {
  // The receive task fills the free span in place while a reader drains.
  RingBuffer r;
  std::uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  r.Reserve(16);
  r.Append(std::span(a, 4));
  // The span is taken before the Read; the Read drains the first 4 bytes without moving the
  // storage, so bytes copied into w afterwards and committed read back as 5 to 8.
  auto w = r.WritableSpan();
  std::uint8_t tmp[4];
  EXPECT_EQ(r.Read(tmp), 4u);  // drained before the piece is committed
  std::memcpy(w.data(), a + 4, 4);
  r.Commit(4);
  EXPECT_EQ(r.Read(tmp), 4u);
  EXPECT_EQ(tmp[0], 5);
  EXPECT_EQ(tmp[3], 8);
}

}  // namespace
}  // namespace vt::mux
