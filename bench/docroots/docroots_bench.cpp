// Loading the docroot store and resolving events against it.
//
// Load is measured from the listing text (what Load does once the control
// tool has exited): 10,000 and 100,000 users with two document roots each.
// Memory is measured in a child process per size: peak resident growth
// during the load, and resident growth that stays with the store. The
// reference is the plain layout (std::unordered_map of std::unordered_set of
// std::string) built from the same listing in the same run.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "base/paths.hpp"
#include "docroots/loader.hpp"
#include "handler/handler.hpp"

namespace {

constexpr int kSmallUsers = 10'000;
constexpr int kLargeUsers = 100'000;
constexpr int kEventVariety = 4096;

std::string listing(int users) {
  std::string out;
  out.reserve(static_cast<std::size_t>(users) * 64);
  char line[128];
  for (int i = 0; i < users; ++i) {
    std::snprintf(line, sizeof line, "user%06d=/home/user%06d/public_html,/home/user%06d/blog;\n", i, i, i);
    out += line;
  }
  return out;
}

std::shared_ptr<const penbox::docroots::Store> load(const std::string& text) {
  std::shared_ptr<const penbox::docroots::Store> store;
  {
    auto lists = penbox::docroots::parseDocrootListing(text);
    store = penbox::docroots::buildStore("/home", std::chrono::system_clock::now(), *lists);
  }
  ::malloc_trim(0);
  return store;
}

using Reference = std::unordered_map<std::string, std::unordered_set<std::string>>;

Reference loadReference(const std::string& text) {
  auto lists = penbox::docroots::parseDocrootListing(text);
  Reference watch;
  std::unordered_map<std::string, std::string> owners;
  for (const auto& [user, roots] : *lists) {
    for (const auto& root : roots) {
      owners[root] = user;
      penbox::ForEachAncestor(root, [&](std::string_view a) {
        watch[std::string(a)].insert(user);
        return true;
      });
    }
  }
  return watch;
}

void BM_Load(benchmark::State& state) {
  const std::string text = listing(static_cast<int>(state.range(0)));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto store = load(text);
    entries = store->WatchPathToUsers.size();
    benchmark::DoNotOptimize(store);
  }
  state.counters["watch_paths"] = static_cast<double>(entries);
  state.counters["ns_per_user"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_Load)->Arg(kSmallUsers)->Arg(kLargeUsers)->Unit(benchmark::kMillisecond);

// The two halves of a load: reading the listing, building the store.
void BM_Parse(benchmark::State& state) {
  const std::string text = listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto lists = penbox::docroots::parseDocrootListing(text);
    benchmark::DoNotOptimize(lists);
  }
}
BENCHMARK(BM_Parse)->Arg(kSmallUsers)->Arg(kLargeUsers)->Unit(benchmark::kMillisecond);

void BM_Build(benchmark::State& state) {
  const auto lists = penbox::docroots::parseDocrootListing(listing(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto store = penbox::docroots::buildStore("/home", {}, *lists);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_Build)->Arg(kSmallUsers)->Arg(kLargeUsers)->Unit(benchmark::kMillisecond);

void BM_LoadReference(benchmark::State& state) {
  const std::string text = listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto watch = loadReference(text);
    benchmark::DoNotOptimize(watch);
  }
}
BENCHMARK(BM_LoadReference)->Arg(kSmallUsers)->Arg(kLargeUsers)->Unit(benchmark::kMillisecond);

// Four records per event: a document root created, a file skipped by its
// mode, a directory below a document root, and a relative name joined with
// the working directory.
std::vector<penbox::watcher::AuditEvent> events(int users) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, users - 1);
  std::vector<penbox::watcher::AuditEvent> out;
  char user[32];
  for (int i = 0; i < kEventVariety; ++i) {
    std::snprintf(user, sizeof user, "user%06d", pick(rng));
    const std::string home = std::string("/home/") + user;
    penbox::watcher::AuditEvent ev;
    ev.EventID = "1700000000.123:" + std::to_string(i);
    ev.SysCall = "rename";
    ev.A0 = "ffffffffffffff9c";
    ev.CWD = home;
    ev.PathEvents = {{home + "/public_html", "040", "CREATE"},
                     {home + "/public_html/index.php", "010", "DELETE"},
                     {home + "/public_html/wp-content", "040", "CREATE"},
                     {"blog", "040", "DELETE"}};
    out.push_back(std::move(ev));
  }
  return out;
}

