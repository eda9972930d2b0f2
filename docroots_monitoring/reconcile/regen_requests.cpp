/*
 * Gathers user names under one mutex in arrival order, each held once until the whole list is
 * taken, and notifies the attached waiters of additions.
 */
#include "reconcile/regen_requests.hpp"

#include <utility>

namespace penbox {

void RegenRequests::Add(const std::vector<std::string>& users) {
  if (users.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& user : users) {
    if (members_.insert(user).second) users_.push_back(user);
  }
  for (const auto& n : notifiers_) n->Notify();
}

std::vector<std::string> RegenRequests::Waiting() const {
  std::lock_guard lock(mu_);
  return users_;
}

std::vector<std::string> RegenRequests::TakeAll() {
  std::lock_guard lock(mu_);
  // Cleared with the list, so a user already taken can be queued again.
  members_.clear();
  return std::exchange(users_, {});
}

void RegenRequests::Attach(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(mu_);
  notifiers_.push_back(std::move(notifier));
}

}  // namespace penbox
