// Errors as values: a cheap, copyable error with an optional cause. The empty
// state means "no error". Fixed errors that callers test for are made once and
// compared by identity (the shared record's address), never by text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace qv {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text (Go's errors.New).
  static Error New(std::string message) { return Error(std::move(message), Error()); }

  // A formatted error (Go's fmt.Errorf without %w).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // "message: cause", keeping the cause so that Is() can find it.
  static Error Wrap(std::string message, const Error& cause) {
    if (!cause) return New(std::move(message));
    return Error(std::move(message), cause);
  }

  // A system call's failure: the text, and the errno it came from for
  // callers that decide by it (see Errno and IsErrno).
  static Error FromErrno(std::string message, int errnum) { return Error(std::move(message), Error(), errnum); }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text: the message, then ": " and the cause's text, recursively.
  std::string message() const;
  std::string str() const { return message(); }
  const Error& cause() const;
  // True when this error or any cause in its chain is `target` itself.
  bool Is(const Error& target) const;
  // The errno of the first error in the chain that came from a system call;
  // 0 when none did.
  int Errno() const;

  // Identity, not text: two errors with equal text made apart are different.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  Error(std::string message, Error cause, int errnum = 0);

  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string message;
  Error cause;
  int errnum = 0;
};

inline Error::Error(std::string message, Error cause, int errnum)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause), errnum})) {}

inline std::string Error::message() const {
  if (!impl_) return "";
  if (!impl_->cause) return impl_->message;
  return impl_->message + ": " + impl_->cause.message();
}

inline const Error& Error::cause() const {
  static const Error none;
  return impl_ ? impl_->cause : none;
}

inline bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Error* e = this; e->impl_; e = &e->impl_->cause) {
    if (e->impl_ == target.impl_) return true;
  }
  return false;
}

inline int Error::Errno() const {
  for (const Error* e = this; e->impl_; e = &e->impl_->cause) {
    if (e->impl_->errnum != 0) return e->impl_->errnum;
  }
  return 0;
}

// Whether the error, or a cause in its chain, came from a system call that
// failed with `errnum` (ENOENT, EEXIST, ECONNREFUSED, ...).
inline bool IsErrno(const Error& err, int errnum) { return err && err.Errno() == errnum; }

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.message() : "<nil>"); }

// A value together with its error; a function never returns one of them
// through an out-parameter.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.message() : std::string("<nil>"), ctx);
  }
};

namespace qv {
// A system call failure in Go's os error form: "op path: no such file or
// directory", keeping the errno.
Error ErrnoError(std::string_view op_and_path, int errnum);
// The errno text as Go prints it (lower-case first letter).
std::string ErrnoText(int errnum);
}  // namespace qv
