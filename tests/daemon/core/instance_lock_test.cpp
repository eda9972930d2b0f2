#include "instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace penbox {
namespace {

// A running daemon is told by its lock, which -check only looks at: it
// neither takes it nor makes the file, and a FIFO planted at its name
// holds neither side up.
TEST(StateLock, TellsARunningDaemonWithoutTakingTheLock) {
  const penbox::testing::TempDir dir;
  const std::string state = dir / "state/docroots.state";
  auto absent = StateLocked(state);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_EQ(*absent, StateLock::NoFile);
  EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "the look made something";
  {
    auto held = LockState(state);
    ASSERT_TRUE(held && *held) << (held ? "busy" : held.error().Message());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    for (int look = 0; look < 2; ++look) {
      auto locked = StateLocked(state);
      ASSERT_TRUE(locked);
      EXPECT_EQ(*locked, StateLock::Held) << "look " << look;
    }
    auto second = LockState(state);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "a second daemon took the lock";
  }
  auto released = StateLocked(state);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, StateLock::Free) << "the lock outlived its holder";

  const std::string fifoState = dir / "fifo.state";
  ASSERT_EQ(::mkfifo(StateLockPath(fifoState).c_str(), 0600), 0);
  EXPECT_FALSE(StateLocked(fifoState));
  EXPECT_FALSE(LockState(fifoState));
}

// Another user who can write where the lock is, or who owns what stands at
// its name, could hold it (no daemon would start) or fake a running daemon
// to -check: both sides refuse, and what stands there is left as it is.
TEST(StateLock, RefusesALockThatIsNotTheDaemonsAlone) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& lock)> plant;
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a link to a file of the daemon's",
       [](const std::string& folder, const std::string& lock) {
         std::ofstream(folder + "/target") << "kept\n";
         ASSERT_EQ(::symlink((folder + "/target").c_str(), lock.c_str()), 0);
       }},
      {"a file writable by others",
       [](const std::string&, const std::string& lock) {
         std::ofstream(lock).flush();
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       }},
      {"a file of another user",
       [](const std::string&, const std::string& lock) {
         std::ofstream(lock).flush();
         ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
       },
       true},
      {"a folder writable by all, sticky",
       [](const std::string& folder, const std::string&) { ASSERT_EQ(::chmod(folder.c_str(), 01777), 0); }},
      {"a folder writable by its group",
       [](const std::string& folder, const std::string&) { ASSERT_EQ(::chmod(folder.c_str(), 0770), 0); }},
      {"a folder of another user",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
       },
       true},
  };
  const penbox::testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    const std::string folder = dir / std::to_string(n++);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string state = folder + "/docroots.state";
    const std::string lock = StateLockPath(state);
    c.plant(folder, lock);
    struct stat before {};
    const bool existed = ::lstat(lock.c_str(), &before) == 0;
    EXPECT_FALSE(StateLocked(state)) << "-check believed it";
    EXPECT_FALSE(LockState(state)) << "the daemon took it";
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after) == 0, existed);
    if (existed) {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    if (std::ifstream target(folder + "/target"); target) {
      std::string kept;
      std::getline(target, kept);
      EXPECT_EQ(kept, "kept");
    }
  }
  // A folder others may read but not write is the daemon's alone.
  const std::string readable = dir / "readable";
  ASSERT_EQ(::mkdir(readable.c_str(), 0755), 0);
  auto held = LockState(readable + "/docroots.state");
  ASSERT_TRUE(held && *held) << (held ? "busy" : held.error().Message());
}

}  // namespace
}  // namespace penbox
