// Fuzzes the JSON reader on arbitrary text, and checks that the writer's
// output always reads back as the input with invalid UTF-8 replaced.
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace {

// Each byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p + i, utf8proc_ssize_t(s.size() - i), &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, std::size_t(n)));
      i += std::size_t(n);
    }
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string a = "keep-a", b = "keep-b";
  const vt::json::Field fields[] = {{"token", &a}, {"server", &b}};
  vt::Error err = vt::json::DecodeObject(in, fields);
  // Whatever is stored is valid UTF-8.
  check(replaceInvalid(a) == a && replaceInvalid(b) == b);
  if (err && err.Message().rfind("json: cannot decode", 0) != 0) {
    // A syntax error stores nothing.
    check(a == "keep-a" && b == "keep-b");
  }

  std::string doc = "{\"token\":";
  vt::json::AppendString(doc, in);
  doc += "}";
  std::string got;
  const vt::json::Field one[] = {{"token", &got}};
  vt::Error rt = vt::json::DecodeObject(doc, one);
  check(!rt);
  check(got == replaceInvalid(in));
  return 0;
}
