// The multiplexer's fixed errors: singletons, compared by identity.
#pragma once

#include "net/error.h"

namespace vt::mux {

const Error& ErrSessionShutdown();         // "session shutdown"
const Error& ErrStreamsExhausted();        // "streams exhausted"
const Error& ErrRemoteGoAway();            // "remote end is not accepting connections"
const Error& ErrConnectionWriteTimeout();  // "connection write timeout"
const Error& ErrKeepAliveTimeout();        // "keepalive timeout"
const Error& ErrInvalidVersion();          // "invalid protocol version"
const Error& ErrInvalidMsgType();          // "invalid msg type"
const Error& ErrDuplicateStream();         // "duplicate stream initiated"
const Error& ErrRecvWindowExceeded();      // "recv window exceeded"
const Error& ErrUnexpectedFlag();          // "unexpected flag"
const Error& ErrUnexpectedGoAway();        // "unexpected go away received"
const Error& ErrRemoteProtocolError();     // peer sent go-away code 1
const Error& ErrRemoteInternalError();     // peer sent go-away code 2
const Error& ErrStreamClosed();            // "stream closed"
const Error& ErrConnectionReset();         // "connection reset"
const Error& ErrTimeout();                 // "i/o deadline reached" (Timeout() is true)

}  // namespace vt::mux
