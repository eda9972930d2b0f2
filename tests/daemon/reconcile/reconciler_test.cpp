#include "reconcile/reconciler.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using docroots::Identity;
using docroots::StateRecord;
using testing::LogCapture;
using testing::TempDir;

std::string slurp(const std::string& path) {
  std::string out(std::filesystem::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

void spit(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StateFile, RoundTripsSortedAndPrivate) {
  TempDir dir;
  const std::string path = dir / "state/docroots.state";
  const std::vector<StateRecord> records{{3, {1, 7}}, {1, docroots::kAbsent}, {2, docroots::kOwedIdentity}};
  ASSERT_TRUE(docroots::WriteStateFile(path, records));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), docroots::kStateHeaderBytes + 3 * docroots::kStateRecordBytes);
  auto read = docroots::ReadStateFile(path);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 3U);
  EXPECT_EQ(docroots::FindStored(*read, 3), (Identity{1, 7}));
  EXPECT_EQ(docroots::FindStored(*read, 2), docroots::kOwedIdentity);
  EXPECT_EQ(docroots::FindStored(*read, 9), docroots::kUnknownIdentity);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  // A host with no document roots yet: a header alone.
  ASSERT_TRUE(docroots::WriteStateFile(path, {}));
  auto empty = docroots::ReadStateFile(path);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST(StateFile, BadFilesAreToldApart) {
  TempDir dir;
  const std::string good = dir / "good";
  ASSERT_TRUE(docroots::WriteStateFile(good, {{1, {1, 2}}, {2, {3, 4}}}));
  const std::string bytes = slurp(good);
  std::string flipped = bytes, version = bytes, foreign = bytes;
  flipped[bytes.size() - 1] ^= 1;
  version[8] = 2;
  foreign[0] = 'X';
  struct Case {
    const char* name;
    std::string content;
    const char* cause;
  };
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"half a header", bytes.substr(0, 20), "truncated header"},
      {"a record cut", bytes.substr(0, bytes.size() - 5), "truncated or padded records"},
      {"a record missing", bytes.substr(0, bytes.size() - docroots::kStateRecordBytes), "truncated or padded"},
      {"a flipped bit", flipped, "checksum mismatch"},
      {"another version", version, "unknown format version 2"},
      {"foreign", foreign, "not a state file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad";
    spit(path, c.content);
    auto read = docroots::ReadStateFile(path);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(c.cause), std::string::npos) << read.error().Message();
    EXPECT_EQ(read.error().Message().rfind("read state " + path + ": ", 0), 0U) << read.error().Message();
  }
  EXPECT_TRUE(docroots::ReadStateFile(dir / "missing").error().Is(ENOENT));
  ASSERT_EQ(::symlink(good.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(docroots::ReadStateFile(dir / "link")) << "a link is not followed";
}

TEST(StateFile, NeverWritesThroughALinkLeftAtItsTemporary) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "keep");
  const std::string path = dir / "docroots.state";
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".new").c_str()), 0);
  ASSERT_TRUE(docroots::WriteStateFile(path, {{1, {1, 2}}}));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_TRUE(docroots::ReadStateFile(path));
  // A link in place of the state file itself is replaced, not followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(docroots::WriteStateFile(path, {{1, {1, 2}}}));
  EXPECT_EQ(slurp(victim), "keep");
}

// Two users under a base directory of real folders, a state file, a clock
// moved by hand; each "start" is a new reconciler over the same state file.
class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_ / "home";
    std::filesystem::create_directories(base_ + "/alice/www");
    std::filesystem::create_directories(base_ + "/bob");
    store_ = std::make_unique<CurrentStore>(storeOf({{"alice", {base_ + "/alice/www"}}, {"bob", {base_ + "/bob/www"}}}));
  }
  StorePtr storeOf(const docroots::UserDocroots& lists) {
    return docroots::buildStore(base_, std::chrono::system_clock::now(), lists);
  }
  std::unique_ptr<Reconciler> start(std::chrono::nanoseconds period = 10min) {
    auto r = std::make_unique<Reconciler>(*store_, state_, period, clock_);
    r->Start();
    r->RunDue();
    return r;
  }
  std::vector<std::string> scanned(Reconciler& r) {
    r.RunDue();
    return r.Requests().TakeAll();
  }

  LogCapture logs_{log::Level::Info};
  TempDir dir_;
  std::string base_;
  std::string state_ = dir_ / "state/docroots.state";
  ManualClock clock_;
  std::unique_ptr<CurrentStore> store_;
};

