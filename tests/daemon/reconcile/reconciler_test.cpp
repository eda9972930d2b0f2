#include "reconcile/reconciler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace penbox {
namespace {

using namespace std::chrono_literals;
using docroots::Identity;
using docroots::IdentityOf;
using docroots::StateRecord;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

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
    auto r = std::make_unique<Reconciler>(*store_, state_, period, clock_, cpu_);
    if (helpers_) r->SetHelpers(helpers_);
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
  CpuClock cpu_ = ThreadCpuTime;
  Reconciler::Helpers helpers_;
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
  second->Stop();
  std::filesystem::rename(base_ + "/bob/www", base_ + "/bob/old");
  std::filesystem::create_directories(base_ + "/bob/www");
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{"bob"});
}

TEST_F(ReconcilerTest, ABadStateFileIsABaselineAndOnlyAStateFileIsRewritten) {
  std::filesystem::create_directories(dir_ / "state");
  WriteFile(state_, "PBXDRID\n but damaged after its magic..........................");
  auto r = start();
  EXPECT_EQ(r->Requests().TakeAll(), std::vector<std::string>{});
  const auto warned = logs_.WithMsg("docroots state file unusable; taking a baseline, nobody regenerated");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].get("level"), "WARN");
  EXPECT_EQ(warned[0].get("file"), state_);
  EXPECT_TRUE(docroots::ReadStateFile(state_)) << "rewritten after the start scan";
  r->Stop();

  // Not a state file at all: a baseline, and the file is left alone; each
  // write says why it wrote nothing.
  WriteFile(state_, "the operator's notes");
  auto second = start();
  EXPECT_EQ(second->Requests().TakeAll(), std::vector<std::string>{});
  second->Stop();
  EXPECT_EQ(ReadFile(state_), "the operator's notes");
  const auto failed = logs_.WithMsg("failed to write docroots state; the file there is left as it was");
  ASSERT_EQ(failed.size(), 2U) << "the start scan's write and the stop's";
  EXPECT_NE(failed[0].get("error").find("not a state file, left as it is until it is moved away"), std::string::npos);
}

TEST_F(ReconcilerTest, AnEventsRefreshKeepsTheNextScanFromRegeneratingAgain) {
  auto r = start();
  std::filesystem::create_directories(base_ + "/bob/www");
  r->Refresh(std::vector<std::string>{base_ + "/bob/www"});
  r->Request("rule-restored");
  EXPECT_EQ(scanned(*r), std::vector<std::string>{});
  r->Stop();
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{}) << "nor after a restart";
}

// The watch paths are found by identity as last looked at: a refresh or a
// scan moves an identity with the entry, and a folder that is no watch
// path (or no longer one) places nothing.
TEST_F(ReconcilerTest, WatchPathsAreFoundByTheirIdentity) {
  auto r = start();
  const auto of = [&](const std::string& path) -> std::optional<std::string> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "(gone)";
    return r->WatchPathOf(st.st_dev, st.st_ino);
  };
  EXPECT_EQ(of(base_ + "/alice"), base_ + "/alice");
  EXPECT_EQ(of(base_ + "/alice/www"), base_ + "/alice/www");
  EXPECT_EQ(of(base_), std::nullopt) << "the base directory has no identity kept";
  std::filesystem::create_directories(base_ + "/alice/tmp");
  EXPECT_EQ(of(base_ + "/alice/tmp"), std::nullopt);

  // Renamed away, the folder places nothing once an event refreshed it; its
  // replacement and a folder renamed in place are found.
  std::filesystem::rename(base_ + "/alice/www", base_ + "/alice/old");
  std::filesystem::rename(base_ + "/alice/tmp", base_ + "/alice/www");
  EXPECT_EQ(of(base_ + "/alice/old"), base_ + "/alice/www") << "not refreshed yet";
  r->Refresh(std::vector<std::string>{base_ + "/alice/www"});
  EXPECT_EQ(of(base_ + "/alice/old"), std::nullopt);
  EXPECT_EQ(of(base_ + "/alice/www"), base_ + "/alice/www");

  // What a scan finds moves likewise.
  std::filesystem::create_directories(base_ + "/bob/www");
  r->Request("rule-restored");
  (void)scanned(*r);
  EXPECT_EQ(of(base_ + "/bob/www"), base_ + "/bob/www");
}

