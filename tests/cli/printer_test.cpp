/*
 * Checks the event callback returned by printer(out, target) by writing into a string stream and
 * comparing the exact text. A "registered" event writes a version banner and a forwarding line, a
 * "request" event writes one line that starts with the TimeOfDay stamp, a "reconnecting" event
 * writes a notice with the rounded wait, and any other kind writes nothing. TimeOfDay is compared
 * against the C library's local time, and two threads sharing one printer must still produce whole
 * lines.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/printer.h"

namespace vt::cli {
namespace {

using namespace std::chrono_literals;
using client::Event;

// Builds a "request" event from the four fields the request line shows; every other field keeps
// its default.
Event request(std::string method, std::string path, std::int64_t status, std::chrono::nanoseconds d) {
  Event ev;
  ev.Kind = "request";
  ev.Method = std::move(method);
  ev.Path = std::move(path);
  ev.Status = status;
  ev.Duration = d;
  return ev;
}

TEST(PrinterTest, BannerUsesThePrintersTarget) {
  std::ostringstream out;
  auto p = printer(out, "127.0.0.1:3000");
  Event ev;
  ev.Kind = "registered";
  ev.Name = "demo";
  ev.URL = "https://demo.vorntunnel.dev";
  p(ev);
  EXPECT_EQ(out.str(), std::string("vorn-tunnel ") + kBuildVersion +
                           "\nForwarding  https://demo.vorntunnel.dev \u2192 http://127.0.0.1:3000\n\n");
}

TEST(PrinterTest, RequestLines) {
  struct Case {
    Event ev;
    std::string want;  // the line after the time of day
  };
  // Layout traced from the cases: two spaces, the method padded to six characters, one space, the
  // path, the arrow, the status, two spaces, then the duration rounded to milliseconds. "OPTIONS"
  // is seven characters long, so it gets no padding. 1500us rounds to 2ms, 499us rounds to 0 and
  // prints as "0s", and 1234567891ns becomes 1.235s. With an empty method and path there are 2 + 6
  // + 1 spaces and then the space after the empty path.
  const Case cases[] = {
      {request("GET", "/", 200, 7ms), "  GET    / \u2192 200  7ms\n"},
      {request("OPTIONS", "/a?b=c", 204, 1500us), "  OPTIONS /a?b=c \u2192 204  2ms\n"},
      {request("", "", 502, 499us), std::string(2 + 6 + 1 + 1, ' ') + "\u2192 502  0s\n"},
      {request("\u00c4B", "/x", 200, 0ns), "  \u00c4B     /x \u2192 200  0s\n"},  // padded by characters
      {request("POST", "/up", 500, 1234567891ns), "  POST   /up \u2192 500  1.235s\n"},
      {request("GET", "/slow", 200, 61500ms), "  GET    /slow \u2192 200  1m1.5s\n"},
  };
  for (const auto& tc : cases) {
    std::ostringstream out;
    auto p = printer(out, "t");
    // The stamp is taken before and after the call because a second boundary can fall between
    // them, so the line's stamp must match one of the two.
    auto before = TimeOfDay();
    p(tc.ev);
    auto after = TimeOfDay();
    std::string line = out.str();
    ASSERT_GE(line.size(), 8u);
    std::string stamp = line.substr(0, 8);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d:\d\d:\d\d)"))) << line;
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before;
    EXPECT_EQ(line.substr(8), tc.want);
  }
}

TEST(PrinterTest, TimeOfDayIsLocalTime) {
  for (int i = 0; i < 3; ++i) {
    std::time_t t = std::time(nullptr);
    auto got = TimeOfDay();
    // If the second changed between time() and TimeOfDay, the two may differ, so the check is
    // retried; after three such misses the test fails.
    if (std::time(nullptr) != t) continue;  // crossed a second: try again
    std::tm tm{};
    localtime_r(&t, &tm);
    char want[16];
    std::strftime(want, sizeof want, "%H:%M:%S", &tm);
    EXPECT_EQ(got, want);
    return;
  }
  FAIL() << "clock kept crossing seconds";
}

TEST(PrinterTest, ReconnectNotices) {
  struct Case {
    std::chrono::nanoseconds wait;
    std::string want;
  };
  // The wait is rounded to a tenth of a second before it is printed: 1250ms gives 1.3s, 1249ms
  // gives 1.2s, and 749999999ns gives 700ms, because 749.999999ms is below the 750ms halfway
  // point.
  const Case cases[] = {
      {500ms, "500ms"}, {1s, "1s"}, {1250ms, "1.3s"}, {1249ms, "1.2s"}, {749999999ns, "700ms"}, {30s, "30s"},
  };
  for (const auto& tc : cases) {
    std::ostringstream out;
    auto p = printer(out, "t");
    Event ev;
    ev.Kind = "reconnecting";
    ev.Wait = tc.wait;
    // The wrapped error's full message, "connect: " plus the inner text, is shown in parentheses.
    ev.Err = Error::Wrap("connect", Error::New("dial tcp: connection refused"));
    p(ev);
    EXPECT_EQ(out.str(), "connection lost (connect: dial tcp: connection refused); reconnecting in " + tc.want +
                             "\u2026\n");
  }
}

TEST(PrinterTest, OtherKindsWriteNothing) {
  // Kinds are matched exactly, so a different case ("Registered", "REQUEST") or a near name
  // ("reconnect") falls through to writing nothing.
  for (std::string kind : {"Registered", "", "REQUEST", "reconnect", "closed"}) {
    std::ostringstream out;
    auto p = printer(out, "t");
    Event ev = request("GET", "/", 200, 1ms);
    ev.Kind = kind;
    ev.URL = "https://x";
    p(ev);
    EXPECT_EQ(out.str(), "") << kind;
  }
}

// Counts each character put, in chunks, so unserialised writers interleave.
class SlowBuf : public std::stringbuf {
 protected:
  // The buffer stores one character at a time and yields the thread every eighth character, so two
  // writers with no lock between them would mix their characters inside a line. It reports all n
  // characters as written.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      std::stringbuf::xsputn(s + i, 1);
      if (i % 8 == 0) std::this_thread::yield();
    }
    return n;
  }
};

// Each of the two threads sends 300 request events. Every line must match the full pattern and the
// total must be 600, which holds only if the printer writes each line as one unit.
TEST(PrinterTest, ConcurrentEventsGiveWholeLines) {
  SlowBuf buf;
  std::ostream out(&buf);
  auto p = printer(out, "t");
  constexpr int kPerThread = 300;
  auto emit = [&](const std::string& tag) {
    for (int i = 0; i < kPerThread; ++i) p(request("GET", "/" + tag + std::to_string(i), 200, 1ms));
  };
  std::thread a(emit, "a"), b(emit, "b");
  a.join();
  b.join();
  std::istringstream lines(buf.str());
  std::string line;
  int count = 0;
  std::regex whole(R"(\d\d:\d\d:\d\d  GET    /[ab]\d+ \xE2\x86\x92 200  1ms)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, 2 * kPerThread);
}

}  // namespace
}  // namespace vt::cli
