// The built vorn-tunnel run as a real process: exact texts on the right
// stream, exit codes, the settings file on disk, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "version.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Every spawned process execs this exact path through execve, so no PATH lookup takes place.
const std::string kBin = std::string(VT_BIN_DIR) + "/vorn-tunnel";

// Compared byte for byte with the program's output, em dash included, so any change of wording or
// spacing in the usage text must be made here too.
const std::string kUsage =
    "vorn-tunnel \u2014 expose a local service at https://<name>.vorntunnel.dev\n"
    "\n"
    "Usage:\n"
    "  vorn-tunnel login <token>                  Save your access token\n"
    "  vorn-tunnel http <port|host:port> [flags]  Start an HTTP tunnel\n"
    "  vorn-tunnel version                        Print the version\n"
    "\n"
    "Flags for http:\n"
    "  --name <name>     Subdomain to use (random if omitted)\n"
    "  --token <token>   Use this token instead of the saved one (env VORN_TUNNEL_TOKEN)\n"
    "  --server <url>    Server URL (env VORN_TUNNEL_SERVER, default https://vorntunnel.dev)\n";

// Printed after each flag error of the http command, with single-dash flag names and a tab before
// each description.
const std::string kHelpBlock =
    "Usage of http:\n"
    "  -name string\n"
    "    \tsubdomain to use\n"
    "  -server string\n"
    "    \tserver URL\n"
    "  -token string\n"
    "    \taccess token\n";

const std::string kBadToken =
    "error: that does not look like a vorn-tunnel token (expected vt_ followed by 32 characters)\n";
const std::string kGoodToken = "vt_0123456789abcdefghijABCDEFGHIJ01";  // 32 after the prefix

// One spawned child: the read ends of its output pipes (set to -1 once drained), the captured
// text, and how it ended as filled in by reap.
struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string stdoutText, stderrText;
  int code = -1;    // exit code, or -1 when killed
  int signal = 0;   // the signal that ended it
};

// Forks and execs the binary with exactly the given environment and nothing inherited, sending
// stdout and stderr to two pipes; stdin stays shared with the test process.
Proc spawn(const Args& args, const Env& env) {
  int o[2], e[2];
  // O_CLOEXEC closes the pipe descriptors in the executed program; dup2 copies onto 1 and 2 do not
  // carry the flag, so only stdout and stderr reach it.
  EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(kBin.c_str())}, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    execve(kBin.c_str(), argv.data(), envp.data());
    // Reached only when execve fails, so reap then sees exit code 127.
    _exit(127);
  }
  // The parent drops the write ends so that read returns 0 once the child and anything it started
  // have closed their output.
  close(o[1]);
  close(e[1]);
  p.out = o[0];
  p.err = e[0];
  return p;
}

