/*
 * Checks the way from the control tool's text listing to the store that maps paths to users. The
 * parser tests feed text straight in and compare the lists, the log records and the first bad
 * line; the buildStore tests start from lists and check that every root is expanded to its
 * parents. The Load tests run the whole path with a shell script in place of penboxctl, and add
 * what only a child process brings: exit status, standard error, a size limit and output arriving
 * in pieces. Log checks take a mark first and look only at what was recorded after it.
 */
#include "docroots/loader.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/fake_program.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace penbox::docroots {
namespace {

using Level = penbox::log::Level;
using penbox::testing::Count;
using penbox::testing::CountMsg;
using penbox::testing::FakePrograms;
using penbox::testing::ProgramLog;
using penbox::testing::SearchPath;
using penbox::testing::TempDir;
using Lists = std::map<std::string, std::vector<std::string>>;

// An ordered map gives a comparison, and a failure message, that does not depend on the order of
// the parsed container.
Lists sorted(const UserDocroots& m) { return Lists(m.begin(), m.end()); }

constexpr std::string_view kInvalid = "skipping invalid entry from penboxctl output";
constexpr std::string_view kUnexpected = "unexpected penboxctl output line";

// One listing with the outcome it must have in full: the lists kept as well as the warnings
// logged, so a line cannot be dropped unnoticed.
struct ListingCase {
  const char* name;
  std::string listing;
  Lists want;
  int invalidWarnings;                     // "skipping invalid entry ..." records
  std::vector<std::string> unexpectedLines;  // `line` of each "unexpected ..." record
};

TEST(ParseDocrootListing, Lines) {
  const std::string name33(33, 'a');
  const std::string name32(32, 'a');
  // Three outcomes are told apart. A line with a bad user or a bad root is dropped whole with an
  // invalid-entry warning, one without an equals sign is quoted as unexpected, and one with an
  // empty half is skipped silently. For "web1=/a;;" a single semicolon is taken off the end, which
  // leaves "/a;" as a legal root.
  const ListingCase cases[] = {
      {"one root with final semicolon",
       "web1=/home/web1/public_html;\n",
       {{"web1", {"/home/web1/public_html"}}},
       0,
       {}},
      {"white space around every part, final slash cleaned",
       " web2 = /home/web2/www , /home/web2/blog/ ; \n",
       {{"web2", {"/home/web2/www", "/home/web2/blog"}}},
       0,
       {}},
      {"only one semicolon is dropped", "web1=/a;;\n", {{"web1", {"/a;"}}}, 0, {}},
      {"a relative root drops the whole line", "web3=/home/web3/www,relative/dir\n", {}, 1, {}},
      {"dot-dot element", "web4=/home/web4/a/../b\n", {}, 1, {}},
      {"tab inside a root", "web4=/home/web4/a\tb\n", {}, 1, {}},
      {"delete character inside a root", "web4=/home/web4/a\x7f" "b\n", {}, 1, {}},
      {"upper-case user", "Web5=/home/web5/www\n", {}, 1, {}},
      {"user of 33 characters", name33 + "=/x\n", {}, 1, {}},
      {"user of 32 characters", name32 + "=/x\n", {{name32, {"/x"}}}, 0, {}},
      {"user starting with a digit", "1web=/x\n", {}, 1, {}},
      {"underscore and hyphen", "_svc-1=/srv/a\n", {{"_svc-1", {"/srv/a"}}}, 0, {}},
      {"empty roots half", "web6=\n", {}, 0, {}},
      {"empty user half", "=/home/x\n", {}, 0, {}},
      {"only commas", "web6=,,\n", {}, 0, {}},
      {"empty elements skipped", "web6=,/a,, /b ,\n", {{"web6", {"/a", "/b"}}}, 0, {}},
      {"no separator", "no separator here\n", {}, 0, {"no separator here"}},
      {"lone semicolon", ";\n", {}, 0, {""}},
      {"split at the first equals only", "a=b=c\n", {}, 1, {}},
      {"dot and double slash are cleaned, not rejected", "web7=/a/./b,/a//c\n", {{"web7", {"/a/b", "/a/c"}}}, 0, {}},
      {"later line replaces the earlier list",
       "web8=/a,/b\nweb8=/c\n",
       {{"web8", {"/c"}}},
       0,
       {}},
      {"a rejected later line keeps the earlier entry",
       "web8=/a\nweb8=/b,rel\n",
       {{"web8", {"/a"}}},
       1,
       {}},
      {"duplicates within a line are kept", "web9=/a,/a/\n", {{"web9", {"/a", "/a"}}}, 0, {}},
      {"crlf line ends and no final line feed",
       "web1=/a\r\n\r\n   \nweb2=/b",
       {{"web1", {"/a"}}, {"web2", {"/b"}}},
       0,
       {}},
      {"a carriage return inside a line is a control character", "web1=/a\rb\n", {}, 1, {}},
      {"non-ASCII and invalid UTF-8 are accepted",
       "web1=/home/caf\xc3\xa9,/x\xff\n",
       {{"web1", {"/home/caf\xc3\xa9", "/x\xff"}}},
       0,
       {}},
      {"empty listing", "", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    auto got = parseDocrootListing(c.listing);
    // Bad lines do not make the parse fail; the result is still a value holding the good ones.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(sorted(*got), c.want);
    const auto lines = ProgramLog().Records(mark);
    EXPECT_EQ(Count(lines, Level::Warn, kInvalid, {}), c.invalidWarnings);
    // The count above asks for records without attributes and this one goes by message alone, so
    // equal numbers mean that no such record carries one.
    EXPECT_EQ(CountMsg(lines, kInvalid), c.invalidWarnings) << "invalid-entry warnings carry no attributes";
    EXPECT_EQ(CountMsg(lines, kUnexpected), static_cast<int>(c.unexpectedLines.size()));
    for (const auto& line : c.unexpectedLines) {
      // line_bytes is the length of the line as quoted here, white space and line end already
      // removed; for the lone semicolon both are empty, so it is 0.
      EXPECT_EQ(Count(lines, Level::Warn, kUnexpected, {{"line", line}, {"line_bytes", std::to_string(line.size())}}),
                1)
          << line;
    }
  }
}

TEST(ParseDocrootListing, ReportsTheFirstSkippedLine) {
  struct Case {
    const char* name;
    std::string listing;
    std::size_t number;
    std::string text;
  };
  const Case cases[] = {
      {"all lines fine, blank ones included", "web1=/a\n\n  \nweb2=\n", 0, ""},
      {"line without separator", "web1=/a\n\nno separator\nWeb2=/b\n", 3, "no separator"},
      {"invalid user, carriage return removed", "web1=/a\r\nWeb2=/b\r\nweird\n", 2, "Web2=/b"},
      {"bad root in the last, unterminated line", "web1=/a\nweb2=rel", 2, "web2=rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a number left by the case before cannot pass for a result.
    BadListingLine bad;
    ASSERT_TRUE(parseDocrootListing(c.listing, &bad).has_value());
    EXPECT_EQ(bad.number, c.number);
    EXPECT_EQ(bad.text, c.text);
  }
}

// A bad line of megabytes is quoted by its first bytes and its length, in
// the record and for -check alike; a character the cut would split is left
// out whole.
TEST(ParseDocrootListing, ABadLineIsQuotedCut) {
  // One byte short of the limit. The first byte of a two-byte character would still fit and the
  // second would not, so the quote must end at head. Cutting two more bytes off leaves room for
  // three bytes of a four-byte character, with the same effect. A lone \xff belongs to no
  // character and is kept, which fills the limit exactly.
  const std::string head(kQuotedLineBytes - 1, 'x');
  struct Case {
    const char* name;
    std::string line;
    std::string quoted;
  };
  const Case cases[] = {
      {"fits", std::string(kQuotedLineBytes, 'x'), std::string(kQuotedLineBytes, 'x')},
      {"a megabyte", std::string(1U << 20U, 'x'), std::string(kQuotedLineBytes, 'x')},
      {"a two-byte character across the cut", head + "\xc3\xa9" + "tail", head},
      {"a four-byte character across the cut", head.substr(2) + "\xf0\x9f\x98\x80" + "tail", head.substr(2)},
      {"invalid bytes are cut where they fall", head + "\xff\xfe" + "tail", head + "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = ProgramLog().Mark();
    BadListingLine bad;
    // A good line goes first, so the bad one is number 2. None of the bad lines has an equals
    // sign, so they are reported as unexpected rather than invalid.
    ASSERT_TRUE(parseDocrootListing("web1=/a\n" + c.line + "\n", &bad).has_value());
    EXPECT_EQ(bad.number, 2U);
    EXPECT_EQ(bad.text, c.quoted);
    // The length is that of the whole line, not of the quote, so a reader can tell that something
    // was cut.
    EXPECT_EQ(bad.length, c.line.size());
    const auto lines = ProgramLog().Records(mark);
    EXPECT_EQ(Count(lines, Level::Warn, kUnexpected,
                    {{"line", c.quoted}, {"line_bytes", std::to_string(c.line.size())}}),
              1);
  }
}

TEST(ParseDocrootListing, LineLengthLimit) {
  const std::size_t longest = kMaxListingLineBytes - 1;  // plus its line feed fills the buffer
  // Pads the line to the given size in total, the "web1=/" included.
  const auto lineOf = [](std::size_t size) {
    std::string line = "web1=/";
    line.append(size - line.size(), 'a');
    return line;
  };
  struct Case {
    const char* name;
    std::string listing;
    bool ok;
  };
  // Lengths on both sides of the limit, with and without a final line feed, since the end of the
  // text closes a line too. A line too long fails the whole listing, even though web0 before it is
  // fine.
  const Case cases[] = {
      {"longest line with line feed", "web0=/z\n" + lineOf(longest) + "\n", true},
      {"longest line without line feed", "web0=/z\n" + lineOf(longest), true},
      {"one byte more", "web0=/z\n" + lineOf(longest + 1) + "\nweb2=/y\n", false},
      {"one byte more, last line", "web0=/z\n" + lineOf(longest + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDocrootListing(c.listing);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), 2U);
      // "web1=" takes five bytes, so a root of longest - 5 bytes shows that nothing was cut from
      // it.
      EXPECT_EQ(got->at("web1").front().size(), longest - 5);
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("scan penboxctl output: ")) << got.error().Message();
    }
  }
}

TEST(DocrootHasBadChars, Table) {
  struct Case {
    std::string_view path;
    bool bad;
  };
  // Only a whole element of two dots is bad; three dots, or two dots as part of a name, are
  // ordinary. The path with a NUL is given with its length of 4, as it would otherwise end at the
  // NUL and test "/a" instead.
  const Case cases[] = {
      {"", true},
      {"home/u", true},
      {"./home", true},
      {"/", false},
      {"/home/u/www", false},
      {"/a/../b", true},
      {"/..", true},
      {"/a/..", true},
      {"/a/...", false},
      {"/a/..b", false},
      {"/a/b..", false},
      {"/a/./b", false},
      {"/a//b", false},
      {"/a/b/", false},
      {std::string_view("/a\0b", 4), true},
      {"/a\x1f", true},
      {"/a\nb", true},
      {"/a\x7f", true},
      {"/a b", false},
      {"/caf\xc3\xa9", false},
      {"/\xc2\x85", false},      // U+0085 is above U+007F
      {"/\xc0\x80", false},      // an overlong NUL is invalid UTF-8, read as U+FFFD
      {"/\xff\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(docrootHasBadChars(c.path), c.bad) << '"' << c.path << '"';
  }
}

TEST(UserName, MatchesThePattern) {
  // The published pattern serves as the reference for isValidUserName, so the two cannot drift
  // apart. The search below does not force a match of the whole name, which leaves that to the
  // pattern itself.
  const std::regex pattern{std::string(kUserNamePattern)};
  std::vector<std::string> names = {"", "a", "_", "-", "0", "a-", "_-", "a0_-z", "A", "aB", "a b", "a.b", "a\n",
                                    std::string(32, 'z'), std::string(33, 'z'), "\xc3\xa9"};
  // Random names over an alphabet of every class at and around the edges of
  // the pattern's character sets.
  const std::string alphabet = "az_-09AZ`{/:@[.\n \x7f\x80";
  // A fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Lengths up to 34 pass the 32-character limit. Long random names are rarely valid, though, so
  // the fixed list above holds the 32 and 33 character names that test the limit itself.
  std::uniform_int_distribution<std::size_t> len(0, 34);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string name(len(rng), ' ');
    for (auto& ch : name) ch = alphabet[pick(rng)];
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    EXPECT_EQ(isValidUserName(name), std::regex_search(name, pattern)) << '"' << name << '"';
  }
}

std::set<std::string> usersOf(const Store& store, std::string_view path) {
  const auto set = store.WatchPathToUsers.find(path);
  return std::set<std::string>(set.begin(), set.end());
}

// The four users are chosen to overlap: web2 has a root inside the home of web1, web3 shares one
// with web2, and web3 and web4 share one outside the base directory.
TEST(BuildStore, ExpandsAncestorsAndKeepsInvariants) {
  const auto mark = ProgramLog().Mark();
  auto lists = parseDocrootListing(
      "web1=/home/web1/public_html;\n"
      "web2=/home/web2/www,/home/web1/shared\n"
      "web3=/srv/shared,/home/web2/www\n"
      "web4=/srv/shared\n");
  ASSERT_TRUE(lists.has_value());
  ASSERT_TRUE(ProgramLog().Records(mark).empty());
  const auto loadedAt = std::chrono::system_clock::now();
  // The base directory is given uncleaned and must be stored as "/home".
  const auto store = buildStore("/home//", loadedAt, *lists);
  EXPECT_EQ(store->BaseDir, "/home");
  EXPECT_EQ(store->LoadedAt, loadedAt);

  // Each root stands here with all its parents up to "/". The paths under /srv show that the base
  // directory does not limit what is watched, and /home/web1 lists web2 because of
  // /home/web1/shared.
  const std::map<std::string, std::set<std::string>> wantWatch = {
      {"/", {"web1", "web2", "web3", "web4"}},
      {"/home", {"web1", "web2", "web3"}},
      {"/home/web1", {"web1", "web2"}},
      {"/home/web1/public_html", {"web1"}},
      {"/home/web1/shared", {"web2"}},
      {"/home/web2", {"web2", "web3"}},
      {"/home/web2/www", {"web2", "web3"}},
      {"/srv", {"web3", "web4"}},
      {"/srv/shared", {"web3", "web4"}},
  };
  std::map<std::string, std::set<std::string>> gotWatch;
  for (const auto& [path, users] : store->WatchPathToUsers) {
    // The members are taken as a plain list first, because putting them straight into a set would
    // hide a user stored twice.
    std::vector<std::string> members = users.toVector();
    const std::set<std::string> unique(members.begin(), members.end());
    EXPECT_EQ(unique.size(), members.size()) << path << ": a user is listed twice";
    gotWatch.emplace(std::string(path), unique);
    EXPECT_EQ(penbox::CleanPath(path), path);
    EXPECT_EQ(path.front(), '/');
  }
  EXPECT_EQ(gotWatch, wantWatch);
  EXPECT_EQ(store->WatchPathToUsers.size(), wantWatch.size());
  for (const auto& [path, users] : wantWatch) {
    EXPECT_EQ(usersOf(*store, path), users) << path;
    for (const auto& u : users) EXPECT_TRUE(store->WatchPathToUsers.find(path).contains(u));
  }
  // Looking up an unknown path gives an empty set and no error. Keys are clean paths, so "/home/"
  // is not found although "/home" is there.
  EXPECT_TRUE(store->WatchPathToUsers.find("/home/web1/public_html/sub").empty());
  EXPECT_FALSE(store->WatchPathToUsers.contains("/home/"));
  EXPECT_FALSE(store->WatchPathToUsers.contains(""));

  // Shared roots: both users are watchers, one of them the owner.
  EXPECT_EQ(store->DocrootToUser.size(), 4U);
  ASSERT_NE(store->DocrootToUser.find("/home/web2/www"), nullptr);
  EXPECT_TRUE(*store->DocrootToUser.find("/home/web2/www") == "web2" ||
              *store->DocrootToUser.find("/home/web2/www") == "web3");
  EXPECT_EQ(*store->DocrootToUser.find("/home/web1/public_html"), "web1");
  // Parents are watched but are not document roots, so /home/web1 has no owner.
  EXPECT_EQ(store->DocrootToUser.find("/home/web1"), nullptr);
  // The expected number is worked out from the map itself. Which user owns a shared root is left
  // open, and web4, whose one root is shared, may own nothing.
  std::set<std::string> owners;
  for (const auto& [path, user] : store->DocrootToUser) owners.insert(user);
  EXPECT_EQ(store->DocrootToUser.distinctUserCount(), owners.size());
}

TEST(BuildStore, EmptyListingAndBaseDir) {
  // With no roots there are no parents either, so not even "/" is watched. The empty base
  // directory stays empty and is not turned into a path.
  const auto store = buildStore("", std::chrono::system_clock::now(), {});
  EXPECT_TRUE(store->DocrootToUser.empty());
  EXPECT_TRUE(store->WatchPathToUsers.empty());
  EXPECT_EQ(store->DocrootToUser.distinctUserCount(), 0U);
  EXPECT_EQ(store->BaseDir, "");
  EXPECT_TRUE(store->WatchPathToUsers.find("/").empty());
}

TEST(BuildStore, ManyEntriesSurviveGrowth) {
  UserDocroots lists;
  for (int i = 0; i < 5000; ++i) {
    const std::string u = "u" + std::to_string(i);
    // Two roots of the user's own and one that all 5000 share, which gives both many keys and a
    // few very large user sets.
    lists[u] = {"/home/" + u + "/www", "/home/" + u + "/blog", "/srv/common"};
  }
  const auto store = buildStore("/home", {}, lists);
  // Two roots for each of 5000 users, plus the common one.
  EXPECT_EQ(store->DocrootToUser.size(), 10001U);
  EXPECT_EQ(store->WatchPathToUsers.size(), 15004U);  // 3 per user, /home, /srv/common, /srv, /
  EXPECT_EQ(store->WatchPathToUsers.find("/").size(), 5000U);
  EXPECT_EQ(store->WatchPathToUsers.find("/srv/common").size(), 5000U);
  // A sample in steps of 97 spreads over the whole range without checking each user.
  for (int i = 0; i < 5000; i += 97) {
    const std::string u = "u" + std::to_string(i);
    EXPECT_EQ(usersOf(*store, "/home/" + u), std::set<std::string>{u});
    EXPECT_EQ(*store->DocrootToUser.find("/home/" + u + "/blog"), u);
  }
}

// Load runs the real program search; the tests put a fake penboxctl first on
// PATH. These tests run one at a time and start no threads, so changing PATH
// here is safe.
class LoadTest : public ::testing::Test {
 protected:
  // A penboxctl that runs `body` after checking its arguments.
  void fake(const std::string& body) const {
    // The script exits with 64 unless it gets exactly the one expected argument, so a Load that
    // calls the tool differently fails in the tests that expect a store.
    fakes_.Add("penboxctl",
               "#!/bin/sh\n"
               "[ \"$#\" = 1 ] && [ \"$1\" = --site-isolation-list-docroots ] || exit 64\n" +
                   body + "\n");
  }
  // A penboxctl that prints `listing` (and noise on standard error) and
  // exits with `status`.
  void fake(const std::string& listing, int status) const {
    // The stream is a temporary and is closed at the end of this statement, so the listing is on
    // disk before the script reads it.
    std::ofstream(dir_ / "listing") << listing;
    // The line on standard error has the form of a valid entry. If the two streams were mixed, it
    // would turn up in the store.
    fake("echo 'not=/a/listing/line' >&2\ncat '" + (dir_ / "listing").string() + "'\nexit " + std::to_string(status));
  }
  // The order matters: the folder's path is taken from tmp_, and fakes_ is built from that path.
  // They are destroyed in reverse, so the folder outlives what uses it.
  const TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  const FakePrograms fakes_{dir_};
};

TEST_F(LoadTest, BuildsFromTheControlTool) {
  fake("web1=/home/web1/public_html;\nweb2=/home/web2/www\n", 0);
  // Taken before the load so that LoadedAt can be held between two readings of the clock.
  const auto before = std::chrono::system_clock::now();
  auto store = Load("/home");
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_GE((*store)->LoadedAt, before);
  EXPECT_LE((*store)->LoadedAt, std::chrono::system_clock::now());
  EXPECT_EQ((*store)->BaseDir, "/home");
  EXPECT_EQ((*store)->DocrootToUser.size(), 2U);
  EXPECT_EQ(usersOf(**store, "/home"), (std::set<std::string>{"web1", "web2"}));
  EXPECT_FALSE((*store)->WatchPathToUsers.contains("/a/listing/line")) << "standard error is not parsed";
}

TEST_F(LoadTest, Failures) {
  struct Case {
    const char* name;
    bool install;
    std::string listing;
    int status;
    std::string wantPrefix;
  };
  // A status other than 0 discards a listing even when it is well formed. The last case has both
  // faults, and there the exit status is reported, not the line that was too long.
  const Case cases[] = {
      {"exit status 1 whatever it printed", true, "web1=/home/web1/www\n", 1,
       "load docroots from penboxctl: run penboxctl: exit status 1"},
      {"not on the search path", false, "", 0,
       "load docroots from penboxctl: run penboxctl: exec: \"penboxctl\": executable file not found in $PATH"},
      {"over-long line", true, "web1=/a\nweb2=/" + std::string(kMaxListingLineBytes, 'b') + "\n", 0,
       "load docroots from penboxctl: scan penboxctl output: "},
      {"over-long line and exit status 1", true, "web2=/" + std::string(kMaxListingLineBytes, 'b') + "\nweb1=/a\n", 1,
       "load docroots from penboxctl: run penboxctl: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake of the case before is still in the folder and would otherwise be found in the case
    // that needs it gone.
    std::filesystem::remove(dir_ / "penboxctl");
    // Declared outside the if so that the narrowed search path is still in force when Load runs;
    // it ends with this round of the loop.
    std::optional<SearchPath> alone;
    if (c.install) {
      fake(c.listing, c.status);
    } else {
      alone.emplace(dir_, SearchPath::Only);  // nothing else on the search path
    }
    auto store = Load("/home");
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().Message().starts_with(c.wantPrefix)) << store.error().Message();
  }
}

// A listing over the limit is refused; an endless writer is cut off at the
// limit instead of filling memory, and the load returns promptly.
TEST_F(LoadTest, ListingOverTheLimitIsRefused) {
  const std::string listing = "web1=/home/web1/www\nweb2=/home/web2/www\n";
  struct Case {
    const char* name;
    std::string body;  // of the fake after its argument check
    std::size_t limit;
    bool wantOk;
  };
  // The limit counts the bytes of the whole listing, and a listing of exactly that size still
  // passes. In the endless case exec puts yes in the place of the shell, so there is one process
  // to stop and not a shell waiting for its child.
  const Case cases[] = {
      {"exactly at the limit", "cat '" + (dir_ / "listing").string() + "'", listing.size(), true},
      {"one byte over", "cat '" + (dir_ / "listing").string() + "'", listing.size() - 1, false},
      {"endless writer", "exec yes web1=/home/web1/www", 1U << 20U, false},
  };
  std::ofstream(dir_ / "listing") << listing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.body);
    auto store = Load("/home", c.limit);
    if (c.wantOk) {
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      EXPECT_EQ((*store)->DocrootToUser.size(), 2U);
    } else {
      ASSERT_FALSE(store.has_value());
      // The message names the limit and not the number of bytes read, which for an endless writer
      // would have no meaning.
      EXPECT_EQ(store.error().Message(),
                fmt::format("load docroots from penboxctl: listing exceeds {} bytes", c.limit));
    }
  }
}

