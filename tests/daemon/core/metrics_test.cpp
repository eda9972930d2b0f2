/*
 * Checks how the daemon's figures become metrics text and how that text reaches a file. Figures
 * set by hand go through MetricsText, and samples parses the text back into a map in which the
 * tests look values up by name and labels. CollectMetrics is fed a Health and a CurrentStore, to
 * see what of them reaches the figures. The file tests plant real files, links and modes in a
 * temporary folder, and the last two run MetricsWriter on a started Timer, where writes happen
 * beside the test's own thread.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace penbox {
namespace {

using penbox::testing::TempDir;
using penbox::testing::ReadFile;
using penbox::testing::WaitFor;

// The samples of an exposition text: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value starts after the last space, because a label value may hold spaces itself: a{b="c
    // d"} 4 gives the key a{b="c d"} and the value 4. A name that comes twice keeps its last
    // value.
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The seven scheduler figures all differ, so one that lands in another's sample shows up. In order
// they come out as running 3, queued 4, owed 5, oldest age 61, timed out 6, spare 1 and backing
// off 2.
MetricsFigures busyFigures() {
  MetricsFigures f;
  f.version = "1.2.3";
  f.startTime = 1'700'000'000;
  f.eventsHandled = 40;
  f.eventsDropped = 2;
  f.regenerationsSucceeded = 7;
  f.regenerationsFailed = 1;
  f.scheduler = {3, 4, 5, 61, 6, 1, 2};
  f.lastAuditLineAgeSeconds = 9;
  // One of each state: the audit daemon is down, the rule is there and the watch is unknown. Only
  // the first may come out as blind 1.
  f.rules = {false, true, std::nullopt};
  f.blindWindows[1] = 2;  // rule-restored
  f.scans[0] = 1;         // start
  f.usersChangedUnobserved = 11;
  f.kernelLost = 12;
  f.recordsLeftOut = 13;
  f.users = 14;
  f.docroots = 15;
  f.lastLoadTime = 1'700'000'100;
  return f;
}

// Every metric is announced by its HELP and TYPE lines before its samples,
// counters end in _total, and each figure lands in its own sample.
TEST(Metrics, TextFollowsTheExpositionFormat) {
  const std::string text = MetricsText(busyFigures());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  const std::regex help(R"(# HELP (penbox_docroots_[a-z_]+) \S.*)");
  const std::regex type(R"(# TYPE (penbox_docroots_[a-z_]+) (counter|gauge))");
  // Accepts whole numbers only and at most one label, whose value may hold no quote, backslash or
  // newline. A figure printed with a fraction, or a second label, needs this pattern widened.
  const std::regex sample(R"((penbox_docroots_[a-z_]+)(\{[a-z_]+="[^"\\\n]*"\})? -?[0-9]+)");
  std::string helped;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      // The variable helped holds the name from the latest HELP line, so a TYPE line that names
      // another metric, or comes before any HELP, fails here.
      EXPECT_EQ(m[1], helped) << "TYPE without its HELP";
      types[m[1]] = m[2];
      // Compares both ways: a counter without _total fails, and so does a gauge that ends in it.
      EXPECT_EQ(m[2] == "counter", std::string(m[1]).ends_with("_total"));
    } else {
      // Has to stop the test on a mismatch, as m[1] on the next line means something only after a
      // match.
      ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a sample";
      EXPECT_TRUE(types.contains(m[1])) << "sample before its TYPE";
    }
  }
  const auto got = samples(text);
  const std::map<std::string, std::string> want{
      {"penbox_docroots_build_info{version=\"1.2.3\"}", "1"},
      {"penbox_docroots_start_time_seconds", "1700000000"},
      {"penbox_docroots_events_handled_total", "40"},
      {"penbox_docroots_events_dropped_total", "2"},
      {"penbox_docroots_regenerations_total{outcome=\"succeeded\"}", "7"},
      {"penbox_docroots_regenerations_total{outcome=\"failed\"}", "1"},
      {"penbox_docroots_regenerations_total{outcome=\"timed_out\"}", "6"},
      {"penbox_docroots_runs_running", "3"},
      {"penbox_docroots_runs_queued", "4"},
      {"penbox_docroots_users_owed", "5"},
      {"penbox_docroots_oldest_run_age_seconds", "61"},
      {"penbox_docroots_runs_spare", "1"},
      {"penbox_docroots_users_backing_off", "2"},
      {"penbox_docroots_last_audit_line_age_seconds", "9"},
      {"penbox_docroots_blind{cause=\"audit_daemon_down\"}", "1"},
      {"penbox_docroots_blind{cause=\"rule_missing\"}", "0"},
      {"penbox_docroots_blind{cause=\"watch_missing\"}", "0"},  // unknown is not blind
      {"penbox_docroots_blind_windows_total{kind=\"rule-restored\"}", "2"},
      {"penbox_docroots_blind_windows_total{kind=\"other\"}", "0"},
      {"penbox_docroots_scans_total{reason=\"start\"}", "1"},
      {"penbox_docroots_scans_total{reason=\"periodic\"}", "0"},
      {"penbox_docroots_users_changed_unobserved_total", "11"},
      {"penbox_docroots_kernel_audit_lost_total", "12"},
      {"penbox_docroots_log_records_left_out_total", "13"},
      {"penbox_docroots_users", "14"},
      {"penbox_docroots_document_roots", "15"},
      {"penbox_docroots_last_reload_timestamp_seconds", "1700000100"},
  };
  // Looks up the listed samples only. A new metric passes here unlisted, so its expected value has
  // to be added to the map above.
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got.at(name), value);
  }
}

// The format's own checker, where the host has it.
TEST(Metrics, PromtoolAcceptsTheText) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  const TempDir dir;
  const std::string file = dir.Write("metrics.prom", MetricsText(busyFigures()));
  const std::string command = "promtool check metrics < '" + file + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  // Reads to the end of the output before pclose, so the command can't block on a full pipe or
  // lose its reader while it still writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // The result of pclose is the command's wait status, zero only when it exited with 0. Since
  // stderr is joined to the output, the next check also catches a remark made by a run that
  // succeeded.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "") << "promtool found something to say";
}

// Reasons and kinds are counted under fixed labels: text from outside never
// becomes one, and a user's name or path never reaches the figures.
TEST(Metrics, NoOutsideTextReachesTheFigures) {
  Health health;
  // A list of reasons is split at the comma and counts once under each of its parts, as the start
  // and periodic samples below show.
  health.countScan("start,periodic");
  // Holds a quote and a newline, so if copied into a label it would close the label and add a
  // sample line of its own. It must count under "other" instead.
  health.countScan("x\"} 1\npenbox_docroots_forged 1");
  health.countBlindWindow("log-rotated");
  // Shares the log- beginning with the known kind above, yet counts as "other": a matching prefix
  // is not enough.
  health.countBlindWindow("log-{forged}");
  const std::string hostileUser = "evil\"}\nforged";
  const std::string hostileRoot = "/home/evil/\"} 9\nforged_total";
  CurrentStore store(docroots::buildStore("/home", WallTime{std::chrono::seconds(1'700'000'000)},
                                          {{hostileUser, {hostileRoot}}, {"web1", {"/home/web1/www"}}}));
  // The last two arguments are the start time and the present. With no audit line read, the age is
  // 1'700'000'200 - 1'699'999'000 = 1200 s, while the reload time comes from the store's own
  // 1'700'000'000.
  const MetricsFigures f = CollectMetrics(health, &store, {}, {}, 1'699'999'000, 1'700'000'200);
  const std::string text = MetricsText(f);
  EXPECT_EQ(text.find("forged"), std::string::npos) << text;
  EXPECT_EQ(text.find("evil"), std::string::npos) << text;
  const auto got = samples(text);
  EXPECT_EQ(got.at("penbox_docroots_scans_total{reason=\"start\"}"), "1");
  EXPECT_EQ(got.at("penbox_docroots_scans_total{reason=\"periodic\"}"), "1");
  EXPECT_EQ(got.at("penbox_docroots_scans_total{reason=\"other\"}"), "1");
  EXPECT_EQ(got.at("penbox_docroots_blind_windows_total{kind=\"log-rotated\"}"), "1");
  EXPECT_EQ(got.at("penbox_docroots_blind_windows_total{kind=\"other\"}"), "1");
  EXPECT_EQ(got.at("penbox_docroots_users"), "2");
  EXPECT_EQ(got.at("penbox_docroots_document_roots"), "2");
  EXPECT_EQ(got.at("penbox_docroots_last_reload_timestamp_seconds"), "1700000000");
  // No line read yet: the age runs from the start.
  EXPECT_EQ(got.at("penbox_docroots_last_audit_line_age_seconds"), "1200");
  // A wall clock set back shows no negative age.
  health.lastAuditLineAt = 1'700'000'300;
  // The last line lies 100 s ahead of the present given here, so the plain difference would be
  // -100. It has to be cut off at 0.
  EXPECT_EQ(CollectMetrics(health, &store, {}, {}, 1'699'999'000, 1'700'000'200).lastAuditLineAgeSeconds, 0);
}

TEST(Metrics, FileIsReplacedWholeWithMode0644AndNoTemporaryStays) {
  const TempDir dir;
  const std::string path = dir / "daemon.prom";
  // The umask belongs to the whole process, so it is put back straight after the one write that
  // runs under the strict mask.
  const mode_t mask = ::umask(077);
  ASSERT_TRUE(WriteMetricsFile(path, "first 1\n"));
  ::umask(mask);
  ASSERT_TRUE(WriteMetricsFile(path, "second 2\n"));
  EXPECT_EQ(ReadFile(path), "second 2\n");
  struct stat st {};
  // Uses lstat so that a link at the name would be seen as a link and fail the regular file check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Compares the whole folder listing, so a temporary file left beside the target fails the test
  // under whatever name it has.
  EXPECT_EQ(names, (std::vector<std::string>{"daemon.prom"}));

  const auto missing = WriteMetricsFile(dir / "absent/daemon.prom", "x 1\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("absent"), std::string::npos) << missing.error().Message();

  // The collector's account may own the folder's parent and swap a link in
  // for the folder: nothing is written where it points.
  const TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), dir / "swapped");
  EXPECT_FALSE(WriteMetricsFile(dir / "swapped/daemon.prom", "x 1\n"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Only the daemon's own regular file at the name is replaced, and only in a
// folder nobody else may write: whatever else stands there is left as it
// is, and the check says why without writing.
TEST(Metrics, NothingButItsOwnFileInItsOwnFolderIsReplaced) {
  const TempDir dir;
  const std::string path = dir / "daemon.prom";
  const std::string victim = dir.Write("victim", "victim\n");
  // The cases share one folder and one path, so a plant must be undone before the next one. The
  // error text has to be specific enough to show that the refusal came for the planted reason.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"a link", [&] { std::filesystem::create_symlink(victim, path); }, "not a regular file"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"another user's file",
       [&] {
         dir.Write("daemon.prom", "theirs\n");
         ASSERT_EQ(::chown(path.c_str(), 23457, 23457), 0);
       },
       "owned by uid 23457"},
      {"a folder others may write, sticky", [&] { ::chmod(dir.path().c_str(), 01777); }, "writable by group or others"},
      {"a folder the group may write", [&] { ::chmod(dir.path().c_str(), 0770); }, "writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // needs chown
    c.plant();
    struct stat before {};
    // Nothing stands at the path in the two folder cases, so ENOENT is fine here, and before then
    // stays all zero.
    ASSERT_EQ(::lstat(path.c_str(), &before) == 0 || errno == ENOENT, true);
    // The check runs first, on the state as planted, and the write must then refuse with the very
    // same message. A rule added to only one of the two functions breaks that equality.
    const auto checked = CheckMetricsFile(path);
    const auto written = WriteMetricsFile(path, "x 1\n");
    ASSERT_FALSE(checked);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find(c.error), std::string::npos) << written.error().Message();
    EXPECT_EQ(checked.error().Message(), written.error().Message());
    // Matters for the link case, where a write that followed the link would change the victim.
    EXPECT_EQ(ReadFile(victim), "victim\n");
    struct stat after {};
    if (::lstat(path.c_str(), &after) == 0) {
      // A file swapped in by a rename would have another inode even under the same name. Where
      // before is still zero, a file newly made at the path fails this too.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Removes a planted link itself and not the file it points to, so the victim lives on for the
    // cases that follow. The folder's mode is reset next, or the later cases would be refused
    // because of it.
    std::filesystem::remove_all(path);
    ::chmod(dir.path().c_str(), 0700);
  }
  // With the folder private again, the check accepts a path where nothing stands yet, and after
  // the write it accepts the daemon's own file.
  EXPECT_TRUE(CheckMetricsFile(path));
  EXPECT_TRUE(WriteMetricsFile(path, "x 1\n"));
  EXPECT_TRUE(CheckMetricsFile(path));
}

// The task writes at once and then every interval; its stop writes the last
// figures.
TEST(Metrics, WriterWritesAtStartAndAtStop) {
  const TempDir dir;
  const std::string path = dir / "daemon.prom";
  // Atomic because the writer may call the figures function from another thread while the test
  // changes the number.
  std::atomic<std::uint64_t> events{1};
  Timer timer;
  ASSERT_TRUE(timer.Start());
  MetricsWriter writer(path, [&] {
    MetricsFigures f;
    f.eventsHandled = events.load();
    return f;
  }, timer);
  writer.Start();
  // Polls, as the first write need not be done when Start returns. A text without the sample
  // yields an empty string here, which just means another try.
  ASSERT_TRUE(WaitFor([&] { return samples(ReadFile(path))["penbox_docroots_events_handled_total"] == "1"; },
                      std::chrono::seconds(30)));
  events = 5;
  writer.Stop();
  // Read without waiting, so Stop may return only once the last figures are in the file.
  EXPECT_EQ(samples(ReadFile(path))["penbox_docroots_events_handled_total"], "5");
}

// A metrics write held for 10 s (a stalled disk) delays no other timed
// work: a trailing run due meanwhile on the same timer runs while the write
// is held.
TEST(Metrics, AHeldWriteDelaysNoTrailingRun) {
  Timer timer;
  ASSERT_TRUE(timer.Start());
  std::mutex mu;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first write is held. Later ones, such as the one at the stop, return at once, and
  // entered must not be set twice, since a second set_value throws.
  std::atomic<int> writes{0};
  MetricsWriter writer("held.prom", [] { return MetricsFigures{}; }, timer, kMetricsInterval,
                       [&](const std::string&, std::string_view) -> Status {
                         if (writes++ == 0) {
                           note("write begun");
                           entered.set_value();
                           // Bounded, so that a timer blocked by the write goes on after 10 s. The
                           // trailing run then comes after "write ended", and the order check
                           // fails instead of the test hanging.
                           released.wait_for(std::chrono::seconds(10));
                           note("write ended");
                         }
                         return {};
                       });
  writer.Start();
  // Makes sure the write is already held before the trailing run is added, otherwise the run could
  // slip in ahead of it and prove nothing.
  entered.get_future().wait();
  std::promise<void> trailing;
  // The callback returns the time of its next call. Called early it answers t0 + 50 ms; once due
  // it notes the run and returns kNoDeadline, so that the promise is set only once.
  const Timer::Id run = timer.Add([&, t0 = SystemClock().Now().mono](SteadyTime now) {
    if (now < t0 + std::chrono::milliseconds(50)) return t0 + std::chrono::milliseconds(50);  // due 50 ms after the write began
    note("trailing run");
    trailing.set_value();
    return kNoDeadline;
  });
  ASSERT_EQ(trailing.get_future().wait_for(penbox::testing::kHang), std::future_status::ready);
  release.set_value();
  // Comes before the order is compared, so that the released write has noted its end by then.
  writer.Stop();
  timer.Remove(run);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"write begun", "trailing run", "write ended"}));
}

}  // namespace
}  // namespace penbox
