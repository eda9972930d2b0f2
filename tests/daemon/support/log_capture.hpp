#pragma once
// Captures the daemon's log records in a test and reads their fields back.
//
// A test that starts no task which could log after it ends installs a
// LogCapture for its own scope. A test program whose tasks may log late (the
// regeneration trigger's trailing runs) uses ProgramLog() instead: installed
// once and never removed, so that no task writes to a closed descriptor, with
// marks so that a test looks only at the records written since it began.
// Both keep the records in an anonymous file: nothing is left on disk.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logger.hpp"

namespace penbox::testing {

// One record line and its fields in order (time, level, source, msg, then
// the record's attributes), with quoted keys and values unescaped.
struct Record {
  std::string line;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string get(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return "<absent>";
  }
  std::string msg() const { return get("msg"); }
  // The attribute keys after msg, in order.
  std::vector<std::string> attrKeys() const {
    std::vector<std::string> keys;
    bool after = false;
    for (const auto& [k, v] : fields) {
      if (after) keys.push_back(k);
      if (k == "msg") after = true;
    }
    return keys;
  }
  // True when this is a record of that level and message carrying exactly
  // these attributes (pairs of key and text), in this order, written as the
  // logger writes them.
  template <class Attrs>
  bool Is(log::Level level, std::string_view message, const Attrs& attrs) const {
    std::vector<log::Attr> want;
    for (const auto& [key, value] : attrs) want.push_back({key, log::Value(std::string_view(value))});
    const std::string expected = log::FormatRecord({}, level, message, want, std::source_location::current());
    // All but the time and the source: " level=X " and " msg=" to the end.
    const std::size_t at = expected.find(" level=");
    const std::string levelField = expected.substr(at, expected.find(" source=") - at + 1);
    return line.find(levelField) != std::string::npos && line.ends_with(expected.substr(expected.find(" msg=")));
  }
};

namespace detail {

// Reads a key or value at the front of `s`: bare up to a space or '=', or
// quoted. Quoted texts lose the logger's escapes of quotes, backslashes,
// control characters and single bytes; the \u and \U escapes of invisible
// characters are kept as written.
inline std::string readToken(std::string_view& s) {
  std::string out;
  if (s.empty() || s.front() != '"') {
    const std::size_t end = std::min(s.find_first_of(" ="), s.size());
    out = s.substr(0, end);
    s.remove_prefix(end);
    return out;
  }
  constexpr std::string_view kEscaped = "abfnrtv";
  constexpr std::string_view kControl = "\a\b\f\n\r\t\v";
  s.remove_prefix(1);
  while (!s.empty() && s.front() != '"') {
    const char c = s.front();
    s.remove_prefix(1);
    if (c != '\\' || s.empty()) {
      out.push_back(c);
      continue;
    }
    const char e = s.front();
    s.remove_prefix(1);
    if (const auto at = kEscaped.find(e); at != std::string_view::npos) {
      out.push_back(kControl[at]);
    } else if (e == 'x' && s.size() >= 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(0, 2)), nullptr, 16)));
      s.remove_prefix(2);
    } else if (e == 'u' || e == 'U') {
      out.push_back('\\');
      out.push_back(e);
    } else {
      out.push_back(e);  // \" or \\ .
    }
  }
  if (!s.empty()) s.remove_prefix(1);
  return out;
}

}  // namespace detail

class LogCapture;
namespace detail {
// The program's capture once ProgramLog() made it: a shorter capture hands
// the records back to it when it ends.
inline std::atomic<const LogCapture*> g_programLog{nullptr};
}  // namespace detail

inline Record ParseRecord(std::string_view line) {
  Record r{std::string(line), {}};
  std::string_view s = line;
  while (!s.empty()) {
    std::string key = detail::readToken(s);
    if (s.empty() || s.front() != '=') break;
    s.remove_prefix(1);
    std::string value = detail::readToken(s);
    r.fields.emplace_back(std::move(key), std::move(value));
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  }
  return r;
}

// Installs the logger over an anonymous file for the object's lifetime.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug)
      : fd_(::memfd_create("test-log", MFD_CLOEXEC)), level_(level) {
    if (fd_ < 0) std::abort();
    log::Install(fd_, level);
  }
  ~LogCapture() {
    // The program's capture takes the records again, so that a test of the
    // same program that reads it later finds them there.
    if (const LogCapture* program = detail::g_programLog.load(); program != nullptr && program != this) {
      log::Install(program->fd_, program->level_);
    } else {
      log::Uninstall();
    }
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written from `from` (a Mark) on.
  std::string Text(off_t from = 0) const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, from)) > 0; from += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // A position in the capture: Records(mark) gives the records written after it.
  off_t Mark() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  std::vector<Record> Records(off_t from = 0) const {
    const std::string text = Text(from);
    std::vector<Record> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(ParseRecord(std::string_view(text).substr(start, nl - start)));
    }
    return out;
  }
  // Records whose message is exactly `msg`.
  std::vector<Record> WithMsg(std::string_view msg) const {
    std::vector<Record> out;
    for (auto& r : Records()) {
      if (r.msg() == msg) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.push_back(r.msg());
    return out;
  }
  void Clear() const {
    (void)::ftruncate(fd_, 0);
    (void)::lseek(fd_, 0, SEEK_SET);
  }

 private:
  int fd_;
  log::Level level_;
};

// The capture of the whole test program at debug level, installed on first
// use (call it before the first task starts) and never removed.
inline const LogCapture& ProgramLog() {
  static const LogCapture* const capture = [] {
    const auto* c = new LogCapture(log::Level::Debug);
    detail::g_programLog.store(c);
    return c;
  }();
  return *capture;
}

// An attribute as a test expects it: key and text.
using AttrText = std::pair<std::string_view, std::string_view>;
using AttrTexts = std::initializer_list<AttrText>;

// How many of `records` are of that level and message with exactly these
// attributes, in this order.
inline int Count(const std::vector<Record>& records, log::Level level, std::string_view msg, AttrTexts attrs) {
  int n = 0;
  for (const auto& r : records) n += r.Is(level, msg, attrs) ? 1 : 0;
  return n;
}

// How many of `records` carry this message, whatever their level and
// attributes.
inline int CountMsg(const std::vector<Record>& records, std::string_view msg) {
  int n = 0;
  for (const auto& r : records) n += r.msg() == msg ? 1 : 0;
  return n;
}

}  // namespace penbox::testing
