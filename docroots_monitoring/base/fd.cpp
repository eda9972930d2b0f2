/*
 * Closes descriptors and repeats system calls that a signal interrupted; other failures become
 * errors that keep the errno.
 */
#include "base/fd.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace penbox {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::size_t> ReadSome(int fd, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
  }
}

Status WriteAll(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  if (written != nullptr) *written = 0;
  // Empty data succeeds without a system call. After a short write of 3 of 10 bytes, the next call
  // starts at offset 3 with 7 left.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    done += static_cast<std::size_t>(n);
    // The logger uses this count, after a failure too, to tell whether its last line is still
    // open.
    if (written != nullptr) *written = done;
  }
  return {};
}

Result<int> WaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return Fail(Error::FromErrno("wait", errno));
  }
}

}  // namespace penbox
