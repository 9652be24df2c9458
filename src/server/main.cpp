// vorn-tunnel-server entry: flags and environment, then one io_context
// until SIGINT or SIGTERM.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>

#include "server/log.h"
#include "server/options.h"
#include "server/server.h"
#include "version.h"

namespace {

void out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// An unset variable reads as empty, which LoadTokens treats as no tokens and the admin check below
// treats as no admin token.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt::server;
  namespace asio = boost::asio;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseArgs(args);
  if (!parsed.error.empty()) {
    // Usage and configuration errors exit with 2; failures to read the tokens file or to start
    // listening exit with 1.
    out(stderr, "error: " + parsed.error + "\n" + kUsage);
    return 2;
  }
  auto& opts = parsed.opts;
  if (opts.help) {
    out(stdout, kUsage);
    return 0;
  }
  if (opts.version) {
    out(stdout, std::string("vorn-tunnel-server ") + VT_BUILD_VERSION + "\n");
    return 0;
  }
  // Tokens from the file and from the environment are merged, and either source may be absent, but
  // not both.
  auto tokens = LoadTokens(opts.tokens_file, env("VORN_TUNNEL_SERVER_TOKENS"));
  if (!tokens.ok()) {
    out(stderr, "error: " + tokens.err.Message() + "\n");
    return 1;
  }
  if (tokens.value.empty()) {
    // Accepting any token would hand the server to anyone who finds it.
    out(stderr,
        "error: no access tokens configured; give --tokens FILE (one token per line) or set "
        "VORN_TUNNEL_SERVER_TOKENS (comma-separated)\n");
    return 2;
  }
  TokenSet set;
  for (auto& t : tokens.value) set.Add(t);
  std::string admin_token = env("VORN_TUNNEL_ADMIN_TOKEN");
  // Without a token there is no admin digest, and adminAnswer would refuse every request, so this
  // combination is rejected before anything is bound.
  if (!opts.admin_listen.empty() && admin_token.empty()) {
    out(stderr, "error: --admin-listen needs VORN_TUNNEL_ADMIN_TOKEN to be set\n");
    return 2;
  }

  asio::io_context io;
  Server server(io.get_executor(), opts, std::move(set), admin_token);
  if (auto err = server.Start()) {
    out(stderr, "error: " + err.Message() + "\n");
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Only the first signal is handled, because the wait is not re-armed. Shutdown runs as a
  // coroutine on the same io_context, and io.stop() makes run() return once Shutdown has finished.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    LogLine("stopping");
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await server.Shutdown();
          io.stop();
        },
        asio::detached);
  });
  // Blocks this thread until io.stop(); every handler and coroutine of the server runs here.
  io.run();
  return 0;
}
