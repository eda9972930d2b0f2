#include "watcher/tailer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "health.hpp"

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

// Numbers each file the follower reads, and tells where a replay ended.
struct fileBook {
  std::function<std::uint32_t(const std::shared_ptr<const Fd>&, const struct stat*, std::uint64_t start)> add;
  std::function<void(LogPos)> replayed;
};

// Follows the opened log until the tailer is closed: hands its lines over,
// and at the end of the file looks for a rotation. Each line carries where
// it begins (LogPos).

class follower {
 public:
  follower(const std::string& path, LineQueue& lines, std::stop_token closed, const TailerTimings& timings,
           const Clock& clock, const std::function<void(std::string_view)>& onRecovery, const fileBook& book)
      : path_(path),
        lines_(lines),
        closed_(std::move(closed)),
        timings_(timings),
        clock_(clock),
        onRecovery_(onRecovery),
        book_(book) {}

  // Reads the resumed files: each earlier one to its end, then the last one
  // from its offset, which Run goes on with. False when closed meanwhile.
  bool Resume(std::vector<ResumeFile>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      OpenLog opened;
      opened.fd = std::move(files[i].fd);
      struct stat st {};
      if (::fstat(opened.fd.get(), &st) == 0) opened.status = st;
      const auto offset = static_cast<off_t>(files[i].offset);
      if (::lseek(opened.fd.get(), offset, SEEK_SET) == offset) opened.position = offset;
      replaying_ = true;
      const bool last = i + 1 == files.size();
      const off_t size = opened.status ? opened.status->st_size : 0;
      adopt(std::move(opened));
      if (last) {
        replayTarget_ = size;
        if (position_ >= replayTarget_) endReplay();
        return true;
      }
      if (!drain()) return false;
      pending_.clear();  // a line without its end in an earlier file is incomplete for good
      skipping_ = false;
    }
    return true;
  }

  // Starts with the log opened at its end.
  void Adopt(OpenLog opened) { adopt(std::move(opened)); }

  void Run() {
    while (!closed_.stop_requested()) {
      bool goOn = true;
      const pass p = readPass();
      if ((p == pass::data || p == pass::endOfFile) && readFailed_) {
        readFailed_ = false;
        recovered(kRecoveredReadError);
      }
      switch (p) {
        case pass::data: break;
        case pass::endOfFile: goOn = checkRotation(); break;
        case pass::failed: goOn = recoverFromReadError(); break;
        case pass::closed: goOn = false; break;
      }
      if (!goOn) return;
    }
  }

 private:
  enum class pass { data, endOfFile, failed, closed };

  void adopt(OpenLog opened) {
    // A replay that has not reached its end when the followed file is
    // replaced ends with the replaced file.
    if (replaying_ && replayTarget_ >= 0) endReplay();
    fd_ = std::make_shared<const Fd>(std::move(opened.fd));
    position_ = opened.position;
    lineStart_ = static_cast<std::uint64_t>(opened.position);
    // A file whose status cannot be read keeps the previous inode.
    if (opened.status) inode_ = opened.status->st_ino;
    file_ = book_.add(fd_, opened.status ? &*opened.status : nullptr, lineStart_);
  }

  void endReplay() {
    replaying_ = false;
    book_.replayed(LogPos{file_, lineStart_});
  }

  void recovered(std::string_view what) const {
    if (onRecovery_) onRecovery_(what);
  }

  // False when the tailer was closed during the pause.
  bool pause(std::chrono::milliseconds d) const { return clock_.SleepFor(d, closed_); }

  // One read and the hand-over of its whole lines; a full queue holds the
  // tailer back.
  pass readPass() {
    auto n = ReadSome(fd_->get(), buffer_);
    if (!n) {
      readErrno_ = n.error().SysErrno();
      readFailed_ = true;
      return pass::failed;
    }
    if (*n == 0) return pass::endOfFile;
    const auto blockStart = static_cast<std::uint64_t>(position_);
    position_ += static_cast<off_t>(*n);
    // One block, sized to what was read, shared by all lines of this read.
    const auto block = std::make_shared<const std::string>(buffer_.data(), *n);
    const std::string_view rest = cutLines(block, blockStart);
    if (closed_.stop_requested()) return pass::closed;
    if (lines_.PushAll(batch_, closed_) < batch_.size()) return pass::closed;
    if (!batch_.empty()) DaemonHealth().lastAuditLineAt.store(clock_.WallSeconds(), std::memory_order_relaxed);
    if (replaying_) {
      DaemonHealth().linesReplayed.fetch_add(batch_.size(), std::memory_order_relaxed);
      if (replayTarget_ >= 0 && position_ >= replayTarget_) endReplay();
    }
    if (skipping_) {
      // still inside a dropped line
    } else if (pending_.size() + rest.size() > kMaxTailLineBytes) {
      dropLongLine();
      skipping_ = true;
    } else {
      pending_.append(rest);
    }
    if (dropped_) {
      dropped_ = false;
      recovered(kRecoveredLongLine);
    }
    return pass::data;
  }

  // Forgets the line held back so far; its remaining bytes are skipped by
  // the caller up to its newline.
  void dropLongLine() {
    log::Warn("audit log line too long; dropped", {{"path", path_}, {"limit", kMaxTailLineBytes}});
    pending_.clear();
    pending_.shrink_to_fit();
    dropped_ = true;
  }

  // Puts the whole lines of one read into the batch, each a view into the
  // read's block, the first one joined to the fragment held back before.
  // Returns the bytes after the last newline.
  // `blockStart` is the block's offset in the file.
  std::string_view cutLines(const std::shared_ptr<const std::string>& block, std::uint64_t blockStart) {
    std::string_view chunk(*block);
    batch_.clear();
    while (const void* nl = std::memchr(chunk.data(), '\n', chunk.size())) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data());
      const LogPos at{file_, lineStart_};
      if (skipping_) {
        skipping_ = false;
      } else if (pending_.size() + len > kMaxTailLineBytes) {
        dropLongLine();
      } else if (pending_.empty()) {
        batch_.emplace_back(block, chunk.substr(0, len), at);
      } else {
        pending_.append(chunk.data(), len);
        batch_.emplace_back(std::move(pending_), at);
        pending_.clear();
      }
      chunk.remove_prefix(len + 1);
      lineStart_ = blockStart + (block->size() - chunk.size());
    }
    return chunk;
  }

  // After the end of the file: pause, then reopen when the path names
  // another file or a file shorter than what has been read of this one.
  bool checkRotation() {
    if (!pause(timings_.poll)) return false;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) return true;
    if (now.st_ino == inode_ && now.st_size >= position_) return true;
    log::Info("audit log rotated, reopening", {{"path", path_}});
    const bool rotated = now.st_ino != inode_;
    if (rotated && !drain()) return false;
    if (!reopen()) return false;
    recovered(rotated ? kRecoveredRotation : kRecoveredTruncation);
    return true;
  }

  // What reached a rotated-away file after the last read is still delivered.
  bool drain() {
    for (;;) {
      const pass p = readPass();
      if (p == pass::closed) return false;
      if (p != pass::data) return true;
    }
  }

  // What failed may be a file that is no longer the log, such as a
  // directory that stood under the path for a while: after the pause, a
  // regular file there now is read instead.
  bool recoverFromReadError() {
    log::Error("tail read error", {{"error", Error::FromErrno(fmt::format("read {}", path_), readErrno_)}});
    if (!pause(timings_.backoff)) return false;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino == inode_) return true;
    log::Info("audit log rotated, reopening", {{"path", path_}});
    if (!reopen()) return false;
    readFailed_ = false;
    recovered(kRecoveredReadError);
    return true;
  }

  // Lets the open file go and opens the one under the path from its start:
  // everything in a new (or truncated) file was written after the rotation,
  // so no line is lost between the rotation and the reopening.
  bool reopen() {
    fd_.reset();
    pending_.clear();  // a line without its end in the old file is incomplete for good
    skipping_ = false;
    for (;;) {
      auto reopened = openLog(path_, /*atEnd=*/false);
      if (reopened) {
        adopt(std::move(*reopened));
        return true;
      }
      log::Error("reopen failed; backing off", {{"error", reopened.error()}});
      if (!pause(timings_.backoff)) return false;
    }
  }

  const std::string& path_;
  LineQueue& lines_;
  const std::stop_token closed_;
  const TailerTimings& timings_;
  const Clock& clock_;
  const std::function<void(std::string_view)>& onRecovery_;
  const fileBook& book_;

  std::shared_ptr<const Fd> fd_;
  std::uint32_t file_ = 0;
  // Where the next whole line begins in the open file.
  std::uint64_t lineStart_ = 0;
  // Reading the resumed files; the last one's size when Run began (-1
  // before it is open).
  bool replaying_ = false;
  off_t replayTarget_ = -1;
  ino_t inode_ = 0;
  // Bytes read from the open file so far, from its start: a file under the
  // path that is shorter than this was truncated.
  off_t position_ = 0;
  int readErrno_ = 0;  // of the last failed read
  bool readFailed_ = false;  // since the last read that worked
  std::vector<char> buffer_ = std::vector<char>(kTailReadBufferSize);
  // Bytes read after the last newline: the start of a line still being written.
  std::string pending_;
  // The bytes up to the next newline belong to a dropped line.
  bool skipping_ = false;
  bool dropped_ = false;  // a line was dropped during this read
  std::vector<Line> batch_;
};

}  // namespace

