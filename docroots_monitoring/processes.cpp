/*
 * Looks at the host's processes by reading /proc directly. The process ids come from the folder
 * names there, and procFile supplies the text from which arguments, parents and start times are
 * cut. Nothing is reported as an error, because a process can end between two steps: what cannot
 * be opened or read gives an empty or shorter result.
 */
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <sstream>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace penbox {

std::string procFile(const std::string& path) {
  std::string out;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  // A read error ends the loop just as the end of the file does, and the bytes read before it are
  // kept.
  while (const auto n = ReadSome(fd.get(), buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::vector<std::string> procArgs(pid_t pid) {
  const std::string raw = procFile(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> args;
  for (std::size_t at = 0; at < raw.size();) {
    // An argument without a closing NUL runs to the end of the text. Empty arguments are kept:
    // "a\0\0b\0" gives "a", "" and "b".
    const std::size_t end = std::min(raw.find('\0', at), raw.size());
    args.emplace_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::string procExe(pid_t pid) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target.data(), target.size());
  // readlink adds no NUL and returns the length, so the buffer is cut to it; a failure (-1) leaves
  // an empty string.
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return target;
}

std::vector<procEntry> processes() {
  std::vector<procEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const auto pid = ParseWhole<pid_t>(entry->d_name);
    if (!pid) continue;
    // The command name may hold spaces and parentheses: the fields follow
    // the last ")".
    const std::string stat = procFile(fmt::format("/proc/{}/stat", *pid));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    procEntry e{*pid, 0, 0};
    // Counting starts at 3 because the pid and the command name are fields 1 and 2: after "7 (a
    // b)" in "7 (a b) S 1", "S" is field 3 and the parent 1 is field 4.
    for (int i = 3; fields >> field && i <= 22; ++i) {
      if (i == 4) e.ppid = ParseWhole<pid_t>(field).value_or(0);
      if (i == 22) e.startTicks = ParseWhole<std::uint64_t>(field).value_or(0);
    }
    out.push_back(e);
  }
  ::closedir(dir);
  return out;
}

}  // namespace penbox
