// The field readers on arbitrary bytes. The first byte chooses a key length;
// that many following bytes are a field key, the rest is the line. Besides
// running clean under the sanitizers, the field search (one field, or
// several in one walk) must agree with a plain byte-by-byte walk, and every
// reader's result must be what the rules say it can be.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watcher/parse.hpp"
#include "replay_main.hpp"

namespace {

using namespace penbox::watcher;

// The field search written the obvious way, one byte after another.
FieldStart walkFieldStart(std::string_view line, std::string_view key) {
  if (key.empty()) return {0, true};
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

  const FieldStart fast = findFieldStart(line, key);
  const FieldStart slow = walkFieldStart(line, key);
  check(fast.found == slow.found && fast.pos == slow.pos);
  static constexpr FieldKeys<9> kKeys(std::array<std::string_view, 9>{
      "msg=audit(", "key=", "a0=", "items=", "name=", "nametype=", "SYSCALL=", "uid=", "op="});
  // All fields in one walk, and in two: up to the first one named, then on.
  LineFields all(line, kKeys);
  all.walkAll();
  LineFields stepwise(line, kKeys);
  stepwise.walkTo(keyLen % kKeys.names.size());
  stepwise.walkAll();
  for (std::size_t k = 0; k < kKeys.names.size(); ++k) {
    const FieldStart f = findFieldStart(line, kKeys.names[k]);
    const FieldStart s = walkFieldStart(line, kKeys.names[k]);
    check(f.found == s.found && f.pos == s.pos);
    check(all.start(k).found == s.found && all.start(k).pos == s.pos);
    check(stepwise.start(k).found == s.found && stepwise.start(k).pos == s.pos);
  }

  const std::string_view value = extractValue(line, key);
  check(within(value, line));
  const std::string path = parseAuditPathField(line, key);
  check(path.size() <= line.size());

  check(within(parseEventID(line), line));
  const std::string name = parseSyscallName(line);
  for (const char c : name) check(!(c >= 'A' && c <= 'Z'));
  check(within(parseSyscall(line), line));
  const std::string_view mode = parseMode(line);
  check(mode.empty() || mode.size() == 3);
  (void)parseItems(line);
  (void)parseKey(line);
  (void)parseA0(line);
  (void)parseA2(line);
  (void)parseNameType(line);
  (void)parseCWD(line);
  (void)parseName(line);
  check(within(parseUID(line), line));
  check(within(parseEUID(line), line));
  check(within(parseOp(line), line));
  check(within(parseInode(line), line));
  check(within(parseDev(line), line));
  check(parseDecodedKey(line).size() <= line.size());
  (void)resolveSyscallNumber(parseArch(line), parseSyscall(line));
  return 0;
}