TEST_F(ReconcilerTest, ChangesWhileStoppedRegenerateExactlyTheirOwners) {
  auto first = start();
  EXPECT_EQ(first->Requests().TakeAll(), std::vector<std::string>{}) << "a first start is a baseline";
  ASSERT_EQ(logs_.WithMsg("no docroots state file; taking a baseline, nobody regenerated").size(), 1U);
  first->Stop();
  first.reset();

  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{}) << "nothing changed";

  std::filesystem::create_directories(base_ + "/bob/www");  // made
  std::filesystem::remove(base_ + "/alice/www");            // removed
  auto second = start();
  auto owners = second->Requests().TakeAll();
  std::sort(owners.begin(), owners.end());
  EXPECT_EQ(owners, (std::vector<std::string>{"alice", "bob"}));
  auto changes = logs_.WithMsg("docroot changed while unobserved");
  ASSERT_EQ(changes.size(), 2U);
  if (changes[0].get("user") != "alice") std::swap(changes[0], changes[1]);
  EXPECT_EQ(changes[0].get("user"), "alice");
  EXPECT_EQ(changes[0].get("path"), base_ + "/alice/www");
  EXPECT_NE(changes[0].get("before").find("inode "), std::string::npos);
  EXPECT_EQ(changes[0].get("after"), "absent");
  EXPECT_EQ(changes[1].get("before"), "absent");
  const auto scans = logs_.WithMsg("docroots scan");
  EXPECT_EQ(scans.back().get("reason"), "start");
  EXPECT_EQ(scans.back().get("paths"), "4");
  EXPECT_EQ(scans.back().get("changed"), "2");

  // Renamed away and made anew: the same name, another inode.
  second->Regenerated("alice");
  second->Regenerated("bob");
  second->Stop();
  std::filesystem::rename(base_ + "/bob/www", base_ + "/bob/old");
  std::filesystem::create_directories(base_ + "/bob/www");
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{"bob"});
}

TEST_F(ReconcilerTest, ABadStateFileIsABaselineAndIsRewritten) {
  std::filesystem::create_directories(dir_ / "state");
  spit(state_, "garbage that is not a state file at all.........");
  auto r = start();
  EXPECT_EQ(r->Requests().TakeAll(), std::vector<std::string>{});
  const auto warned = logs_.WithMsg("docroots state file unusable; taking a baseline, nobody regenerated");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].get("level"), "WARN");
  EXPECT_EQ(warned[0].get("file"), state_);
  EXPECT_TRUE(docroots::ReadStateFile(state_)) << "rewritten after the start scan";
}

TEST_F(ReconcilerTest, AnEventsRefreshKeepsTheNextScanFromRegeneratingAgain) {
  auto r = start();
  std::filesystem::create_directories(base_ + "/bob/www");
  r->Refresh("bob");
  r->Regenerated("bob");
  r->Request("rule-restored");
  EXPECT_EQ(scanned(*r), std::vector<std::string>{});
  r->Stop();
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{}) << "nor after a restart";
}

TEST_F(ReconcilerTest, UsersNotYetRegeneratedAtTheStopAreOwedAtTheNextStart) {
  auto r = start();
  std::filesystem::remove(base_ + "/alice/www");
  r->Request("watch-restored");
  EXPECT_EQ(scanned(*r), std::vector<std::string>{"alice"});
  r->Stop();  // the dispatch loop ended before alice's run
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{"alice"});
}

TEST_F(ReconcilerTest, ThePeriodicScanFollowsTheHandMovedClock) {
  auto r = start(10min);
  EXPECT_EQ(r->NextDue(), (clock_.Now() + 10min).mono);
  std::filesystem::remove(base_ + "/alice/www");
  clock_.Advance(9min);
  EXPECT_EQ(scanned(*r), std::vector<std::string>{}) << "not due yet";
  clock_.Advance(1min);
  EXPECT_EQ(scanned(*r), std::vector<std::string>{"alice"});
  EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), "periodic");
  EXPECT_EQ(r->NextDue(), (clock_.Now() + 10min).mono);

  EXPECT_EQ(start(0ns)->NextDue(), kNoDeadline) << "0 turns it off";
}

TEST_F(ReconcilerTest, ScansATenantCanCauseAreSpacedNotDropped) {
  auto r = start(0ns);
  for (std::string_view reason : {kScanUnresolvedEvent, kScanEventsDropped, kScanKernelLost}) {
    SCOPED_TRACE(reason);
    const std::size_t before = logs_.WithMsg("docroots scan").size();
    r->Request(reason);
    r->RunDue();
    r->Request(reason);
    r->RunDue();
    r->Request(reason);
    r->RunDue();
    EXPECT_EQ(logs_.WithMsg("docroots scan").size(), before + 1) << "at most one per spacing";
    EXPECT_EQ(r->NextDue(), (clock_.Now() + kTenantScanSpacing).mono);
    clock_.Advance(kTenantScanSpacing);
    r->RunDue();
    EXPECT_EQ(logs_.WithMsg("docroots scan").size(), before + 2) << "the waiting one runs";
    EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), reason);
    clock_.Advance(kTenantScanSpacing);
  }
  // A window the host ends is scanned at once.
  r->Request(kScanUnresolvedEvent);
  r->RunDue();
  r->Request("rule-restored");
  r->Request(kScanAuditdRestarted);
  r->RunDue();
  EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), "auditd-restarted,rule-restored");
}

