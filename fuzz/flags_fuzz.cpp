// Arbitrary command lines through dispatch and the http command's argument
// handling, stopping before a client would start.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Settings come from a place that does not exist: nothing is read or written.
  setenv("XDG_CONFIG_HOME", "/nonexistent/vt-fuzz", 1);
  unsetenv("VORN_TUNNEL_TOKEN");
  unsetenv("VORN_TUNNEL_SERVER");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::ostringstream out, err;
  if (args[0] == "http") {
    args.erase(args.begin());
    auto plan = vt::cli::planHTTP(args, err);
    if (plan.cfg == std::nullopt && plan.code == 0) std::abort();
  } else if (args[0] != "login") {
    int code = vt::cli::run(args, out, err);
    if (code != 0 && code != 2) std::abort();
  }
  return 0;
}
