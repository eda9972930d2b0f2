#pragma once
// Helpers shared by the watcher tests: captured audit lines and log records.

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"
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

// Collects the logger's records for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(penbox::log::Level level = penbox::log::Level::Debug)
      : fd_(::memfd_create("watcher-test-log", MFD_CLOEXEC)) {
    penbox::log::Install(fd_, level);
  }
  ~LogCapture() {
    penbox::log::Uninstall();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    const std::string text = Text();
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  // Records whose message is exactly `msg`.
  std::vector<std::string> WithMsg(std::string_view msg) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (MsgOf(r) == msg) out.push_back(r);
    }
    return out;
  }
  // The key-value pairs of a record line in order (time, level, source,
  // msg, then the record's attributes), with quoted texts unquoted.
  static std::vector<std::pair<std::string, std::string>> Fields(std::string_view record) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    auto token = [&] {
      std::string text;
      if (i < record.size() && record[i] == '"') {
        for (++i; i < record.size() && record[i] != '"'; ++i) {
          if (record[i] == '\\' && i + 1 < record.size()) ++i;
          text.push_back(record[i]);
        }
        ++i;
      } else {
        while (i < record.size() && record[i] != '=' && record[i] != ' ') text.push_back(record[i++]);
      }
      return text;
    };
    while (i < record.size()) {
      std::string key = token();
      if (i < record.size() && record[i] == '=') ++i;
      std::string value = token();
      out.emplace_back(std::move(key), std::move(value));
      while (i < record.size() && record[i] == ' ') ++i;
    }
    return out;
  }
  static std::string MsgOf(std::string_view record) {
    for (const auto& [k, v] : Fields(record)) {
      if (k == "msg") return v;
    }
    return {};
  }
  // The attribute keys after msg, in order.
  static std::vector<std::string> AttrKeys(std::string_view record) {
    std::vector<std::string> keys;
    bool afterMsg = false;
    for (const auto& [k, v] : Fields(record)) {
      if (afterMsg) keys.push_back(k);
      if (k == "msg") afterMsg = true;
    }
    return keys;
  }
  static std::string Attr(std::string_view record, std::string_view key) {
    for (const auto& [k, v] : Fields(record)) {
      if (k == key) return v;
    }
    return "<absent>";
  }

 private:
  int fd_;
};

}  // namespace watcher_test
