// Sequences of lines (the input cut at newlines) fed to the event assembler
// with a base directory and two target keys. Whatever the lines, the pool
// stays within its bound, every event that comes out is complete, and a
// removed rule is only ever reported under a target key.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "watcher/assembler.hpp"
#include "replay_main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace penbox::watcher;
  static penbox::ManualClock clock;
  Assembler assembler("/home", {"penbox_docroots_monitoring", "pbxt_8ca841fd", ""}, clock);
  assembler.OnRuleRemoved([](std::string_view key) {
    if (key != "penbox_docroots_monitoring" && key != "pbxt_8ca841fd") std::abort();
  });
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::size_t n = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto ev = assembler.parseLine(line)) {
      if (ev->items != 0 || ev->EventID.empty()) std::abort();
    }
    // Now and then a janitor sweep on a clock that moves on.
    if (++n % 64 == 0) {
      clock.Advance(std::chrono::seconds(7));
      assembler.sweepStale(assembler.nowSeconds());
    }
  }
  if (assembler.poolSize() > kMaxEventPoolSize) std::abort();
  return 0;
}
