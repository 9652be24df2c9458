/*
 * Builds Error values and searches them: each fixed error is a single function-local static, so Is
 * can find it by pointer identity anywhere in a cause chain.
 */
#include "net/error.h"

namespace vt {

Error Error::New(std::string msg) {
  return Error(std::make_shared<ErrorBase>(std::move(msg)));
}

Error Error::WithCause(std::string msg, const Error& cause) {
  return Error(std::make_shared<ErrorBase>(std::move(msg), cause.Impl()));
}

Error Error::Wrap(const std::string& prefix, const Error& cause) {
  // Example: Wrap("connect", Eof()) reads "connect: EOF", and Is(Eof()) on it is true.
  return WithCause(prefix + ": " + cause.Message(), cause);
}

const std::string& Error::Message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target) return !impl_;
  for (auto p = impl_.get(); p; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

const Error& Eof() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& UnexpectedEof() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace vt
