/*
 * Turns a position in the audit log into a checkpoint and finds that position again after
 * rotations. CheckpointOf records the file's identity, a hash of its first bytes and the stamp of
 * the line before the offset. LocateResume lists the log with its rotated files, picks the one of
 * that identity and compares the rest, then returns open files in reading order. CheckpointLag
 * goes through the same lookup and adds up the unread bytes.
 */
#include "reconcile/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "reconcile/siphash.hpp"

namespace penbox {
namespace {

// Constant across runs, since a stored fingerprint is compared with one computed later; changing
// it makes stored fingerprints mismatch.
constexpr docroots::SipKey kFingerprintKey{};
// Attempts to list the log and its rotated files while no rotation moves
// them in between.
constexpr int kListAttempts = 3;

// Returns exactly `size` bytes or an error. pread leaves the descriptor's file position where it
// was.
Result<std::string> readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", errno));
    if (n == 0) return Fail(Error("file shorter than expected"));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// An opened log file; `st` comes from the descriptor, so it describes the same file even if a
// rotation renames it.
struct candidate {
  Fd fd;
  std::string path;
  struct stat st {};
};

// The log and its rotated files as they stand now, newest first.
Result<std::vector<candidate>> listLogs(const std::string& logPath) {
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    std::vector<candidate> found;
    for (int i = 0; i <= kMaxRotatedLogs; ++i) {
      candidate c;
      c.path = i == 0 ? logPath : fmt::format("{}.{}", logPath, i);
      // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then turns
      // away.
      c.fd = Fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!c.fd) {
        // The first missing number ends the list: with .1 and .3 but no .2, .3 is not seen.
        if (errno == ENOENT && i > 0) break;
        if (i == 0) return Fail(Error::FromErrno(fmt::format("open {}", logPath), errno));
        break;
      }
      if (::fstat(c.fd.get(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) break;
      found.push_back(std::move(c));
    }
    // A rotation while the names were opened shifts them: list again.
    struct stat now {};
    if (::stat(logPath.c_str(), &now) == 0 && now.st_ino == found.front().st.st_ino &&
        now.st_dev == found.front().st.st_dev) {
      return found;
    }
  }
  return Fail(Error("the log kept rotating while its files were listed"));
}

}  // namespace

Result<std::uint64_t> LogFingerprint(int fd, std::uint64_t bytes) {
  auto head = readAt(fd, 0, bytes);
  if (!head) return Fail(std::move(head.error()));
  return docroots::SipHash24(kFingerprintKey, *head);
}

Result<std::string> StampBefore(int fd, std::uint64_t offset) {
  if (offset == 0) return std::string();
  // The line before the offset, looked for backwards in growing windows, up
  // to the longest line the tailer delivers.
  std::string window;
  // For offset 10000 the windows are 4096, 8192 and 10000 bytes, each ending at the offset.
  for (std::uint64_t size = 4096;; size *= 2) {
    size = std::min<std::uint64_t>(size, offset);
    auto read = readAt(fd, offset - size, size);
    if (!read) return Fail(std::move(read.error()));
    window = std::move(*read);
    if (window.back() != '\n') return Fail(Error("offset in the middle of a line"));
    // A second newline in the window means the last line is there whole; at size == offset the
    // window starts with the file.
    if (window.find('\n') != window.size() - 1 || size == offset) break;
    if (size > watcher::kMaxTailLineBytes) return Fail(Error("the line before the offset is too long"));
  }
  // Skips the line's own newline: in "a\nbc\n" the search starts at index 3, finds 1, and the line
  // begins at 2.
  const std::size_t start = window.rfind('\n', window.size() - 2);
  const std::string_view line = std::string_view(window).substr(start == std::string::npos ? 0 : start + 1);
  constexpr std::string_view kOpen = "msg=audit(";
  const std::size_t at = line.find(kOpen);
  const std::size_t end = at == std::string_view::npos ? at : line.find(')', at);
  // "type=X msg=audit(12.5:7):" yields "12.5:7". Empty parentheses are refused, as an empty stamp
  // is what offset 0 returns.
  if (!line.starts_with("type=") || end == std::string_view::npos || end == at + kOpen.size()) {
    return Fail(Error("the line before the offset is not an audit record"));
  }
  return std::string(line.substr(at + kOpen.size(), end - at - kOpen.size()));
}

Result<docroots::Checkpoint> CheckpointOf(const watcher::LogFileRef& file, std::uint64_t offset) {
  struct stat st {};
  if (::fstat(file.fd->get(), &st) != 0) return Fail(Error::FromErrno("stat log", errno));
  if (st.st_size <= 0) return Fail(Error("the log file is still empty"));
  docroots::Checkpoint c;
  c.dev = file.dev;
  c.ino = file.ino;
  c.offset = offset;
  // A 100-byte file is hashed over 100 bytes; the count is stored, so the hash still matches after
  // lines are appended.
  c.fingerprintBytes = std::min<std::uint64_t>(kFingerprintBytes, static_cast<std::uint64_t>(st.st_size));
  auto fingerprint = LogFingerprint(file.fd->get(), c.fingerprintBytes);
  if (!fingerprint) return Fail(std::move(fingerprint.error()));
  c.fingerprint = *fingerprint;
  auto stamp = StampBefore(file.fd->get(), offset);
  if (!stamp) return Fail(std::move(stamp.error()));
  c.stamp = std::move(*stamp);
  return c;
}

Result<std::vector<watcher::ResumeFile>> LocateResume(const std::string& logPath, const docroots::Checkpoint& cp) {
  auto listed = listLogs(logPath);
  if (!listed) return Fail(std::move(listed.error()));
  std::vector<candidate>& logs = *listed;
  // A rename keeps device and inode, so the file is found under whichever listed name it has now.
  const auto match = std::ranges::find_if(logs, [&](const candidate& c) {
    return static_cast<std::uint64_t>(c.st.st_dev) == cp.dev && static_cast<std::uint64_t>(c.st.st_ino) == cp.ino;
  });
  if (match == logs.end()) return Fail(Errorf("its log file (inode {}) is no longer among the log's files", cp.ino));
  const auto size = static_cast<std::uint64_t>(match->st.st_size);
  const int fd = match->fd.get();
  // An offset equal to the size passes: that file simply has nothing more to read.
  if (cp.offset > size) {
    return Fail(Errorf("{}: offset {} past its end at {} (truncated?)", match->path, cp.offset, size));
  }
  // Checked before hashing, because the count sizes the read buffer and a count of zero would
  // compare no bytes at all.
  if (cp.fingerprintBytes == 0 || cp.fingerprintBytes > kFingerprintBytes || cp.fingerprintBytes > size) {
    return Fail(Errorf("{}: another file under the same inode (shorter than its fingerprint)", match->path));
  }
  if (auto head = readAt(fd, 0, 5); !head || *head != "type=") {
    return Fail(Errorf("{}: not an audit log", match->path));
  }
  if (auto fingerprint = LogFingerprint(fd, cp.fingerprintBytes); !fingerprint || *fingerprint != cp.fingerprint) {
    return Fail(Errorf("{}: another file under the same inode (its first bytes differ)", match->path));
  }
  auto stamp = StampBefore(fd, cp.offset);
  if (!stamp) return Fail(Error::Wrap(fmt::format("{}: at offset {}", match->path, cp.offset), stamp.error()));
  if (*stamp != cp.stamp) {
    return Fail(Errorf("{}: the line before offset {} is of event {}, not {}", match->path, cp.offset, *stamp,
                       cp.stamp));
  }
  std::vector<watcher::ResumeFile> files;
  // The list is newest first, so stepping back to its beginning gives oldest first: a match at .2
  // with offset 500 yields .2 from 500, .1 from 0, the log from 0. Descriptors are moved out,
  // leaving `logs` spent.
  for (auto it = match;; --it) {
    files.push_back({std::move(it->fd), it->path, it == match ? cp.offset : 0});
    if (it == logs.begin()) break;
  }
  return files;
}

}  // namespace penbox

namespace penbox {

Result<Lag> CheckpointLag(const std::string& logPath, const docroots::Checkpoint& cp) {
  auto files = LocateResume(logPath, cp);
  if (!files) return Fail(std::move(files.error()));
  Lag lag;
  lag.file = files->front().path;
  // The checkpoint's own file is in the list on success, so this cannot wrap.
  lag.newerFiles = files->size() - 1;
  for (const watcher::ResumeFile& f : *files) {
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) return Fail(Error::FromErrno(fmt::format("stat {}", f.path), errno));
    // Sizes are read afresh, and the min keeps the difference at zero if a file is now shorter
    // than its offset. Offset 700 in a 1000-byte .1 plus a 400-byte log gives 300 + 400 = 700.
    lag.bytes += static_cast<std::uint64_t>(st.st_size) - std::min<std::uint64_t>(f.offset, st.st_size);
  }
  return lag;
}

}  // namespace penbox
