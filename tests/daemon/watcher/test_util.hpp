#pragma once
// Helpers shared by the watcher tests: captured audit lines, crafted ones, an
// assembler on a clock moved by hand, and waiting for a condition.

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/wait.hpp"
#include <fmt/format.h>

#include "base/clock.hpp"
#include "watcher/assembler.hpp"
#include "watcher/fields.hpp"
#include "watcher/values.hpp"

namespace watcher_test {

// The lines of a file under testdata/, without their newlines.
inline std::vector<std::string> ReadFixture(std::string_view name) {
  std::ifstream in(std::string(WATCHER_TESTDATA) + "/" + std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + std::string(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The event stamp of a line; empty without one.
inline std::string_view EventIDOf(std::string_view line) {
  std::array<penbox::watcher::FieldStart, 1> start{};
  penbox::watcher::findFields(line, std::array{penbox::watcher::kEventStampKey}, start);
  return penbox::watcher::eventIDAt(line, start[0]);
}

// The fixture lines of one event stamp, in log order.
inline std::vector<std::string> EventLines(const std::vector<std::string>& lines, std::string_view eventID) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (EventIDOf(line) == eventID) out.push_back(line);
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

using penbox::watcher::Assembler;
using penbox::watcher::AuditEvent;

inline constexpr const char* kConfigKey = "penbox_docroots_config_monitoring";
inline constexpr const char* kRuleKey = "penbox_docroots_monitoring";
inline constexpr const char* kUnresolvedWarn =
    "emit unresolved *at() path (dirfd not AT_FDCWD); CWD-join would be unsafe";
// The keys and directories that the fixtures were captured with.
inline constexpr const char* kCapturedKey = "pbxt_8ca841fd";
inline constexpr const char* kCapturedDir = "/tmp/pbxcap.qjx9";
inline constexpr const char* kCallsDir = "/tmp/pbxwcap.KpjL";

// An assembler on a clock moved by hand.
struct Fed {
  explicit Fed(std::string_view basedir, const std::vector<std::string>& keys = {kRuleKey, kConfigKey})
      : assembler(basedir, keys, clock) {}

  // Feeds the lines; the events that came out, in order.
  std::vector<AuditEvent> Feed(const std::vector<std::string>& in) {
    std::vector<AuditEvent> out;
    for (const auto& line : in) {
      if (auto ev = assembler.parseLine(line)) out.push_back(std::move(*ev));
    }
    return out;
  }

  penbox::ManualClock clock;
  Assembler assembler;
};

inline std::string Syscall(std::string_view id, std::string_view syscall, std::string_view items,
                           std::string_view key = kRuleKey, std::string_view extra = "") {
  return fmt::format(
      "type=SYSCALL msg=audit({}): arch=c000003e syscall={} success=yes exit=0 a0=ffffff9c a1=7ffd a2=5 a3=0 "
      "items={} ppid=1 pid=2 comm=\"mkdir\" exe=\"/usr/bin/mkdir\" {}key=\"{}\"",
      id, syscall, items, extra, key);
}
inline std::string Cwd(std::string_view id, std::string_view cwd) {
  return fmt::format("type=CWD msg=audit({}): cwd=\"{}\"", id, cwd);
}
inline std::string Path(std::string_view id, std::string_view name, std::string_view nametype,
                        std::string_view mode = "040755") {
  return fmt::format(
      "type=PATH msg=audit({}): item=0 name=\"{}\" inode=5 dev=fe:00 mode={} ouid=0 ogid=0 nametype={} cap_fp=0",
      id, name, mode, nametype);
}

// Fills the pool with entries that wait for a PATH record.
inline void FillPool(Assembler& assembler) {
  for (std::size_t i = 0; i < penbox::watcher::kMaxEventPoolSize; ++i) {
    assembler.parseLine(Syscall(fmt::format("1.0:{}", i), "83", "1"));
  }
}
inline void Drop(Assembler& assembler, std::size_t n, std::size_t first) {
  for (std::size_t i = 0; i < n; ++i) assembler.parseLine(Syscall(fmt::format("2.0:{}", first + i), "83", "1"));
}

// calls.log is in the enriched format; the raw form cuts each line at the
// separator in front of the interpreted fields.
inline std::vector<std::string> InBothFormats(const std::vector<std::string>& lines, bool raw) {
  if (!raw) return lines;
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.substr(0, line.find('\x1d')));
  return out;
}

}  // namespace watcher_test
