// The reconciler's scan of every watch path, and what its identities cost.
//
// A tree of 10,000 and of 100,000 users under a base directory on tmpfs
// (/dev/shm when there is one): /base/userNNNNNN with public_html made and
// blog listed but absent, so 3 watch paths per user, a third of them absent.
// Figures per size: the wall time of a full scan with a warm cache (median
// of 5) and of the state write that ends it, the time of a start with a
// state file and of a reload (the identities carried over to a new store of
// the same paths), heap bytes per watch path that the reconciler keeps, and state file bytes
// per watch path. The scan lends its ranges to the idle workers of a
// scheduler with the daemon's 4, as the daemon does. The reference is a bare loop of lstat over the same paths
// in the same run: what no scan can go below.
//
// Then the refresh an event asks for before its user's regeneration, for a
// user with 5,000 document roots and for one with a single one: a document
// root made or removed, named with the folder it was made in; by the paths
// the event named (median of 2,000 events) and by the whole user (of 200).

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "current_store.hpp"
#include "reconcile/reconciler.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// A scheduler that is never asked for a run: its workers only help.
penbox::scheduler::Scheduler& idleWorkers() {
  static penbox::Timer timer;
  static penbox::scheduler::Scheduler* workers = [] {
    (void)timer.Start();
    auto* s = new penbox::scheduler::Scheduler(penbox::scheduler::Settings{}, timer);
    (void)s->Start();
    return s;
  }();
  return *workers;
}

void run(const std::string& root, int users) {
  const std::string base = root + "/home";
  penbox::docroots::UserDocroots lists;
  char name[32];
  for (int i = 0; i < users; ++i) {
    std::snprintf(name, sizeof name, "user%06d", i);
    const std::string home = base + "/" + name;
    std::filesystem::create_directories(home + "/public_html");
    lists[name] = {home + "/public_html", home + "/blog"};
  }
  penbox::CurrentStore current(penbox::docroots::buildStore(base, std::chrono::system_clock::now(), lists));
  auto reloaded = penbox::docroots::buildStore(base, std::chrono::system_clock::now(), lists);
  lists.clear();
  const std::string statePath = root + "/state/docroots.state";

  std::size_t paths = 0;
  std::vector<std::string> below;
  for (const auto& [path, owners] : current.Get()->WatchPathToUsers) {
    if (path.size() > base.size() && path.starts_with(base + "/")) below.emplace_back(path);
  }
  paths = below.size();

  // The reference: lstat alone.
  std::vector<double> bare;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = Clock::now();
    struct stat st {};
    std::size_t present = 0;
    for (const auto& p : below) present += ::lstat(p.c_str(), &st) == 0;
    bare.push_back(ms(Clock::now() - t0));
    if (present == 0) std::abort();
  }
  below.clear();
  below.shrink_to_fit();
  ::malloc_trim(0);

  // A first start (baseline), then a restart with the state file.
  {
    penbox::Reconciler first(current, statePath, std::chrono::nanoseconds{0});
    first.Start();
    first.RunDue();
    first.Stop();
  }
  ::malloc_trim(0);
  const std::size_t heapBefore = heapInUse();
  const auto t0 = Clock::now();
  auto r = std::make_unique<penbox::Reconciler>(current, statePath, std::chrono::nanoseconds{0});
  r->SetHelpers([](std::function<void()> piece) { idleWorkers().Help(std::move(piece)); });
  r->Start();
  const double adoptMs = ms(Clock::now() - t0);
  ::malloc_trim(0);
  const std::size_t heapKept = heapInUse() - heapBefore;
  r->RunDue();  // the start scan

  std::vector<double> scans;
  for (int rep = 0; rep < 5; ++rep) {
    r->Request("rule-restored");
    const auto s0 = Clock::now();
    r->RunDue();  // scan and state write
    scans.push_back(ms(Clock::now() - s0));
    if (!r->Requests().TakeAll().empty()) std::abort();
  }
  // The state write that ends each scan, alone.
  std::vector<double> writes;
  for (int rep = 0; rep < 5; ++rep) {
    const auto w0 = Clock::now();
    if (!r->WriteState()) std::abort();
    writes.push_back(ms(Clock::now() - w0));
  }
  const auto fileBytes = std::filesystem::file_size(statePath);
  current.Swap(std::move(reloaded));
  r->StoreSwapped();
  const auto a0 = Clock::now();
  r->RunDue();  // the identities carried over to a reload's store
  const double reloadMs = ms(Clock::now() - a0);
  std::printf("%7d users, %7zu watch paths: scan %7.1f ms (state write %5.1f ms of it; bare lstat loop %7.1f ms), start with state %6.1f ms, reload %6.1f ms,"
              " kept %5.1f B/path, state file %5.1f B/path\n",
              users, paths, median(scans), median(writes), median(bare), adoptMs, reloadMs, static_cast<double>(heapKept) / static_cast<double>(paths),
              static_cast<double>(fileBytes) / static_cast<double>(paths));
}

// Per-event refresh cost, in microseconds: the watch paths the event named.
double refreshCost(penbox::Reconciler& r, const std::string& home, int roots) {
  std::vector<double> byPaths;
  const std::string root = home + "/d" + std::to_string(roots / 2);
  const std::vector<std::string> named = {root, home};
  const auto event = [&](int rep) {
    if ((rep % 2 == 0 ? ::mkdir(root.c_str(), 0755) : ::rmdir(root.c_str())) != 0) std::abort();
  };
  for (int rep = 0; rep < 2000; ++rep) {
    event(rep);
    const auto t0 = Clock::now();
    r.Refresh(named);
    byPaths.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return median(byPaths);
}

void refreshRun(const std::string& root) {
  const std::string base = root + "/home";
  penbox::docroots::UserDocroots lists;
  constexpr int kMany = 5000;
  for (const auto& [user, roots] : {std::pair{"many", kMany}, std::pair{"one", 1}}) {
    const std::string home = base + "/" + user;
    std::filesystem::create_directories(home);
    for (int d = 0; d < roots; ++d) {
      lists[user].push_back(home + "/d" + std::to_string(d));
      if (d % 2 == 1) std::filesystem::create_directory(lists[user].back());
    }
  }
  penbox::CurrentStore current(penbox::docroots::buildStore(base, std::chrono::system_clock::now(), lists));
  penbox::Reconciler r(current, root + "/state/docroots.state", std::chrono::nanoseconds{0});
  r.Start();
  r.RunDue();
  const double many = refreshCost(r, base + "/many", kMany);
  const double one = refreshCost(r, base + "/one", 1);
  std::printf("event refresh, 5,000 document roots vs 1: %6.2f vs %6.2f us (%.2fx)\n", many, one, many / one);
}

}  // namespace

int main() {
  const std::string tmp = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  for (int users : {10'000, 100'000}) {
    std::string root = tmp + "/pbx-scan-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) return 1;
    run(root, users);
    std::filesystem::remove_all(root);
  }
  std::string root = tmp + "/pbx-refresh-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  refreshRun(root);
  std::filesystem::remove_all(root);
  return 0;
}
