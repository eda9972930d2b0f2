// Runs penbox-mount as root inside a sandbox of its own (see harness.hpp) and
// checks what it leaves behind: messages on standard output and in the system
// log, exit statuses, the PID file, and the namespace it holds.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <random>
#include <regex>
#include <sstream>

namespace mount_test {
namespace {

using testing::AllOf;
using testing::ElementsAreArray;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// Syslog keeps the severity in the lowest three bits and the facility above them. Daemon is 3 and
// notice is 5, so this is 24 + 5 = 29, the number between the angle brackets of a record.
constexpr int log_daemon_notice = (3 << 3) | 5;
// The same facility with severity debug, 7: 24 + 7 = 31.
constexpr int log_daemon_debug = (3 << 3) | 7;

// These two lie on either side of the limit: the failure table expects 4096 characters to be
// refused, while the test of overlong messages needs 4095 to be accepted.
const std::string long_home = "/" + std::string(4095, 'a');   // 4096 characters
const std::string longest_home = "/" + std::string(4094, 'h'); // 4095 characters

run_options with_arguments(std::vector<std::string> arguments)
{
    run_options options;
    options.arguments = std::move(arguments);
    return options;
}

// The accounts that the tests refer to by name. "pbseven" and "pbalias" share user ID 7, for the
// test of a second start under another name. "pbuser" has a valid home with surplus slashes, and
// the ID of "pbbig" lies above 2147483647, so it does not fit a signed 32-bit number. Most of the
// others have a home that the program must refuse.
std::string test_passwd()
{
    return "root:x:0:0:root:/root:/bin/sh\n"
           "pbseven:x:7:7::/home/pbseven:/bin/sh\n"
           "pbalias:x:7:7::/home/pbalias:/bin/sh\n"
           "pbuser:x:1005:1005::/home//pbuser/:/bin/sh\n"
           "pbbig:x:3000000000:3000000000::/home/pbbig:/bin/sh\n"
           "pbslash:x:1101:1101::/:/bin/sh\n"
           "pbempty:x:1102:1102:::/bin/sh\n"
           "pbrelative:x:1103:1103::home/pbrelative:/bin/sh\n"
           "pblong:x:1104:1104::" + long_home + ":/bin/sh\n"
           "pbhuge:x:1105:1105::" + longest_home + ":/bin/sh\n"
           "pbdoubleslash:x:1106:1106:://:/bin/sh\n"
           "pbtripleslash:x:1107:1107::///:/bin/sh\n"
           "pbclimbs:x:1108:1108::/home/pbclimbs/../..:/bin/sh\n"
           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
}

// The test's own version of the directory rule: the last two digits of the user ID, padded to two,
// then the full ID. 1005 gives "/var/penbox.uid/05/1005" and 7 gives "/var/penbox.uid/07/7".
std::string pid_dir_of(unsigned uid)
{
    char two_digits[8];
    std::snprintf(two_digits, sizeof two_digits, "%02u", uid % 100);
    return std::string(pid_root) + "/" + two_digits + "/" + std::to_string(uid);
}

std::string pid_file_of(unsigned uid)
{
    return pid_dir_of(uid) + "/penbox-mount.pid";
}

// Drops the last component of the PID directory, so the lock lies one level above it: user ID 7
// gives "/var/penbox.uid/07/penbox-mount-7.lock". It is thus outside the directory that may belong
// to the user.
std::string lock_file_of(unsigned uid)
{
    const std::string pid_dir = pid_dir_of(uid);
    return pid_dir.substr(0, pid_dir.rfind('/')) + "/penbox-mount-" + std::to_string(uid) + ".lock";
}

// Describes a symlink itself and not its target. The file type bits are included, so callers mask
// with 07777 for permissions or use S_ISREG. If lstat() fails, the test is marked as failed and
// the result is 0.
mode_t mode_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// Follows links, unlike mode_of(). That is needed for "/proc/PID/ns/mnt", where the inode behind
// the link identifies the namespace: two processes share a namespace if the numbers agree.
ino_t inode_of(const std::string &path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

bool has_mount_at(const std::string &mountinfo, const std::string &mount_point)
{
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line. It is compared as a whole, so a
        // mount further down the tree does not count.
        fields >> id >> parent >> device >> root >> point;
        if (point == mount_point) {
            return true;
        }
    }
    return false;
}

std::string exit_text(int wait_status)
{
    if (WIFEXITED(wait_status)) {
        return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    }
    return "wait status " + std::to_string(wait_status);
}

// Keeps the newline at the end of each piece, so that a caller can tell a whole line from a cut
// one: "a\nb" gives "a\n" and "b". An empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Takes the "[DEBUG] [pid] [local time.micro] " prefix off a debug line,
// checking it on the way.
std::string debug_body(const std::string &line, pid_t pid)
{
    static const std::regex prefix(
        R"(^\[DEBUG\] \[(\d+)\] \[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{6})\] )");
    std::smatch match;
    // The line is returned unchanged after the failure is recorded, so a comparison with the
    // expected body fails as well and shows the text.
    if (!std::regex_search(line, match, prefix)) {
        ADD_FAILURE() << "not a debug line: " << line;
        return line;
    }
    EXPECT_EQ(std::stol(match[1].str()), pid) << line;
    std::tm when{};
    // std::tm counts years from 1900 and months from 0.
    when.tm_year = std::stoi(match[2].str()) - 1900;
    when.tm_mon = std::stoi(match[3].str()) - 1;
    when.tm_mday = std::stoi(match[4].str());
    when.tm_hour = std::stoi(match[5].str());
    when.tm_min = std::stoi(match[6].str());
    when.tm_sec = std::stoi(match[7].str());
    // The program runs with TZ=PBX-05:30, i.e. 5 h 30 min east of UTC; the
    // line may be old, but far less than that offset.
    const std::time_t expected_local = std::time(nullptr) + 5 * 3600 + 30 * 60;
    // timegm() reads the printed local time as if it were UTC, so it should be about 19800 seconds
    // (5 h 30 min) ahead of the real UTC time. The tolerance of 1800 seconds leaves room for a
    // slow test, yet a line printed in UTC would miss by 19800 and fail.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&when) - expected_local)), 1800L)
        << "not the local time of day: " << line;
    return match.suffix().str();
}

// Gives each test a sandbox of its own. googletest makes a new fixture object per test, so no
// mounts, runs or log records carry over from one to the next.
class MountTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running. TearDown() still runs, and leave() then
        // finds nothing to undo.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the program is run inside a private mount namespace";
        }
        ASSERT_NO_THROW(sandbox.enter());
        // Replaces the file that enter() staged, which has an entry for root alone.
        sandbox.write_passwd(test_passwd());
    }

    void TearDown() override { sandbox.leave(); }

    // Starts the program for `user` and waits for its PID file; callers stop
    // on HasFailure().
    run &start_holder(const std::string &user, unsigned uid, run_options options = {})
    {
        // Replaces whatever arguments the caller had set; the remaining options are passed on.
        options.arguments = {user};
        run &holder = sandbox.start(options);
        const std::string expected = std::to_string(holder.pid);
        // The content must equal the new PID, so a file left by an earlier holder does not end the
        // wait. An early exit does end it, which saves waiting for the full timeout.
        const bool written = sandbox.wait_until(
            [&] { return holder.exited || read_file(pid_file_of(uid)) == expected; }, hang_timeout);
        // An ASSERT macro cannot be used in a function that returns a value, so the failure is
        // only recorded here and the caller has to stop by itself.
        EXPECT_TRUE(written && !holder.exited)
            << "no PID file; " << exit_text(holder.wait_status) << "\nstdout:\n"
            << holder.out << "\nstderr:\n" << holder.err;
        return holder;
    }

    // Ends a holder with SIGTERM and expects exit status 0.
    void terminate(run &holder)
    {
        // A failing ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(kill(holder.pid, SIGTERM), 0);
        ASSERT_TRUE(sandbox.wait_finished(holder)) << "no exit after SIGTERM";
        EXPECT_TRUE(WIFEXITED(holder.wait_status) && WEXITSTATUS(holder.wait_status) == 0)
            << exit_text(holder.wait_status) << "\nstderr:\n" << holder.err;
    }

    harness sandbox;
};