// Load reads the listing as it arrives, in pieces that end anywhere in a
// line; the store is the one built from the whole text at once. The fake
// writes the listing in small slices with pauses, so that the reader sees
// lines split across pieces.
TEST_F(LoadTest, ListingInPiecesBuildsTheSameStore) {
  std::string listing;
  for (int i = 0; i < 300; ++i) {
    const std::string u = "web" + std::to_string(i);
    // White space, final slashes and carriage returns are put in so that a piece may end inside
    // any of them. The remainder by 7 spreads the 300 users over seven shared roots.
    listing += u + " = /home/" + u + "/www , /srv/shared/" + std::to_string(i % 7) + "/ ;\r\n";
  }
  listing += "web5=/home/web5/replaced\n";  // a later line for a user replaces its roots
  listing += "web7=/home/web7/a,relative\n";  // a rejected line keeps the earlier entry
  listing += "no separator\n";
  listing += "web299=/home/web299/last";  // no final line feed
  std::ofstream(dir_ / "listing") << listing;
  // Slices of 997 bytes against lines of 42 to 46 bytes make the cuts fall at changing places
  // within a line. The listing is nearly 14,000 bytes, so it arrives in about fourteen slices.
  fake("i=0; while [ $i -lt " + std::to_string(listing.size()) + " ]; do dd if='" + (dir_ / "listing").string() +
       "' bs=1 skip=$i count=997 status=none; i=$((i+997)); sleep 0.001; done");
  auto loaded = Load("/home");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  // Parsing the complete text in one go gives the reference that the streamed result is compared
  // with.
  auto lists = parseDocrootListing(listing);
  ASSERT_TRUE(lists.has_value());
  EXPECT_EQ(lists->at("web5"), std::vector<std::string>{"/home/web5/replaced"});
  const auto want = buildStore("/home", {}, *lists);
  const Store& got = **loaded;
  EXPECT_EQ(got.DocrootToUser.size(), want->DocrootToUser.size());
  for (const auto& [root, user] : want->DocrootToUser) {
    ASSERT_NE(got.DocrootToUser.find(root), nullptr) << root;
    // Shared roots may go to any of the users who list them, and the two builds need not choose
    // alike. Owners are therefore compared for the other roots only.
    if (!root.starts_with("/srv/")) {
      EXPECT_EQ(*got.DocrootToUser.find(root), user) << root;
    }
  }
  EXPECT_EQ(got.WatchPathToUsers.size(), want->WatchPathToUsers.size());
  for (const auto& [path, users] : want->WatchPathToUsers) {
    EXPECT_EQ(usersOf(got, path), usersOf(*want, path)) << path;
  }
  EXPECT_FALSE(got.WatchPathToUsers.contains("/home/web5/www")) << "the replaced line left nothing behind";
  // Each user keeps at least one root of their own: web5 the replaced one, web7 the earlier one
  // and web299 the one on the unfinished last line. All 300 are therefore owners, whoever gets the
  // shared roots.
  EXPECT_EQ(got.DocrootToUser.distinctUserCount(), 300U);
}

