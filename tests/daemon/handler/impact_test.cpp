/*
 * Checks how one audit event becomes a list of users, the paths that count and a wish for a scan.
 * Table cases build an event, mark the shared program log, call ImpactOfEvent and compare both its
 * result and the records written after the mark, so the mark has to come before the call. The
 * first tests use lexical paths under /home that need not exist; the later ones build a DiskTree
 * and put real inode and device numbers into the events, since names from callers other than root
 * are judged against the disk. Expected messages are compared as text, so rewording a log message
 * breaks cases here.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <tuple>

#include <gtest/gtest.h>

#include "base/errors.hpp"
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

// AT_FDCWD is -100; as a 64-bit two's complement number in hex it ends in 9c, because 256 - 100 =
// 156 = 0x9c. The event carries syscall arguments as such hex text, without a 0x prefix.
constexpr const char* kAtFdCwd = "ffffffffffffff9c";
// The same -100 cut to 32 bits. Both widths have to be recognised, or a relative name from a
// 32-bit call would be taken for one relative to a descriptor.
constexpr const char* kAtFdCwd32 = "ffffff9c";
constexpr const char* kDescriptorNotPlaced = "descriptor-relative name not placed; scan wanted";

// The listing gives web2 a root inside web1's home on purpose: /home/web1 is then an ancestor of
// roots of both users, while /home/web1/public_html belongs to web1 alone and /home/web1/shared to
// web2 alone.
std::shared_ptr<const penbox::docroots::Store> exampleStore(std::string_view baseDir) {
  auto lists = penbox::docroots::parseDocrootListing("web1=/home/web1/public_html\nweb2=/home/web2/www,/home/web1/shared\n");
  return penbox::docroots::buildStore(baseDir, std::chrono::system_clock::now(), *lists);
}

// An event of a call by root, whose names are cleaned lexically.
AuditEvent event(std::string syscall, std::string cwd, std::vector<pathEvent> paths, std::string a0 = kAtFdCwd,
                 std::string a2 = "") {
  // Both IDs are "0", which selects lexical cleaning without any look at the disk. Tests of other
  // callers overwrite UID and EUID afterwards, and both of them matter: one ID of root alone does
  // not make the caller root.
  AuditEvent ev;
  ev.UID = "0";
  ev.EUID = "0";
  // Expected records repeat this ID literally as their event_id attribute, so the two must change
  // together.
  ev.EventID = "1700000000.123:4567";
  ev.Key = "penbox_docroots_monitoring";
  ev.SysCall = std::move(syscall);
  ev.A0 = std::move(a0);
  // For renameat the third argument is the descriptor of the new name's directory, while A0
  // belongs to the old name. One event can therefore have one name to join with the working
  // directory and another that is relative to a descriptor.
  ev.A2 = std::move(a2);
  ev.CWD = std::move(cwd);
  ev.PathEvents = std::move(paths);
  return ev;
}

// An expected log record. It owns its strings, because many are built from temporary directory
// names that exist only at run time.
struct Record {
  Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// One such record is expected for each pair of path and user, so a path above the roots of two
// users gives two records with the same path.
Record matched(std::string path, std::string user) {
  return {Level::Debug, "path matched user", {{"path", std::move(path)}, {"user", std::move(user)}}};
}

// One row of a table. The defaults at the end let a row stop after its records when no scan is
// wanted; a row that wants one adds `true`.
struct ImpactCase {
  const char* name;
  AuditEvent ev;
  // Compared with ==, so order and duplicates count: the users are expected sorted by name and
  // each listed once.
  std::vector<std::string> want;
  std::vector<Record> records;  // each must appear exactly once
  bool scan = false;            // a scan is wanted
  std::string baseDir = "/home";
};

// The modes are the leading octal digits of the file type: 040 a directory, 010 a regular file,
// 012 a symbolic link. A non-directory counts only where its name hits a watch path. For example
// `web1` with mode 010 in /home becomes /home/web1 and names both users, while index.html below a
// document root is skipped.
std::vector<ImpactCase> impactCases() {
  // Shared by the two rows whose descriptor is 3 and whose name is relative. They differ in the
  // working directory alone and both want a scan, which shows that a known CWD is no substitute
  // for the descriptor's directory.
  const pathEvent rel{"newdir", "040", "CREATE"};
  // Relative names are joined with CWD before cleaning: `..` in /home/web1/public_html gives
  // /home/web1, so both users are named. A name that cannot be placed asks for a scan, but the
  // walk over the event's other names goes on, so a row can expect users and a scan together.
  return {
      {"docroot created", event("mkdir", "/", {{"/home/web1/public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}},
      {"ancestor of roots of two users, sorted", event("rmdir", "/", {{"/home/web1", "040", "DELETE"}}),
       {"web1", "web2"}, {matched("/home/web1", "web1"), matched("/home/web1", "web2")}},
      {"below a docroot", event("mkdir", "/", {{"/home/web1/public_html/sub", "040", "CREATE"}}), {},
       {{Level::Debug, "path not monitored", {{"path", "/home/web1/public_html/sub"}}}}},
      {"a file", event("unlinkat", "/", {{"/home/web1/public_html/index.html", "010", "DELETE"}}), {},
       {{Level::Debug, "skipping non-directory path", {{"path", "/home/web1/public_html/index.html"}, {"mode", "010"}}}}},
      {"a link at a docroot renamed over", event("rename", "/", {{"/home/web1/public_html", "012", "DELETE"}}),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"a link created as a docroot, named relative", event("symlinkat", "/home/web1", {{"public_html", "012", "CREATE"}}),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"a file at an ancestor of docroots", event("rename", "/home", {{"web1", "010", "CREATE"}}), {"web1", "web2"},
       {matched("/home/web1", "web1"), matched("/home/web1", "web2")}},
      {"a link below a docroot", event("symlink", "/", {{"/home/web1/public_html/latest", "012", "CREATE"}}), {},
       {{Level::Debug, "skipping non-directory path", {{"path", "/home/web1/public_html/latest"}, {"mode", "012"}}}}},
      {"a link named by a descriptor", event("symlinkat", "/home/web1", {{"public_html", "012", "CREATE"}}, "3"), {},
       {{Level::Debug, "skipping non-directory path", {{"path", "public_html"}, {"mode", "012"}}}}},
      {"a link named with a dot-dot", event("rename", "/home/web1/x", {{"../public_html", "012", "CREATE"}}), {},
       {{Level::Debug, "skipping non-directory path", {{"path", "../public_html"}, {"mode", "012"}}}}},
      {"empty mode passes, trailing slash cleaned", event("rename", "/", {{"/home/web2/www/", "", "MOVE"}}), {"web2"},
       {matched("/home/web2/www", "web2")}},
      {"relative name joined with the working directory", event("mkdir", "/home/web1", {{"public_html", "040", "CREATE"}}),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"relative dot-dot joined and cleaned",
       event("rmdir", "/home/web1/public_html", {{"..", "040", "DELETE"}}), {"web1", "web2"},
       {matched("/home/web1", "web1"), matched("/home/web1", "web2")}},
      {"relative name without working directory", event("mkdir", "", {{"public_html", "040", "CREATE"}}), {},
       {{Level::Debug, "relative path with no CWD; cannot resolve", {{"name", "public_html"}}}}, true},
      {"empty name is skipped silently", event("mkdir", "/home", {{"", "040", "CREATE"}}), {}, {}},
      {"mkdirat on AT_FDCWD is joined", event("mkdirat", "/home/web1", {{"public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}},
      {"32-bit AT_FDCWD is joined", event("mkdirat", "/home/web1", {{"public_html", "040", "CREATE"}}, kAtFdCwd32),
       {"web1"}, {matched("/home/web1/public_html", "web1")}},
      {"descriptor-relative without a placer: a scan, not the working directory's owners",
       event("mkdirat", "/home/web1", {rel}, "3"), {},
       {{Level::Debug, kDescriptorNotPlaced, {{"event_id", "1700000000.123:4567"}, {"name", "newdir"}, {"cwd", "/home/web1"}}}},
       true},
      {"descriptor-relative, no working directory", event("mkdirat", "", {rel}, "3"), {},
       {{Level::Debug, kDescriptorNotPlaced, {{"event_id", "1700000000.123:4567"}, {"name", "newdir"}, {"cwd", ""}}}}, true},
      {"descriptor-relative with an absolute name is looked up",
       event("mkdirat", "/", {{"/home/web2/www", "040", "CREATE"}}, "3"), {"web2"}, {matched("/home/web2/www", "web2")}},
      {"renameat: old name on AT_FDCWD joined, new name on a descriptor wants a scan",
       event("renameat", "/home/web2", {{"www", "040", "DELETE"}, {"x", "040", "CREATE"}}, kAtFdCwd, "5"),
       {"web2"},
       {matched("/home/web2/www", "web2"),
        {Level::Debug, kDescriptorNotPlaced, {{"event_id", "1700000000.123:4567"}, {"name", "x"}, {"cwd", "/home/web2"}}}},
       true},
      {"two records for the same user give it once",
       event("rename", "/", {{"/home/web1/public_html", "040", "DELETE"}, {"/home/web1/shared", "040", "CREATE"}}),
       {"web1", "web2"}, {matched("/home/web1/public_html", "web1"), matched("/home/web1/shared", "web2")}},
      {"a skipped record does not stop the walk",
       event("rename", "", {{"x", "040", "DELETE"}, {"/home/web1/public_html", "040", "CREATE"}}), {"web1"},
       {matched("/home/web1/public_html", "web1")}, true},
  };
}

// Each listed record was written exactly once among `lines`.
template <class Lines>
void expectEachRecordOnce(const Lines& lines, const std::vector<Record>& records) {
  // Counts matches instead of stopping at the first, so a record written twice fails as surely as
  // one that is absent. Records that are not listed are tolerated here; callers that care about
  // them check separately.
  for (const auto& r : records) {
    int n = 0;
    for (const auto& line : lines) n += line.Is(r.level, r.msg, r.attrs) ? 1 : 0;
    // The lambda is called at once to join the captured lines into the failure message. The
    // streamed part is evaluated only when the expectation fails, so passing cases don't pay for
    // it.
    EXPECT_EQ(n, 1) << r.msg << [&] {
      std::string all;
      for (const auto& l : lines) all += l.line + "\n";
      return all;
    }();
  }
}

// Runs the lexical table. No placer is passed, so a relative name on a descriptor has nothing that
// could place it and must end in a scan.
TEST(UsersImpactedByEvent, ExampleStore) {
  for (const auto& c : impactCases()) {
    SCOPED_TRACE(c.name);
    // The shared pointer stays in a local because ImpactOfEvent gets the raw pointer from it;
    // passing `exampleStore(...)` into a variable of type Store* would leave that pointer
    // dangling.
    const auto store = exampleStore(c.baseDir);
    // The log is shared by the whole program and keeps the records of earlier cases, so a mark
    // taken once before the loop would make every repeated record count more than once.
    const auto mark = ProgramLog().Mark();
    const Impact impact = ImpactOfEvent(store.get(), c.ev);
    EXPECT_EQ(impact.users, c.want);
    EXPECT_EQ(impact.scanWanted, c.scan);
    const auto lines = ProgramLog().Records(mark);
    expectEachRecordOnce(lines, c.records);
    // An empty list makes the check above pass without looking at anything. The row for an empty
    // name expects silence, so here no line at all may have been written.
    if (c.records.empty()) {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Without a store nobody can be named, and the answer is empty rather than a failure. The typed
// null arguments select the shared pointer overload and the raw pointer overload in turn, so that
// both are covered.
TEST(UsersImpactedByEvent, AbsentStore) {
  const auto ev = event("rmdir", "/", {{"/home/web1", "040", "DELETE"}});
  EXPECT_TRUE(UsersImpactedByEvent(std::shared_ptr<const penbox::docroots::Store>(), ev).empty());
  EXPECT_TRUE(UsersImpactedByEvent(static_cast<const penbox::docroots::Store*>(nullptr), ev).empty());
  // With a store this kind of event, a descriptor-relative name with no working directory, wants a
  // scan. Without one it must not.
  EXPECT_FALSE(ImpactOfEvent(nullptr, event("mkdirat", "", {{"x", "040", "CREATE"}}, "3")).scanWanted);
}

// Absolute names in every written form resolve as their cleaned form does.
TEST(UsersImpactedByEvent, AbsoluteNamesResolveAsCleaned) {
  // Compares the handler with a plain lookup of the cleaned name in the store's watch paths, over
  // many random spellings. The events are root's, so the answer depends on the text of the name
  // and not on the disk.
  const auto store = exampleStore("/home");
  // The empty part and the slashes produce runs of slashes, the dots produce steps that cleaning
  // removes, and `x` leads away from the watch paths.
  const std::vector<std::string> parts = {"", "/", "//", ".", "..", "home", "web1", "web2", "www", "public_html", "x"};
  // The fixed seed starts the generator from the same state on each run, so a failure can be
  // repeated.
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::size_t> count(0, 7);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string name = "/";
    // A slash follows each part except the last. The parts `home`, an empty one and `web1` give
    // "/home//web1", which cleans to /home/web1; a count of 0 leaves "/" itself.
    for (std::size_t n = count(rng); n > 0; --n) name += parts[pick(rng)] + (n > 1 ? "/" : "");
    const auto users = store->WatchPathToUsers.find(penbox::CleanPath(name)).toVector();
    // The expected users are copied and sorted, because the handler's result is compared in sorted
    // order and the lookup's own order should not matter.
    std::vector<std::string> want(users.begin(), users.end());
    std::sort(want.begin(), want.end());
    matched += want.empty() ? 0 : 1;
    EXPECT_EQ(UsersImpactedByEvent(store, event("rmdir", "/", {{name, "040", "DELETE"}})), want) << name;
  }
  // Guards against an empty comparison: if hardly any name reached a watch path, both sides would
  // be empty nearly every time and the test would pass without showing anything.
  EXPECT_GT(matched, 1000) << "the generated names reach watch paths";
}

// A hosting tree on disk: <base>/{web1/public_html, web2/www, tenant/site}
// are document roots; the tenant also has a/b/c and home, s ->
// <base>/tenant/a/b/c and lnk -> <base>/web1. The tenant's home is owned by
// the tenant's user ID, the rest by whoever runs the test.
class DiskTree {
 public:
  // The members with initialisers below are set before this body runs, so `at` can already use
  // `base` here.
  DiskTree() {
    for (const char* dir : {"web1/public_html", "web2/www", "tenant/site", "tenant/a/b/c", "tenant/home"}) {
      std::filesystem::create_directories(at(dir));
    }
    // The link leads three levels deep so that `..` after it means different things: cleaned as
    // text, `s/..` is the tenant's home, but followed on disk it is tenant/a/b.
    std::filesystem::create_directory_symlink(at("tenant/a/b/c"), at("tenant/s"));
    std::filesystem::create_directory_symlink(at("web1"), at("tenant/lnk"));
    // Only root may give a directory away, so an unprivileged run skips this and the tenant is
    // simply the user running the test. The call changes the tenant's top directory alone; the
    // directories inside keep their owner.
    if (::geteuid() == 0 && ::chown(at("tenant").c_str(), tenantUid, tenantUid) != 0) std::abort();
  }
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;

  // Takes a name relative to the base directory and puts exactly one slash between them; it
  // neither cleans the name nor checks that it exists.
  std::string at(std::string_view rel) const { return base + "/" + std::string(rel); }
  std::shared_ptr<const penbox::docroots::Store> store() const {
    // One root for each user, none inside another's home, so every home is an ancestor of a single
    // user's root and only the base directory and those above it are shared by all three.
    auto lists = penbox::docroots::parseDocrootListing("web1=" + at("web1/public_html") + "\nweb2=" + at("web2/www") +
                                               "\ntenant=" + at("tenant/site") + "\n");
    return penbox::docroots::buildStore(base, std::chrono::system_clock::now(), *lists);
  }

  // Declared before `root` and `base`, which are computed from it in order of declaration. Moving
  // it below them would make them read a path that is not yet constructed.
  const penbox::testing::TempDir tmp;
  // Physical results name the real directories, so the expected paths do too.
  std::string root = std::filesystem::canonical(tmp.path()).string();
  // The name `home` matters: from the directory above, `home` leads back to the base directory,
  // and the tests below use this for names that climb out and come in again.
  std::string base = root + "/home";
  // Run as root, the test gives the tenant an ID of its own; otherwise the
  // tenant is the (unprivileged) user that runs it.
  uid_t tenantUid = ::geteuid() == 0 ? 23457 : ::geteuid();
  uid_t othersUid = ::geteuid();
};

// The inode number and device of `object` (not following a final link) as
// the audit log writes them; `minorOffset` moves the device to another one.
std::pair<std::string, std::string> loggedIDs(const std::string& object, unsigned int minorOffset = 0) {
  // lstat describes a link itself and not its target, as the comparison of logged objects needs.
  // An object that does not exist ends the program, because a made-up identity would let later
  // checks pass or fail for the wrong reason.
  struct stat st {};
  if (::lstat(object.c_str(), &st) != 0) std::abort();
  // The inode is decimal, the device two hex numbers of at least two digits: major 8 and minor 1
  // give "08:01", and with an offset of 1 "08:02", the same inode number on a different device.
  return {std::to_string(st.st_ino), fmt::format("{:02x}:{:02x}", major(st.st_dev), minor(st.st_dev) + minorOffset)};
}

// A PATH record of a directory named `name` whose object, as the kernel
// logged it, is `object` (none: no inode and device in the record).
pathEvent record(std::string name, const std::string& object, std::string type = "CREATE") {
  // The parent identity stays unset here. Tests of names without `..` use their own helper, since
  // those names are checked by their directory as well.
  pathEvent p{std::move(name), "040", std::move(type)};
  if (!object.empty()) std::tie(p.Inode, p.Dev) = loggedIDs(object);
  return p;
}

// A name with ".." from a caller other than root is walked by the kernel as
// the tree is now, without links, and counts only while it is still the
// object that the kernel logged; otherwise a scan is wanted, not a guess.
// Root's names and names without ".." are cleaned lexically as before.
TEST(ImpactOfEvent, DotDotFromNonRootIsWalkedOrLeftToAScan) {
  // Each row is a call by the tenant unless its IDs are overwritten, on directories that stay as
  // they are during the whole test. An event that disagrees with the disk is therefore made by
  // changing the identity in the record, not the tree.
  const DiskTree t;
  const auto store = t.store();
  constexpr const char* kResolved = "dot-dot path resolved physically";
  constexpr const char* kNotPlaced = "dot-dot path not placed; scan wanted";
  const std::string tenant = t.at("tenant");
  const std::string uid = std::to_string(t.tenantUid);
  const std::string made = t.at("tenant/home");  // what the calls below made
  // Sets both IDs to the tenant's. With the default IDs of `event` the names would be cleaned as
  // text and never walked.
  auto call = [&](std::string cwd, pathEvent path, std::string a0 = kAtFdCwd) {
    AuditEvent ev = event("mkdirat", std::move(cwd), {std::move(path)}, std::move(a0));
    ev.UID = uid;
    ev.EUID = uid;
    return ev;
  };
  // Takes a finished event by value and replaces its two IDs, so the same call can be judged for
  // root, for unknown IDs and for a mix of both.
  auto as = [](AuditEvent ev, std::string real, std::string euid) {
    ev.UID = std::move(real);
    ev.EUID = std::move(euid);
    return ev;
  };
  // The arguments come as working directory then name, like in `call`, but the record lists name
  // before cwd. Swapping them compiles, since both are strings.
  auto resolved = [&](std::string cwd, std::string name, std::string path) {
    return Record{Level::Debug, kResolved, {{"name", std::move(name)}, {"cwd", std::move(cwd)}, {"path", path}}};
  };
  auto notPlaced = [&](std::string cwd, std::string name) {
    return Record{Level::Debug, kNotPlaced,
                  {{"event_id", "1700000000.123:4567"}, {"name", std::move(name)}, {"cwd", std::move(cwd)}}};
  };
  auto notMonitored = [](std::string path) {
    return Record{Level::Debug, "path not monitored", {{"path", std::move(path)}}};
  };
  // Down three levels and up three, then into `home`: from the tenant's directory this ends at
  // tenant/home, which is `made`. Cleaning the text would give the same, so the row shows the walk
  // and not a difference in the result.
  const std::string walk = "a/b/c/../../../home";  // no link on the way
  const pathEvent walkRecord = record(walk, made);
  // From the tenant's home, cleaning drops `s` with the first `..`, then climbs twice to the
  // directory above the base and enters `home`. Following the link would lead to tenant/a/b/c,
  // three up to the tenant and into tenant/home instead. The record carries that second identity,
  // yet the walk must stop at the link.
  const std::string attack = "s/../../../home";  // lexically the base directory
  // The name still leads to tenant/home but the record carries the identity of tenant/site, as if
  // the name had been given to another object since the call.
  pathEvent otherObject = record(walk, t.at("tenant/site"));
  const auto [madeInode, madeDev] = loggedIDs(made);
  // Keeps the right inode number and changes only the device. Inode numbers are unique within one
  // file system only, so a match on the number alone must not count.
  pathEvent otherDevice = walkRecord;
  otherDevice.Dev = loggedIDs(made, 1).second;
  pathEvent noIDs = record(walk, "");
  pathEvent badDev = walkRecord;
  // Has no colon and so is not in the major:minor form of the other records. It must lead to a
  // scan and not to a guess about the device.
  badDev.Dev = "fe00";
  // Removals: the name is gone once the event is handled, so its directory
  // is checked against the PARENT records instead.
  auto removal = [&](std::string name, std::vector<std::string> parents) {
    // The record carries the identity of tenant/a, which is not what the name leads to. For a
    // removal this must not matter, because the object under the name may be gone or replaced;
    // only the directories in Parents decide.
    AuditEvent ev = call(tenant, record(std::move(name), t.at("tenant/a"), "DELETE"));
    for (const auto& dir : parents) {
      pathEvent parent;
      std::tie(parent.Inode, parent.Dev) = loggedIDs(dir);
      ev.Parents.push_back(std::move(parent));
    }
    return ev;
  };
  // The walk ends in the tenant's directory, which is the second parent in the list. A match with
  // one of the parents is enough, wherever it stands.
  const AuditEvent removedRoot = removal("a/b/c/../../../site", {t.at("tenant/a/b"), tenant});
  // The only logged parent is web1's home, while the name leads to the tenant's directory, so the
  // event must name nobody.
  const AuditEvent removedElsewhere = removal("a/b/c/../../../site", {t.at("web1")});
  const AuditEvent removedNoParents = removal("a/b/c/../../../site", {});
  // In the row for a removal elsewhere, the directory found by the walk is the tenant's home, so
  // its identity is what the mismatch record must show as found.
  const auto [tenantInode, tenantDev] = loggedIDs(tenant);
  // In each row the records tell why the result came about: a walk that succeeds logs the resolved
  // path and goes on to the usual lookup, one that fails asks for a scan and names no user. The
  // rows by root and those without a `..` element list no walk, and the count after the loop's
  // call holds them to it.
  const std::vector<ImpactCase> cases = {
      {"the tenant's own tree", call(tenant, walkRecord), {}, {resolved(tenant, walk, made), notMonitored(made)}},
      {"absolute name", call("/", record(tenant + "/" + walk, made)), {},
       {resolved("/", tenant + "/" + walk, made), notMonitored(made)}},
      {"onto the tenant's document root", call(tenant, record("a/b/c/../../../site/", t.at("tenant/site"))),
       {"tenant"}, {resolved(tenant, "a/b/c/../../../site/", t.at("tenant/site")), matched(t.at("tenant/site"), "tenant")}},
      {"a final .. is walked with the rest", call(tenant, record("a/b/..", t.at("tenant/a"))), {},
       {resolved(tenant, "a/b/..", t.at("tenant/a")), notMonitored(t.at("tenant/a"))}},
      {"unknown IDs are not root", as(call(tenant, walkRecord), "", ""), {}, {resolved(tenant, walk, made)}},
      {"root's real ID alone is not root", as(call(tenant, walkRecord), "0", uid), {}, {resolved(tenant, walk, made)}},
      {"root's effective ID alone is not root", as(call(tenant, walkRecord), uid, "0"), {},
       {resolved(tenant, walk, made)}},
      {"through a link: not followed", call(tenant, record(attack, made)), {},
       {{Level::Debug,
         "dot-dot path not resolvable",
         {{"path", tenant + "/" + attack}, {"dir", tenant + "/s/../../.."}, {"error", "open: " + ErrnoText(ELOOP)}}},
        notPlaced(tenant, attack)},
       true},
      {"another object there now", call(tenant, otherObject), {},
       {{Level::Debug,
         "dot-dot path is not the logged object",
         {{"name", walk}, {"path", made}, {"inode", otherObject.Inode}, {"dev", otherObject.Dev},
          {"found_inode", madeInode}, {"found_dev", madeDev}}},
        notPlaced(tenant, walk)},
       true},
      {"same inode number on another device", call(tenant, otherDevice), {}, {notPlaced(tenant, walk)}, true},
      {"record without inode and device", call(tenant, noIDs), {},
       {{Level::Debug,
         "dot-dot path without logged inode and device",
         {{"event_id", "1700000000.123:4567"}, {"name", walk}, {"inode", ""}, {"dev", ""}}},
        notPlaced(tenant, walk)},
       true},
      {"device not as logged", call(tenant, badDev), {}, {notPlaced(tenant, walk)}, true},
      {"removed name in a logged parent directory", removedRoot, {"tenant"},
       {resolved(tenant, "a/b/c/../../../site", t.at("tenant/site")), matched(t.at("tenant/site"), "tenant")}},
      {"removed name in a directory that no PARENT record logged", removedElsewhere, {},
       {{Level::Debug,
         "dot-dot path is not the logged object",
         {{"name", "a/b/c/../../../site"}, {"path", tenant}, {"inode", removedElsewhere.Parents[0].Inode},
          {"dev", removedElsewhere.Parents[0].Dev}, {"found_inode", tenantInode}, {"found_dev", tenantDev}}},
        notPlaced(tenant, "a/b/c/../../../site")},
       true},
      {"removed name without PARENT records", removedNoParents, {}, {notPlaced(tenant, "a/b/c/../../../site")}, true},
      // Lexically <base>/web1, an ancestor of web1's document root; gone
      // when the event is handled. Not the owners of the working directory.
      {"missing directory", call(t.at("web1/public_html"), record("gone/../../../tenant/x", made)), {},
       {notPlaced(t.at("web1/public_html"), "gone/../../../tenant/x")}, true},
      {"no working directory", call("", record("a/../x", made)), {}, {notPlaced("", "a/../x")}, true},
      {"root keeps lexical cleaning", as(call(tenant, record(attack, made)), "0", "0"), {"tenant", "web1", "web2"},
       {matched(t.base, "tenant"), matched(t.base, "web1"), matched(t.base, "web2")}},
      {"without .. a link is not followed", call(tenant, record("lnk/public_html", "")), {},
       {notMonitored(t.at("tenant/lnk/public_html"))}},
      {"..x is no .. element", call(tenant, record("lnk/..x", "")), {}, {notMonitored(t.at("tenant/lnk/..x"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    const Impact impact = ImpactOfEvent(store.get(), c.ev);
    EXPECT_EQ(impact.users, c.want);
    EXPECT_EQ(impact.scanWanted, c.scan);
    const auto lines = ProgramLog().Records(mark);
    expectEachRecordOnce(lines, c.records);
    // The walk happens exactly where listed.
    for (const char* msg : {kResolved}) {
      // Counts how many walks the row lists and compares this with the log, so a row that lists
      // none also proves that none took place. Without it an unexpected walk would pass, because
      // unlisted records are tolerated.
      const auto listed = std::count_if(c.records.begin(), c.records.end(), [&](const Record& r) { return r.msg == msg; });
      EXPECT_EQ(CountMsg(lines, msg), listed) << msg;
    }
  }
}

// A name from a caller other than root counts only where the host's
// directory of it is the one the kernel logged in the PARENT record, and the
// object there, if any and unless removed, the logged one. A tenant in a
// mount namespace of its own, with its folders bound over other users'
// homes, has its calls logged under those users' names but with its own
// folders' inodes: no user is named then, a scan is wanted instead.
TEST(ImpactOfEvent, NamesCountOnlyWhereTheHostHasTheLoggedObjects) {
  // Unlike the test above, most names here have no `..`, so text cleaning finds the path and the
  // disk only has to confirm it: first the directory that holds the name, then the object itself.
  const DiskTree t;
  // The tenant also owns a document root that does not exist (yet, or any
  // more).
  auto lists = penbox::docroots::parseDocrootListing("web1=" + t.at("web1/public_html") + "\nweb2=" + t.at("web2/www") +
                                                     "\ntenant=" + t.at("tenant/site") + "," + t.at("tenant/new") + "\n");
  // Built from its own listing and not with t.store(), because tenant/new has to be a watch path
  // although no such directory exists.
  const auto store = penbox::docroots::buildStore(t.base, std::chrono::system_clock::now(), *lists);
  constexpr const char* kNotLogged = "name is not the object the kernel saw; scan wanted";
  const std::string uid = std::to_string(t.tenantUid);
  const std::string tenant = t.at("tenant");
  const std::string own = t.at("tenant/a");  // what the tenant's namespace shows at other users' names
  // A record of `name` whose object the kernel logged as `object` (none:
  // no identity) in the directory `parent`.
  auto rec = [](std::string name, std::string type, const std::string& object, const std::string& parent) {
    // An empty `object` or `parent` leaves that identity unset, which stands for a record without
    // it. The expected result is then the same as for a wrong identity: a scan.
    pathEvent p{std::move(name), "040", std::move(type)};
    if (!object.empty()) std::tie(p.Inode, p.Dev) = loggedIDs(object);
    if (!parent.empty()) std::tie(p.ParentInode, p.ParentDev) = loggedIDs(parent);
    return p;
  };
  auto call = [&](std::string syscall, std::string cwd, std::vector<pathEvent> paths, std::string a0 = kAtFdCwd) {
    AuditEvent ev = event(std::move(syscall), std::move(cwd), std::move(paths), std::move(a0));
    ev.UID = ev.EUID = uid;
    return ev;
  };
  auto byRoot = [](AuditEvent ev) {
    ev.UID = ev.EUID = "0";
    return ev;
  };
  // The mismatch record: `checked` on the host is not `logged`.
  auto notLogged = [&](const pathEvent& p, const std::string& checked, bool parent) {
    // The logged side comes from the record, the seen side from the disk now. `parent` picks which
    // pair of the record was compared, so `checked` has to be the directory of the name when it is
    // true and the name itself when it is false.
    const auto [seenInode, seenDev] = loggedIDs(checked);
    return Record{Level::Debug, kNotLogged,
                  {{"event_id", "1700000000.123:4567"}, {"name", p.Name}, {"path", checked},
                   {"logged_inode", parent ? p.ParentInode : p.Inode}, {"logged_dev", parent ? p.ParentDev : p.Dev},
                   {"seen_inode", seenInode}, {"seen_dev", seenDev}}};
  };
  // Both identities are wrong for the name: the kernel saw tenant/a/b in tenant/a, the host has
  // web1/public_html in web1. Only the mismatch of the directory is expected in the log, so the
  // directory is checked first and ends the check.
  const pathEvent bound = rec(t.at("web1/public_html"), "CREATE", t.at("tenant/a/b"), own);
  const pathEvent boundGone = rec(t.at("web2/www"), "DELETE", t.at("tenant/a/b"), own);
  const pathEvent boundRelative = rec("public_html", "CREATE", t.at("tenant/a/b"), own);
  // The directory is right and the object is not, which is the one way to reach the second check
  // with a mismatch.
  const pathEvent otherObject = rec(t.at("web1/public_html"), "CREATE", t.at("tenant/site"), t.at("web1"));
  pathEvent otherDevice = rec(t.at("tenant/site"), "CREATE", t.at("tenant/site"), tenant);
  // The inode number of the directory remains correct and only its device is moved, so this fails
  // if the comparison ever drops the device.
  otherDevice.ParentDev = loggedIDs(tenant, 1).second;
  const pathEvent noParent = rec(t.at("tenant/site"), "CREATE", t.at("tenant/site"), "");
  const pathEvent noObject = rec(t.at("tenant/site"), "CREATE", "", tenant);
  // Adds `paths` to what is compared: the watch paths that counted. A name that was refused must
  // not appear there even when another name of the same event did.
  struct Case {
    const char* name;
    AuditEvent ev;
    std::vector<std::string> users;
    std::vector<std::string> paths;
    bool scan;
    std::vector<Record> records;  // each exactly once; no other mismatch record
  };
  // A name that is gone again, like tenant/new, counts by its directory alone, and a removal
  // ignores whatever holds the name now. In the rename with one good and one refused name, the
  // tenant stays in the result and the scan is wanted as well. A name on no watch path is dropped
  // before its identity is looked at, so it wants no scan even with none logged.
  const std::vector<Case> cases = {
      {"the tenant's own new document root", call("mkdir", "/", {rec(t.at("tenant/site"), "CREATE", t.at("tenant/site"), tenant)}),
       {"tenant"}, {t.at("tenant/site")}, false, {matched(t.at("tenant/site"), "tenant")}},
      {"made and gone again: the directory carries it",
       call("mkdir", "/", {rec(t.at("tenant/new"), "CREATE", t.at("tenant/a/b"), tenant)}), {"tenant"},
       {t.at("tenant/new")}, false, {}},
      {"removed in the logged directory", call("rmdir", "/", {rec(t.at("tenant/new"), "DELETE", t.at("tenant/a/b"), tenant)}),
       {"tenant"}, {t.at("tenant/new")}, false, {}},
      {"removed, and another object has the name now (an overwriting rename)",
       call("rename", "/", {rec(t.at("tenant/site"), "DELETE", t.at("tenant/a/b"), tenant)}), {"tenant"},
       {t.at("tenant/site")}, false, {}},
      {"relative name, joined", call("mkdir", tenant, {rec("site", "CREATE", t.at("tenant/site"), tenant)}), {"tenant"},
       {t.at("tenant/site")}, false, {}},
      {"ancestor of a document root", call("rename", "/", {rec(tenant, "CREATE", tenant, t.base)}), {"tenant"}, {tenant},
       false, {}},
      {"namespace: made under another user's name", call("mkdir", "/", {bound}), {}, {}, true,
       {notLogged(bound, t.at("web1"), true)}},
      {"namespace: removed under another user's name", call("rmdir", "/", {boundGone}), {}, {}, true,
       {notLogged(boundGone, t.at("web2"), true)}},
      {"namespace: relative name in another user's home", call("mkdir", t.at("web1"), {boundRelative}), {}, {}, true,
       {notLogged(boundRelative, t.at("web1"), true)}},
      {"the directory as logged, another object there", call("mkdir", "/", {otherObject}), {}, {}, true,
       {notLogged(otherObject, t.at("web1/public_html"), false)}},
      {"the directory's inode on another device", call("mkdir", "/", {otherDevice}), {}, {}, true,
       {notLogged(otherDevice, tenant, true)}},
      {"no PARENT record", call("mkdir", "/", {noParent}), {}, {}, true,
       {notLogged(noParent, tenant, true)}},
      {"an object without logged identity", call("mkdir", "/", {noObject}), {}, {}, true,
       {notLogged(noObject, t.at("tenant/site"), false)}},
      {"rename out of the tenant's tree into another user's name",
       call("rename", "/", {rec(t.at("tenant/site"), "DELETE", own, tenant), bound}), {"tenant"}, {t.at("tenant/site")},
       true, {notLogged(bound, t.at("web1"), true)}},
      {"one path named twice, listed once",
       call("rename", "/", {rec(t.at("tenant/new"), "DELETE", own, tenant), rec(t.at("tenant/new"), "CREATE", own, tenant)}),
       {"tenant"}, {t.at("tenant/new")}, false, {}},
      {"names that are no watch path are not looked at", call("mkdir", "/", {rec(t.at("tenant/a/x"), "CREATE", "", "")}),
       {}, {}, false, {{Level::Debug, "path not monitored", {{"path", t.at("tenant/a/x")}}}}},
      {"root's names keep lexical cleaning", byRoot(call("mkdir", "/", {bound})), {"web1"}, {t.at("web1/public_html")},
       false, {matched(t.at("web1/public_html"), "web1")}},
      {"a descriptor name without its folder's identity: a scan, not the working directory",
       call("mkdirat", tenant, {rec("x", "CREATE", "", "")}, "3"), {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    const Impact impact = ImpactOfEvent(store.get(), c.ev);
    EXPECT_EQ(impact.users, c.users);
    EXPECT_EQ(impact.paths, c.paths);
    EXPECT_EQ(impact.scanWanted, c.scan);
    const auto lines = ProgramLog().Records(mark);
    expectEachRecordOnce(lines, c.records);
    // Compares the number of mismatch records with the number listed, so a row that lists none
    // also fails when a name is wrongly refused.
    const auto listed =
        std::count_if(c.records.begin(), c.records.end(), [&](const Record& r) { return r.msg == kNotLogged; });
    EXPECT_EQ(CountMsg(lines, kNotLogged), listed);
  }
}

// A relative name is placed by the folder the kernel looked it up in (its
// PARENT identity): the watch path the placer names for it while the disk
// still shows it there, or the base directory or one above it. A name in any
// other folder names nobody, whoever calls from wherever; the working
// directory plays no part.
TEST(ImpactOfEvent, RelativeNamesArePlacedByTheirFolder) {
  // The names here are placed by the parent identity through a callback, so the rows vary the
  // caller and the working directory to show that neither changes the answer.
  const DiskTree t;
  auto lists = penbox::docroots::parseDocrootListing("web1=" + t.at("web1/public_html") + "\nweb2=" + t.at("web2/www") +
                                                     "," + t.at("web1/shared") + "\ntenant=" + t.at("tenant/site") + "\n");
  const auto store = penbox::docroots::buildStore(t.base, std::chrono::system_clock::now(), *lists);
  // The placer as the daemon keeps it: the watch paths below the base
  // directory by identity, as last looked at.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> known;
  // Every entry must exist for lstat, so web1/shared is left out although it is a watch path. The
  // base directory and the one above it are left out too: rows that use them show that they are
  // recognised without the placer.
  for (const char* dir : {"web1", "web1/public_html", "web2", "web2/www", "tenant", "tenant/site"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(t.at(dir).c_str(), &st), 0);
    // The key is device first and then inode, the order in which the placer receives them. Both
    // are plain integers, so a swap would compile and find nothing.
    known[{st.st_dev, st.st_ino}] = t.at(dir);
  }
  // A folder the daemon still places at web2 although it is the tenant's
  // now (nothing refreshed it): the disk decides.
  std::filesystem::create_directories(t.at("tenant/old"));
  {
    struct stat st {};
    ASSERT_EQ(::lstat(t.at("tenant/old").c_str(), &st), 0);
    // The identity is that of tenant/old but the path says web2. The placer's answer is therefore
    // out of date, and comparing web2 on disk with the logged identity must reveal it.
    known[{st.st_dev, st.st_ino}] = t.at("web2");
  }
  std::filesystem::create_directories(t.at("tenant/twice"));
  {
    struct stat st {};
    ASSERT_EQ(::lstat(t.at("tenant/twice").c_str(), &st), 0);
    known[{st.st_dev, st.st_ino}] = "";  // more than one path may be it
  }
  // Three answers are possible: no value when the identity belongs to no known watch path, an
  // empty string when the path is not certain, and otherwise the path. The first names nobody and
  // the second wants a scan, so they must not be merged. The lambda refers to `known`, which has
  // to outlive it.
  const DirectoryPlacer place = [&](std::uint64_t dev, std::uint64_t ino) -> std::optional<std::string> {
    const auto at = known.find({dev, ino});
    if (at == known.end()) return std::nullopt;
    return at->second;
  };
  const std::string tenantUid = std::to_string(t.tenantUid);
  // Sets only the parent identity. The rows still expect users, so for a name placed by its folder
  // the identity of the object itself is not needed.
  auto rec = [](std::string name, std::string type, const std::string& parent) {
    pathEvent p{std::move(name), "040", std::move(type)};
    std::tie(p.ParentInode, p.ParentDev) = loggedIDs(parent);
    return p;
  };
  // By `uid` in `cwd` through descriptor 3 (an empty cwd: the working
  // directory).
  auto call = [&](std::string uid, std::string cwd, std::vector<pathEvent> paths, std::string a0 = "3") {
    // Reads `cwd` before the next line moves it away; choosing the syscall after the move would
    // test a string whose content is no longer specified.
    const char* syscall = cwd.empty() ? "mkdir" : "mkdirat";
    AuditEvent ev = event(syscall, std::move(cwd), std::move(paths), std::move(a0));
    ev.UID = ev.EUID = uid;
    return ev;
  };
  // A different message from the one for names found as text, so a row can tell by which way its
  // user was found.
  auto placed = [](std::string path, std::string user) {
    return Record{Level::Debug, "relative name placed by its folder", {{"path", std::move(path)}, {"user", std::move(user)}}};
  };
  const std::string tenantHome = t.at("tenant");
  struct Case {
    const char* name;
    AuditEvent ev;
    std::vector<std::string> users;
    std::vector<std::string> paths;
    bool scan;
    std::vector<Record> records;
  };
  // The path is the folder's path plus the last element of the name: `a/../../tenant/site` in the
  // tenant's home gives tenant/site, and the steps before it are ignored. In the rename to site2
  // only the old name hits a watch path. A name that ends in `..` has no last element to add, so
  // it wants a scan although its folder is known.
  const std::vector<Case> cases = {
      {"the tenant in a folder of its home that holds no document root, working in another's home",
       call(tenantUid, t.at("web1"), {rec("x", "CREATE", t.at("tenant/a"))}), {}, {}, false,
       {{Level::Debug, "relative name in a folder of no document root",
         {{"event_id", "1700000000.123:4567"}, {"name", "x"}}}}},
      {"root in a folder of no document root, working in a user's home",
       call("0", t.at("web1"), {rec("x", "CREATE", t.at("tenant/a/b")), rec("y", "DELETE", t.at("tenant/a/b"))}), {},
       {}, false, {}},
      {"the tenant renaming its own document root", 
       call(tenantUid, "/", {rec("site", "DELETE", tenantHome), rec("site2", "CREATE", tenantHome)}), {"tenant"},
       {t.at("tenant/site")}, false, {placed(t.at("tenant/site"), "tenant")}},
      {"root making a user's document root through a descriptor of the user's home",
       call("0", "/", {rec("shared", "CREATE", t.at("web1"))}), {"web2"}, {t.at("web1/shared")}, false,
       {placed(t.at("web1/shared"), "web2")}},
      {"a name with more elements adds only its last", call(tenantUid, "/", {rec("a/../../tenant/site", "CREATE", tenantHome)}),
       {"tenant"}, {t.at("tenant/site")}, false, {}},
      {"a trailing slash", call(tenantUid, "/", {rec("site/", "CREATE", tenantHome)}), {"tenant"}, {t.at("tenant/site")},
       false, {}},
      {"a folder in the base directory", call("0", "/", {rec("web2", "DELETE", t.base)}), {"web2"}, {t.at("web2")}, false,
       {}},
      {"the base directory in the folder above it", call("0", "/", {rec("home", "DELETE", t.root)}), {"tenant", "web1", "web2"},
       {t.base}, false, {}},
      {"relative to the working directory: the folder decides, not the working directory",
       call(tenantUid, t.at("web1"), {rec("public_html", "CREATE", tenantHome)}, kAtFdCwd), {}, {}, false, {}},
      {"a folder placed where the disk no longer shows it", call(tenantUid, "/", {rec("www", "CREATE", t.at("tenant/old"))}),
       {}, {}, true,
       {{Level::Debug, "folder of a relative name moved since last seen; scan wanted",
         {{"event_id", "1700000000.123:4567"}, {"name", "www"}, {"dir", t.at("web2")}}}}},
      {"a folder more than one path may be", call(tenantUid, "/", {rec("www", "CREATE", t.at("tenant/twice"))}), {}, {},
       true, {}},
      {"a final dot-dot is not placed", call(tenantUid, "/", {rec("a/..", "DELETE", tenantHome)}), {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    // The placer is the third argument; the other tests leave it out and so get a scan for a
    // relative name on a descriptor.
    const Impact impact = ImpactOfEvent(store.get(), c.ev, place);
    EXPECT_EQ(impact.users, c.users);
    EXPECT_EQ(impact.paths, c.paths);
    EXPECT_EQ(impact.scanWanted, c.scan);
    expectEachRecordOnce(ProgramLog().Records(mark), c.records);
  }
}

// A name exactly at each bound of the walk is walked; one step past it is
// left to a scan.
TEST(ImpactOfEvent, WalkBounds) {
  // For each bound a name is built that meets it exactly and another that exceeds it by one. All
  // of them lead to tenant/site, so the bound alone decides between the tenant and a scan.
  const DiskTree t;
  const auto store = t.store();
  const std::string tenant = t.at("tenant");
  // In an absolute path without a trailing slash each element has one slash before it, so counting
  // slashes counts elements. The working directory is part of the walk and uses up some of the
  // bound.
  const std::size_t cwdElements = static_cast<std::size_t>(std::count(tenant.begin(), tenant.end(), '/'));
  // Keeps the subtraction in `bytes` above zero: the fixed part is the home's length plus 10, and
  // the sizes are unsigned, so a longer home would wrap round to a huge string.
  ASSERT_LT(tenant.size() + 16, kMaxWalkBytes);
  // The longest name of `dotDots` has 2 * (kMaxWalkDotDots + 1) + 1 elements. This condition makes
  // them fit in the element bound together with the working directory, so that the dot-dot bound
  // is the one exceeded.
  ASSERT_LT(cwdElements + 2 * kMaxWalkDotDots + 2, kMaxWalkElements);
  // Names that all lead to the tenant's document root, `extra` past a bound.
  auto bytes = [&](std::size_t extra) {
    // The 10 characters of "/a/../site" include the slash that joins the name to the working
    // directory. The rest is filled with slashes, which add bytes but no elements, so the joined
    // path is exactly kMaxWalkBytes + extra long.
    const std::size_t fixed = tenant.size() + std::string_view("/a/../site").size();
    return "a/.." + std::string(kMaxWalkBytes - fixed + extra, '/') + "/site";
  };
  auto elements = [&](std::size_t extra) {
    std::string name = "a/..";
    // Starts at the working directory's elements plus three, for `a`, `..` and `site`. Each round
    // adds one `.` element, which leads nowhere but counts, until the total is kMaxWalkElements +
    // extra.
    for (std::size_t n = cwdElements + 3; n < kMaxWalkElements + extra; ++n) name += "/.";
    return name + "/site";
  };
  auto dotDots = [&](std::size_t extra) {
    std::string name;
    // Each `a/../` goes down and straight back up, so the walk is in the tenant's home again
    // before `site`, however many rounds there are.
    for (std::size_t n = 0; n < kMaxWalkDotDots + extra; ++n) name += "a/../";
    return name + "site";
  };
  // `name` also serves as the expected value of the record's bound attribute, so it must match the
  // logged text and is more than a label.
  struct Bound {
    const char* name;
    std::function<std::string(std::size_t)> make;
  };
  for (const Bound& b : {Bound{"bytes", bytes}, Bound{"elements", elements}, Bound{"dot-dots", dotDots}}) {
    SCOPED_TRACE(b.name);
    for (std::size_t extra : {0, 1}) {
      // The record carries the true identity of tenant/site, so a walk that is allowed also passes
      // the object check, and an empty result can only come from the bound.
      AuditEvent ev = event("mkdir", tenant, {record(b.make(extra), t.at("tenant/site"))});
      // Needed for the walk to happen at all: root's names are cleaned as text, without these
      // bounds being put to the test.
      ev.UID = ev.EUID = std::to_string(t.tenantUid);
      const auto mark = ProgramLog().Mark();
      const Impact impact = ImpactOfEvent(store.get(), ev);
      EXPECT_EQ(impact.users, extra == 0 ? std::vector<std::string>{"tenant"} : std::vector<std::string>{}) << extra;
      EXPECT_EQ(impact.scanWanted, extra != 0);
      const auto lines = ProgramLog().Records(mark);
      // `extra` is 0 or 1 and is also the number of records expected: none at the bound, exactly
      // one past it.
      EXPECT_EQ(CountMsg(lines, "dot-dot path beyond the walk's bounds"), extra) << extra;
      if (extra != 0) {
        expectEachRecordOnce(lines, {{Level::Debug,
                                      "dot-dot path beyond the walk's bounds",
                                      {{"name", ev.PathEvents[0].Name}, {"cwd", tenant}, {"bound", b.name}}}});
      }
    }
  }
}

}  // namespace
}  // namespace penbox::handler