// ---------------------------------------------------------------------------
// Failures: one row per entry of the failure table.

struct failure_case {
    // Becomes part of the test's name, so it must consist of letters and digits.
    const char *name;
    std::vector<std::string> arguments;
    // Runs in the finished sandbox before the program starts, and sets up the condition that makes
    // it fail.
    std::function<void(harness &)> prepare;
    // Starts the program without root, for the row in which unshare() must be refused.
    bool unprivileged;
    // In the table, 1 stands for a bad argument, user, home or skeleton, 2 for a failed unshare or
    // jail, and 3 for trouble with the lock or the PID file.
    int status;
    // The one message, given the program's PID.
    std::function<testing::Matcher<std::string>(pid_t)> message;
    // Whether the program gets as far as building the jail.
    bool reaches_jail;
    // Further checks, given the program's PID.
    std::function<void(pid_t)> also = nullptr;
};

// For rows that need no change to the sandbox. An empty std::function would throw when the test
// calls it.
void no_preparation(harness &) {}

// Compares the whole text, final newline included. The fixed return type lets it be used in the
// `message` functions, which must return a Matcher<std::string>.
testing::Matcher<std::string> exactly(const std::string &text)
{
    return testing::Eq(text);
}

// Lies beside the per-user directories: on the same mount, as link() cannot cross mounts, but
// outside the directory whose listing the tests compare.
const std::string victim_path = std::string(pid_root) + "/victim";

// The user is fixed, because the rows that use it all run as pbseven.
std::string pid_file_error(const std::string &description)
{
    return "ERROR: Can't write PID file for user pbseven. Error is: " + description + "\n";
}

