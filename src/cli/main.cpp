#include <csignal>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/console.h"

int main(int argc, char** argv) {
  // A closed console must not kill the process: write errors are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  vt::cli::FdStreamBuf outBuf(1), errBuf(2);
  std::ostream out(&outBuf), err(&errBuf);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vt::cli::run(args, out, err);
}