void BM_UsersImpactedByEvent(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const auto store = load(listing(users));
  const auto evs = events(users);
  std::size_t i = 0;
  for (auto _ : state) {
    auto impacted = penbox::handler::UsersImpactedByEvent(store, evs[i++ % evs.size()]);
    benchmark::DoNotOptimize(impacted);
  }
}
BENCHMARK(BM_UsersImpactedByEvent)->Arg(kSmallUsers)->Arg(kLargeUsers);

// The store's own share of that: one watch-path lookup, three hits (a
// document root, its home, "/home") to one miss (a file below a root).
void BM_WatchPathFind(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const auto store = load(listing(users));
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, users - 1);
  std::vector<std::string> paths;
  char home[32];
  for (int i = 0; i < kEventVariety / 4; ++i) {
    std::snprintf(home, sizeof home, "/home/user%06d", pick(rng));
    paths.push_back(std::string(home) + "/public_html");
    paths.emplace_back(home);
    paths.emplace_back("/home");
    paths.push_back(std::string(home) + "/blog/index.php");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = store->WatchPathToUsers.find(paths[i++ % paths.size()]);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_WatchPathFind)->Arg(kSmallUsers)->Arg(kLargeUsers);

// Resident memory in bytes: current (VmRSS) or peak since the last reset (VmHWM).
std::int64_t procStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::string(field).size())) * 1024;
  }
  return -1;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Memory {
  std::int64_t peak = 0;      // peak resident growth during the load
  std::int64_t retained = 0;  // resident growth while the result is kept
  std::int64_t entries = 0;   // watch paths
};

// Measures one load in a child process, so each size starts from a clean heap.
template <class LoadFn>
Memory measure(int users, LoadFn fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = listing(users);
    resetPeak();
    const std::int64_t before = procStatusBytes("VmRSS:");
    Memory m = fn(text);
    m.peak = procStatusBytes("VmHWM:") - before;
    m.retained = procStatusBytes("VmRSS:") - before;
    const bool ok = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  Memory m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return m;
}

void reportMemory() {
  std::printf("%-28s %8s %12s %12s %12s %14s %14s\n", "memory (resident growth)", "users", "watch_paths",
              "peak_MiB", "retained_MiB", "peak_B/entry", "retained_B/entry");
  for (const int users : {kSmallUsers, kLargeUsers}) {
    static std::shared_ptr<const penbox::docroots::Store> keep;
    const Memory m = measure(users, [](const std::string& text) {
      keep = load(text);
      return Memory{0, 0, static_cast<std::int64_t>(keep->WatchPathToUsers.size())};
    });
    static Reference keepRef;
    const Memory r = measure(users, [](const std::string& text) {
      keepRef = loadReference(text);
      return Memory{0, 0, static_cast<std::int64_t>(keepRef.size())};
    });
    for (const auto& [name, mem] : {std::pair{"store", m}, std::pair{"reference (std containers)", r}}) {
      const double e = static_cast<double>(mem.entries > 0 ? mem.entries : 1);
      std::printf("%-28s %8d %12" PRId64 " %12.1f %12.1f %14.0f %14.0f\n", name, users, mem.entries,
                  static_cast<double>(mem.peak) / (1 << 20), static_cast<double>(mem.retained) / (1 << 20),
                  static_cast<double>(mem.peak) / e, static_cast<double>(mem.retained) / e);
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  reportMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
