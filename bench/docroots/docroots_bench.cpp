// Loading the docroot store and resolving events against it.
//
// First, the real Load through a stand-in control tool (a script that prints
// a generated listing of 1, 10 and 100 MiB), one child process per size:
// peak resident growth during the first load, the steady growth while the
// store is held, and the peak during a reload that holds the old store while
// the new one is built.
//
// Then the store layout: load time from the listing text, 10,000 and 100,000
// users with two document roots each, and memory in a child process per size
// against the plain layout (std::unordered_map of std::unordered_set of
// std::string) built from the same listing in the same run.
//
// Last, a load that resolves links on a real tree: 100,000 users whose
// document roots are folders, against the same with each one a link
// (BM_LoadResolvingLinks/0 and /1).

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A load that resolves the links on the way to each document root, on a
// real tree of 100,000 users: each document root a folder, or each a link
// (public_html -> site). The listing is read in the loop as Load reads it.
class DiskTree {
 public:
  explicit DiskTree(bool linked) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pbx-bench-links-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = std::filesystem::canonical(tmpl).string();
    const std::string base = root_ + "/home";
    std::filesystem::create_directory(base);
    char user[32];
    for (int i = 0; i < kLargeUsers; ++i) {
      std::snprintf(user, sizeof user, "user%06d", i);
      const std::string home = base + "/" + user;
      std::filesystem::create_directory(home);
      if (linked) {
        std::filesystem::create_directory(home + "/site");
        std::filesystem::create_directory_symlink("site", home + "/public_html");
      } else {
        std::filesystem::create_directory(home + "/public_html");
      }
      listing_ += std::string(user) + "=" + home + "/public_html;\n";
    }
  }
  ~DiskTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string base() const { return root_ + "/home"; }
  const std::string& listing() const { return listing_; }

 private:
  std::string root_;
  std::string listing_;
};

// Made once per kind and removed at the exit: the benchmark runs each
// function more than once.
const DiskTree& diskTree(bool linked) {
  static const DiskTree plain(false);
  static const DiskTree withLinks(true);
  return linked ? withLinks : plain;
}

void BM_LoadResolvingLinks(benchmark::State& state) {
  const bool linked = state.range(0) != 0;
  const DiskTree& tree = diskTree(linked);
  std::size_t entries = 0;
  for (auto _ : state) {
    auto lists = penbox::docroots::parseDocrootListing(tree.listing());
    auto store = penbox::docroots::buildStore(tree.base(), std::chrono::system_clock::now(), *lists, true);
    entries = store->WatchPathToUsers.size();
    benchmark::DoNotOptimize(store);
  }
  state.SetLabel(linked ? "100,000 users, each document root a link" : "100,000 users, no links");
  state.counters["watch_paths"] = static_cast<double>(entries);
}
BENCHMARK(BM_LoadResolvingLinks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);

// One tenant of 5,000 document roots, each a link: to a folder, or into a
// loop of two links. Its links cost each load at most its budget
// (docroots/links.hpp), whatever it makes.
void BM_TenantOfManyLinks(benchmark::State& state) {
  const bool loops = state.range(0) != 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "pbx-bench-tenant-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::string home = std::filesystem::canonical(tmpl).string() + "/home/tenant";
  std::filesystem::create_directories(home + "/target");
  std::filesystem::create_symlink("loop-b", home + "/loop-a");
  std::filesystem::create_symlink("loop-a", home + "/loop-b");
  penbox::docroots::UserDocroots lists;
  auto& roots = lists["tenant"];
  for (int i = 0; i < 5000; ++i) {
    roots.push_back(home + "/site" + std::to_string(i));
    std::filesystem::create_symlink(loops ? "loop-a" : "target", roots.back());
  }
  for (auto _ : state) {
    auto store = penbox::docroots::buildStore(home, {}, lists, true);
    benchmark::DoNotOptimize(store);
  }
  state.SetLabel(loops ? "each into a loop" : "each to a folder");
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_TenantOfManyLinks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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

// A listing of about `mib` MiB, lines like the store-layout benchmarks use.
std::size_t writeListing(const std::string& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t want = static_cast<std::size_t>(mib) << 20U;
  std::size_t written = 0;
  char line[128];
  for (int i = 0; written < want; ++i) {
    const int n =
        std::snprintf(line, sizeof line, "user%07d=/home/user%07d/public_html,/home/user%07d/blog;\n", i, i, i);
    out.write(line, n);
    written += static_cast<std::size_t>(n);
  }
  return written;
}

struct LoadMemory {
  std::int64_t firstPeak = 0;   // peak resident growth during the first load
  std::int64_t steady = 0;      // resident growth while one store is held
  std::int64_t reloadPeak = 0;  // peak growth during a reload, the old store held
  std::int64_t users = 0;
  double firstSeconds = 0;
  bool ok = false;
};

// Both loads in a fresh child process, growth measured from before the first.
LoadMemory measureLoad() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    LoadMemory m;
    const std::int64_t before = procStatusBytes("VmRSS:");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto first = penbox::docroots::Load("/home");
    m.firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.firstPeak = procStatusBytes("VmHWM:") - before;
    m.steady = procStatusBytes("VmRSS:") - before;
    resetPeak();
    auto second = penbox::docroots::Load("/home");
    m.reloadPeak = procStatusBytes("VmHWM:") - before;
    m.ok = first.has_value() && second.has_value();
    if (m.ok) m.users = static_cast<std::int64_t>((*second)->DocrootToUser.distinctUserCount());
    const bool sent = ::write(fds[1], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  LoadMemory m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = {};
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return m;
}

// The stand-in control tool is a script first on PATH that prints the
// listing file; its own memory is not the daemon's.
void reportLoadMemory() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("docroots_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path listingFile = dir / "listing";
  std::ofstream(dir / "penboxctl") << "#!/bin/sh\nexec cat '" << listingFile.string() << "'\n";
  fs::permissions(dir / "penboxctl", fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const std::string path = dir.string() + ":" + (oldPath != nullptr ? oldPath : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  std::printf("%-22s %10s %10s %12s %12s %12s %10s %8s\n", "Load via control tool", "listing", "users",
              "first_MiB", "steady_MiB", "reload_MiB", "reload/st", "first_s");
  for (const int mib : {1, 10, 100}) {
    const std::size_t bytes = writeListing(listingFile.string(), mib);
    const LoadMemory m = measureLoad();
    const auto toMiB = [](std::int64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::printf("%-22s %9.1fM %10" PRId64 " %12.1f %12.1f %12.1f %10.2f %8.2f%s\n", "",
                toMiB(static_cast<std::int64_t>(bytes)), m.users, toMiB(m.firstPeak), toMiB(m.steady), toMiB(m.reloadPeak),
                m.steady > 0 ? static_cast<double>(m.reloadPeak) / static_cast<double>(m.steady) : 0.0, m.firstSeconds,
                m.ok ? "" : "  (load failed)");
    std::fflush(stdout);
  }
  if (oldPath != nullptr) ::setenv("PATH", oldPath, 1);
  fs::remove_all(dir);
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
  reportLoadMemory();
  reportMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
