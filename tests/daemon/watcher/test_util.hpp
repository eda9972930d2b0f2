#pragma once
// Helpers shared by the watcher tests: captured audit lines and waiting for
// a condition.

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include "watcher/parse.hpp"

namespace watcher_test {

// The lines of a file under testdata/, without their newlines.
inline std::vector<std::string> ReadFixture(std::string_view name) {
  std::ifstream in(std::string(WATCHER_TESTDATA) + "/" + std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + std::string(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fixture lines of one event stamp, in log order.
inline std::vector<std::string> EventLines(const std::vector<std::string>& lines, std::string_view eventID) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (penbox::watcher::parseEventID(line) == eventID) out.push_back(line);
  }
  return out;
}

// The first fixture line of an event stamp whose record type is `type`.
inline std::string EventLine(const std::vector<std::string>& lines, std::string_view eventID,
                             std::string_view type) {
  for (const auto& line : EventLines(lines, eventID)) {
    if (line.starts_with("type=" + std::string(type) + " ")) return line;
  }
  throw std::runtime_error("no " + std::string(type) + " line for " + std::string(eventID));
}

using penbox::testing::WaitFor;

}  // namespace watcher_test
