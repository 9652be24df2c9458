/*
 * Builds the multiplexer settings for the tunnel client: keep-alives every 20 seconds, a 256 KiB
 * stream window, fixed timeouts, and log output discarded.
 */
#include "protocol/mux.h"

namespace vt::protocol {

mux::Config MuxConfig() {
  mux::Config c;
  c.accept_backlog = 256;
  c.enable_keep_alive = true;
  c.keep_alive_interval = std::chrono::seconds(20);
  c.connection_write_timeout = std::chrono::seconds(15);
  c.max_stream_window = 262144;
  c.stream_open_timeout = std::chrono::seconds(75);
  c.stream_close_timeout = std::chrono::seconds(300);
  c.log_output = [](std::string_view) {};
  return c;
}

}  // namespace vt::protocol
