/*
 * Exercises the docroots state file on real files in temporary directories, and checks SipHash24
 * apart, without files. sample() supplies a state for WriteStateFile to store and ReadStateFile to
 * load, while formatOne() lays out the bytes of the previous format by hand. The damage test
 * alters those two byte strings a little at a time; the later tests change owners, modes or what
 * stands at the path, and look at what a write replaces or leaves. Failures are told apart by
 * fragments of the error text, so rewording a message in the reader or writer breaks tests here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reconcile/identity.hpp"
#include "reconcile/siphash.hpp"
#include "support/temp_dir.hpp"

namespace penbox::docroots {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// SipHash takes its input in 8-byte words, and a final word carries the leftover bytes and the
// length. The lengths sit around that edge: 7 fills the final word's tail, 8 is one whole word
// with an empty tail, 15 and 16 repeat this one word on, and 63 is seven whole words plus a tail
// of 7.
TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference key 00 01 .. 0f over the messages 00 01 .. (n-1).
  SipKey key{};
  for (std::uint8_t i = 0; i < key.size(); ++i) key[i] = i;
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd}, {2, 0x0d6c8009d9a94f5a},
      {3, 0x85676696d7fb7e2d}, {7, 0xab0200f58b01d137}, {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5}, {16, 0x3f2acc7f57c29bdb}, {63, 0x958a324ceb064572},
  };
  // Every vector hashes a prefix of this one message, so it must be at least as long as the
  // longest length, 63.
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  for (const auto& [length, expected] : vectors) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SipHash24(key, std::string_view(message).substr(0, length)), expected);
  }
}

// Holds one record of each kind a reader must keep apart: an entry with a birth time, an absent
// path, and an entry whose birth time is 0. The records carry hashes instead of path texts, so
// they must be made with the key stored in the same state, or Find would not meet them.
State sample() {
  State s;
  for (std::uint8_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(0xa0 + i);
  s.records = {{PathHash(s.key, "/home/a/www"), {1, 7, 1'700'000'000'123'456'789}},
               {PathHash(s.key, "/home/b/www"), kAbsent},
               {PathHash(s.key, "/home/b"), {1, 9, 0}}};
  s.owed = {"alice", "bob"};
  return s;
}

TEST(StateFile, RoundTripsIdentitiesBirthTimesAndOwedUsers) {
  TempDir dir;
  const std::string path = dir / "state/docroots.state";
  // The temporary directory starts without a "state" folder, so this write must also create it.
  ASSERT_TRUE(WriteStateFile(path, sample()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // The names are stored as text, each ended by a newline. sizeof counts the literal's closing
  // null, hence the minus one: 6 bytes for alice and 4 for bob make 10 after the three records.
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kStateHeaderBytes + 3 * kStateRecordBytes + sizeof "alice\nbob\n" - 1);
  auto read = ReadStateFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->version, kStateVersion);
  EXPECT_EQ(read->Find("/home/a/www"), (Identity{1, 7, 1'700'000'000'123'456'789}));
  EXPECT_EQ(read->Find("/home/b/www"), kAbsent);
  // A path that was never stored must read as unknown, not as absent: absent is itself a recorded
  // observation, as for /home/b/www above.
  EXPECT_EQ(read->Find("/home/c/www"), kUnknownIdentity);
  EXPECT_EQ(read->owed, (std::vector<std::string>{"alice", "bob"}));
  for (const auto& entry : std::filesystem::directory_iterator(dir / "state")) {
    EXPECT_EQ(entry.path().filename(), "docroots.state") << "no temporary left";
  }

  // A host with no document roots yet and nobody owed: a header alone.
  ASSERT_TRUE(WriteStateFile(path, State{}));
  auto empty = ReadStateFile(path);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->records.empty());
  EXPECT_TRUE(empty->owed.empty());
}

// The file of the previous format: FNV-1a path hashes, no key, no birth
// times, no names.
std::string formatOne(const std::vector<std::pair<std::string, Identity>>& entries) {
  // The second parameter lets a hash go on from an earlier result, so two separate pieces of
  // memory hash as if they were joined.
  const auto fnv = [](std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
    for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    return h;
  };
  std::vector<std::array<std::uint64_t, 3>> records;
  for (const auto& [path, id] : entries) records.push_back({fnv(path), id.dev, id.ino});
  // Arrays compare element by element, so the path hash decides the order first.
  std::sort(records.begin(), records.end());
  // Each record is three 8-byte integers, 24 bytes, taken straight from memory in the host's byte
  // order. The view points into the vector, which must not change from here on.
  const std::string_view body(reinterpret_cast<const char*>(records.data()), records.size() * 24);
  const std::uint64_t count = records.size();
  // The count is hashed first and the records after it, so the checksum covers both; the version
  // and the zero field are outside it.
  const std::uint64_t checksum = fnv(body, fnv(std::string_view(reinterpret_cast<const char*>(&count), 8)));
  std::string bytes = "PBXDRID\n";
  const std::uint32_t version = 1, zero = 0;
  // The header comes to 32 bytes: 8 of magic, 4 of version, 4 of zero, 8 of count and 8 of
  // checksum. A file with one entry is therefore 56 bytes long.
  bytes.append(reinterpret_cast<const char*>(&version), 4).append(reinterpret_cast<const char*>(&zero), 4);
  bytes.append(reinterpret_cast<const char*>(&count), 8).append(reinterpret_cast<const char*>(&checksum), 8);
  return bytes.append(body);
}

// This format has no field for birth times, so they must come back as 0. An absent path is written
// as the device and inode of kAbsent and must still compare equal to it.
TEST(StateFile, ReadsThePreviousFormat) {
  TempDir dir;
  const std::string path = dir.Write("v1", formatOne({{"/home/a/www", {5, 6}}, {"/home/b/www", kAbsent}}), 0600);
  auto read = ReadStateFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->version, 1U);
  EXPECT_EQ(read->Find("/home/a/www"), (Identity{5, 6, 0}));
  EXPECT_EQ(read->Find("/home/b/www"), kAbsent);
  EXPECT_EQ(read->Find("/home/c/www"), kUnknownIdentity);
}

TEST(StateFile, DamagedFilesAreToldApart) {
  TempDir dir;
  const std::string good = dir / "good";
  ASSERT_TRUE(WriteStateFile(good, sample()));
  const std::string bytes = ReadFile(good);
  const std::string v1 = formatOne({{"/a", {1, 2}}});
  // Takes the string by value, so the good bytes stay intact for the next case.
  const auto changed = [](std::string s, std::size_t at, char c) {
    s[at] = c;
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    const char* cause;
  };
  // Changes that keep the length can be caught by the checksum alone: the byte at size - 2 is the
  // last letter of "bob", which becomes "boc". Byte 8 is the first of the version, right after the
  // magic. Changing it or the magic breaks no length, and the expected causes require that these
  // two are judged before the checksum.
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"half a header", bytes.substr(0, 20), "truncated header"},
      {"a header cut", bytes.substr(0, kStateHeaderBytes - 1), "truncated header"},
      {"a name cut", bytes.substr(0, bytes.size() - 1), "truncated or padded records"},
      {"a record missing", bytes.substr(0, kStateHeaderBytes + kStateRecordBytes), "truncated or padded"},
      {"a flipped bit in a record", changed(bytes, kStateHeaderBytes + 3, bytes[kStateHeaderBytes + 3] ^ 1),
       "checksum mismatch"},
      {"a flipped bit in the key", changed(bytes, 40, bytes[40] ^ 1), "checksum mismatch"},
      {"a flipped bit in a name", changed(bytes, bytes.size() - 2, 'c'), "checksum mismatch"},
      {"another version", changed(bytes, 8, 3), "unknown format version 3"},
      {"foreign", changed(bytes, 0, 'X'), "not a state file"},
      {"format 1 cut", v1.substr(0, v1.size() - 5), "truncated or padded records"},
      {"format 1 flipped", changed(v1, v1.size() - 1, v1.back() ^ 1), "checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 0600 keeps the reader from refusing the file for its permissions, so the error comes
    // from the content.
    const std::string path = dir.Write("bad", c.content, 0600);
    auto read = ReadStateFile(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(c.cause), std::string::npos) << read.error().Message();
    // rfind with position 0 matches at the very start only, so this asks that the message begin
    // with the operation and the path.
    EXPECT_EQ(read.error().Message().rfind("read state " + path + ": ", 0), 0U) << read.error().Message();
  }
  // A missing file and a missing folder must both keep ENOENT, which lets a caller tell a first
  // start from a damaged file.
  EXPECT_TRUE(ReadStateFile(dir / "missing").error().Is(ENOENT));
  EXPECT_TRUE(ReadStateFile(dir / "no-folder/state").error().Is(ENOENT));
}

// A file or folder someone else could have written is not read; a write
// replaces a state file of the wrong owner or mode in the daemon's own
// folder, and writes nothing into a folder others can write.
TEST(StateFile, OnlyTheDaemonsOwnFileInItsOwnFolderIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    mode_t fileMode;
    uid_t fileOwner;
    mode_t folderMode;
    uid_t folderOwner;
    const char* cause;
    bool written;  // whether a write replaces it
  };
  // Each case spoils one thing and leaves the rest as the daemon would have it. The mode 01777
  // case shows that the sticky bit does not make a shared folder acceptable.
  const Case cases[] = {
      {"another owner", 0600, 65534, 0700, 0, "the file is owned by uid 65534, not by the daemon's uid 0", true},
      {"group-writable", 0620, 0, 0700, 0, "the file is writable by group or others (mode 0620)", true},
      {"others may write", 0602, 0, 0700, 0, "the file is writable by group or others (mode 0602)", true},
      {"group-writable folder", 0600, 0, 0770, 0, "is writable by group or others (mode 0770)", false},
      {"others' folder", 0600, 0, 01777, 0, "is writable by group or others (mode 1777)", false},
      {"folder of another owner", 0600, 0, 0700, 65534, "is owned by uid 65534", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "state";
    const std::string path = folder + "/docroots.state";
    // Written while file and folder still belong to the daemon, so the content is valid and a
    // refusal below can come only from the changed owner or mode.
    ASSERT_TRUE(WriteStateFile(path, sample()));
    const std::string before = ReadFile(path);
    ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
    auto read = ReadStateFile(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(c.cause), std::string::npos) << read.error().Message();
    // An empty state differs from the sample, so a write that went through despite the folder
    // would show in the comparison with the earlier bytes.
    auto written = WriteStateFile(path, State{});
    EXPECT_EQ(static_cast<bool>(written), c.written) << (written ? "" : written.error().Message());
    if (!c.written) {
      EXPECT_NE(written.error().Message().find("nothing written"), std::string::npos) << written.error().Message();
      EXPECT_EQ(ReadFile(path), before) << "left as it was";
    } else {
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Writing into the existing file would have kept its owner and mode; uid 0 and 0600 show
      // that a new file took its place.
      EXPECT_EQ(st.st_uid, 0U);
      EXPECT_EQ(st.st_mode & 07777, 0600U);
    }
  }
}

TEST(StateFile, WhatIsNotAStateFileIsNeverReplaced) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string path = dir / "docroots.state";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The link to a valid state file is the telling case: its target would pass, so the link itself
  // has to be the ground for refusal.
  const Case cases[] = {
      {"a file of someone else's", [&] { WriteFile(path, "precious text"); }},
      {"an empty file", [&] { WriteFile(path, ""); }},
      {"a link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0); }},
      {"a link to a state file", [&] { ASSERT_EQ(::symlink((dir / "good").c_str(), path.c_str()), 0); }},
      {"a folder", [&] { std::filesystem::create_directory(path); }},
  };
  ASSERT_TRUE(WriteStateFile(dir / "good", sample()));
  const std::string good = ReadFile(dir / "good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. On a link this removes the link and not its target,
    // so the victim and the good file last through the loop.
    std::filesystem::remove_all(path);
    c.plant();
    // symlink_status reports the link itself. Following it would give the target's type, and a
    // link replaced by a regular file would go unnoticed.
    const auto planted = std::filesystem::symlink_status(path).type();
    const std::string content = planted == std::filesystem::file_type::regular ? ReadFile(path) : "";
    auto written = WriteStateFile(path, sample());
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find("not a state file, left as it is until it is moved away"),
              std::string::npos)
        << written.error().Message();
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), planted);
    if (planted == std::filesystem::file_type::regular) {
      EXPECT_EQ(ReadFile(path), content);
    }
  }
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_EQ(ReadFile(dir / "good"), good);
  EXPECT_FALSE(ReadStateFile(path)) << "a link is not followed";
}

// The temporary's name has a random part; a folder or link at a drawn name
// is passed by, never written through nor removed; a regular file there is
// a temporary a crash left, and is removed. A write that cannot finish
// leaves the old file.
TEST(StateFile, TakenTemporaryNamesArePassedBy) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string path = dir / "docroots.state";
  ASSERT_TRUE(WriteStateFile(path, sample()));
  // Draws 00.., 01.., 02.. in turn.
  std::uint8_t next = 0;
  // Fills the whole buffer with one byte value and moves on by one at each call, which makes the
  // order of drawn names predictable.
  const RandomFill counting = [&](std::span<std::uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), next++);
    return {};
  };
  // Rebuilds the name the writer makes from a draw: eight random bytes as sixteen hex digits, so a
  // draw of 1 gives ".new-" followed by 0101010101010101.
  const auto drawn = [&](std::uint8_t d) {
    std::string name = path + ".new-";
    for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", d);
    return name;
  };
  std::filesystem::create_directory(drawn(0));
  ASSERT_EQ(::symlink(victim.c_str(), drawn(1).c_str()), 0);
  std::filesystem::create_directory(drawn(2));
  // The draws 0, 1 and 2 meet taken names and 3 is free, so 9 is never drawn. Its removal
  // therefore has to come from a search for leftovers, not from a clash of names.
  WriteFile(drawn(9), "left by a crash");
  State changed = sample();
  changed.owed = {"carol"};
  ASSERT_TRUE(WriteStateFile(path, changed, counting));
  EXPECT_EQ(ReadStateFile(path)->owed, std::vector<std::string>{"carol"});
  EXPECT_TRUE(std::filesystem::is_directory(drawn(0)));
  EXPECT_TRUE(std::filesystem::is_symlink(drawn(1)));
  EXPECT_TRUE(std::filesystem::is_directory(drawn(2)));
  EXPECT_FALSE(std::filesystem::exists(drawn(3))) << "renamed into place";
  EXPECT_FALSE(std::filesystem::exists(drawn(9))) << "a crash's temporary is removed";
  EXPECT_EQ(ReadFile(victim), "keep");

  // Every name taken: the write fails and the old file stays.
  const std::string kept = ReadFile(path);
  // Draws 00.. each time, and the folder made above still holds that name, so trying again cannot
  // help and the writer has to give up.
  const RandomFill same = [](std::span<std::uint8_t> out) -> Status {
    std::fill(out.begin(), out.end(), 0);
    return {};
  };
  auto failed = WriteStateFile(path, sample(), same);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("random names were all taken"), std::string::npos)
      << failed.error().Message();
  // The kept file owes carol while the refused state owes alice and bob, so a replacement would
  // show here.
  EXPECT_EQ(ReadFile(path), kept);
}

}  // namespace
}  // namespace penbox::docroots
