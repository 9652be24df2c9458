#include "protocol/names.h"

namespace vt::protocol {

// Same language as ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$, without a regex
// engine on the registration path.
bool ValidTunnelName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : name) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(name.front()) && alnum(name.back());
}

}  // namespace vt::protocol
