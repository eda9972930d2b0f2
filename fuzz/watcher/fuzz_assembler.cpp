// Sequences of lines (the input cut at newlines) fed to the event assembler
// with a base directory and two target keys. Whatever the lines, the pool
// stays within its bound, every event that comes out is complete, a removed
// rule is only ever reported under a target key, and events given back for
// their storage change nothing in the events that come out later.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "watcher/assembler.hpp"
#include "replay_main.hpp"

namespace {

bool samePaths(const std::vector<penbox::watcher::pathEvent>& a, const std::vector<penbox::watcher::pathEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Mode != b[i].Mode || a[i].NameType != b[i].NameType ||
        a[i].Inode != b[i].Inode || a[i].Dev != b[i].Dev) {
      return false;
    }
  }
  return true;
}

bool sameEvent(const penbox::watcher::AuditEvent& a, const penbox::watcher::AuditEvent& b) {
  return a.created == b.created && a.EventID == b.EventID && a.Key == b.Key && a.A0 == b.A0 && a.A2 == b.A2 &&
         a.items == b.items && a.SysCall == b.SysCall && a.CWD == b.CWD && a.UID == b.UID && a.EUID == b.EUID &&
         samePaths(a.PathEvents, b.PathEvents) && samePaths(a.Parents, b.Parents);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace penbox::watcher;
  static penbox::ManualClock clock;
  Assembler assembler("/home", {"penbox_docroots_monitoring", "pbxt_8ca841fd", ""}, clock);
  // A twin that gets every event back at once, for its storage: it must
  // hand on the very same events.
  Assembler twin("/home", {"penbox_docroots_monitoring", "pbxt_8ca841fd", ""}, clock);
  assembler.OnRuleRemoved([](std::string_view key) {
    if (key != "penbox_docroots_monitoring" && key != "pbxt_8ca841fd") std::abort();
  });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::size_t n = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto ev = assembler.parseLine(line);
    if (ev && (ev->items != 0 || ev->EventID.empty())) std::abort();
    auto same = twin.parseLine(line);
    if (ev.has_value() != same.has_value()) std::abort();
    if (ev) {
      if (!sameEvent(*ev, *same)) std::abort();
      std::vector<AuditEvent> back;
      back.push_back(std::move(*same));
      twin.GiveBack(back);
    }
    // Now and then a janitor sweep on a clock that moves on.
    if (++n % 64 == 0) {
      clock.Advance(std::chrono::seconds(7));
      assembler.sweepStale(assembler.nowSeconds());
      twin.sweepStale(twin.nowSeconds());
    }
  }
  if (assembler.poolSize() > kMaxEventPoolSize) std::abort();
  return 0;
}
