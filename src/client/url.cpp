/*
 * Splits URL text into the components of Url, validating escapes, userinfo, host and port
 * characters on the way, and keeps each component as written except the lower-cased scheme.
 * ParseUrl removes pieces in a fixed order: the fragment at the first '#', then the scheme, then
 * the query at the first '?', then an authority after "//", and what remains is the path.
 * ResolveReference merges an already parsed reference into a base and normalizes paths with
 * removeDotSegments. connectURL parses a server URL, maps its scheme to ws/wss and points it at
 * the connect path.
 */
#include "client/url.h"

#include <algorithm>

#include "client/text.h"

namespace vt::client {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// The first bad percent escape in s ("%zz", "%4"), or empty.
std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two hex digits after '%'. For "%4" (size 2), i + 2 equals 2 and reaches the
    // size, so "%4" is returned; for "%zz1" the first three bytes are returned.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    }
    // Skips the two hex digits, so "%2525" is read as two escapes.
    i += 2;
  }
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only ASCII letters change; other bytes, including UTF-8, pass as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      // Erasing from the last '/' drops the last copied segment together with its slash; with no
      // slash, out is cleared.
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1, so a segment keeps its leading slash and runs up to the next one.
      auto next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string Url::Authority() const {
  std::string out = host;
  if (has_port) out += ":" + port;
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Only complete escapes with two hex digits are decoded; a lone '%' is copied. For example,
    // "[fe80::1%25eth0]" gives "fe80::1%eth0".
    if (h[i] == '%' && i + 2 < h.size() && isHex(h[i + 1]) && isHex(h[i + 2])) {
      out.push_back(static_cast<char>(hexValue(h[i + 1]) * 16 + hexValue(h[i + 2])));
      i += 2;
    } else {
      out.push_back(h[i]);
    }
  }
  return lower(out);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += Authority();
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  Url u = *this;
  // Only the part after the first colon is masked. For example, "u:pw" becomes "u:xxxxx", and
  // userinfo without a colon is kept whole.
  if (auto colon = u.userinfo.find(':'); colon != std::string::npos) u.userinfo = u.userinfo.substr(0, colon) + ":xxxxx";
  return u.String();
}

Result<Url> ParseUrl(std::string_view text) {
  // Errors quote the input only up to its first '#', so the fragment never appears in error texts.
  std::string_view shown = text.substr(0, text.find('#'));
  auto fail = [&](const std::string& reason) {
    return Result<Url>{{}, Error::New("parse " + Quote(shown) + ": " + reason)};
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }

  Url u;
  std::string_view rest = text;
  // The fragment is taken first, so a '#' ends the query and path even when it comes before a '?'.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(u.fragment); !bad.empty()) return fail("invalid URL escape " + Quote(bad));
  }

  // Scheme: a letter, then letters, digits, '+', '-', '.', ended by ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' cannot start a scheme. For example, "1a:b" has no scheme and then
      // fails the first-segment colon check.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the scan; if it came before a ':', the text has no scheme.
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    u.has_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last '@' separates userinfo from the host, so an '@' inside userinfo stays part of it.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = auth.substr(0, at);
      auth = auth.substr(at + 1);
      for (char c : u.userinfo) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return fail("invalid userinfo");
      }
      if (!badEscape(u.userinfo).empty()) return fail("invalid userinfo");
    }

    std::string_view hostpart = auth;
    std::string_view portpart;
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      hostpart = auth.substr(0, close + 1);
      portpart = auth.substr(close + 1);
      // After ']' only a ":port" may follow. For example, "[::1]x" fails here.
      if (!portpart.empty() && portpart[0] != ':') return fail("invalid port " + Quote(portpart) + " after host");
      std::string_view inner = hostpart.substr(1, hostpart.size() - 2);
      auto zone = inner.find('%');
      std::string_view addr = inner.substr(0, zone);
      if (addr.empty()) return fail("invalid IPv6 host " + Quote(hostpart));
      for (char c : addr) {
        if (!isHex(c) && c != ':' && c != '.') return fail("invalid IPv6 host " + Quote(hostpart));
      }
      if (zone != std::string_view::npos) {
        std::string_view z = inner.substr(zone);
        // A zone must start with the escaped "%25" and hold at least one more character. For
        // example, "%25" alone and "%eth0" both fail.
        if (!z.starts_with("%25") || z.size() == 3 || !badEscape(z).empty()) {
          return fail("invalid IPv6 zone " + Quote(z));
        }
        for (char c : z) {
          if (!isUnreserved(c) && c != '%') return fail("invalid IPv6 zone " + Quote(z));
        }
      }
    } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      hostpart = auth.substr(0, colon);
      // Without brackets, the last colon starts the port. "host:" gives portpart ":", which leads
      // to has_port with an empty port.
      portpart = auth.substr(colon);
    }
    if (!portpart.empty()) {
      // Ports are checked for digits only, with no range, so "99999" passes.
      for (char c : portpart.substr(1)) {
        if (!isDigit(c)) return fail("invalid port " + Quote(portpart) + " after host");
      }
      u.has_port = true;
      u.port = portpart.substr(1);
    }
    if (!hostpart.starts_with("[")) {
      for (char c : hostpart) {
        if (!isUnreserved(c) && !isSubDelim(c) && c != '%') {
          return fail("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
        }
      }
      if (auto bad = badEscape(hostpart); !bad.empty()) return fail("invalid URL escape " + Quote(bad));
    }
    u.host = hostpart;
  } else if (u.scheme.empty()) {
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }

  if (auto bad = badEscape(rest); !bad.empty()) return fail("invalid URL escape " + Quote(bad));
  u.path = rest;
  return {u, {}};
}

Url ResolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    // An absolute reference replaces everything but its path, which still loses its dot segments.
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.has_authority) {
      t = ref;
      t.path = removeDotSegments(ref.path);
    } else {
      t = base;
      // An empty reference path keeps the base path, and the base query unless the reference
      // brings one.
      if (ref.path.empty()) {
        if (ref.has_query) {
          t.has_query = true;
          t.query = ref.query;
        }
      } else {
        if (ref.path.starts_with("/")) {
          t.path = removeDotSegments(ref.path);
        } else {
          std::string merged;
          if (base.has_authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            auto slash = base.path.rfind('/');
            // Merging drops the base's last segment. For base "/a/b" and ref "c", merged is
            // "/a/c".
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.has_query = ref.has_query;
        t.query = ref.query;
      }
    }
    t.scheme = base.scheme;
  }
  // The fragment always comes from the reference, even when it has none.
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

Result<std::string> connectURL(std::string_view server_url) {
  auto parsed = ParseUrl(server_url);
  if (!parsed.ok()) return {{}, parsed.err};
  Url u = std::move(parsed.value);
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else if (u.scheme != "ws" && u.scheme != "wss") {
    return {{}, Error::New("unsupported server URL scheme " + Quote(u.scheme))};
  }
  // Forcing the authority flag makes String write "//" before the host. The query and fragment of
  // the server URL are kept, and the path is replaced.
  u.has_authority = true;
  u.path = "/_tunnel/connect";
  return {u.String(), {}};
}

}  // namespace vt::client
