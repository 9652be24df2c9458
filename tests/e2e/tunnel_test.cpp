// The built vorn-tunnel against the built vorn-tunnel-server and real local
// HTTP services, driven by curl and headless Chromium, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/harness.h"

namespace vt::e2e {
namespace {

// Both tokens are listed in the server's tokens file. Having two owners lets the name-in-use and
// revoke cases tell sessions apart.
const std::string kToken = "vt_e2eAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherToken = "vt_e2eBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// Passed to the server as VORN_TUNNEL_ADMIN_TOKEN and sent as the bearer token on admin requests.
const std::string kAdminToken = "e2e-admin-secret";
// The exact stderr line the client prints when the server refuses a token: one never configured,
// and one revoked earlier.
const std::string kInvalidToken = "error: your token is invalid or has been revoked (run: vorn-tunnel login <token>)";

std::string Bin(const std::string& name) { return std::string(VT_BIN_DIR) + "/" + name; }

// Fixture that owns one temp dir per test, where the server, services and clients all write their
// output. Ports are chosen once and then reused, so a restarted server comes back on the same
// addresses.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    // The tokens file has a comment line and a blank line between the two tokens, so the server's
    // parser must skip both.
    WriteFile(dir_.path() / "tokens", "# e2e\n" + kToken + "\n\n" + kOtherToken + "\n");
  }

  // Clients run with HOME set here, so anything they write under HOME stays inside the test's temp
  // dir.
  fs::path home() const { return dir_.path() / "home"; }

  void StartServer(std::vector<std::string> extra = {}) {
    // Ports are picked only on the first start. A later StartServer reuses them, and the reconnect
    // test relies on this to bring the server back where the client retries.
    if (port_ == 0) port_ = FreePort();
    if (admin_port_ == 0) admin_port_ = FreePort();
    std::vector<std::string> argv = {Bin("vorn-tunnel-server"), "--listen", "127.0.0.1:" + std::to_string(port_),
                                     "--tokens", (dir_.path() / "tokens").string(), "--admin-listen",
                                     "127.0.0.1:" + std::to_string(admin_port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Each start gets output files numbered by servers_, so a restarted server's log does not mix
    // with the previous one's.
    auto n = std::to_string(++servers_);
    server_ = std::make_unique<Proc>(argv, std::map<std::string, std::string>{{"VORN_TUNNEL_ADMIN_TOKEN", kAdminToken}},
                                     dir_.path() / ("server.out" + n), dir_.path() / ("server.err" + n));
    // An ASSERT inside this void helper only returns from the helper; the calling test keeps
    // running even if the server never logged that it was listening.
    ASSERT_TRUE(server_->WaitErr("listening on", 10s)) << server_->Err();
  }

  // A python http.server serving a directory whose index.html holds `text`.
  std::unique_ptr<Proc> StartService(const std::string& name, const std::string& text, int* port) {
    auto root = dir_.path() / ("www-" + name);
    fs::create_directories(root);
    // The text goes into both the title and a paragraph. The curl tests check the paragraph, and
    // the Chromium test checks the title.
    WriteFile(root / "index.html", "<!doctype html><html><head><title>" + text + "</title></head><body><p>" + text +
                                       "</p></body></html>\n");
    *port = FreePort();
    auto p = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", std::to_string(*port),
                                 "-d", root.string()},
        std::map<std::string, std::string>{}, dir_.path() / ("svc-" + name + ".out"),
        dir_.path() / ("svc-" + name + ".err"));
    // gtest's ASSERT cannot be used in a function that returns a value, so a failed wait is only
    // recorded and the process is still returned.
    EXPECT_TRUE(WaitListening(*port, 10s));
    return p;
  }

  // Starts the client without waiting for it; callers wait for "Forwarding" or for an exit code
  // themselves. An empty name leaves out --name so that the server picks one.
  std::unique_ptr<Proc> StartClient(const std::string& name, int local_port, const std::string& token = kToken) {
    auto n = std::to_string(++clients_);
    std::vector<std::string> argv = {Bin("vorn-tunnel"), "http", std::to_string(local_port), "--token", token,
                                     "--server", "http://127.0.0.1:" + std::to_string(port_)};
    if (!name.empty()) {
      argv.push_back("--name");
      argv.push_back(name);
    }
    return std::make_unique<Proc>(argv, std::map<std::string, std::string>{{"HOME", home().string()}},
                                  dir_.path() / ("client.out" + n), dir_.path() / ("client.err" + n));
  }

