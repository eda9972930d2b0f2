/*
 * Checks that the text printed by auditctl -s is turned into the enabled flag, the pid and the
 * lost count, that a missing value is named, and that the running kernel's answer can be parsed.
 */
#include "watcher/auditd/status.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace penbox::auditd {
namespace {

// What auditctl -s printed on this machine, with the daemon running and not.
constexpr std::string_view kRunning =
    "enabled 1\nfailure 1\npid 3212\nrate_limit 0\nbacklog_limit 8192\nlost 7\nbacklog 0\n"
    "backlog_wait_time 60000\nbacklog_wait_time_actual 0\nloginuid_immutable 0 unlocked\n";
// Stops before the wait-time lines, so the parser may not insist on them.
constexpr std::string_view kStopped =
    "enabled 0\nfailure 1\npid 0\nrate_limit 0\nbacklog_limit 8192\nlost 0\nbacklog 3\n";

TEST(KernelStatus, ParsesTheListing) {
  auto running = ParseKernelStatus(kRunning);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(running->enabled);
  EXPECT_EQ(running->pid, 3212);
  EXPECT_EQ(running->lost, 7U);

  auto stopped = ParseKernelStatus(kStopped);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(stopped->enabled);
  EXPECT_EQ(stopped->pid, 0);
}

// An empty listing lacks all three values and names enabled; a pid that is no number counts as
// missing, and lostx must not pass for lost.
TEST(KernelStatus, NamesWhatIsMissing) {
  const struct {
    std::string_view listing, error;
  } cases[] = {
      {"", "no enabled in audit status"},
      {"enabled 1\nlost 0\n", "no pid in audit status"},
      {"enabled 1\npid x\nlost 0\n", "no pid in audit status"},
      {"enabled 1\npid 1\nlostx 0\n", "no lost in audit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    auto parsed = ParseKernelStatus(c.listing);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

TEST(KernelStatus, ReadsTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto status = ReadKernelStatus();
  ASSERT_TRUE(status) << status.error().Message();
  // 0 is a normal pid here: no audit daemon is registered.
  EXPECT_GE(status->pid, 0);
}

}  // namespace
}  // namespace penbox::auditd
