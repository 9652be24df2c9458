// Pure routing rules: which tunnel a Host header names, which name a
// registration gets, and the public URL of a tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vt::server {

// "<name>.<domain>[:port]" (case-insensitive, one trailing dot allowed) ->
// name; anything else -> nothing. The domain is given in lower case.
std::optional<std::string> TunnelNameFromHost(std::string_view host, std::string_view domain);

// "http(s)://<name>.<domain>", with ":port" unless it is the scheme's default.
std::string PublicURL(std::string_view name, std::string_view domain, bool tls, std::uint16_t port);

// True for the tunnel clients' connect path (any query allowed).
bool IsConnectTarget(std::string_view target);

// Who holds a name right now, as seen by the token asking for it.
enum class Holder { kNobody, kSameToken, kOtherToken };

struct NameDecision {
  std::string name;     // granted name (empty on refusal)
  std::string code;     // error code on refusal, else empty
  std::string message;  // error text on refusal
  bool replace = false;  // the same token's older session must make way
};

// Decides a registration. An empty request gets a random free name from
// `random_name` (retried while taken or reserved).
NameDecision ChooseName(std::string_view type, std::string_view proto, std::string_view requested,
                        const std::set<std::string>& reserved, const std::function<Holder(const std::string&)>& holder,
                        const std::function<std::string()>& random_name);

// 8 characters of a-z0-9 from a cryptographically strong source.
std::string RandomName();

}  // namespace vt::server
