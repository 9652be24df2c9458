/*
 * Checks a pasted access token and stores it in the settings file, keeping any server URL already
 * saved there.
 */
#include <regex>

#include "cli/cli.h"
#include "cli/console.h"
#include "client/config.h"
#include "client/text.h"

namespace vt::cli {

namespace {

constexpr const char* kTokenPrefix = "vt_";
// Built once, before run is called, and only read afterwards.
const std::regex kTokenPattern("^vt_[A-Za-z0-9]{32}$");

}  // namespace

int cmdLogin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    Write(err, "usage: vorn-tunnel login <token>\n");
    return 2;
  }
  // Whitespace around the pasted token is trimmed before the exact check: vt_ followed by exactly
  // 32 ASCII letters or digits.
  std::string token(TrimSpace(args[0]));
  if (!std::regex_match(token, kTokenPattern)) {
    Write(err, std::string("error: that does not look like a vorn-tunnel token (expected ") + kTokenPrefix +
                   " followed by 32 characters)\n");
    return 2;
  }
  auto path = client::ConfigPath();
  if (path.err) {
    Write(err, "error: " + path.err.Message() + "\n");
    return 1;
  }
  // The existing file is read first so SaveConfig writes the same server back; a missing file
  // gives empty fields.
  auto cfg = client::LoadConfig(path.value);
  if (cfg.err) {
    Write(err, "error: read config: " + cfg.err.Message() + "\n");
    return 1;
  }
  if (auto e = client::SaveConfig(path.value, token, cfg.value.Server)) {
    Write(err, "error: save config: " + e.Message() + "\n");
    return 1;
  }
  Write(out, "Token saved to " + path.value + "\n");
  return 0;
}

}  // namespace vt::cli
