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
#include "base/owned.hpp"
#include "base/paths.hpp"
#include "docroots/loader.hpp"

namespace penbox::docroots {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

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

struct header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t zero;
  std::uint64_t count;
  std::uint64_t owedBytes;
  SipKey key;
  std::uint64_t checksum;
};
static_assert(sizeof(header) == kStateHeaderBytes);
static_assert(sizeof(StateRecord) == kStateRecordBytes);
static_assert(sizeof(headerV1) == 32 && sizeof(recordV1) == 24);

std::string_view bytesOf(const std::vector<StateRecord>& records) noexcept {
  return {reinterpret_cast<const char*>(records.data()), records.size() * sizeof(StateRecord)};
}

std::uint64_t checksumOf(const SipKey& key, std::string_view records, std::string_view names) {
  std::string all;
  all.reserve(records.size() + names.size());
  all.append(records).append(names);
  return SipHash24(key, all);
}

bool byHash(const StateRecord& a, const StateRecord& b) noexcept { return a.pathHash < b.pathHash; }

Status writeState(const std::string& path, State& state, const RandomFill& random) {
  std::sort(state.records.begin(), state.records.end(), byHash);
  std::string names;
  for (const auto& user : state.owed) names.append(user).push_back('\n');
  header h{};
  std::memcpy(h.magic, kStateMagic.data(), sizeof h.magic);
  h.version = kStateVersion;
  h.count = state.records.size();
  h.owedBytes = names.size();
  h.key = state.key;
  h.checksum = checksumOf(state.key, bytesOf(state.records), names);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.append(bytesOf(state.records)).append(names);
  return ReplaceOwnFile(path, kStateMagic, "state file", bytes, random);
}

Result<State> parseV1(std::string_view bytes) {
  headerV1 h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  const std::size_t body = bytes.size() - sizeof h;
  if (h.zero != 0 || body % sizeof(recordV1) != 0 || h.count != body / sizeof(recordV1)) {
    return Fail(Error("truncated or padded records"));
  }
  if (fnv(bytes.data() + sizeof h, body, fnv(&h.count, sizeof h.count)) != h.checksum) {
    return Fail(Error("checksum mismatch"));
  }
  State state;
  state.version = 1;
  state.records.reserve(h.count);
  for (std::size_t i = 0; i < h.count; ++i) {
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
  auto read = ReadOwnFile(path, kMaxStateBytes);
  if (!read) return Fail(std::move(read.error()));
  const std::string& bytes = *read;
  const std::size_t size = bytes.size();
  if (size < sizeof(headerV1)) return Fail(Error("truncated header"));
  if (std::string_view(bytes).substr(0, kStateMagic.size()) != kStateMagic) return Fail(Error("not a state file"));
  std::uint32_t version = 0;
  std::memcpy(&version, bytes.data() + kStateMagic.size(), sizeof version);
  Result<State> state = version == 1              ? parseV1(bytes)
                        : version == kStateVersion ? parseV2(bytes)
                                                   : Fail(Errorf("unknown format version {}", version));
  if (state && !std::is_sorted(state->records.begin(), state->records.end(), byHash)) {
    return Fail(Error("records out of order"));
  }
  return state;
}

}  // namespace

Result<Identity> IdentityOf(const char* path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &stx) == 0) {
    Identity id{static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)), stx.stx_ino, 0};
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      id.born = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000ULL + stx.stx_btime.tv_nsec;
    }
    return id;
  }
  if (errno == ENOENT || errno == ENOTDIR) return kAbsent;
  return Fail(Error::FromErrno(fmt::format("statx {}", path), errno));
}

bool SameEntry(const Identity& a, const Identity& b) noexcept {
  return a.dev == b.dev && a.ino == b.ino && (a.born == 0 || b.born == 0 || a.born == b.born);
}

std::string DeviceText(std::uint64_t dev) {
  return fmt::format("{}:{}", major(static_cast<dev_t>(dev)), minor(static_cast<dev_t>(dev)));
}

std::string IdentityText(const Identity& id) {
  if (id == kAbsent) return "absent";
  if (id == kUnknownIdentity) return "unknown";
  std::string text = fmt::format("inode {} on {}", id.ino, DeviceText(id.dev));
  if (id.born != 0) text += fmt::format(" born {}.{:09}", id.born / 1'000'000'000ULL, id.born % 1'000'000'000ULL);
  return text;
}

std::uint64_t PathHash(const SipKey& key, std::string_view path) noexcept { return SipHash24(key, path); }

std::uint64_t State::HashOf(std::string_view path) const noexcept {
  return version == 1 ? fnv(path.data(), path.size()) : PathHash(key, path);
}

Identity State::Find(std::string_view path) const noexcept {
  const std::uint64_t hash = HashOf(path);
  const auto it = std::lower_bound(records.begin(), records.end(), hash,
                                   [](const StateRecord& r, std::uint64_t h) { return r.pathHash < h; });
  return it != records.end() && it->pathHash == hash ? it->id : kUnknownIdentity;
}

Result<State> ReadStateFile(const std::string& path) {
  auto read = readState(path);
  if (!read) return Fail(Error::Wrap(fmt::format("read state {}", path), std::move(read.error())));
  return read;
}

Status WriteStateFile(const std::string& path, State state, const RandomFill& random) {
  auto written = writeState(path, state, random);
  if (!written) return Fail(Error::Wrap(fmt::format("write state {}", path), std::move(written.error())));
  return {};
}

}  // namespace penbox::docroots
