#pragma once
// The daemon's one task for timed work: the scheduler's trailing runs and
// time-outs, the assembler's sweep, the status line and the metrics file.
// Each job is called with the time and answers when it next wants to be
// called; Wake asks for a call at once. One task for all of them keeps the
// daemon's threads at a fixed few, whatever it has to time.
//
// Jobs run one after the other, so each does little: moves entries, signals
// a process group. A job that touches a disk or a socket (the metrics file,
// the service manager's notification) may block for as long as they stall;
// it is added with AddBlocking and then runs on a thread of its own (its
// lane): the timer only decides when it is due, and a slow call delays
// nothing but that job's next call.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // The same for a job whose calls may block: each runs on the job's own
  // lane, one at a time, and holds up no other job. Where no thread can be
  // started for the lane, the job runs as one of Add's.
  Id AddBlocking(Job job);
  // Once this returns the job is not running and never runs again (a
  // blocking job's call under way is waited for). Not from the job itself.
  void Remove(Id id);
  // The job is called again at once (after its call under way, if any).
  // Unknown ids are ignored.
  void Wake(Id id);

  const Clock& clock() const noexcept { return clock_; }

 private:
  // A blocking job's thread; its fields are guarded by mu_.
  struct laneState {
    std::condition_variable_any posted;
    bool pending = false;  // a call is due; `at` is its time
    SteadyTime at{};
    bool busy = false;     // a call is under way
    std::jthread thread;
  };
  struct entry {
    Job job;
    SteadyTime due;
    std::shared_ptr<laneState> lane{};  // none: the job runs on the task
  };
  void loop();
  void runLane(Id id, laneState& l, std::stop_token stop);
  Id add(Job job, bool blocking);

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
