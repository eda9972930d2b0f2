#include "base/fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace penbox {
namespace {

std::atomic<int> g_interrupts{0};
extern "C" void countInterrupt(int) { g_interrupts.fetch_add(1); }

// A pipe whose ends close with the test.
struct Pipe {
  Fd read;
  Fd write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = Fd(fds[0]);
      write = Fd(fds[1]);
    }
  }
};

TEST(ReadSome, CountsBytesAndTheEnd) {
  Pipe p;
  ASSERT_TRUE(p.read);
  ASSERT_TRUE(WriteAll(p.write.get(), "hello"));
  char buf[16];
  auto n = ReadSome(p.read.get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hello");
  p.write.reset();
  n = ReadSome(p.read.get(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0U) << "the end of the file";

  auto bad = ReadSome(p.write.get(), buf);  // closed: EBADF
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(EBADF));
  EXPECT_TRUE(bad.error().Message().starts_with("read: ")) << bad.error().Message();
}

// A signal caught by a handler installed without SA_RESTART interrupts a
// blocked read; the read is made again and returns what comes later.
TEST(ReadSome, RetriesWhenASignalInterrupts) {
  struct sigaction sa {};
  sa.sa_handler = countInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  g_interrupts = 0;

  Pipe p;
  ASSERT_TRUE(p.read);
  std::optional<Result<std::size_t>> got;
  char buf[16];
  std::thread reader([&] { got = ReadSome(p.read.get(), buf); });
  // Signals until several were caught, so that some arrive while the reader
  // is blocked; only then does the data come.
  const auto deadline = std::chrono::steady_clock::now() + penbox::testing::kHang;
  while (g_interrupts.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WriteAll(p.write.get(), "late"));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(g_interrupts.load(), 5);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().Message();
  EXPECT_EQ(std::string_view(buf, **got), "late");
}

}  // namespace
}  // namespace penbox
