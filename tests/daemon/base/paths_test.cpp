/*
 * Checks the path helpers in two ways: tables of picked inputs with their exact results, and two
 * randomized runs that take CleanPath as the reference for IsCleanAbsolute and JoinPath. A mistake
 * in CleanPath would therefore flow into the expected values of those runs, and its own table is
 * what would show it. The helpers get plain strings and the tests create no files, so what is
 * checked is how the text of a path is treated, not what lies on the disk.
 */
#include "base/paths.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace penbox {
namespace {

// A ".." cancels the element before it, vanishes at the root and stays in a relative path that has
// nothing left to cancel. In "a/../../b" the first ".." takes away "a" and the second remains,
// giving "../b". An empty path becomes ".", so the result is never empty here.
TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/home/", "/home"},
      {"/home//web1///public_html", "/home/web1/public_html"},
      {"/home/./web1/.", "/home/web1"},
      {"/home/web1/..", "/home"},
      {"/home/../etc", "/etc"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"./a/", "a"},
      {"a/./b/./", "a/b"},
      {"/a/b/c/../../d", "/a/d"},
      {"/var/sitefence/users/", "/var/sitefence/users"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(JoinPath, JoinsWithOneSlashAndCleans) {
  EXPECT_EQ(JoinPath("/home/u1", "site"), "/home/u1/site");
  EXPECT_EQ(JoinPath("/home/u1/", "./site/"), "/home/u1/site");
  // A name may climb out of the directory: the ".." cancels "u1". JoinPath does not confine its
  // result, so a caller that needs it below the directory has to check that separately.
  EXPECT_EQ(JoinPath("/home/u1", "../u2/x"), "/home/u2/x");
  EXPECT_EQ(JoinPath("/", ".."), "/");
  // An empty directory adds no slash; writing one in front would turn the relative "a/b" into the
  // absolute "/a/b".
  EXPECT_EQ(JoinPath("", "a/b"), "a/b");
}

// A trailing slash is ignored here, so "/var/log/" gives "log", whereas SplitDirBase gives an
// empty base for the same path.
TEST(BaseName, FinalElement) {
  EXPECT_EQ(BaseName("/var/log/audit/audit.log"), "audit.log");
  EXPECT_EQ(BaseName("/srv/logs/audit-main.log"), "audit-main.log");
  EXPECT_EQ(BaseName("audit.log"), "audit.log");
  EXPECT_EQ(BaseName("/var/log/"), "log");
  EXPECT_EQ(BaseName("/"), "/");
}

// The path is cut as written, without cleaning: "/home/u/.." splits into "/home/u" and "..". With
// no slash the directory is ".", and when the last slash is also the first it stays "/" rather
// than becoming empty.
TEST(SplitDirBase, CutsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"/var/log/audit/audit.log", "/var/log/audit", "audit.log"},
      {"/audit.log", "/", "audit.log"},
      {"audit.log", ".", "audit.log"},
      {"logs/audit.log", "logs", "audit.log"},
      {"/var/log/", "/var/log", ""},
      {"/", "/", ""},
      {"", ".", ""},
      {"/home/u/..", "/home/u", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DirBase got = SplitDirBase(c.path);
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.base, c.base);
  }
}

TEST(IsCleanAbsolute, AgreesWithCleanPath) {
  // The parts are strung together with no separator, so neighbours merge into new elements: "."
  // and ".." make "...", and "a" followed by ".c" makes "a.c".
  const std::vector<std::string> parts = {"", "/", "//", ".", "..", "...", "a", "b.", ".c", "..d"};
  // A fixed seed repeats the same paths on every run with one standard library, so a failure can
  // be reproduced.
  std::mt19937 rng(4321);
  std::uniform_int_distribution<std::size_t> count(0, 6);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (std::size_t n = count(rng); n > 0; --n) path += parts[pick(rng)];
    // The emptiness test has to come first, since front() on an empty string is undefined, and a
    // count of 0 does produce empty paths.
    const bool want = !path.empty() && path.front() == '/' && CleanPath(path) == path;
    EXPECT_EQ(IsCleanAbsolute(path), want) << '"' << path << '"';
  }
}

