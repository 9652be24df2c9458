/*
 * Parses string flags: each argument that starts with a dash is matched against the sorted flag
 * table. The value comes after = or from the next argument. Parsing stops at the first non-flag or
 * after --, and the rest is kept for Args. Each error prints its message and then the usage block
 * through the same output stream.
 */
#include "cli/flags.h"

#include <algorithm>

#include "cli/console.h"

namespace vt::cli {

const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

void FlagSet::String(std::string name, std::string usage, std::string* value) {
  // Registering clears the target, which is how every flag defaults to empty.
  value->clear();
  Flag f{std::move(name), std::move(usage), value};
  // Inserting at lower_bound keeps flags_ sorted, so PrintUsage lists the flags alphabetically.
  auto at = std::lower_bound(flags_.begin(), flags_.end(), f.name,
                             [](const Flag& a, const std::string& n) { return a.name < n; });
  flags_.insert(at, std::move(f));
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& f : flags_) {
    text += "  -" + f.name + " string\n    \t" + f.usage + "\n";
  }
  Write(out_, text);
}

Error FlagSet::fail(const std::string& msg) {
  Write(out_, msg + "\n");
  PrintUsage();
  return Error::New(msg);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone - or any argument that does not start with a dash ends the flags and stays in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      // A bare -- is consumed and ends the flags; whatever follows it stays positional.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] is already known not to be =. For --server=a=b the
    // name is server and the value a=b; an empty value after = is accepted.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // help and h are special only when no flag of that name is registered; they print usage and
      // return ErrHelp instead of a failure message.
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp();
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A flag without = takes the next argument whatever it looks like, so -name -x sets name to
    // -x.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *it->value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace vt::cli
