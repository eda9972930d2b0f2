#pragma once

// A throw-away world for running penbox-mount as root: a private mount
// namespace in which "/etc/penbox", "/var/penbox" and "/var/penbox.uid" are
// fresh tmpfs mounts, "/usr/share/penbox-skeleton" and "/etc/passwd" are
// replaced by staged copies, and "/dev/log" is a datagram socket owned by the
// test. Nothing of it is visible outside the namespace.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mount_test {

using namespace std::chrono_literals;

// Longer than any step of a test takes on a loaded two-core machine under a
// sanitizer: only a hang reaches it.
inline constexpr std::chrono::seconds hang_timeout{120};

inline constexpr const char *pid_root = "/var/penbox.uid";
inline constexpr const char *jails_root = "/var/penbox";
inline constexpr const char *skeleton_path = "/usr/share/penbox-skeleton";
inline constexpr const char *debug_marker = "/etc/penbox/penbox-mount.debug";

enum class skeleton_kind { directory, missing, regular_file, dangling_symlink };

struct run_options {
    std::vector<std::string> arguments;
    // "NAME=value" entries added to the program's environment.
    std::vector<std::string> environment;
    mode_t umask = 022;
    // Run as the unprivileged user nobody (65534:65534).
    bool unprivileged = false;
    // Start the program with SIGTERM already blocked, so that a signal sent
    // before exec stays pending instead of killing the child.
    bool sigterm_blocked_at_exec = false;
    // Standard output is a pipe whose reading end is closed before the
    // program starts, as when the starter has gone away.
    bool stdout_without_reader = false;
    // Called with the child's PID before the child execs the program.
    std::function<void(pid_t)> before_exec;
};

struct run {
    pid_t pid = -1;
    int pidfd = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    bool exited = false;
    int wait_status = 0;

    bool finished() const { return exited && out_fd < 0 && err_fd < 0; }
};

struct log_record {
    int priority = -1;
    std::string identity;
    pid_t pid = -1;
    std::string message;
};

// Splits a record as the C library's syslog() sends it:
// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
std::optional<log_record> parse_log_record(const std::string &datagram);

class harness {
public:
    harness() = default;
    harness(const harness &) = delete;
    harness &operator=(const harness &) = delete;
    ~harness();

    // Throws std::runtime_error when the sandbox cannot be built.
    void enter();
    void leave();

    void write_passwd(const std::string &content);
    void set_skeleton(skeleton_kind kind);
    void set_debug_marker(bool present);

    run &start(const run_options &options);
    // One round of collecting output, log records and exits.
    void pump(std::chrono::milliseconds timeout, bool drain_log = true);
    bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                    bool drain_log = true);
    // Goes on collecting for the whole duration.
    void keep_pumping(std::chrono::milliseconds duration, bool drain_log = true)
    {
        wait_until([] { return false; }, duration, drain_log);
    }
    // False when the run did not end in time; it is killed then.
    bool wait_finished(run &r, std::chrono::milliseconds timeout = hang_timeout);

    const std::vector<std::string> &log_datagrams() const { return log_datagrams_; }
    std::vector<log_record> log_records_of(pid_t pid) const;

    // Fills the receive queue of the "/dev/log" socket, so that the next
    // sender blocks until the test drains it again.
    void fill_log_queue();

    // Mount table of the namespace the test was started in.
    std::string original_mountinfo() const;

private:
    void kill_runs();

    bool entered_ = false;
    int original_ns_fd_ = -1;
    int original_cwd_fd_ = -1;
    int staging_fd_ = -1;
    pid_t anchor_pid_ = -1;
    int anchor_fd_ = -1;
    std::string staging_;
    int log_fd_ = -1;
    bool skeleton_bound_ = false;
    std::vector<int> filler_fds_;
    std::vector<std::string> log_datagrams_;
    std::vector<std::unique_ptr<run>> runs_;
};

// Small file helpers, throwing std::runtime_error on failure.
std::optional<std::string> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, mode_t mode);
void make_directories(const std::string &path, mode_t mode);
bool exists(const std::string &path);
std::vector<std::string> list_tree(const std::string &path);

} // namespace mount_test
