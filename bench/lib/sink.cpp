// Upload sink for the whole-process benchmarks: an HTTP/1.1 server that reads
// each request body to its end (Content-Length or chunked) and only then
// answers 200 with the number of body bytes it read, so a client sees its
// upload counted, not just accepted. One thread per connection; keep-alive.
//
//   sink PORT   (listens on 127.0.0.1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads one socket through a 1 MiB buffer; the bytes in [beg, end) have been read from the socket
// but not yet consumed, and they may hold the start of the next pipelined request.
struct Conn {
  int fd;
  std::vector<char> buf = std::vector<char>(1 << 20);
  size_t beg = 0, end = 0;

  // Refills when empty; false on end or error.
  bool fill() {
    // It only reads when the buffer is used up, so leftover bytes are always consumed first; each
    // read starts again at the front of the buffer.
    if (beg < end) return true;
    beg = end = 0;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return false;
    end = size_t(n);
    return true;
  }
  // Collects a line across as many reads as it needs and drops the '\n' and any '\r' before it; a
  // false return discards the partial line.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      if (!fill()) return false;
      char* s = buf.data() + beg;
      char* nl = static_cast<char*>(memchr(s, '\n', end - beg));
      if (nl) {
        out.append(s, nl - s);
        beg += nl - s + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
      out.append(s, end - beg);
      beg = end;
      // A line with no newline in its first 65536 bytes ends the connection, not just the request.
      if (out.size() > 65536) return false;
    }
  }
  // Discards n bytes; returns how many were there.
  unsigned long long skip(unsigned long long n) {
    unsigned long long got = 0;
    while (got < n) {
      if (!fill()) break;
      // For example, with 1000 bytes buffered and 300 still wanted, take is 300 and the rest stays
      // for the next line.
      size_t take = std::min<unsigned long long>(end - beg, n - got);
      beg += take;
      got += take;
    }
    return got;
  }
};

// Repeats after short writes; a zero or failed write gives false.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Compares only the first strlen(b) characters and ignores case, so "Content-Length: 5" matches
// "content-length:".
bool ieq(const std::string& a, const char* b) { return strncasecmp(a.c_str(), b, strlen(b)) == 0; }

void serve(int fd) {
  Conn c{fd};
  std::string l;
  for (;;) {
    if (!c.line(l)) break;
    // Blank lines before a request line are skipped.
    if (l.empty()) continue;
    unsigned long long len = 0;
    bool chunked = false, close_after = false, expect = false;
    for (;;) {
      if (!c.line(l)) goto done;
      if (l.empty()) break;
      // 15 is the length of "content-length:"; strtoull skips the spaces after it. A repeated
      // header overrides the earlier value.
      if (ieq(l, "content-length:")) len = strtoull(l.c_str() + 15, nullptr, 10);
      if (ieq(l, "transfer-encoding:") && l.find("chunked") != std::string::npos) chunked = true;
      if (ieq(l, "connection:") && l.find("close") != std::string::npos) close_after = true;
      if (ieq(l, "expect:")) expect = true;
    }
    // Clients that wait for this reply before sending the body would otherwise stall.
    if (expect && !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    unsigned long long got = 0;
    if (chunked) {
      for (;;) {
        if (!c.line(l)) goto done;
        // The chunk size is hexadecimal, so "1a" gives 26; strtoull stops at any ";" extension. A
        // size of 0 is the last chunk, and its trailer lines are read up to the blank line.
        unsigned long long n = strtoull(l.c_str(), nullptr, 16);
        if (n == 0) {
          while (c.line(l) && !l.empty()) {
          }
          break;
        }
        unsigned long long s = c.skip(n);
        got += s;
        // Reads the CRLF that follows each chunk's data.
        if (s < n || !c.line(l)) goto done;
      }
    } else {
      got = c.skip(len);
      if (got < len) break;
    }
    // For example, got = 1048576 gives the body "1048576\n" and Content-Length 8.
    std::string body = std::to_string(got) + "\n";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body;
    if (!writeAll(fd, resp) || close_after) break;
  }
// Every way out of the loop reaches this point, so the socket is closed exactly once.
done:
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: sink PORT\n");
    return 2;
  }
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 256) != 0) {
    perror("sink: listen");
    return 1;
  }
  for (;;) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    // Without Nagle's delay, the small answer goes out at once.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The detached thread owns fd from here on, and serve closes it.
    std::thread(serve, fd).detach();
  }
}
