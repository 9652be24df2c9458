// The server binary's command line and start-up failures, and a public
// client that half-closes its side of the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "e2e/harness.h"

namespace vt::e2e {
namespace {

// Builds the server's full path from the VT_BIN_DIR macro, so the test runs the binary in that
// directory.
std::string ServerBin() { return std::string(VT_BIN_DIR) + "/vorn-tunnel-server"; }

// Runs the server once per table row and checks the exit code plus one substring of stdout and one
// of stderr. In the table, 0 is for help and version, 2 for usage errors, and 1 for failures at
// run time such as a missing file, a taken port or a bad certificate.
TEST(ServerCommandLine, ExitCodesAndMessages) {
  TempDir dir;
  int busy_port = FreePort();
  // Something already listening, for the bind failure.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(busy_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binds to loopback on the port FreePort returned and listens until the end of the test, so both
  // rows that pass this port to --listen find it taken.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  // A one-token file lets rows get past the token check. The "empty" file holds only a comment and
  // a blank line, and the server must report it the same way as having no tokens (exit 2).
  WriteFile(dir.path() / "tokens", "vt_x\n");
  WriteFile(dir.path() / "empty", "# nothing\n\n");

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    // An empty string matches any output because find("") returns 0, so a row with "" for out or
    // err does not check that stream.
    std::string out, err;  // substrings expected
  };
  const std::string tokens = (dir.path() / "tokens").string();
  // One row takes its tokens from VORN_TUNNEL_SERVER_TOKENS instead of --tokens and still gets as
  // far as binding. --admin-listen without VORN_TUNNEL_ADMIN_TOKEN in the environment is a usage
  // error.
  const Case cases[] = {
      {{"--help"}, {}, 0, "usage: vorn-tunnel-server", ""},
      {{"--version"}, {}, 0, "vorn-tunnel-server ", ""},
      {{"--bogus"}, {}, 2, "", "error: unknown flag: --bogus"},
      {{"--listen"}, {}, 2, "", "error: flag needs a value: --listen"},
      {{"--tls-cert", "x.pem"}, {}, 2, "", "go together"},
      {{}, {}, 2, "", "error: no access tokens configured"},
      {{"--tokens", (dir.path() / "empty").string()}, {}, 2, "", "no access tokens configured"},
      {{"--tokens", (dir.path() / "missing").string()}, {}, 1, "", "error: read tokens file"},
      {{"--tokens", tokens, "--admin-listen", "127.0.0.1:0"}, {}, 2, "", "VORN_TUNNEL_ADMIN_TOKEN"},
      {{"--tokens", tokens, "--listen", "127.0.0.1:" + std::to_string(busy_port)}, {}, 1, "", "error: listen on"},
      {{"--listen", "127.0.0.1:" + std::to_string(busy_port)}, {{"VORN_TUNNEL_SERVER_TOKENS", "a,b"}}, 1, "",
       "error: listen on"},
      {{"--tokens", tokens, "--listen", "nohost"}, {}, 2, "", "--listen: want HOST:PORT"},
      {{"--tokens", tokens, "--listen", "256.1.1.1:80"}, {}, 1, "", "error: listen: address"},
      {{"--tokens", tokens, "--tls-cert", "/nonexistent.pem", "--tls-key", "/nonexistent.key"}, {}, 1, "",
       "error: tls certificate"},
  };
  // Numbers each run from 1, so every process writes its own out and err files in the temp dir and
  // earlier rows cannot satisfy later checks.
  int i = 0;
  for (auto& c : cases) {
    std::vector<std::string> argv = {ServerBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto n = std::to_string(++i);
    Proc p(argv, c.env, dir.path() / ("out" + n), dir.path() / ("err" + n));
    int code = p.Wait(10s);
    // The failure message names the row by its first argument, or "(none)" for the row with no
    // arguments, and dumps stderr.
    EXPECT_EQ(code, c.code) << (c.args.empty() ? "(none)" : c.args[0]) << "\n" << p.Err();
    EXPECT_NE(p.Out().find(c.out), std::string::npos) << p.Out();
    EXPECT_NE(p.Err().find(c.err), std::string::npos) << p.Err();
  }
  // Closed only after every row has run, so the port stays busy for both bind-failure rows.
  close(busy);
}

// A public client that sends its request and shuts down its sending side
// still receives the whole answer.
TEST(ServerHalfClose, AnswerArrivesAfterThePublicSideFinishedSending) {
  TempDir dir;
  // The server reads this token from VORN_TUNNEL_SERVER_TOKENS below, and the client sends the
  // same value.
  const std::string token = "vt_halfHALFhalfHALFhalfHALFhalfHALF0";
  fs::create_directories(dir.path() / "www");
  // At 300000 bytes the body is larger than the 65536-byte receive buffer, so the answer must
  // arrive over several reads after the write side is already shut.
  std::string body(300000, 'z');
  WriteFile(dir.path() / "www" / "file.txt", body);
  int port = FreePort(), local = FreePort();
  Proc svc({"/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", std::to_string(local), "-d",
            (dir.path() / "www").string()},
           {}, dir.path() / "svc.out", dir.path() / "svc.err");
  Proc server({ServerBin(), "--listen", "127.0.0.1:" + std::to_string(port)}, {{"VORN_TUNNEL_SERVER_TOKENS", token}},
              dir.path() / "srv.out", dir.path() / "srv.err");
  // The client starts only after the server has logged that it is listening and the local service
  // accepts connections.
  ASSERT_TRUE(server.WaitErr("listening on", 10s)) << server.Err();
  ASSERT_TRUE(WaitListening(local, 10s));
  Proc client({std::string(VT_BIN_DIR) + "/vorn-tunnel", "http", std::to_string(local), "--token", token, "--server",
               "http://127.0.0.1:" + std::to_string(port), "--name", "half"},
              {{"HOME", dir.path().string()}}, dir.path() / "cli.out", dir.path() / "cli.err");
  // "Forwarding" on the client's stdout means the tunnel is registered under the name half, so
  // requests with Host half.localhost can be routed.
  ASSERT_TRUE(client.WaitOut("Forwarding", 10s)) << client.Err();

  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  // A 10 second receive timeout makes recv return -1 if the answer stalls. That ends the read loop
  // and lets the comparisons below fail instead of hanging.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /file.txt HTTP/1.1\r\nHost: half.localhost:" + std::to_string(port) + "\r\n\r\n";
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test.
  ASSERT_EQ(send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Only the sending direction is shut down. The server sees end of input from the public client
  // while this socket can still receive the answer.
  shutdown(s, SHUT_WR);
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = recv(s, buf, sizeof buf, 0);
    // Zero means the server closed its side; a negative value is an error or the receive timeout.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(s);
  // rfind at position 0 checks that the reply starts with this status line. python's http.server
  // answers with HTTP/1.0, and the line must arrive through the tunnel as sent.
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.substr(0, 200);
  auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Everything after the first blank line must equal the file byte for byte; on failure the
  // message reports how many body bytes arrived.
  EXPECT_TRUE(got.substr(split + 4) == body) << "body bytes: " << got.size() - split - 4;
}

}  // namespace
}  // namespace vt::e2e
