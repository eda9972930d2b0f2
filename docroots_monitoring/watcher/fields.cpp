#include "watcher/fields.hpp"

#include <algorithm>

namespace penbox::watcher {
void findFields(std::string_view line, std::span<const std::string_view> keys, std::span<FieldStart> starts) {
  // A lambda, not a function's address, so that the search inlines it.
  const auto isSepOrQuote = [](char c) { return isAuditSep(c) || c == '"'; };
  std::size_t missing = keys.size();
  auto at = line.begin();
  while (at != line.end() && missing > 0) {
    const std::string_view rest(at, line.end());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // The first byte decides for most keys, without a call.
      if (!starts[k].found && rest.front() == keys[k].front() && rest.starts_with(keys[k])) {
        starts[k] = {static_cast<std::size_t>(at - line.begin()) + keys[k].size(), true};
        --missing;
      }
    }
    // On to the next separator outside quotes. (The library's find_first_of
    // searches its set once per byte: a fifth of the daemon's time on the
    // benchmark's mixed log.)
    auto next = std::find_if(at, line.end(), isSepOrQuote);
    while (next != line.end() && *next == '"') {
      const auto close = std::find(next + 1, line.end(), '"');
      if (close == line.end()) return;
      next = std::find_if(close + 1, line.end(), isSepOrQuote);
    }
    if (next == line.end()) return;
    at = next + 1;
  }
}

}  // namespace penbox::watcher
