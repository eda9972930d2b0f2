// The tailer on real files in a temporary directory, with shortened pauses
// on the real clock. The tests do not sleep: they wait for the tailer's
// pauses, which show how far it has read.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "test_util.hpp"
#include "watcher/tailer.hpp"

namespace penbox::watcher {
namespace {

using namespace std::chrono_literals;
using penbox::testing::LogCapture;
using penbox::testing::TempDir;
using penbox::testing::WaitFor;
namespace fs = std::filesystem;

constexpr TailerTimings kFast{10ms, 10ms, 20ms};
constexpr auto kWait = penbox::testing::kHang;  // upper bound for anything that should happen soon

void Append(const std::string& path, std::string_view data) {
  penbox::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_TRUE(penbox::WriteAll(fd.get(), data));
}

// Puts a file with the given content under `path` in one step.
void Replace(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".new";
  Append(tmp, data);
  fs::rename(tmp, path);
}

// The system clock, counting the pauses that begin.
class CountingClock final : public Clock {
 public:
  Moment Now() const override { return SystemClock().Now(); }
  bool SleepUntil(SteadyTime deadline, std::stop_token stop) const override {
    ++pauses_;
    return SystemClock().SleepUntil(deadline, std::move(stop));
  }
  int Pauses() const { return pauses_.load(); }

 private:
  mutable std::atomic<int> pauses_{0};
};


// What the recovery hook was called with, and whether always on Run's thread.
struct Recoveries {
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu);
    return seen;
  }
  mutable std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<std::thread::id> runThread;
  std::atomic<bool> offThread{false};
};

// Runs a tailer on its own thread; the result of Run is kept.
struct Running {
  explicit Running(const std::string& path, TailerTimings timings = kFast, Recoveries* recoveries = nullptr)
      : tailer(NewTailer(path, timings, clock)) {
    if (recoveries != nullptr) {
      tailer->OnRecovery([recoveries](std::string_view what) {
        if (std::this_thread::get_id() != recoveries->runThread.load()) recoveries->offThread = true;
        std::lock_guard lock(recoveries->mu);
        recoveries->seen.emplace_back(what);
      });
    }
    result = std::async(std::launch::async, [this, recoveries] {
      if (recoveries != nullptr) recoveries->runThread = std::this_thread::get_id();
      return tailer->Run();
    });
  }
  ~Running() {
    tailer->Close();
    if (result.valid()) result.wait();
  }

  std::optional<std::string> Next(std::chrono::milliseconds timeout = kWait) {
    auto line = tailer->Lines().Pop({}, std::chrono::steady_clock::now() + timeout);
    if (!line) return std::nullopt;
    return line->str();
  }
  Result<TailEnd> Stop() {
    tailer->Close();
    EXPECT_EQ(result.wait_for(kWait), std::future_status::ready);
    return result.get();
  }

  // Waits until `n` more pauses have begun.
  void Paused(int n) {
    const int seen = clock.Pauses();
    EXPECT_TRUE(WaitFor([&] { return clock.Pauses() >= seen + n; })) << "the tailer does not pause";
  }
  // Waits until the tailer has read everything written so far and handed
  // its lines over: the second pause that begins from now follows a read
  // that began after now.
  void CaughtUp() { Paused(2); }

  // Appends marker lines until the tailer delivers them, so that it is known
  // to be reading the file under `path` at its end. Returns every other line
  // that came out meanwhile.
  std::vector<std::string> Sync(const std::string& path) {
    std::vector<std::string> others;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int written = 0;
    bool seen = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!seen) Append(path, "sync " + std::to_string(++written) + "\n");
      auto line = Next(30ms);
      if (!line) continue;
      if (!line->starts_with("sync ")) {
        others.push_back(*line);
        continue;
      }
      seen = true;
      if (*line == "sync " + std::to_string(written)) return others;
    }
    ADD_FAILURE() << "the tailer did not pick up " << path;
    return others;
  }

  CountingClock clock;
  std::unique_ptr<Tailer> tailer;
  std::future<Result<TailEnd>> result;
};

// A socket under the path: its status can be read, opening it fails.
penbox::Fd BindSocket(const std::string& path) {
  penbox::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  return sock;
}

