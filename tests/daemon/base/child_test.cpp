#include "base/child.hpp"

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

namespace penbox {
namespace {

TEST(RunChild, CapturesOutput) {
  auto out = RunChild({"sh", "-c", "printf out; printf err >&2; printf more"}, Capture::Stdout);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.output, "outmore");

  auto both = RunChild({"sh", "-c", "printf 1; printf 2 >&2; printf 3"}, Capture::Combined);
  EXPECT_FALSE(both.error);
  EXPECT_EQ(both.output, "123") << "standard error interleaves in the order written";

  auto none = RunChild({"sh", "-c", "echo hidden; echo hidden >&2"}, Capture::None);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.output, "");
}

TEST(RunChild, ReportsFailures) {
  auto status = RunChild({"sh", "-c", "echo partial; exit 3"}, Capture::Combined);
  ASSERT_TRUE(status.error);
  EXPECT_EQ(status.error->Message(), "exit status 3");
  EXPECT_EQ(status.output, "partial\n") << "output is kept when the child fails";

  auto killed = RunChild({"sh", "-c", "kill -KILL $$"}, Capture::None);
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->Message(), "signal: Killed");

  auto missing = RunChild({"penbox-no-such-program-x"}, Capture::Combined);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message(), "exec: \"penbox-no-such-program-x\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
}

TEST(RunChild, StandardInputIsEmptyAndSignalsAreReset) {
  auto in = RunChild({"sh", "-c", "cat; echo end"}, Capture::Stdout);
  EXPECT_EQ(in.output, "end\n");

  // The daemon blocks SIGTERM in its threads; the child must not inherit that.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto term = RunChild({"sh", "-c", "kill -TERM $$; sleep 5"}, Capture::None);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(term.error);
  EXPECT_EQ(term.error->Message(), "signal: Terminated");
}

TEST(RunChild, LargeOutputIsReadWhole) {
  auto big = RunChild({"sh", "-c", "head -c 3000000 /dev/zero"}, Capture::Combined);
  EXPECT_FALSE(big.error);
  EXPECT_EQ(big.output.size(), 3000000U);
}

}  // namespace
}  // namespace penbox
