#pragma once
// Move-only owner of a file descriptor, and the retry loops around the few
// system calls that need them.

#include <sys/types.h>

#include <span>
#include <string_view>
#include <utility>

#include "base/errors.hpp"

namespace penbox {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// One read of up to buf.size() bytes, repeated while a signal interrupts it:
// the count read, 0 at the end of the file. The error is "read: <reason>"
// and keeps the errno.
Result<std::size_t> ReadSome(int fd, std::span<char> buf);

// Writes all of `data`, retrying on EINTR and short writes. `written`, when
// given, receives how many bytes went out, on failure too.
Status WriteAll(int fd, std::string_view data, std::size_t* written = nullptr);

// Waits for the child, retrying on EINTR; the raw wait status.
Result<int> WaitChild(pid_t pid);

}  // namespace penbox
