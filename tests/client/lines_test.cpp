/*
 * Table-driven tests fix the behavior of three functions from client/stream.h: splitting an HTTP
 * request line into method and path, reading the status number from a response line, and building
 * the 502 page sent when nothing answers at the local address. Each row is checked on its own,
 * with its input attached to any failure message.
 */
#include <gtest/gtest.h>

#include "client/stream.h"

namespace vt::client {
namespace {

// Per these rows, a line with no space yields "?" for both parts, and a doubled space yields an
// empty path. Words after the path are dropped, and parsing stops at the first newline. A carriage
// return before a space stays in the method.
TEST(ParseRequestLine, Cases) {
  struct Case {
    const char* line;
    const char* method;
    const char* path;
  } cases[] = {
      {"GET /api?x=1 HTTP/1.1\r\n", "GET", "/api?x=1"},
      {"OPTIONS * HTTP/1.1\n", "OPTIONS", "*"},
      {"HELLO\r\n", "?", "?"},
      {"GET  /x HTTP/1.1\r\n", "GET", ""},
      {"GET /x\r\n", "GET", "/x"},
      {"GET /x HTTP/1.1 extra words\r\n", "GET", "/x"},
      {"GET /x\n\r\n\r", "GET", "/x"},
      {"GET\r /x\r\n", "GET\r", "/x"},
      {"", "?", "?"},
      {" /x", "", "/x"},
  };
  for (const auto& c : cases) {
    auto [m, p] = parseRequestLine(c.line);
    EXPECT_EQ(m, c.method) << c.line;
    EXPECT_EQ(p, c.path) << c.line;
  }
}

// Fields split on single spaces, so a doubled space leaves the second field empty and yields 0.
// That field is trimmed of tabs and Unicode spaces, and may carry a sign. Overflow saturates to
// INT64_MAX or INT64_MIN, and trailing non-digits give 0.
TEST(ParseStatus, Cases) {
  struct Case {
    const char* line;
    std::int64_t want;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404},
      {"HTTP/1.1 200\r\n", 200},
      {"HTTP/1.1 OK\r\n", 0},
      {"HTTP/1.1\r\n", 0},
      {"HTTP/1.1 +201 Created\r\n", 201},
      {"HTTP/1.1 -5 x\r\n", -5},
      {"HTTP/1.1 \t204\t \r\n", 204},
      {"HTTP/1.1 \xC2\xA0" "301\xE2\x80\x83 Moved\r\n", 301},  // NBSP and em space trimmed
      {"HTTP/1.1  200 OK\r\n", 0},                             // second field empty
      {"HTTP/1.1 2x0 OK\r\n", 0},
      {"HTTP/1.1 + OK\r\n", 0},
      {"HTTP/1.1 9223372036854775807 x\r\n", INT64_MAX},
      {"HTTP/1.1 9223372036854775808 x\r\n", INT64_MAX},
      {"HTTP/1.1 99999999999999999999999 x\r\n", INT64_MAX},
      {"HTTP/1.1 -9223372036854775808 x\r\n", INT64_MIN},
      {"HTTP/1.1 -99999999999999999999999 x\r\n", INT64_MIN},
      {"HTTP/1.1 99999999999999999999999x\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatus(c.line), c.want) << c.line;
}

TEST(LocalErrorResponse, ExactBytes) {
  const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Local service not responding</title>\n"
      "<style>body{font-family:system-ui,sans-serif;max-width:560px;margin:15vh auto;padding:0 16px;color:#222}"
      "code{background:#f2f2f2;padding:2px 6px;border-radius:4px}</style></head>\n"
      "<body><h1>Local service not responding</h1><p>The tunnel is connected, but nothing answered at "
      "<code>127.0.0.1:3000</code> on the developer's machine.</p></body></html>";
  // Pins the page length so that an edit to the page text is caught here.
  ASSERT_EQ(page.size(), 439u);
  EXPECT_EQ(LocalErrorResponse("127.0.0.1:3000"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 439\r\n"
            "Connection: close\r\nX-Vorn-Tunnel-Error: local_unreachable\r\n\r\n" +
                page);
}

TEST(LocalErrorResponse, EscapesAndCountsBytes) {
  struct Case {
    const char* addr;
    const char* shown;
  } cases[] = {
      {"[::1]:3000", "[::1]:3000"},
      {"a&b<c>'d\"e:1", "a&amp;b&lt;c&gt;&#39;d&#34;e:1"},
      {"h\xC3\xA9:1", "h\xC3\xA9:1"},
  };
  for (const auto& c : cases) {
    std::string r = LocalErrorResponse(c.addr);
    auto body_at = r.find("\r\n\r\n") + 4;
    std::string body = r.substr(body_at);
    EXPECT_EQ(body.size(), 425 + std::string(c.shown).size()) << c.addr;
    EXPECT_NE(body.find(std::string("<code>") + c.shown + "</code>"), std::string::npos) << c.addr;
    // The header must count the escaped body's bytes, not the raw address's.
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << c.addr;
  }
}

}  // namespace
}  // namespace vt::client
