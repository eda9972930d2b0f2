#include "instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace penbox
