/*
 * Sends console text straight to a file descriptor, flushing every write and dropping errors.
 */
#include "cli/console.h"

#include <unistd.h>

#include <cerrno>

namespace vt::cli {

void Write(std::ostream& w, std::string_view text) {
  w.write(text.data(), static_cast<std::streamsize>(text.size()));
  w.flush();
  // clear resets the error bits, so one failed write does not silence every later write to the
  // same stream.
  w.clear();
}

std::streambuf::int_type FdStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize FdStreamBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    auto w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // console errors are ignored
    done += w;
  }
  // Reports all n bytes as written even after a failure, so the ostream does not go bad.
  return n;
}

}  // namespace vt::cli
