#include "base/ratelimit.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace penbox::log {
namespace {

std::atomic<std::uint64_t> g_leftOut{0};

// Every live rate limit, for the flush. Taken before a limit's own lock,
// never while one is held.
std::mutex g_registryMu;
std::vector<RateLimit*>& registry() {
  static std::vector<RateLimit*> limits;
  return limits;
}

}  // namespace

RateLimit::RateLimit(Level level, std::string_view msg, const Clock& clock, std::size_t perWindow)
    : level_(level), msg_(msg), clock_(clock), perWindow_(perWindow) {
  std::lock_guard lock(g_registryMu);
  registry().push_back(this);
}

RateLimit::~RateLimit() {
  std::lock_guard lock(g_registryMu);
  std::erase(registry(), this);
}

void RateLimit::Write(Attrs attrs, std::span<const std::string> subjects, const std::source_location& where) {
  if (!Enabled(level_)) return;
  std::lock_guard lock(mu_);
  // Under the lock, so that the summary comes before the next window's
  // first record.
  if (take(subjects, where)) log::Write(level_, msg_, attrs, where);
}

void RateLimit::Flush(bool stopping) {
  std::lock_guard lock(mu_);
  if (!started_ || (!stopping && clock_.Now().mono - windowStart_ < kRateWindow)) return;
  summarise(where_);
  // The next record opens a window of its own.
  started_ = false;
}

void RateLimit::summarise(const std::source_location& where) {
  if (leftOut_ != 0) {
    log::Write(level_, "log records left out (rate limit)",
               {{"record", msg_}, {"left_out", leftOut_}, {"per_minute", perWindow_}}, where);
  }
  written_.clear();
  leftOut_ = 0;
}

bool RateLimit::take(std::span<const std::string> subjects, const std::source_location& where) {
  const SteadyTime now = clock_.Now().mono;
  if (!started_ || now - windowStart_ >= kRateWindow) {
    summarise(where);
    started_ = true;
    windowStart_ = now;
  }
  static const std::string kNoSubject;
  bool allowed = false;
  if (subjects.empty()) {
    allowed = charge(kNoSubject);
  } else {
    for (const std::string& subject : subjects) allowed = charge(subject) || allowed;
  }
  if (!allowed) {
    ++leftOut_;
    g_leftOut.fetch_add(1, std::memory_order_relaxed);
    where_ = where;
  }
  return allowed;
}

// One more record for `subject`; false when its budget was already spent.
bool RateLimit::charge(const std::string& subject) {
  auto it = written_.find(subject);
  if (it == written_.end()) {
    if (written_.size() >= kMaxRateSubjects) return false;
    it = written_.emplace(subject, 0).first;
  }
  if (it->second >= perWindow_) return false;
  ++it->second;
  return true;
}

void FlushRateLimits(bool stopping) {
  std::lock_guard lock(g_registryMu);
  for (RateLimit* limit : registry()) limit->Flush(stopping);
}

std::uint64_t RecordsLeftOut() noexcept { return g_leftOut.load(std::memory_order_relaxed); }

}  // namespace penbox::log
