#pragma once
// The event assembler and its emission filter, without threads: gathers the
// audit lines of one system call (SYSCALL, CWD, PATH records sharing an
// event stamp) into one AuditEvent in a bounded pool, and gives back each
// completed event that matters.
//
// An event matters when it carries one of the target rule keys, or when one
// of its paths lies at or below the base directory; a relative name that was
// resolved against a directory descriptor other than the working directory
// is handed on unresolved, since joining it with the working directory would
// be wrong.
//
// The line feeders (parseLine, parseLines) and sweepStale may be called
// from different threads: the pool is guarded by its own lock, which a
// batch of lines holds from its first line that needs it to its end.
// Everything else is set before the first line and not changed afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.hpp"
#include "base/ratelimit.hpp"
#include "watcher/types.hpp"

namespace penbox::watcher {

template <std::size_t N>
class LineFields;

// Most events under assembly at once; further SYSCALL lines are dropped.
// (A SYSCALL line that announces no PATH records never takes a place: no
// line could complete it.)
inline constexpr std::size_t kMaxEventPoolSize = 10000;
// The janitor's period, and the age in seconds after which an incomplete
// event counts as stale.
inline constexpr std::chrono::seconds kJanitorInterval{30};

// The target keys: a few texts, searched one after another (each a length
// comparison first), which for a handful beats hashing the text searched.
class TextSet {
 public:
  explicit TextSet(const std::vector<std::string>& texts);
  bool contains(std::string_view text) const noexcept {
    for (const std::string& t : texts_) {
      if (t == text) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> texts_;
};

// The pool's hashing and comparison. Event stamps
// ("<seconds>.<millis>:<serial>") of the events under assembly differ in
// their last digits: the last eight bytes and the length are hashed, and
// compared first.
struct StampHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = (lastWord(s) ^ s.size()) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  // The last eight bytes (all of a shorter text, zero-filled).
  static std::uint64_t lastWord(std::string_view s) noexcept {
    std::uint64_t word = 0;
    if (s.size() >= sizeof word) {
      std::memcpy(&word, s.data() + s.size() - sizeof word, sizeof word);
    } else if (!s.empty()) {
      std::memcpy(&word, s.data(), s.size());
    }
    return word;
  }
};

struct StampEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (a.size() != b.size() || StampHash::lastWord(a) != StampHash::lastWord(b)) return false;
    // The rest eight bytes at a time, the last word overlapping the tail.
    for (std::size_t i = 0; i + 8 < a.size(); i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a.data() + i, sizeof x);
      std::memcpy(&y, b.data() + i, sizeof y);
      if (x != y) return false;
    }
    return true;
  }
};

class Assembler {
 public:
  // `keys` are the target rule keys (empty ones are left out); `basedir` is
  // cleaned lexically unless empty. The wall-clock reading of `clock` stamps
  // new events.
  Assembler(std::string_view basedir, const std::vector<std::string>& keys, const Clock& clock = SystemClock());
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Called with the key for each CONFIG_CHANGE record that removes a rule or
  // watch filed under one of the target keys, on the thread that feeds the
  // lines and without the pool lock held. Set it before the first line.
  void OnRuleRemoved(std::function<void(std::string_view key)> hook);

  // Feeds one line to the pool; the completed event when it is to be handed
  // on.
  std::optional<AuditEvent> parseLine(std::string_view line);
  // Feeds the lines of one batch (texts, or what converts to them), as
  // parseLine each in order, and appends the events to be handed on to
  // `events`. The pool lock is taken at most once for the batch, besides
  // around the rule-removal hook, which runs without it.
  template <class Lines>
  void parseLines(const Lines& lines, std::vector<AuditEvent>& events) {
    std::unique_lock<std::mutex> lock;
    for (const auto& line : lines) {
      if (auto event = feed(line, lock)) events.push_back(std::move(*event));
    }
  }

  // Takes back events that were handed on and are done with, for their
  // storage: the next events handed on are made in it. Leaves `events`
  // empty (its own storage kept). May be called from any thread.
  void GiveBack(std::vector<AuditEvent>& events);

