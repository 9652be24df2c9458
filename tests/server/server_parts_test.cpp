// The server's pure parts: Host routing, name choice, tokens, admin
// requests, flags, pages and the bounded head reader.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "net/pipe.h"
#include "net/run_co.h"
#include "server/admin.h"
#include "server/head.h"
#include "server/options.h"
#include "server/pages.h"
#include "server/routing.h"
#include "server/tokens.h"

namespace vt::server {
namespace {

TEST(Routing, TunnelNameFromHost) {
  struct Case {
    std::string host, domain;
    std::optional<std::string> want;
  };
  // The host is lowercased, one trailing dot and a digits-only port are dropped, and exactly one
  // label may stand before the domain. A label may have up to 63 characters: 63 'a's are accepted,
  // 64 are not.
  const Case cases[] = {
      {"demo.localhost:8080", "localhost", "demo"},
      {"demo.localhost", "localhost", "demo"},
      {"DeMo.LocalHost:8080", "localhost", "demo"},
      {"demo.localhost.:8080", "localhost", "demo"},
      {"my-app-1.vorntunnel.dev", "vorntunnel.dev", "my-app-1"},
      {"localhost:8080", "localhost", std::nullopt},
      {".localhost", "localhost", std::nullopt},
      {"a.b.localhost", "localhost", std::nullopt},        // one label only
      {"-bad.localhost", "localhost", std::nullopt},       // fails the name pattern
      {"demo.localhostx", "localhost", std::nullopt},      // suffix is not the domain
      {"demoxlocalhost", "localhost", std::nullopt},       // no dot before the domain
      {"demo.localhost:80x", "localhost", std::nullopt},   // port must be digits
      {"demo.localhost:", "localhost", std::nullopt},
      {"[::1]:8080", "localhost", std::nullopt},
      {"", "localhost", std::nullopt},
      {std::string(64, 'a') + ".localhost", "localhost", std::nullopt},
      {std::string(63, 'a') + ".localhost", "localhost", std::string(63, 'a')},
  };
  for (auto& c : cases) EXPECT_EQ(TunnelNameFromHost(c.host, c.domain), c.want) << c.host;
}

TEST(Routing, PublicURLAndConnectTarget) {
  // The port is left out only when it is the scheme's default, 80 for http or 443 for https; https
  // on port 80 keeps ":80".
  EXPECT_EQ(PublicURL("demo", "localhost", false, 8080), "http://demo.localhost:8080");
  EXPECT_EQ(PublicURL("demo", "example.com", false, 80), "http://demo.example.com");
  EXPECT_EQ(PublicURL("demo", "example.com", true, 443), "https://demo.example.com");
  EXPECT_EQ(PublicURL("demo", "example.com", true, 80), "https://demo.example.com:80");
  // The path must be exactly /_tunnel/connect; a query string is allowed, but a trailing slash or
  // extra characters are not.
  EXPECT_TRUE(IsConnectTarget("/_tunnel/connect"));
  EXPECT_TRUE(IsConnectTarget("/_tunnel/connect?a=1"));
  EXPECT_FALSE(IsConnectTarget("/_tunnel/connect/"));
  EXPECT_FALSE(IsConnectTarget("/_tunnel/connectx"));
  EXPECT_FALSE(IsConnectTarget("/"));
}

TEST(Routing, ChooseName) {
  std::set<std::string> reserved = {"www", "admin"};
  // kSameToken marks a name held under the caller's own token, so registering it again replaces
  // the holder; kOtherToken makes the name taken.
  std::map<std::string, Holder> held = {{"mine", Holder::kSameToken}, {"theirs", Holder::kOtherToken}};
  auto holder = [&](const std::string& n) {
    auto it = held.find(n);
    return it == held.end() ? Holder::kNobody : it->second;
  };
  auto random = [] { return std::string("rnd00001"); };
  struct Case {
    std::string type, proto, name;
    std::string want_name, want_code;
    bool want_replace;
  };
  // The type must be exactly "register" and the proto "http". A requested name must be lowercase,
  // must fit the label pattern, must not be reserved and must not be held under another token. An
  // empty name is drawn from `random`.
  const Case cases[] = {
      {"register", "http", "demo", "demo", "", false},
      {"register", "http", "mine", "mine", "", true},
      {"register", "http", "theirs", "", "name_taken", false},
      {"register", "http", "www", "", "name_reserved", false},
      {"register", "http", "Demo", "", "name_invalid", false},
      {"register", "http", "-x", "", "name_invalid", false},
      {"register", "http", std::string(64, 'a'), "", "name_invalid", false},
      {"register", "tcp", "demo", "", "proto_unsupported", false},
      {"register", "", "demo", "", "proto_unsupported", false},
      {"Register", "http", "demo", "", "bad_request", false},
      {"register", "http", "", "rnd00001", "", false},
  };
  for (auto& c : cases) {
    auto d = ChooseName(c.type, c.proto, c.name, reserved, holder, random);
    EXPECT_EQ(d.name, c.want_name) << c.name;
    EXPECT_EQ(d.code, c.want_code) << c.name;
    EXPECT_EQ(d.replace, c.want_replace) << c.name;
    // Every refusal carries a human-readable message along with its code.
    if (!d.code.empty()) EXPECT_FALSE(d.message.empty()) << c.name;
  }
}

TEST(Routing, RandomNameSkipsTakenAndReservedNames) {
  std::vector<std::string> seq = {"www", "theirs", "mine", "fresh123"};
  std::size_t i = 0;
  // The generator is called until it yields a name that is neither reserved nor held. "mine" is
  // skipped even though it is held under the same token, so a random name never replaces anything.
  // `seq` has no bounds check, so a free name must appear within four draws.
  auto d = ChooseName(
      "register", "http", "", {"www"},
      [](const std::string& n) { return n == "theirs" ? Holder::kOtherToken : n == "mine" ? Holder::kSameToken : Holder::kNobody; },
      [&] { return seq[i++]; });
  EXPECT_EQ(d.name, "fresh123");
  EXPECT_FALSE(d.replace);

  std::set<std::string> seen;
  // RandomName gives 8 characters from a-z and 0-9. All 200 draws must be distinct, so a single
  // collision fails the test.
  for (int k = 0; k < 200; ++k) {
    auto n = RandomName();
    ASSERT_EQ(n.size(), 8u);
    for (char c : n) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Tokens, CheckRevokeAndBearer) {
  TokenSet set;
  set.Add("vt_one");
  set.Add("vt_two");
  // Adding a token twice keeps one entry, so Size stays 2.
  set.Add("vt_one");
  EXPECT_EQ(set.Size(), 2u);
  EXPECT_TRUE(set.Check("vt_one"));
  EXPECT_TRUE(set.Check("vt_two"));
  // Only an exact match passes: no trimming, no case folding and no prefix match.
  for (const char* bad : {"", "vt_on", "vt_one ", "VT_ONE", "vt_onex", "vt_three"}) EXPECT_FALSE(set.Check(bad)) << bad;
  auto d = *set.Check("vt_two");
  // Check returns the token's SHA-256 digest, and Contains looks the token up by that digest.
  EXPECT_TRUE(DigestEqual(d, Sha256("vt_two")));
  EXPECT_TRUE(set.Contains(d));
  EXPECT_TRUE(set.Revoke("vt_two"));
  // Revoke reports true only the first time; a second call finds nothing.
  EXPECT_FALSE(set.Revoke("vt_two"));
  EXPECT_FALSE(set.Check("vt_two"));
  EXPECT_FALSE(set.Contains(d));
  EXPECT_TRUE(set.Check("vt_one"));

  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The scheme matches without regard to case. Extra spaces after it and trailing spaces are
  // trimmed. A space and a non-empty token are both required, so "Bearerabc" and "Bearer " yield
  // nothing.
  const Case cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER   abc  ", "abc"}, {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt}, {"Basic abc", std::nullopt}, {"Bearerabc", std::nullopt}, {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = BearerToken(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.header;
  }
}

TEST(Admin, ParseRequests) {
  struct Case {
    std::string method, target, body;
    AdminKind kind;
    int status;
    std::string name, reason, token;
  };
  // A close without a reason gets "admin", and the reason is found among other query parameters.
  // "replaced" is refused with 400, as is an invalid name. The wrong method gives 405, and an
  // unknown path or an empty name segment gives 404. A revoke takes the trimmed body as its token,
  // and a blank body gives 400.
  const Case cases[] = {
      {"GET", "/tunnels", "", AdminKind::kList, 0, "", "", ""},
      {"POST", "/tunnels", "", AdminKind::kError, 405, "", "", ""},
      {"POST", "/tunnels/demo/close", "", AdminKind::kClose, 0, "demo", "admin", ""},
      {"POST", "/tunnels/demo/close?reason=reserved", "", AdminKind::kClose, 0, "demo", "reserved", ""},
      {"POST", "/tunnels/demo/close?x=1&reason=admin", "", AdminKind::kClose, 0, "demo", "admin", ""},
      {"POST", "/tunnels/demo/close?reason=replaced", "", AdminKind::kError, 400, "", "", ""},
      {"POST", "/tunnels/Bad_Name/close", "", AdminKind::kError, 400, "", "", ""},
      {"GET", "/tunnels/demo/close", "", AdminKind::kError, 405, "", "", ""},
      {"POST", "/tokens/revoke", "  vt_abc\n", AdminKind::kRevoke, 0, "", "", "vt_abc"},
      {"POST", "/tokens/revoke", " \n", AdminKind::kError, 400, "", "", ""},
      {"GET", "/tokens/revoke", "vt_abc", AdminKind::kError, 405, "", "", ""},
      {"GET", "/", "", AdminKind::kError, 404, "", "", ""},
      {"POST", "/tunnels//close", "", AdminKind::kError, 404, "", "", ""},
  };
  for (auto& c : cases) {
    auto r = ParseAdminRequest(c.method, c.target, c.body);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.name, c.name) << c.target;
    EXPECT_EQ(r.reason, c.reason) << c.target;
    EXPECT_EQ(r.token, c.token) << c.target;
  }
  // Output ends with a newline, and an empty list still has its "tunnels" array.
  EXPECT_EQ(TunnelsJSON({}), "{\"tunnels\":[]}\n");
  EXPECT_EQ(TunnelsJSON({{"a", "http://a.x", "1.2.3.4:5", "T", 3}}),
            "{\"tunnels\":[{\"name\":\"a\",\"url\":\"http://a.x\",\"remote\":\"1.2.3.4:5\","
            "\"connected_at\":\"T\",\"connections\":3}]}\n");
  EXPECT_EQ(ErrorJSON("no \"x\" <here>"), "{\"error\":\"no \\\"x\\\" \\u003chere\\u003e\"}\n");
}

TEST(Options, ParseArgs) {
  // Both "--flag value" and "--flag=value" are accepted, and so is a single dash ("-tokens"). The
  // domain is lowercased with its trailing dot removed. The reserved list is split on commas,
  // trimmed, with empty entries dropped.
  auto ok = ParseArgs({"--listen", "0.0.0.0:9000", "--domain=Example.COM.", "--reserved", "www, admin,,",
                       "-tokens", "/t", "--admin-listen", "127.0.0.1:9001", "--stream-window", "1048576"});
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.opts.listen, "0.0.0.0:9000");
  EXPECT_EQ(ok.opts.domain, "example.com");
  EXPECT_EQ(ok.opts.reserved, (std::vector<std::string>{"www", "admin"}));
  EXPECT_EQ(ok.opts.tokens_file, "/t");
  EXPECT_EQ(ok.opts.admin_listen, "127.0.0.1:9001");
  EXPECT_EQ(ok.opts.stream_window, 1048576u);

