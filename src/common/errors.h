// Errors as values: a cheap, copyable error with an optional cause and, where
// callers decide by it, what it came from (an errno, a child's exit status, an
// HTTP status, a peer's error name). The empty state means "no error". Fixed
// errors that callers test for are made once and compared by identity (the
// shared record's address), never by text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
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
  static Error FromErrno(std::string message, int errnum);
  // A child process that ran and ended with a non-zero status: the text, and
  // the status for callers that tell such an end from a failure to run it.
  static Error FromExitStatus(std::string message, int status);
  // A peer's answer with an HTTP error status: the text, and the status.
  static Error FromHTTPStatus(std::string message, long status);
  // A peer's error reply that names its kind (a D-Bus error name such as
  // "org.freedesktop.systemd1.NoSuchUnit"): the text, and that name.
  static Error Named(std::string name, std::string message);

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
  // The exit status of the first error in the chain that reports a child's
  // end; none when no child ran to an exit (a signal, a failure to start).
  std::optional<int> ExitStatus() const;
  // The HTTP status of the first error in the chain that came from a peer's
  // answer; 0 when none did.
  long HTTPStatus() const;
  // The peer's name for the first named error in the chain; empty when none.
  std::string_view Name() const;

  // Identity, not text: two errors with equal text made apart are different.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  Error(std::string message, Error cause);
  explicit Error(Impl impl);
  // The first error in the chain for which `has` holds, or null.
  template <typename Pred>
  const Impl* Find(Pred has) const;

  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string message;
  Error cause;
  // Where it came from, for callers that decide by it; at most one is set.
  int errnum = 0;
  std::optional<int> exitStatus;
  long httpStatus = 0;
  std::string name;
};

inline Error::Error(std::string message, Error cause)
    : Error(Impl{std::move(message), std::move(cause), 0, std::nullopt, 0, ""}) {}

inline Error::Error(Impl impl) : impl_(std::make_shared<const Impl>(std::move(impl))) {}

inline Error Error::FromErrno(std::string message, int errnum) {
  return Error(Impl{std::move(message), Error(), errnum, std::nullopt, 0, ""});
}

inline Error Error::FromExitStatus(std::string message, int status) {
  return Error(Impl{std::move(message), Error(), 0, status, 0, ""});
}

inline Error Error::FromHTTPStatus(std::string message, long status) {
  return Error(Impl{std::move(message), Error(), 0, std::nullopt, status, ""});
}

inline Error Error::Named(std::string name, std::string message) {
  return Error(Impl{std::move(message), Error(), 0, std::nullopt, 0, std::move(name)});
}

template <typename Pred>
const Error::Impl* Error::Find(Pred has) const {
  for (const Error* e = this; e->impl_; e = &e->impl_->cause) {
    if (has(*e->impl_)) return e->impl_.get();
  }
  return nullptr;
}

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
  const Impl* e = Find([](const Impl& i) { return i.errnum != 0; });
  return e ? e->errnum : 0;
}

inline std::optional<int> Error::ExitStatus() const {
  const Impl* e = Find([](const Impl& i) { return i.exitStatus.has_value(); });
  return e ? e->exitStatus : std::nullopt;
}

inline long Error::HTTPStatus() const {
  const Impl* e = Find([](const Impl& i) { return i.httpStatus != 0; });
  return e ? e->httpStatus : 0;
}

inline std::string_view Error::Name() const {
  const Impl* e = Find([](const Impl& i) { return !i.name.empty(); });
  return e ? std::string_view(e->name) : std::string_view();
}

// Whether the error, or a cause in its chain, came from a system call that
// failed with `errnum` (ENOENT, EEXIST, ECONNREFUSED, ...).
inline bool IsErrno(const Error& err, int errnum) { return err && err.Errno() == errnum; }
// Whether the error, or a cause in its chain, is a peer's answer with that
// HTTP status (404, ...).
inline bool IsHTTPStatus(const Error& err, long status) { return err && err.HTTPStatus() == status; }
// Whether the error, or a cause in its chain, is a peer's error reply of that
// name.
inline bool IsNamed(const Error& err, std::string_view name) { return err && err.Name() == name; }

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
