// URLs as the client needs them: an RFC 3986 splitter that keeps every
// component's text as written (only the scheme is lower-cased), reference
// resolution for redirects, and the connect URL. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "net/error.h"

namespace vt::client {

struct Url {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;
  std::string host;  // as written; IPv6 literals keep their brackets
  bool has_port = false;
  std::string port;
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  std::string String() const;
  // host[:port] as written: the Host header.
  std::string Authority() const;
  // The host for name resolution and certificate checks: brackets removed,
  // escapes resolved, lower case.
  std::string Hostname() const;
  // The string without the password, for error texts.
  std::string Redacted() const;
};

// Errors read `parse "<input up to its first #>": <reason>`.
Result<Url> ParseUrl(std::string_view text);

// RFC 3986 section 5.2: `ref` (already parsed) against `base`.
Url ResolveReference(const Url& base, const Url& ref);

// The server URL turned into the ws/wss URL of the connect path.
Result<std::string> connectURL(std::string_view server_url);

}  // namespace vt::client
