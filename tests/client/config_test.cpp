/*
 * Tests the settings-file helpers. ConfigPath picks the file location from XDG_CONFIG_HOME or
 * HOME, JoinPath normalises joined path parts, DecodeConfig and EncodeConfig convert between JSON
 * and the token and server fields, and LoadConfig and SaveConfig read and write the file on disk.
 * ConfigFileTest gives each disk test its own temporary directory, which is removed afterwards,
 * and EnvGuard lets each ConfigPath case set variables for one loop iteration only. Errors are
 * checked by their exact messages, which name the failing operation and the path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "client/config.h"

namespace vt::client {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh directory made by mkdtemp, so file modes and inodes start from a known
// state.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a directory compares as 0700.
  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Sets or unsets environment variables for one scope.
class EnvGuard {
 public:
  // The old value is saved before it is changed; nullopt means the variable is unset instead of
  // set to an empty string.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  // Values are restored newest first, so a variable that was set twice ends with the value it had
  // before the first set.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A non-empty XDG_CONFIG_HOME is used even when it is relative, and HOME is then not needed. An
// empty or unset XDG_CONFIG_HOME falls back to HOME/.config. Either result has
// "vorn-tunnel/config.json" appended and is normalised. If both the XDG value and HOME are empty
// or unset, the value is empty and the error is "$HOME is not defined".
TEST(ConfigPathTest, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O xdg, home;
    std::string want, err;
  };
  const Case cases[] = {
      {"/x", "/h", "/x/vorn-tunnel/config.json", ""},
      {"", "/h", "/h/.config/vorn-tunnel/config.json", ""},
      {std::nullopt, "/home/u/", "/home/u/.config/vorn-tunnel/config.json", ""},
      {"rel/dir/", "/h", "rel/dir/vorn-tunnel/config.json", ""},
      {"/a//b/./c/../", "/h", "/a/b/vorn-tunnel/config.json", ""},
      {"/x", std::nullopt, "/x/vorn-tunnel/config.json", ""},
      {std::nullopt, "", "", "$HOME is not defined"},
      {"", std::nullopt, "", "$HOME is not defined"},
  };
  for (const auto& tc : cases) {
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", tc.xdg);
    env.set("HOME", tc.home);
    auto r = ConfigPath();
    EXPECT_EQ(r.value, tc.want) << tc.xdg.value_or("<unset>") << " " << tc.home.value_or("<unset>");
    EXPECT_EQ(r.err.Message(), tc.err);
  }
}

// Empty parts are skipped and "." and ".." are resolved. A leading ".." is kept in a relative path
// but dropped at the root ("/.." gives "/"). A path that collapses to nothing gives ".", while
// all-empty parts give "".
TEST(JoinPathTest, Normalises) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  const Case cases[] = {
      {{"/", "x"}, "/x"},
      {{"a//b", "c/"}, "a/b/c"},
      {{"./a", ".", "b"}, "a/b"},
      {{"a/..", "b"}, "b"},
      {{"..", "a"}, "../a"},
      {{"../..", "a/../.."}, "../../.."},
      {{"/..", "a"}, "/a"},
      {{"", "b", ""}, "b"},
      {{"a", ".."}, "."},
      {{"", ""}, ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(JoinPath(tc.parts), tc.want);
}

// Keys are matched regardless of case and the last match wins ("token" then "Token" gives "b"). A
// null value keeps the earlier value, and unknown keys may hold any JSON. A top-level null is
// accepted. A non-string token or server, a non-object top level, a byte-order mark, trailing
// text, a trailing comma, a truncated object, or whitespace alone is an error.
TEST(DecodeConfigTest, Table) {
  struct Case {
    std::string content, token, server;
    bool err;
  };
  const Case cases[] = {
      {R"({"token":"a","server":"b"})", "a", "b", false},
      {"null", "", "", false},
      {" \n\t{}\r\n", "", "", false},
      {R"({"TOKEN": "x", "other": [1, {"y": null}], "Server": "s"})", "x", "s", false},
      {R"({"token":"a","Token":"b"})", "b", "", false},
      {R"({"token":"a","token":null})", "a", "", false},
      {R"({"token":null})", "", "", false},
      {R"({"token":"a\u0026b\n\"q\""})", "a&b\n\"q\"", "", false},
      {R"({"token":1})", "", "", true},
      {R"({"server":true,"token":"t"})", "t", "", true},
      {"[]", "", "", true},
      {R"("token")", "", "", true},
      {"1", "", "", true},
      {"\xEF\xBB\xBF{}", "", "", true},
      {R"({"token":"a"} x)", "", "", true},
      {R"({"token":"a"}{})", "", "", true},
      {R"({"token":"a",})", "", "", true},
      {R"({"token":"a")", "", "", true},
      {"   ", "", "", true},
  };
  for (const auto& tc : cases) {
    auto r = DecodeConfig(tc.content);
    // An Error converts to true only when it holds a failure.
    EXPECT_EQ(static_cast<bool>(r.err), tc.err) << tc.content << ": " << r.err.Message();
    if (!tc.err) {
      EXPECT_EQ(r.value.Token, tc.token) << tc.content;
      EXPECT_EQ(r.value.Server, tc.server) << tc.content;
    }
  }
  EXPECT_EQ(DecodeConfig("").err.Message(), "unexpected end of JSON input");
}

TEST(EncodeConfigTest, ExactBytes) {
  EXPECT_EQ(EncodeConfig("vt_abc", ""), "{\n  \"token\": \"vt_abc\"\n}\n");
  EXPECT_EQ(EncodeConfig("", ""), "{\n  \"token\": \"\"\n}\n");
  EXPECT_EQ(EncodeConfig("t", "https://h/?a=1&b=<2>"),
            "{\n  \"token\": \"t\",\n  \"server\": \"https://h/?a=1\\u0026b=\\u003c2\\u003e\"\n}\n");
  EXPECT_EQ(EncodeConfig("a\"b\\c\x01\b\f\n\r\t\u2028\u2029\u00e9\xff", ""),
            "{\n  \"token\": \"a\\\"b\\\\c\\u0001\\b\\f\\n\\r\\t\\u2028\\u2029\u00e9\\ufffd\"\n}\n");
}

// A missing file, or missing parent directories, is not an error; both fields come back empty.
TEST_F(ConfigFileTest, MissingFileOrDirectoryIsAnEmptyRecord) {
  for (auto path : {dir_ + "/config.json", dir_ + "/no/such/dir/config.json"}) {
    auto r = LoadConfig(path);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.Token, "");
    EXPECT_EQ(r.value.Server, "");
  }
}

// Every missing directory on the path is created with mode 0700 and the file with mode 0600. The
// escaped "&" in the file reads back as "&".
TEST_F(ConfigFileTest, SaveCreatesPrivateDirectoriesAndFileAndReadsBack) {
  std::string path = dir_ + "/cfg/vorn-tunnel/config.json";
  ASSERT_FALSE(SaveConfig(path, "vt_tok", "https://x.test/?a=1&b=2"));
  EXPECT_EQ(mode(dir_ + "/cfg"), 0700u);
  EXPECT_EQ(mode(dir_ + "/cfg/vorn-tunnel"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(read(path), "{\n  \"token\": \"vt_tok\",\n  \"server\": \"https://x.test/?a=1\\u0026b=2\"\n}\n");
  auto r = LoadConfig(path);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.Token, "vt_tok");
  EXPECT_EQ(r.value.Server, "https://x.test/?a=1&b=2");
}

// The old 500 bytes are truncated and the same inode is rewritten. The file's mode drops from 0644
// to 0600, while the 0755 directory that already exists keeps its mode.
TEST_F(ConfigFileTest, SaveOverwritesAnExistingFileInPlaceAndTightensItsMode) {
  std::string path = dir_ + "/config.json";
  write(path, std::string(500, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_FALSE(SaveConfig(path, "new", ""));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // no temporary file, no rename
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir_), 0755u);  // an existing directory is left as it is
  EXPECT_EQ(read(path), "{\n  \"token\": \"new\"\n}\n");
}

// A path through a regular file fails at the mkdir of that file's path. A directory given as the
// file fails at open when saving and at read when loading, since opening a directory for reading
// succeeds.
TEST_F(ConfigFileTest, FileSystemErrorsNameTheOperationAndThePath) {
  std::string file = dir_ + "/plain";
  write(file, "x");
  EXPECT_EQ(SaveConfig(file + "/sub/config.json", "t", "").Message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(SaveConfig(dir_, "t", "").Message(), "open " + dir_ + ": is a directory");
  auto r = LoadConfig(dir_);
  EXPECT_EQ(r.err.Message(), "read " + dir_ + ": is a directory");
  r = LoadConfig(file + "/config.json");
  EXPECT_EQ(r.err.Message(), "open " + file + "/config.json: not a directory");
}

TEST_F(ConfigFileTest, UnreadableFileIsPermissionDenied) {
  // Permission bits do not stop root, so the expected error cannot occur when running as root.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string path = dir_ + "/config.json";
  write(path, "{}");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  EXPECT_EQ(LoadConfig(path).err.Message(), "open " + path + ": permission denied");
}

TEST_F(ConfigFileTest, MalformedOrOversizedFilesAreErrorsAndLeftAlone) {
  std::string path = dir_ + "/config.json";
  // The cases are empty content, a truncated object, a leading byte-order mark, and a token of 2
  // << 20 bytes. Each must fail to load, and the file must keep its bytes unchanged. An empty file
  // is an error here, unlike a missing one.
  const std::string cases[] = {"", "{\"token\":", "\xEF\xBB\xBF{\"token\":\"x\"}",
                               "{\"token\":\"" + std::string(2 << 20, 'a') + "\"}"};
  for (const auto& content : cases) {
    write(path, content);
    auto r = LoadConfig(path);
    EXPECT_TRUE(r.err) << content.substr(0, 20);
    EXPECT_EQ(read(path), content);
  }
  // The last case written is the oversized one, so loading it again reports the size check before
  // any parsing.
  EXPECT_EQ(LoadConfig(path).err.Message(), "read " + path + ": file too large");
}

}  // namespace
}  // namespace vt::client
