// Console output for the front end. Every text goes out at once (flushed),
// and write errors are ignored.
#pragma once

#include <ostream>
#include <streambuf>
#include <string_view>

namespace vt::cli {

// Writes `text` and flushes; a failed write leaves the stream usable.
void Write(std::ostream& w, std::string_view text);

// An unbuffered stream buffer over a file descriptor: each write is one
// write(2) call (retried on interruption), errors are dropped.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  int fd_;
};

}  // namespace vt::cli
