// The tunnel-name pattern: 1 to 63 of a-z, 0-9 and '-', not starting or
// ending with '-'.
#pragma once

#include <string_view>

namespace vt::protocol {
bool ValidTunnelName(std::string_view name);
}  // namespace vt::protocol
