// The complete HTTP responses the server writes itself. Every error page
// carries X-Vorn-Tunnel-Error with a machine-readable code.
#pragma once

#include <string>
#include <string_view>

namespace vt::server {

std::string HtmlEscape(std::string_view s);

// A full response with Content-Length and "Connection: close".
std::string Response(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                     std::string_view extra_headers = {});

// No tunnel by that name (404, tunnel_not_found).
std::string NotFoundPage(std::string_view host);
// The tunnel exists but the stream could not be carried (502, tunnel_unreachable).
std::string BadGatewayPage(std::string_view name);
// Wrong or missing bearer token (401, invalid_token).
std::string UnauthorizedResponse();
// Malformed request (400, bad_request) and head too large (431, head_too_large).
std::string BadRequestResponse(std::string_view why);
std::string HeadTooLargeResponse();

}  // namespace vt::server
