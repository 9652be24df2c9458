/*
 * Each fixed multiplexer error is a function-local static, built on the first call and then
 * returned by reference. Every caller therefore gets the same Error object, which is what lets
 * callers compare these errors by identity. The timeout error differs in kind: it is a private
 * subclass whose Timeout() reports true.
 */
#include "mux/errors.h"

namespace vt::mux {

namespace {
struct TimeoutError : ErrorBase {
  TimeoutError() : ErrorBase("i/o deadline reached") {}
  bool Timeout() const override { return true; }
};
}  // namespace

// Each expansion defines one accessor. The static inside it is initialised once, on first use, and
// C++ makes that initialisation thread-safe.
#define VT_FIXED_ERROR(fn, text)               \
  const Error& fn() {                          \
    static const Error e = Error::New(text);   \
    return e;                                  \
  }

VT_FIXED_ERROR(ErrSessionShutdown, "session shutdown")
VT_FIXED_ERROR(ErrStreamsExhausted, "streams exhausted")
VT_FIXED_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
VT_FIXED_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
VT_FIXED_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
VT_FIXED_ERROR(ErrInvalidVersion, "invalid protocol version")
VT_FIXED_ERROR(ErrInvalidMsgType, "invalid msg type")
VT_FIXED_ERROR(ErrDuplicateStream, "duplicate stream initiated")
VT_FIXED_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
VT_FIXED_ERROR(ErrUnexpectedFlag, "unexpected flag")
VT_FIXED_ERROR(ErrUnexpectedGoAway, "unexpected go away received")
VT_FIXED_ERROR(ErrRemoteProtocolError, "go away received: the peer reported a protocol error")
VT_FIXED_ERROR(ErrRemoteInternalError, "go away received: the peer reported an internal error")
VT_FIXED_ERROR(ErrStreamClosed, "stream closed")
VT_FIXED_ERROR(ErrConnectionReset, "connection reset")

#undef VT_FIXED_ERROR

const Error& ErrTimeout() {
  // Built from a shared_ptr to the subclass, so the Timeout() override stays reachable through the
  // Error.
  static const Error e(std::make_shared<TimeoutError>());
  return e;
}

}  // namespace vt::mux
