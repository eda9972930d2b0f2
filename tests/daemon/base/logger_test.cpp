/*
 * Checks the logger from text to file: FormatRecord and the time functions are compared as
 * strings, then initLog installs a log file and the records written to it are read back. Two
 * pieces of process-wide state run through the tests, the TZ variable and the installed logger.
 * Tests that change the zone set UTC again at their end, and the LoggerFile fixture uninstalls the
 * logger after each test. The file tests cover creation, permissions, failed opens, concurrent
 * writers, values with control bytes and records cut short by a full file.
 */
#include "base/logger.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace penbox::log {
namespace {

// Every test runs in UTC unless it sets another zone itself.
class LoggerEnv : public ::testing::Environment {
 public:
  // tzset makes the C library read TZ again; setting the variable alone need not reach local time
  // conversions.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment and deletes it; the pointer exists only to have an
// initialiser that makes the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggerEnv);

// Returns just the attribute part of a record. The 6 is the length of " msg=m", so the result
// keeps the space before the first key: {"k", 42} gives " k=42".
std::string attrsText(Attrs attrs) {
  const std::string line = FormatRecord(WallTime{}, Level::Info, "m", attrs, std::source_location::current());
  return line.substr(line.find(" msg=m") + 6);
}

TEST(LoggerValues, KindsAndQuoting) {
  const std::vector<std::string> users{"alice", "bob"};
  const std::vector<std::string> one{"alice"};
  const std::vector<std::string> none;
  const penbox::Error err = penbox::Error::Wrap("failed to check rule", penbox::Error("exit status 1"));
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // The got texts are built while the table is initialised, so a crash in one of them comes before
  // any case name is traced. Literals such as "\x1d" "b" are split because a hex escape would
  // otherwise take the b as another digit, and the explicit length 3 carries the NUL byte through,
  // where a plain C string would end.
  const Case cases[] = {
      {"plain text", attrsText({{"k", "abc/def"}}), " k=abc/def"},
      {"empty text", attrsText({{"k", ""}}), " k=\"\""},
      {"space", attrsText({{"k", "a b"}}), " k=\"a b\""},
      {"equals", attrsText({{"k", "a=b"}}), " k=\"a=b\""},
      {"quote", attrsText({{"k", "say \"hi\""}}), " k=\"say \\\"hi\\\"\""},
      {"lone backslash stays bare", attrsText({{"k", "a\\b"}}), " k=a\\b"},
      {"backslash escaped once quoted", attrsText({{"k", "a\\ b"}}), " k=\"a\\\\ b\""},
      {"newline", attrsText({{"k", "a\nb"}}), " k=\"a\\nb\""},
      {"tab and cr", attrsText({{"k", "a\tb\r"}}), " k=\"a\\tb\\r\""},
      {"control byte", attrsText({{"k", std::string_view("a\x1d" "b", 3)}}), " k=\"a\\x1db\""},
      {"nul byte", attrsText({{"k", std::string_view("a\0b", 3)}}), " k=\"a\\x00b\""},
      {"invalid utf-8", attrsText({{"k", "a\xff\xfe"}}), " k=\"a\\xff\\xfe\""},
      {"truncated utf-8", attrsText({{"k", "\xc3"}}), " k=\"\\xc3\""},
      {"valid utf-8 stays bare", attrsText({{"k", "caf\xc3\xa9"}}), " k=caf\xc3\xa9"},
      {"no-break space", attrsText({{"k", "a\xc2\xa0" "b"}}), " k=\"a\\u00a0b\""},
      {"line separator", attrsText({{"k", "a\xe2\x80\xa8" "b"}}), " k=\"a\\u2028b\""},
      {"integer", attrsText({{"k", 42}, {"n", -7}}), " k=42 n=-7"},
      {"size", attrsText({{"k", std::size_t{3}}}), " k=3"},
      {"booleans", attrsText({{"t", true}, {"f", false}}), " t=true f=false"},
      {"list", attrsText({{"users", users}}), " users=\"[alice bob]\""},
      {"list of one", attrsText({{"users", one}}), " users=[alice]"},
      {"empty list", attrsText({{"users", none}}), " users=[]"},
      {"error", attrsText({{"error", err}}), " error=\"failed to check rule: exit status 1\""},
      {"key with spaces", attrsText({{"event pool size", 5}}), " \"event pool size\"=5"},
      {"unset time", attrsText({{"t", kUnsetTime}}), " t=0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LoggerRecord, FieldOrderAndTime) {
  // The 123999 microseconds tell cutting from rounding: the record must show .123, where rounding
  // would give .124.
  const WallTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours{22} +
                     std::chrono::minutes{45} + std::chrono::seconds{52} + std::chrono::microseconds{123999};
  // Taken once and used for both the record and the expected text, so the line numbers agree
  // wherever this code moves.
  const auto where = std::source_location::current();
  const std::string line = FormatRecord(t, Level::Warn, "failed to add docroots watch rule",
                                        {{"path", "/var/sitefence/users"}, {"error", "exit status 255"}}, where);
  EXPECT_EQ(line, fmt::format("time=2026-12-16T22:45:52.123Z level=WARN source={}:{} "
                              "msg=\"failed to add docroots watch rule\" path=/var/sitefence/users "
                              "error=\"exit status 255\"",
                              where.file_name(), where.line()));
}

TEST(LoggerRecord, TimeTexts) {
  using namespace std::chrono;
  // The record time has exactly three decimals, while FormatTime drops trailing zeros and the
  // whole fraction when it is zero: 750 ms gives .75, and one nanosecond needs nine digits.
  const WallTime base = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(FormatRecordTime(base), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(FormatTime(base), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatTime(base + milliseconds{750}), "2026-01-02T03:04:05.75Z");
  EXPECT_EQ(FormatTime(base + nanoseconds{1}), "2026-01-02T03:04:05.000000001Z");

  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(FormatRecordTime(base), "2026-01-02T04:04:05.000+01:00");
  EXPECT_EQ(FormatTime(base + milliseconds{5}), "2026-01-02T04:04:05.005+01:00");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // A zone with a half-hour offset west of UTC: 03:04:05 less 3:30 is 23:34:05 on the day before,
  // so date, sign and offset minutes are all tested.
  EXPECT_EQ(FormatRecordTime(base), "2026-01-01T23:34:05.000-03:30");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(LoggerLevels, ParseIsExact) {
  EXPECT_EQ(ParseLevel("debug"), Level::Debug);
  EXPECT_EQ(ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(ParseLevel("error"), Level::Error);
  // Unknown names are not an error but fall back to Info. Case counts, so "DEBUG" lowers nothing.
  for (const char* other : {"info", "INFO", "Warn", "warning", "", "DEBUG"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ParseLevel(other), Level::Info);
  }
}

class LoggerFile : public ::testing::Test {
 protected:
  // The logger outlives a test unless removed, and this runs even when an ASSERT has left the test
  // body early.
  void TearDown() override { Uninstall(); }
  // Splits at newlines and drops them, so a last line without its newline looks the same as a
  // complete one.
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Must stay declared before dir_, whose initialiser reads its path; members are initialised in
  // declaration order.
  const penbox::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path() / "logs";  // made by the code under test
};

TEST_F(LoggerFile, CreatesParentsAppendsAndFilters) {
  const auto path = dir_ / "a" / "b" / "daemon.log";
  {
    // initLogFile hands back a bare descriptor that the caller closes. The line written through it
    // must survive the later initLog, which shows that the file is appended to and not truncated.
    auto fd = initLogFile(path.string());
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_EQ(::write(*fd, "old\n", 4), 4);
    ::close(*fd);
  }
  ASSERT_TRUE(initLog(path.string(), Level::Warn));
  Info("not written");
  Warn("written", {{"k", 1}});
  Debug("not written either");
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0], "old");
  // The source is the place that called Warn, not a line inside the logger.
  EXPECT_NE(got[1].find("level=WARN source=tests/daemon/base/logger_test.cpp:"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(" msg=written k=1"), std::string::npos) << got[1];
}

// Tenants' paths are in the log: a new one is 0640 whatever the umask, in
// the adm group where there is one, and an existing one open to others is
// narrowed at start, with one record that says so.
TEST_F(LoggerFile, LogIsNotWorldReadable) {
  const auto fresh = dir_ / "fresh.log";
  // With the umask cleared nothing is masked off for the logger, so 0640 has to come from its own
  // code. The old mask is put back before any assertion can leave the test.
  const mode_t mask = ::umask(0);
  auto fd = initLogFile(fresh.string());
  ::umask(mask);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  // The group is checked only as root, since other users may not give a file to a group they are
  // not in.
  if (::geteuid() == 0) {
    const struct group* adm = ::getgrnam("adm");
    EXPECT_EQ(st.st_gid, adm != nullptr ? adm->gr_gid : 0U);
  }

  struct Case {
    mode_t before;
    mode_t after;
    bool recorded;
  };
  // The result is the old mode with everything outside 0640 removed: 0666 becomes 0640, but 0604
  // becomes 0600, as narrowing must not grant the group a read it did not have.
  for (const Case c : {Case{0666, 0640, true}, Case{0604, 0600, true}, Case{0640, 0640, false},
                       Case{0600, 0600, false}}) {
    SCOPED_TRACE(c.before);
    const auto path = dir_ / fmt::format("old-{:o}.log", c.before);
    std::ofstream(path) << "old\n";
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    ASSERT_TRUE(initLog(path.string(), Level::Info));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    const auto got = lines(path);
    // The narrowing record is the only addition to "old"; a file whose mode was already fine gets
    // no record.
    ASSERT_EQ(got.size(), c.recorded ? 2U : 1U);
    EXPECT_EQ(got[0], "old");
    if (c.recorded) {
      EXPECT_NE(got[1].find(fmt::format("mode_was={:04o} mode={:04o}", c.before, c.after)), std::string::npos)
          << got[1];
    }
    // Each case starts with no logger installed, as TearDown runs only after the last one.
    Uninstall();
  }
}

TEST_F(LoggerFile, OpenFailuresAreWrapped) {
  std::filesystem::create_directories(dir_);
  // A regular file where a parent directory is needed, and below a directory where the log file is
  // needed: both fail for root too, which a test built on permissions would not.
  std::ofstream(dir_ / "file") << "x";
  auto under_file = initLog((dir_ / "file" / "daemon.log").string(), Level::Info);
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().Message().starts_with(
      "failed to init default path log file: failed to create log directory: "))
      << under_file.error().Message();

  std::filesystem::create_directories(dir_ / "isdir");
  auto is_dir = initLog((dir_ / "isdir").string(), Level::Info);
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(is_dir.error().Message().starts_with("failed to init default path log file: failed to open log file: "))
      << is_dir.error().Message();
  EXPECT_FALSE(Enabled(Level::Error)) << "nothing is installed after a failure";
}

TEST_F(LoggerFile, ConcurrentRecordsStayWholeLines) {
  const auto path = dir_ / "daemon.log";
  ASSERT_TRUE(initLog(path.string(), Level::Debug));
  // Declared before the writers, which hold it by reference, so it outlives them.
  const std::string big(3000, 'x');
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) Debug("rec", {{"writer", w}, {"i", i}, {"pad", big}});
    });
  }
  // Destroying the jthreads joins them, so the 8 * 200 = 1600 records are written before the file
  // is read.
  writers.clear();
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 1600U);
  // Matched against the whole line, so a record with another one mixed in fails even if the number
  // of lines is right. One digit is enough for writers 0 to 7.
  const std::regex shape(R"(time=\S+ level=DEBUG source=\S+ msg=rec writer=\d i=\d+ pad=x{3000})");
  for (const auto& l : got) ASSERT_TRUE(std::regex_match(l, shape)) << l.substr(0, 200);
}

