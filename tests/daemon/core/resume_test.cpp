/*
 * Checks that reading the audit log resumes where a saved checkpoint left off, even after the log
 * was rotated. A fixture writes a log with two rotated files and makes checkpoints in them.
 * LocateResume must turn a checkpoint into the list of files still to read, oldest first, or
 * refuse it with a reason. A Tailer given that list must deliver the remaining lines in order and
 * then follow the log. The last test covers the status step that reports how far behind a stored
 * checkpoint is.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reconcile/resume.hpp"
#include "support/temp_dir.hpp"
#include "watcher/tailer.hpp"

namespace penbox {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Each line is its own event, identified by its serial. Lines from serial 10 on are one byte
// longer than those before (84 and 83 bytes), so offsets beyond the first ten lines have to be
// computed from the text and not by multiplication.
std::string line(int serial) {
  return fmt::format("type=SYSCALL msg=audit(1766000000.{:03}:{}): arch=c000003e syscall=83 items=2 key=\"k\"\n",
                     serial % 1000, serial);
}

// Covers the serials from `from` up to but not including `to`.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += line(i);
  return out;
}

// A log and two rotated files beside it, as the audit daemon leaves them:
// <log>.2 the oldest.
struct RotatedLogs {
  TempDir dir;
  std::string log = dir / "audit.log";
  RotatedLogs() {
    WriteFile(log + ".2", lines(0, 10));
    WriteFile(log + ".1", lines(10, 20));
    WriteFile(log, lines(20, 25));
  }
  // The checkpoint of `offset` in `path`, as the daemon writes it.
  docroots::Checkpoint at(const std::string& path, std::uint64_t offset) const {
    auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ::fstat(fd->get(), &st);
    auto c = CheckpointOf({fd, st.st_dev, st.st_ino}, offset);
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and an
    // empty checkpoint is returned.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : docroots::Checkpoint{};
  }
};

// Reduces the files to path and offset, which can be compared with a literal plan and printed when
// they differ.
std::vector<std::pair<std::string, std::uint64_t>> planOf(const std::vector<watcher::ResumeFile>& files) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& f : files) out.emplace_back(f.path, f.offset);
  return out;
}

TEST(Resume, FindsTheCheckpointsFileAmongTheRotatedOnesAndReadsOnThroughTheNewer) {
  RotatedLogs logs;
  // The end of the third line, serial 2. Multiplying is exact here because serials 0 to 2 all have
  // one digit.
  const std::uint64_t third = 3 * line(0).size();
  // The checkpoint's file comes first in the plan even when nothing is left to read in it, and
  // each newer file follows from its start.
  const struct {
    const char* name;
    std::string file;
    std::uint64_t offset;
    std::vector<std::pair<std::string, std::uint64_t>> plan;
  } cases[] = {
      {"the oldest, mid-file", logs.log + ".2", third,
       {{logs.log + ".2", third}, {logs.log + ".1", 0}, {logs.log, 0}}},
      {"the newest rotated, at its end", logs.log + ".1", lines(10, 20).size(),
       {{logs.log + ".1", lines(10, 20).size()}, {logs.log, 0}}},
      {"the log itself, at its start", logs.log, 0, {{logs.log, 0}}},
      {"the log itself, at its end", logs.log, lines(20, 25).size(), {{logs.log, lines(20, 25).size()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = LocateResume(logs.log, logs.at(c.file, c.offset));
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(planOf(*files), c.plan);
  }
  // The stamp is that of the line before the offset.
  EXPECT_EQ(logs.at(logs.log + ".2", third).stamp, "1766000000.002:2");
  // At offset 0 no line comes before, so there is no event to name.
  EXPECT_EQ(logs.at(logs.log, 0).stamp, "");
}

TEST(Resume, RefusesACheckpointThatDoesNotFitItsFile) {
  const std::uint64_t third = 3 * line(0).size();
  const struct {
    const char* name;
    // Runs after the checkpoint was taken and alters either the files on disk or the checkpoint
    // itself, so that the two no longer agree.
    std::function<void(RotatedLogs&, docroots::Checkpoint&)> change;
    const char* error;
  } cases[] = {
      {"its file gone", [](RotatedLogs& l, docroots::Checkpoint&) { ::unlink((l.log + ".2").c_str()); },
       "no longer among the log's files"},
      {"truncated below the offset",
       [](RotatedLogs& l, docroots::Checkpoint&) { ::truncate((l.log + ".2").c_str(), 2 * line(0).size()); },
       "past its end"},
      {"offset past the end", [](RotatedLogs&, docroots::Checkpoint& c) { c.offset += 100000; }, "past its end"},
      {"offset in the middle of a line", [](RotatedLogs&, docroots::Checkpoint& c) { c.offset += 7; },
       "offset in the middle of a line"},
      {"other first bytes under the same inode",
       [](RotatedLogs& l, docroots::Checkpoint&) {
         // Overwrites the 12 bytes of "type=SYSCALL" in place, so the inode and the length stay
         // the same and only the content can show the difference.
         Fd fd(::open((l.log + ".2").c_str(), O_WRONLY));
         (void)::pwrite(fd.get(), "type=PATH   ", 12, 0);
       },
       "its first bytes differ"},
      {"another event before the offset", [](RotatedLogs&, docroots::Checkpoint& c) { c.stamp = "1766000000.001:1"; },
       "is of event 1766000000.002:2, not 1766000000.001:1"},
      {"not an audit log",
       [](RotatedLogs& l, docroots::Checkpoint& c) {
         WriteFile(l.log + ".2", std::string(4096, 'x') + "\n");
         struct stat st {};
         ::stat((l.log + ".2").c_str(), &st);
         // The inode is read again after the rewrite, so that the file is found and its content is
         // what gets refused.
         c.ino = st.st_ino;
       },
       "not an audit log"},
      {"a fingerprint longer than the file", [](RotatedLogs&, docroots::Checkpoint& c) { c.fingerprintBytes = 1 << 20; },
       "shorter than its fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since several of them damage the files.
    RotatedLogs logs;
    docroots::Checkpoint checkpoint = logs.at(logs.log + ".2", third);
    c.change(logs, checkpoint);
    auto files = LocateResume(logs.log, checkpoint);
    // The streamed text is evaluated only when the assertion fails, which is when `files` does
    // hold a plan to count.
    ASSERT_FALSE(files) << planOf(*files).size();
    EXPECT_NE(files.error().Message().find(c.error), std::string::npos) << files.error().Message();
  }
}

TEST(Resume, TheTailerReadsTheFilesInOrderWithTheirPositionsThenFollows) {
  RotatedLogs logs;
  const std::uint64_t third = 3 * line(0).size();
  auto files = LocateResume(logs.log, logs.at(logs.log + ".2", third));
  ASSERT_TRUE(files);
  watcher::Tailer tailer(logs.log, {.poll = std::chrono::milliseconds(5)});
  tailer.ResumeFrom(std::move(*files));
  std::thread run([&] { (void)tailer.Run(); });
  std::vector<watcher::Line> got;
  // Reads until `n` lines have arrived in total, not `n` more; it stops early when Pop yields
  // nothing.
  const auto take = [&](std::size_t n) {
    while (got.size() < n) {
      auto l = tailer.Lines().Pop();
      if (!l) return;
      got.push_back(std::move(*l));
    }
  };
  take(22);  // 3..24
  // Appended after the replay: followed as usual.
  {
    std::FILE* f = std::fopen(logs.log.c_str(), "a");
    std::fputs(line(25).c_str(), f);
    std::fclose(f);
  }
  take(23);
  // Closing and joining come before the assertions, because leaving the test with the thread still
  // joinable would terminate the process.
  tailer.Close();
  run.join();
  ASSERT_EQ(got.size(), 23U);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].str() + "\n", line(static_cast<int>(i) + 3)) << i;
  }
  // Positions: file numbers in reading order, offsets within each file.
  EXPECT_EQ(got[0].pos(), (watcher::LogPos{1, third}));
  EXPECT_EQ(got[7].pos(), (watcher::LogPos{2, 0}));
  EXPECT_EQ(got[17].pos(), (watcher::LogPos{3, 0}));
  EXPECT_EQ(got[22].pos(), (watcher::LogPos{3, lines(20, 25).size()}));
  EXPECT_EQ(tailer.Replayed(), (watcher::LogPos{3, lines(20, 25).size()}));
  EXPECT_EQ(tailer.Started(), (watcher::LogPos{1, third}));
}

}  // namespace
}  // namespace penbox

#include "check.hpp"

namespace penbox {
namespace {

TEST(CheckCheckpoint, SaysHowFarBehindTheLogItIsOrWhyAStartCannotUseIt) {
  RotatedLogs logs;
  Options opts;
  opts.state = logs.dir / "state/docroots.state";
  opts.auditlog = logs.log;
  const std::string path = docroots::CheckpointPathFor(opts.state);

  // A missing checkpoint is not a fault, and the step still passes.
  CheckStep step = CheckCheckpoint(opts);
  EXPECT_TRUE(step.ok);
  EXPECT_NE(step.detail.find("none yet"), std::string::npos) << step.detail;

  // Three lines into the oldest file: the rest of it and both newer files.
  const std::uint64_t third = 3 * line(0).size();
  ASSERT_TRUE(docroots::WriteCheckpointFile(path, logs.at(logs.log + ".2", third)));
  step = CheckCheckpoint(opts);
  EXPECT_TRUE(step.ok);
  // Seven lines of 83 bytes and fifteen of 84, 1841 bytes, counted across all three files.
  const std::uint64_t behind = lines(3, 25).size();
  EXPECT_NE(step.detail.find(fmt::format("{} bytes behind the log", behind)), std::string::npos) << step.detail;
  EXPECT_NE(step.detail.find("2 newer files"), std::string::npos) << step.detail;

  ::unlink((logs.log + ".2").c_str());
  step = CheckCheckpoint(opts);
  EXPECT_FALSE(step.ok);
  EXPECT_NE(step.detail.find("no longer among the log's files"), std::string::npos) << step.detail;
}

}  // namespace
}  // namespace penbox
