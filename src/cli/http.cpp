#include <utf8proc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/flags.h"
#include "cli/printer.h"
#include "client/config.h"
#include "client/target.h"
#include "client/text.h"

namespace vt::cli {

namespace {

// How long stream tasks of the ended client get to finish after Run returns.
constexpr auto kDrain = std::chrono::seconds(2);

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Cancels ctx on the first SIGINT or SIGTERM; later ones are absorbed for
// as long as the set exists.
struct SignalCancel {
  asio::signal_set& set;
  ContextPtr ctx;
  void arm() {
    set.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      ctx->Cancel();
      arm();
    });
  }
};

}  // namespace

SplitArgs splitArgs(const std::vector<std::string>& args, const std::set<std::string>& valueFlags) {
  SplitArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-' || a == "-") {
      out.positional.push_back(a);
      continue;
    }
    out.flags.push_back(a);
    auto p = a.find_first_not_of('-');
    std::string rest = p == std::string::npos ? "" : a.substr(p);
    if (rest.find('=') == std::string::npos && valueFlags.count(rest) && i + 1 < args.size()) {
      out.flags.push_back(args[++i]);
    }
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto r = DecodeRune(s);
    if (r.width == 1 && r.value == kRuneError) {
      out += s[0];
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

HTTPPlan planHTTP(const std::vector<std::string>& args, std::ostream& err) {
  std::string name, token, server;
  FlagSet fs("http", err);
  fs.String("name", "subdomain to use", &name);
  fs.String("token", "access token", &token);
  fs.String("server", "server URL", &server);
  auto split = splitArgs(args, {"name", "token", "server"});
  if (fs.Parse(split.flags)) return {2, {}};
  if (split.positional.size() != 1) {
    Write(err, "usage: vorn-tunnel http <port|host:port> [--name NAME]\n");
    return {2, {}};
  }
  auto target = client::ParseTarget(split.positional[0]);
  if (target.err) {
    Write(err, "error: " + target.err.Message() + "\n");
    return {2, {}};
  }
  auto path = client::ConfigPath();
  if (path.err) {
    Write(err, "error: " + path.err.Message() + "\n");
    return {1, {}};
  }
  auto file = client::LoadConfig(path.value);
  if (file.err) {
    Write(err, "error: read config: " + file.err.Message() + "\n");
    return {1, {}};
  }
  std::string envToken = env("VORN_TUNNEL_TOKEN"), envServer = env("VORN_TUNNEL_SERVER");
  client::Config cfg;
  cfg.Token = firstNonEmpty({token, envToken, file.value.Token});
  if (cfg.Token.empty()) {
    Write(err, "error: not logged in. Run: vorn-tunnel login <token>\n");
    return {1, {}};
  }
  cfg.ServerURL = firstNonEmpty({server, envServer, file.value.Server, kDefaultServerURL});
  cfg.Name = lowerName(name);
  cfg.LocalAddr = target.value;
  cfg.Version = kBuildVersion;
  return {0, std::move(cfg)};
}

int cmdHTTP(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto plan = planHTTP(args, err);
  if (!plan.cfg) return plan.code;

  // A registration that outlives the io_context below, whose teardown can
  // take a moment (it joins the resolver's thread): a signal arriving then
  // is absorbed too instead of killing the process.
  asio::io_context guardIo;
  asio::signal_set guard(guardIo, SIGINT, SIGTERM);
  // Declared before the io_context so that task frames destroyed with it
  // never outlive the client they point to.
  std::unique_ptr<client::Client> cl;
  asio::io_context io;
  auto ctx = Context::Background(io.get_executor());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  SignalCancel cancel{signals, ctx};
  cancel.arm();

  plan.cfg->OnEvent = printer(out, plan.cfg->LocalAddr);
  cl = client::New(std::move(*plan.cfg));
  Error result;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          result = co_await cl->Run(ctx);
        } catch (const std::exception& e) {
          result = Error::New(e.what());
        }
        finished = true;
      },
      asio::detached);
  while (!finished && io.run_one()) {
  }
  bool cancelled = ctx->Done();

  // Wind down: tell what is left of the client to stop and let it finish,
  // within a bound. The signal registration stays until we return.
  ctx->Cancel();
  signals.cancel();
  io.run_for(kDrain);

  if (cancelled) {
    Write(out, "\nTunnel closed.\n");
    return 0;
  }
  if (auto fatal = result.As<client::FatalError>()) {
    Write(err, "error: " + fatal->Message + "\n");
    return 1;
  }
  Write(err, "error: " + result.Message() + "\n");
  return 1;
}

}  // namespace vt::cli
