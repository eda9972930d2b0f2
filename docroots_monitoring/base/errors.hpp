#pragma once
// Error values of the daemon: a message, and optionally the cause it wraps.
//
// A caller adds context in front of a cause with Wrap ("context: cause"); the
// cause stays reachable through Cause() and Is() for callers that inspect it.
// Flattening with Errorf("...: {}", err.Message()) keeps only the text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace penbox {

class Error {
 public:
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}

  // "context: <cause message>", keeping the cause.
  static Error Wrap(std::string_view context, Error cause);
  // "context: <strerror(errnum)>" in lower case, remembering the errno.
  static Error FromErrno(std::string_view context, int errnum);

  const std::string& Message() const noexcept { return message_; }
  const Error* Cause() const noexcept { return cause_.get(); }
  // The errno of this error or of the first cause that has one; 0 if none.
  int SysErrno() const noexcept;
  // True when this error or one of its causes carries the errno.
  bool Is(int errnum) const noexcept { return errnum != 0 && SysErrno() == errnum; }

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error whose message is formatted with fmt; no cause is kept.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Shorthand for returning a failure from a function that yields Result/Status.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// strerror text in lower case, the way error messages are written here.
std::string ErrnoText(int errnum);

}  // namespace penbox
