/*
 * Runs ParseTarget over a table in which each case gives the expected address or, for rejected
 * input, the exact error text. Input is trimmed of ASCII and Unicode spaces. A bare port or an
 * empty host gets 127.0.0.1. Brackets stay around addresses containing colons and are dropped from
 * other hosts. The port must be a number from 1 to 65535 and is kept as written, sign and leading
 * zeros included. Errors quote the trimmed input with escapes and come in two kinds: a bad port,
 * or a shape that is neither PORT nor HOST:PORT.
 */
#include <gtest/gtest.h>

#include "client/target.h"

namespace vt::client {
namespace {

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string in, want, err;
  };
  // The suffix every shape error carries after the quoted target, so the two error kinds can be
  // told apart.
  const std::string useForm = " (use PORT or HOST:PORT)";
  const Case cases[] = {
      {"3000", "127.0.0.1:3000", ""},
      {"  3000  ", "127.0.0.1:3000", ""},
      {"\t3000\n", "127.0.0.1:3000", ""},
      {"\u00a03000\u3000", "127.0.0.1:3000", ""},
      {":3000", "127.0.0.1:3000", ""},
      {"localhost:3000", "localhost:3000", ""},
      {"0.0.0.0:3000", "0.0.0.0:3000", ""},
      {"192.168.1.5:3000", "192.168.1.5:3000", ""},
      {"[::1]:3000", "[::1]:3000", ""},
      {"[fe80::1%eth0]:80", "[fe80::1%eth0]:80", ""},
      {"[localhost]:80", "localhost:80", ""},
      {"[]:80", "127.0.0.1:80", ""},
      {"65535", "127.0.0.1:65535", ""},
      {"1", "127.0.0.1:1", ""},
      {"+80", "127.0.0.1:+80", ""},
      {"0080", "127.0.0.1:0080", ""},
      {"my host:80", "my host:80", ""},
      {"65536", "", "invalid port in \"65536\""},
      {"0", "", "invalid port in \"0\""},
      {"", "", "invalid port in \"\""},
      {"   ", "", "invalid port in \"\""},
      {"localhost", "", "invalid port in \"localhost\""},
      {"3000x", "", "invalid port in \"3000x\""},
      {"host:0", "", "invalid port in \"host:0\""},
      {"host:65536", "", "invalid port in \"host:65536\""},
      {"host:-1", "", "invalid port in \"host:-1\""},
      {"host:-0", "", "invalid port in \"host:-0\""},
      {"host:+", "", "invalid port in \"host:+\""},
      {"host:", "", "invalid port in \"host:\""},
      {"host:99999999999999999999999", "", "invalid port in \"host:99999999999999999999999\""},
      {"-", "", "invalid port in \"-\""},
      {"\"x\\\t", "", "invalid port in \"\\\"x\\\\\""},
      {"a\x01\xff", "", "invalid port in \"a\\x01\\xff\""},
      {"::1", "", "invalid target \"::1\"" + useForm},
      {"a:b:80", "", "invalid target \"a:b:80\"" + useForm},
      {"[::1]", "", "invalid target \"[::1]\"" + useForm},
      {"[::1]80", "", "invalid target \"[::1]80\"" + useForm},
      {"x]:80", "", "invalid target \"x]:80\"" + useForm},
      {"x[:80", "", "invalid target \"x[:80\"" + useForm},
      {"[[::1]:80", "", "invalid target \"[[::1]:80\"" + useForm},
      {"[::1]]:80", "", "invalid target \"[::1]]:80\"" + useForm},
      {"[::1:80", "", "invalid target \"[::1:80\"" + useForm},
      {"  ::1\t", "", "invalid target \"::1\"" + useForm},
  };
  // The value must be empty whenever an error is expected, and the message empty on success, so
  // both are checked for every case.
  for (const auto& tc : cases) {
    auto r = ParseTarget(tc.in);
    EXPECT_EQ(r.value, tc.want) << tc.in;
    EXPECT_EQ(r.err.Message(), tc.err) << tc.in;
  }
}

}  // namespace
}  // namespace vt::client
