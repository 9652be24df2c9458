/*
 * Tests the client's URL handling. connectURL turns a server URL into the tunnel's WebSocket
 * connect URL. ParseUrl splits a URL into the parts used for dialing. ResolveReference resolves a
 * reference against a base URL.
 */
#include "client/url.h"

#include <gtest/gtest.h>

namespace vt::client {
namespace {

// http and ws map to ws, and https and wss map to wss, with the scheme matched regardless of case.
// The path always becomes /_tunnel/connect, while user info, host, port, query and fragment are
// kept as written. A rejected URL yields either an unsupported-scheme error or a parse error that
// quotes the input without its fragment.
TEST(ConnectURL, Cases) {
  struct Case {
    const char* in;
    const char* want;  // connect URL, or the error text
    bool ok;
  } cases[] = {
      {"https://tunnel.example:8443/some/path?a=1#frag", "wss://tunnel.example:8443/_tunnel/connect?a=1#frag", true},
      {"HTTPS://Tunnel.Example", "wss://Tunnel.Example/_tunnel/connect", true},
      {"http://h", "ws://h/_tunnel/connect", true},
      {"http://h/", "ws://h/_tunnel/connect", true},
      {"ws://h/a%20b/c", "ws://h/_tunnel/connect", true},
      {"wss://user:pw@h:1/x?", "wss://user:pw@h:1/_tunnel/connect?", true},
      {"http://[::1]:3000", "ws://[::1]:3000/_tunnel/connect", true},
      {"http://h:/", "ws://h:/_tunnel/connect", true},
      // Accepted scheme without a host: refused later, by the dial.
      {"https://", "wss:///_tunnel/connect", true},
      {"https:///path", "wss:///_tunnel/connect", true},
      {"ftp://h", "unsupported server URL scheme \"ftp\"", false},
      {"", "unsupported server URL scheme \"\"", false},
      {"//h/x", "unsupported server URL scheme \"\"", false},
      // Without "//" the host name reads as the scheme.
      {"localhost:8080", "unsupported server URL scheme \"localhost\"", false},
      {"127.0.0.1:8080", "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon", false},
      {":foo", "parse \":foo\": missing protocol scheme", false},
      {"http://h:80x/#frag", "parse \"http://h:80x/\": invalid port \":80x\" after host", false},
      {"http://h\x01/", "parse \"http://h\\x01/\": invalid control character in URL", false},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host", false},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name", false},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\"", false},
  };
  for (const auto& c : cases) {
    auto r = connectURL(c.in);
    // Only one of value and error is compared per case; on failure the other is printed to show
    // what came back instead.
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.in << ": " << r.err.Message();
      EXPECT_EQ(r.value, c.want) << c.in;
    } else {
      EXPECT_TRUE(r.err) << c.in << " gave " << r.value;
      EXPECT_EQ(r.err.Message(), c.want) << c.in;
    }
  }
}

// Authority keeps the brackets, the escaped zone and the port as written. Hostname drops the
// brackets, lowercases, and unescapes %25 to %. Redacted masks only the password and leaves the
// rest intact.
TEST(Url, PartsForTheDial) {
  auto r = ParseUrl("wss://u:secret@[FE80::1%25eth0]:0443/p?q#f");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.Authority(), "[FE80::1%25eth0]:0443");
  EXPECT_EQ(r.value.Hostname(), "fe80::1%eth0");
  EXPECT_EQ(r.value.Redacted(), "wss://u:xxxxx@[FE80::1%25eth0]:0443/p?q#f");
}

TEST(Url, ResolveReference) {
  // The normal examples of RFC 3986 section 5.4.1 and a few redirect shapes.
  auto base = ParseUrl("http://a/b/c/d;p?q").value;
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"ws://other:81/x?y=1", "ws://other:81/x?y=1"},
  };
  // Each reference must parse on its own before it is resolved, and results are compared in string
  // form. A reference with its own scheme, as in the last case, replaces the base entirely,
  // authority and query included.
  for (const auto& c : cases) {
    auto ref = ParseUrl(c.ref);
    ASSERT_FALSE(ref.err) << c.ref;
    EXPECT_EQ(ResolveReference(base, ref.value).String(), c.want) << c.ref;
  }
}

}  // namespace
}  // namespace vt::client
