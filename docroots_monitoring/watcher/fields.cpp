#include "watcher/fields.hpp"

namespace penbox::watcher {

void findFields(std::string_view line, std::span<const std::string_view> keys, std::span<FieldStart> starts) {
  std::size_t missing = keys.size();
  for (std::size_t at = 0; at < line.size() && missing > 0;) {
    const std::string_view rest = line.substr(at);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!starts[k].found && rest.starts_with(keys[k])) {
        starts[k] = {at + keys[k].size(), true};
        --missing;
      }
    }
    // On to the next separator outside quotes.
    std::size_t next = line.find_first_of(" \t\"", at);
    while (next != std::string_view::npos && line[next] == '"') {
      const std::size_t close = line.find('"', next + 1);
      if (close == std::string_view::npos) return;
      next = line.find_first_of(" \t\"", close + 1);
    }
    if (next == std::string_view::npos) return;
    at = next + 1;
  }
}

}  // namespace penbox::watcher
