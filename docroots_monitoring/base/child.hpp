#pragma once
// Running a child program: no shell, looked up on the search path, with the
// daemon's environment, standard input from /dev/null, no time limit, and
// always waited for.

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace penbox {

enum class Capture {
  None,      // output discarded
  Stdout,    // standard output captured, standard error discarded
  Combined,  // standard output and standard error together, in the order written
};

struct ChildResult {
  std::string output;          // what was captured, also when the child failed
  std::optional<Error> error;  // set when it could not start, or did not exit with status 0
};

// argv[0] is the program name, looked up on PATH when it holds no "/".
// Errors: "exec <name>: <reason>" when it cannot start, "exit status N" or
// "signal: <name>" when it ends badly.
ChildResult RunChild(const std::vector<std::string>& argv, Capture capture);

}  // namespace penbox
