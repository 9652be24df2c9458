// Resilience of the built client and server as real processes on loopback:
// a server killed or frozen mid-session, a local service that never
// answers, many concurrent streams carrying data both ways, and (as root)
// a network link to the server cut and restored. Every process is started
// here and stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "vt_resilienceRESILIENCEresilience00";

// ---- processes -------------------------------------------------------------

class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, fs::path out) : out_(std::move(out)) {
    // Everything the child needs is built before fork: the parent has threads.
    static const char* const kDropped[] = {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy=",
                                           "ALL_PROXY=", "all_proxy=", "NO_PROXY=", "no_proxy=",
                                           "VORN_TUNNEL_TOKEN=", "VORN_TUNNEL_SERVER=", "XDG_CONFIG_HOME=",
                                           "HOME="};
    for (char** e = environ; *e; ++e) {
      bool drop = false;
      for (const char* d : kDropped) drop = drop || std::strncmp(*e, d, std::strlen(d)) == 0;
      if (!drop) env.emplace_back(*e);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own: when the tests' group is orphaned (the shell
      // that started them exits), the kernel sends SIGHUP and SIGCONT to a
      // group holding a stopped process, which would end a frozen server.
      // Without the shared group a Ctrl-C no longer reaches the child, so
      // it dies with the tests instead.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fd, 1);
      dup2(fd, 2);
      dup2(devnull, 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(fd);
    close(devnull);
  }
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  // The scheduler state from /proc ('T' when stopped), '?' when gone.
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto p = stat.rfind(") ");
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
  }
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string& needle) const {
    std::string s = Output();
    size_t n = 0;
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
  }
  // Waits until the output holds `needle` at least `times` times.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit, size_t times = 1) const {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

