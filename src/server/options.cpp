/*
 * Turns the command line into Options, checks it, and gathers access tokens from a file and from a
 * comma-separated environment value. ParseArgs stops at the first problem and reports it in
 * ParseResult.error, together with the options read so far. Once --help or --version has been
 * seen, the later checks of domain, addresses and TLS files are skipped, so those problems do not
 * block them. SplitList and the local trim serve both the --reserved flag and the token sources.
 */
#include "server/options.h"

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vt::server {

const char kUsage[] =
    "usage: vorn-tunnel-server [flags]\n"
    "\n"
    "  --listen ADDR:PORT        public and tunnel listener (default 127.0.0.1:8080)\n"
    "  --domain DOMAIN           tunnels are served at <name>.DOMAIN (default localhost)\n"
    "  --tls-cert FILE           serve HTTPS and wss with this certificate chain (PEM)\n"
    "  --tls-key FILE            private key for --tls-cert (PEM)\n"
    "  --tokens FILE             accepted access tokens, one per line\n"
    "                            (also VORN_TUNNEL_SERVER_TOKENS, comma-separated)\n"
    "  --reserved a,b,c          names nobody may register\n"
    "  --admin-listen ADDR:PORT  admin API listener (needs VORN_TUNNEL_ADMIN_TOKEN)\n"
    "  --stream-window BYTES     receive window of each public stream (default 4194304)\n"
    "  --help                    show this text\n"
    "  --version                 show the version\n";

namespace {

// For input that is only white space, b is npos and an empty view is returned; otherwise, for
// example, "  ab \r" gives "ab".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Checks only the port, meaning digits after the last colon up to 65535. The host is left to the
// resolver, so ":8080" and "[::1]:443" pass while "host:" and "host:80x" fail.
bool validListenAddr(std::string_view a) {
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = a.substr(colon + 1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  return !port.empty() && ec == std::errc() && p == port.data() + port.size() && v <= 65535;
}

}  // namespace

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  // For "a, b,,c", the loop yields "a", then " b" trimmed to "b", skips the empty item, and ends
  // at "c" because no comma follows it; a trailing comma empties s and also ends the loop.
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = trim(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Help and version are recognised with one or two dashes and never take a value.
    if (a == "-h" || a == "--help" || a == "-help") {
      o.help = true;
      continue;
    }
    if (a == "-v" || a == "--version" || a == "-version") {
      o.version = true;
      continue;
    }
    // Words without a leading dash, and a bare "-", are refused.
    if (a.size() < 2 || a[0] != '-') {
      r.error = "unexpected argument: " + std::string(a);
      return r;
    }
    // Both -flag and --flag are accepted; "--" alone leaves an empty name, which the known-flag
    // check then refuses.
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a), value;
    bool has_value = false;
    // Everything after the first '=' is the value, so --domain= gives an empty value instead of
    // consuming the next argument.
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
      has_value = true;
    }
    static const char* known[] = {"listen", "domain", "tls-cert", "tls-key", "tokens", "reserved", "admin-listen",
                                  "stream-window"};
    bool ok = false;
    for (auto k : known) ok = ok || name == k;
    if (!ok) {
      r.error = "unknown flag: --" + name;
      return r;
    }
    // Without '=', the next argument is the value even if it starts with a dash: "--domain
    // --listen" sets the domain to "--listen".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        r.error = "flag needs a value: --" + name;
        return r;
      }
      value = args[++i];
    }
    if (name == "listen") {
      o.listen = value;
    } else if (name == "domain") {
      o.domain = value;
    } else if (name == "tls-cert") {
      o.tls_cert = value;
    } else if (name == "tls-key") {
      o.tls_key = value;
    } else if (name == "tokens") {
      o.tokens_file = value;
    } else if (name == "reserved") {
      // A repeated --reserved replaces the earlier list rather than adding to it, just as every
      // other flag keeps its last value.
      o.reserved = SplitList(value);
    } else if (name == "admin-listen") {
      o.admin_listen = value;
    } else if (name == "stream-window") {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Accepted range is 256 KiB to 1 GiB inclusive. An empty value, a sign or trailing text
      // fails either from_chars or the end-pointer check.
      if (ec != std::errc() || p != value.data() + value.size() || v < 262144 || v > (1u << 30)) {
        r.error = "--stream-window: want a byte count from 262144 to 1073741824, got \"" + value + "\"";
        return r;
      }
      o.stream_window = static_cast<std::uint32_t>(v);
    }
  }
  // Help and version skip validation, so they still work alongside a bad domain or listen address.
  if (o.help || o.version) return r;
  // Lower-case the domain: Host headers are compared case-insensitively.
  for (auto& c : o.domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!o.domain.empty() && o.domain.back() == '.') o.domain.pop_back();
  if (o.domain.empty() || o.domain.front() == '.') {
    r.error = "--domain: not a domain name: \"" + o.domain + "\"";
    return r;
  }
  // The main listener is always checked; the admin listener only when given, since empty means no
  // admin API.
  for (auto [flag, addr] : {std::pair<const char*, const std::string*>{"--listen", &o.listen},
                            {"--admin-listen", &o.admin_listen}}) {
    if (addr->empty() && std::string_view(flag) == "--admin-listen") continue;
    if (!validListenAddr(*addr)) {
      r.error = std::string(flag) + ": want HOST:PORT with a port from 0 to 65535, got \"" + *addr + "\"";
      return r;
    }
  }
  // Exactly one of the two being set is an error; both empty means plain HTTP.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    r.error = "--tls-cert and --tls-key go together";
    return r;
  }
  return r;
}

Result<std::vector<std::string>> LoadTokens(const std::string& file, std::string_view env_list) {
  Result<std::vector<std::string>> r;
  if (!file.empty()) {
    // Binary mode keeps a CRLF line's '\r', which trim then removes.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      r.err = Error::New("read tokens file " + file + ": " + std::strerror(errno));
      return r;
    }
    std::string line;
    while (std::getline(in, line)) {
      auto t = trim(line);
      // Only lines whose first non-blank character is '#' are comments; a '#' later in a line is
      // part of the token.
      if (t.empty() || t.front() == '#') continue;
      r.value.emplace_back(t);
    }
    // bad() is checked rather than fail(), because getline sets failbit at a normal end of file.
    if (in.bad()) {
      r.err = Error::New("read tokens file " + file + ": read error");
      return r;
    }
  }
  // Environment tokens follow the file tokens; duplicates are kept and passed on to TokenSet as
  // they are.
  for (auto& t : SplitList(env_list)) r.value.push_back(t);
  return r;
}

}  // namespace vt::server
