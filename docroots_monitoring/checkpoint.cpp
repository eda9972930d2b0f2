#include "checkpoint.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/logger.hpp"
#include "health.hpp"
#include "reconcile/checkpoint_file.hpp"
#include "reconcile/resume.hpp"

namespace penbox {

CheckpointKeeper::CheckpointKeeper(std::string path, watcher::Tailer& tailer, watcher::Assembler& assembler,
                                   std::function<std::vector<std::string>()> owed, bool resuming,
                                   const Clock& clock)
    : path_(std::move(path)),
      tailer_(tailer),
      assembler_(assembler),
      owed_(std::move(owed)),
      clock_(clock),
      replaying_(resuming),
      replayBegan_(clock.Now()) {}

void CheckpointKeeper::WhenReplayed(std::function<void()> ready) {
  {
    std::lock_guard lock(readyMu_);
    if (replaying_) {
      ready_ = std::move(ready);
      return;
    }
  }
  ready();
}

bool CheckpointKeeper::replayHandled() {
  const std::optional<watcher::LogPos> replayed = tailer_.Replayed();
  if (!replayed) return false;
  const watcher::Assembler::Progress p = assembler_.progress();
  // The hand-overs made up to the replay's end are handled. Before the
  // first line is fed, the next one is where reading began.
  const watcher::LogPos fed = p.fed.file != 0 ? p.fed : tailer_.Started().value_or(watcher::LogPos{});
  if (!lastReplayedHandOver_) {
    if (fed < *replayed) return false;
    lastReplayedHandOver_ = p.lastHandOver;
  }
  return p.oldestPending == 0 || p.oldestPending > *lastReplayedHandOver_;
}

void CheckpointKeeper::Run(std::stop_token stop) {
  // The first write at once: until then a kill finds the last run's
  // checkpoint, or none.
  SteadyTime nextWrite = clock_.Now().mono;
  SteadyTime nextProgress = clock_.Now().mono + kReplayProgressPeriod;
  std::string lastError;
  while (!stop.stop_requested()) {
    std::function<void()> ready;
    bool replaying = false;
    {
      std::lock_guard lock(readyMu_);
      if (replaying_ && replayHandled()) {
        replaying_ = false;
        ready = std::move(ready_);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().mono - replayBegan_.mono);
        log::Info("audit log replayed from the checkpoint",
                  {{"lines", DaemonHealth().linesReplayed.load(std::memory_order_relaxed)},
                   {"duration_ms", static_cast<std::int64_t>(took.count())}});
      }
      replaying = replaying_;
    }
    if (ready) ready();
    const SteadyTime now = clock_.Now().mono;
    if (replaying && now >= nextProgress) {
      nextProgress = now + kReplayProgressPeriod;
      log::Info("replaying the audit log", {{"lines", DaemonHealth().linesReplayed.load(std::memory_order_relaxed)}});
    }
    if (now >= nextWrite) {
      nextWrite = now + kCheckpointPeriod;
      // A failure that repeats is written once.
      if (auto written = WriteIfMoved(); !written) {
        if (written.error().Message() != lastError) {
          lastError = written.error().Message();
          log::Error("failed to write the audit log checkpoint; the one there stays", {{"error", written.error()}});
        }
      } else {
        lastError.clear();
      }
    }
    clock_.SleepFor(replaying ? std::chrono::nanoseconds(kReplayLook) : std::chrono::nanoseconds(nextWrite - now),
                    stop);
  }
}

Status CheckpointKeeper::write(bool always) {
  std::lock_guard lock(writeMu_);
  watcher::LogPos safe = assembler_.progress().safe;
  if (safe.file == 0) {
    const auto started = tailer_.Started();
    if (!started) return {};
    safe = *started;
  }
  // After the offset: see the invariant in the header.
  std::vector<std::string> owed = owed_();
  std::sort(owed.begin(), owed.end());
  owed.erase(std::unique(owed.begin(), owed.end()), owed.end());
  if (!always && lastPos_ == safe && lastOwed_ == owed) return {};
  const auto file = tailer_.FileOf(safe.file);
  if (!file) return Fail(Errorf("the log file of the checkpoint ({}) was let go", safe.file));
  // A log rotated a moment ago and still empty has no first bytes to know
  // it by: the checkpoint there stays, at the end of the file before it or
  // earlier, which is as good.
  if (struct stat st {}; ::fstat(file->fd->get(), &st) == 0 && st.st_size == 0) return {};
  auto checkpoint = CheckpointOf(*file, safe.offset);
  if (!checkpoint) return Fail(Error::Wrap(fmt::format("write checkpoint {}", path_), checkpoint.error()));
  checkpoint->owed = owed;
  if (auto written = docroots::WriteCheckpointFile(path_, *checkpoint); !written) return written;
  Health::bump(DaemonHealth().checkpointWrites);
  lastPos_ = safe;
  lastOwed_ = std::move(owed);
  tailer_.ForgetBefore(safe.file);
  return {};
}

}  // namespace penbox
