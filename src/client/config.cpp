/*
 * Finds, reads and writes the settings file that holds the access token and an optional server
 * URL. ConfigPath picks its location from the environment. LoadConfig reads it up to a size limit
 * and decodes its JSON fields. SaveConfig creates missing parent directories, writes the encoded
 * text and limits the file to its owner. Every failure names the operation, the path and the
 * system message with its first letter lowered.
 */
#include "client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/json.h"

namespace vt::client {

namespace {

// A settings file is a few hundred bytes; anything far larger is not one,
// and reading it whole must not exhaust memory.
constexpr std::size_t kMaxConfigSize = 1 << 20;

// "open /x/config.json: permission denied"
Error pathError(const char* op, const std::string& path, int errnum) {
  std::string text = std::strerror(errnum);
  // The first letter is lowered only when the second is not upper case too, so a leading acronym
  // stays as written while Permission denied becomes permission denied.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::New(std::string(op) + " " + path + ": " + text);
}

// Normalises a slash path as text, without touching the file system. Empty and . elements are
// dropped, and .. removes the element before it. A rooted path drops a .. at the root, so
// a//b/./../c gives a/c and /.. gives /.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A .. following a kept .. must stack, as in ../../x, so it pops only a real name.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;
    }
    out.push_back(std::move(elem));
  }
  std::string res = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) res += '/';
    res += out[k];
  }
  return res.empty() ? "." : res;
}

// Creates dir and each missing parent with mode 0700.
Error mkdirAll(const std::string& dir) {
  struct stat st;
  // An existing path is accepted only when it is a directory; a file in the way gives a
  // not-a-directory error.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // The recursion stops at the root, where the slash is at 0, or at a relative name with no slash,
  // so parents are created from the top down.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash))) return err;
  }
  // Every directory created here, parents included, gets mode 0700 as filtered by the umask.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", dir, e);
  }
  return {};
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // Empty parts are skipped, so no doubled slash appears. If every part is empty the result is the
  // empty text rather than the . that cleanPath would give.
  return joined.empty() ? "" : cleanPath(joined);
}

Result<std::string> ConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME wins when set; an empty value counts as unset and falls back to the home
  // directory.
  if (xdg && *xdg) return {JoinPath({xdg, "vorn-tunnel", "config.json"}), {}};
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
  if (!home || !*home) return {"", Error::New("%userprofile% is not defined")};
#else
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {"", Error::New("$HOME is not defined")};
#endif
  return {JoinPath({home, ".config", "vorn-tunnel", "config.json"}), {}};
}

std::string EncodeConfig(const std::string& token, const std::string& server) {
  std::string out = "{\n  \"token\": ";
  json::AppendString(out, token);
  if (!server.empty()) {
    out += ",\n  \"server\": ";
    json::AppendString(out, server);
  }
  out += "\n}\n";
  return out;
}

Result<FileConfig> DecodeConfig(std::string_view content) {
  Result<FileConfig> res;
  const json::Field fields[] = {{"token", &res.value.Token}, {"server", &res.value.Server}};
  res.err = json::DecodeObject(content, fields);
  return res;
}

Result<FileConfig> LoadConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // A missing file is not an error and yields an empty token and server.
    if (e == ENOENT) return {};
    return {{}, pathError("open", path, e)};
  }
  std::string content;
  char buf[8192];
  Error err;
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so at most one buffer beyond it is held before
    // reading stops with a file-too-large error.
    if (content.size() > kMaxConfigSize) {
      err = pathError("read", path, EFBIG);
      break;
    }
  }
  ::close(fd);
  if (err) return {{}, err};
  return DecodeConfig(content);
}

Error SaveConfig(const std::string& path, const std::string& token, const std::string& server) {
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    // A file directly under / gets / as its directory; a path without a slash needs no directory.
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (auto err = mkdirAll(dir)) return err;
  }
  std::string data = EncodeConfig(token, server);
  // O_TRUNC rewrites an existing file in place. Mode 0600 applies only when the file is created,
  // which is why chmod follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", path, errno);
  std::size_t done = 0;
  Error err;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = pathError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close failure is reported only when the writes succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  if (err) return err;
  // chmod brings a file that already existed with wider permissions down to owner-only.
  if (::chmod(path.c_str(), 0600) != 0) return pathError("chmod", path, errno);
  return {};
}

}  // namespace vt::client
