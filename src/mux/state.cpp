/*
 * Names the stream states and works out, from a state and an event, the next state plus flags that
 * tell the caller which side effects to run: wake readers, forget the stream, send FIN, start or
 * stop the close timer, settle, or report a protocol error. NextState only computes and leaves the
 * effects to its caller. TakePendingFlag moves a stream through the handshake states and gives the
 * flag its next outgoing frame must carry.
 */
#include "mux/state.h"

#include "mux/frame.h"

namespace vt::mux {

using S = StreamState;

std::string_view StateName(StreamState s) {
  switch (s) {
    case S::kInit: return "init";
    case S::kSynSent: return "syn-sent";
    case S::kSynReceived: return "syn-received";
    case S::kEstablished: return "established";
    case S::kLocalClose: return "local-close";
    case S::kRemoteClose: return "remote-close";
    case S::kClosed: return "closed";
    case S::kReset: return "reset";
  }
  return "?";
}

Transition NextState(StreamState from, StreamEvent ev) {
  // Starts with the target state equal to from and every flag false, so an event that no case
  // matches leaves the state unchanged and asks for nothing.
  Transition t{from};
  switch (ev) {
    case StreamEvent::kAckReceived:
      // Settles in every state, but changes the state only from kSynSent.
      t.settle = true;
      if (from == S::kSynSent) t.to = S::kEstablished;
      break;
    case StreamEvent::kFinReceived:
      switch (from) {
        case S::kSynSent:
        case S::kSynReceived:
        case S::kEstablished:
          t.to = S::kRemoteClose;
          t.wake = true;
          break;
        case S::kLocalClose:
          t.to = S::kClosed;
          t.wake = true;
          t.forget = true;
          t.stop_close_timer = true;
          break;
        // A FIN in kInit, kRemoteClose, kClosed or kReset keeps the state and reports a protocol
        // error.
        default:
          t.protocol_error = true;
          break;
      }
      break;
    case StreamEvent::kRstReceived:
      t.to = S::kReset;
      t.wake = true;
      t.forget = true;
      t.stop_close_timer = true;
      break;
    case StreamEvent::kLocalClose:
      switch (from) {
        case S::kSynSent:
        case S::kSynReceived:
        case S::kEstablished:
          t.to = S::kLocalClose;
          t.send_fin = true;
          t.start_close_timer = true;
          t.wake = true;
          break;
        // The remote side has already closed, so the local close finishes the stream, and no close
        // timer is started.
        case S::kRemoteClose:
          t.to = S::kClosed;
          t.send_fin = true;
          t.forget = true;
          t.wake = true;
          break;
        default:
          break;
      }
      break;
    case StreamEvent::kForceClose:
      t.to = S::kClosed;
      t.wake = true;
      t.stop_close_timer = true;
      break;
  }
  return t;
}

// Only the first call in kInit or kSynReceived returns a flag, because it also moves the state
// forward; every later call returns 0.
std::uint16_t TakePendingFlag(StreamState& s) {
  if (s == S::kInit) {
    s = S::kSynSent;
    return kFlagSyn;
  }
  if (s == S::kSynReceived) {
    s = S::kEstablished;
    return kFlagAck;
  }
  return 0;
}

}  // namespace vt::mux