// Each row names a condition and the one message it must produce. The rows follow the program's
// steps loosely, from its arguments to the PID file. A row that plants files first creates the
// directories it needs, since the program has not run yet at that point.
const failure_case failure_cases[] = {
    {"NoArgument", {}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: username should be provided.\n"); }, false},
    {"TwoArguments", {"pbseven", "pbuser"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: username should be provided.\n"); }, false},
    {"UnknownUser", {"nosuchuser"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Can't get user info nosuchuser\n"); }, false},
    {"HomeIsRoot", {"pbslash"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbslash\n"); }, false},
    // Homes that only spell the root differently.
    {"HomeIsDoubleSlash", {"pbdoubleslash"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbdoubleslash\n"); }, false},
    {"HomeIsTripleSlash", {"pbtripleslash"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbtripleslash\n"); }, false},
    {"HomeClimbsToRoot", {"pbclimbs"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbclimbs\n"); }, false},
    {"HomeIsEmpty", {"pbempty"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbempty\n"); }, false},
    {"HomeIsRelative", {"pbrelative"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pbrelative\n"); }, false},
    {"HomeOf4096Characters", {"pblong"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Path to home directory is invalid for user pblong\n"); }, false},
    {"SkeletonMissing", {"pbseven"}, [](harness &h) { h.set_skeleton(skeleton_kind::missing); }, false, 1,
     [](pid_t) { return exactly("ERROR: PenBox skeleton not found\n"); }, false},
    {"SkeletonDanglingSymlink", {"pbseven"},
     [](harness &h) { h.set_skeleton(skeleton_kind::dangling_symlink); }, false, 1,
     [](pid_t) { return exactly("ERROR: PenBox skeleton not found\n"); }, false},
    {"NoPrivilegeToUnshare", {"pbseven"}, no_preparation, true, 2,
     [](pid_t) { return exactly("ERROR: Can't unshare for user pbseven. Error: Operation not permitted\n"); },
     false},
    {"JailNotBuilt", {"pbseven"}, [](harness &h) { h.set_skeleton(skeleton_kind::regular_file); }, false, 2,
     [](pid_t) {
         // The middle part is the library's description, so only the frame and one phrase are
         // compared. The explicit conversion gives the lambda the return type that the field asks
         // for.
         return testing::Matcher<std::string>(
             AllOf(StartsWith("ERROR: Can't mount jail for user pbseven. Error is: "),
                   HasSubstr("is not a directory"), EndsWith("\n")));
     },
     true},
    {"PidDirectoryNotCreated", {"pbseven"},
     [](harness &) { write_file(std::string(pid_root) + "/07", "a file where a directory belongs\n", 0644); },
     false, 3,
     [](pid_t) { return exactly(pid_file_error("Can't create /var/penbox.uid/07/7: Not a directory")); }, true},
    {"TemporaryFileNotCreated", {"pbseven"},
     [](harness &) {
         // Directory and lock file must exist beforehand. Neither could be created once the mount
         // is read-only, and the program would stop at an earlier step than the one this row is
         // about.
         make_directories(pid_dir_of(7), 0751);
         write_file(lock_file_of(7), "", 0600);
         // Together with MS_BIND, a remount changes the flags of this one mount point; creating a
         // file below it then fails with "Read-only file system".
         ASSERT_EQ(mount(nullptr, pid_root, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
     },
     false, 3,
     [](pid_t pid) {
         return exactly(pid_file_error("Unable to create PID temp file /var/penbox.uid/07/7/pid-" +
                                       std::to_string(pid) + ": Read-only file system"));
     },
     true},
    {"RenameFails", {"pbseven"},
     [](harness &) {
         // Puts a directory where the PID file belongs. A regular file cannot be renamed over a
         // directory, so the steps before the rename succeed and the rename itself fails.
         make_directories(pid_file_of(7), 0755);
         write_file(pid_file_of(7) + "/keep", "", 0644);
     },
     false, 3,
     [](pid_t) {
         return exactly(pid_file_error(
             "Unable to rename PID temp file to /var/penbox.uid/07/7/penbox-mount.pid: Is a directory"));
     },
     true,
     [](pid_t pid) {
         // The content shows that the write had been completed before the rename failed.
         EXPECT_EQ(read_file(pid_dir_of(7) + "/pid-" + std::to_string(pid)), std::to_string(pid))
             << "the temporary file stays";
     }},
    {"PidFilesystemFull", {"pbseven"},
     [](harness &) {
         // Covers the first tmpfs with one of 4096 bytes, which the filler uses up. Directories
         // and empty files can still be made there, so the first step to fail is writing the PID
         // into the temporary file.
         ASSERT_EQ(mount("penbox-test-full", pid_root, "tmpfs", 0, "size=4k,mode=0755"), 0);
         write_file(std::string(pid_root) + "/filler", std::string(4096, 'f'), 0644);
     },
     false, 3,
     [](pid_t pid) {
         return exactly(pid_file_error("Unable to write PID temp file /var/penbox.uid/07/7/pid-" +
                                       std::to_string(pid) + ": No space left on device"));
     },
     true,
     [](pid_t) {
         EXPECT_EQ(list_tree(pid_dir_of(7)), std::vector<std::string>{}) << "the temporary file is removed";
     }},
    // A link planted at the lock file's name is not followed.
    {"LockFileIsALink", {"pbseven"},
     [](harness &) {
         make_directories(pid_dir_of(7), 0751);
         write_file(victim_path, "victim content\n", 0644);
         // The target exists and is writable for root, so following the link would succeed and the
         // change would show in the checks below.
         ASSERT_EQ(symlink(victim_path.c_str(), lock_file_of(7).c_str()), 0);
     },
     false, 3,
     [](pid_t) {
         return exactly("ERROR: Can't write PID file for user pbseven. Error is: Unable to lock " +
                        lock_file_of(7) + ": Too many levels of symbolic links\n");
     },
     true,
     [](pid_t) {
         EXPECT_EQ(read_file(victim_path), "victim content\n");
         EXPECT_EQ(mode_of(victim_path) & 07777, 0644U);
         // The row sets `reaches_jail`, which turns off the general check, so it looks for itself:
         // the lock is taken before the jail is built.
         EXPECT_THAT(list_tree(jails_root), testing::IsEmpty()) << "the jail was started";
     }},
    // A FIFO or a device planted at the lock file's name neither holds the
    // start up nor is used.
    {"LockFileIsAFifo", {"pbseven"},
     [](harness &) {
         make_directories(pid_dir_of(7), 0751);
         // Opening a FIFO can wait for a partner at the other end. A program caught in that would
         // show up as "still running" after the timeout.
         ASSERT_EQ(mkfifo(lock_file_of(7).c_str(), 0600), 0);
     },
     false, 3,
     [](pid_t) { return exactly(pid_file_error("Unable to lock " + lock_file_of(7) + ": not a regular file")); },
     true},
    {"LockFileIsADevice", {"pbseven"},
     [](harness &) {
         make_directories(pid_dir_of(7), 0751);
         ASSERT_EQ(mknod(lock_file_of(7).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // like /dev/null
     },
     false, 3,
     [](pid_t) { return exactly(pid_file_error("Unable to lock " + lock_file_of(7) + ": not a regular file")); },
     true},
    // Outside input cannot start a record of its own or reach a terminal
    // as an escape sequence.
    {"UserNameWithControlBytes", {"x\nERROR: forged line\x1b[2J\t\x7f"}, no_preparation, false, 1,
     [](pid_t) { return exactly("ERROR: Can't get user info x\\nERROR: forged line\\x1b[2J\\x09\\x7f\n"); },
     false},
};

// Test names carry the row's name; these keep gtest from dumping the bytes
// of each row into them.
void PrintTo(const failure_case &row, std::ostream *out)
{
    *out << row.name;
}

// Joins the sandbox of MountTest with one row of the table. Both tests below run for each row, in
// a fresh sandbox each time.
class FailureTest : public MountTest, public testing::WithParamInterface<failure_case> {};

TEST_P(FailureTest, ReportsOnceAndExitsWithItsStatus)
{
    const failure_case &row = GetParam();
    // An ASSERT inside a row's lambda leaves just the lambda. This wrapper turns such a failure
    // into the end of the test, before the program is started on a half-prepared sandbox.
    ASSERT_NO_FATAL_FAILURE(row.prepare(sandbox));
    // Taken after the preparation, so files planted by the row are part of the expected state.
    const auto pid_tree_before = list_tree(pid_root);

    run_options options;
    options.arguments = row.arguments;
    options.unprivileged = row.unprivileged;
    run &program = sandbox.start(options);
    ASSERT_TRUE(sandbox.wait_finished(program)) << "still running";

    EXPECT_TRUE(WIFEXITED(program.wait_status) && WEXITSTATUS(program.wait_status) == row.status)
        << exit_text(program.wait_status) << "\nstderr:\n" << program.err;
    // Built after the start, because some messages contain the program's PID.
    const auto expected = row.message(program.pid);
    EXPECT_THAT(program.out, expected);
    const auto records = sandbox.log_records_of(program.pid);
    // Must stop the test when the count differs, since records[0] is read next.
    ASSERT_EQ(records.size(), 1U) << "stdout:\n" << program.out;
    EXPECT_EQ(records[0].priority, log_daemon_notice);
    EXPECT_EQ(records[0].identity, "penbox-mount");
    // The record's message keeps its final newline, so it can be compared with standard output
    // directly.
    EXPECT_EQ(records[0].message, program.out) << "the same text goes to both";

    // A failure at this stage must leave no trace: nothing under the jail root, and the PID tree
    // as it was after the preparation.
    if (!row.reaches_jail) {
        EXPECT_THAT(list_tree(jails_root), testing::IsEmpty()) << "the jail was started";
        EXPECT_EQ(list_tree(pid_root), pid_tree_before);
    }
    if (row.also) {
        row.also(program.pid);
    }
}

// Without a reader of standard output (the starter has gone), every failure
// still reaches the system log and ends with its own status, not SIGPIPE.
TEST_P(FailureTest, ExitsWithItsStatusWithoutAReaderOnStandardOutput)
{
    const failure_case &row = GetParam();
    // The setup has to be repeated, as this test has a sandbox of its own.
    ASSERT_NO_FATAL_FAILURE(row.prepare(sandbox));

    run_options options;
    options.arguments = row.arguments;
    options.unprivileged = row.unprivileged;
    // A write to such a pipe raises SIGPIPE, which kills a process by default. The WIFEXITED check
    // below would then fail.
    options.stdout_without_reader = true;
    run &program = sandbox.start(options);
    ASSERT_TRUE(sandbox.wait_finished(program)) << "still running";

    EXPECT_TRUE(WIFEXITED(program.wait_status) && WEXITSTATUS(program.wait_status) == row.status)
        << exit_text(program.wait_status) << "\nstderr:\n" << program.err;
    const auto records = sandbox.log_records_of(program.pid);
    ASSERT_EQ(records.size(), 1U);
    // The log is the one place left to check the message, since `out` stays empty without a
    // reading end.
    EXPECT_THAT(records[0].message, row.message(program.pid));
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureTest, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case> &param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Success: the user ID picks the PID directory; the holder keeps a namespace
// of its own with the jail in it, and ends with status 0 on SIGTERM.

struct holder_case {
    const char *user;
    unsigned uid;
    // Written out by hand, so that pid_dir_of() is checked against it and cannot hide a mistake
    // that the helper shares with the program.
    const char *pid_dir;
};

void PrintTo(const holder_case &row, std::ostream *out)
{
    *out << row.user;
}

class HolderTest : public MountTest, public testing::WithParamInterface<holder_case> {};

TEST_P(HolderTest, HoldsTheJailInItsOwnNamespaceUntilSigterm)
{
    const holder_case &row = GetParam();
    // Stops early if helper and table disagree, because start_holder() finds the PID file through
    // the helper.
    ASSERT_EQ(pid_dir_of(row.uid), row.pid_dir) << "the test's own rule";
    run &holder = start_holder(row.user, row.uid);
    ASSERT_FALSE(HasFailure());
    const std::string pid = std::to_string(holder.pid);
    const std::string pid_file = std::string(row.pid_dir) + "/penbox-mount.pid";

    // Comparing the whole content rules out a newline or leftover text after the digits.
    EXPECT_EQ(read_file(pid_file), pid) << "decimal PID, no newline";
    EXPECT_EQ(mode_of(pid_file) & 07777, 0600U);
    EXPECT_TRUE(S_ISREG(mode_of(pid_file)));
    EXPECT_EQ(mode_of(row.pid_dir) & 07777, 0751U);
    // The listing covers the whole directory, so a temporary file under an unexpected name would
    // be noticed too.
    EXPECT_EQ(list_tree(row.pid_dir), std::vector<std::string>{pid_file}) << "no temporary file left";

    const std::string jail = std::string(jails_root) + "/" + row.user;
    // Different inode numbers mean different namespaces. The three checks that follow look at the
    // mount tables: the holder's must show the jail, while the sandbox's and the original one,
    // read through the anchor process, must not.
    EXPECT_NE(inode_of("/proc/" + pid + "/ns/mnt"), inode_of("/proc/self/ns/mnt"));
    EXPECT_TRUE(has_mount_at(read_file("/proc/" + pid + "/mountinfo").value_or(""), jail))
        << "the jail is mounted inside";
    EXPECT_FALSE(has_mount_at(read_file("/proc/self/mountinfo").value_or(""), jail));
    EXPECT_FALSE(has_mount_at(sandbox.original_mountinfo(), jail));

    // Still sleeping a while later.
    sandbox.keep_pumping(300ms);
    // The wait before this goes through pump(), so an exit during those 300 ms would have been
    // recorded.
    EXPECT_FALSE(holder.exited);

    terminate(holder);
    // Ending the holder does not remove its PID file, so its presence says nothing about whether a
    // holder is alive.
    EXPECT_EQ(read_file(pid_file), pid) << "the PID file stays";
    EXPECT_EQ(holder.out, "") << "no debug output without the marker";
    EXPECT_THAT(sandbox.log_records_of(holder.pid), testing::IsEmpty());
}

// The IDs try the directory rule from several sides: 0 and 7 need padding, 1005 loses its leading
// digits, and 3000000000 needs an unsigned type. The first and the last share the directory "00"
// and differ only below it.
INSTANTIATE_TEST_SUITE_P(UserIds, HolderTest,
                         testing::Values(holder_case{"root", 0, "/var/penbox.uid/00/0"},
                                         holder_case{"pbseven", 7, "/var/penbox.uid/07/7"},
                                         holder_case{"pbuser", 1005, "/var/penbox.uid/05/1005"},
                                         holder_case{"pbbig", 3000000000U, "/var/penbox.uid/00/3000000000"}),
                         [](const testing::TestParamInfo<holder_case> &param_info) {
                             // Named by number, as in "Uid1005".
                             return "Uid" + std::to_string(param_info.param.uid);
                         });

// ---------------------------------------------------------------------------
// One holder per user: a second start fails while the first lives, and
// nothing a gone holder left behind blocks the next one.

TEST_F(MountTest, SecondStartForTheSameUserFailsAndLeavesTheFirstAlone)
{
    run &first = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure());
    const std::string first_pid = std::to_string(first.pid);
    // Remembered along with the content, because a file replaced by an equal one would have the
    // same text but another inode.
    const ino_t first_pid_file = inode_of(pid_file_of(7));

    // The same name, and another name for the same user ID.
    for (const std::string user : {"pbseven", "pbalias"}) {
        // Adds the user name to failure messages, as both rounds run the same checks.
        SCOPED_TRACE(user);
        run &second = sandbox.start(with_arguments({user}));
        ASSERT_TRUE(sandbox.wait_finished(second)) << "still running";
        EXPECT_TRUE(WIFEXITED(second.wait_status) && WEXITSTATUS(second.wait_status) == 1)
            << exit_text(second.wait_status) << "\nstderr:\n" << second.err;
        // The message names the user as given on the command line, so the second round must say
        // "pbalias" although the first holder runs as "pbseven".
        EXPECT_EQ(second.out, "ERROR: penbox-mount is already running for user " + user + "\n");
        const auto records = sandbox.log_records_of(second.pid);
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].message, second.out);
    }
    // Jails are named after the user and not the ID, so a second one would appear under this name.
    EXPECT_FALSE(exists(std::string(jails_root) + "/pbalias")) << "a second jail was started";
    EXPECT_EQ(read_file(pid_file_of(7)), first_pid);
    EXPECT_EQ(inode_of(pid_file_of(7)), first_pid_file);
    sandbox.keep_pumping(100ms);
    // The refused starts must not have disturbed the holder, which is still expected to be asleep.
    EXPECT_FALSE(first.exited);

    // Another user is not held up.
    run &other = start_holder("pbuser", 1005);
    ASSERT_FALSE(HasFailure());
    terminate(other);

    terminate(first);
    // The first holder's PID file is still there. start_holder() waits for the new PID, so the old
    // content cannot pass for success.
    run &next = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure()) << "the lock outlived its holder";
    terminate(next);
}

TEST_F(MountTest, LeftoversOfAKilledHolderDoNotBlockAStart)
{
    run &killed = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure());
    // SIGKILL cannot be caught, so the holder gets no chance to tidy up.
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    ASSERT_TRUE(sandbox.wait_finished(killed));
    // Makes sure that the leftover this test is about really exists before the next start.
    ASSERT_TRUE(exists(lock_file_of(7)));
    // A PID file that names a live process (ours) decides nothing either.
    write_file(pid_file_of(7), std::to_string(getpid()), 0600);

    // Must succeed although both a lock file and a PID file are in place: the lock has to be tied
    // to a living holder and not to the file's existence.
    run &next = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure());
    terminate(next);
}

// ---------------------------------------------------------------------------
// The PID file is 0600 under any file-creation mask, replaces an older one
// in one step, and does not inherit a stale temporary file's permissions.

class PidFileTest : public MountTest, public testing::WithParamInterface<mode_t> {};

TEST_P(PidFileTest, IsReplacedAtomicallyWithMode0600)
{
    const std::string pid_file = pid_file_of(7);
    // A second name for the old file. It keeps the old inode within reach after the rename, and
    // would show the change if the program rewrote the file in place.
    const std::string old_copy = std::string(pid_root) + "/old-pid-file";
    make_directories(pid_dir_of(7), 0751);
    write_file(pid_file, "99999\n", 0644);
    ASSERT_EQ(link(pid_file.c_str(), old_copy.c_str()), 0);

    run_options options;
    // With 0777 a newly created file would get no permissions at all, so 0600 can only come from
    // the program setting the mode itself.
    options.umask = GetParam();
    // The temporary name contains the PID, so it can be planted only between fork and exec. The
    // planted file is readable and writable for everyone and holds more text than a PID, so reused
    // permissions or leftover bytes would show.
    options.before_exec = [](pid_t pid) {
        write_file(pid_dir_of(7) + "/pid-" + std::to_string(pid), "stale temporary content", 0666);
    };
    run &holder = start_holder("pbseven", 7, options);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(read_file(pid_file), std::to_string(holder.pid));
    EXPECT_EQ(mode_of(pid_file) & 07777, 0600U);
    // Both names pointed to one inode before the start. If they still did, the file would have
    // been written in place, and a reader could have seen it half finished.
    EXPECT_NE(inode_of(pid_file), inode_of(old_copy)) << "replaced by a rename, not rewritten";
    EXPECT_EQ(read_file(old_copy), "99999\n") << "the old file was never truncated";
    // The rename takes the temporary name away along with moving the file.
    EXPECT_FALSE(exists(pid_dir_of(7) + "/pid-" + std::to_string(holder.pid)));
    terminate(holder);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PidFileTest, testing::Values(0000, 0022, 0077, 0777),
                         [](const testing::TestParamInfo<mode_t> &param_info) {
                             char name[16];
                             // Prints four octal digits, so 0022 becomes "Umask0022".
                             std::snprintf(name, sizeof name, "Umask%04o", static_cast<unsigned>(param_info.param));
                             return std::string(name);
                         });

// ---------------------------------------------------------------------------
// Whoever can write in the PID directory may plant the temporary name before
// the program runs. What is planted is removed, never written through, and
// the PID file is always a regular file of the program's own.

struct planted_case {
    // Used as the test's name, so it must consist of letters and digits.
    const char *name;
    // Plants the temporary name `temp_path`; `victim` is a regular file.
    std::function<void(const std::string &temp_path, const std::string &victim)> plant;
};

void PrintTo(const planted_case &row, std::ostream *out)
{
    *out << row.name;
}

// Must not exist beforehand. A program that opened the planted link for creation would make a file
// here, which the test looks for.
const std::string dangling_target = std::string(pid_root) + "/made-through-a-link";

// Three ways to redirect a write. The links by name lead to another path, while the hard link is
// the victim's own inode and looks like a regular file.
const planted_case planted_cases[] = {
    {"SymlinkToAFile",
     [](const std::string &temp_path, const std::string &victim) {
         // The victim gets its mode of 0644 and its text from the test; a write or chmod through
         // this link would change one of them.
         ASSERT_EQ(symlink(victim.c_str(), temp_path.c_str()), 0);
     }},
    {"DanglingSymlink",
     [](const std::string &temp_path, const std::string &) {
         ASSERT_EQ(symlink(dangling_target.c_str(), temp_path.c_str()), 0);
     }},
    {"HardLinkToAFile",
     [](const std::string &temp_path, const std::string &victim) {
         // Here an lstat() shows an ordinary file, so it is not enough to look for symlinks: the
         // name has to be removed and a new file made.
         ASSERT_EQ(link(victim.c_str(), temp_path.c_str()), 0);
     }},
};

class PlantedTemporaryTest : public MountTest, public testing::WithParamInterface<planted_case> {};

TEST_P(PlantedTemporaryTest, IsReplacedNotWrittenThrough)
{
    const std::string pid_dir = pid_dir_of(7);
    const std::string pid_file = pid_file_of(7);
    make_directories(pid_dir, 0751);
    // The user's own directory, as it is once they can write in it.
    ASSERT_EQ(chown(pid_dir.c_str(), 7, 7), 0);
    write_file(victim_path, "victim content\n", 0644);
    // An older PID file that is a link too.
    ASSERT_EQ(symlink(victim_path.c_str(), pid_file.c_str()), 0);

    run_options options;
    // Capturing by reference works because start() calls this before it returns, while the test's
    // variables still exist.
    options.before_exec = [&](pid_t pid) {
        GetParam().plant(pid_dir + "/pid-" + std::to_string(pid), victim_path);
    };
    run &holder = start_holder("pbseven", 7, options);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(read_file(victim_path), "victim content\n");
    // The PID file must be 0600, so a mode of 0600 here would show that the permissions were set
    // through a link.
    EXPECT_EQ(mode_of(victim_path) & 07777, 0644U);
    EXPECT_FALSE(exists(dangling_target)) << "created through the link";
    EXPECT_TRUE(S_ISREG(mode_of(pid_file)));
    EXPECT_EQ(mode_of(pid_file) & 07777, 0600U);
    EXPECT_EQ(read_file(pid_file), std::to_string(holder.pid));
    // inode_of() follows links, so this fails both for a link that was kept and for a hard link
    // that was reused.
    EXPECT_NE(inode_of(pid_file), inode_of(victim_path));
    // Also shows that the planted name is gone, as it lay in the same directory.
    EXPECT_EQ(list_tree(pid_dir), std::vector<std::string>{pid_file}) << "no temporary file left";
    terminate(holder);
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedTemporaryTest, testing::ValuesIn(planted_cases),
                         [](const testing::TestParamInfo<planted_case> &param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------
// Debug output.

TEST_F(MountTest, DebugMarkerShowsEveryStepWithPrefixOnBothOutputs)
{
    // Set before the start, since the first expected line is printed right at the beginning.
    sandbox.set_debug_marker(true);
    run &holder = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure());
    // Ends the program before its output is read, so that the SIGTERM line is there and nothing
    // more can follow.
    terminate(holder);

    const std::string pid = std::to_string(holder.pid);
    // The lines have to appear in just this order, none missing and none added. They also fix the
    // order of the steps: the lock is taken after the unshare and before the jail is set up, and
    // the PID file comes last.
    const std::vector<std::string> expected{
        "The 'penbox-mount' program has started for the user pbseven\n",
        "Checking the initial conditions\n",
        "Performing attempt to unshare the mount namespace\n",
        "Locking /var/penbox.uid/07/penbox-mount-7.lock against a second holder\n",
        "Performing actions required for configuring the mount namespace\n",
        "Creating the PID file\n",
        "Creating directory /var/penbox.uid/07/7 for storing the PID file\n",
        "Writing current process ID to the temporary PID file /var/penbox.uid/07/7/pid-" + pid + "\n",
        "Renaming the temporary PID file to /var/penbox.uid/07/7/penbox-mount.pid\n",
        "All actions for the user pbseven are finished. Sleeping...\n",
        "Received SIGTERM signal\n",
    };

    std::vector<std::string> from_stdout;
    for (const auto &line : split_lines(holder.out)) {
        // Removes the parts that differ between runs, PID and time, after checking them.
        from_stdout.push_back(debug_body(line, holder.pid));
    }
    EXPECT_THAT(from_stdout, ElementsAreArray(expected));

    std::vector<std::string> from_log;
    std::string log_text;
    for (const auto &record : sandbox.log_records_of(holder.pid)) {
        EXPECT_EQ(record.priority, log_daemon_debug);
        EXPECT_EQ(record.identity, "penbox-mount");
        from_log.push_back(debug_body(record.message, holder.pid));
        // Collected with the prefixes still on, so the comparison below also covers the time
        // stamps: a line must be formatted once and sent to both places.
        log_text += record.message;
    }
    EXPECT_THAT(from_log, ElementsAreArray(expected));
    EXPECT_EQ(log_text, holder.out) << "the same lines go to both";
}

struct library_debug_case {
    const char *name;
    bool marker;
    const char *initial_value; // nullptr: not set
    // Whether the library is expected to print debug lines of its own, which go to standard error.
    bool library_debug;
};

void PrintTo(const library_debug_case &row, std::ostream *out)
{
    *out << row.name;
}

class LibraryDebugTest : public MountTest, public testing::WithParamInterface<library_debug_case> {};

TEST_P(LibraryDebugTest, MarkerSetsTheVariableBeforeTheFirstLibraryCall)
{
    const library_debug_case &row = GetParam();
    sandbox.set_debug_marker(row.marker);
    run_options options;
    // Without a value the variable is truly unset, because program_environment() drops an
    // inherited one.
    if (row.initial_value != nullptr) {
        options.environment.push_back(std::string("LIBZUL_DEBUG_ENABLED=") + row.initial_value);
    }
    run &holder = start_holder("pbseven", 7, options);
    ASSERT_FALSE(HasFailure());
    terminate(holder);

    // strip_slash is the first library call; its debug line shows the value
    // the library saw from the start.
    EXPECT_EQ(holder.err.starts_with("libzul debug: strip_slash: /home/pbseven\n"), row.library_debug)
        << holder.err;
    // The program's own debug lines depend on the marker alone. In the row "NoMarkerKeepsOne" the
    // library prints its lines while this output stays free of them.
    EXPECT_EQ(holder.out.find("[DEBUG]") != std::string::npos, row.marker) << holder.out;
}

// Without the marker the starter's setting stands, be it unset, "0" or "1". With the marker the
// library's output is on, even against a "0" from the starter.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryDebugTest,
    testing::Values(library_debug_case{"NoMarkerUnset", false, nullptr, false},
                    library_debug_case{"NoMarkerKeepsZero", false, "0", false},
                    library_debug_case{"NoMarkerKeepsOne", false, "1", true},
                    library_debug_case{"MarkerSetsIt", true, nullptr, true},
                    library_debug_case{"MarkerOverwritesZero", true, "0", true}),
    [](const testing::TestParamInfo<library_debug_case> &param_info) { return param_info.param.name; });

TEST_F(MountTest, MessageLongerThan4095CharactersIsCutNotSplit)
{
    // A home of 4095 characters is still valid; the library's description of
    // the failure quotes it and makes the message too long.
    sandbox.set_skeleton(skeleton_kind::regular_file);
    // The home is accepted, so the program gets as far as the jail and fails there with status 2,
    // not with the status 1 of a refused home.
    run &program = sandbox.start(with_arguments({"pbhuge"}));
    ASSERT_TRUE(sandbox.wait_finished(program));
    EXPECT_TRUE(WIFEXITED(program.wait_status) && WEXITSTATUS(program.wait_status) == 2)
        << exit_text(program.wait_status);

    const std::string head = "ERROR: Can't mount jail for user pbhuge. Error is: ";
    // The head takes 51 characters, which leaves 4044 for a description that quotes a home of
    // 4095. The message cannot fit and has to be cut at exactly this length.
    EXPECT_EQ(program.out.size(), 4095U);
    EXPECT_THAT(program.out, StartsWith(head));
    EXPECT_EQ(program.out.find_first_not_of('h', program.out.find(longest_home)), std::string::npos)
        << "cut inside the home path";
    const auto records = sandbox.log_records_of(program.pid);
    // Two records here would mean that the rest of the text was sent as a message of its own.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, program.out);
}

TEST_F(MountTest, SigtermAfterTheStarterWentAwayExitsZero)
{
    // With the marker set the program has a line to write when SIGTERM arrives; without it, the
    // closed pipe would not be put to the test.
    sandbox.set_debug_marker(true);
    run &holder = start_holder("pbseven", 7);
    ASSERT_FALSE(HasFailure());
    close(holder.out_fd);
    // Tells pump() and finished() that the pipe is closed. With the old number in place, pump()
    // would go on polling a descriptor that may since belong to something else.
    holder.out_fd = -1;

    terminate(holder);
    const auto records = sandbox.log_records_of(holder.pid);
    ASSERT_FALSE(records.empty());
    // The line still reaches the log although standard output has no reader.
    EXPECT_THAT(records.back().message, EndsWith("] Received SIGTERM signal\n"));
}

// ---------------------------------------------------------------------------
// SIGTERM during start-up.

void expect_ended_by_sigterm(const run &program, const std::vector<log_record> &records)
{
    // Needs a run with the debug marker set, as the checks rely on debug lines being present.
    EXPECT_TRUE(WIFEXITED(program.wait_status) && WEXITSTATUS(program.wait_status) == 0)
        << exit_text(program.wait_status) << "\nstderr:\n" << program.err;
    const auto lines = split_lines(program.out);
    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines) {
        // split_lines() keeps the newlines, so a line cut short by the signal would lack its
        // ending, and one mixed into another would lack the prefix.
        ASSERT_THAT(line, AllOf(StartsWith("[DEBUG] [" + std::to_string(program.pid) + "] ["), EndsWith("\n")))
            << "every line whole";
    }
    EXPECT_THAT(lines.back(), EndsWith("] Received SIGTERM signal\n"));
    // Counts the lines, because a handler that ran twice would still leave the right one at the
    // end.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.ends_with("Received SIGTERM signal\n"); }),
              1);
    ASSERT_FALSE(records.empty());
    EXPECT_THAT(records.back().message, EndsWith("] Received SIGTERM signal\n"));
}

TEST_F(MountTest, SigtermWhileAMessageIsBlockedWaitsForItAndExitsZero)
{
    // Without debug lines the program would send nothing to the log during start-up and could not
    // block there.
    sandbox.set_debug_marker(true);
    // With the log's queue full, the first message blocks inside the C
    // library's syslog() until we read again.
    sandbox.fill_log_queue();
    run &program = sandbox.start(with_arguments({"pbseven"}));
    const std::string syscall_file = "/proc/" + std::to_string(program.pid) + "/syscall";
    // While a process is blocked, this file starts with the number of the system call it is in.
    // The last argument keeps pump() away from the log socket: reading from it would make room in
    // the queue and set the program free.
    const bool blocked = sandbox.wait_until(
        [&] { return read_file(syscall_file).value_or("").starts_with("44 "); }, hang_timeout, false);
    ASSERT_TRUE(blocked) << "never blocked sending to the log";

    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    // Still leaves the log alone, so the program stays blocked with the signal delivered to it.
    sandbox.keep_pumping(200ms, false);
    EXPECT_FALSE(program.exited) << "the message being written is finished first";

    // Waits with log reading turned on, which empties the queue and lets the blocked message
    // through.
    ASSERT_TRUE(sandbox.wait_finished(program)) << "no exit after SIGTERM (deadlock?)";
    expect_ended_by_sigterm(program, sandbox.log_records_of(program.pid));
    EXPECT_THAT(program.out, StartsWith("[DEBUG] ")) << "the interrupted message is complete";
    // Shows that the first message was not given up because of the signal.
    EXPECT_THAT(program.out, HasSubstr("] The 'penbox-mount' program has started for the user pbseven\n"));
}

TEST_F(MountTest, SigtermAtRandomMomentsOfStartUpExitsZero)
{
    sandbox.set_debug_marker(true);
    // A fixed seed gives the same series of byte counts on each run with the same library, so a
    // failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; ++round) {
        // Even rounds: the signal is sent before the program runs at all and
        // waits for it. Odd rounds: it is sent after some output appeared.
        const bool before_start = round % 2 == 0;
        // Drawn in each round but used in the odd ones alone.
        const std::size_t after_bytes = std::uniform_int_distribution<std::size_t>(1, 1000)(random);
        SCOPED_TRACE("round " + std::to_string(round) +
                     (before_start ? ", signal before exec" : ", signal after " + std::to_string(after_bytes) + " bytes"));

        run_options options;
        options.arguments = {"pbseven"};
        // A blocked signal stays pending across exec and is delivered once the program unblocks
        // it. Without this, a signal sent before exec would kill the child.
        options.sigterm_blocked_at_exec = before_start;
        run &program = sandbox.start(options);
        if (!before_start) {
            sandbox.wait_until(
                [&] {
                    // The drawn count may be larger than the whole output. The "Sleeping..." line
                    // is the last one of the start-up, so the wait ends there instead of running
                    // into the timeout.
                    return program.exited || program.out.size() >= after_bytes ||
                           program.out.ends_with("Sleeping...\n");
                },
                hang_timeout);
        }
        ASSERT_EQ(kill(program.pid, SIGTERM), 0);
        // Also clears the way for the next round: a start for the same user is refused while this
        // program is alive.
        ASSERT_TRUE(sandbox.wait_finished(program)) << "no exit after SIGTERM (deadlock?)";
        expect_ended_by_sigterm(program, sandbox.log_records_of(program.pid));
        // Failures inside the helper do not leave this loop by themselves. Stopping here keeps the
        // report to the first bad round.
        if (HasFailure()) {
            break;
        }
    }
}

} // namespace
} // namespace mount_test
