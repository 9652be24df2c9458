/*
 * Turns an admin HTTP request's method, target and body into an AdminRequest, and builds the JSON
 * bodies sent back. ParseAdminRequest splits off the query and matches the path against three
 * routes. For a matched route it checks the method before anything else, so a wrong method gets
 * 405 and an unknown path 404. The JSON builders write fixed keys and pass every string through
 * json::AppendString.
 */
#include "server/admin.h"

#include "protocol/json.h"
#include "protocol/names.h"

namespace vt::server {

namespace {

AdminRequest fail(int status, std::string msg) {
  AdminRequest r;
  r.status = status;
  r.error = std::move(msg);
  return r;
}

// The value of `key` in an a=b&c=d query; nothing decoded, since the only
// values we take are plain words.
std::string_view queryValue(std::string_view query, std::string_view key, bool* found) {
  *found = false;
  // Scans the pairs left to right and returns the first whose name equals key: in
  // "x=1&reason=reserved" the value is "reserved", and a bare "reason" counts as found with an
  // empty value.
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      *found = true;
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // An all-whitespace body trims to empty, which the revoke route rejects.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

AdminRequest ParseAdminRequest(std::string_view method, std::string_view target, std::string_view body) {
  auto q = target.find('?');
  auto path = target.substr(0, q);
  auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  if (path == "/tunnels" || path == "/tunnels/") {
    if (method != "GET") return fail(405, "use GET");
    AdminRequest r;
    r.kind = AdminKind::kList;
    return r;
  }
  if (path == "/tokens/revoke") {
    if (method != "POST") return fail(405, "use POST");
    auto token = trim(body);
    if (token.empty()) return fail(400, "the body must hold the token to revoke");
    AdminRequest r;
    r.kind = AdminKind::kRevoke;
    r.token = std::string(token);
    return r;
  }
  constexpr std::string_view kPrefix = "/tunnels/", kSuffix = "/close";
  // The strict size test keeps the name non-empty: "/tunnels/x/close" is 16 bytes, just over 9 +
  // 6.
  if (path.size() > kPrefix.size() + kSuffix.size() && path.substr(0, kPrefix.size()) == kPrefix &&
      path.substr(path.size() - kSuffix.size()) == kSuffix) {
    auto name = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    if (method != "POST") return fail(405, "use POST");
    if (!protocol::ValidTunnelName(name)) return fail(400, "not a tunnel name");
    bool found = false;
    auto reason = queryValue(query, "reason", &found);
    // Only a missing reason defaults to admin; an empty value from a bare "reason" fails the check
    // below.
    if (!found) reason = "admin";
    if (reason != "admin" && reason != "reserved") return fail(400, "reason must be admin or reserved");
    AdminRequest r;
    r.kind = AdminKind::kClose;
    r.name = std::string(name);
    r.reason = std::string(reason);
    return r;
  }
  return fail(404, "not found");
}

std::string TunnelsJSON(const std::vector<TunnelInfo>& tunnels) {
  std::string out = "{\"tunnels\":[";
  bool first = true;
  for (auto& t : tunnels) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    json::AppendString(out, t.name);
    out += ",\"url\":";
    json::AppendString(out, t.url);
    out += ",\"remote\":";
    json::AppendString(out, t.remote);
    out += ",\"connected_at\":";
    json::AppendString(out, t.connected_at);
    // The count is written as a bare JSON number, not a string.
    out += ",\"connections\":" + std::to_string(t.connections) + "}";
  }
  out += "]}\n";
  return out;
}

std::string ErrorJSON(std::string_view message) {
  std::string out = "{\"error\":";
  json::AppendString(out, message);
  out += "}\n";
  return out;
}

}  // namespace vt::server
