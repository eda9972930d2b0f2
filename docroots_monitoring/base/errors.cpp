/*
 * Builds error messages with their context and searches the chain of causes for an errno.
 */
#include "base/errors.hpp"

#include <cctype>
#include <cstring>

namespace penbox {

Error Error::Wrap(std::string_view context, Error cause) {
  // Joined before the move below takes the cause's message; the wrapper's own errno stays 0, so
  // SysErrno goes on to the cause.
  Error wrapped(fmt::format("{}: {}", context, cause.message_));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::FromErrno(std::string_view context, int errnum) {
  return Error(fmt::format("{}: {}", context, ErrnoText(errnum)), errnum);
}

int Error::SysErrno() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  // Null stands for an unknown number: 9999 gives "errno 9999".
  std::string text = ::strerrordesc_np(errnum) ? ::strerrordesc_np(errnum) : fmt::format("errno {}", errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace penbox