int FreePort() {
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

// ---- sockets ---------------------------------------------------------------

bool WriteAll(int fd, const void* p, size_t n) {
  auto c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

int Dial(const std::string& host, int port, std::chrono::milliseconds recv_timeout) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{long(recv_timeout.count() / 1000), long(recv_timeout.count() % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool WaitListening(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    int s = Dial(host, port, 1s);
    if (s >= 0) {
      close(s);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Reads an HTTP/1.1 head byte by byte (tests only; heads are short).
bool ReadHead(int fd, std::string& head) {
  head.clear();
  char c;
  while (head.size() < 65536) {
    if (recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return false;
}

long long ContentLength(const std::string& head) {
  std::string lower;
  for (char c : head) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  auto p = lower.find("\r\ncontent-length:");
  if (p == std::string::npos) return -1;
  return std::atoll(head.c_str() + p + 17);
}

// The byte at offset i of every generated body.
inline unsigned char PatternByte(uint64_t seed, uint64_t i) {
  uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull + (i >> 3) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  return static_cast<unsigned char>(x >> ((i & 7) * 8));
}

// ---- a link that can be cut -------------------------------------------------

std::string IpBinary() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Runs a command to its end; returns its exit status (-1 if it could not
// run) and leaves stdout and stderr together in *out.
int RunCommand(std::vector<std::string> argv, std::string* out) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  close(fds[1]);
  out->clear();
  char buf[4096];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, size_t(k));
  close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A veth pair from this network namespace into a fresh one, with
// 10.213.<n>.1 on this side and 10.213.<n>.2 inside. Taking this side's
// link down cuts the path both ways; a fallback "unreachable" route keeps
// packets for the subnet from leaving through a default gateway meanwhile.
// Everything is removed on destruction.
class VethLink {
 public:
  explicit VethLink(std::string ip) : ip_(std::move(ip)) {
    std::string id = std::to_string(getpid());
    ns_ = "vtcut" + id;
    root_if_ = "vtc" + id + "r";
    ns_if_ = "vtc" + id + "n";
  }
  ~VethLink() {
    std::string out;
    if (!route_.empty()) RunCommand({ip_, "route", "del", "unreachable", route_, "metric", kMetric}, &out);
    if (link_made_) RunCommand({ip_, "link", "del", root_if_}, &out);
    if (ns_made_) RunCommand({ip_, "netns", "del", ns_}, &out);
  }
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;

  // Creates the namespace only; false with the reason in *err.
  bool MakeNamespace(std::string* err) {
    if (RunCommand({ip_, "netns", "add", ns_}, err) != 0) return false;
    ns_made_ = true;
    return true;
  }
  // Picks a free subnet, creates the pair and brings everything up.
  bool Build(std::string* err) {
    std::string addrs, routes;
    if (RunCommand({ip_, "-4", "-o", "addr", "show"}, &addrs) != 0 ||
        RunCommand({ip_, "-4", "route", "show", "table", "all"}, &routes) != 0) {
      *err = addrs + routes;
      return false;
    }
    int n = -1;
    for (int i = 0; i < 250 && n < 0; i++) {
      int c = (int(getpid()) + i) % 250 + 1;
      std::string net = "10.213." + std::to_string(c) + ".";
      if (addrs.find(net) == std::string::npos && routes.find(net) == std::string::npos) n = c;
    }
    if (n < 0) {
      *err = "no free subnet in 10.213.0.0/16";
      return false;
    }
    std::string net = "10.213." + std::to_string(n) + ".";
    root_addr_ = net + "1";
    ns_addr_ = net + "2";
    if (RunCommand({ip_, "link", "add", root_if_, "type", "veth", "peer", "name", ns_if_, "netns", ns_}, err) != 0)
      return false;
    link_made_ = true;
    if (RunCommand({ip_, "route", "add", "unreachable", net + "0/24", "metric", kMetric}, err) != 0) return false;
    route_ = net + "0/24";
    return RunCommand({ip_, "addr", "add", root_addr_ + "/24", "dev", root_if_}, err) == 0 &&
           RunCommand({ip_, "-n", ns_, "addr", "add", ns_addr_ + "/24", "dev", ns_if_}, err) == 0 &&
           RunCommand({ip_, "-n", ns_, "link", "set", "lo", "up"}, err) == 0 &&
           RunCommand({ip_, "-n", ns_, "link", "set", ns_if_, "up"}, err) == 0 && SetUp(true, err);
  }
  bool SetUp(bool up, std::string* err) {
    return RunCommand({ip_, "link", "set", root_if_, up ? "up" : "down"}, err) == 0;
  }
  // The command prefix that runs a program inside the namespace (ip execs
  // it, so the child's PID is the program's).
  std::vector<std::string> Exec() const { return {ip_, "netns", "exec", ns_}; }
  const std::string& ns_addr() const { return ns_addr_; }

 private:
  static constexpr const char* kMetric = "4000";
  std::string ip_, ns_, root_if_, ns_if_, root_addr_, ns_addr_, route_;
  bool ns_made_ = false, link_made_ = false;
};

// ---- the local service -----------------------------------------------------
//
//   GET /small          100 bytes
//   GET /big/<n>        n pattern bytes (seed 0)
//   GET /hang           reads the request, never answers
//   POST /echo          answers at once with the same Content-Length and
//                       sends every body byte back as it arrives
class Origin {
 public:
  Origin() : st_(std::make_shared<State>()) {
    st_->listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(st_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(st_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(st_->listener, 512);
    socklen_t len = sizeof a;
    getsockname(st_->listener, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([st = st_] { acceptLoop(st); });
  }
  ~Origin() {
    st_->stopping = true;
    shutdown(st_->listener, SHUT_RDWR);
    acceptor_.join();
    close(st_->listener);
    std::lock_guard lk(st_->mu);
    for (int fd : st_->conns) shutdown(fd, SHUT_RDWR);
  }
  int port() const { return port_; }
  int hanging() const { return st_->hanging.load(); }

 private:
  struct State {
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> hanging{0};
    std::mutex mu;
    std::set<int> conns;
  };

  static void acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      int fd = accept(st->listener, nullptr, nullptr);
      if (fd < 0) {
        if (st->stopping) return;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      {
        std::lock_guard lk(st->mu);
        st->conns.insert(fd);
      }
      std::thread([st, fd] {
        serve(*st, fd);
        std::lock_guard lk(st->mu);
        st->conns.erase(fd);
        close(fd);
      }).detach();
    }
  }

  static void serve(State& st, int fd) {
    std::string head;
    while (!st.stopping && ReadHead(fd, head)) {
      std::string line = head.substr(0, head.find("\r\n"));
      bool close_after = head.find("\r\nConnection: close\r\n") != std::string::npos;
      if (line.rfind("GET /small ", 0) == 0) {
        std::string body(100, 's');
        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body;
        if (!WriteAll(fd, r.data(), r.size())) return;
      } else if (line.rfind("GET /big/", 0) == 0) {
        uint64_t n = std::strtoull(line.c_str() + 9, nullptr, 10);
        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (!WriteAll(fd, r.data(), r.size())) return;
        std::vector<unsigned char> buf(65536);
        for (uint64_t off = 0; off < n;) {
          size_t k = size_t(std::min<uint64_t>(buf.size(), n - off));
          for (size_t i = 0; i < k; i++) buf[i] = PatternByte(0, off + i);
          if (!WriteAll(fd, buf.data(), k)) return;
          off += k;
        }
      } else if (line.rfind("GET /hang ", 0) == 0) {
        st.hanging++;
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
        st.hanging--;
        return;
      } else if (line.rfind("POST /echo ", 0) == 0) {
        long long n = ContentLength(head);
        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (n < 0 || !WriteAll(fd, r.data(), r.size())) return;
        std::vector<char> buf(65536);
        while (n > 0) {
          ssize_t k = recv(fd, buf.data(), size_t(std::min<long long>(n, buf.size())), 0);
          if (k <= 0 || !WriteAll(fd, buf.data(), size_t(k))) return;
          n -= k;
        }
      } else {
        std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (!WriteAll(fd, r.data(), r.size())) return;
      }
      if (close_after) return;
    }
  }

  std::shared_ptr<State> st_;
  std::thread acceptor_;
  int port_ = 0;
};

// ---- the public side -------------------------------------------------------

struct Response {
  int status = 0;
  uint64_t bytes = 0;    // body bytes received
  uint64_t length = 0;   // Content-Length announced
  bool pattern_ok = true;
  std::string body;      // kept when short
  std::string error;
};

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt-resilience-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    port_ = FreePort();
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // `wrapper` goes before the server's command line (e.g. to run it in
  // another network namespace); it must exec the server, not fork it.
  void StartServer(int generation = 0, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    for (std::string a : {std::string(VT_BIN_DIR) + "/vorn-tunnel-server", std::string("--listen"),
                          host_ + ":" + std::to_string(port_), std::string("--domain"), std::string("localhost")})
      argv.push_back(a);
    server_ = std::make_unique<Process>(std::move(argv),
                                        std::vector<std::string>{std::string("VORN_TUNNEL_SERVER_TOKENS=") + kToken},
                                        dir_ / ("server" + std::to_string(generation) + ".log"));
    ASSERT_TRUE(WaitListening(host_, port_, 10s)) << server_->Output();
  }
  void StartClient(int local_port) {
    client_ = std::make_unique<Process>(
        std::vector<std::string>{std::string(VT_BIN_DIR) + "/vorn-tunnel", "http", std::to_string(local_port),
                                 "--server", "ws://" + host_ + ":" + std::to_string(port_), "--token", kToken,
                                 "--name", "res"},
        std::vector<std::string>{"HOME=" + (dir_ / "home").string()}, dir_ / "client.log");
    ASSERT_TRUE(client_->WaitFor("Forwarding", 15s)) << client_->Output();
  }

  std::string Host() const { return "res.localhost:" + std::to_string(port_); }

  // One request on a fresh public connection; the body is checked against
  // the pattern on the fly and kept when short.
  Response Request(const std::string& method, const std::string& path, std::chrono::milliseconds timeout = 10s,
                   std::function<void(uint64_t)> on_progress = nullptr) {
    Response r;
    int fd = Dial(host_, port_, timeout);
    if (fd < 0) {
      r.error = "connect failed";
      return r;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n\r\n";
    std::string head;
    if (!WriteAll(fd, req.data(), req.size()) || !ReadHead(fd, head)) {
      r.error = "no response head";
      close(fd);
      return r;
    }
    r.status = std::atoi(head.c_str() + 9);
    long long len = ContentLength(head);
    r.length = len < 0 ? 0 : uint64_t(len);
    std::vector<unsigned char> buf(65536);
    for (;;) {
      ssize_t k = recv(fd, buf.data(), buf.size(), 0);
      if (k == 0) break;
      if (k < 0) {
        r.error = std::string("recv: ") + strerror(errno);
        break;
      }
      for (ssize_t i = 0; i < k; i++)
        if (buf[i] != PatternByte(0, r.bytes + i)) r.pattern_ok = false;
      if (r.body.size() < 4096) r.body.append(reinterpret_cast<char*>(buf.data()), size_t(k));
      r.bytes += uint64_t(k);
      if (on_progress) on_progress(r.bytes);
    }
    close(fd);
    return r;
  }

  // Retries GET /small until it succeeds or `limit` passes.
  bool WaitServing(std::chrono::milliseconds limit) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      auto r = Request("GET", "/small", 3s);
      if (r.status == 200 && r.bytes == 100 && r.error.empty()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  fs::path dir_;
  std::string host_ = "127.0.0.1";  // where the server listens
  int port_ = 0;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
};

using Resilience = Fixture;

// SIGKILL of the server during a large download: the public side sees a
// short body (never a complete one), the client reports the loss, survives,
// and re-registers once a server is back on the same port.
TEST_F(Resilience, ServerKilledMidTransferThenRestarted) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  constexpr uint64_t kSize = 4ull << 30;  // far more than can pass before the kill
  std::atomic<bool> killed{false};
  Response big = Request("GET", "/big/" + std::to_string(kSize), 20s, [&](uint64_t got) {
    if (!killed && got >= (8u << 20)) {
      killed = true;
      server_->Kill();
    }
  });
  ASSERT_TRUE(killed) << "transfer ended before the kill: " << big.bytes << " bytes, " << big.error;
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.length, kSize);
  EXPECT_LT(big.bytes, kSize);
  EXPECT_TRUE(big.pattern_ok) << "bytes before the cut were corrupted";

  EXPECT_TRUE(client_->WaitFor("connection lost", 10s)) << client_->Output();
  EXPECT_TRUE(client_->Running()) << client_->Output();

  auto restarted = SteadyClock::now();
  ASSERT_NO_FATAL_FAILURE(StartServer(1));
  // The server is back within a moment; the back-off waits 0.5-1 s, then
  // 1-2 s, then 2-4 s, so the first or second retry lands well inside 15 s.
  ASSERT_TRUE(client_->WaitFor("Forwarding", 15s, 2)) << client_->Output();
  ASSERT_TRUE(WaitServing(5s)) << client_->Output();
  auto r = Request("GET", "/big/" + std::to_string(16u << 20), 30s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.bytes, 16u << 20);
  EXPECT_TRUE(r.pattern_ok);
  RecordProperty("recovery_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        SteadyClock::now() - restarted).count()));
}

// A server frozen with SIGSTOP for 60 s answers no pings. The client's
// keep-alive (a ping every 20 s, 15 s to answer) gives the session up while
// the server is still frozen, keeps retrying without hanging on the dead
// peer, and after SIGCONT connects again and requests flow.
TEST_F(Resilience, ServerFrozenThenResumed) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  server_->Signal(SIGSTOP);
  auto frozen = SteadyClock::now();
  // Interval + time-out is 35 s; the margin covers process scheduling.
  ASSERT_TRUE(client_->WaitFor("connection lost", 38s))
      << "the client kept a session with a frozen server: " << client_->Output();
  auto noticed = SteadyClock::now() - frozen;
  RecordProperty("noticed_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_TRUE(client_->Running()) << client_->Output();
  // The client must have given up on a frozen server, not on a dead one.
  ASSERT_EQ(server_->State(), 'T') << client_->Output();

  std::this_thread::sleep_until(frozen + 60s);
  EXPECT_TRUE(client_->Running()) << client_->Output();
  ASSERT_EQ(server_->State(), 'T') << client_->Output();
  // Nobody could have registered it with the server frozen.
  EXPECT_EQ(client_->Count("Forwarding"), 1u) << client_->Output();
  server_->Signal(SIGCONT);
  auto resumed = SteadyClock::now();

  // An attempt is either waiting on the frozen server's backlog (answered
  // at once now) or in a back-off, which this early is at most 8 s.
  ASSERT_TRUE(client_->WaitFor("Forwarding", 25s, 2)) << client_->Output() << "\n--- server:\n" << server_->Output();
  ASSERT_TRUE(WaitServing(10s)) << client_->Output() << "\n--- server:\n" << server_->Output();
  RecordProperty("recovery_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        SteadyClock::now() - resumed).count()));
}

// A local service that takes requests and never answers them must not hold
// up other streams of the same session.
TEST_F(Resilience, SilentLocalServiceDoesNotStallOtherStreams) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  std::vector<int> stuck;
  std::string req = "GET /hang HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  for (int i = 0; i < 8; i++) {
    int fd = Dial(host_, port_, 2s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, req.data(), req.size()));
    stuck.push_back(fd);
  }
  for (int i = 0; i < 100 && origin.hanging() < 8; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(origin.hanging(), 8);

  auto start = SteadyClock::now();
  for (int i = 0; i < 20; i++) {
    auto r = Request("GET", "/small", 3s);
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body, std::string(100, 's'));
    ASSERT_EQ(r.error, "");
  }
  auto smalls = SteadyClock::now() - start;
  EXPECT_LT(smalls, 5s);
  auto big = Request("GET", "/big/" + std::to_string(32u << 20), 20s);
  EXPECT_EQ(big.bytes, 32u << 20) << big.error;
  EXPECT_TRUE(big.pattern_ok);
  EXPECT_LT(SteadyClock::now() - start - smalls, 10s);

  // The stuck requests got nothing at all, not an error page.
  for (int fd : stuck) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  // Closing the public side releases the local connections.
  for (int fd : stuck) close(fd);
  for (int i = 0; i < 200 && origin.hanging() > 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(origin.hanging(), 0);
  EXPECT_TRUE(WaitServing(3s));
}

// 256 streams at once, each sending 1 MiB up while receiving its 1 MiB
// echo: every byte arrives, in order, on the right stream.
TEST_F(Resilience, ManyConcurrentStreamsBothWaysLoseNothing) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  constexpr int kStreams = 256;
  constexpr size_t kSize = 1u << 20;
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; s++) {
    threads.emplace_back([&, s] {
      int fd = Dial(host_, port_, 30s);
      if (fd < 0) {
        failures[s] = "connect failed";
        return;
      }
      std::string head = "POST /echo HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Length: " + std::to_string(kSize) +
                         "\r\nConnection: close\r\n\r\n";
      std::thread writer([&, fd, head] {
        if (!WriteAll(fd, head.data(), head.size())) return;
        std::vector<unsigned char> buf(32768);
        for (size_t off = 0; off < kSize; off += buf.size()) {
          for (size_t i = 0; i < buf.size(); i++) buf[i] = PatternByte(uint64_t(s) + 1, off + i);
          if (!WriteAll(fd, buf.data(), buf.size())) return;
        }
      });
      std::string rhead;
      uint64_t got = 0, bad_at = UINT64_MAX;
      if (ReadHead(fd, rhead) && rhead.compare(0, 12, "HTTP/1.1 200") == 0) {
        std::vector<unsigned char> buf(65536);
        while (got < kSize) {
          ssize_t k = recv(fd, buf.data(), buf.size(), 0);
          if (k <= 0) break;
          for (ssize_t i = 0; i < k; i++)
            if (bad_at == UINT64_MAX && buf[i] != PatternByte(uint64_t(s) + 1, got + i)) bad_at = got + i;
          got += uint64_t(k);
        }
      } else {
        failures[s] = "bad response head: " + rhead.substr(0, rhead.find("\r\n"));
      }
      shutdown(fd, SHUT_RDWR);
      writer.join();
      close(fd);
      if (failures[s].empty() && got != kSize) failures[s] = "got " + std::to_string(got) + " bytes";
      if (failures[s].empty() && bad_at != UINT64_MAX) failures[s] = "corrupt at byte " + std::to_string(bad_at);
    });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  for (int s = 0; s < kStreams; s++) {
    if (!failures[s].empty()) {
      failed++;
      ADD_FAILURE() << "stream " << s << ": " << failures[s];
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(client_->Running());
}


// The server in another network namespace behind a veth link. With the
// link down nothing arrives either way, so only the keep-alive (a ping
// every 20 s, 15 s to answer) can tell; once the link is back the client
// connects again and requests flow.
class NetworkCut : public Fixture {
 protected:
  void TearDown() override {
    Fixture::TearDown();  // the processes go before their namespace
    link_.reset();
  }
  std::unique_ptr<VethLink> link_;
};

TEST_F(NetworkCut, KeepAliveNoticesThenReconnects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  std::string ip = IpBinary();
  if (ip.empty()) GTEST_SKIP() << "needs the ip command (iproute2)";
  link_ = std::make_unique<VethLink>(ip);
  std::string err;
  if (!link_->MakeNamespace(&err)) {
    if (err.find("Operation not permitted") != std::string::npos)
      GTEST_SKIP() << "root without the right to create network namespaces: " << err;
    FAIL() << "ip netns add: " << err;
  }
  ASSERT_TRUE(link_->Build(&err)) << err;

  Origin origin;  // on 127.0.0.1 of this namespace, next to the client
  host_ = link_->ns_addr();
  ASSERT_NO_FATAL_FAILURE(StartServer(0, link_->Exec()));
  // Stopping the server by its PID relies on ip having exec'd it.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server_->pid()) + "/exe", ec),
            fs::canonical(std::string(VT_BIN_DIR) + "/vorn-tunnel-server"));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s)) << client_->Output();

  ASSERT_TRUE(link_->SetUp(false, &err)) << err;
  auto cut = SteadyClock::now();
  // Interval + time-out is 35 s; the margin covers process scheduling.
  ASSERT_TRUE(client_->WaitFor("connection lost", 38s)) << "no loss noticed: " << client_->Output();
  RecordProperty("noticed_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       SteadyClock::now() - cut).count()));
  EXPECT_TRUE(client_->Running()) << client_->Output();

  ASSERT_TRUE(link_->SetUp(true, &err)) << err;
  auto restored = SteadyClock::now();
  // A retry that ran before the link came back failed at once (no route),
  // so the next one follows within a short back-off.
  ASSERT_TRUE(client_->WaitFor("Forwarding", 20s, 2)) << client_->Output();
  ASSERT_TRUE(WaitServing(10s)) << client_->Output() << "\n--- server:\n" << server_->Output();
  auto r = Request("GET", "/big/" + std::to_string(4u << 20), 20s);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.bytes, 4u << 20) << r.error;
  EXPECT_TRUE(r.pattern_ok);
  RecordProperty("recovery_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        SteadyClock::now() - restored).count()));
}

}  // namespace
