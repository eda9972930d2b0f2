/*
 * Tells whether a path still names the same entry, by device, inode and birth time, and keeps
 * these identities in a binary state file together with the users still owed. Records are stored
 * under a hash of the path and sorted by it, which State::Find needs for its binary search. A
 * write goes to a temporary that is synced and then renamed over the old file, so a crash leaves
 * one or the other whole. A read checks the folder, the file and its size, then picks the parser
 * by the format version; both parsers verify a checksum.
 */
#include "reconcile/identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/ownfile.hpp"
#include "base/paths.hpp"
#include "docroots/loader.hpp"

namespace penbox::docroots {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// FNV-1a. Passing an earlier result as `h` continues that hash, so two pieces hash as if they were
// joined; parseV1 covers the count and then the records this way. Only format 1 uses it.
std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t h = kFnvOffset) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// Format 1, still read so that an upgrade keeps what the last stop stored.
struct headerV1 {
  char magic[8];
  std::uint32_t version;
  std::uint32_t zero;
  std::uint64_t count;
  std::uint64_t checksum;
};
struct recordV1 {
  std::uint64_t pathHash, dev, ino;
};

// Written and read as raw memory, so the order and the sizes of the fields are the file format. A
// change to them needs a new version number and a parser that still reads the old layout.
struct header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t zero;
  std::uint64_t count;
  std::uint64_t owedBytes;
  SipKey key;
  std::uint64_t checksum;
};
// Padding or a changed field that alters a size stops the build here, instead of making stored
// files unreadable.
static_assert(sizeof(header) == kStateHeaderBytes);
static_assert(sizeof(StateRecord) == kStateRecordBytes);
static_assert(sizeof(headerV1) == 32 && sizeof(recordV1) == 24);

// Random hex characters of a temporary's name.
constexpr std::size_t kTempRandomBytes = 8;
// Names drawn before giving up: a clash of 64 random bits is already a sign
// that someone plants names, not chance.
constexpr int kTempAttempts = 8;

// A view of the vector's own memory: it ends with the vector and with any change that moves its
// elements.
std::string_view bytesOf(const std::vector<StateRecord>& records) noexcept {
  return {reinterpret_cast<const char*>(records.data()), records.size() * sizeof(StateRecord)};
}

// Joins both parts in the order they have in the file, because SipHash24 takes one piece of text.
std::uint64_t checksumOf(const SipKey& key, std::string_view records, std::string_view names) {
  std::string all;
  all.reserve(records.size() + names.size());
  all.append(records).append(names);
  return SipHash24(key, all);
}

bool byHash(const StateRecord& a, const StateRecord& b) noexcept { return a.pathHash < b.pathHash; }

// A rename lasts through a power loss only once the folder that holds the name is synced too.
Status fsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::FromErrno("open folder", errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync folder", errno));
  return {};
}