// Joining a directory and a name is cleaning the two written as one path,
// whether or not either is clean already.
TEST(JoinPath, AgreesWithCleaningTheJoinedPath) {
  const std::vector<std::string> parts = {"", "/", "//", ".", "..", "...", "a", "b.", ".c", "..d"};
  std::mt19937 rng(8765);
  std::uniform_int_distribution<std::size_t> count(0, 5);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  const auto make = [&](std::string path) {
    for (std::size_t n = count(rng); n > 0; --n) path += parts[pick(rng)];
    return path;
  };
  std::string reused;
  for (int i = 0; i < 20000; ++i) {
    // Even rounds are sure to give an absolute directory; odd ones start from nothing and may stay
    // empty. Those are skipped below, because dir + "/" + name would then be absolute while
    // JoinPath keeps the name relative.
    const std::string dir = make(i % 2 == 0 ? "/" : "");
    const std::string name = make("");
    if (dir.empty()) continue;
    const std::string want = CleanPath(dir + "/" + name);
    EXPECT_EQ(JoinPath(dir, name), want) << '"' << dir << "\" + \"" << name << '"';
    // The two functions differ for a name that starts with a slash: with "/a" and "/b", joining
    // gives "/a/b" but resolving gives "/b". Such names still go through the buffer before the
    // last test, so the next comparison also shows that nothing of them is left in it.
    if (!name.empty() && ResolveNameInto(dir, name, reused) && name.front() != '/') {
      EXPECT_EQ(reused, want) << '"' << dir << "\" + \"" << name << '"';
    }
  }
}

TEST(HasDotDotElement, OnlyWholeElements) {
  const std::pair<const char*, bool> cases[] = {
      {"..", true},        {"../x", true},   {"a/../b", true},  {"/home/u/..", true}, {"a/..//", true},
      {"", false},         {"/", false},     {"...", false},    {"a/..b", false},     {"b../c", false},
      {"/home/u/.", false}, {".hidden", false},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(HasDotDotElement(path), want) << '"' << path << '"';
  }
}

// A common prefix is not enough, the match must end at an element boundary: "/homes" goes on with
// "s" after "/home" and is outside. The root already ends in a slash and so needs its own rows,
// and an empty directory contains nothing, not even the empty path.
TEST(IsAtOrBelow, Table) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  const Case cases[] = {
      {"/home", "/home", true},
      {"/home/u1/www", "/home", true},
      {"/homes", "/home", false},
      {"/home-u1", "/home", false},
      {"/ho", "/home", false},
      {"/", "/home", false},
      {"/", "/", true},
      {"/etc/passwd", "/", true},
      {"etc", "/", false},
      {"a/b", "a", true},
      {"/home", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.dir), c.want) << '"' << c.path << "\" under \"" << c.dir << '"';
  }
}

TEST(ResolveName, AbsoluteCleanedRelativeJoined) {
  struct Case {
    const char* cwd;
    const char* name;
    // No value when the name is empty, or when it is relative and there is no working directory to
    // put it under.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/home/u1", "/home//u2/./www/", "/home/u2/www"},
      {"", "/home/u2", "/home/u2"},
      {"/home/u1", "www", "/home/u1/www"},
      {"/home/u1/", "../u2/www", "/home/u2/www"},
      {"/", "..", "/"},
      {"/home/u1", ".", "/home/u1"},
      {"", "www", std::nullopt},
      {"/home/u1", "", std::nullopt},
      {"", "", std::nullopt},
  };
  // The same into one buffer used over and over, longer results first.
  std::string reused = "/a/long/result/left/in/the/buffer/from/before";
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveName(c.cwd, c.name), c.want) << '"' << c.cwd << "\" + \"" << c.name << '"';
    const bool resolved = ResolveNameInto(c.cwd, c.name, reused);
    // The buffer is compared only after a success; what it holds after a failure is left open.
    EXPECT_EQ(resolved, c.want.has_value());
    if (resolved && c.want) {
      EXPECT_EQ(reused, *c.want);
    }
  }
}

// Collects the walk as strings. The limit is tested after the append, so one element is taken even
// with a limit of 1, and returning false is what ends the walk.
std::vector<std::string> ancestorsOf(std::string_view path, std::size_t limit = 100) {
  std::vector<std::string> out;
  ForEachAncestor(path, [&](std::string_view a) {
    out.emplace_back(a);
    return out.size() < limit;
  });
  return out;
}

// The walk is textual: an absolute path ends at "/", a relative one at ".", and "../x" goes
// through ".." to "." although that is not its parent on disk.
TEST(ForEachAncestor, NearestFirstUpToTheRoot) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/", {"/"}},
      {"/home", {"/home", "/"}},
      {"/home/u/public_html", {"/home/u/public_html", "/home/u", "/home", "/"}},
      {"a/b", {"a/b", "a", "."}},
      {"../x", {"../x", "..", "."}},
      {".", {"."}},
      {"", {"."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ancestorsOf(c.path), c.want) << '"' << c.path << '"';
  }
  // Cleaned first, as every caller does with a path it did not clean itself.
  EXPECT_EQ(ancestorsOf(CleanPath("/home//u/./www/../blog/")),
            (std::vector<std::string>{"/home/u/blog", "/home/u", "/home", "/"}));
}

TEST(ForEachAncestor, StopsWhenTold) {
  EXPECT_EQ(ancestorsOf("/home/u/www", 2), (std::vector<std::string>{"/home/u/www", "/home/u"}));
  EXPECT_EQ(ancestorsOf("/home/u/www", 1), (std::vector<std::string>{"/home/u/www"}));
}

}  // namespace
}  // namespace penbox
