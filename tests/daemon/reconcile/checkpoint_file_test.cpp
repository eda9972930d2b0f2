/*
 * Tests a checkpoint record through its text form and on disk. One sample record feeds the tests:
 * written and read back, turned into text and damaged, or saved and then met with changed modes,
 * owners and links. The parsing tests work on strings alone and match part of the error message,
 * so each refusal is tied to the check that made it. The disk test takes one path through a chain
 * of states, undoing each before the next.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "reconcile/checkpoint_file.hpp"
#include "support/temp_dir.hpp"

namespace penbox::docroots {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The damage cases search this record's text form for `offset 4096` and `owed bob`, so a change to
// either value here must be made there too.
Checkpoint sample() {
  return Checkpoint{.dev = 65024,
                    .ino = 131077,
                    .fingerprintBytes = 256,
                    .fingerprint = 0x0123456789abcdefULL,
                    .offset = 4096,
                    .stamp = "1766000000.123:4567",
                    .owed = {"alice", "bob"}};
}

TEST(CheckpointFile, RoundTripsWithOwedUsersAndAtTheLogStart) {
  TempDir dir;
  const std::string path = CheckpointPathFor(dir / "state/docroots.state");
  EXPECT_EQ(path, dir / "state/docroots.state.checkpoint");
  Checkpoint atStart = sample();
  // Offset and stamp are cleared together because the parser refuses one without the other: offset
  // 0 goes with no stamp, a later offset needs one.
  atStart.offset = 0;
  atStart.stamp.clear();
  atStart.owed.clear();
  for (const Checkpoint& c : {sample(), atStart}) {
    ASSERT_TRUE(WriteCheckpointFile(path, c));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode has
    // to be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    auto read = ReadCheckpointFile(path);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, c);
  }
}

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // Calling replace at npos would throw, so an absent `from` gives a marker text instead.
  if (at == std::string::npos) return "missing " + std::string(from);
  return text.replace(at, from.size(), to);
}

TEST(CheckpointFile, RefusesDamagedFiles) {
  const std::string good = FormatCheckpoint(sample());
  // The undamaged text has to parse first, or the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(ParseCheckpoint(good));
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "not a checkpoint"},
      {"state file magic", with(good, "PBXDRCK\n", "PBXDRID\n"), "not a checkpoint"},
      {"cut in half", good.substr(0, good.size() / 2), "no checksum"},
      {"sum line cut", good.substr(0, good.size() - 3), "bad checksum line"},
      {"bytes after the sum", good + "owed mallory\n", "bad checksum line"},
      {"offset changed", with(good, "offset 4096", "offset 4097"), "checksum mismatch"},
      {"owed user added", with(good, "owed bob\n", "owed bob\nowed eve\n"), "checksum mismatch"},
      {"sum not hex", with(good, "\nsum ", "\nsum zz"), "bad checksum line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseCheckpoint(c.bytes);
    // Stops the whole test, later cases included, since the next line reads an error that exists
    // only after a refusal.
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Message().find(c.error), std::string::npos) << parsed.error().Message();
  }
}

// Bodies that a writer of another kind could have summed correctly: each
// field is checked on its own.
TEST(CheckpointFile, RefusesBadFieldsUnderACorrectChecksum) {
  const struct {
    const char* name;
    std::string fields;
    const char* error;
  } cases[] = {
      {"no log line", "fingerprint 256 0123456789abcdef\noffset 1\nstamp 1.2:3\n", "bad log line"},
      {"inode not a number", "log 1 x\nfingerprint 256 0123456789abcdef\noffset 1\nstamp 1.2:3\n", "bad log line"},
      {"short fingerprint", "log 1 2\nfingerprint 256 0123\noffset 1\nstamp 1.2:3\n", "bad fingerprint line"},
      {"negative offset", "log 1 2\nfingerprint 256 0123456789abcdef\noffset -1\nstamp 1.2:3\n", "bad offset line"},
      {"stamp with a quote", "log 1 2\nfingerprint 256 0123456789abcdef\noffset 1\nstamp 1.2:3\"\n",
       "bad stamp line"},
      {"no stamp past the start", "log 1 2\nfingerprint 256 0123456789abcdef\noffset 9\nstamp -\n",
       "stamp does not fit the offset"},
      {"stamp at the start", "log 1 2\nfingerprint 256 0123456789abcdef\noffset 0\nstamp 1.2:3\n",
       "stamp does not fit the offset"},
      {"owed name with a slash", "log 1 2\nfingerprint 256 0123456789abcdef\noffset 1\nstamp 1.2:3\nowed ../x\n",
       "bad owed user line"},
      {"unknown line", "log 1 2\nfingerprint 256 0123456789abcdef\noffset 1\nstamp 1.2:3\nuser x\n",
       "bad owed user line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "PBXDRCK\n" + c.fields;
    // The sum is taken over the magic line and the fields together, so parsing gets past the
    // checksum and reaches the bad field.
    auto parsed = ParseCheckpoint(text + CheckpointSumLine(text));
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().Message().find(c.error), std::string::npos) << parsed.error().Message();
  }
}

TEST(CheckpointFile, IsReadAndWrittenOnlyWhereTheDaemonAloneCanWrite) {
  TempDir dir;
  const std::string folder = dir / "state";
  const std::string path = folder + "/docroots.state.checkpoint";
  // The test makes no `state` folder beforehand, so this first write has to create it.
  ASSERT_TRUE(WriteCheckpointFile(path, sample()));

  // Not there: ENOENT kept, so that a first start says so plainly.
  auto missing = ReadCheckpointFile(dir / "state/none.checkpoint");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ENOENT));

  // Only the group write bit is added; the owner and the folder stay as they were, so the mode
  // alone causes the refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0620), 0);
  auto groupWritable = ReadCheckpointFile(path);
  ASSERT_FALSE(groupWritable);
  EXPECT_NE(groupWritable.error().Message().find("writable by group or others"), std::string::npos);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // Giving a file to another uid takes root, so other users skip this part. The mode is already
  // back to 0600, which leaves the owner as the only fault.
  if (testing::IsRoot()) {
    ASSERT_EQ(::chown(path.c_str(), 23456, 23456), 0);
    auto foreign = ReadCheckpointFile(path);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().Message().find("owned by uid 23456"), std::string::npos);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }

  // A folder others may write: neither read nor written, the file stays.
  const std::string before = ReadFile(path);
  // Whoever can write to a folder without the sticky bit can replace a file in it, whatever that
  // file's own mode, which is still 0600 here.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_FALSE(ReadCheckpointFile(path));
  Checkpoint other = sample();
  // Differs from the saved offset of 4096, so a write that went through would show in the bytes
  // compared below.
  other.offset = 1;
  auto written = WriteCheckpointFile(path, other);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("nothing written"), std::string::npos);
  EXPECT_EQ(ReadFile(path), before);
  // Restored so that the refusals below come from what lies at the path and not from the folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  // A link at the path is neither followed nor written over; nor is a
  // file that is not a checkpoint (the state file's place, say).
  const std::string target = dir.Write("target", "precious\n", 0600);
  // The name must be free first, as symlink fails with EEXIST on an existing one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(ReadCheckpointFile(path));
  auto overLink = WriteCheckpointFile(path, sample());
  ASSERT_FALSE(overLink);
  EXPECT_NE(overLink.error().Message().find("not a checkpoint, left as it is"), std::string::npos);
  EXPECT_EQ(ReadFile(target), "precious\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteFile(path, "PBXDRID\nstate bytes");
  EXPECT_FALSE(WriteCheckpointFile(path, sample()));
  EXPECT_EQ(ReadFile(path), "PBXDRID\nstate bytes");
}

}  // namespace
}  // namespace penbox::docroots
