// The command's flag parser: string flags given as -name value, --name value,
// -name=value or --name=value; "--" ends the flags. It reports every failure
// to its output itself (message line, then the help block) and returns an
// error; it never ends the process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "net/error.h"

namespace vt::cli {

// Returned by Parse for -h, -help, --h and --help, after the help block.
const Error& ErrHelp();

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(out) {}

  // Registers a string flag defaulting to the empty text.
  void String(std::string name, std::string usage, std::string* value);
  Error Parse(const std::vector<std::string>& args);
  void PrintUsage() const;
  // Arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name, usage;
    std::string* value;
  };
  Error fail(const std::string& msg);

  std::string name_;
  std::ostream& out_;
  std::vector<Flag> flags_;  // sorted by name
  std::vector<std::string> rest_;
};

}  // namespace vt::cli
