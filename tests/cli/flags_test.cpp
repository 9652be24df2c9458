// Splitting and parsing the http command's arguments, and resolving its
// settings from flags, environment, settings file and default.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli/cli.h"
#include "cli/flags.h"

namespace vt::cli {
namespace {

using Args = std::vector<std::string>;

// The exact text FlagSet writes to its error stream for help and after every parse error. Flags
// appear alphabetically (name, server, token), not in the order they are registered (name, token,
// server). Each flag is followed by "string" and then its usage on an indented line that starts
// with a tab.
const std::string kHelpBlock =
    "Usage of http:\n"
    "  -name string\n"
    "    \tsubdomain to use\n"
    "  -server string\n"
    "    \tserver URL\n"
    "  -token string\n"
    "    \taccess token\n";

TEST(SplitArgsTest, Table) {
  struct Case {
    Args in, flags, positional;
  };
  // Rules traced from the cases. An argument that starts with a dash is a flag, except a lone "-"
  // or "", which is positional. All leading dashes are stripped before the name is matched, and
  // the match is case-sensitive. A known name with no "=" takes the next argument as its value
  // even if that value starts with a dash. "--" and unknown flags such as "--verbose" take no
  // value, so in {"--", "3000"} the "3000" stays positional.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--name", "demo", "3000"}, {"--name", "demo"}, {"3000"}},
      {{"3000", "--name", "demo"}, {"--name", "demo"}, {"3000"}},
      {{"-name", "-x", "3000"}, {"-name", "-x"}, {"3000"}},         // the value may look like a flag
      {{"--name=demo", "3000"}, {"--name=demo"}, {"3000"}},         // "=" takes no next argument
      {{"3000", "--name"}, {"--name"}, {"3000"}},                   // no value left
      {{"--Name", "x", "3000"}, {"--Name"}, {"x", "3000"}},         // names are case-sensitive
      {{"---name", "x"}, {"---name", "x"}, {}},                     // every dash is stripped
      {{"-", "", "3000"}, {}, {"-", "", "3000"}},
      {{"3000", "--", "--name", "demo"}, {"--", "--name", "demo"}, {"3000"}},
      {{"--", "3000"}, {"--"}, {"3000"}},
      {{"--token", "--server", "s"}, {"--token", "--server"}, {"s"}},
      {{"--verbose", "3000"}, {"--verbose"}, {"3000"}},
  };
  for (const auto& tc : cases) {
    // Only these three names pull in the following argument; every other flag stands alone.
    auto got = splitArgs(tc.in, {"name", "token", "server"});
    EXPECT_EQ(got.flags, tc.flags);
    EXPECT_EQ(got.positional, tc.positional);
  }
}

// Traced from the cases: one or two dashes are accepted, the value is split at the first "="
// ("--name=a=b" gives "a=b"), an empty value is allowed, and a later repeat overrides an earlier
// one. "--" ends parsing, so nothing after it is checked. Three dashes, or an empty name before
// "=", are bad syntax. Any spelling of -h or -help, even with "=yes", returns ErrHelp, and no
// message about a flag such as "--bogus" that comes after it is written.
TEST(FlagSetTest, Table) {
  struct Case {
    Args in;
    std::string name, token, server;
    std::string message;  // empty: success
    bool help = false;
  };
  const Case cases[] = {
      {{"--name", "demo"}, "demo", "", "", ""},
      {{"-name", "demo", "-token=t", "--server=s"}, "demo", "t", "s", ""},
      {{"--name=", "--token", ""}, "", "", "", ""},
      {{"--name=a", "--name", "b"}, "b", "", "", ""},
      {{"--name=a=b"}, "a=b", "", "", ""},
      {{"--name", "x", "--", "--token", "t"}, "x", "", "", ""},
      {{"--", "--bogus"}, "", "", "", ""},
      {{"--name"}, "", "", "", "flag needs an argument: -name"},
      {{"--Name", "x"}, "", "", "", "flag provided but not defined: -Name"},
      {{"--bogus=1"}, "", "", "", "flag provided but not defined: -bogus"},
      {{"---name", "x"}, "", "", "", "bad flag syntax: ---name"},
      {{"-=x"}, "", "", "", "bad flag syntax: -=x"},
      {{"--=x"}, "", "", "", "bad flag syntax: --=x"},
      {{"-h"}, "", "", "", "", true},
      {{"--help"}, "", "", "", "", true},
      {{"-help"}, "", "", "", "", true},
      {{"--h"}, "", "", "", "", true},
      {{"-h=yes"}, "", "", "", "", true},
      {{"--name", "x", "-h", "--bogus"}, "x", "", "", "", true},
  };
  for (const auto& tc : cases) {
    std::ostringstream err;
    // Every target starts as "old", so a success case that never names -token proves the flag
    // still ends up empty after registration and parsing.
    std::string name = "old", token = "old", server = "old";
    FlagSet fs("http", err);
    fs.String("name", "subdomain to use", &name);
    fs.String("token", "access token", &token);
    fs.String("server", "server URL", &server);
    auto e = fs.Parse(tc.in);
    // The printed argument vector identifies the failing case, since the table has no case names.
    std::string label = ::testing::PrintToString(tc.in);
    if (tc.help) {
      // On help the stream holds only the help block, with no message line before it.
      EXPECT_TRUE(e == ErrHelp()) << label;
      EXPECT_EQ(err.str(), kHelpBlock) << label;
    } else if (!tc.message.empty()) {
      // A parse error is both returned and written to the stream, as its message and a newline
      // followed by the help block.
      EXPECT_EQ(e.Message(), tc.message) << label;
      EXPECT_EQ(err.str(), tc.message + "\n" + kHelpBlock) << label;
    } else {
      // A successful parse writes nothing to the error stream.
      EXPECT_FALSE(e) << label << e.Message();
      EXPECT_EQ(err.str(), "") << label;
      EXPECT_EQ(name, tc.name) << label;
      EXPECT_EQ(token, tc.token) << label;
      EXPECT_EQ(server, tc.server) << label;
    }
  }
}

// The result is the first element that is not the empty string. Whitespace counts as non-empty, so
// " " is chosen before "x", and an empty list or an all-empty list gives "".
TEST(FirstNonEmptyTest, Table) {
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(firstNonEmpty({"", " ", "x"}), " ");
  EXPECT_EQ(firstNonEmpty({"", "", "c", "d"}), "c");
}

// Runs planHTTP with a settings file (or none) and chosen environment.
class PlanTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory as XDG_CONFIG_HOME, so planHTTP looks for its settings file
  // under dir_ (where file() writes it). Both tunnel variables are unset so values from the real
  // environment cannot reach the cases.
  void SetUp() override {
    char tmpl[] = "/tmp/vt-plan-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; a failed ASSERT in SetUp stops the test before dir_ is
    // used.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    save("XDG_CONFIG_HOME", dir_);
    save("VORN_TUNNEL_TOKEN", std::nullopt);
    save("VORN_TUNNEL_SERVER", std::nullopt);
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
    std::filesystem::remove_all(dir_);
  }
  // Records the previous value (nullopt when the variable was unset) before changing it. A nullopt
  // value unsets the variable, which is different from setting it to an empty string.
  void save(const std::string& k, std::optional<std::string> v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    v ? (void)setenv(k.c_str(), v->c_str(), 1) : (void)unsetenv(k.c_str());
  }
  // The vorn-tunnel directory is removed first so that a case with no file cannot see one left by
  // an earlier case. nullopt leaves the file absent.
  void file(const std::optional<std::string>& content) {
    std::filesystem::remove_all(dir_ + "/vorn-tunnel");
    if (!content) return;
    std::filesystem::create_directories(dir_ + "/vorn-tunnel");
    // The temporary stream is flushed and closed at the end of this statement, before planHTTP
    // reads the file.
    std::ofstream(dir_ + "/vorn-tunnel/config.json") << *content;
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PlanTest, ResolvesFromFlagThenEnvironmentThenFileThenDefault) {
  using O = std::optional<std::string>;
  struct Case {
    Args args;
    O envToken, envServer, file;
    std::string token, server, name, local;
  };
  // A file that sets both keys, so a case that expects the file's values can tell them apart from
  // the flag, environment and default values.
  const std::string both = R"({"token":"file-tok","server":"https://file.test"})";
  const Case cases[] = {
      {{"3000", "--token", "flag-tok", "--server", "http://flag.test"}, "env-tok", "http://env.test", both,
       "flag-tok", "http://flag.test", "", "127.0.0.1:3000"},
      {{"3000"}, "env-tok", "http://env.test", both, "env-tok", "http://env.test", "", "127.0.0.1:3000"},
      {{"3000"}, std::nullopt, std::nullopt, both, "file-tok", "https://file.test", "", "127.0.0.1:3000"},
      {{"3000"}, "", "", both, "file-tok", "https://file.test", "", "127.0.0.1:3000"},
      {{"3000"}, std::nullopt, std::nullopt, R"({"token":"file-tok"})", "file-tok", "https://vorntunnel.dev", "",
       "127.0.0.1:3000"},
      {{"--token", " not a token ", "localhost:8080"}, std::nullopt, std::nullopt, std::nullopt, " not a token ",
       "https://vorntunnel.dev", "", "localhost:8080"},
      {{"--name=Demo", "3000", "--token=t"}, std::nullopt, std::nullopt, std::nullopt, "t",
       "https://vorntunnel.dev", "demo", "127.0.0.1:3000"},
      {{"--name", "demo", "3000", "--token=t"}, std::nullopt, std::nullopt, std::nullopt, "t",
       "https://vorntunnel.dev", "demo", "127.0.0.1:3000"},
      {{"3000", "--name", "demo", "--token=t"}, std::nullopt, std::nullopt, std::nullopt, "t",
       "https://vorntunnel.dev", "demo", "127.0.0.1:3000"},
      {{"--token=t", "3000", "--", "--name", "demo"}, std::nullopt, std::nullopt, std::nullopt, "t",
       "https://vorntunnel.dev", "", "127.0.0.1:3000"},
      {{"--token=t", "--", "[::1]:80"}, std::nullopt, std::nullopt, std::nullopt, "t", "https://vorntunnel.dev",
       "", "[::1]:80"},
  };
  for (const auto& tc : cases) {
    save("VORN_TUNNEL_TOKEN", tc.envToken);
    save("VORN_TUNNEL_SERVER", tc.envServer);
    file(tc.file);
    std::ostringstream err;
    auto plan = planHTTP(tc.args, err);
    std::string label = ::testing::PrintToString(tc.args);
    // A null cfg means planning failed; err then holds the reason, which is added to the failure
    // output.
    ASSERT_TRUE(plan.cfg) << label << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(plan.cfg->Token, tc.token) << label;
    EXPECT_EQ(plan.cfg->ServerURL, tc.server) << label;
    EXPECT_EQ(plan.cfg->Name, tc.name) << label;
    EXPECT_EQ(plan.cfg->LocalAddr, tc.local) << label;
    // The version comes from kBuildVersion, and planHTTP leaves OnEvent empty.
    EXPECT_EQ(plan.cfg->Version, kBuildVersion);
    EXPECT_FALSE(plan.cfg->OnEvent);
  }
}

TEST_F(PlanTest, SettingsFileIsReadEvenWhenFlagsGiveEverything) {
  // A truncated JSON file: even though the flags supply both the token and the server, the file is
  // still read, and reading it fails.
  file("{\"token\": ");
  std::ostringstream err;
  auto plan = planHTTP({"3000", "--token", "t", "--server", "http://s"}, err);
  EXPECT_FALSE(plan.cfg);
  EXPECT_EQ(plan.code, 1);
  // rfind with start position 0 checks that the text is a prefix, so only the start of the message
  // is fixed.
  EXPECT_EQ(err.str().rfind("error: read config: ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace vt::cli
