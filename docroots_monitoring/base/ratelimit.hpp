#pragma once
// Records that activity outside the daemon can repeat without bound, written
// at most so many times a minute: the first ones of each minute as usual
// (counted per subject, such as a user, where the record names one), then
// nothing until the minute is over. Once it is over, one summary record
// gives the number left out: before the first record of a later minute, or
// from FlushRateLimits when no such record comes. So a flood costs a few
// records a minute instead of one per event.
//
//   static log::RateLimit impactRecords(log::Level::Info, "docroot-impact event");
//   impactRecords.Write({{"users", users}}, users);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/logger.hpp"

namespace penbox::log {

inline constexpr std::chrono::seconds kRateWindow{60};
// Records written per window and subject.
inline constexpr std::size_t kRecordsPerWindow = 60;
// Subjects counted in one window; a record that names only subjects beyond
// them is left out, so outside input cannot grow the table.
inline constexpr std::size_t kMaxRateSubjects = 1024;

class RateLimit {
 public:
  RateLimit(Level level, std::string_view msg, const Clock& clock = SystemClock(),
            std::size_t perWindow = kRecordsPerWindow);
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Writes the record `msg` with `attrs` unless the window's budget is
  // spent: without subjects the record's own budget, with subjects that of
  // each one named (written while one of them has budget left, and charged
  // to all). May be called from any thread.
  void Write(Attrs attrs, std::span<const std::string> subjects = {},
             const std::source_location& where = std::source_location::current());

  // Writes the summary of a window that is over, or with `stopping` of the
  // window under way too, and starts afresh.
  void Flush(bool stopping);

 private:
  void summarise(const std::source_location& where);

  // Whether a record may go out now, rolling the window (and writing its
  // summary) first when it is over. Called with mu_ held.
  bool take(std::span<const std::string> subjects, const std::source_location& where);
  bool charge(const std::string& subject);

  const Level level_;
  const std::string msg_;
  const Clock& clock_;
  const std::size_t perWindow_;

  std::mutex mu_;
  SteadyTime windowStart_{};
  bool started_ = false;
  std::map<std::string, std::size_t, std::less<>> written_;  // this window, by subject ("" for none)
  std::uint64_t leftOut_ = 0;                                 // this window
  std::source_location where_;                                // of the last record left out
};

// Flushes every rate limit in the process: a periodic task calls it at
// least every kRateWindow, and once with `stopping` at the daemon's stop.
void FlushRateLimits(bool stopping = false);

// Records left out by every rate limit since the process started.
std::uint64_t RecordsLeftOut() noexcept;

}  // namespace penbox::log
