// Stream state machine and window arithmetic as plain functions, so the
// rules can be driven without a session. The stream applies what a
// Transition says (wake, forget, timers, FIN) around it.
#pragma once

#include <cstdint>
#include <string_view>

namespace vt::mux {

enum class StreamState : std::uint8_t {
  kInit,
  kSynSent,
  kSynReceived,
  kEstablished,
  kLocalClose,
  kRemoteClose,
  kClosed,
  kReset,
};

std::string_view StateName(StreamState s);

enum class StreamEvent : std::uint8_t {
  kAckReceived,
  kFinReceived,
  kRstReceived,
  kLocalClose,
  kForceClose,
};

struct Transition {
  StreamState to;
  bool protocol_error = false;   // a FIN the state does not allow
  bool settle = false;           // settled signal; give back the open slot
  bool wake = false;             // readers, writers and the open watcher
  bool forget = false;           // remove from the session's table
  bool send_fin = false;
  bool start_close_timer = false;
  bool stop_close_timer = false;
};

Transition NextState(StreamState from, StreamEvent ev);

// The SYN or ACK flag that the stream's next outgoing frame must carry, and
// the state change that goes with it; 0 and no change in other states.
std::uint16_t TakePendingFlag(StreamState& s);

// Window the reader has freed since the last update (unsigned wrap as on
// the wire): max - buffered - recv_window.
inline std::uint32_t WindowDelta(std::uint32_t max_window, std::uint32_t buffered,
                                 std::uint32_t recv_window) {
  return max_window - buffered - recv_window;
}

// Updates are batched to half a window unless a SYN/ACK must go out.
inline bool ShouldSendWindowUpdate(std::uint32_t delta, std::uint32_t max_window, std::uint16_t flags) {
  return flags != 0 || delta >= max_window / 2;
}

// Reading is over for good: end of stream once the buffer is drained.
inline bool ReadSideDone(StreamState s) { return s == StreamState::kRemoteClose || s == StreamState::kClosed; }
// Writing is refused with "stream closed".
inline bool WriteSideClosed(StreamState s) { return s == StreamState::kLocalClose || s == StreamState::kClosed; }

}  // namespace vt::mux
