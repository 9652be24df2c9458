/*
 * Dispatches the first argument to a command. Help and version print at once, http and login get
 * the remaining arguments, and anything else is reported along with the usage block. Exit code 2
 * means the command line itself was wrong.
 */
#include "cli/cli.h"

#include "cli/console.h"
#include "client/text.h"

namespace vt::cli {

// The usage text is built from the program name, tunnel domain and default server URL constants.
void usage(std::ostream& w) {
  std::string text = std::string(kProgramName) + " \u2014 expose a local service at https://<name>." +
                     kTunnelDomain +
                     "\n"
                     "\n"
                     "Usage:\n"
                     "  vorn-tunnel login <token>                  Save your access token\n"
                     "  vorn-tunnel http <port|host:port> [flags]  Start an HTTP tunnel\n"
                     "  vorn-tunnel version                        Print the version\n"
                     "\n"
                     "Flags for http:\n"
                     "  --name <name>     Subdomain to use (random if omitted)\n"
                     "  --token <token>   Use this token instead of the saved one (env VORN_TUNNEL_TOKEN)\n"
                     "  --server <url>    Server URL (env VORN_TUNNEL_SERVER, default " +
                     kDefaultServerURL + ")\n";
  Write(w, text);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    usage(err);
    return 2;
  }
  const std::string& cmd = args[0];
  // rest drops the command word, so each command sees only its own arguments: for http 8080 it is
  // just 8080.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    usage(out);
    return 0;
  }
  if (cmd == "-v" || cmd == "--version" || cmd == "version") {
    Write(out, std::string(kProgramName) + " " + kBuildVersion + "\n");
    return 0;
  }
  if (cmd == "http") return cmdHTTP(rest, out, err);
  if (cmd == "login") return cmdLogin(rest, out, err);
  // An unknown command gets its quoted name, a blank line and then the usage block, all on err.
  Write(err, "unknown command " + Quote(cmd) + "\n\n");
  usage(err);
  return 2;
}

}  // namespace vt::cli