TEST_F(LoggerFile, HostileValuesStayOnOneLine) {
  const auto path = dir_ / "daemon.log";
  ASSERT_TRUE(initLog(path.string(), Level::Info));
  // The newline in the name would start a forged record if it were written raw; escaped, it leaves
  // one line in the file.
  Info("dir created", {{"name", "evil\nlevel=ERROR msg=forged"}, {"raw", "a\"b\\\x1d\xff c=d"}});
  const auto got = lines(path);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_NE(got[0].find(R"( name="evil\nlevel=ERROR msg=forged" raw="a\"b\\\x1d\xff c=d")"), std::string::npos)
      << got[0];
}

// A file size limit stands in for a full disk: a record that crosses it is
// cut short, and the write of its rest fails.
TEST_F(LoggerFile, RecordCutShortDoesNotRunIntoTheNext) {
  struct Case {
    const char* name;
    // Bytes of room left for the record that is cut.
    rlim_t room;
  };
  const Case cases[] = {
      {"cut inside the record", 40},
      {"nothing of it written", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string("daemon-") + std::to_string(c.room) + ".log");
    ASSERT_TRUE(initLog(path.string(), Level::Info));
    Info("before");
    // The child inherits the installed logger and its open file, so it can lower its own limit and
    // append to the same log while the test process keeps its limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the child's limit and signal disposition change.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      rlimit small = limit;
      // Only the soft limit drops, so it can be raised again without privileges. A write that
      // crosses the limit stores what fits, and the next one fails with EFBIG; the ignored SIGXFSZ
      // would otherwise kill the child.
      small.rlim_cur = std::filesystem::file_size(path) + c.room;
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
      Info("cut short", {{"pad", std::string(200, 'x')}});
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      Info("after", {{"k", 1}});
      ::_exit(0);
    }
    int status = 0;
    // The child leaves through _exit, which skips the exit handlers and the rest of the test run
    // it copied. Status 2 or 3 tells which setrlimit failed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Read as raw bytes because lines() cannot show whether the last newline is there.
    std::string text(std::filesystem::file_size(path), '\0');
    std::ifstream(path).read(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_TRUE(text.ends_with("\n"));
    const auto got = lines(path);
    const std::regex before(R"(time=\S+ level=INFO source=\S+ msg=before)");
    const std::regex after(R"(time=\S+ level=INFO source=\S+ msg=after k=1)");
    // With 40 bytes of room the file holds "before", a 40-byte fragment and "after". With none,
    // the cut record leaves no trace, not even an empty line, so two lines remain.
    ASSERT_EQ(got.size(), c.room == 0 ? 2U : 3U) << text;
    EXPECT_TRUE(std::regex_match(got.front(), before)) << got.front();
    if (c.room > 0) {
      // Exactly the room that was left: the newline that ends the fragment is not part of the cut
      // write but comes later, once there is space again.
      EXPECT_EQ(got[1].size(), c.room) << got[1];
      EXPECT_TRUE(got[1].starts_with("time=")) << got[1];
    }
    EXPECT_TRUE(std::regex_match(got.back(), after)) << "the next record on a line of its own: " << got.back();
    Uninstall();
  }
}

}  // namespace
}  // namespace penbox::log
