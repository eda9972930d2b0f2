#pragma once
// The users a scan found changed, on their way to the dispatch loop.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/queue.hpp"

namespace penbox {

// Users owed a regeneration, added to by the scans and taken whole by the
// dispatch loop, which is woken through its Notifier.
class RegenRequests {
 public:
  void Add(const std::vector<std::string>& users);
  std::vector<std::string> TakeAll();
  // The users waiting, left in place.
  std::vector<std::string> Waiting() const;
  void Attach(std::shared_ptr<Notifier> notifier);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> users_;
  std::unordered_set<std::string> members_;
  std::vector<std::shared_ptr<Notifier>> notifiers_;
};

}  // namespace penbox
