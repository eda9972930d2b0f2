// The links on the way to a document root, resolved on a real tree and
// compared with where the kernel itself goes.
#include "docroots/links.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "docroots/loader.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace penbox::docroots {
namespace {

using penbox::testing::CountMsg;
using penbox::testing::ProgramLog;
using penbox::testing::TempDir;

namespace fs = std::filesystem;

// A tree under a temporary folder whose own path holds no link.
class Tree {
 public:
  // The temporary folder may itself be reached through a link, which would then show up in the
  // expected link lists. dir_ is declared before root_, so it exists when its path is resolved
  // here.
  Tree() : root_(fs::canonical(dir_.path()).string()) {}
  std::string operator()(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string folder(std::string_view rel) const {
    fs::create_directories((*this)(rel));
    return (*this)(rel);
  }
  // The target is stored exactly as given. A relative one is therefore read from the folder that
  // holds the link, and it need not exist, which the dangling and looping cases rely on.
  std::string link(std::string_view rel, const std::string& target) const {
    fs::create_directories(fs::path((*this)(rel)).parent_path());
    fs::create_symlink(target, (*this)(rel));
    return (*this)(rel);
  }
  const std::string& root() const { return root_; }

 private:
  TempDir dir_;
  std::string root_;
};

// Where the kernel's own walk ends, when it ends at a folder.
std::optional<std::string> kernelPath(const std::string& path) {
  std::error_code ec;
  // With an error code, canonical reports a missing part or a loop without throwing. The caller
  // then gets nullopt and has no kernel answer to compare with.
  auto real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}

TEST(ResolvePath, WhereTheKernelGoes) {
  const Tree t;
  t.folder("u/app/releases/1/public");
  t.folder("u/app/releases/2/public");
  t.link("u/app/current", "releases/2");
  // Read from u, this gives u/app/current/public. There current is a link too and leads to
  // releases/2, so the walk ends at u/app/releases/2/public after two links, listed in the order
  // they are met.
  t.link("u/public_html", "app/current/public");
  t.folder("v/www");
  t.link("evil/public_html", t("v/www"));
  t.link("evil/root", "/");
  t.folder("other/q/r");
  t.link("u/deep", t("other/q/r"));
  t.folder("other/v/www");
  t.link("u/up", "deep/../../v/www");  // ".." taken from where the link led, not from the name
  t.link("u/dangling", "gone/public");
  t.folder("u/plain");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> links;
    std::string resolved;
  };
  const Case cases[] = {
      {"no link", t("u/plain"), {}, t("u/plain")},
      {"a deploy's two links", t("u/public_html"), {t("u/public_html"), t("u/app/current")},
       t("u/app/releases/2/public")},
      {"into another user's tree", t("evil/public_html"), {t("evil/public_html")}, t("v/www")},
      {"to the root", t("evil/root"), {t("evil/root")}, "/"},
      {"dot-dot is physical", t("u/up"), {t("u/up"), t("u/deep")}, t("other/v/www")},
      {"to what is missing: the rest as named", t("u/dangling"), {t("u/dangling")}, t("u/gone/public")},
      {"missing before any link", t("u/nothing/below"), {}, t("u/nothing/below")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget is used up as paths are resolved, so a new one per case keeps the cases
    // independent.
    LinkBudget budget;
    const Resolution r = ResolvePath(c.path, budget);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.links, c.links);
    EXPECT_EQ(r.resolved, c.resolved);
    // The two cases with missing parts have no kernel path and are checked against the table
    // alone.
    if (auto kernel = kernelPath(c.path)) {
      EXPECT_EQ(r.resolved, *kernel) << "the kernel went elsewhere";
    }
  }
}

TEST(ResolvePath, LoopsAndLongChainsEndAsTheKernelsDo) {
  const Tree t;
  t.folder("end");
  t.link("loop/a", t("loop/b"));
  t.link("loop/b", "a");
  t.link("self", "self");
  // chainN/0 -> 1 -> ... -> N-1 -> end: N links.
  for (int n : {40, 41}) {
    // For n = 40 the links are named 0 to 39; link 39 points to end and the others name their
    // neighbour in the same folder. Starting at 0 thus follows exactly n links, one chain at the
    // limit and one just over it.
    for (int i = 0; i < n; ++i) {
      const std::string target = i + 1 == n ? t("end") : std::to_string(i + 1);
      t.link("chain" + std::to_string(n) + "/" + std::to_string(i), target);
    }
  }
  struct Case {
    std::string path;
    bool resolves;
  };
  const Case cases[] = {{t("loop/a"), false}, {t("self"), false}, {t("chain40/0"), true}, {t("chain41/0"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    const bool kernel = ::stat(c.path.c_str(), &st) == 0;
    // errno is copied at once because the checks below may make calls that change it.
    const int err = errno;
    EXPECT_EQ(kernel, c.resolves) << "the kernel's own verdict";
    if (!kernel) {
      EXPECT_EQ(err, ELOOP);
    }
    LinkBudget budget;
    const Resolution r = ResolvePath(c.path, budget);
    if (c.resolves) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.resolved, t("end"));
      // The chain that resolves has 40 links, so this also ties kMaxLinksPerPath to the point
      // where the kernel gives up.
      EXPECT_EQ(r.links.size(), kMaxLinksPerPath);
    } else {
      EXPECT_EQ(r.error, "too many levels of symbolic links");
      EXPECT_EQ(r.resolved, "");
      EXPECT_LE(r.links.size(), kMaxLinksPerPath) << "no more links read than the kernel would";
    }
  }
}

TEST(ResolvePath, TheBudgetBoundsTheWork) {
  const Tree t;
  t.folder("end");
  t.link("a", "b");
  t.link("b", t("end"));
  // Following a uses the one link allowed, and b, the second link on the way to end, can no longer
  // be followed.
  LinkBudget budget{.links = 1, .lookups = 100};
  Resolution r = ResolvePath(t("a"), budget);
  EXPECT_EQ(r.error, "link budget spent");
  EXPECT_EQ(budget.links, 0U);
  // The same spent budget is passed again: no links are left, but some of the 100 lookups are.
  r = ResolvePath(t("end"), budget);
  EXPECT_EQ(r.resolved, t("end")) << "a path without links needs no link budget";
  // Now links are plentiful and lookups are scarce, so the other counter is the one that stops the
  // walk.
  LinkBudget few{.links = 100, .lookups = 2};
  r = ResolvePath(t("a"), few);
  EXPECT_EQ(r.error, "lookup budget spent");
  EXPECT_EQ(few.lookups, 0U);
}

// Copied into an ordered set so that the order in which the store keeps its users does not matter.
// A path that is not watched gives an empty set.
std::set<std::string> usersOf(const Store& store, const std::string& path) {
  const UserSet users = store.WatchPathToUsers.find(path);
  return {users.begin(), users.end()};
}

TEST(StoreWithLinks, LinksAndWhereTheyLeadAreWatchedForTheirOwnerOnly) {
  const Tree t;
  t.folder("home/web1/app/releases/7/public");
  t.link("home/web1/app/current", "releases/7");
  t.link("home/web1/public_html", "app/current/public");
  t.folder("home/victim/www");
  t.link("home/evil/public_html", t("home/victim/www"));
  t.folder("srv/shared/site");
  t.link("home/web2/www", t("srv/shared/site"));
  // The document root of evil is a link into the tree of victim, who lists the real folder. Both
  // must end up watching home/victim/www, while the link itself concerns evil alone.
  const UserDocroots lists{{"web1", {t("home/web1/public_html")}},
                           {"victim", {t("home/victim/www")}},
                           {"evil", {t("home/evil/public_html")}},
                           {"web2", {t("home/web2/www")}}};
  // The last argument turns on link resolution; the call further down leaves it out.
  const StorePtr store = buildStore(t("home"), std::chrono::system_clock::now(), lists, true);
  using Users = std::set<std::string>;
  struct Case {
    std::string path;
    Users users;
  };
  // For web1 the root, the link met on the way, the folder reached and its parents are all
  // watched. The last case lies below a document root and has no watchers, since paths are
  // expanded upwards only.
  const Case cases[] = {
      {t("home/web1/public_html"), {"web1"}},
      {t("home/web1/app/current"), {"web1"}},
      {t("home/web1/app/releases/7/public"), {"web1"}},
      {t("home/web1/app/releases/7"), {"web1"}},
      {t("home/web1/app/releases"), {"web1"}},
      {t("home/evil/public_html"), {"evil"}},
      {t("home/victim/www"), {"evil", "victim"}},
      {t("home/victim"), {"evil", "victim"}},
      {t("srv/shared/site"), {"web2"}},
      {t("srv/shared"), {"web2"}},
      {t("home/web1/app/releases/7/public/sub"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(usersOf(*store, c.path), c.users);
  }
  EXPECT_EQ(store->DocrootToUser.size(), 4U) << "the document roots stay as listed";
  // The target of evil's link may be a document root because victim lists it, but it must not pass
  // to evil. The contains check comes first so that a missing entry is not dereferenced.
  EXPECT_FALSE(store->DocrootToUser.contains(t("home/victim/www")) &&
               *store->DocrootToUser.find(t("home/victim/www")) != "victim");

  const StorePtr lexical = buildStore(t("home"), std::chrono::system_clock::now(), lists);
  EXPECT_FALSE(lexical->WatchPathToUsers.contains(t("home/web1/app/current"))) << "only Load resolves by default";
}

TEST(StoreWithLinks, ATenantOfManyLinksIsCutOffWithOneRecord) {
  const Tree t;
  t.folder("home/calm/www");
  t.folder("home/many/target");
  std::vector<std::string> roots;
  constexpr int kLinks = 5000;
  // Each root is a link of its own to the same folder, so resolving a root costs one link from the
  // user's budget.
  for (int i = 0; i < kLinks; ++i) roots.push_back(t.link("home/many/site" + std::to_string(i), "target"));
  t.link("home/loops/a", "b");
  t.link("home/loops/b", "a");
  const UserDocroots lists{{"many", roots}, {"calm", {t("home/calm/www")}}, {"loops", {t("home/loops/a")}}};
  // Marks the current place in the program's log, so that records from before this build are not
  // counted.
  const auto mark = ProgramLog().Mark();
  const StorePtr store = buildStore(t("home"), std::chrono::system_clock::now(), lists, true);
  const auto records = ProgramLog().Records(mark);
  ASSERT_EQ(CountMsg(records, "document root links not resolved; watched as named"), 2) << "one per user";
  for (const auto& r : records) {
    if (r.msg() != "document root links not resolved; watched as named") continue;
    if (r.get("user") == "many") {
      EXPECT_EQ(r.get("error"), "link budget spent");
      // One link per root means the first kMaxLinksPerUser roots are resolved and the rest of the
      // 5000 are counted in this single record.
      EXPECT_EQ(r.get("document_roots"), std::to_string(kLinks - kMaxLinksPerUser));
    } else {
      EXPECT_EQ(r.get("user"), "loops");
      EXPECT_EQ(r.get("error"), "too many levels of symbolic links");
    }
  }
  EXPECT_TRUE(store->WatchPathToUsers.contains(t("home/many/target")));
  EXPECT_TRUE(store->WatchPathToUsers.contains(roots.back())) << "what is beyond the budget is watched as named";
  EXPECT_EQ(usersOf(*store, t("home/calm/www")), std::set<std::string>{"calm"});
  // Only loops/a is listed as a root, so loops/b can have come from the walk alone, even though
  // that walk ended in an error.
  EXPECT_TRUE(store->WatchPathToUsers.contains(t("home/loops/b"))) << "the links of a loop are watched, so a fix is seen";
}

}  // namespace
}  // namespace penbox::docroots
