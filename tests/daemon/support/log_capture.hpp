#pragma once
// Captures the daemon's log records in a test and reads their fields back.

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace penbox::testing {

// One record split into its fields; quoted values are unescaped only as far
// as the tests need (\" and \\).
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
};

inline std::string readToken(std::string_view& s) {
  std::string out;
  if (!s.empty() && s.front() == '"') {
    s.remove_prefix(1);
    while (!s.empty() && s.front() != '"') {
      if (s.front() == '\\' && s.size() > 1) {
        const char e = s[1];
        out.push_back(e == 'n' ? '\n' : e);
        s.remove_prefix(2);
        continue;
      }
      out.push_back(s.front());
      s.remove_prefix(1);
    }
    if (!s.empty()) s.remove_prefix(1);
    return out;
  }
  while (!s.empty() && s.front() != '=' && s.front() != ' ') {
    out.push_back(s.front());
    s.remove_prefix(1);
  }
  return out;
}

inline Record ParseRecord(std::string_view line) {
  Record r{std::string(line), {}};
  std::string_view s = line;
  while (!s.empty()) {
    std::string key = readToken(s);
    if (s.empty() || s.front() != '=') break;
    s.remove_prefix(1);
    std::string value = readToken(s);
    r.fields.emplace_back(std::move(key), std::move(value));
    if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  }
  return r;
}

// Installs the logger over an anonymous file for the scope's lifetime.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    log::Install(fd_, level);
  }
  ~LogCapture() {
    log::Uninstall();
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> Records() const {
    std::string all;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<Record> out;
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t nl = all.find('\n', start);
      if (nl == std::string::npos) break;
      out.push_back(ParseRecord(std::string_view(all).substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  std::vector<Record> WithMsg(std::string_view msg) const {
    std::vector<Record> out;
    for (auto& r : Records()) {
      if (r.msg() == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& r : Records()) out.push_back(r.msg());
    return out;
  }
  void Clear() const { (void)::ftruncate(fd_, 0); }

 private:
  int fd_;
};

}  // namespace penbox::testing
