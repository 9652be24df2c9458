/*
 * Pure decision functions for routing: they take a tunnel name from a Host header, build a
 * tunnel's public URL, recognise the tunnel clients' connect path, and decide which name a
 * registration gets. ChooseName learns who holds a name only through its holder callback, so it
 * never touches a registry itself. RandomName draws from OpenSSL's RAND_bytes.
 */
#include "server/routing.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "protocol/names.h"
#include "server/log.h"

namespace vt::server {

// With domain "example.com", "App.Example.com:8080" is lower-cased, the port is dropped, the
// suffix matches after a '.', and "app" is returned if ValidTunnelName accepts it; "example.com"
// alone and "xexample.com" fail the length check.
std::optional<std::string> TunnelNameFromHost(std::string_view host, std::string_view domain) {
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Drop ":port" (digits only); a bracketed IPv6 literal never names a tunnel.
  if (auto colon = h.rfind(':'); colon != std::string::npos) {
    auto port = std::string_view(h).substr(colon + 1);
    // An empty port after a colon, as in "host:", is refused rather than ignored.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  // The name needs at least one character plus the separating dot, hence domain size plus two.
  if (h.size() < domain.size() + 2) return std::nullopt;
  auto suffix = h.size() - domain.size();
  if (std::string_view(h).substr(suffix) != domain || h[suffix - 1] != '.') return std::nullopt;
  std::string name = h.substr(0, suffix - 1);
  if (!protocol::ValidTunnelName(name)) return std::nullopt;
  return name;
}

std::string PublicURL(std::string_view name, std::string_view domain, bool tls, std::uint16_t port) {
  std::string url = tls ? "https://" : "http://";
  url += name;
  url += '.';
  url += domain;
  if (port != (tls ? 443 : 80)) url += ":" + std::to_string(port);
  return url;
}

bool IsConnectTarget(std::string_view target) {
  auto q = target.find('?');
  // Only the part before '?' is compared, so "/_tunnel/connect?x=1" matches and
  // "/_tunnel/connect/" does not.
  return target.substr(0, q) == "/_tunnel/connect";
}

namespace {

NameDecision refuse(std::string code, std::string message) {
  NameDecision d;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

}  // namespace

NameDecision ChooseName(std::string_view type, std::string_view proto, std::string_view requested,
                        const std::set<std::string>& reserved, const std::function<Holder(const std::string&)>& holder,
                        const std::function<std::string()>& random_name) {
  // Checks run in a fixed order (message type, then protocol, then name), so a bad type is
  // reported even if the name is also bad.
  if (type != "register") return refuse("bad_request", "expected a register message, got " + Quote(type));
  if (proto != "http") return refuse("proto_unsupported", "protocol " + Quote(proto) + " is not supported (only http)");
  std::string name(requested);
  if (name.empty()) {
    // Collisions in 36^8 names are rare; the bound only guards a broken source.
    for (int i = 0; i < 100; ++i) {
      // Candidates skip reserved names and any held name, even one held by the same token, so a
      // random request never replaces a session.
      auto n = random_name();
      if (!reserved.count(n) && holder(n) == Holder::kNobody) {
        NameDecision d;
        d.name = n;
        return d;
      }
    }
    return refuse("name_unavailable", "could not find a free name; try again");
  }
  if (!protocol::ValidTunnelName(name)) {
    return refuse("name_invalid", "the name " + Quote(name) +
                                      " is not valid: use 1 to 63 of a-z, 0-9 and '-', not starting or ending with '-'");
  }
  if (reserved.count(name)) return refuse("name_reserved", "the name " + Quote(name) + " is reserved");
  auto h = holder(name);
  if (h == Holder::kOtherToken) return refuse("name_taken", "the name " + Quote(name) + " is in use by another user");
  NameDecision d;
  d.name = name;
  // A name held by the same token is granted with replace set; the caller must end the older
  // session before claiming the name.
  d.replace = h == Holder::kSameToken;
  return d;
}

std::string RandomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // After rejection, one 16-byte batch may give fewer than 8 characters, so batches are drawn
  // until 8 are collected; a failing RAND_bytes throws instead of yielding a name.
  while (out.size() < 8) {
    unsigned char buf[16];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char b : buf) {
      // 252 = 7 * 36: reject the tail so every character is equally likely.
      if (b < 252 && out.size() < 8) out += kAlphabet[b % 36];
    }
  }
  return out;
}

}  // namespace vt::server