  std::string Url(const std::string& name) const {
    return "http://" + name + ".localhost:" + std::to_string(port_);
  }

  HttpReply Get(const std::string& name, const std::string& path = "/") {
    return Curl(dir_.path(), {"-H", "Host: " + name + ".localhost:" + std::to_string(port_),
                              "http://127.0.0.1:" + std::to_string(port_) + path});
  }

  // Calls the admin listener with a bearer token. A non-empty body is sent unchanged with
  // --data-binary, such as the token to revoke.
  HttpReply Admin(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = kAdminToken) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + token};
    if (!body.empty()) {
      args.push_back("--data-binary");
      args.push_back(body);
    }
    args.push_back("http://127.0.0.1:" + std::to_string(admin_port_) + path);
    return Curl(dir_.path(), args);
  }

  TempDir dir_;
  // port_ and admin_port_ stay 0 until the first StartServer; servers_ and clients_ only count
  // starts, to name output files.
  int port_ = 0, admin_port_ = 0, servers_ = 0, clients_ = 0;
  std::unique_ptr<Proc> server_;
};

TEST_F(TunnelTest, ForwardsToLocalServiceAndReportsBothSides) {
  StartServer();
  int local = 0;
  auto svc = StartService("one", "hello through the tunnel", &local);
  auto client = StartClient("demo", local);
  ASSERT_TRUE(client->WaitOut("Forwarding", 10s)) << client->Err();

  auto r = Get("demo", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p>hello through the tunnel</p>"), std::string::npos) << r.body;

  // A body much larger than any window arrives whole and unchanged.
  std::string big;
  // Builds about 6 MiB of comma-separated multiples of 7919, stopping once the size reaches 6<<20.
  // Because the numbers differ, any reordered, lost or repeated piece changes the content.
  big.reserve(6 << 20);
  for (std::uint64_t i = 0; big.size() < (6u << 20); ++i) big += std::to_string(i * 7919) + ",";
  // Written into the running service's directory; http.server reads files from disk on each
  // request, so the service needs no restart.
  WriteFile(dir_.path() / "www-one" / "big.txt", big);
  auto b = Get("demo", "/big.txt");
  EXPECT_EQ(b.status, 200);
  EXPECT_TRUE(b.body == big) << "got " << b.body.size() << " of " << big.size() << " bytes";

  // The real host name works too (curl resolves *.localhost to loopback).
  auto named = Curl(dir_.path(), {Url("demo") + "/"});
  EXPECT_EQ(named.status, 200);

  // The client logs one line per request. Waiting for the big.txt line ensures that line has been
  // logged before the output is read.
  ASSERT_TRUE(client->WaitOut("/big.txt", 5s)) << client->Out();
  auto out = client->Out();
  EXPECT_NE(out.find("vorn-tunnel "), std::string::npos) << out;
  // The banner format: two spaces after Forwarding, then the public URL, an arrow (U+2192) and the
  // local address.
  EXPECT_NE(out.find("Forwarding  " + Url("demo") + " \u2192 http://127.0.0.1:" + std::to_string(local)),
            std::string::npos)
      << out;
  // Request lines pad the method to a fixed width, then show the path, an arrow and the status.
  EXPECT_NE(out.find("GET    / \u2192 200"), std::string::npos) << out;
  EXPECT_NE(out.find("GET    /big.txt \u2192 200"), std::string::npos) << out;

  ASSERT_TRUE(server_->WaitErr("path=\"/big.txt\" status=200", 5s)) << server_->Err();
  auto log = server_->Err();
  EXPECT_NE(log.find("tunnel registered name=demo url=" + Url("demo")), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << "a token reached the log";

  // SIGINT stops the client in order: it exits 0, prints "Tunnel closed.", and the server logs
  // that the tunnel ended. SIGTERM then stops the server with exit code 0.
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(10s), 0);
  EXPECT_NE(client->Out().find("\nTunnel closed.\n"), std::string::npos) << client->Out();
  EXPECT_TRUE(server_->WaitErr("tunnel ended name=demo", 5s)) << server_->Err();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(10s), 0);
}

