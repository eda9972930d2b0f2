#include "watcher/tailer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/logger.hpp"

namespace penbox::watcher {

namespace {

// The open log: the file, its inode and where reading starts.
struct OpenLog {
  Fd fd;
  std::optional<struct stat> status;  // empty when the open file's status could not be read
  off_t position = 0;                 // the file's end, or 0 when reading starts at its start
};

// Opens the log, at its end or at its start. The error is
// "open <path>: <cause>".
Result<OpenLog> openLog(const std::string& path, bool atEnd) {
  OpenLog log;
  log.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!log.fd) {
    const int err = errno;
    return Fail(Error::Wrap(fmt::format("open {}", path), Error(ErrnoText(err), err)));
  }
  struct stat st {};
  if (::fstat(log.fd.get(), &st) == 0) {
    log.status = st;
    // A failed move leaves reading at the start; nothing better can be done.
    if (atEnd && ::lseek(log.fd.get(), st.st_size, SEEK_SET) == st.st_size) log.position = st.st_size;
  }
  return log;
}

// True when the directory lists an entry named `name`, of whatever kind.
bool directoryHas(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(d)) {
    if (name == entry->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The directory part of a path ("." for a bare name) and its final element.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool IsEOF(const Error& err) noexcept { return err.Cause() == nullptr && err.Message() == kEOFText; }

Tailer::Tailer(std::string path, TailerTimings timings) : path_(std::move(path)), timings_(timings) {}

std::unique_ptr<Tailer> NewTailer(std::string path, TailerTimings timings) {
  return std::make_unique<Tailer>(std::move(path), timings);
}

Status Tailer::Run() {
  struct CloseLines {
    LineQueue& lines;
    ~CloseLines() { lines.Close(); }
  } closeLines{lines_};
  const std::stop_token closed = closed_.get_token();

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    log::Info("audit log not found yet; waiting", {{"path", path_}});
    const auto [dir, name] = splitPath(path_);
    while (true) {
      if (closed.stop_requested()) return Fail(Error(std::string(kEOFText)));
      if (directoryHas(dir, name)) break;
      std::this_thread::sleep_for(timings_.waitForFile);
    }
  }

  auto opened = openLog(path_, /*atEnd=*/true);
  if (!opened) return Fail(std::move(opened.error()));
  Fd fd = std::move(opened->fd);
  ino_t inode = opened->status ? opened->status->st_ino : 0;
  // Bytes read from the open file so far, from its start: a file under the
  // path that is shorter than this was truncated.
  off_t position = opened->position;

  std::vector<char> buffer(kTailReadBufferSize);
  // Bytes read after the last newline: the start of a line still being written.
  std::string pending;
  std::vector<Line> batch;
  // One read and the hand-over of its whole lines. Returns the byte count
  // of the read (0 at the end of the file, -1 after an error), or nothing
  // when the tailer was closed meanwhile.
  int readErrno = 0;
  auto readPass = [&]() -> std::optional<ssize_t> {
    ssize_t n = 0;
    do {
      n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) readErrno = errno;
    if (n <= 0) return n < 0 ? -1 : 0;
    position += n;
    // One block, sized to what was read, shared by all lines of this read.
    const auto lines_block = std::make_shared<const std::string>(buffer.data(), static_cast<std::size_t>(n));
    std::string_view chunk(*lines_block);
    batch.clear();
    while (true) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (nl == nullptr) break;
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
      if (pending.empty()) {
        batch.emplace_back(lines_block, chunk.substr(0, len));
      } else {
        pending.append(chunk.data(), len);
        batch.emplace_back(std::move(pending));
        pending.clear();
      }
      chunk.remove_prefix(len + 1);
    }
    // The lines of one read go to the queue together; it holds the tailer
    // back while full.
    if (closed.stop_requested()) return std::nullopt;
    if (lines_.PushAll(batch, closed) < batch.size()) return std::nullopt;
    pending.append(chunk);
    return n;
  };

  // Lets the open file go and opens the one under the path from its start:
  // everything in a new (or truncated) file was written after the rotation,
  // so no line is lost between the rotation and the reopening. False when
  // the tailer was closed before an opening succeeded.
  auto reopen = [&]() -> bool {
    fd.reset();
    pending.clear();  // a line without its end in the old file is incomplete for good
    while (true) {
      auto reopened = openLog(path_, /*atEnd=*/false);
      if (reopened) {
        fd = std::move(reopened->fd);
        position = reopened->position;
        if (reopened->status) inode = reopened->status->st_ino;
        return true;
      }
      log::Error("reopen failed; backing off", {{"error", reopened.error()}});
      std::this_thread::sleep_for(timings_.backoff);
      if (closed.stop_requested()) return false;
    }
  };

  while (true) {
    if (closed.stop_requested()) return {};
    const auto n = readPass();
    if (!n) return {};
    if (*n < 0) {
      log::Error("tail read error", {{"error", Error::FromErrno(fmt::format("read {}", path_), readErrno)}});
      std::this_thread::sleep_for(timings_.backoff);
      // What failed may be a file that is no longer the log, such as a
      // directory that stood under the path for a while: a regular file
      // there now is read instead.
      struct stat now {};
      if (::stat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_ino != inode) {
        log::Info("audit log rotated, reopening", {{"path", path_}});
        if (!reopen()) return {};
      }
      continue;
    }
    if (*n > 0) continue;

    // End of file: pause, then see whether the path now names another file
    // or a file shorter than what has been read of it.
    std::this_thread::sleep_for(timings_.poll);
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) continue;
    if (now.st_ino == inode && now.st_size >= position) continue;

    log::Info("audit log rotated, reopening", {{"path", path_}});
    // What reached the old file after the last read is still delivered: a
    // rotated-away file is read to its end before it is let go.
    if (now.st_ino != inode) {
      while (true) {
        const auto drained = readPass();
        if (!drained) return {};
        if (*drained <= 0) break;
      }
    }
    if (!reopen()) return {};
  }
}

}  // namespace penbox::watcher