  auto def = ParseArgs({});
  EXPECT_EQ(def.error, "");
  EXPECT_EQ(def.opts.listen, "127.0.0.1:8080");
  EXPECT_EQ(def.opts.domain, "localhost");
  EXPECT_TRUE(ParseArgs({"--help"}).opts.help);
  EXPECT_TRUE(ParseArgs({"--version"}).opts.version);

  // Refused: an unknown flag, a flag with no value, a positional argument, an empty domain,
  // --tls-cert given alone, a stream window of 1000 or a non-number, listen addresses with an
  // empty value, no port or port 99999, and an admin address with a non-numeric port.
  const std::vector<std::vector<std::string>> bad = {
      {"--bogus"},          {"--listen"},          {"extra"},
      {"--domain", ""},     {"--tls-cert", "c"},   {"--stream-window", "1000"},
      {"--stream-window", "x"}, {"--listen="}, {"--listen", "host"}, {"--listen", "h:99999"},
      {"--admin-listen", "h:x"},
  };
  for (auto& args : bad) EXPECT_NE(ParseArgs(args).error, "") << args[0];
}

TEST(Options, LoadTokens) {
  // The process id in the name keeps parallel test runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("vt-tokens-" + std::to_string(getpid()));
  {
    std::ofstream f(path);
    // Holds a comment line, blank lines, CRLF endings and surrounding spaces, all of which must be
    // skipped or trimmed.
    f << "# comment\n  vt_a  \n\r\n\nvt_b\r\n";
  }
  // Tokens from the second argument, a comma list, follow the file's tokens in order, trimmed,
  // with empty entries dropped.
  auto r = LoadTokens(path.string(), " vt_c ,vt_d,");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, (std::vector<std::string>{"vt_a", "vt_b", "vt_c", "vt_d"}));
  std::filesystem::remove(path);
  auto missing = LoadTokens(path.string(), "");
  EXPECT_TRUE(missing.err);
  // When the file is missing, the error text names the path.
  EXPECT_NE(missing.err.Message().find(path.string()), std::string::npos);
  // With no path and no list, no tokens are loaded.
  EXPECT_TRUE(LoadTokens("", "").value.empty());
}