// Whatever stands at `path` may be replaced: nothing, or a regular file that
// begins as a state file does (of any format, damaged or not).
Status replaceable(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, O_NOCTTY keeps a terminal
  // from becoming the daemon's own, and O_NOFOLLOW makes a link fail.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return {};
    // A link (ELOOP) or anything else that cannot be looked into.
    return Fail(Error::FromErrno("not a state file, left as it is until it is moved away: open", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  char magic[kStateMagic.size()];
  std::size_t got = 0;
  if (S_ISREG(st.st_mode)) {
    while (got < sizeof magic) {
      auto n = ReadSome(fd.get(), std::span<char>(magic + got, sizeof magic - got));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
  }
  // Anything but a regular file gets here with `got` at 0, so it is refused along with files that
  // are too short or begin differently. An empty file is refused as well.
  if (got != sizeof magic || std::string_view(magic, sizeof magic) != kStateMagic) {
    return Fail(Error("not a state file, left as it is until it is moved away"));
  }
  return {};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Temporaries a crash left behind (regular files under the temporaries'
// names) are removed, so that crashes do not fill the folder; anything else
// under such a name is left alone. The folder is the daemon's alone.
void removeLeftTemporaries(const std::string& dir, const std::string& path) {
  // Must match the names createTemporary makes, or leftovers are no longer found. For a state file
  // "ids" the prefix "ids.new-" has 8 characters and the hex of 8 random bytes adds 16, so only
  // names of 24 characters count.
  const std::string prefix = std::string(SplitDirBase(path).base) + ".new-";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 2 * kTempRandomBytes || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
  }
  ::closedir(listing);
}

// A new temporary next to `path`, under a name nobody could take before.
Result<std::pair<Fd, std::string>> createTemporary(const std::string& path, const RandomFill& random) {
  // On success the caller owns the open file and must also remove it from the folder if a later
  // step fails.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::uint8_t, kTempRandomBytes> draw{};
    if (auto filled = random(draw); !filled) return Fail(Error::Wrap("name temporary", filled.error()));
    std::string temp = path + ".new-" + hex(draw);
    // O_EXCL makes the open fail when the name exists in any form, even as a dangling link, so a
    // file of someone else is never opened. Mode 0600 keeps the content from other users.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), std::move(temp)};
    // Only a taken name is worth another draw; a full disk or a missing folder would fail again.
    if (errno != EEXIST) return Fail(Error::FromErrno("create temporary", errno));
  }
  return Fail(Errorf("create temporary: {} random names were all taken", kTempAttempts));
}

// Sorts the caller's records in place, which is why WriteStateFile works on its own copy.
Status writeState(const std::string& path, State& state, const RandomFill& random) {
  std::sort(state.records.begin(), state.records.end(), byHash);
  std::string names;
  // Each name ends with a newline, the last one too: "ann" and "bob" become "ann\nbob\n", so
  // owedBytes is 8. The parser refuses a list that lacks the final newline.
  for (const auto& user : state.owed) names.append(user).push_back('\n');
  // Value initialisation also sets the `zero` field, which the parser requires to be 0.
  header h{};
  std::memcpy(h.magic, kStateMagic.data(), sizeof h.magic);
  h.version = kStateVersion;
  h.count = state.records.size();
  h.owedBytes = names.size();
  h.key = state.key;
  h.checksum = checksumOf(state.key, bytesOf(state.records), names);

  const std::string dir(SplitDirBase(path).dir);
  // The folder is normally made by the service manager; a first start
  // without one makes it, for root alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("make folder", errno));
  // Both checks come before the first change in the folder, so a refusal leaves the leftovers and
  // the present file untouched.
  if (auto alone = folderOwnedAlone(dir); !alone) return Fail(Error::Wrap("nothing written", alone.error()));
  if (auto ours = replaceable(path); !ours) return ours;
  removeLeftTemporaries(dir, path);
  auto temporary = createTemporary(path, random);
  if (!temporary) return Fail(temporary.error());
  auto& [fd, temp] = *temporary;
  // Failures from here up to the rename go through this, so that no temporary stays behind. The
  // error is built before the call, while errno still holds the cause and not the result of
  // unlink.
  auto cleanup = [&](Error e) {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h)); !w) {
    return cleanup(w.error());
  }
  if (auto w = WriteAll(fd.get(), bytesOf(state.records)); !w) return cleanup(w.error());
  if (auto w = WriteAll(fd.get(), names); !w) return cleanup(w.error());
  // The data must be on disk before the rename: otherwise a crash could leave the final name on a
  // file whose content was never stored.
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno("fsync", errno));
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(Error::FromErrno("rename", errno));
  // If this fails the new file is already in place; the error says only that the rename may not
  // outlast a crash.
  return fsyncDir(dir);
}