// A user listed again: the earlier line leaves no trace, also where it
// shared paths with other users, and the users of a path are each listed
// once.
TEST_F(LoadTest, LaterLineOfAUserLeavesNoTraceOfTheEarlierOne) {
  // The second line of web1 must take back more than its own path: /srv/shared is also listed by
  // web2 and has to stay, now with web2 as owner and sole watcher.
  fake("web1=/home/web1/www,/srv/shared\n"
       "web2=/srv/shared,/home/web2/www\n"
       "web1=/home/web1/blog\n",
       0);
  auto loaded = Load("/home");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  const auto& store = *loaded;
  EXPECT_EQ(*store->DocrootToUser.find("/srv/shared"), "web2");
  EXPECT_EQ(store->DocrootToUser.find("/home/web1/www"), nullptr);
  EXPECT_FALSE(store->WatchPathToUsers.contains("/home/web1/www"));
  EXPECT_EQ(usersOf(*store, "/srv"), std::set<std::string>{"web2"});
  // This parent belongs to the old root and the new one alike, so web1 must still be there after
  // the old line is undone.
  EXPECT_EQ(usersOf(*store, "/home/web1"), std::set<std::string>{"web1"});
  EXPECT_EQ(store->WatchPathToUsers.find("/").size(), 2U);
  // What remains is /srv/shared and /home/web2/www for web2, and /home/web1/blog for web1.
  EXPECT_EQ(store->DocrootToUser.size(), 3U);
  EXPECT_EQ(store->DocrootToUser.distinctUserCount(), 2U);
}

