#include "base/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

Error exitError(int status) {
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return Errorf("signal: {}", name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return Errorf("wait status {}", status);
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv, Capture capture) {
  ChildResult result;
  if (argv.empty()) {
    result.error = Error("exec: no program given");
    return result;
  }
  SpawnSetup setup;
  // The daemon takes SIGINT and SIGTERM through a blocked mask; the child
  // starts with an empty mask and default dispositions.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Fd read_end;
  Fd write_end;
  if (capture != Capture::None) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.error = Error::FromErrno("exec " + argv[0] + ": pipe", errno);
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
      result.error = Errorf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    } else {
      result.error = Error::FromErrno(fmt::format("exec \"{}\"", argv[0]), rc);
    }
    return result;
  }

  if (read_end) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  auto status = WaitChild(pid);
  if (!status) {
    result.error = status.error();
  } else if (*status != 0) {
    result.error = exitError(*status);
  }
  return result;
}

}  // namespace penbox
