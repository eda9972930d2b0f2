#pragma once
// Captures the process-wide logger into a temporary file for the whole test
// program (installed once, never removed, so tasks that log late never write
// to a closed descriptor), with marks so that a test looks only at the
// records written since it began.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"

namespace testlog {

using Attr = std::pair<std::string_view, std::string_view>;

inline const std::string& capturePath() {
  static const std::string path = [] {
    char name[] = "/tmp/penbox-test-log-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    penbox::log::Install(fd, penbox::log::Level::Debug);
    return std::string(name);
  }();
  return path;
}

// A position in the capture; records written after it are "since" it.
inline std::streamoff Mark() {
  std::ifstream in(capturePath(), std::ios::binary | std::ios::ate);
  return in.tellg();
}

inline std::vector<std::string> LinesSince(std::streamoff mark) {
  std::ifstream in(capturePath(), std::ios::binary);
  in.seekg(mark);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline const char* levelText(penbox::log::Level level) {
  switch (level) {
    case penbox::log::Level::Debug: return "DEBUG";
    case penbox::log::Level::Info: return "INFO";
    case penbox::log::Level::Warn: return "WARN";
    case penbox::log::Level::Error: return "ERROR";
  }
  return "?";
}

// True when the line is a record of that level and message carrying exactly
// these attributes, in this order.
template <class Attrs>
bool IsRecordOf(const std::string& line, penbox::log::Level level, std::string_view msg, const Attrs& attrs) {
  if (line.find(std::string(" level=") + levelText(level) + " ") == std::string::npos) return false;
  std::string tail = " msg=";
  penbox::log::AppendQuotedIfNeeded(tail, msg);
  for (const auto& [key, value] : attrs) {
    tail += ' ';
    tail += key;
    tail += '=';
    penbox::log::AppendQuotedIfNeeded(tail, value);
  }
  return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool IsRecord(const std::string& line, penbox::log::Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) {
  return IsRecordOf(line, level, msg, attrs);
}

inline int Count(const std::vector<std::string>& lines, penbox::log::Level level, std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  int n = 0;
  for (const auto& line : lines) n += IsRecord(line, level, msg, attrs) ? 1 : 0;
  return n;
}

// Records with this message, whatever their level and attributes.
inline int CountMsg(const std::vector<std::string>& lines, std::string_view msg) {
  std::string needle = " msg=";
  penbox::log::AppendQuotedIfNeeded(needle, msg);
  int n = 0;
  for (const auto& line : lines) {
    const auto at = line.find(needle);
    n += at != std::string::npos && (at + needle.size() == line.size() || line[at + needle.size()] == ' ') ? 1 : 0;
  }
  return n;
}

}  // namespace testlog
