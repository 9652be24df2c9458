// Helpers for running the built binaries as real processes on loopback:
// child processes with captured output (stopped by PID), free ports,
// temporary directories and a curl runner.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vt::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string, which the polling helpers treat as no
// output yet.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any existing file is truncated first.
inline void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vt-e2e-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer and creates the directory; the name is copied into
    // path_ before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child process with stdin from /dev/null and stdout/stderr in files.
// The environment is exactly `env` (nothing inherited but PATH).
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path out, fs::path err)
      : out_(std::move(out)), err_(std::move(err)) {
    if (!env.count("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These pointer arrays point into argv and envs, which stay alive until execvpe runs in the
    // child.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors from surviving exec. dup2 onto 0, 1 and 2 makes copies
    // without that flag, so only the standard streams reach the new program.
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      execvpe(args[0], args.data(), envp.data());
      // Reached only when exec fails. _exit skips the atexit handlers and stream buffers copied by
      // fork, and Wait then reports 127.
      _exit(127);
    }
    // The parent needs none of the three descriptors, since the child holds its own copies.
    close(o);
    close(e);
    close(in);
  }
  // A child still running when the Proc goes out of scope is killed and reaped.
  ~Proc() { Kill(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // SIGKILL cannot be caught, and the Wait reaps the child so no zombie remains.
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  // The exit code (128+signal for a signal), or -1 when still running.
  int Wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the code is kept and returned on later calls. The loop
    // polls every 20 ms; a child killed by SIGKILL (9) reports 128 + 9 = 137.
    if (exited_) return code_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until stdout (or stderr) holds `needle` `times` times.
  bool WaitOut(const std::string& needle, std::chrono::milliseconds limit, int times = 1) const {
    return waitIn(out_, needle, limit, times);
  }
  bool WaitErr(const std::string& needle, std::chrono::milliseconds limit, int times = 1) const {
    return waitIn(err_, needle, limit, times);
  }

 private:
  // The whole file is reread on every 30 ms poll. Each search starts one past the previous match,
  // so overlapping matches count: "aa" occurs twice in "aaa".
  static bool waitIn(const fs::path& p, const std::string& needle, std::chrono::milliseconds limit, int times) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto s = ReadFile(p);
      int n = 0;
      for (auto i = s.find(needle); i != std::string::npos; i = s.find(needle, i + 1)) ++n;
      if (n >= times) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(30ms);
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  fs::path out_, err_;
};

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back. The
// socket is then closed so the process under test can bind that port.
inline int FreePort() {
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

// Each try uses a new socket and closes it whatever the outcome. A successful connect means
// something on loopback accepts on that port.
inline bool WaitListening(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(30ms);
  }
}

struct HttpReply {
  int status = 0;  // 0: curl failed
  std::string headers;
  std::string body;
  // This is a plain substring search over the raw header block, so a needle may also match inside
  // a longer line.
  bool HasHeader(const std::string& line) const { return headers.find(line) != std::string::npos; }
};

// Runs curl with `args` (URL included) and returns status, headers and body.
inline HttpReply Curl(const fs::path& dir, std::vector<std::string> args) {
  // The counter gives each call its own file names, so calls sharing a directory do not overwrite
  // each other.
  static int seq = 0;
  auto tag = std::to_string(++seq);
  auto body = dir / ("curl-body-" + tag), head = dir / ("curl-head-" + tag), code = dir / ("curl-code-" + tag);
  // -w writes only the status code to stdout, which Proc sends to the code file. -D saves the
  // headers, -o the body, and -m 20 caps the transfer at 20 s.
  std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-o", body.string(), "-D", head.string(),
                                   "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The empty env gives curl nothing but PATH.
  Proc p(argv, {}, code, dir / ("curl-err-" + tag));
  // The 30 s wait outlasts curl's own 20 s limit.
  p.Wait(30s);
  HttpReply r;
  // With no response curl writes 000, which atoi reads as 0; an empty code file also gives 0.
  r.status = std::atoi(ReadFile(code).c_str());
  r.headers = ReadFile(head);
  r.body = ReadFile(body);
  return r;
}

}  // namespace vt::e2e
