/*
 * Builds the complete HTTP/1.1 responses the server writes on its own. Response assembles the
 * status line, headers and body, and the page helpers wrap an escaped message in a small HTML
 * document. Each response carries its Content-Length and "Connection: close", so the caller writes
 * it once and then closes.
 */
#include "server/pages.h"

namespace vt::server {

// Escapes the five characters that matter in HTML text and attribute values, so a Host header such
// as "<b>" shows as text; all other bytes, including non-ASCII, pass unchanged.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// extra_headers must already be complete CRLF-terminated lines; they are inserted verbatim just
// before the blank line that ends the head.
std::string Response(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n";
  r += extra_headers;
  r += "\r\n";
  r += body;
  return r;
}

namespace {

// title is inserted without escaping and text_html is taken as HTML, so callers escape any
// untrusted part first, as NotFoundPage does with the host.
std::string page(std::string_view title, std::string_view text_html) {
  std::string p = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  p += title;
  p += "</title>\n<style>body{font-family:system-ui,sans-serif;max-width:560px;margin:15vh auto;padding:0 16px;"
       "color:#222}code{background:#f2f2f2;padding:2px 6px;border-radius:4px}</style></head>\n<body><h1>";
  p += title;
  p += "</h1><p>";
  p += text_html;
  p += "</p></body></html>";
  return p;
}

}  // namespace

// host is the raw Host header and may be empty; only its escaped form reaches the page.
std::string NotFoundPage(std::string_view host) {
  return Response(404, "Not Found", "text/html; charset=utf-8",
                  page("Tunnel not found", "There is no tunnel at <code>" + HtmlEscape(host) +
                                               "</code>. It may have been closed, or the name is wrong."),
                  "X-Vorn-Tunnel-Error: tunnel_not_found\r\n");
}

std::string BadGatewayPage(std::string_view name) {
  return Response(502, "Bad Gateway", "text/html; charset=utf-8",
                  page("Tunnel not reachable", "The tunnel <code>" + HtmlEscape(name) +
                                                   "</code> exists, but its client could not be reached. "
                                                   "It may be reconnecting; try again in a moment."),
                  "X-Vorn-Tunnel-Error: tunnel_unreachable\r\n");
}

// The same body is sent for a missing, wrong or revoked token, so a caller cannot tell these cases
// apart.
std::string UnauthorizedResponse() {
  return Response(401, "Unauthorized", "text/plain; charset=utf-8", "invalid or revoked token\n",
                  "WWW-Authenticate: Bearer\r\nX-Vorn-Tunnel-Error: invalid_token\r\n");
}

// why becomes the whole plain-text body, with a newline appended.
std::string BadRequestResponse(std::string_view why) {
  return Response(400, "Bad Request", "text/plain; charset=utf-8", std::string(why) + "\n",
                  "X-Vorn-Tunnel-Error: bad_request\r\n");
}

std::string HeadTooLargeResponse() {
  return Response(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request head too large\n",
                  "X-Vorn-Tunnel-Error: head_too_large\r\n");
}

}  // namespace vt::server