TEST(Tailer, StartsAtTheEndAndDeliversLinesAsWritten) {
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "old 1\nold 2\npartial old");
  Running t(log);
  EXPECT_TRUE(t.Sync(log).empty());  // nothing that was there before, not even the old fragment's end
  const std::string longLine(70'000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // appended one after another, each read before the next
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"three letters", {"abc\n"}, {"abc"}},
      {"carriage return stays", {"crlf\r\n"}, {"crlf\r"}},
      {"empty line", {"\n"}, {""}},
      {"several lines in one write", {"a\nb\nc\n"}, {"a", "b", "c"}},
      {"line longer than the read buffer", {longLine + "\n"}, {longLine}},
      {"partial line completed later", {"type=SYSCALL msg=au", "dit(1.0:1): items=1", "\nnext\n"},
       {"type=SYSCALL msg=audit(1.0:1): items=1", "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& w : c.writes) {
      Append(log, w);
      t.CaughtUp();
    }
    for (const auto& want : c.want) {
      auto line = t.Next();
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, want);
    }
    EXPECT_FALSE(t.tailer->Lines().TryPop()) << "a line came out twice or too early";
  }
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
  EXPECT_TRUE(t.tailer->Lines().Closed());
}

// A line is delivered up to the limit; a longer one, written in pieces that
// each fit, is dropped once, with one warning, and reading goes on after its
// newline.
TEST(Tailer, DropsALineLongerThanTheLimit) {
  struct Case {
    const char* what;
    std::size_t length;
    bool delivered;
  };
  const Case cases[] = {
      {"exactly the limit", kMaxTailLineBytes, true},
      {"one byte more", kMaxTailLineBytes + 1, false},
      {"far longer", 5 * kMaxTailLineBytes + 12345, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    TempDir dir;
    const std::string log = dir / "audit.log";
    Append(log, "");
    Recoveries recoveries;
    Running t(log, kFast, &recoveries);
    t.Sync(log);
    Append(log, "before\nstart of it ");
    const std::string piece(100'000, 'y');
    std::size_t written = std::string_view("start of it ").size();
    while (written < c.length) {
      const std::size_t n = std::min(piece.size(), c.length - written);
      Append(log, std::string_view(piece).substr(0, n));
      written += n;
      t.CaughtUp();  // the tailer holds back what it has read so far
    }
    Append(log, "\nafter\n");
    EXPECT_EQ(t.Next(), "before");
    if (c.delivered) {
      const auto line = t.Next();
      ASSERT_TRUE(line);
      EXPECT_EQ(line->size(), c.length);
      EXPECT_TRUE(line->starts_with("start of it yyy"));
    }
    EXPECT_EQ(t.Next(), "after");
    const auto warned = capture.WithMsg("audit log line too long; dropped");
    ASSERT_EQ(warned.size(), c.delivered ? 0U : 1U);
    if (!warned.empty()) {
      EXPECT_NE(warned[0].line.find("level=WARN"), std::string::npos);
      EXPECT_EQ(warned[0].get("path"), log);
      EXPECT_EQ(warned[0].get("limit"), std::to_string(kMaxTailLineBytes));
    }
    EXPECT_EQ(recoveries.Seen(), c.delivered ? std::vector<std::string>{} : std::vector<std::string>{"long-line"});
    EXPECT_EQ(t.Stop(), TailEnd::Closed);
  }
}

// The recovery hook names what the tailer went on after, once per episode,
// on the tailer's own thread.
TEST(Tailer, RecoveryHookNamesWhatWasRecoveredFrom) {
  enum class Upset { rename, truncate, directory, deleteOnly };
  struct Case {
    const char* what;
    Upset upset;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"rotation by rename", Upset::rename, {"rotated"}},
      {"truncation in place", Upset::truncate, {"truncated"}},
      // The directory that replaced the log is opened as its new file first.
      {"reads failing until a file replaces a directory", Upset::directory, {"rotated", "read-error"}},
      {"a deleted log still read is no recovery", Upset::deleteOnly, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    TempDir dir;
    const std::string log = dir / "audit.log";
    Append(log, std::string(100, 'p') + "\n");
    Recoveries recoveries;
    Running t(log, kFast, &recoveries);
    t.Sync(log);
    switch (c.upset) {
      case Upset::rename:
        fs::rename(log, dir / "audit.log.1");
        Replace(log, "");
        break;
      case Upset::truncate:
        fs::resize_file(log, 0);
        break;
      case Upset::directory:
        fs::remove(log);
        fs::create_directory(log);
        ASSERT_TRUE(WaitFor([&] { return capture.WithMsg("tail read error").size() >= 2; }));
        EXPECT_EQ(recoveries.Seen(), std::vector<std::string>{"rotated"}) << "not recovered while reads still fail";
        fs::remove(log);
        Replace(log, "");
        break;
      case Upset::deleteOnly:
        fs::remove(log);
        t.Paused(3);
        break;
    }
    if (c.upset != Upset::deleteOnly) t.Sync(log);
    t.CaughtUp();
    EXPECT_EQ(recoveries.Seen(), c.want);
    EXPECT_FALSE(recoveries.offThread.load()) << "the hook ran on another thread than Run";
    EXPECT_EQ(t.Stop(), TailEnd::Closed);
  }
}

TEST(Tailer, WaitsForAMissingLogAndOpensItAtItsEnd) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Running t(log);
  ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("audit log not found yet; waiting").empty(); }));
  t.Paused(3);  // several waiting passes
  Replace(log, "written before it was seen\n");
  EXPECT_TRUE(t.Sync(log).empty());
  const auto waiting = capture.WithMsg("audit log not found yet; waiting");
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].get("path"), log);
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

