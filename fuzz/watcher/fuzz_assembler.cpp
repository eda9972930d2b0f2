// Sequences of lines (the input cut at newlines) fed to the event assembler
// with a base directory and two target keys, one line at a time and in
// batches. Whatever the lines, the pool stays within its bound, every event
// that comes out is complete, a removed rule is only ever reported under a
// target key, and feeding the same lines in batches hands on the very same
// events, whose records carry the identity of a PARENT record of theirs or none.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "watcher/assembler.hpp"
#include "replay_main.hpp"

namespace {

using penbox::watcher::AuditEvent;
using penbox::watcher::pathEvent;

bool samePaths(const std::vector<pathEvent>& a, const std::vector<pathEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Mode != b[i].Mode || a[i].NameType != b[i].NameType ||
        a[i].Inode != b[i].Inode || a[i].Dev != b[i].Dev || a[i].ParentInode != b[i].ParentInode ||
        a[i].ParentDev != b[i].ParentDev) {
      return false;
    }
  }
  return true;
}

// A record's parent identity is that of one of the event's PARENT records.
bool parentsLogged(const AuditEvent& e) {
  for (const pathEvent& p : e.PathEvents) {
    if (p.ParentInode.empty() && p.ParentDev.empty()) continue;
    const bool logged = std::any_of(e.Parents.begin(), e.Parents.end(), [&](const pathEvent& parent) {
      return parent.Inode == p.ParentInode && parent.Dev == p.ParentDev;
    });
    if (!logged) return false;
  }
  return true;
}

bool sameEvent(const AuditEvent& a, const AuditEvent& b) {
  return a.created == b.created && a.EventID == b.EventID && a.Key == b.Key && a.A0 == b.A0 && a.A2 == b.A2 &&
         a.items == b.items && a.SysCall == b.SysCall && a.CWD == b.CWD && a.UID == b.UID && a.EUID == b.EUID &&
         a.Call == b.Call && samePaths(a.PathEvents, b.PathEvents) && samePaths(a.Parents, b.Parents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace penbox::watcher;
  static penbox::ManualClock clock;
  const std::vector<std::string> keys{"penbox_docroots_monitoring", "pbxt_8ca841fd", ""};
  Assembler assembler("/home", keys, clock);
  Assembler batched("/home", keys, clock);
  assembler.OnRuleRemoved([](std::string_view key) {
    if (key != "penbox_docroots_monitoring" && key != "pbxt_8ca841fd") std::abort();
  });
  std::vector<std::string_view> lines;
  std::vector<AuditEvent> oneByOne;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto ev = assembler.parseLine(line);
    if (ev && (ev->items != 0 || ev->EventID.empty())) std::abort();
    if (ev) oneByOne.push_back(std::move(*ev));
    lines.push_back(line);
    // Now and then a janitor sweep on a clock that moves on, between
    // batches of the twin.
    if (lines.size() % 64 == 0) {
      std::vector<AuditEvent> events;
      batched.parseLines(std::span(lines).last(64), events);
      clock.Advance(std::chrono::seconds(7));
      assembler.sweepStale(assembler.nowSeconds());
      batched.sweepStale(batched.nowSeconds());
      for (const auto& e : events) {
        if (oneByOne.empty() || !sameEvent(e, oneByOne.front())) std::abort();
        oneByOne.erase(oneByOne.begin());
      }
      if (!oneByOne.empty()) std::abort();
    }
  }
  std::vector<AuditEvent> events;
  batched.parseLines(std::span(lines).last(lines.size() % 64), events);
  if (events.size() != oneByOne.size()) std::abort();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!sameEvent(events[i], oneByOne[i]) || !parentsLogged(events[i])) std::abort();
  }
  if (assembler.poolSize() > kMaxEventPoolSize) std::abort();
  return 0;
}
