#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "handler/handler.hpp"
#include "log_capture.hpp"

namespace handler {
namespace {

using audit_watcher::AuditEvent;
using audit_watcher::pathEvent;
using Level = penbox::log::Level;

constexpr const char* kAtFdCwd = "ffffffffffffff9c";
constexpr const char* kAtFdCwd32 = "ffffff9c";
constexpr const char* kFallbackWarn = "mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)";

std::shared_ptr<const docroots::Store> exampleStore(std::string_view baseDir) {
  auto lists = docroots::parseDocrootListing("web1=/home/web1/public_html\nweb2=/home/web2/www,/home/web1/shared\n");
  return docroots::buildStore(baseDir, std::chrono::system_clock::now(), *lists);
}

AuditEvent event(std::string syscall, std::string cwd, std::vector<pathEvent> paths, std::string a0 = kAtFdCwd,
                 std::string a2 = "") {
  AuditEvent ev;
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

TEST(UsersImpactedByEvent, ExampleStore) {
  for (const auto& c : impactCases()) {
    SCOPED_TRACE(c.name);
    const auto store = exampleStore(c.baseDir);
    const auto mark = testlog::Mark();
    EXPECT_EQ(UsersImpactedByEvent(store, c.ev), c.want);
    const auto lines = testlog::LinesSince(mark);
    for (const auto& r : c.records) {
      int n = 0;
      for (const auto& line : lines) n += testlog::IsRecordOf(line, r.level, r.msg, r.attrs) ? 1 : 0;
      EXPECT_EQ(n, 1) << r.msg;
    }
    if (c.records.empty()) {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(UsersImpactedByEvent, AbsentStore) {
  const auto ev = event("rmdir", "/", {{"/home/web1", "040", "DELETE"}});
  EXPECT_TRUE(UsersImpactedByEvent(std::shared_ptr<const docroots::Store>(), ev).empty());
  EXPECT_TRUE(UsersImpactedByEvent(static_cast<const docroots::Store*>(nullptr), ev).empty());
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
}  // namespace handler
