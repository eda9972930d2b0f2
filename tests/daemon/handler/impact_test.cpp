#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "handler/handler.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace penbox::handler {
namespace {

using penbox::watcher::AuditEvent;
using penbox::watcher::pathEvent;
using Level = penbox::log::Level;
using penbox::testing::CountMsg;
using penbox::testing::ProgramLog;

constexpr const char* kAtFdCwd = "ffffffffffffff9c";
constexpr const char* kAtFdCwd32 = "ffffff9c";
constexpr const char* kFallbackWarn = "mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)";

std::shared_ptr<const penbox::docroots::Store> exampleStore(std::string_view baseDir) {
  auto lists = penbox::docroots::parseDocrootListing("web1=/home/web1/public_html\nweb2=/home/web2/www,/home/web1/shared\n");
  return penbox::docroots::buildStore(baseDir, std::chrono::system_clock::now(), *lists);
}

// An event of a call by root, whose names are cleaned lexically.
AuditEvent event(std::string syscall, std::string cwd, std::vector<pathEvent> paths, std::string a0 = kAtFdCwd,
                 std::string a2 = "") {
  AuditEvent ev;
  ev.UID = "0";
  ev.EUID = "0";
  ev.EventID = "1700000000.123:4567";
  ev.Key = "penbox_docroots_monitoring";
  ev.SysCall = std::move(syscall);
  ev.A0 = std::move(a0);
  ev.A2 = std::move(a2);
  ev.CWD = std::move(cwd);
  ev.PathEvents = std::move(paths);
  return ev;
}

struct Record {
  Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};

Record matched(std::string path, std::string user) {
  return {Level::Debug, "path matched user", {{"path", std::move(path)}, {"user", std::move(user)}}};
}

struct ImpactCase {
  const char* name;
  AuditEvent ev;
  std::vector<std::string> want;
  std::vector<Record> records;  // each must appear exactly once
  std::string baseDir = "/home";
};

std::vector<ImpactCase> impactCases() {
  const pathEvent rel{"newdir", "040", "CREATE"};
  const std::vector<std::pair<std::string, std::string>> warnAttrs = {
      {"event_id", "1700000000.123:4567"}, {"syscall", "mkdirat"}, {"a0", "3"}, {"a2", ""},
      {"nametype", "CREATE"},              {"name", "newdir"},     {"cwd", "/home/web1"}};
  return {
      {"docroot created", event("mkdir", "/", {{"/home/web1/public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}},
      {"ancestor of roots of two users, sorted", event("rmdir", "/", {{"/home/web1", "040", "DELETE"}}),
       {"web1", "web2"}, {matched("/home/web1", "web1"), matched("/home/web1", "web2")}},
      {"below a docroot", event("mkdir", "/", {{"/home/web1/public_html/sub", "040", "CREATE"}}), {},
       {{Level::Debug, "path not monitored", {{"path", "/home/web1/public_html/sub"}}}}},
      {"a file", event("unlinkat", "/", {{"/home/web1/public_html/index.html", "010", "DELETE"}}), {},
       {{Level::Debug, "skipping non-directory path", {{"path", "/home/web1/public_html/index.html"}, {"mode", "010"}}}}},
      {"a symbolic link named like a docroot", event("unlinkat", "/", {{"/home/web1/public_html", "012", "DELETE"}}),
       {}, {{Level::Debug, "skipping non-directory path", {{"path", "/home/web1/public_html"}, {"mode", "012"}}}}},
      {"empty mode passes, trailing slash cleaned", event("rename", "/", {{"/home/web2/www/", "", "MOVE"}}), {"web2"},
       {matched("/home/web2/www", "web2")}},
      {"relative name joined with the working directory", event("mkdir", "/home/web1", {{"public_html", "040", "CREATE"}}),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"relative dot-dot joined and cleaned",
       event("rmdir", "/home/web1/public_html", {{"..", "040", "DELETE"}}), {"web1", "web2"},
       {matched("/home/web1", "web1"), matched("/home/web1", "web2")}},
      {"relative name without working directory", event("mkdir", "", {{"public_html", "040", "CREATE"}}), {},
       {{Level::Debug, "relative path with no CWD; cannot resolve", {{"name", "public_html"}}}}},
      {"empty name is skipped silently", event("mkdir", "/home", {{"", "040", "CREATE"}}), {}, {}},
      {"mkdirat on AT_FDCWD is joined", event("mkdirat", "/home/web1", {{"public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}},
      {"32-bit AT_FDCWD is joined", event("mkdirat", "/home/web1", {{"public_html", "040", "CREATE"}}, kAtFdCwd32),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"descriptor-relative: owners of a tenant working directory", event("mkdirat", "/home/web1", {rel}, "3"),
       {"web1", "web2"},
       {{Level::Warn, kFallbackWarn, warnAttrs},
        {Level::Debug, "dirfd-fallback CWD matched user", {{"cwd", "/home/web1"}, {"user", "web1"}}},
        {Level::Debug, "dirfd-fallback CWD matched user", {{"cwd", "/home/web1"}, {"user", "web2"}}}}},
      {"descriptor-relative: working directory logged raw, looked up cleaned",
       event("mkdirat", "/home//web1/", {rel}, "3"), {"web1", "web2"},
       {{Level::Debug, "dirfd-fallback CWD matched user", {{"cwd", "/home/web1"}, {"user", "web1"}}}}},
      {"descriptor-relative: base directory is not a tenant", event("mkdirat", "/home", {rel}, "3"), {},
       {{Level::Debug,
         "dirfd-fallback: CWD is not tenant-specific; cannot infer owner",
         {{"event_id", "1700000000.123:4567"}, {"cwd", "/home"}, {"basedir", "/home"}}}}},
      {"descriptor-relative: sibling of the base directory", event("mkdirat", "/home2/web1", {rel}, "3"), {},
       {{Level::Debug,
         "dirfd-fallback: CWD is not tenant-specific; cannot infer owner",
         {{"event_id", "1700000000.123:4567"}, {"cwd", "/home2/web1"}, {"basedir", "/home"}}}}},
      {"descriptor-relative: working directory not watched", event("mkdirat", "/home/web1/public_html/wp", {rel}, "3"),
       {}, {{Level::Debug, "dirfd-fallback CWD not monitored", {{"cwd", "/home/web1/public_html/wp"}}}}},
      {"descriptor-relative: no working directory", event("mkdirat", "", {rel}, "3"), {},
       {{Level::Debug, "dirfd-fallback: no CWD available; cannot infer owner", {{"event_id", "1700000000.123:4567"}}}}},
      {"descriptor-relative: no base directory, never a tenant", event("mkdirat", "/home/web1", {rel}, "3"), {},
       {{Level::Debug,
         "dirfd-fallback: CWD is not tenant-specific; cannot infer owner",
         {{"event_id", "1700000000.123:4567"}, {"cwd", "/home/web1"}, {"basedir", ""}}}},
       ""},
      {"descriptor-relative with an absolute name is looked up",
       event("mkdirat", "/", {{"/home/web2/www", "040", "CREATE"}}, "3"), {"web2"}, {matched("/home/web2/www", "web2")}},
      {"renameat: old name on AT_FDCWD joined, new name on a descriptor falls back",
       event("renameat", "/home/web2", {{"www", "040", "DELETE"}, {"x", "040", "CREATE"}}, kAtFdCwd, "5"),
       {"web2"},
       {matched("/home/web2/www", "web2"),
        {Level::Debug, "dirfd-fallback CWD matched user", {{"cwd", "/home/web2"}, {"user", "web2"}}}}},
      {"two records for the same user give it once",
       event("rename", "/", {{"/home/web1/public_html", "040", "DELETE"}, {"/home/web1/shared", "040", "CREATE"}}),
       {"web1", "web2"}, {matched("/home/web1/public_html", "web1"), matched("/home/web1/shared", "web2")}},
      {"a skipped record does not stop the walk",
       event("rename", "", {{"x", "040", "DELETE"}, {"/home/web1/public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}},
  };
}

// Each listed record was written exactly once among `lines`.
template <class Lines>
void expectEachRecordOnce(const Lines& lines, const std::vector<Record>& records) {
  for (const auto& r : records) {
    int n = 0;
    for (const auto& line : lines) n += line.Is(r.level, r.msg, r.attrs) ? 1 : 0;
    EXPECT_EQ(n, 1) << r.msg << [&] {
      std::string all;
      for (const auto& l : lines) all += l.line + "\n";
      return all;
    }();
  }
}

TEST(UsersImpactedByEvent, ExampleStore) {
  for (const auto& c : impactCases()) {
    SCOPED_TRACE(c.name);
    const auto store = exampleStore(c.baseDir);
    const auto mark = ProgramLog().Mark();
    EXPECT_EQ(UsersImpactedByEvent(store, c.ev), c.want);
    const auto lines = ProgramLog().Records(mark);
    expectEachRecordOnce(lines, c.records);
    if (c.records.empty()) {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(UsersImpactedByEvent, AbsentStore) {
  const auto ev = event("rmdir", "/", {{"/home/web1", "040", "DELETE"}});
  EXPECT_TRUE(UsersImpactedByEvent(std::shared_ptr<const penbox::docroots::Store>(), ev).empty());
  EXPECT_TRUE(UsersImpactedByEvent(static_cast<const penbox::docroots::Store*>(nullptr), ev).empty());
}

// Absolute names in every written form resolve as their cleaned form does.
TEST(UsersImpactedByEvent, AbsoluteNamesResolveAsCleaned) {
  const auto store = exampleStore("/home");
  const std::vector<std::string> parts = {"", "/", "//", ".", "..", "home", "web1", "web2", "www", "public_html", "x"};
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> count(0, 7);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "/";
    for (std::size_t n = count(rng); n > 0; --n) name += parts[pick(rng)] + (n > 1 ? "/" : "");
    const auto users = store->WatchPathToUsers.find(penbox::CleanPath(name)).toVector();
    std::vector<std::string> want(users.begin(), users.end());
    std::sort(want.begin(), want.end());
    matched += want.empty() ? 0 : 1;
    EXPECT_EQ(UsersImpactedByEvent(store, event("rmdir", "/", {{name, "040", "DELETE"}})), want) << name;
  }
  EXPECT_GT(matched, 1000) << "the generated names reach watch paths";
}

// A hosting tree on disk: <base>/{web1/public_html, web2/www, tenant/site}
// are document roots; the tenant also has a/b/c and home, s ->
// <base>/tenant/a/b/c, swapped -> <base>/tenant/a (s after the tenant changed
// it), dangling -> <base>/tenant/missing and lnk -> <base>/web1.
class DiskTree {
 public:
  DiskTree() {
    for (const char* dir : {"web1/public_html", "web2/www", "tenant/site", "tenant/a/b/c", "tenant/home"}) {
      std::filesystem::create_directories(at(dir));
    }
    std::filesystem::create_directory_symlink(at("tenant/a/b/c"), at("tenant/s"));
    std::filesystem::create_directory_symlink(at("tenant/a"), at("tenant/swapped"));
    std::filesystem::create_directory_symlink(at("tenant/missing"), at("tenant/dangling"));
    std::filesystem::create_directory_symlink(at("web1"), at("tenant/lnk"));
  }
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;

  std::string at(std::string_view rel) const { return base + "/" + std::string(rel); }
  std::shared_ptr<const penbox::docroots::Store> store() const {
    auto lists = penbox::docroots::parseDocrootListing("web1=" + at("web1/public_html") + "\nweb2=" + at("web2/www") +
                                               "\ntenant=" + at("tenant/site") + "\n");
    return penbox::docroots::buildStore(base, std::chrono::system_clock::now(), *lists);
  }

  const penbox::testing::TempDir tmp;
  // Physical results name the real directories, so the expected paths do too.
  std::string root = std::filesystem::canonical(tmp.path()).string();
  std::string base = root + "/home";
};

// The inode number and device of `object` (not following a final link) as
// the audit log writes them; `minorOffset` moves the device to another one.
std::pair<std::string, std::string> loggedIDs(const std::string& object, unsigned int minorOffset = 0) {
  struct stat st {};
  if (::lstat(object.c_str(), &st) != 0) std::abort();
  return {std::to_string(st.st_ino), fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev) + minorOffset)};
}

// A PATH record of a directory named `name` whose object, as the kernel
// logged it, is `object` (none: no inode and device in the record).
pathEvent record(std::string name, const std::string& object, std::string type = "CREATE") {
  pathEvent p{std::move(name), "040", std::move(type)};
  if (!object.empty()) std::tie(p.Inode, p.Dev) = loggedIDs(object);
  return p;
}

// A name with ".." from a caller other than root is resolved as the kernel
// resolved it, links followed, and counts only while it is still the object
// that the kernel logged; root's names and names without ".." are cleaned
// lexically as before.
TEST(UsersImpactedByEvent, DotDotFromNonRootResolvesPhysically) {
  const DiskTree t;
  const auto store = t.store();
  constexpr const char* kResolved = "dot-dot path resolved physically";
  const std::string tenant = t.at("tenant");
  const std::string made = t.at("tenant/home");  // what the attack below made
  auto call = [](std::string uid, std::string euid, std::string cwd, pathEvent path, std::string a0 = kAtFdCwd) {
    AuditEvent ev = event("mkdirat", std::move(cwd), {std::move(path)}, std::move(a0));
    ev.UID = std::move(uid);
    ev.EUID = std::move(euid);
    return ev;
  };
  auto resolved = [&](std::string cwd, std::string name, std::string path) {
    return Record{Level::Debug, kResolved, {{"name", std::move(name)}, {"cwd", std::move(cwd)}, {"path", path}}};
  };
  auto notMonitored = [](std::string path) {
    return Record{Level::Debug, "path not monitored", {{"path", std::move(path)}}};
  };
  auto fallback = [&](const pathEvent& p, std::string a0 = kAtFdCwd) {
    return Record{Level::Warn,
                  kFallbackWarn,
                  {{"event_id", "1700000000.123:4567"}, {"syscall", "mkdirat"}, {"a0", std::move(a0)}, {"a2", ""},
                   {"nametype", p.NameType}, {"name", p.Name}, {"cwd", tenant}}};
  };
  const Record tenantByCwd{Level::Debug, "dirfd-fallback CWD matched user", {{"cwd", tenant}, {"user", "tenant"}}};
  const std::string attack = "s/../../../home";  // lexically the base directory
  const pathEvent attackRecord = record(attack, made);
  // The same call handled after the tenant pointed s at <base>/tenant/a:
  // resolved now, the name reaches the base directory itself.
  const pathEvent swapped = record("swapped/../../../home", made);
  const auto [baseInode, baseDev] = loggedIDs(t.base);
  pathEvent otherDevice = attackRecord;
  otherDevice.Dev = loggedIDs(made, 1).second;
  pathEvent noIDs = record(attack, "");
  pathEvent badDev = attackRecord;
  badDev.Dev = "fe00";
  // Removals: the name is gone once the event is handled, so its directory
  // is checked against the PARENT records instead.
  auto removal = [&](std::string name, std::vector<std::string> parents) {
    AuditEvent ev = call("1000", "1000", tenant, record(std::move(name), t.at("tenant/a"), "DELETE"));
    for (const auto& dir : parents) {
      pathEvent parent;
      std::tie(parent.Inode, parent.Dev) = loggedIDs(dir);
      ev.Parents.push_back(std::move(parent));
    }
    return ev;
  };
  const AuditEvent removedRoot = removal("s/../../../site", {t.at("tenant/a/b"), tenant});
  const AuditEvent removedSwapped = removal("swapped/../../web1", {tenant});
  const AuditEvent removedNoParents = removal("s/../../../site", {});
  const std::vector<ImpactCase> cases = {
      {"the tenant's own tree, not the base directory", call("1000", "1000", tenant, attackRecord), {},
       {resolved(tenant, attack, made), notMonitored(made)}},
      {"absolute name", call("1000", "1000", "/", record(tenant + "/" + attack, made)), {},
       {resolved("/", tenant + "/" + attack, made), notMonitored(made)}},
      {"physically onto the tenant's document root",
       call("1000", "1000", tenant, record("s/../../../site/", t.at("tenant/site"))), {"tenant"},
       {resolved(tenant, "s/../../../site/", t.at("tenant/site")), matched(t.at("tenant/site"), "tenant")}},
      {"a final .. is resolved with the rest", call("1000", "1000", tenant, record("s/../..", t.at("tenant/a"))), {},
       {resolved(tenant, "s/../..", t.at("tenant/a")), notMonitored(t.at("tenant/a"))}},
      {"unknown IDs are not root", call("", "", tenant, attackRecord), {}, {resolved(tenant, attack, made)}},
      {"root's real ID alone is not root", call("0", "1000", tenant, attackRecord), {},
       {resolved(tenant, attack, made)}},
      {"root's effective ID alone is not root", call("1000", "0", tenant, attackRecord), {},
       {resolved(tenant, attack, made)}},
      {"link changed before the event is handled: owners of the working directory",
       call("1000", "1000", tenant, swapped), {"tenant"},
       {{Level::Debug,
         "dot-dot path is not the logged object",
         {{"name", swapped.Name}, {"path", t.base}, {"inode", swapped.Inode}, {"dev", swapped.Dev},
          {"found_inode", baseInode}, {"found_dev", baseDev}}},
        fallback(swapped), tenantByCwd}},
      {"same inode number on another device", call("1000", "1000", tenant, otherDevice), {"tenant"},
       {fallback(otherDevice), tenantByCwd}},
      {"record without inode and device", call("1000", "1000", tenant, noIDs), {"tenant"},
       {{Level::Debug,
         "dot-dot path without logged inode and device",
         {{"event_id", "1700000000.123:4567"}, {"name", attack}, {"inode", ""}, {"dev", ""}}},
        fallback(noIDs), tenantByCwd}},
      {"device not as logged", call("1000", "1000", tenant, badDev), {"tenant"}, {fallback(badDev), tenantByCwd}},
      {"removed name in a logged parent directory", removedRoot, {"tenant"},
       {resolved(tenant, "s/../../../site", t.at("tenant/site")), matched(t.at("tenant/site"), "tenant")}},
      {"removed name after the link changed: owners of the working directory", removedSwapped, {"tenant"},
       {{Level::Debug,
         "dot-dot path is not the logged object",
         {{"name", removedSwapped.PathEvents[0].Name}, {"path", t.base}, {"inode", removedSwapped.Parents[0].Inode},
          {"dev", removedSwapped.Parents[0].Dev}, {"found_inode", baseInode}, {"found_dev", baseDev}}},
        fallback(removedSwapped.PathEvents[0]), tenantByCwd}},
      {"removed name without PARENT records: owners of the working directory", removedNoParents, {"tenant"},
       {fallback(removedNoParents.PathEvents[0]), tenantByCwd}},
      // Lexically <base>/web1, an ancestor of web1's document root.
      {"missing directory: owners of the working directory",
       call("1000", "1000", tenant, record("gone/../../web1", made)), {"tenant"},
       {fallback(record("gone/../../web1", made)), tenantByCwd}},
      {"dangling link: owners of the working directory", call("1000", "1000", tenant, record("dangling/../x", made)),
       {"tenant"}, {fallback(record("dangling/../x", made))}},
      {"no working directory", call("1000", "1000", "", record("s/../x", made)), {},
       {{Level::Warn,
         kFallbackWarn,
         {{"event_id", "1700000000.123:4567"}, {"syscall", "mkdirat"}, {"a0", kAtFdCwd}, {"a2", ""},
          {"nametype", "CREATE"}, {"name", "s/../x"}, {"cwd", ""}}},
        {Level::Debug, "dirfd-fallback: no CWD available; cannot infer owner", {{"event_id", "1700000000.123:4567"}}}}},
      {"a directory descriptor still comes first", call("1000", "1000", tenant, attackRecord, "3"), {"tenant"},
       {fallback(attackRecord, "3")}},
      {"root keeps lexical cleaning", call("0", "0", tenant, swapped), {"tenant", "web1", "web2"},
       {matched(t.base, "tenant"), matched(t.base, "web1"), matched(t.base, "web2")}},
      {"without .. a link is not followed", call("1000", "1000", tenant, record("lnk/public_html", "")), {},
       {notMonitored(t.at("tenant/lnk/public_html"))}},
      {"..x is no .. element", call("1000", "1000", tenant, record("lnk/..x", "")), {},
       {notMonitored(t.at("tenant/lnk/..x"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    EXPECT_EQ(UsersImpactedByEvent(store, c.ev), c.want);
    const auto lines = ProgramLog().Records(mark);
    expectEachRecordOnce(lines, c.records);
    // The physical resolution and the fallback happen exactly where listed.
    for (const char* msg : {kResolved, kFallbackWarn}) {
      const auto listed = std::count_if(c.records.begin(), c.records.end(), [&](const Record& r) { return r.msg == msg; });
      EXPECT_EQ(CountMsg(lines, msg), listed) << msg;
    }
  }
}

TEST(CwdIdentifiesTenant, Table) {
  struct Case {
    std::string_view cwd, base;
    bool want;
  };
  const Case cases[] = {
      {"", "/home", false},          {"/home/u", "", false},       {"/home/u", "/", false},
      {"/home", "/home", false},     {"/home/u", "/home", true},   {"/home/u/x", "/home", true},
      {"/home2/x", "/home", false},  {"/var/x", "/home", false},   {"/home/u", "/home/", true},
      {"/home/u", "//home/.", true}, {"/homeu", "/home", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cwdIdentifiesTenant(c.cwd, c.base), c.want) << c.cwd << " under " << c.base;
  }
}

}  // namespace
}  // namespace penbox::handler