TEST_F(TunnelTest, RoutesTwoTunnelsByHostAndAnswersUnknownNames) {
  StartServer();
  int pa = 0, pb = 0;
  auto sa = StartService("a", "service alpha", &pa);
  auto sb = StartService("b", "service beta", &pb);
  auto ca = StartClient("alpha", pa);
  auto cb = StartClient("beta", pb);
  ASSERT_TRUE(ca->WaitOut("Forwarding", 10s)) << ca->Err();
  ASSERT_TRUE(cb->WaitOut("Forwarding", 10s)) << cb->Err();

  // Alternating between the hosts three times checks that each Host keeps reaching its own
  // service.
  for (int i = 0; i < 3; ++i) {
    auto a = Get("alpha");
    auto b = Get("beta");
    EXPECT_NE(a.body.find("service alpha"), std::string::npos) << a.body;
    EXPECT_NE(b.body.find("service beta"), std::string::npos) << b.body;
  }
  // No tunnel is registered as gamma, so the server answers 404 itself and says why in the
  // X-Vorn-Tunnel-Error header.
  auto none = Get("gamma");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.HasHeader("X-Vorn-Tunnel-Error: tunnel_not_found")) << none.headers;

  // The admin listing is JSON with a name field for each live tunnel; a wrong bearer token gets
  // 401.
  auto list = Admin("GET", "/tunnels");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"name\":\"alpha\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"name\":\"beta\""), std::string::npos) << list.body;
  EXPECT_EQ(Admin("GET", "/tunnels", "", "wrong").status, 401);
}

TEST_F(TunnelTest, LocalServiceDownGivesTheClientsPage) {
  StartServer();
  // A free port with nothing listening acts as a dead local service. The client still registers,
  // serves its own 502 page and logs the request as 502.
  int dead = FreePort();
  auto client = StartClient("down", dead);
  ASSERT_TRUE(client->WaitOut("Forwarding", 10s)) << client->Err();
  auto r = Get("down");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.HasHeader("X-Vorn-Tunnel-Error: local_unreachable")) << r.headers;
  EXPECT_NE(r.body.find("<title>Local service not responding</title>"), std::string::npos) << r.body;
  EXPECT_TRUE(client->WaitOut("GET    / \u2192 502", 5s)) << client->Out();
}

// How the client ends when the server or an admin ends its tunnel.
TEST_F(TunnelTest, FinalErrorsReachTheClient) {
  // Reserving www and admin at start-up makes the server refuse the client that asks for admin at
  // registration.
  StartServer({"--reserved", "www,admin"});
  int local = 0;
  auto svc = StartService("svc", "x", &local);

  {  // admin close
    auto c = StartClient("closeme", local);
    ASSERT_TRUE(c->WaitOut("Forwarding", 10s)) << c->Err();
    auto r = Admin("POST", "/tunnels/closeme/close?reason=admin");
    EXPECT_EQ(r.status, 200) << r.body;
    // Each ended or refused client exits 1 and prints exactly one error line, so Err is compared
    // in full.
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Err(), "error: an admin disconnected this tunnel\n");
    // After an admin close the name is free of tunnels: public requests get 404, and closing it
    // again also gets 404.
    EXPECT_EQ(Get("closeme").status, 404);
    EXPECT_EQ(Admin("POST", "/tunnels/closeme/close").status, 404);
  }
  {  // reserved name
    auto c = StartClient("admin", local);
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Err(), "error: the name \"admin\" is reserved\n");
  }
  {  // name held by another token; the same token replaces its own session
    // first and again share a token and other uses a different one. The other owner is refused
    // with "in use", while the same owner's new session takes the name and the old session exits
    // 1.
    auto first = StartClient("shared", local);
    ASSERT_TRUE(first->WaitOut("Forwarding", 10s)) << first->Err();
    auto other = StartClient("shared", local, kOtherToken);
    EXPECT_EQ(other->Wait(10s), 1);
    EXPECT_NE(other->Err().find("in use"), std::string::npos) << other->Err();
    auto again = StartClient("shared", local);
    ASSERT_TRUE(again->WaitOut("Forwarding", 10s)) << again->Err();
    EXPECT_EQ(first->Wait(10s), 1);
    EXPECT_EQ(first->Err(), "error: this subdomain was opened from another session\n");
    EXPECT_EQ(Get("shared").status, 200);
  }
  {  // wrong token
    auto c = StartClient("x", local, "vt_e2eZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Err(), kInvalidToken + "\n");
  }
  {  // revoke: live session told, new connections refused
    auto c = StartClient("rev", local, kOtherToken);
    ASSERT_TRUE(c->WaitOut("Forwarding", 10s)) << c->Err();
    // The revoke body is the token itself, and the reply counts the live sessions it ended, here
    // 1. Revoking the same token a second time gives 404.
    auto r = Admin("POST", "/tokens/revoke", kOtherToken);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"sessions\":1"), std::string::npos) << r.body;
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Err(), "error: your token was revoked by an admin\n");
    auto again = StartClient("rev", local, kOtherToken);
    EXPECT_EQ(again->Wait(10s), 1);
    EXPECT_EQ(again->Err(), kInvalidToken + "\n");
    EXPECT_EQ(Admin("POST", "/tokens/revoke", kOtherToken).status, 404);
  }
  {  // reserve a live name: the holder is told, and the name stays reserved
    auto c = StartClient("taken", local);
    ASSERT_TRUE(c->WaitOut("Forwarding", 10s)) << c->Err();
    // reason=reserved ends the session like reason=admin but with a different message, and later
    // registrations of the name are refused as reserved.
    EXPECT_EQ(Admin("POST", "/tunnels/taken/close?reason=reserved").status, 200);
    EXPECT_EQ(c->Wait(10s), 1);
    EXPECT_EQ(c->Err(), "error: an admin reserved this subdomain for another user\n");
    auto again = StartClient("taken", local);
    EXPECT_EQ(again->Wait(10s), 1);
    EXPECT_EQ(again->Err(), "error: the name \"taken\" is reserved\n");
  }
  // After every case has run, none of the three secrets may appear in the server log.
  auto log = server_->Err();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kOtherToken), std::string::npos);
  EXPECT_EQ(log.find(kAdminToken), std::string::npos);
}