// A line with many roots below one directory: each watch path lists the
// user once, also when the line's roots repeat and nest.
TEST(BuildStore, LongLineListsItsUserOncePerPath) {
  std::string line = "web1=";
  // The remainder by 150 lists each of the numbered roots twice. The next line adds their common
  // parent as a root too, and one root below /srv/a/7, so a path is reached both as a root and as
  // a parent.
  for (int i = 0; i < 300; ++i) line += "/srv/a/" + std::to_string(i % 150) + ",";
  line += "/srv/a,/srv/a/7/deeper\nweb2=/srv/b\n";
  auto lists = parseDocrootListing(line);
  ASSERT_TRUE(lists.has_value());
  const auto store = buildStore("/home", {}, *lists);
  EXPECT_EQ(store->WatchPathToUsers.size(), 150U + 5U);  // the roots, deeper, /srv/a, /srv/b, /srv, /
  for (const auto& [path, users] : store->WatchPathToUsers) {
    // web2 has its root under /srv, so the two users meet at /srv and at "/" and nowhere else.
    EXPECT_EQ(users.size(), path == "/srv" || path == "/" ? 2U : 1U) << path;
  }
  // The 150 numbered roots, /srv/a, /srv/a/7/deeper and /srv/b; the repeats add nothing.
  EXPECT_EQ(store->DocrootToUser.size(), 153U);
}

