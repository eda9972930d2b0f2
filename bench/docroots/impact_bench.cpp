// What impact resolution costs for one event that names a document root, on
// a real tree of 2,000 users (a home and a document root each, in a
// temporary folder): the same mkdir event from root, whose names are taken
// as written, and from the owner, whose names count only when the host's
// lstat of the directory and of the object give the logged inode and device;
// and from a tenant whose namespace showed its own folder at that name (the
// directory does not match; a scan is asked for instead).

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "docroots/loader.hpp"
#include "handler/handler.hpp"

namespace {

constexpr int kUsers = 2000;

struct Tree {
  Tree() {
    base = std::filesystem::temp_directory_path() / fmt::format("pbx-impact-bench-{}", ::getpid());
    std::string text;
    for (int i = 0; i < kUsers; ++i) {
      const auto root = base / fmt::format("user{:05d}", i) / "public_html";
      std::filesystem::create_directories(root);
      text += fmt::format("user{:05d}={}\n", i, root.string());
    }
    auto lists = penbox::docroots::parseDocrootListing(text);
    store = penbox::docroots::buildStore(base.string(), std::chrono::system_clock::now(), *lists);
  }
  ~Tree() { std::filesystem::remove_all(base); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::filesystem::path base;
  std::shared_ptr<const penbox::docroots::Store> store;
};

std::pair<std::string, std::string> ids(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) std::abort();
  return {std::to_string(st.st_ino), fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev))};
}

enum class Caller { root, owner, foreignNamespace };

std::vector<penbox::watcher::AuditEvent> events(const Tree& t, Caller caller) {
  std::vector<penbox::watcher::AuditEvent> out;
  for (int i = 0; i < kUsers; ++i) {
    const auto home = t.base / fmt::format("user{:05d}", i);
    penbox::watcher::AuditEvent ev;
    ev.EventID = fmt::format("1700000000.123:{}", i);
    ev.SysCall = "mkdir";
    ev.A0 = "7ffd";
    ev.CWD = "/";
    ev.UID = ev.EUID = caller == Caller::root ? "0" : "23456";
    penbox::watcher::pathEvent p{(home / "public_html").string(), "040", "CREATE"};
    std::tie(p.Inode, p.Dev) = ids(home / "public_html");
    // Another user's home stands in for the tenant's own folder.
    const auto parent = caller == Caller::foreignNamespace ? t.base / fmt::format("user{:05d}", (i + 1) % kUsers) : home;
    std::tie(p.ParentInode, p.ParentDev) = ids(parent);
    ev.PathEvents.push_back(std::move(p));
    out.push_back(std::move(ev));
  }
  return out;
}

void BM_ImpactOfEvent(benchmark::State& state) {
  static const Tree tree;
  const auto caller = static_cast<Caller>(state.range(0));
  const auto evs = events(tree, caller);
  std::size_t i = 0;
  std::size_t named = 0;
  for (auto _ : state) {
    const auto impact = penbox::handler::ImpactOfEvent(tree.store.get(), evs[i++ % evs.size()]);
    named += impact.users.size();
    benchmark::DoNotOptimize(impact);
  }
  state.SetLabel(caller == Caller::root ? "root, names as written"
                 : caller == Caller::owner ? "owner, identities checked"
                                           : "tenant's namespace, directory differs");
  state.counters["users_named_per_event"] =
      benchmark::Counter(static_cast<double>(named), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ImpactOfEvent)
    ->Arg(static_cast<int>(Caller::root))
    ->Arg(static_cast<int>(Caller::owner))
    ->Arg(static_cast<int>(Caller::foreignNamespace));

}  // namespace

BENCHMARK_MAIN();