TEST(Tailer, ClosedWhileWaitingSaysSo) {
  TempDir dir;
  for (const std::string& log : {dir / "audit.log", dir / "no-such-dir/audit.log"}) {
    SCOPED_TRACE(log);
    LogCapture capture;
    Running t(log);
    ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("audit log not found yet; waiting").empty(); }));
    t.Paused(2);
    const auto ended = t.Stop();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, TailEnd::ClosedBeforeOpening);
    EXPECT_TRUE(t.tailer->Lines().Closed());
    EXPECT_EQ(capture.Records().size(), 1U);
  }
}

TEST(Tailer, FirstOpeningFailureIsReturned) {
  TempDir dir;
  const std::string log = dir / "audit.log";
  fs::create_symlink(dir / "missing", log);  // listed in the directory, cannot be opened
  Running t(log);
  ASSERT_EQ(t.result.wait_for(kWait), std::future_status::ready);
  const auto st = t.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + log + ": no such file or directory");
  EXPECT_TRUE(st.error().Is(ENOENT));
  EXPECT_TRUE(t.tailer->Lines().Closed());
}

TEST(Tailer, FollowsRotationByRename) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "");
  Running t(log);
  t.Sync(log);
  Append(log, "last of old\n");
  ASSERT_EQ(t.Next(), "last of old");
  // The writer still appends to the old file after the rename; the new
  // file gets lines before the tailer notices. None of them is lost.
  penbox::Fd old(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(old);
  fs::rename(log, dir / "audit.log.1");
  ASSERT_TRUE(penbox::WriteAll(old.get(), "late line of old\npartial line of o"));
  Replace(log, "first of new, before the reopen\n");
  ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("audit log rotated, reopening").empty(); }));
  EXPECT_EQ(t.Sync(log), (std::vector<std::string>{"late line of old", "first of new, before the reopen"}));
  Append(log, "second of new\n");
  EXPECT_EQ(t.Next(), "second of new");
  EXPECT_EQ(capture.WithMsg("audit log rotated, reopening").size(), 1U);
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

TEST(Tailer, TruncationCountsAsRotationAndDropsAHeldBackFragment) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, std::string(1000, 'p') + "\n");
  Running t(log);
  t.Sync(log);
  Append(log, "fragment of a line");
  t.CaughtUp();
  fs::resize_file(log, 0);
  Append(log, "written after the truncation\n");
  ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("audit log rotated, reopening").empty(); }));
  EXPECT_EQ(t.Sync(log), (std::vector<std::string>{"written after the truncation"}))
      << "the truncated file is read from its start, the old fragment is dropped";
  Append(log, "after\n");
  EXPECT_EQ(t.Next(), "after");
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

// A log that was empty when it was opened (created after the start, or
// reopened after a rotation or a truncation) is truncated in place, as by
// copytruncate, after many lines were read from it.
TEST(Tailer, TruncationBelowWhatWasReadIsNoticedInALogEmptyAtOpening) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "");
  Running t(log);
  t.Sync(log);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("truncation " + std::to_string(round));
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + "\n";
    Append(log, many);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(t.Next(), "line " + std::to_string(i));
    fs::resize_file(log, 0);
    Append(log, "written after the truncation\n");
    EXPECT_EQ(t.Next(), "written after the truncation") << "the truncated file is read from its start";
    EXPECT_EQ(capture.WithMsg("audit log rotated, reopening").size(), static_cast<std::size_t>(round));
  }
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

// `rm audit.log; mkdir audit.log; ... rmdir audit.log; : >audit.log`, and
// the same with the directory already there when the tailer starts.
TEST(Tailer, ReopensARegularFileThatReplacesADirectoryUnderThePath) {
  for (const bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "directory at start" : "directory while following");
    LogCapture capture;
    TempDir dir;
    const std::string log = dir / "audit.log";
    if (atStart) fs::create_directory(log);
    else Append(log, "");
    Running t(log);
    if (!atStart) {
      t.Sync(log);
      fs::remove(log);
      fs::create_directory(log);
    }
    ASSERT_TRUE(WaitFor([&] { return capture.WithMsg("tail read error").size() >= 2; }));
    EXPECT_EQ(capture.WithMsg("tail read error")[0].get("error"), "read " + log + ": is a directory");
    fs::remove(log);
    Append(log, "");
    Append(log, "first of the new file\n");
    ASSERT_EQ(t.Next(), "first of the new file");
    const std::size_t errors = capture.WithMsg("tail read error").size();
    t.Sync(log);
    Append(log, "second of the new file\n");
    EXPECT_EQ(t.Next(), "second of the new file");
    EXPECT_EQ(capture.WithMsg("tail read error").size(), errors) << "reads of the new file fail no more";
    EXPECT_EQ(t.Stop(), TailEnd::Closed);
  }
}

