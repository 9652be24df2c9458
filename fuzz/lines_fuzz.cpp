// The parsers of text that comes from outside: the first request and status
// lines of a forwarded stream, the 502 page's address, and URLs (server URL
// and redirect targets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/stream.h"
#include "client/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto [method, path] = vt::client::parseRequestLine(in);
  if (method.size() + path.size() > in.size() + 2) std::abort();
  vt::client::parseStatus(in);

  std::string resp = vt::client::LocalErrorResponse(in);
  auto body_at = resp.find("\r\n\r\n");
  auto len_at = resp.find("Content-Length: ");
  if (body_at == std::string::npos || len_at == std::string::npos) std::abort();
  if (std::stoul(resp.substr(len_at + 16)) != resp.size() - body_at - 4) std::abort();

  auto u = vt::client::ParseUrl(in);
  if (u.ok()) {
    // What we print parses back to itself.
    std::string text = u.value.String();
    auto again = vt::client::ParseUrl(text);
    if (!again.ok() || again.value.String() != text) std::abort();
    auto base = vt::client::ParseUrl("https://h.example:8443/a/b?q=1");
    vt::client::ResolveReference(base.value, u.value).String();
    u.value.Hostname();
    u.value.Redacted();
  }
  vt::client::connectURL(in);
  return 0;
}
