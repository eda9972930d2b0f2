#include "watcher/fields.hpp"

#include <algorithm>

#include "watcher/separators.hpp"

namespace penbox::watcher {
void findFields(std::string_view line, std::span<const std::string_view> keys, std::span<FieldStart> starts) {
  // Only keys[lo, hi) can still be missing: each field is compared with
  // fewer keys as the walk goes on (a SYSCALL line has some thirty fields).
  std::size_t lo = 0;
  std::size_t hi = keys.size();
  const char* at = line.data();
  const char* const end = line.data() + line.size();
  while (at != end && lo < hi) {
    const std::string_view rest(at, end);
    for (std::size_t k = lo; k < hi; ++k) {
      // The first byte decides for most keys, without a call.
      if (!starts[k].found && rest.front() == keys[k].front() && rest.starts_with(keys[k])) {
        starts[k] = {static_cast<std::size_t>(at - line.data()) + keys[k].size(), true};
      }
    }
    while (lo < hi && starts[lo].found) ++lo;
    while (hi > lo && starts[hi - 1].found) --hi;
    // On to the next separator outside quotes.
    const char* next = findSepOrQuote(at, end);
    while (next != end && *next == '"') {
      const char* const close = std::find(next + 1, end, '"');
      if (close == end) return;
      next = findSepOrQuote(close + 1, end);
    }
    if (next == end) return;
    at = next + 1;
  }
}

}  // namespace penbox::watcher