TEST_F(ReconcilerTest, ANewWatchPathOfAReloadIsABaseline) {
  auto r = start();
  std::filesystem::create_directories(base_ + "/carol/www");
  store_->Swap(storeOf({{"alice", {base_ + "/alice/www"}}, {"carol", {base_ + "/carol/www"}}}));
  r->StoreSwapped();
  r->RunDue();
  std::filesystem::remove(base_ + "/alice/www");
  r->Request("rule-restored");
  EXPECT_EQ(scanned(*r), std::vector<std::string>{"alice"}) << "carol's paths were baselined, alice's carried";
  std::filesystem::remove(base_ + "/carol/www");
  r->Request("rule-restored");
  EXPECT_EQ(scanned(*r), std::vector<std::string>{"carol"});
}

// Enough users and absent document roots for a scan of several chunks, so
// that it runs on several threads; then one document root per user made.
// The requests must come in the order of the watch paths, as from a scan on
// one thread, and every path must be looked at.
class WideScanTest : public ReconcilerTest {
 protected:
  static constexpr int kUsers = 24;
  static constexpr int kRootsPerUser = 1000;

  void SetUp() override {
    ReconcilerTest::SetUp();
    docroots::UserDocroots lists;
    for (int u = 0; u < kUsers; ++u) {
      const std::string user = fmt::format("user{:02}", u);
      std::filesystem::create_directories(base_ + "/" + user);
      for (int d = 0; d < kRootsPerUser; ++d) lists[user].push_back(fmt::format("{}/{}/d{:04}", base_, user, d));
    }
    store_->Swap(storeOf(lists));
    ASSERT_GE(store_->Get()->WatchPathToUsers.size(), 4 * kScanChunk) << "not enough chunks for every thread";
  }

  // Empty when the scan after the changes asked for exactly what it should.
  std::string scanFindsEachMadeRoot() {
    auto r = start();
    if (!r->Requests().TakeAll().empty()) return "a baseline regenerated";
    const StorePtr store = store_->Get();
    const auto& paths = store->WatchPathToUsers;
    const auto there = [&](std::uint32_t i) {
      struct stat st {};
      return ::lstat(std::string(paths.entry(i).first).c_str(), &st) == 0;
    };
    std::vector<bool> before(paths.size());
    for (std::uint32_t i = 0; i < paths.size(); ++i) before[i] = there(i);
    for (int u = 0; u < kUsers; ++u) {
      std::filesystem::create_directories(fmt::format("{}/user{:02}/d{:04}", base_, u, (u * 37) % kRootsPerUser));
    }
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < paths.size(); ++i) {
      const auto users = paths.entry(i).second;
      if (there(i) && !before[i]) expected.insert(expected.end(), users.begin(), users.end());
    }
    r->Request("rule-restored");
    const auto owners = scanned(*r);
    if (expected.size() != kUsers || owners != expected) {
      return fmt::format("asked for [{}], expected [{}]", fmt::join(owners, ","), fmt::join(expected, ","));
    }
    const auto scan = logs_.WithMsg("docroots scan").back();
    if (scan.get("paths") != std::to_string(kUsers * (kRootsPerUser + 1)) || scan.get("changed") != "24") {
      return "scan record " + scan.line;
    }
    return "";
  }
};

TEST_F(WideScanTest, ASpreadScanAsksInTheOrderOfOneThread) { EXPECT_EQ(scanFindsEachMadeRoot(), ""); }

// This process's thread starts fail as on a host out of threads: a real uid
// other than root under a process limit of 0, without the capabilities that
// pass the limit. Files are still looked at as root (effective uid 0).
bool denyNewThreads() {
  if (::setresuid(65534, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const unsigned cap : {CAP_SYS_ADMIN, CAP_SYS_RESOURCE}) caps[cap / 32].effective &= ~(1U << (cap % 32));
  if (::syscall(SYS_capset, &header, caps) != 0) return false;
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

TEST_F(WideScanTest, AHostOutOfThreadsStillGetsTheWholeScan) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a real uid";
  EXPECT_EXIT(
      {
        if (!denyNewThreads()) {
          std::fprintf(stderr, "could not deny threads: %s\n", std::strerror(errno));
          std::_Exit(2);
        }
        const std::string failed = scanFindsEachMadeRoot();
        if (!failed.empty()) {
          std::fprintf(stderr, "%s\n", failed.c_str());
          std::_Exit(1);
        }
        if (logs_.WithMsg("docroots scan on fewer threads").empty()) {
          std::fprintf(stderr, "no thread was refused\n");
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace penbox