// Relies on readState having checked that at least a format 1 header is there.
Result<State> parseV1(std::string_view bytes) {
  headerV1 h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  const std::size_t body = bytes.size() - sizeof h;
  // The count must fit the length exactly: with 48 bytes after the header, only a count of 2 is
  // accepted.
  if (h.zero != 0 || body % sizeof(recordV1) != 0 || h.count != body / sizeof(recordV1)) {
    return Fail(Error("truncated or padded records"));
  }
  if (fnv(bytes.data() + sizeof h, body, fnv(&h.count, sizeof h.count)) != h.checksum) {
    return Fail(Error("checksum mismatch"));
  }
  State state;
  // Makes HashOf use the format 1 hash, without which no stored path would be found again.
  state.version = 1;
  state.records.reserve(h.count);
  for (std::size_t i = 0; i < h.count; ++i) {
    // Format 1 has no birth time. It is filled in as 0, which SameEntry takes as not known, so
    // device and inode alone decide.
    recordV1 r{};
    std::memcpy(&r, bytes.data() + sizeof h + i * sizeof r, sizeof r);
    // Format 1 marked the paths of users owed a regeneration with this
    // identity; it matches no entry, so they are regenerated once more.
    state.records.push_back({r.pathHash, {r.dev, r.ino, 0}});
  }
  return state;
}

Result<State> parseV2(std::string_view bytes) {
  if (bytes.size() < sizeof(header)) return Fail(Error("truncated header"));
  header h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  const std::size_t body = bytes.size() - sizeof h;
  // The count is first held against the bytes present. Only then is the product computed, so it
  // can neither overflow nor exceed the body, and the resize below is bounded by the file's
  // length.
  if (h.zero != 0 || h.count > body / sizeof(StateRecord) || h.owedBytes != body - h.count * sizeof(StateRecord)) {
    return Fail(Error("truncated or padded records"));
  }
  State state;
  state.key = h.key;
  state.records.resize(h.count);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (h.count != 0) std::memcpy(state.records.data(), bytes.data() + sizeof h, h.count * sizeof(StateRecord));
  const std::string_view names = bytes.substr(sizeof h + h.count * sizeof(StateRecord));
  if (checksumOf(h.key, bytesOf(state.records), names) != h.checksum) return Fail(Error("checksum mismatch"));
  // The checksum shows only that the names are as written; they are still checked one by one
  // before they are taken as users.
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\n', at);
    if (end == std::string_view::npos || !isValidUserName(names.substr(at, end - at))) {
      return Fail(Error("bad owed user name"));
    }
    state.owed.emplace_back(names.substr(at, end - at));
    at = end + 1;
  }
  return state;
}

Result<State> readState(const std::string& path) {
  if (auto alone = folderOwnedAlone(std::string(SplitDirBase(path).dir)); !alone) return Fail(alone.error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::FromErrno("open", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  // Looks at the file already opened, so the answer holds for the bytes read below even if the
  // path is replaced meanwhile.
  if (auto alone = ownedAlone(st, "the file"); !alone) return Fail(alone.error());
  const auto size = static_cast<std::size_t>(st.st_size);
  // Comes before the buffer is made, so a huge file cannot claim that much memory.
  if (size > kMaxStateBytes) return Fail(Errorf("larger than {} bytes", kMaxStateBytes));
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = ReadSome(fd.get(), std::span<char>(bytes.data() + got, size - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != size) return Fail(Error("file shrank while read"));
  // Only the smaller, format 1 header is required here, which also covers the magic and the
  // version read next; parseV2 checks for its own header.
  if (size < sizeof(headerV1)) return Fail(Error("truncated header"));
  if (std::string_view(bytes).substr(0, kStateMagic.size()) != kStateMagic) return Fail(Error("not a state file"));
  std::uint32_t version = 0;
  // Copied out because the buffer need not be aligned for a 32-bit read. The version follows the
  // magic in both formats.
  std::memcpy(&version, bytes.data() + kStateMagic.size(), sizeof version);
  Result<State> state = version == 1              ? parseV1(bytes)
                        : version == kStateVersion ? parseV2(bytes)
                                                   : Fail(Errorf("unknown format version {}", version));
  // Find searches by halves and would miss stored paths in an unsorted list without any sign of
  // it.
  if (state && !std::is_sorted(state->records.begin(), state->records.end(), byHash)) {
    return Fail(Error("records out of order"));
  }
  return state;
}

}  // namespace

Result<Identity> IdentityOf(const char* path) {
  struct statx stx {};
  // A link is described itself, not its target, and the look does not trigger an automount.
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &stx) == 0) {
    Identity id{static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)), stx.stx_ino, 0};
    // Some file systems do not report a birth time; it then stays 0. Otherwise it is kept in
    // nanoseconds: 5 s and 7 ns become 5000000007.
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      id.born = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000ULL + stx.stx_btime.tv_nsec;
    }
    return id;
  }
  // A missing path is an answer, not a failure. ENOTDIR means that a part of the path before the
  // last is no longer a folder, so the entry is gone as well.
  if (errno == ENOENT || errno == ENOTDIR) return kAbsent;
  return Fail(Error::FromErrno(fmt::format("statx {}", path), errno));
}