TEST_F(TunnelTest, ClientReconnectsWithItsNameAfterServerRestart) {
  StartServer();
  int local = 0;
  auto svc = StartService("svc", "still here", &local);
  auto client = StartClient("", local);  // the server picks the name
  ASSERT_TRUE(client->WaitOut("Forwarding", 10s)) << client->Err();
  auto out = client->Out();
  auto at = out.find("Forwarding  http://");
  ASSERT_NE(at, std::string::npos);
  std::string name = out.substr(at + 19, out.find('.', at) - at - 19);
  EXPECT_EQ(name.size(), 8u) << name;
  EXPECT_EQ(Get(name).status, 200);

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(10s), 0);
  // The client reports the drop and keeps running. StartServer reuses port_ and admin_port_, so
  // the new server listens where the client retries.
  EXPECT_TRUE(client->WaitOut("connection lost", 10s)) << client->Out();
  StartServer();
  // The banner must show the same URL again, so the name picked before the restart is kept.
  ASSERT_TRUE(client->WaitOut("Forwarding  " + Url(name), 20s, 2)) << client->Out();
  auto r = Get(name);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("still here"), std::string::npos);
  client->Signal(SIGINT);
  EXPECT_EQ(client->Wait(10s), 0);
  EXPECT_NE(client->Out().find("Tunnel closed."), std::string::npos);
}