// Reads both pipes until `until` holds for stdout or both reach their end.
// Returns false when the deadline passed first.
bool pump(Proc& p, std::chrono::steady_clock::time_point deadline,
          const std::function<bool(const std::string&)>& until = nullptr) {
  // The until check runs before every poll, so text already captured can end the wait without more
  // output arriving.
  while (p.out >= 0 || p.err >= 0) {
    if (until && until(p.stdoutText)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried against the same deadline.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? p.out : p.err;
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes that
      // descriptor.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      auto n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        close(fd);
        fd = -1;
      } else {
        (i == 0 ? p.stdoutText : p.stderrText).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // With both pipes at their end, success means no predicate was given or it holds on the final
  // stdout.
  return !until || until(p.stdoutText);
}

void reap(Proc& p) {
  int status = 0;
  ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
  if (WIFEXITED(status)) p.code = WEXITSTATUS(status);
  // code stays -1 when a signal ended the child, and signal stays 0 on a normal exit.
  if (WIFSIGNALED(status)) p.signal = WTERMSIG(status);
}

// On timeout the child is killed but still reaped, so no zombie remains and p.signal records
// SIGKILL.
Proc run(const Args& args, const Env& env) {
  auto p = spawn(args, env);
  if (!pump(p, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    kill(p.pid, SIGKILL);
    ADD_FAILURE() << "timed out";
  }
  reap(p);
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The 07777 mask drops the file-type bits and keeps permission, setuid, setgid and sticky bits, so
// results compare directly with values like 0700.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A loopback port with nothing listening on it.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free port; the socket is closed without listening, so
  // connections to that port are refused.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-bin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The child gets only HOME, so variables such as XDG_CONFIG_HOME or VORN_TUNNEL_TOKEN from the
    // test's own environment cannot leak in.
    env_ = {{"HOME", home_}};
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string configDir() const { return home_ + "/.config/vorn-tunnel"; }
  std::string configPath() const { return configDir() + "/config.json"; }
  void writeConfig(const std::string& content) {
    fs::create_directories(configDir());
    std::ofstream(configPath(), std::ios::binary) << content;
  }

  std::string home_;
  Env env_;
};

TEST_F(BinaryTest, HelpVersionAndMissingCommand) {
  struct Case {
    Args args;
    std::string out, err;
    int code;
  };
  const std::string version = std::string("vorn-tunnel ") + VT_BUILD_VERSION + "\n";
  // Help and version exit 0 even with extra words or an unknown flag after them; no command at all
  // prints usage to stderr with exit code 2.
  const Case cases[] = {
      {{}, "", kUsage, 2},
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"help", "extra", "words"}, kUsage, "", 0},
      {{"version"}, version, "", 0},
      {{"-v"}, version, "", 0},
      {{"--version", "--bogus"}, version, "", 0},
  };
  for (const auto& tc : cases) {
    auto p = run(tc.args, env_);
    std::string label = ::testing::PrintToString(tc.args);
    EXPECT_EQ(p.stdoutText, tc.out) << label;
    EXPECT_EQ(p.stderrText, tc.err) << label;
    EXPECT_EQ(p.code, tc.code) << label;
  }
  std::string v = VT_BUILD_VERSION;
  // Also pins the format of the build stamp used in the version line: seven lowercase hexadecimal
  // characters.
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
}

TEST_F(BinaryTest, UnknownCommandIsQuoted) {
  struct Case {
    std::string word, quoted;
  };
  const Case cases[] = {
      {"-V", R"("-V")"},         {"HELP", R"("HELP")"},
      {"-help", R"("-help")"},   {"--h", R"("--h")"},
      {"", R"("")"},             {"a\tb", R"("a\tb")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\u00e9 \u2192", "\"caf\u00e9 \u2192\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000E0041", R"("\U000e0041")"},
  };
  for (const auto& tc : cases) {
    // The trailing argument shows that the message names only the first word.
    auto p = run({tc.word, "more"}, env_);
    EXPECT_EQ(p.stdoutText, "") << tc.quoted;
    EXPECT_EQ(p.stderrText, "unknown command " + tc.quoted + "\n\n" + kUsage);
    EXPECT_EQ(p.code, 2) << tc.quoted;
  }
}

TEST_F(BinaryTest, HttpCommandLineErrors) {
  struct Case {
    Args args;
    std::string err;
    int code;
  };
  const std::string httpUsage = "usage: vorn-tunnel http <port|host:port> [--name NAME]\n";
  // A help flag wins even after the port; "--name 3000" takes 3000 as the name and leaves no
  // target; blanks around a target are trimmed in the message; a valid port without a saved token
  // fails with code 1, not 2.
  const Case cases[] = {
      {{"http", "-h"}, kHelpBlock, 2},
      {{"http", "--help", "3000"}, kHelpBlock, 2},
      {{"http", "-help"}, kHelpBlock, 2},
      {{"http", "3000", "--h"}, kHelpBlock, 2},
      {{"http", "3000", "--name"}, "flag needs an argument: -name\n" + kHelpBlock, 2},
      {{"http", "--Name", "x", "3000"}, "flag provided but not defined: -Name\n" + kHelpBlock, 2},
      {{"http", "---name", "x", "3000"}, "bad flag syntax: ---name\n" + kHelpBlock, 2},
      {{"http", "-=x", "3000"}, "bad flag syntax: -=x\n" + kHelpBlock, 2},
      {{"http"}, httpUsage, 2},
      {{"http", "--name", "3000"}, httpUsage, 2},
      {{"http", "3000", "4000"}, httpUsage, 2},
      {{"http", "65536"}, "error: invalid port in \"65536\"\n", 2},
      {{"http", "localhost"}, "error: invalid port in \"localhost\"\n", 2},
      {{"http", "-"}, "error: invalid port in \"-\"\n", 2},
      {{"http", " ::1\t"}, "error: invalid target \"::1\" (use PORT or HOST:PORT)\n", 2},
      {{"http", "[::1]"}, "error: invalid target \"[::1]\" (use PORT or HOST:PORT)\n", 2},
      {{"http", "3000"}, "error: not logged in. Run: vorn-tunnel login <token>\n", 1},
  };
  for (const auto& tc : cases) {
    auto p = run(tc.args, env_);
    std::string label = ::testing::PrintToString(tc.args);
    EXPECT_EQ(p.stdoutText, "") << label;
    EXPECT_EQ(p.stderrText, tc.err) << label;
    EXPECT_EQ(p.code, tc.code) << label;
  }
}

TEST_F(BinaryTest, HttpSettingsErrors) {
  // No home directory at all.
  auto p = run({"http", "3000"}, {});
  EXPECT_EQ(p.stderrText, "error: $HOME is not defined\n");
  EXPECT_EQ(p.code, 1);
  p = run({"http", "3000"}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(p.stderrText, "error: $HOME is not defined\n");
  EXPECT_EQ(p.code, 1);

  // A malformed file stops the command even when the flags give everything.
  writeConfig("");
  // The flags supply both token and server, yet reading the empty file still fails first.
  p = run({"http", "3000", "--token", "t", "--server", "http://127.0.0.1:1"}, env_);
  EXPECT_EQ(p.stdoutText, "");
  EXPECT_EQ(p.stderrText, "error: read config: unexpected end of JSON input\n");
  EXPECT_EQ(p.code, 1);

  fs::remove(configPath());
  // A directory where the settings file should be is reported with the path in the message.
  fs::create_directory(configPath());
  p = run({"http", "3000"}, env_);
  EXPECT_EQ(p.stderrText, "error: read config: read " + configPath() + ": is a directory\n");
  EXPECT_EQ(p.code, 1);

  // XDG_CONFIG_HOME takes precedence over HOME.
  auto xdg = home_ + "/xdg";
  fs::create_directories(xdg + "/vorn-tunnel");
  // A JSON array instead of an object; only the error prefix is checked.
  std::ofstream(xdg + "/vorn-tunnel/config.json") << "[]";
  p = run({"http", "3000"}, {{"HOME", home_}, {"XDG_CONFIG_HOME", xdg}});
  EXPECT_EQ(p.stderrText.rfind("error: read config: ", 0), 0u) << p.stderrText;
  EXPECT_EQ(p.code, 1);
}

TEST_F(BinaryTest, LoginRejectsArgumentsAndMalformedTokens) {
  const std::string usage = "usage: vorn-tunnel login <token>\n";
  struct Case {
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {{"login"}, usage},
      {{"login", kGoodToken, kGoodToken}, usage},
      {{"login", "-h"}, kBadToken},
      {{"login", ""}, kBadToken},
      {{"login", "vt_0123456789abcdefghijABCDEFGHIJ0"}, kBadToken},    // 31 after the prefix
      {{"login", "vt_0123456789abcdefghijABCDEFGHIJ012"}, kBadToken},  // 33
      {{"login", "vt_0123456789abcdefghijABCDEFGHIJ0-"}, kBadToken},
      {{"login", "vt_0123456789abcdefghijABCDEFGHIJ0_"}, kBadToken},
      {{"login", "VT_0123456789abcdefghijABCDEFGHIJ01"}, kBadToken},
      {{"login", "vt_0123456789abcdefgh jABCDEFGHIJ01"}, kBadToken},
      {{"login", "vt_0123456789abcdefghijABCDEFGHIJ0\u00e9"}, kBadToken},
      {{"login", "xvt_0123456789abcdefghijABCDEFGHIJ01"}, kBadToken},
  };
  for (const auto& tc : cases) {
    auto p = run(tc.args, env_);
    std::string label = ::testing::PrintToString(tc.args);
    EXPECT_EQ(p.stdoutText, "") << label;
    EXPECT_EQ(p.stderrText, tc.err) << label;
    EXPECT_EQ(p.code, 2) << label;
  }
  // None of the rejected logins may have created any settings directory.
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

TEST_F(BinaryTest, LoginSavesTheTrimmedToken) {
  // Surrounding spaces, tabs, a no-break space and CRLF must all be stripped from a pasted token.
  for (const std::string& pasted : {kGoodToken, "  " + kGoodToken + "\n", "\t" + kGoodToken + "\u00a0\r\n"}) {
    // Removed each round so that directory creation and their modes are checked every time.
    fs::remove_all(home_ + "/.config");
    auto p = run({"login", pasted}, env_);
    EXPECT_EQ(p.stdoutText, "Token saved to " + configPath() + "\n");
    EXPECT_EQ(p.stderrText, "");
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(readFile(configPath()), "{\n  \"token\": \"" + kGoodToken + "\"\n}\n");
    EXPECT_EQ(modeOf(home_ + "/.config"), 0700u);
    EXPECT_EQ(modeOf(configDir()), 0700u);
    EXPECT_EQ(modeOf(configPath()), 0600u);
  }
}

TEST_F(BinaryTest, LoginKeepsTheSavedServer) {
  writeConfig(R"({"token":"vt_old","server":"https://tunnel.example/?a=1&b=2","extra":true})");
  // Made world-readable first, so the 0600 check below shows that login resets the mode of an
  // existing file.
  chmod(configPath().c_str(), 0644);
  auto p = run({"login", kGoodToken}, env_);
  EXPECT_EQ(p.code, 0) << p.stderrText;
  EXPECT_EQ(readFile(configPath()), "{\n  \"token\": \"" + kGoodToken +
                                        "\",\n  \"server\": \"https://tunnel.example/?a=1\\u0026b=2\"\n}\n");
  EXPECT_EQ(modeOf(configPath()), 0600u);
}

TEST_F(BinaryTest, LoginStopsOnSettingsErrors) {
  const std::string broken = "{\"token\": \"vt_old\",";
  writeConfig(broken);
  auto p = run({"login", kGoodToken}, env_);
  EXPECT_EQ(p.stdoutText, "");
  EXPECT_EQ(p.stderrText.rfind("error: read config: ", 0), 0u) << p.stderrText;
  EXPECT_EQ(p.code, 1);
  // A failed read must leave the original bytes untouched.
  EXPECT_EQ(readFile(configPath()), broken);

  // A leading UTF-8 byte-order mark makes the file unreadable as settings, and it is left as it
  // was.
  writeConfig("\xEF\xBB\xBF{}");
  p = run({"login", kGoodToken}, env_);
  EXPECT_EQ(p.stderrText.rfind("error: read config: ", 0), 0u) << p.stderrText;
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(readFile(configPath()), "\xEF\xBB\xBF{}");

  p = run({"login", kGoodToken}, {});
  EXPECT_EQ(p.stderrText, "error: $HOME is not defined\n");
  EXPECT_EQ(p.code, 1);

  // A file where a directory should be: reading already fails.
  fs::remove_all(home_ + "/.config");
  // A plain file at ~/.config makes opening the settings file fail with a not-a-directory error.
  std::ofstream(home_ + "/.config") << "x";
  p = run({"login", kGoodToken}, env_);
  EXPECT_EQ(p.stderrText, "error: read config: open " + configPath() + ": not a directory\n");
  EXPECT_EQ(p.code, 1);

  // A dangling link as the directory: nothing to read, nothing to create.
  fs::remove(home_ + "/.config");
  fs::create_directory(home_ + "/.config");
  // The settings directory becomes a link to a missing target: reading finds no file, then
  // creating the directory fails because the link itself exists.
  fs::create_symlink(home_ + "/nowhere/dir", configDir());
  p = run({"login", kGoodToken}, env_);
  EXPECT_EQ(p.stdoutText, "");
  EXPECT_EQ(p.stderrText, "error: save config: mkdir " + configDir() + ": file exists\n");
  EXPECT_EQ(p.code, 1);
}

TEST_F(BinaryTest, FinalErrorIsShownByItsMessageAlone) {
  // An unsupported scheme is reported by its own message alone, with no usage text and exit code
  // 1.
  auto p = run({"http", "3000", "--token", "t", "--server", "ftp://127.0.0.1:1"}, env_);
  EXPECT_EQ(p.stdoutText, "");
  EXPECT_EQ(p.stderrText, "error: unsupported server URL scheme \"ftp\"\n");
  EXPECT_EQ(p.code, 1);
}

// Starts a tunnel whose server refuses connections, waits until the client
// retries, then sends the signals.
Proc interruptedTunnel(const Env& env, const Args& args, std::vector<int> signals) {
  auto p = spawn(args, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The client has reached its retry loop once it prints a reconnect notice, so the signals arrive
  // while it waits to retry.
  bool retrying =
      pump(p, deadline, [](const std::string& out) { return out.find("reconnecting in") != std::string::npos; });
  EXPECT_TRUE(retrying) << p.stdoutText << p.stderrText;
  // All signals are sent at once, so repeated or mixed SIGINT and SIGTERM must still give one
  // clean exit.
  for (int s : signals) kill(p.pid, s);
  // The rest of the same 20-second budget covers shutdown; without a predicate pump succeeds only
  // once both pipes close.
  if (!pump(p, deadline)) {
    kill(p.pid, SIGKILL);
    ADD_FAILURE() << "still running after the signal";
  }
  reap(p);
  return p;
}

TEST_F(BinaryTest, SignalsEndTheTunnelWithTunnelClosed) {
  writeConfig(R"({"token":"vt_saved"})");
  Env env = env_;
  // A refused port keeps the client failing and retrying without any real server.
  env["VORN_TUNNEL_SERVER"] = "http://127.0.0.1:" + std::to_string(closedPort());
  env["VORN_TUNNEL_TOKEN"] = "";  // empty: the saved token is used
  struct Case {
    std::vector<int> signals;
  };
  // Repeated and mixed signals check that a second signal during shutdown does not change the
  // outcome.
  const Case cases[] = {{{SIGINT}}, {{SIGTERM}}, {{SIGINT, SIGINT}}, {{SIGTERM, SIGINT, SIGTERM}}};
  for (const auto& tc : cases) {
    auto p = interruptedTunnel(env, {"http", "3000", "--name", "Demo"}, tc.signals);
    std::string label = ::testing::PrintToString(tc.signals);
    // No terminating signal and code 0 show the process handled the signal and exited by itself.
    EXPECT_EQ(p.signal, 0) << label;
    EXPECT_EQ(p.code, 0) << label << p.stderrText;
    EXPECT_EQ(p.stderrText, "") << label;
    // 16 is the length of "\nTunnel closed.\n": a newline, fourteen characters and a newline.
    ASSERT_GE(p.stdoutText.size(), 16u);
    EXPECT_EQ(p.stdoutText.substr(p.stdoutText.size() - 16), "\nTunnel closed.\n") << label;
    // Everything before it is reconnect notices.
    std::istringstream lines(p.stdoutText.substr(0, p.stdoutText.size() - 16));
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_EQ(line.rfind("connection lost (", 0), 0u) << line;
      EXPECT_NE(line.find("); reconnecting in "), std::string::npos) << line;
      // The ellipsis is three bytes in UTF-8, hence the last three bytes of each line.
      EXPECT_EQ(line.substr(line.size() - 3), "\u2026") << line;
    }
  }
}

}  // namespace
