#pragma once
// Keeps the audit log checkpoint (reconcile/checkpoint_file.hpp) on disk
// while the daemon runs, and tells when the replay of a start is handled.
//
// The invariant: after a kill at any instant, every change whose lines
// reached the audit log is either owed in the checkpoint on disk or lies
// after its offset. It holds because
// - the offset written is the assembler's safe position (Assembler::
//   Progress::safe): the first line of the oldest event still under
//   assembly or in a batch the dispatch loop has not handled to its end,
//   else the next line to feed; lines in the tailer's queue lie after it;
// - the dispatch loop hands an event's users to the scheduler (who owes
//   them from then on) before it reports the batch handled, so a user is
//   owed before the checkpoint may pass its event;
// - the owed users are read after the offset: a user whose event lies
//   before the offset is owed by then, or a run that started after the
//   change has succeeded;
// - the file is replaced whole (new, flushed, renamed, folder flushed), so
//   the file on disk is always one such pair.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "watcher/assembler.hpp"
#include "watcher/tailer.hpp"

namespace penbox {

// At most one write per period, and only when it moved.
inline constexpr std::chrono::seconds kCheckpointPeriod{1};
// A replay's progress record, while it lasts.
inline constexpr std::chrono::seconds kReplayProgressPeriod{5};
// How often the task looks whether the replay is handled.
inline constexpr std::chrono::milliseconds kReplayLook{50};

class CheckpointKeeper {
 public:
  // `owed` lists every user owed a regeneration (the scheduler's and those
  // waiting to reach it). `resuming`: the tailer replays from a checkpoint.
  CheckpointKeeper(std::string path, watcher::Tailer& tailer, watcher::Assembler& assembler,
                   std::function<std::vector<std::string>()> owed, bool resuming, const Clock& clock = SystemClock());
  CheckpointKeeper(const CheckpointKeeper&) = delete;
  CheckpointKeeper& operator=(const CheckpointKeeper&) = delete;

  // `ready` is called once the replayed lines are handled (their users
  // owed), on the task, or at once when nothing is replayed.
  void WhenReplayed(std::function<void()> ready);

  // The task: writes the checkpoint every kCheckpointPeriod when it moved,
  // and watches the replay, until `stop`.
  void Run(std::stop_token stop);

  // Writes the checkpoint if it moved since the last write. Any thread.
  Status WriteIfMoved() { return write(false); }
  // Writes it whether it moved or not: after a state write, so that the
  // checkpoint is newer than the state file's owed users (see Start in
  // pipeline.cpp).
  Status WriteNow() { return write(true); }

 private:
  // True once the replay is handled.
  bool replayHandled();
  Status write(bool always);

  const std::string path_;
  watcher::Tailer& tailer_;
  watcher::Assembler& assembler_;
  const std::function<std::vector<std::string>()> owed_;
  const Clock& clock_;

  std::mutex writeMu_;  // one write at a time; guards the two below
  std::optional<watcher::LogPos> lastPos_;
  std::vector<std::string> lastOwed_;

  std::mutex readyMu_;  // guards the four below
  std::function<void()> ready_;
  bool replaying_;
  std::optional<std::uint64_t> lastReplayedHandOver_;
  Moment replayBegan_;
};

}  // namespace penbox