// --tls-cert/--tls-key: HTTPS for the public side and wss for tunnel clients
// on the same listener.
TEST_F(TunnelTest, ServesHttpsAndWssOnOneListener) {
  auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
  Proc gen({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
            cert.string(), "-days", "2", "-subj", "/CN=tls.localhost", "-addext",
            "subjectAltName=DNS:tls.localhost,DNS:*.tls.localhost,IP:127.0.0.1"},
           {}, dir_.path() / "openssl.out", dir_.path() / "openssl.err");
  ASSERT_EQ(gen.Wait(60s), 0) << gen.Err();
  // With --domain, public names become NAME.tls.localhost, which matches the wildcard in the
  // certificate.
  StartServer({"--domain", "tls.localhost", "--tls-cert", cert.string(), "--tls-key", key.string()});
  int local = 0;
  auto svc = StartService("tls", "over tls", &local);
  // The client trusts the test certificate through OpenSSL's SSL_CERT_FILE.
  Proc client({Bin("vorn-tunnel"), "http", std::to_string(local), "--token", kToken, "--server",
               "https://127.0.0.1:" + std::to_string(port_), "--name", "sec"},
              {{"HOME", home().string()}, {"SSL_CERT_FILE", cert.string()}}, dir_.path() / "tls-client.out",
              dir_.path() / "tls-client.err");
  auto url = "https://sec.tls.localhost:" + std::to_string(port_);
  ASSERT_TRUE(client.WaitOut("Forwarding  " + url, 10s)) << client.Out() << client.Err();
  // --resolve sends sec.tls.localhost at this port to 127.0.0.1. curl then checks the certificate
  // against the real host name, and --cacert makes it trust the test certificate.
  auto resolve = "sec.tls.localhost:" + std::to_string(port_) + ":127.0.0.1";
  auto r = Curl(dir_.path(), {"--cacert", cert.string(), "--resolve", resolve, url + "/"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p>over tls</p>"), std::string::npos) << r.body;
  // Plain HTTP on a TLS listener gets nowhere.
  auto plain = Curl(dir_.path(), {"-H", "Host: sec.tls.localhost", "http://127.0.0.1:" + std::to_string(port_) + "/"});
  // Only rules out success; the exact failure is not checked.
  EXPECT_NE(plain.status, 200);
}

// Headless Chromium loads a page through the tunnel and the client's 502 page.
TEST_F(TunnelTest, ChromiumLoadsPagesThroughTheTunnel) {
  const std::string chromium = "/usr/bin/chromium";
  // scripts/setup installs it; a missing browser is a failure, not a skip.
  ASSERT_TRUE(fs::exists(chromium)) << "no " << chromium << " (run scripts/setup)";
  StartServer();
  int local = 0, dead = FreePort();
  auto svc = StartService("web", "Hello from the local page", &local);
  auto up = StartClient("web", local);
  auto down = StartClient("broken", dead);
  ASSERT_TRUE(up->WaitOut("Forwarding", 10s)) << up->Err();
  ASSERT_TRUE(down->WaitOut("Forwarding", 10s)) << down->Err();

  // Counter that gives each browser run its own profile directory and output files.
  int run = 0;
  auto browse = [&](const std::vector<std::string>& extra) {
    auto n = std::to_string(++run);
    std::vector<std::string> argv = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--host-resolver-rules=MAP *.localhost 127.0.0.1",
                                     "--user-data-dir=" + (dir_.path() / ("chrome-" + n)).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Proc>(argv, std::map<std::string, std::string>{{"HOME", home().string()}},
                                    dir_.path() / ("chrome.out" + n), dir_.path() / ("chrome.err" + n));
    // Each browser run gets up to 90 seconds. A non-zero exit fails the check, but the output is
    // still returned.
    EXPECT_EQ(p->Wait(90s), 0) << p->Err();
    return p->Out();
  };

  // --dump-dom prints the loaded page's DOM to stdout, where the title and paragraph are looked
  // for.
  auto dom = browse({"--dump-dom", Url("web") + "/"});
  EXPECT_NE(dom.find("<title>Hello from the local page</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<p>Hello from the local page</p>"), std::string::npos) << dom;

  auto dom502 = browse({"--dump-dom", Url("broken") + "/"});
  EXPECT_NE(dom502.find("<title>Local service not responding</title>"), std::string::npos) << dom502;

  auto png = dir_.path() / "502.png";
  browse({"--screenshot=" + png.string(), "--window-size=800,600", Url("broken") + "/"});
  ASSERT_TRUE(fs::exists(png));
  auto data = ReadFile(png);
  ASSERT_GT(data.size(), 24u);
  // A PNG starts with an 8-byte signature and then the IHDR chunk: a 4-byte length, the type at
  // bytes 12 to 15, and the width and height at 16 and 20.
  EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(data.substr(12, 4), "IHDR");
  // Width and height from the IHDR chunk, big-endian.
  auto be32 = [&](std::size_t at) {
    // Each byte is cast to unsigned char before shifting, so bytes of 0x80 and above are not
    // sign-extended.
    return (static_cast<unsigned char>(data[at]) << 24) | (static_cast<unsigned char>(data[at + 1]) << 16) |
           (static_cast<unsigned char>(data[at + 2]) << 8) | static_cast<unsigned char>(data[at + 3]);
  };
  EXPECT_GT(be32(16), 0);
  EXPECT_GT(be32(20), 0);
  // If VT_E2E_SCREENSHOT is set, the screenshot is copied to that path so it outlives the temp
  // dir.
  const char* keep = std::getenv("VT_E2E_SCREENSHOT");
  if (keep) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace vt::e2e