// The stand-in control tool of this project, reading its users tree.
TEST_F(LoadTest, FromTheStandIn) {
  const auto users = dir_ / "users";
  std::filesystem::create_directories(users / "web1");
  std::filesystem::create_directories(users / "web2");
  // Holds a comment line and a final slash: the first must not become a root, and the second must
  // be gone when the path is looked up below.
  std::ofstream(users / "web1" / "docroots") << "/home/web1/public_html\n# a comment\n/home/web1/blog/\n";
  std::ofstream(users / "web2" / "docroots") << "/home/web2/www\n";
  // A local object, so the changed search path lasts until the end of this test.
  const SearchPath standIn(PENBOXCTL_STANDIN_DIR);
  ::setenv("PENBOXCTL_USERS_ROOT", users.c_str(), 1);
  auto store = Load("/home");
  ::unsetenv("PENBOXCTL_USERS_ROOT");
  // The variable is unset before this check on purpose: a failed ASSERT leaves the test at once,
  // and the setting would otherwise stay for later tests in the same process.
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(*(*store)->DocrootToUser.find("/home/web1/blog"), "web1");
  EXPECT_EQ(*(*store)->DocrootToUser.find("/home/web2/www"), "web2");
  EXPECT_EQ((*store)->DocrootToUser.size(), 3U);
  EXPECT_EQ((*store)->DocrootToUser.distinctUserCount(), 2U);
}

}  // namespace
}  // namespace penbox::docroots
