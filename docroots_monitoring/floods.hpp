#pragma once
// Who floods the audit log through the daemon's rule. Every call the rule
// logs costs the host about a kilobyte of audit log (see the README), and a
// tenant looping calls in its own tree can have the audit daemon rotate the
// host's whole history away within seconds while this daemon stays within
// its own bounds. So the rule's events are counted per calling user over a
// minute, and a minute whose events pass a threshold ends in one info record
// that names the callers with the most events and their counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace penbox {

inline constexpr std::chrono::seconds kFloodWindow{60};
// Events of the rule in one window past which the window's callers are
// named: a host with busy tenants (deploys, unpacking archives) makes a few
// hundred directory calls a minute; 10,000 is about 10 MB of audit log.
inline constexpr std::uint64_t kFloodThreshold = 10'000;
// Callers named in the record, those with the most events.
inline constexpr std::size_t kFloodCallersNamed = 5;
// Distinct callers counted in one window; the events of callers beyond them
// count in the total only, so outside input cannot grow the table.
inline constexpr std::size_t kMaxFloodCallers = 1024;

inline constexpr std::string_view kFloodRecord = "audit rule flooded";

class FloodWatch {
 public:
  explicit FloodWatch(std::uint64_t threshold = kFloodThreshold, const Clock& clock = SystemClock());

  // One event of the rule, by the caller of real user ID `uid` as logged
  // (empty: not logged). Ends a window that is over first. Any thread.
  void Count(std::string_view uid);
  // Ends a window that is over (or, with `stopping`, the one under way):
  // its record when its events passed the threshold. A periodic task calls
  // it, so that the record of a flood that stopped is not held back.
  void Flush(bool stopping = false);

 private:
  // A minute that passed the threshold, taken out of the watch so that its
  // callers are named (the user database may be slow) and its record
  // written with no lock held.
  struct Flooded {
    std::uint64_t total = 0;
    std::unordered_map<std::string, std::uint64_t> byCaller;
  };
  std::optional<Flooded> closeLocked();
  void report(const Flooded& flooded) const;

  const std::uint64_t threshold_;
  const Clock& clock_;
  std::mutex mu_;
  bool started_ = false;
  SteadyTime windowStart_{};
  std::uint64_t total_ = 0;
  std::unordered_map<std::string, std::uint64_t> byCaller_;
};

// The daemon's own, counted by the dispatch loop and flushed with the rate
// limits.
FloodWatch& RuleFloods();

}  // namespace penbox
