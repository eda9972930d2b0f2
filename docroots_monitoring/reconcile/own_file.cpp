#include "reconcile/own_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/owned.hpp"
#include "base/paths.hpp"

namespace penbox::docroots {
namespace {

// Random hex characters of a temporary's name.
constexpr std::size_t kTempRandomBytes = 8;
// Names drawn before giving up: a clash of 64 random bits is already a sign
// that someone plants names, not chance.
constexpr int kTempAttempts = 8;

Status fsyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(Error::FromErrno("open folder", errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync folder", errno));
  return {};
}

// Whatever stands at `path` may be replaced: nothing, or a regular file that
// begins with `magic` (damaged or not).
Status replaceable(const std::string& path, std::string_view magic, std::string_view kind) {
  const std::string refused = fmt::format("not a {}, left as it is until it is moved away", kind);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return {};
    // A link (ELOOP) or anything else that cannot be looked into.
    return Fail(Error::FromErrno(refused + ": open", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  std::string head(magic.size(), '\0');
  std::size_t got = 0;
  if (S_ISREG(st.st_mode)) {
    while (got < head.size()) {
      auto n = ReadSome(fd.get(), std::span<char>(head.data() + got, head.size() - got));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
  }
  if (got != head.size() || head != magic) return Fail(Error(refused));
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
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::array<std::uint8_t, kTempRandomBytes> draw{};
    if (auto filled = random(draw); !filled) return Fail(Error::Wrap("name temporary", filled.error()));
    std::string temp = path + ".new-" + hex(draw);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return std::pair{std::move(fd), std::move(temp)};
    if (errno != EEXIST) return Fail(Error::FromErrno("create temporary", errno));
  }
  return Fail(Errorf("create temporary: {} random names were all taken", kTempAttempts));
}

}  // namespace

Status SystemRandom(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("getrandom", errno));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> ReadOwnFile(const std::string& path, std::size_t maxBytes) {
  if (auto alone = FolderOwnedAlone(std::string(SplitDirBase(path).dir)); !alone) return Fail(alone.error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(Error::FromErrno("open", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file"));
  if (auto alone = OwnedAlone(st, "the file"); !alone) return Fail(alone.error());
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > maxBytes) return Fail(Errorf("larger than {} bytes", maxBytes));
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = ReadSome(fd.get(), std::span<char>(bytes.data() + got, size - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got != size) return Fail(Error("file shrank while read"));
  return bytes;
}

Status ReplaceOwnFile(const std::string& path, std::string_view magic, std::string_view kind, std::string_view bytes,
                      const RandomFill& random) {
  const std::string dir(SplitDirBase(path).dir);
  // The folder is normally made by the service manager; a first start
  // without one makes it, for root alone.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("make folder", errno));
  if (auto alone = FolderOwnedAlone(dir); !alone) return Fail(Error::Wrap("nothing written", alone.error()));
  if (auto ours = replaceable(path, magic, kind); !ours) return ours;
  removeLeftTemporaries(dir, path);
  auto temporary = createTemporary(path, random);
  if (!temporary) return Fail(temporary.error());
  auto& [fd, temp] = *temporary;
  auto cleanup = [&](Error e) {
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.get(), bytes); !w) return cleanup(w.error());
  if (::fsync(fd.get()) != 0) return cleanup(Error::FromErrno("fsync", errno));
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(Error::FromErrno("rename", errno));
  return fsyncDir(dir);
}

}  // namespace penbox::docroots