// Owed users are kept by name: those still waiting in the requests and those
// the owed source names, and nobody else (not the co-owners of a folder
// above a changed document root).
TEST_F(ReconcilerTest, OwedUsersAreKeptByNameAcrossAStop) {
  store_->Swap(storeOf({{"alice", {base_ + "/alice/www"}},
                        {"bob", {base_ + "/bob/www"}},
                        {"carol", {base_ + "/clients/carol/www"}},
                        {"dave", {base_ + "/clients/dave/www"}}}));
  std::filesystem::create_directories(base_ + "/clients/carol/www");
  std::filesystem::create_directories(base_ + "/clients/dave/www");
  auto r = start();
  std::vector<std::string> running = {"bob"};  // what the scheduler still owes
  r->SetOwedSource([&] { return running; });
  std::filesystem::remove(base_ + "/clients/carol/www");
  std::filesystem::remove(base_ + "/alice/www");
  r->Request("watch-restored");
  r->RunDue();
  r->Stop();  // nobody took alice and carol
  auto next = start();
  auto owed = next->Requests().TakeAll();
  std::sort(owed.begin(), owed.end());
  EXPECT_EQ(owed, (std::vector<std::string>{"alice", "bob", "carol"})) << "dave shares only an unchanged folder";
  EXPECT_EQ(logs_.WithMsg("users owed a regeneration since the last stop").size(), 1U);

  // Once run, nobody is owed any more.
  next->Stop();
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{});
}

// A state file of the previous format is read (no birth times: what is seen
// now is taken without calling it a change) and rewritten in the current
// one; a real change since is still found.
TEST_F(ReconcilerTest, AnUpgradeKeepsWhatThePreviousFormatStored) {
  auto r = start();
  r->Stop();
  r.reset();
  const auto stored = docroots::ReadStateFile(state_);
  ASSERT_TRUE(stored);
  // The same identities in format 1: FNV-1a hashes of the path texts.
  const auto fnv = [](std::string_view bytes, std::uint64_t h = 14695981039346656037ULL) {
    for (const unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
    return h;
  };
  std::vector<std::array<std::uint64_t, 3>> records;
  for (const auto& [path, users] : store_->Get()->WatchPathToUsers) {
    const Identity id = stored->Find(path);
    if (id != docroots::kUnknownIdentity) records.push_back({fnv(path), id.dev, id.ino});
  }
  std::sort(records.begin(), records.end());
  const std::string_view body(reinterpret_cast<const char*>(records.data()), records.size() * 24);
  const std::uint64_t count = records.size();
  const std::uint64_t checksum = fnv(body, fnv(std::string_view(reinterpret_cast<const char*>(&count), 8)));
  const std::uint32_t version = 1, zero = 0;
  std::string v1 = "PBXDRID\n";
  v1.append(reinterpret_cast<const char*>(&version), 4).append(reinterpret_cast<const char*>(&zero), 4);
  v1.append(reinterpret_cast<const char*>(&count), 8).append(reinterpret_cast<const char*>(&checksum), 8);
  WriteFile(state_, v1.append(body));

  std::filesystem::create_directories(base_ + "/bob/www");
  auto upgraded = start();
  EXPECT_EQ(upgraded->Requests().TakeAll(), std::vector<std::string>{"bob"}) << "alice's unchanged root is no change";
  EXPECT_EQ(logs_.WithMsg("docroots state file of an earlier format; read, and rewritten in the current one").size(),
            1U);
  const auto rewritten = docroots::ReadStateFile(state_);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->version, docroots::kStateVersion);
  EXPECT_NE(rewritten->Find(base_ + "/alice/www").born, 0U) << "the birth time is kept from now on";
}

