#include "reconcile/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"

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

struct header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t zero;
  std::uint64_t count;
  std::uint64_t checksum;
};
static_assert(sizeof(header) == kStateHeaderBytes);
static_assert(sizeof(StateRecord) == kStateRecordBytes);

std::uint64_t checksumOf(const StateRecord* records, std::size_t count) noexcept {
  return fnv(records, count * sizeof(StateRecord), fnv(&count, sizeof count));
}

Status fsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::FromErrno("open folder", errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync folder", errno));
  return {};
}

Status writeState(const std::string& path, std::vector<StateRecord>& records) {
  std::sort(records.begin(), records.end(),
            [](const StateRecord& a, const StateRecord& b) { return a.pathHash < b.pathHash; });
  header h{};
  std::memcpy(h.magic, kStateMagic.data(), sizeof h.magic);
  h.version = kStateVersion;
  h.count = records.size();
  h.checksum = checksumOf(records.data(), records.size());

  const std::string dir(SplitDirBase(path).dir);
  // The folder is normally made by the service manager; a first start
  // without one makes it, for root alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("make folder", errno));
  const std::string temp = path + ".new";
  // A temporary left by a crash would block the exclusive create for good.
  // Whatever stands there is removed, never followed; a racing creator can
  // only make this write fail.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove old temporary", errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::FromErrno("create temporary", errno));
  auto cleanup = [&](Error e) {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h)); !w) {
    return cleanup(w.error());
  }
  const std::string_view body(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(StateRecord));
  if (auto w = WriteAll(fd.get(), body); !w) return cleanup(w.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno("fsync", errno));
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(Error::FromErrno("rename", errno));
  return fsyncDir(dir);
}

Result<std::vector<StateRecord>> readState(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno("open", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMaxStateBytes) return Fail(Errorf("larger than {} bytes", kMaxStateBytes));
  if (size < sizeof(header)) return Fail(Error("truncated header"));
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = ReadSome(fd.get(), std::span<char>(bytes.data() + got, size - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != size) return Fail(Error("file shrank while read"));
  header h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::string_view(h.magic, sizeof h.magic) != kStateMagic) return Fail(Error("not a state file"));
  if (h.version != kStateVersion) return Fail(Errorf("unknown format version {}", h.version));
  if (h.zero != 0 || h.count != (size - sizeof h) / sizeof(StateRecord) ||
      (size - sizeof h) % sizeof(StateRecord) != 0) {
    return Fail(Error("truncated or padded records"));
  }
  std::vector<StateRecord> records(h.count);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!records.empty()) std::memcpy(records.data(), bytes.data() + sizeof h, h.count * sizeof(StateRecord));
  if (checksumOf(records.data(), records.size()) != h.checksum) return Fail(Error("checksum mismatch"));
  if (!std::is_sorted(records.begin(), records.end(),
                      [](const StateRecord& a, const StateRecord& b) { return a.pathHash < b.pathHash; })) {
    return Fail(Error("records out of order"));
  }
  return records;
}

}  // namespace

Result<Identity> IdentityOf(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) == 0) return Identity{static_cast<std::uint64_t>(st.st_dev), st.st_ino};
  if (errno == ENOENT || errno == ENOTDIR) return kAbsent;
  return Fail(Error::FromErrno(fmt::format("lstat {}", path), errno));
}

std::string IdentityText(const Identity& id) {
  if (id == kAbsent) return "absent";
  if (id == kUnknownIdentity || id == kOwedIdentity) return "unknown";
  return fmt::format("inode {} on {}:{}", id.ino, major(static_cast<dev_t>(id.dev)),
                     minor(static_cast<dev_t>(id.dev)));
}

std::uint64_t PathHash(std::string_view path) noexcept { return fnv(path.data(), path.size()); }

Result<std::vector<StateRecord>> ReadStateFile(const std::string& path) {
  auto read = readState(path);
  if (!read) return Fail(Error::Wrap(fmt::format("read state {}", path), std::move(read.error())));
  return read;
}

Status WriteStateFile(const std::string& path, std::vector<StateRecord> records) {
  auto written = writeState(path, records);
  if (!written) return Fail(Error::Wrap(fmt::format("write state {}", path), std::move(written.error())));
  return {};
}

Identity FindStored(const std::vector<StateRecord>& sorted, std::uint64_t pathHash) noexcept {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), pathHash,
                                   [](const StateRecord& r, std::uint64_t h) { return r.pathHash < h; });
  return it != sorted.end() && it->pathHash == pathHash ? it->id : kUnknownIdentity;
}

}  // namespace penbox::docroots