Tailer::Tailer(std::string path, TailerTimings timings, const Clock& clock)
    : path_(std::move(path)), timings_(timings), clock_(clock) {}

std::unique_ptr<Tailer> NewTailer(std::string path, TailerTimings timings, const Clock& clock) {
  return std::make_unique<Tailer>(std::move(path), timings, clock);
}

bool Tailer::waitForLog(std::stop_token closed) const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) return true;
  log::Info("audit log not found yet; waiting", {{"path", path_}});
  const auto [dir, name] = SplitDirBase(path_);
  const std::string dirPath(dir);
  while (!closed.stop_requested()) {
    if (directoryHas(dirPath, name)) return true;
    clock_.SleepFor(timings_.waitForFile, closed);
  }
  return false;
}

void Tailer::OnRecovery(std::function<void(std::string_view what)> hook) { onRecovery_ = std::move(hook); }

void Tailer::ResumeFrom(std::vector<ResumeFile> files) { resume_ = std::move(files); }

std::optional<LogPos> Tailer::Replayed() const {
  std::lock_guard lock(filesMu_);
  return replayed_;
}

std::optional<LogPos> Tailer::Started() const {
  std::lock_guard lock(filesMu_);
  return started_;
}

std::optional<LogFileRef> Tailer::FileOf(std::uint32_t number) const {
  std::lock_guard lock(filesMu_);
  const auto it = files_.find(number);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void Tailer::ForgetBefore(std::uint32_t number) {
  std::lock_guard lock(filesMu_);
  files_.erase(files_.begin(), files_.lower_bound(number));
}

Result<TailEnd> Tailer::Run() {
  struct CloseLines {
    LineQueue& lines;
    ~CloseLines() { lines.Close(); }
  } closeLines{lines_};
  const std::stop_token closed = closed_.get_token();
  Result<OpenLog> opened = OpenLog{};
  if (resume_.empty()) {
    if (!waitForLog(closed)) return TailEnd::ClosedBeforeOpening;
    opened = openLog(path_, /*atEnd=*/true);
    if (!opened) return Fail(std::move(opened.error()));
  }
  const fileBook book{
      [this](const std::shared_ptr<const Fd>& fd, const struct stat* st, std::uint64_t start) {
        std::lock_guard lock(filesMu_);
        if (!started_) started_ = LogPos{lastFile_ + 1, start};
        files_[++lastFile_] = LogFileRef{fd, st ? static_cast<std::uint64_t>(st->st_dev) : 0,
                                         st ? static_cast<std::uint64_t>(st->st_ino) : 0};
        return lastFile_;
      },
      [this](LogPos at) {
        std::lock_guard lock(filesMu_);
        replayed_ = at;
      },
  };
  follower f(path_, lines_, closed, timings_, clock_, onRecovery_, book);
  if (!resume_.empty()) {
    if (!f.Resume(resume_)) return TailEnd::Closed;
    resume_.clear();
  } else {
    f.Adopt(std::move(*opened));
  }
  f.Run();
  return TailEnd::Closed;
}

}  // namespace penbox::watcher
