/*
 * Turns client events into console lines: a banner on registration, one line per request and a
 * notice per reconnect. Durations are first rounded by RoundDuration and then shown by
 * DurationText in an h/m/s style. Other event kinds are ignored.
 */
#include "cli/printer.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "cli/cli.h"
#include "cli/console.h"
#include "client/text.h"

namespace vt::cli {

namespace {

// Writes the fraction of v below 10^prec, dropping trailing zeros; returns
// the whole part.
std::uint64_t fracPart(std::string& tail, std::uint64_t v, int prec) {
  // Takes prec decimal digits from the low end of v. Zeros are skipped until the first nonzero
  // digit, so trailing zeros of the fraction vanish.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto d = v % 10;
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  // For v=1500000 and prec=6, the five low zeros are skipped, digits is 5 and the whole part 1 is
  // returned, giving 1.5 before the unit.
  if (print) tail.insert(0, "." + digits);
  return v;
}

std::string padRight(std::string_view s, std::size_t width) {
  // Width counts code points, not bytes, so a multibyte method pads like an ASCII one; longer text
  // is not cut.
  std::size_t runes = 0;
  for (auto rest = s; !rest.empty(); ++runes) rest.remove_prefix(DecodeRune(rest).width);
  std::string out(s);
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negate in unsigned arithmetic so the most negative value works.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  // Below one second, the unit is chosen by magnitude and the fraction is in that unit: 1500 ns
  // has whole part 1 and fraction .5 in microseconds.
  if (u < 1'000'000'000) {
    std::string unit;
    int prec;
    if (u < 1'000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      unit = "\xC2\xB5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    out = unit;
    u = fracPart(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // From one second up, the fraction is in seconds. Minutes appear once the total reaches a
    // minute and hours once it reaches an hour, so 3603 s gives 1h0m3s.
    u = fracPart(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  using N = std::chrono::nanoseconds;
  std::int64_t v = d.count(), unit = m.count();
  // A zero or negative unit leaves d unchanged.
  if (unit <= 0) return d;
  // C++ % gives r the sign of v, so for negative v it is negated into a distance toward zero.
  std::int64_t r = v % unit;
  auto lessThanHalf = [](std::int64_t x, std::int64_t y) {
    // Doubling in unsigned arithmetic cannot overflow for r below unit, whereas 2*r in int64
    // could.
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) < static_cast<std::uint64_t>(y);
  };
  if (v < 0) {
    r = -r;
    if (lessThanHalf(r, unit)) return N(v + r);
    if (v >= std::numeric_limits<std::int64_t>::min() + (unit - r)) return N(v - (unit - r));
    return N(std::numeric_limits<std::int64_t>::min());
  }
  if (lessThanHalf(r, unit)) return N(v - r);
  // Rounding away from zero is clamped at the int64 limits instead of overflowing. With unit 100
  // and v 250, r=50 is not below half, so the result is 300.
  if (v <= std::numeric_limits<std::int64_t>::max() - (unit - r)) return N(v + (unit - r));
  return N(std::numeric_limits<std::int64_t>::max());
}

std::string TimeOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::function<void(const client::Event&)> printer(std::ostream& w, std::string target) {
  struct State {
    std::mutex mu;
    std::ostream& w;
    std::string target;
  };
  // The state is shared so every copy of the handler uses the same mutex and stream; w must
  // outlive all of the copies.
  std::shared_ptr<State> st(new State{{}, w, std::move(target)});
  return [st](const client::Event& ev) {
    std::lock_guard lock(st->mu);
    std::string text;
    if (ev.Kind == "registered") {
      text = std::string(kProgramName) + " " + kBuildVersion + "\nForwarding  " + ev.URL + " \u2192 http://" +
             st->target + "\n\n";
    } else if (ev.Kind == "request") {
      text = TimeOfDay() + "  " + padRight(ev.Method, 6) + " " + ev.Path + " \u2192 " +
             std::to_string(ev.Status) + "  " +
             DurationText(RoundDuration(ev.Duration, std::chrono::milliseconds(1))) + "\n";
    } else if (ev.Kind == "reconnecting") {
      text = "connection lost (" + ev.Err.Message() + "); reconnecting in " +
             DurationText(RoundDuration(ev.Wait, std::chrono::milliseconds(100))) + "\u2026\n";
    } else {
      // Any other kind prints nothing.
      return;
    }
    Write(st->w, text);
  };
}

}  // namespace vt::cli
