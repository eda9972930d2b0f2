#include "base/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/fd.hpp"

extern char** environ;

namespace penbox {
namespace {

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Bytes asked for by one read of the output pipe.
constexpr std::size_t kReadChunk = 64U * 1024U;
// Without a process descriptor (kernels before 5.3), how often the child is
// checked for its exit while its output pipe is quiet.
constexpr int kExitCheckMillis = 50;

// Keeps output up to the limit and counts the rest, or hands it on.
class OutputSink {
 public:
  OutputSink(ChildResult& result, OutputLimit limit, const OutputConsumer* consume)
      : result_(result), limit_(limit), consume_(consume) {}
  // False when reading has to stop.
  bool take(const char* data, std::size_t n) {
    if (consume_ != nullptr) return (*consume_)(std::string_view(data, n));
    const std::size_t room = limit_.bytes - std::min(limit_.bytes, result_.output.size());
    const std::size_t keep = std::min(room, n);
    result_.output.append(data, keep);
    result_.droppedBytes += n - keep;
    return !(limit_.stopAtLimit && result_.droppedBytes > 0);
  }

 private:
  ChildResult& result_;
  OutputLimit limit_;
  const OutputConsumer* consume_;
};

// Fallback exit check that leaves the child unreaped for WaitChild.
bool childExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Wakes a poll when the cancel is requested: the callback runs in the
// requesting thread, and writing an eventfd is all it does.
struct cancelWaker {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

// Reads the child's output until the pipe's end or the stop at the limit,
// and waits for the child's exit, ending it when the control's cancel is
// requested. Once the child has exited only what is already in the pipe is
// read: a process it left in the background may keep the pipe open, and may
// go on writing, for ever. The child is left unreaped for WaitChild, so
// neither its pid nor its process group can be reused meanwhile.
void supervise(Fd& out, pid_t pid, OutputSink* sink, const ChildControl& control) {
  bool cancelled = false;
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd cancelFd;
  std::optional<std::stop_callback<cancelWaker>> onCancel;
  if (control.cancel.stop_possible()) {
    cancelFd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancelFd) onCancel.emplace(control.cancel, cancelWaker{cancelFd.get()});
  }
  const pid_t target = control.ownProcessGroup ? -pid : pid;
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  const auto stopReading = [&] { out.reset(); };
  const auto readable = [&](std::size_t n) {
    const auto got = ReadSome(out.get(), {buf.get(), n});
    if (!got || *got == 0) return false;  // a read error, or every writer has closed the pipe
    return sink->take(buf.get(), *got);
  };
  SteadyTime killAt = kNoDeadline;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    const int outAt = out ? static_cast<int>(count++) : -1;
    if (outAt >= 0) fds[outAt] = {out.get(), POLLIN, 0};
    const int pidAt = pidfd ? static_cast<int>(count++) : -1;
    if (pidAt >= 0) fds[pidAt] = {pidfd.get(), POLLIN, 0};
    const int cancelAt = cancelFd && !cancelled ? static_cast<int>(count++) : -1;
    if (cancelAt >= 0) fds[cancelAt] = {cancelFd.get(), POLLIN, 0};
    int timeout = pidfd ? -1 : kExitCheckMillis;
    if (killAt != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
      const int leftMillis = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      timeout = timeout < 0 ? leftMillis : std::min(timeout, leftMillis);
    }
    const bool polled = ::poll(fds, count, timeout) >= 0;
    if (!polled) {
      // A poll that fails for good (ENOMEM, or the descriptor limit lowered
      // under it) must not leave the child unwatched: the exit, the cancel
      // and the kill deadline are then checked on the exit check's period,
      // and the output is no longer read (a child that goes on writing gets
      // EPIPE rather than a full pipe nobody empties).
      if (errno != EINTR) {
        stopReading();
        std::this_thread::sleep_for(std::chrono::milliseconds(kExitCheckMillis));
      }
      for (pollfd& f : std::span(fds, count)) f.revents = 0;
    }
    if ((cancelAt >= 0 && fds[cancelAt].revents != 0) ||
        ((!cancelFd || !polled) && control.cancel.stop_requested())) {
      if (!cancelled) {
        cancelled = true;
        ::kill(target, SIGTERM);
        killAt = std::chrono::steady_clock::now() + control.killGrace;
      }
    }
    if (outAt >= 0 && fds[outAt].revents != 0 && !readable(kReadChunk)) stopReading();
    const bool exited = pidAt >= 0 && polled ? (fds[pidAt].revents & POLLIN) != 0 : childExited(pid);
    if (exited) {
      // Everything the child wrote is in the pipe by now; take that much and
      // no more. Only this process reads the pipe, so these reads never block.
      int avail = 0;
      if (out && ::ioctl(out.get(), FIONREAD, &avail) == 0) {
        while (avail > 0) {
          const std::size_t n = std::min(kReadChunk, static_cast<std::size_t>(avail));
          if (!readable(n)) break;
          avail -= static_cast<int>(n);
        }
      }
      if (cancelled && control.ownProcessGroup) ::kill(target, SIGKILL);
      return;
    }
    if (killAt != kNoDeadline && std::chrono::steady_clock::now() >= killAt) {
      ::kill(target, SIGKILL);
      killAt = kNoDeadline;
    }
  }
}

Error exitError(int status) {
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return Errorf("signal: {}", name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return Errorf("wait status {}", status);
}

ChildResult runChild(const std::vector<std::string>& argv, Capture capture, OutputLimit limit,
                     const OutputConsumer* consume, const ChildControl& control) {
  ChildResult result;
  if (argv.empty()) {
    result.status = Fail(Error("exec: no program given"));
    return result;
  }
  SpawnSetup setup;
  // The child starts with an empty signal mask and the default disposition
  // of SIGINT, SIGTERM and SIGPIPE, whatever the calling thread has blocked
  // or the process has set for them.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (control.ownProcessGroup) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Fd read_end;
  Fd write_end;
  if (capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.status = Fail(Error::FromErrno("exec " + argv[0] + ": pipe", errno));
      return result;
    }
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    if (capture == Capture::Combined) {
      posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  write_end.reset();
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      result.status = Fail(Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]));
    } else {
      result.status = Fail(Error::FromErrno(fmt::format("exec \"{}\"", argv[0]), rc));
    }
    return result;
  }

  OutputSink sink(result, limit, consume);
  supervise(read_end, pid, &sink, control);
  // Closed before the wait: a child still writing gets EPIPE instead of
  // blocking on a pipe that nobody reads.
  read_end.reset();
  auto waited = WaitChild(pid);
  if (!waited) {
    result.status = Fail(std::move(waited.error()));
  } else if (*waited != 0) {
    result.status = Fail(exitError(*waited));
  }
  return result;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, Capture capture, OutputLimit limit,
                     const ChildControl& control) {
  return runChild(argv, capture, limit, nullptr, control);
}

ChildResult RunChildStreaming(const std::vector<std::string>& argv, const OutputConsumer& consume) {
  return runChild(argv, Capture::Stdout, {}, &consume, {});
}

}  // namespace penbox
