#pragma once
// The daemon's process-wide structured logger.
//
// One record is one line: time, level, source, msg, then the record's own
// attributes in the order given, each as key=value. A record is written with
// a single write(2) under a lock, so records of concurrent tasks never
// interleave. Before a sink is installed nothing is written.
//
//   log::Info("docroot-impact event", {{"users", users}, {"syscall", ev.SysCall}});

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"

namespace penbox::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "warn", "error" map to their level; anything else is info.
Level ParseLevel(std::string_view name);

// One attribute value. It refers to its argument and must not outlive the
// statement that makes it.
class Value {
 public:
  enum class Kind { Text, Int, Bool, List, Err, Time };

  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : kind_(Kind::Int), int_(static_cast<std::int64_t>(i)) {}
  Value(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
  Value(const std::vector<std::string>& list) : kind_(Kind::List), list_(&list) {}
  Value(const Error& err) : kind_(Kind::Err), text_(err.Message()) {}
  Value(WallTime t) : kind_(Kind::Time), time_(t) {}

  // The value as it appears before quoting.
  void AppendText(std::string& out) const;

 private:
  // One member per kind: a record's attributes are built at every call,
  // also when the level is off, so they are kept small.
  Kind kind_;
  union {
    std::string_view text_;
    std::int64_t int_;
    const std::vector<std::string>* list_;
    WallTime time_;
  };
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

// Installs the sink: records at `level` and above go to `fd`, which the
// logger never closes.
void Install(int fd, Level level);
// Drops the sink again (tests only).
void Uninstall();
namespace detail {
// The lowest level written; above every level while no sink is installed.
inline std::atomic<int> g_threshold{std::numeric_limits<int>::max()};
}  // namespace detail
// Whether a record at `level` would be written; cheap enough to ask per
// line.
inline bool Enabled(Level level) noexcept {
  return static_cast<int>(level) >= detail::g_threshold.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view msg, Attrs attrs, const std::source_location& where);

inline void Debug(std::string_view msg, Attrs attrs = {},
                  const std::source_location& where = std::source_location::current()) {
  if (Enabled(Level::Debug)) Write(Level::Debug, msg, attrs, where);
}
inline void Info(std::string_view msg, Attrs attrs = {},
                 const std::source_location& where = std::source_location::current()) {
  if (Enabled(Level::Info)) Write(Level::Info, msg, attrs, where);
}
inline void Warn(std::string_view msg, Attrs attrs = {},
                 const std::source_location& where = std::source_location::current()) {
  if (Enabled(Level::Warn)) Write(Level::Warn, msg, attrs, where);
}
inline void Error(std::string_view msg, Attrs attrs = {},
                  const std::source_location& where = std::source_location::current()) {
  if (Enabled(Level::Error)) Write(Level::Error, msg, attrs, where);
}

// Record building blocks, exposed for tests and for the time texts that
// other parts put into attributes.
void AppendQuotedIfNeeded(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s) noexcept;
// RFC 3339 local time with exactly three decimals ("2026-01-02T03:04:05.678+01:00").
std::string FormatRecordTime(WallTime t);
// RFC 3339 local time with up to nine decimals, trailing zeros dropped; the
// zero WallTime{} stands for the unset time and is written as year 1 UTC.
std::string FormatTime(WallTime t);
// The unset time: printed as "0001-01-01T00:00:00Z".
inline constexpr WallTime kUnsetTime{};
// A full record line without the trailing newline (no level filtering).
std::string FormatRecord(WallTime t, Level level, std::string_view msg, std::span<const Attr> attrs,
                         const std::source_location& where);
inline std::string FormatRecord(WallTime t, Level level, std::string_view msg, Attrs attrs,
                                const std::source_location& where) {
  return FormatRecord(t, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()), where);
}

}  // namespace penbox::log

namespace penbox {

// The log copies tenants' paths out of the audit log, which only root
// reads: it is not for every local user.
inline constexpr mode_t kLogFileMode = 0640;
inline constexpr std::string_view kLogGroup = "adm";

// Opens the daemon's log file: creates its directory with every missing
// parent (0755) and opens it for appending. A new file gets kLogFileMode and
// the group kLogGroup where it exists; an existing one with wider
// permissions is narrowed to them, its former mode then in `tightenedFrom`.
Result<int> initLogFile(std::string_view path, std::optional<mode_t>* tightenedFrom = nullptr);
// initLogFile on `path` (the default log path when empty), then installs the
// logger over it at `level`; a narrowed file gets an info record.
Status initLog(std::string_view path, log::Level level);

inline constexpr std::string_view kDefaultLogPath = "/var/log/orlix/penbox-docroots-monitor.log";

}  // namespace penbox