TEST(Pages, EscapeAndMark) {
  auto p = NotFoundPage("<script>x</script>.localhost");
  // The Host value is echoed HTML-escaped, so no markup from the request reaches the page.
  EXPECT_EQ(p.find("<script>"), std::string::npos);
  EXPECT_NE(p.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(p.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(p.find("X-Vorn-Tunnel-Error: tunnel_not_found\r\n"), std::string::npos);
  auto g = BadGatewayPage("demo");
  EXPECT_NE(g.find("X-Vorn-Tunnel-Error: tunnel_unreachable\r\n"), std::string::npos);
  // Content-Length counts the body exactly.
  for (auto& resp : {p, g, UnauthorizedResponse(), BadRequestResponse("x"), HeadTooLargeResponse()}) {
    auto split = resp.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    auto cl = resp.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    // Adding 16 skips "Content-Length: "; stoul stops at the following "\r". Adding 4 skips the
    // "\r\n\r\n" that ends the head.
    EXPECT_EQ(std::stoul(resp.substr(cl + 16)), resp.size() - split - 4);
  }
}

TEST(Head, FindHeadEnd) {
  struct Case {
    std::string buf;
    std::size_t want;
  };
  // The result is the offset just past the blank line: 14 + 2 + 7 + 2 + 2 = 27 with CRLF, and 24
  // with bare LF. Anything after it is not counted, and an incomplete head gives npos.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", 27},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
      {"", std::string::npos},
  };
  for (auto& c : cases) EXPECT_EQ(FindHeadEnd(c.buf), c.want) << c.buf;
}

// Writes `chunks` into a pipe (optionally one byte per read) and reads a head.
Head readHeadFrom(std::vector<std::string> chunks, HeadLimits lim, bool one_byte, bool close_after) {
  return test::RunCo([&](asio::any_io_executor ex) -> asio::awaitable<Head> {
    PipeOptions o;
    o.one_byte_reads = one_byte;
    auto [a, b] = MakePipe(ex, o);
    for (auto& c : chunks) {
      co_await a->Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    }
    if (close_after) co_await a->Close();
    auto h = co_await ReadHead(*b, lim);
    co_await a->Close();
    co_return h;
  });
}

TEST(Head, ReadHeadKeepsEveryByteAndHonoursBounds) {
  HeadLimits lim;
  lim.max_bytes = 64;
  lim.timeout = std::chrono::milliseconds(100);

  // The head is split mid-header across two writes. The bytes after the head stay in `bytes`, and
  // head_len marks where the head ends.
  auto ok = readHeadFrom({"GET / HTTP/1.1\r\nHo", "st: a\r\n\r\nextra bytes"}, lim, false, false);
  EXPECT_EQ(ok.status, HeadStatus::kOk);
  EXPECT_EQ(ok.bytes, "GET / HTTP/1.1\r\nHost: a\r\n\r\nextra bytes");
  EXPECT_EQ(ok.head_len, 27u);

  auto slow = readHeadFrom({"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, lim, true, false);
  EXPECT_EQ(slow.status, HeadStatus::kOk);
  EXPECT_EQ(slow.head_len, 27u);

  // Exactly at the limit is fine; one byte more is not.
  std::string at_limit = "GET / HTTP/1.1\r\nX: " + std::string(64 - 23, 'x') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 64u);
  EXPECT_EQ(readHeadFrom({at_limit}, lim, false, false).status, HeadStatus::kOk);
  std::string over = "GET / HTTP/1.1\r\nX: " + std::string(65 - 23, 'x') + "\r\n\r\n";
  EXPECT_EQ(readHeadFrom({over}, lim, false, false).status, HeadStatus::kTooLarge);
  // Two hundred bytes with no terminator exceed the limit before any timeout, so the result is
  // kTooLarge, not kTimeout.
  EXPECT_EQ(readHeadFrom({std::string(200, 'a')}, lim, false, false).status, HeadStatus::kTooLarge);

  // An open stream that stalls before the blank line times out after 100 ms.
  EXPECT_EQ(readHeadFrom({"GET / HTTP/1.1\r\n"}, lim, false, false).status, HeadStatus::kTimeout);
  // A stream that ends before the head is complete, or that ends with no bytes at all, reports
  // kClosed.
  EXPECT_EQ(readHeadFrom({"GET / HTTP/1.1\r\n"}, lim, false, true).status, HeadStatus::kClosed);
  EXPECT_EQ(readHeadFrom({}, lim, false, true).status, HeadStatus::kClosed);
}

}  // namespace
}  // namespace vt::server