// The birth time tells a reused inode number from the old entry: 4 and 5 differ, while 0 fits
// both. So two entries that each match a third need not match each other, and this cannot serve as
// a key's equality.
bool SameEntry(const Identity& a, const Identity& b) noexcept {
  return a.dev == b.dev && a.ino == b.ino && (a.born == 0 || b.born == 0 || a.born == b.born);
}

std::string DeviceText(std::uint64_t dev) {
  return fmt::format("{}:{}", major(static_cast<dev_t>(dev)), minor(static_cast<dev_t>(dev)));
}

// The two special values are tested first, as their numbers would otherwise print like a real
// entry. Nanoseconds are padded to nine digits, so 5000000007 reads "5.000000007".
std::string IdentityText(const Identity& id) {
  if (id == kAbsent) return "absent";
  if (id == kUnknownIdentity) return "unknown";
  std::string text = fmt::format("inode {} on {}", id.ino, DeviceText(id.dev));
  if (id.born != 0) text += fmt::format(" born {}.{:09}", id.born / 1'000'000'000ULL, id.born % 1'000'000'000ULL);
  return text;
}

std::uint64_t PathHash(const SipKey& key, std::string_view path) noexcept { return SipHash24(key, path); }

// Must hash as the records were hashed when stored: without a key for format 1, with the state's
// own key otherwise.
std::uint64_t State::HashOf(std::string_view path) const noexcept {
  return version == 1 ? fnv(path.data(), path.size()) : PathHash(key, path);
}

Identity State::Find(std::string_view path) const noexcept {
  const std::uint64_t hash = HashOf(path);
  const auto it = std::lower_bound(records.begin(), records.end(), hash,
                                   [](const StateRecord& r, std::uint64_t h) { return r.pathHash < h; });
  // lower_bound stops at the first hash that is not smaller, which may belong to another path, so
  // equality is checked too. A path that was never stored gives kUnknownIdentity, which is
  // distinct from one stored as absent.
  return it != records.end() && it->pathHash == hash ? it->id : kUnknownIdentity;
}

Status SystemRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
    // until the span is full.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("getrandom", errno));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<State> ReadStateFile(const std::string& path) {
  auto read = readState(path);
  if (!read) return Fail(Error::Wrap(fmt::format("read state {}", path), std::move(read.error())));
  return read;
}

// Takes the state by value because writing sorts it; the caller's own copy keeps its order.
Status WriteStateFile(const std::string& path, State state, const RandomFill& random) {
  auto written = writeState(path, state, random);
  if (!written) return Fail(Error::Wrap(fmt::format("write state {}", path), std::move(written.error())));
  return {};
}

}  // namespace penbox::docroots
