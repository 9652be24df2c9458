// The admin API's request parsing and answers, kept free of I/O.
//   GET  /tunnels                            list live tunnels (JSON)
//   POST /tunnels/<name>/close?reason=R      R: admin (default) or reserved
//   POST /tokens/revoke                      body: the token to revoke
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::server {

enum class AdminKind { kList, kClose, kRevoke, kError };

struct AdminRequest {
  AdminKind kind = AdminKind::kError;
  std::string name;    // kClose
  std::string reason;  // kClose: "admin" or "reserved"
  std::string token;   // kRevoke
  int status = 0;      // kError: HTTP status to answer with
  std::string error;   // kError: message
};

AdminRequest ParseAdminRequest(std::string_view method, std::string_view target, std::string_view body);

struct TunnelInfo {
  std::string name;
  std::string url;
  std::string remote;
  std::string connected_at;  // UTC, ISO 8601
  std::uint64_t connections = 0;
};

std::string TunnelsJSON(const std::vector<TunnelInfo>& tunnels);
// {"error":"..."}
std::string ErrorJSON(std::string_view message);

}  // namespace vt::server
