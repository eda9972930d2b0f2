// The field walk and the value readers on arbitrary bytes. The first byte
// chooses a key length; that many following bytes are a field key, the rest
// is the line. Besides running clean under the sanitizers, the walk must
// find every field where a plain byte-by-byte reference finds it, and every
// reader's result must be what the rules say it can be.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watcher/fields.hpp"
#include "watcher/values.hpp"
#include "replay_main.hpp"

namespace {

using namespace penbox::watcher;

// The field search written the obvious way, one byte after another.
FieldStart referenceFieldStart(std::string_view line, std::string_view key) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (line.substr(i).starts_with(key) && (i == 0 || isAuditSep(line[i - 1]))) return {i + key.size(), true};
  }
  return {};
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t keyLen = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::string_view key(reinterpret_cast<const char*>(data) + 1, keyLen);
  const std::string_view line(reinterpret_cast<const char*>(data) + 1 + keyLen, size - 1 - keyLen);

  // The fuzzed key among the assembler's own, all in one walk.
  const bool usable = !key.empty() && key.front() != '"';
  std::array<std::string_view, 10> keys{
      kEventStampKey, "key=", "a0=", "items=", "name=", "nametype=", "SYSCALL=", "uid=", "op=", "x="};
  if (usable) keys.back() = key;
  std::array<FieldStart, keys.size()> starts{};
  findFields(line, keys, starts);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const FieldStart want = referenceFieldStart(line, keys[k]);
    check(starts[k].found == want.found && starts[k].pos == want.pos);
  }

  const FieldStart start = starts.back();
  check(within(valueAt(line, start), line));
  check(pathValueAt(line, start).size() <= line.size());
  check(within(eventIDAt(line, starts[0]), line));
  const std::string_view mode = modeAt(line, start);
  check(mode.empty() || mode.size() == 3);
  (void)itemsValue(valueAt(line, starts[3]));
  const std::string name = syscallNameOf(valueAt(line, starts[6]), valueAt(line, start), valueAt(line, starts[1]));
  for (const char c : name) check(!(c >= 'A' && c <= 'Z'));
  return 0;
}
