// Error values. An Error is a cheap shared handle: empty means success.
// Errors carry a message and an optional cause; wrapping keeps the cause so
// callers can search the chain by identity (fixed errors) or by type.
// Errors never cross a module boundary as exceptions.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vt {

class Error;

// Base of every error kind. Subclass it for errors recognised by type.
struct ErrorBase {
  ErrorBase(std::string msg, std::shared_ptr<const ErrorBase> cause = nullptr)
      : message(std::move(msg)), cause(std::move(cause)) {}
  virtual ~ErrorBase() = default;
  // True for deadline and time-out errors.
  virtual bool Timeout() const { return false; }

  std::string message;
  std::shared_ptr<const ErrorBase> cause;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // A plain error with no cause.
  static Error New(std::string msg);
  // An error with the whole message given and `cause` attached.
  static Error WithCause(std::string msg, const Error& cause);
  // "<prefix>: <cause message>", keeping the cause (like "connect: %w").
  static Error Wrap(const std::string& prefix, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  // Empty text for no error.
  const std::string& Message() const;
  Error Cause() const { return impl_ ? Error(impl_->cause) : Error(); }
  bool Timeout() const { return impl_ && impl_->Timeout(); }

  // True when `target` (compared by identity) is this error or any cause.
  bool Is(const Error& target) const;
  // The first error in the chain of type T, or nullptr.
  template <class T>
  const T* As() const {
    for (auto p = impl_.get(); p; p = p->cause.get()) {
      if (auto t = dynamic_cast<const T*>(p)) return t;
    }
    return nullptr;
  }

  const std::shared_ptr<const ErrorBase>& Impl() const { return impl_; }
  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// End of stream ("EOF") and a stream that ended part-way ("unexpected EOF").
const Error& Eof();
const Error& UnexpectedEof();

template <class T>
struct Result {
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace vt
