#include "client/target.h"

#include <cstdint>

#include "client/text.h"

namespace vt::client {

namespace {

struct Split {
  std::string_view host, port;
  bool ok = false;
};

// Splits at the last colon; a bracketed host may hold colons.
Split splitHostPort(std::string_view hp) {
  Split out;
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return out;
  // j and k are search starts. For "[::1]:80", j is 1, skipping the leading '[', and k is 5, so no
  // ']' may appear from the colon on.
  std::size_t j = 0, k = 0;  // no '[' resp. ']' may follow these positions
  if (hp.front() == '[') {
    auto end = hp.find(']');
    // The ']' must sit right before the last colon. "[::1]x:80" fails because end + 1 (5) differs
    // from i (6).
    if (end == std::string_view::npos || end + 1 != i) return out;
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, i);
    // An unbracketed host with a colon, such as the "::1" of "::1:80", is rejected.
    if (out.host.find(':') != std::string_view::npos) return out;
  }
  if (hp.find('[', j) != std::string_view::npos) return out;
  if (hp.find(']', k) != std::string_view::npos) return out;
  out.port = hp.substr(i + 1);
  out.ok = true;
  return out;
}

// A decimal integer with an optional sign, within 1..65535.
bool validPort(std::string_view p) {
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return false;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    // Digits past 65535 stop adding, so v stays at most 655359 and cannot wrap in 32 bits.
    // "99999999" fails the range check.
    if (v <= 65535) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // "+80" passes and "-80" fails; "080" passes and is kept as written.
  return !neg && v >= 1 && v <= 65535;
}

}  // namespace

Result<std::string> ParseTarget(std::string_view target) {
  std::string s(TrimSpace(target));
  // "3000" has no colon and becomes ":3000", so the host is empty; "h:80" is split as given.
  std::string hp = s.find(':') == std::string::npos ? ":" + s : s;
  auto sp = splitHostPort(hp);
  if (!sp.ok) return {"", Error::New("invalid target " + Quote(s) + " (use PORT or HOST:PORT)")};
  if (!validPort(sp.port)) return {"", Error::New("invalid port in " + Quote(s))};
  std::string host(sp.host.empty() ? std::string_view("127.0.0.1") : sp.host);
  // "::1" from "[::1]:80" is re-bracketed, giving "[::1]:80".
  if (host.find(':') != std::string::npos) return {"[" + host + "]:" + std::string(sp.port), {}};
  return {host + ":" + std::string(sp.port), {}};
}

}  // namespace vt::client
