/*
 * Turns a checkpoint into lines of text and back, accepting only the exact form it writes.
 * FormatCheckpoint puts the lines in a fixed order and closes them with a checksum of all that
 * precedes it. ParseCheckpoint goes the other way: magic first, then the checksum, and only then
 * the fields in that same order, so a damaged file is refused before its values are used. The
 * functions that take a path leave the file handling to ReadOwnFile and ReplaceOwnFile and add the
 * path to their errors.
 */
#include "reconcile/checkpoint_file.hpp"

#include <charconv>

#include <fmt/format.h>

#include "docroots/loader.hpp"
#include "reconcile/siphash.hpp"

namespace penbox::docroots {
namespace {

// Writing and parsing must use the same key: a change here makes checkpoints already on disk fail
// their checksum.
constexpr SipKey kSumKey{};

// The next line of `rest` without its newline; false when none ends.
bool nextLine(std::string_view& rest, std::string_view& line) {
  const std::size_t nl = rest.find('\n');
  // `rest` stays as it was, so the caller can still see an unfinished line.
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

bool number(std::string_view text, std::uint64_t& out, int base = 10) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A 20-digit number beyond it is
  // caught by from_chars, and "12x" by the check that parsing reached the end.
  if (text.empty() || text.size() > 20) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<key> <a>[ <b>]" with the key's exact spelling.
bool fields(std::string_view line, std::string_view key, std::string_view& a, std::string_view* b) {
  // The length is tested before the character after the key is read. That character must be a
  // space, so "offsets 5" does not pass for "offset". The values handed out are views into the
  // line, not copies.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return false;
  std::string_view rest = line.substr(key.size() + 1);
  if (b == nullptr) {
    a = rest;
    return !a.empty() && a.find(' ') == std::string_view::npos;
  }
  const std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  a = rest.substr(0, sp);
  *b = rest.substr(sp + 1);
  return !a.empty() && !b->empty() && b->find(' ') == std::string_view::npos;
}

// A stamp as the log writes it between "msg=audit(" and "):".
bool validStamp(std::string_view s) {
  // Needs one colon with something on both sides and digits or dots elsewhere:
  // "1700000000.123:456" passes, while "12:" and "1:2:3" do not.
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == colon) continue;
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string CheckpointPathFor(std::string_view statePath) { return fmt::format("{}.checkpoint", statePath); }

std::string FormatCheckpoint(const Checkpoint& c) {
  std::string out(kCheckpointMagic);
  // Hashes are padded to 16 digits because the parser refuses other lengths. An empty stamp
  // becomes "-", since a key without a value would not parse.
  out += fmt::format("log {} {}\nfingerprint {} {:016x}\noffset {}\nstamp {}\n", c.dev, c.ino, c.fingerprintBytes,
                     c.fingerprint, c.offset, c.stamp.empty() ? "-" : c.stamp);
  for (const std::string& user : c.owed) out += fmt::format("owed {}\n", user);
  out += CheckpointSumLine(out);
  return out;
}

std::string CheckpointSumLine(std::string_view body) { return fmt::format("sum {:016x}\n", SipHash24(kSumKey, body)); }

Result<Checkpoint> ParseCheckpoint(std::string_view bytes) {
  if (!bytes.starts_with(kCheckpointMagic)) return Fail(Error("not a checkpoint"));
  // The last match is taken, and the body keeps the newline before "sum", because the checksum was
  // made over text that ended with it.
  const std::size_t sumAt = bytes.rfind("\nsum ");
  if (sumAt == std::string_view::npos) return Fail(Error("no checksum"));
  const std::string_view body = bytes.substr(0, sumAt + 1);
  std::string_view sumLine = bytes.substr(sumAt + 1);
  std::uint64_t sum = 0;
  std::string_view sumText;
  // A file cut off inside its last line lacks the final newline and is refused here.
  if (!sumLine.ends_with('\n') || !fields(sumLine.substr(0, sumLine.size() - 1), "sum", sumText, nullptr) ||
      sumText.size() != 16 || !number(sumText, sum, 16)) {
    return Fail(Error("bad checksum line"));
  }
  if (SipHash24(kSumKey, body) != sum) return Fail(Error("checksum mismatch"));

  Checkpoint c;
  // The earliest newline a file can have is the one that ends the magic, so the body is never
  // shorter than the magic and this cut stays in range.
  std::string_view rest = body.substr(kCheckpointMagic.size());
  std::string_view line, a, b;
  if (!nextLine(rest, line) || !fields(line, "log", a, &b) || !number(a, c.dev) || !number(b, c.ino)) {
    return Fail(Error("bad log line"));
  }
  if (!nextLine(rest, line) || !fields(line, "fingerprint", a, &b) || !number(a, c.fingerprintBytes) ||
      b.size() != 16 || !number(b, c.fingerprint, 16)) {
    return Fail(Error("bad fingerprint line"));
  }
  if (!nextLine(rest, line) || !fields(line, "offset", a, nullptr) || !number(a, c.offset)) {
    return Fail(Error("bad offset line"));
  }
  if (!nextLine(rest, line) || !fields(line, "stamp", a, nullptr) || (a != "-" && !validStamp(a))) {
    return Fail(Error("bad stamp line"));
  }
  if (a != "-") c.stamp = a;
  // Offset 0 goes with "-" and a later offset with a stamp; either one without the other is
  // refused, even under a correct checksum.
  if ((c.offset == 0) != c.stamp.empty()) return Fail(Error("stamp does not fit the offset"));
  while (nextLine(rest, line)) {
    if (!fields(line, "owed", a, nullptr) || !isValidUserName(a)) return Fail(Error("bad owed user line"));
    c.owed.emplace_back(a);
  }
  if (!rest.empty()) return Fail(Error("bad owed user line"));
  return c;
}

Result<Checkpoint> ReadCheckpointFile(const std::string& path) {
  auto bytes = ReadOwnFile(path, kMaxCheckpointBytes);
  Result<Checkpoint> read = bytes ? ParseCheckpoint(*bytes) : Fail(std::move(bytes.error()));
  if (!read) return Fail(Error::Wrap(fmt::format("read checkpoint {}", path), std::move(read.error())));
  return read;
}

Status WriteCheckpointFile(const std::string& path, const Checkpoint& checkpoint, const RandomFill& random) {
  auto written = ReplaceOwnFile(path, kCheckpointMagic, "checkpoint", FormatCheckpoint(checkpoint), random);
  if (!written) return Fail(Error::Wrap(fmt::format("write checkpoint {}", path), std::move(written.error())));
  return {};
}

}  // namespace penbox::docroots
