#pragma once
// The daemon's one task for timed work: the scheduler's trailing runs and
// time-outs, the assembler's sweep, the status line and the metrics file.
// Each job is called with the time and answers when it next wants to be
// called; Wake asks for a call at once. One task for all of them keeps the
// daemon's threads at a fixed few, whatever it has to time.
//
// Jobs run one after the other, so each does little: moves entries, signals
// a process group, writes a small file.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.hpp"
#include "base/errors.hpp"

namespace penbox {

class Timer {
 public:
  // Called with the monotonic reading; returns when it next wants to run,
  // kNoDeadline for only when woken.
  using Job = std::function<SteadyTime(SteadyTime now)>;
  using Id = std::uint64_t;  // 0 is no job

  explicit Timer(const Clock& clock = SystemClock());
  // Ends the task; the jobs must be removed by then or never run again.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  Status Start();
  // Ends the task and waits for it; no job runs afterwards.
  void Stop();

  // A job, called at once and then when it asks. Any time, any thread.
  Id Add(Job job);
  // Once this returns the job is not running and never runs again. Not
  // from the job itself.
  void Remove(Id id);
  // The job is called again at once (after its call under way, if any).
  // Unknown ids are ignored.
  void Wake(Id id);

  const Clock& clock() const noexcept { return clock_; }

 private:
  struct entry {
    Job job;
    SteadyTime due;
  };
  void loop();

  const Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::condition_variable ran_;  // a call ended
  std::map<Id, entry> jobs_;
  Id nextId_ = 1;
  Id running_ = 0;
  bool stopping_ = false;
  std::stop_source wake_;  // replaced each time the task falls asleep
  std::jthread task_;      // last: ends before the members it uses go
};

}  // namespace penbox
