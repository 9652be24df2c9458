// Resilience of the built client and server as real processes on loopback:
// a server killed or frozen mid-session, a local service that never
// answers, and many concurrent streams carrying data both ways. Every
// process is started here and stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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
    pid_ = fork();
    if (pid_ == 0) {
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

bool WaitListening(int port, std::chrono::milliseconds limit) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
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

int Dial(int port, std::chrono::milliseconds recv_timeout) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{long(recv_timeout.count() / 1000), long(recv_timeout.count() % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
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

  void StartServer(int generation = 0) {
    server_ = std::make_unique<Process>(
        std::vector<std::string>{std::string(VT_BIN_DIR) + "/vorn-tunnel-server", "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--domain", "localhost"},
        std::vector<std::string>{std::string("VORN_TUNNEL_SERVER_TOKENS=") + kToken},
        dir_ / ("server" + std::to_string(generation) + ".log"));
    ASSERT_TRUE(WaitListening(port_, 10s)) << server_->Output();
  }
  void StartClient(int local_port) {
    client_ = std::make_unique<Process>(
        std::vector<std::string>{std::string(VT_BIN_DIR) + "/vorn-tunnel", "http", std::to_string(local_port),
                                 "--server", "ws://127.0.0.1:" + std::to_string(port_), "--token", kToken,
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
    int fd = Dial(port_, timeout);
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

// A server frozen with SIGSTOP answers no pings. The client's keep-alive
// (a ping every 20 s, 15 s to answer) gives the session up within 35 s of
// the freeze; after SIGCONT it connects again and requests flow. The test
// takes about 40 s of freeze plus the reconnect.
TEST_F(Resilience, ServerFrozenThenResumed) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  server_->Signal(SIGSTOP);
  bool dropped = client_->WaitFor("connection lost", 40s);
  server_->Signal(SIGCONT);
  EXPECT_TRUE(dropped) << "the client kept a session with a frozen server: " << client_->Output();
  EXPECT_TRUE(client_->Running()) << client_->Output();
  // The retry may have met the frozen server's backlog and then waits for
  // its handshake limit (15 s); the reconnect lands within that and a back-off.
  EXPECT_TRUE(client_->WaitFor("Forwarding", 25s, 2)) << client_->Output();
  EXPECT_TRUE(WaitServing(10s)) << client_->Output() << "\n--- server:\n" << server_->Output();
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
    int fd = Dial(port_, 2s);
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

// 64 streams at once, each sending 1 MiB up while receiving its 1 MiB echo:
// every byte arrives, in order, on the right stream.
TEST_F(Resilience, ManyConcurrentStreamsBothWaysLoseNothing) {
  Origin origin;
  ASSERT_NO_FATAL_FAILURE(StartServer(0));
  ASSERT_NO_FATAL_FAILURE(StartClient(origin.port()));
  ASSERT_TRUE(WaitServing(5s));

  constexpr int kStreams = 64;
  constexpr size_t kSize = 1u << 20;
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; s++) {
    threads.emplace_back([&, s] {
      int fd = Dial(port_, 30s);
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

}  // namespace