  // Whether a completed event is handed on. Called with the pool lock held.
  bool shouldEmit(const AuditEvent& event) const { return shouldEmit(event, event.PathEvents); }

  // One janitor sweep as at a tick at `tickSeconds`: removes the events
  // stamped before tickSeconds - kJanitorInterval, and reports the SYSCALL
  // lines dropped for a full pool since the previous sweep.
  void sweepStale(std::int64_t tickSeconds);
  std::size_t poolSize() const;

  // The clock's wall-clock reading in whole seconds since the epoch, as
  // events are stamped.
  std::int64_t nowSeconds() const;

 private:
  // An event under assembly; the count of PATH records still expected is
  // kept at full width here, AuditEvent::items is set when it is handed on.
  struct PoolEntry {
    AuditEvent event;
    std::int64_t itemsLeft = 0;
    // PATH records kept so far, and PARENT records: the first ones of
    // event.PathEvents and event.Parents. Those behind them are storage of
    // an earlier event, cut off when the event is handed on.
    std::size_t paths = 0;
    std::size_t parents = 0;
  };

  // Open addressing: a look-up probes a flat array of slots, with no node
  // to follow until the stamp is found. A slot's key views the EventID of
  // its own entry, which is set before the entry goes in and not changed
  // while it is in.
  using Pool = absl::flat_hash_map<std::string_view, std::unique_ptr<PoolEntry>, StampHash, StampEqual>;

  // The pool entry of the event of a CWD or PATH line, by the stamp that
  // is the line's field 0, with the pool lock then held in `lock`; end()
  // when the event is not under assembly. Only for an entry is the rest of
  // the line walked.
  template <std::size_t N>
  Pool::iterator entryOf(std::string_view line, LineFields<N>& fields, std::unique_lock<std::mutex>& lock);
  // One line; `lock` holds the pool lock, or is given it by the first step
  // that needs it and keeps it for the caller's next lines.
  std::optional<AuditEvent> feed(std::string_view line, std::unique_lock<std::mutex>& lock);
  void lockPool(std::unique_lock<std::mutex>& lock) const;
  std::optional<AuditEvent> syscallLine(std::string_view line, std::unique_lock<std::mutex>& lock);
  std::optional<AuditEvent> cwdLine(std::string_view line, std::unique_lock<std::mutex>& lock);
  std::optional<AuditEvent> pathLine(std::string_view line, std::unique_lock<std::mutex>& lock);
  void configChange(std::string_view line, std::unique_lock<std::mutex>& lock) const;
  bool mayImpactByCWD(const pathEvent& path, const AuditEvent& event) const;
  // shouldEmit with the event's kept PATH records in `paths`.
  bool shouldEmit(const AuditEvent& event, std::span<const pathEvent> paths) const;
  // With the pool lock held: a pool entry for a new event, made from a
  // spare one when there is one; an entry taken out of the pool; and one
  // kept for reuse while there is room among the spares.
  PoolEntry& newEntry(std::string_view eventID);
  std::unique_ptr<PoolEntry> takeOut(Pool::iterator it);
  void keepSpare(std::unique_ptr<PoolEntry> entry);

  const std::string basedir_;
  const TextSet targetKeys_;
  const Clock& clock_;
  std::function<void(std::string_view)> ruleRemoved_;
  // The filter's warn record for an event handed on unresolved.
  mutable log::RateLimit unresolvedRecords_;

  // Shared by the line feeder and the janitor.
  mutable std::mutex eventPoolMu_;
  Pool eventPool_;
  // SYSCALL lines dropped for a full pool since the last sweep; guarded by
  // eventPoolMu_.
  std::uint64_t droppedSinceSweep_ = 0;
  // Entries of finished events, kept with their storage (PATH records
  // included) so that the steady state allocates nothing for events that
  // are dropped; guarded by eventPoolMu_.
  std::vector<std::unique_ptr<PoolEntry>> spareEntries_;
  // Events given back: an event handed on leaves one of them in its place.
  std::vector<AuditEvent> spareEvents_;
  std::string syscallScratch_;            // of the line feeder: a name lower-cased
  mutable std::string resolvedScratch_;  // of shouldEmit
};

}  // namespace penbox::watcher
