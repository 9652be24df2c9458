// The command-line front end: dispatch, usage and version, and the http and
// login commands. Each command takes the arguments after its command word
// and the two console writers, and returns the exit code (0, 1 or 2).
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "version.h"

namespace vt::cli {

inline constexpr const char* kProgramName = "vorn-tunnel";
inline constexpr const char* kBuildVersion = VT_BUILD_VERSION;
inline constexpr const char* kTunnelDomain = "vorntunnel.dev";
inline constexpr const char* kDefaultServerURL = "https://vorntunnel.dev";

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
void usage(std::ostream& w);

int cmdHTTP(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmdLogin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct SplitArgs {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
};
SplitArgs splitArgs(const std::vector<std::string>& args, const std::set<std::string>& valueFlags);

std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Each code point by its simple lower-case mapping; invalid bytes unchanged.
std::string lowerName(std::string_view s);

// cmdHTTP up to the start of the client: flags, target, settings file,
// token, server and name. On failure the messages are written and `code`
// holds the exit code; otherwise `cfg` is set (without OnEvent).
struct HTTPPlan {
  int code = 0;
  std::optional<client::Config> cfg;
};
HTTPPlan planHTTP(const std::vector<std::string>& args, std::ostream& err);

}  // namespace vt::cli
