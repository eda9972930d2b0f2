#pragma once
// Running a child program: no shell, looked up on the search path, with the
// daemon's environment, standard input from /dev/null, and always waited
// for. A caller that needs a time limit ends the run through its control.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace penbox {

enum class Capture {
  None,      // output discarded
  Stdout,    // standard output captured, standard error discarded
  Combined,  // standard output and standard error together, in the order written
};

// Output kept from one run unless the caller asks for another limit.
inline constexpr std::size_t kChildOutputLimit = 64U * 1024U;

struct OutputLimit {
  std::size_t bytes = kChildOutputLimit;
  // false: output past the limit is read and counted but not kept, so the
  // child never blocks on a full pipe. true: reading stops at the limit and
  // the pipe is closed, so a child that goes on writing gets EPIPE or
  // SIGPIPE; it is still waited for.
  bool stopAtLimit = false;
};

// How long a child that was asked to end (SIGTERM) has before SIGKILL.
inline constexpr std::chrono::seconds kChildKillGrace{5};

struct ChildControl {
  // The child leads a process group of its own, so that ending it also ends
  // whatever it started.
  bool ownProcessGroup = false;
  // Once requested: SIGTERM to the child (to its process group when it has
  // one), SIGKILL `killGrace` later. What is left of its group when the
  // child itself has exited gets SIGKILL at once.
  std::stop_token cancel;
  std::chrono::nanoseconds killGrace = kChildKillGrace;
};

struct ChildResult {
  std::string output;            // what was captured, also when the child failed
  std::size_t droppedBytes = 0;  // output read past the limit and not kept
  Status status;                 // failed when it could not start, or did not exit with status 0
};

// argv[0] is the program name, looked up on PATH when it holds no "/".
// Errors when it cannot start: "exec: no program given", "exec: \"<name>\":
// executable file not found in $PATH", "exec \"<name>\": <reason>", or
// "exec <name>: pipe: <reason>"; when it ends badly: "exit status N",
// "signal: <description>" (as strsignal(3) words it) or "wait status N".
//
// The run ends when the child itself exits (or, after a cancel, its group
// has been signalled as the control says). Output written before then (by it
// or by a process that shares its output) is read, up to the limit; a process
// that it left running in the background may hold the pipe open, but is not
// waited for, and what it writes later is not read. A child that closes its
// output early is still waited for.
ChildResult RunChild(const std::vector<std::string>& argv, Capture capture, OutputLimit limit = {},
                     const ChildControl& control = {});

// Takes each piece of standard output as it is read. Returning false stops
// the reading and closes the pipe, as the stop at a limit does.
using OutputConsumer = std::function<bool(std::string_view piece)>;

// RunChild with standard output handed to `consume` as it arrives instead of
// being kept, for output too large to hold whole; standard error is
// discarded. The result's output stays empty.
ChildResult RunChildStreaming(const std::vector<std::string>& argv, const OutputConsumer& consume);

}  // namespace penbox
