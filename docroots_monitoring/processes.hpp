#pragma once
// The processes of the host, read from /proc: a look from outside at what
// runs, for the self-check. Whatever ends meanwhile reads as empty.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace penbox {

// A file of /proc read whole; empty when the process is gone.
std::string procFile(const std::string& path);
// The process's command line, one argument each.
std::vector<std::string> procArgs(pid_t pid);
// The process's executable, or empty.
std::string procExe(pid_t pid);

struct procEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::uint64_t startTicks = 0;  // since boot
};

// Every process, with its parent and start time.
std::vector<procEntry> processes();

}  // namespace penbox