// rmdir and mkdir often give the same inode number again (ext4 nearly
// always); the birth time still tells the new folder from the old one.
TEST_F(ReconcilerTest, AFolderReplacedUnderTheSameInodeNumberIsAChange) {
  const std::string www = base_ + "/alice/www";
  auto first = IdentityOf(www.c_str());
  ASSERT_TRUE(first);
  if (first->born == 0) GTEST_SKIP() << "this file system keeps no birth times";
  auto r = start();
  r->Stop();
  r.reset();
  bool reused = false;
  for (int attempt = 0; attempt < 1000 && !reused; ++attempt) {
    ASSERT_EQ(::rmdir(www.c_str()), 0);
    ASSERT_EQ(::mkdir(www.c_str(), 0755), 0);
    reused = IdentityOf(www.c_str())->ino == first->ino;
  }
  if (!reused) GTEST_SKIP() << "the file system gave no inode number twice";
  EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{"alice"});
}

// The state file's device numbers rewritten, as a reboot renumbers the
// devices of some file systems: when every stored path of a device shows the
// same entry under another number, nobody is regenerated.
TEST_F(ReconcilerTest, ARenumberedDeviceRegeneratesNobody) {
  const std::uint64_t oldDevice = makedev(250, 7);
  struct Case {
    const char* name;
    std::function<void(docroots::State&)> alsoStored;  // besides the new device number
    std::function<void()> alsoOnDisk;
    std::vector<std::string> regenerated;
  };
  const Case cases[] = {
      {"renumbered alone", [](docroots::State&) {}, [] {}, {}},
      {"a removal besides", [](docroots::State&) {}, [&] { std::filesystem::remove(base_ + "/alice/www"); }, {"alice"}},
      {"one inode differs: no renumbering",
       [&](docroots::State& s) {
         for (auto& r : s.records) {
           if (r.pathHash == s.HashOf(base_ + "/alice/www")) ++r.id.ino;
         }
       },
       [] {}, {"alice", "bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(base_ + "/alice/www");
    std::filesystem::remove(state_);
    start()->Stop();
    auto stored = docroots::ReadStateFile(state_);
    ASSERT_TRUE(stored);
    std::uint64_t newDevice = 0;
    for (auto& r : stored->records) {
      if (r.id.ino == 0) continue;
      newDevice = std::exchange(r.id.dev, oldDevice);
    }
    c.alsoStored(*stored);
    ASSERT_TRUE(docroots::WriteStateFile(state_, *stored));
    c.alsoOnDisk();
    const std::size_t warned = logs_.WithMsg("docroots device renumbered; identities updated, nobody regenerated").size();
    auto r = start();
    auto owners = r->Requests().TakeAll();
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, c.regenerated);
    const auto renumbered = logs_.WithMsg("docroots device renumbered; identities updated, nobody regenerated");
    if (c.regenerated.size() > 1) {
      EXPECT_EQ(renumbered.size(), warned);
    } else {
      ASSERT_EQ(renumbered.size(), warned + 1);
      EXPECT_EQ(renumbered.back().get("before"), "250:7");
      EXPECT_EQ(renumbered.back().get("after"), docroots::DeviceText(newDevice));
    }
    r->Stop();
    EXPECT_EQ(start()->Requests().TakeAll(), std::vector<std::string>{}) << "the new numbers are stored";
  }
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
  for (std::string_view reason :
       {kScanUnresolvedEvent, kScanEventsDropped, kScanKernelLost, kScanLogRotated, kScanLogTruncated}) {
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

// However large the host, the scans tenants can cause take a bounded share
// of a core: the next waits in proportion to what the last one cost.
TEST_F(ReconcilerTest, TenantScansWaitInProportionToTheirCost) {
  std::chrono::nanoseconds spent{};
  cpu_ = [&] { return spent += 1s; };  // each reading 1 s later: a scan on one thread costs 1 s
  auto r = start(0ns);
  r->Request(kScanLogRotated);
  r->RunDue();
  const std::size_t scans = logs_.WithMsg("docroots scan").size();
  r->Request(kScanUnresolvedEvent);
  r->RunDue();
  EXPECT_EQ(r->NextDue(), (clock_.Now() + 1s * kTenantWorkSpacingFactor).mono);
  clock_.Advance(kTenantScanSpacing);
  r->Request(kScanEventsDropped);
  r->RunDue();
  EXPECT_EQ(logs_.WithMsg("docroots scan").size(), scans) << "held past the floor";
  clock_.Advance(1s * kTenantWorkSpacingFactor - kTenantScanSpacing);
  r->RunDue();
  ASSERT_EQ(logs_.WithMsg("docroots scan").size(), scans + 1);
  EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), "events-dropped,unresolved-event") << "merged";

  // A scan the host asks for is not held back, and answers those waiting.
  r->Request(kScanUnresolvedEvent);
  r->Request("rule-restored");
  r->RunDue();
  EXPECT_EQ(logs_.WithMsg("docroots scan").back().get("reason"), "rule-restored,unresolved-event");
}

// An event's refresh looks at the paths it named, and below one only when
// that one changed: a folder renamed takes its document roots with it, a
// folder something was made in stays what it was.
TEST_F(ReconcilerTest, AnEventRefreshesWhatItNamedAndWhatMovedWithIt) {
  const std::string sites = base_ + "/alice/sites";
  store_->Swap(storeOf({{"alice", {sites + "/a", sites + "/b"}}, {"bob", {base_ + "/bob/www"}}}));
  std::filesystem::create_directories(sites + "/b");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> named;
    std::vector<std::string> scanFinds;
  };
  const Case cases[] = {
      {"a document root made", [&] { std::filesystem::create_directory(sites + "/a"); }, {sites + "/a"}, {}},
      {"its folder renamed and made anew",
       [&] {
         std::filesystem::rename(sites, base_ + "/alice/old");
         std::filesystem::create_directories(sites + "/a");
       },
       {sites},
       {}},
      {"only the folder named", [&] { std::filesystem::remove(sites + "/a"); }, {sites}, {"alice"}},
      {"a path that is no watch path", [&] { std::filesystem::create_directory(sites + "/a"); }, {sites + "/x"},
       {"alice"}},
  };
  auto r = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    r->Refresh(c.named);
    r->Request("rule-restored");
    EXPECT_EQ(scanned(*r), c.scanFinds);
  }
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

