// A wide-area link between two network namespaces, for kernels without the
// netem queueing discipline: one TUN device in each namespace, and this
// process carries every IP packet from one to the other after a fixed
// one-way delay, optionally at a limited rate. SIGUSR1 cuts the link (every
// packet is silently dropped, like a pulled cable); SIGUSR2 restores it.
//
//   delayline NS_A IF_A NS_B IF_B ONE_WAY_MS [RATE_MBIT]
//
// Prints "ready" once both devices exist; the caller configures addresses.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_cut = 0;
volatile sig_atomic_t g_stop = 0;

int openTun(const char* ns, const char* name) {
  std::string path = std::string("/var/run/netns/") + ns;
  int self = open("/proc/self/ns/net", O_RDONLY);
  int target = open(path.c_str(), O_RDONLY);
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    perror("delayline: setns");
    exit(1);
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
    perror("delayline: tun");
    exit(1);
  }
  setns(self, CLONE_NEWNET);
  close(self);
  close(target);
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::vector<unsigned char> data;
};

struct Direction {
  int in = -1, out = -1;
  std::deque<Packet> queue;
  size_t queued = 0;
  Clock::time_point tx_free{};  // when the modelled wire is free again
};

constexpr size_t kQueueLimit = 32u << 20;  // a deep router buffer; tail drop beyond

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: delayline NS_A IF_A NS_B IF_B ONE_WAY_MS [RATE_MBIT]\n");
    return 2;
  }
  auto delay = std::chrono::microseconds(long(atof(argv[5]) * 1000));
  double rate_bps = argc > 6 ? atof(argv[6]) * 1e6 : 0;
  signal(SIGUSR1, [](int) { g_cut = 1; });
  signal(SIGUSR2, [](int) { g_cut = 0; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });

  int a = openTun(argv[1], argv[2]);
  int b = openTun(argv[3], argv[4]);
  Direction dirs[2];
  dirs[0].in = a;
  dirs[0].out = b;
  dirs[1].in = b;
  dirs[1].out = a;
  printf("ready\n");
  fflush(stdout);

  std::vector<unsigned char> buf(65536);
  while (!g_stop) {
    auto now = Clock::now();
    auto timeout = std::chrono::microseconds(100000);
    for (auto& d : dirs) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        auto& p = d.queue.front();
        if (!g_cut) (void)!write(d.out, p.data.data(), p.data.size());
        d.queued -= p.data.size();
        d.queue.pop_front();
      }
      if (!d.queue.empty()) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(d.queue.front().due - now);
        timeout = std::min(timeout, us + std::chrono::microseconds(1));
      }
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    timespec ts{long(timeout.count() / 1000000), long(timeout.count() % 1000000) * 1000};
    int r = ppoll(fds, 2, &ts, nullptr);
    if (r <= 0) continue;
    now = Clock::now();
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      Direction& d = dirs[i];
      for (int k = 0; k < 256; k++) {
        ssize_t n = read(d.in, buf.data(), buf.size());
        if (n <= 0) break;
        if (g_cut || d.queued + size_t(n) > kQueueLimit) continue;
        Clock::time_point sent = now;
        if (rate_bps > 0) {
          auto ser = std::chrono::nanoseconds(long(double(n) * 8e9 / rate_bps));
          d.tx_free = std::max(d.tx_free, now) + ser;
          sent = d.tx_free;
        }
        d.queue.push_back({sent + delay, std::vector<unsigned char>(buf.begin(), buf.begin() + n)});
        d.queued += size_t(n);
      }
    }
  }
  return 0;
}
