// Arbitrary settings-file content through the decoder; whatever decodes must
// encode to a file that decodes again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/config.h"
#include "client/text.h"

namespace {

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto r = vt::DecodeRune(s);
    if (r.width == 1 && r.value == vt::kRuneError) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto r = vt::client::DecodeConfig(content);
  if (r.err) return 0;
  auto again = vt::client::DecodeConfig(vt::client::EncodeConfig(r.value.Token, r.value.Server));
  if (again.err) std::abort();
  if (validUtf8(r.value.Token) && again.value.Token != r.value.Token) std::abort();
  if (validUtf8(r.value.Server) && again.value.Server != r.value.Server) std::abort();
  return 0;
}