// Enough users and absent document roots for a scan of several ranges, so
// that helpers can take some; then one document root per user made. The
// requests must come in the order of the watch paths, as from a scan on one
// thread, and every path must be looked at.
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
    ASSERT_GE(store_->Get()->WatchPathToUsers.size(), 4 * kScanChunk) << "not enough chunks for every range";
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

// Helpers on threads of their own, as the scheduler's idle workers.
TEST_F(WideScanTest, ASpreadScanAsksInTheOrderOfOneThread) {
  std::mutex mu;
  std::vector<std::jthread> threads;
  helpers_ = [&](std::function<void()> piece) {
    std::lock_guard lock(mu);
    threads.emplace_back(std::move(piece));
  };
  EXPECT_EQ(scanFindsEachMadeRoot(), "");
  std::lock_guard lock(mu);
  EXPECT_FALSE(threads.empty()) << "no range was lent";
}

// Workers all busy with runs take the pieces only after the scan has ended:
// the task did every range itself, and a late piece does nothing.
TEST_F(WideScanTest, HelpersThatComeLateStillGetTheWholeScan) {
  std::vector<std::function<void()>> late;
  helpers_ = [&](std::function<void()> piece) { late.push_back(std::move(piece)); };
  EXPECT_EQ(scanFindsEachMadeRoot(), "");
  ASSERT_FALSE(late.empty());
  const std::size_t scans = logs_.WithMsg("docroots scan").size();
  for (auto& piece : late) piece();
  EXPECT_EQ(logs_.WithMsg("docroots scan").size(), scans);
}

}  // namespace
}  // namespace penbox
