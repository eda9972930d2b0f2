#include "base/ratelimit.hpp"

namespace penbox::log {

RateLimit::RateLimit(Level level, std::string_view msg, const Clock& clock, std::size_t perWindow)
    : level_(level), msg_(msg), clock_(clock), perWindow_(perWindow) {}

void RateLimit::Write(Attrs attrs, std::span<const std::string> subjects, const std::source_location& where) {
  if (!Enabled(level_)) return;
  std::lock_guard lock(mu_);
  // Under the lock, so that the summary comes before the next window's
  // first record.
  if (take(subjects, where)) log::Write(level_, msg_, attrs, where);
}

bool RateLimit::take(std::span<const std::string> subjects, const std::source_location& where) {
  const SteadyTime now = clock_.Now().mono;
  if (!started_ || now - windowStart_ >= kRateWindow) {
    if (leftOut_ != 0) {
      log::Write(level_, "log records left out (rate limit)",
                 {{"record", msg_}, {"left_out", leftOut_}, {"per_minute", perWindow_}}, where);
    }
    started_ = true;
    windowStart_ = now;
    written_.clear();
    leftOut_ = 0;
  }
  static const std::string kNoSubject;
  bool allowed = false;
  if (subjects.empty()) {
    allowed = charge(kNoSubject);
  } else {
    for (const std::string& subject : subjects) allowed = charge(subject) || allowed;
  }
  if (!allowed) ++leftOut_;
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

}  // namespace penbox::log
