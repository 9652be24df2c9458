// Quoting, trimming, lower-casing and the duration text.
#include <gtest/gtest.h>

#include <limits>

#include "cli/cli.h"
#include "cli/printer.h"
#include "client/text.h"

namespace vt::cli {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"http", R"("http")"},
      {"a b", R"("a b")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\u00e9\u2192\u65e5\U0001F600\uFFFD", "\"\u00e9\u2192\u65e5\U0001F600\uFFFD\""},
      {"\u00a0\u3000\u2028", R"("\u00a0\u3000\u2028")"},  // spaces other than ' ' are not printable
      {"\u0085\u200b", R"("\u0085\u200b")"},                // C1 control, format character
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},          // truncated sequence: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& tc : cases) EXPECT_EQ(Quote(tc.in), tc.want) << tc.want;
}

// Unicode white space is removed from both ends, including no-break space, U+0085 and the line and
// paragraph separators. A byte that is not valid UTF-8 stops the trim on that side.
TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u1680\u2000\u200a\u202f\u205f\u3000x\u0085\u2028\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80", "\xe2\x80"},  // a truncated tail stops the trim
  };
  for (const auto& tc : cases) EXPECT_EQ(TrimSpace(tc.in), tc.want) << Quote(tc.in);
}

// Each code point is lowered on its own, with no look at the context. "İ" becomes plain "i", the
// Kelvin sign becomes "k", capital sigma always becomes "σ", and invalid bytes and non-letters are
// copied unchanged.
TEST(LowerNameTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Demo", "demo"},
      {"my-APP_2", "my-app_2"},
      {"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},
      {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},  // one code point at a time, no final sigma
      {"\u0130", "i"},
      {"\u212a", "k"},  // Kelvin sign
      {"A\xffZ", "a\xffz"},
  };
  for (const auto& tc : cases) EXPECT_EQ(lowerName(tc.in), tc.want) << Quote(tc.in);
}

// Below one second, the largest unit that fits is used (ns, µs, ms), with a fraction that drops
// trailing zeros. From one minute up, the higher units are included and seconds are always written
// ("1h0m0s"). Negative values get a leading minus. kMin's magnitude is one nanosecond larger than
// kMax's and still prints correctly.
TEST(DurationTextTest, Table) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {250000000, "250ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1235000000, "1.235s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {61500000000, "1m1.5s"},
      {3600000000000, "1h0m0s"},
      {3661000000001, "1h1m1.000000001s"},
      {-1, "-1ns"},
      {-1500000000, "-1.5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DurationText(nanoseconds(tc.ns)), tc.want) << tc.ns;
}

// Rounds to the nearest multiple of unit, with halves going away from zero: 500000ns gives 1ms and
// -1500000ns gives -2ms, while -1499999ns gives -1ms. A result beyond the int64 range is held at
// the bound, and a zero unit returns the input unchanged.
TEST(RoundDurationTest, Table) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const nanoseconds ms(1000000), tenth(100000000);
  struct Case {
    std::int64_t ns;
    nanoseconds unit;
    std::int64_t want;
  };
  const Case cases[] = {
      {0, ms, 0},
      {499999, ms, 0},
      {500000, ms, 1000000},  // an exact half rounds up
      {1499999, ms, 1000000},
      {1500000, ms, 2000000},
      {1234567891, ms, 1235000000},
      {-1500000, ms, -2000000},
      {-1499999, ms, -1000000},
      {1250000000, tenth, 1300000000},
      {1249999999, tenth, 1200000000},
      {1000000000, tenth, 1000000000},
      {749999999, tenth, 700000000},
      {30000000000, tenth, 30000000000},
      {kMax, ms, kMax},  // would overflow: saturates
      {kMin, ms, kMin},
      {12345, nanoseconds(0), 12345},
  };
  for (const auto& tc : cases) EXPECT_EQ(RoundDuration(nanoseconds(tc.ns), tc.unit).count(), tc.want) << tc.ns;
}

}  // namespace
}  // namespace vt::cli