TEST(Tailer, KeepsReadingADeletedLogUntilANewOneAppears) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "");
  Running t(log);
  t.Sync(log);
  penbox::Fd writer(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer);
  fs::remove(log);
  t.Paused(3);  // several end-of-file checks without a file under the path
  ASSERT_TRUE(penbox::WriteAll(writer.get(), "to the deleted file\n"));
  EXPECT_EQ(t.Next(), "to the deleted file");
  EXPECT_TRUE(capture.WithMsg("audit log rotated, reopening").empty());
  Replace(log, "");
  ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("audit log rotated, reopening").empty(); }));
  t.Sync(log);
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

TEST(Tailer, BacksOffWhileTheNewFileCannotBeOpened) {
  LogCapture capture;
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "");
  Running t(log);
  t.Sync(log);
  fs::rename(log, dir / "audit.log.1");
  const penbox::Fd sock = BindSocket(log);
  ASSERT_TRUE(WaitFor([&] { return capture.WithMsg("reopen failed; backing off").size() >= 2; }));
  const auto failed = capture.WithMsg("reopen failed; backing off");
  EXPECT_NE(failed[0].line.find("level=ERROR"), std::string::npos);
  EXPECT_EQ(failed[0].get("error"), "open " + log + ": no such device or address");
  fs::remove(log);
  Replace(log, "");
  t.Sync(log);
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
}

TEST(Tailer, CloseWhileTheQueueIsFull) {
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "");
  Running t(log);
  t.Sync(log);
  std::string many;
  for (std::size_t i = 0; i < kLinesQueueCapacity + 10; ++i) many += "line " + std::to_string(i) + "\n";
  Append(log, many);
  ASSERT_TRUE(WaitFor([&] { return t.tailer->Lines().Size() == kLinesQueueCapacity; }));
  EXPECT_EQ(t.Stop(), TailEnd::Closed);
  EXPECT_TRUE(t.tailer->Lines().Closed());
  std::size_t n = 0;
  while (auto line = t.tailer->Lines().TryPop()) {
    EXPECT_EQ(*line, "line " + std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, kLinesQueueCapacity);  // the waiting line was not delivered
}

TEST(Tailer, CloseIsIdempotentAndMayComeFirst) {
  TempDir dir;
  const std::string log = dir / "audit.log";
  Append(log, "x\n");
  auto tailer = NewTailer(log, kFast);
  tailer->Close();
  tailer->Close();
  EXPECT_EQ(tailer->Run(), TailEnd::Closed);
  EXPECT_TRUE(tailer->Lines().Closed());
  std::vector<std::jthread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { tailer->Close(); });
}

// Closing ends the pause under way at once, whichever pause it is.
TEST(Tailer, CloseEndsAPause) {
  constexpr std::chrono::milliseconds kLong = 10min;  // far beyond kWait, which Stop waits at most
  enum class Setup { missing, file, directory, socketAfterRotation };
  struct Case {
    const char* what;
    Setup setup;
    TailerTimings timings;
    TailEnd want;
  };
  const Case cases[] = {
      {"waiting for the log", Setup::missing, {10ms, kLong, 10ms}, TailEnd::ClosedBeforeOpening},
      {"at the end of the file", Setup::file, {kLong, 10ms, 10ms}, TailEnd::Closed},
      {"after a failed read", Setup::directory, {10ms, 10ms, kLong}, TailEnd::Closed},
      {"after a failed reopen", Setup::socketAfterRotation, {10ms, 10ms, kLong}, TailEnd::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    TempDir dir;
    const std::string log = dir / "audit.log";
    if (c.setup == Setup::file || c.setup == Setup::socketAfterRotation) Append(log, "");
    if (c.setup == Setup::directory) fs::create_directory(log);
    Running t(log, c.timings);
    penbox::Fd sock;
    if (c.setup == Setup::socketAfterRotation) {
      t.Sync(log);
      fs::rename(log, dir / "audit.log.1");
      sock = BindSocket(log);
      ASSERT_TRUE(WaitFor([&] { return !capture.WithMsg("reopen failed; backing off").empty(); }));
    }
    // The long pause is the only one, or the one after the failed reopening.
    ASSERT_TRUE(WaitFor([&] { return t.clock.Pauses() >= 1; }));
    EXPECT_EQ(t.Stop(), c.want);
  }
}

}  // namespace
}  // namespace penbox::watcher
