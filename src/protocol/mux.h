// The multiplexer settings the tunnel client uses.
#pragma once

#include "mux/session.h"

namespace vt::protocol {
mux::Config MuxConfig();
}  // namespace vt::protocol
