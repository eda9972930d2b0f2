/*
 * Builds a private mount namespace for a test, starts the program under test in it and collects
 * what the program writes, logs and returns. enter() has to come first, because it opens the
 * descriptors and sets the staging path that the other methods rely on; leave() undoes it. start()
 * forks a child and puts it on the run list, and pump() then moves data from the pipes, the log
 * socket and the pidfds into the run objects and the datagram list. The waiting methods are loops
 * around pump(), so output and exits are noticed while a test waits through them.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#ifndef PENBOX_MOUNT_PROGRAM
#error "PENBOX_MOUNT_PROGRAM must name the program under test"
#endif
#ifndef SANDBOX_STAGING_DIR
#error "SANDBOX_STAGING_DIR must name an empty directory to mount the staging tmpfs on"
#endif

extern char **environ;

namespace mount_test {

namespace {

// Used as user ID and as group ID when a run gives up its privileges.
constexpr uid_t nobody = 65534;

// Reads errno, so it belongs directly after the call that failed, before something else can change
// the value.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(bool ok, const std::string &what)
{
    if (!ok) {
        fail(what);
    }
}

// An empty `options` reaches the kernel as a null pointer. A null `type` serves bind mounts and
// propagation changes, which need no file system type; the error text then says "bind", as in
// "mount bind on /etc/passwd: " followed by the errno text.
void mount_or_fail(const char *source, const std::string &target, const char *type,
                   unsigned long flags, const std::string &options)
{
    check(mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0,
          std::string("mount ") + (type ? type : "bind") + " on " + target);
}

// Makes `path` exist as a directory (or, with `directory` false, as an empty
// file) in this namespace only. A missing entry is created inside an overlay
// of its parent whose upper layer lives in the staging tmpfs, so the real
// parent stays untouched.
void ensure_mount_point(const std::string &path, bool directory, const std::string &staging,
                        std::vector<std::string> &overlaid)
{
    // lstat() does not follow links, so a symlink at `path`, even a dangling one, counts as
    // present and is left alone.
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        return;
    }
    const std::string parent = std::filesystem::path(path).parent_path();
    // One overlay per parent is enough. If "/etc/penbox", "/var/penbox" and "/var/penbox.uid" are
    // all missing, "/etc" gets layer "overlay1" and "/var" gets "overlay2", since enter() has put
    // "/usr/share" in the list; "/var/penbox.uid" then finds "/var" listed and needs just the
    // mkdir.
    if (std::find(overlaid.begin(), overlaid.end(), parent) == overlaid.end()) {
        const std::string layer = staging + "/overlay" + std::to_string(overlaid.size());
        // overlayfs wants the upper and the work directory on the same file system, so both are
        // made side by side in the staging tmpfs.
        make_directories(layer + "/upper", 0755);
        make_directories(layer + "/work", 0755);
        // The lower directory is looked up before the new mount covers it, so the same path can be
        // both source and target.
        mount_or_fail("overlay", parent, "overlay", 0,
                      "lowerdir=" + parent + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work");
        overlaid.push_back(parent);
    }
    if (directory) {
        check(mkdir(path.c_str(), 0755) == 0, "mkdir " + path);
    } else {
        write_file(path, "", 0644);
    }
}

// Reads until nothing is left for now. True means that the stream is still open and has no more
// data at the moment; false means that it has ended and that `fd` is closed and set to -1. On a
// blocking descriptor it reads through to the end, which read_file() makes use of.
bool read_available(int &fd, std::string &into)
{
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return true;
        }
        // Reached at end of file and on read errors other than the two above. The -1 is what
        // run::finished() looks for, and it keeps pump() from polling the descriptor again.
        close(fd);
        fd = -1;
        return false;
    }
}

std::vector<std::string> program_environment(const run_options &options)
{
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Inherited values are dropped, not just overridden: execve() hands duplicate names on as
        // they are, and the program could pick up the wrong one. A test that sets neither variable
        // gets the fixed zone and no library debug setting.
        if (text.starts_with("LIBZUL_DEBUG_ENABLED=") || text.starts_with("TZ=")) {
            continue;
        }
        environment.push_back(text);
    }
    // A fixed zone east of UTC, so that tests can tell local time from UTC.
    environment.emplace_back("TZ=PBX-05:30");
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    return environment;
}

// The result points into `texts`, which therefore must outlive it and stay unchanged meanwhile.
// The closing null pointer is the end mark that execve() requires.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> result;
    for (auto &text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

std::optional<log_record> parse_log_record(const std::string &datagram)
{
    // The day is padded with a space, hence "[ \d]\d". A datagram "<29>Jun  1 12:00:00
    // penbox-mount[42]: text" yields priority 29, identity "penbox-mount", PID 42 and message
    // "text". What follows the header is kept whole, including a final newline.
    static const std::regex header(R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} ([^\[\n]+)\[(\d+)\]: )");
    std::smatch match;
    if (!std::regex_search(datagram, match, header)) {
        return std::nullopt;
    }
    return log_record{std::stoi(match[1].str()), match[2].str(),
                      static_cast<pid_t>(std::stol(match[3].str())), match.suffix().str()};
}

// After an explicit leave() this second call finds the descriptors at -1 and the lists empty, and
// does nothing.
harness::~harness()
{
    leave();
}

// A step that fails throws with the sandbox half built. The members are filled in as the steps
// succeed, so leave() can still take down what exists.
void harness::enter()
{
    original_ns_fd_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    check(original_ns_fd_ >= 0, "open /proc/self/ns/mnt");
    // Joining a mount namespace moves the working directory to that namespace's root, so leave()
    // needs this descriptor to get back.
    original_cwd_fd_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(original_cwd_fd_ >= 0, "open the working directory");

    // A child that stays behind in the original namespace, so that its mount
    // table can be read later. It ends when its pipe is closed.
    std::array<int, 2> anchor{};
    check(pipe2(anchor.data(), O_CLOEXEC) == 0, "pipe2");
    anchor_pid_ = fork();
    check(anchor_pid_ >= 0, "fork");
    if (anchor_pid_ == 0) {
        // While the child held its own copy of the writing end, its read() could not see the end
        // of the pipe.
        close(anchor[1]);
        char byte = 0;
        // No byte is sent through this pipe; read() returns 0 once the writing end is closed, also
        // when the test process dies.
        while (read(anchor[0], &byte, 1) != 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(anchor[0]);
    anchor_fd_ = anchor[1];

    // What `unshare -m --propagation private` does.
    check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    // Set directly after unshare(), so that leave() returns to the original namespace even if a
    // later step throws.
    entered_ = true;
    // Has to precede the mounts below: the new namespace copies shared propagation, which would
    // carry those mounts back to the original one.
    mount_or_fail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");

    // The staging area is reached through a descriptor from here on: an
    // overlay mounted later may cover the directory it is mounted on.
    mount_or_fail("penbox-test-staging", SANDBOX_STAGING_DIR, "tmpfs", 0, "mode=0755");
    // Opened after the mount, so it refers to the tmpfs and not to the directory beneath.
    staging_fd_ = open(SANDBOX_STAGING_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    check(staging_fd_ >= 0, "open the staging directory");
    // With descriptor 7 this is "/proc/self/fd/7". Such a path works in this process alone, and as
    // long as the descriptor is open.
    staging_ = "/proc/self/fd/" + std::to_string(staging_fd_);

    std::vector<std::string> overlaid{"/usr/share"};
    // The skeleton's parent is always an overlay: tests remove and replace it.
    make_directories(staging_ + "/overlay-share/upper", 0755);
    make_directories(staging_ + "/overlay-share/work", 0755);
    mount_or_fail("overlay", "/usr/share", "overlay", 0,
                  "lowerdir=/usr/share,upperdir=" + staging_ + "/overlay-share/upper,workdir=" +
                      staging_ + "/overlay-share/work");

    for (const char *dir : {"/etc/penbox", jails_root, pid_root}) {
        ensure_mount_point(dir, true, staging_, overlaid);
        mount_or_fail("penbox-test", dir, "tmpfs", 0, "mode=0755");
    }

    make_directories(staging_ + "/skeleton/etc", 0755);
    write_file(staging_ + "/skeleton/etc/skeleton-marker", "skeleton\n", 0644);
    set_skeleton(skeleton_kind::directory);

    write_file(staging_ + "/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    mount_or_fail((staging_ + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, "");

    // The system log: a socket of ours bound over "/dev/log".
    log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(log_fd_ >= 0, "socket");
    // 4 << 20 is 4194304 bytes. The kernel may grant less, and the result is not checked.
    const int receive_buffer = 4 << 20;
    setsockopt(log_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = staging_ + "/log";
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    check(bind(log_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0, "bind log socket");
    // Sending to a socket file needs write permission on it, and a run may have become an
    // unprivileged user.
    check(chmod(socket_path.c_str(), 0666) == 0, "chmod log socket");
    // The target of a bind mount must be a file if the source is not a directory, hence `false`.
    ensure_mount_point("/dev/log", false, staging_, overlaid);
    mount_or_fail(socket_path.c_str(), "/dev/log", nullptr, MS_BIND, "");
    // Should the system log ever be unreachable, LOG_CONS must not reach the
    // real console.
    if (exists("/dev/console")) {
        mount_or_fail("/dev/null", "/dev/console", nullptr, MS_BIND, "");
    }
}

// The runs go first: a child that has not reached exec still holds a copy of the anchor's pipe,
// and waiting for the anchor would then hang.
void harness::leave()
{
    kill_runs();
    for (const int fd : filler_fds_) {
        close(fd);
    }
    filler_fds_.clear();
    if (log_fd_ >= 0) {
        close(log_fd_);
        log_fd_ = -1;
    }
    if (staging_fd_ >= 0) {
        close(staging_fd_);
        staging_fd_ = -1;
    }
    if (anchor_fd_ >= 0) {
        close(anchor_fd_);
        // Closing the pipe is what ends the anchor, so it has to come before the waitpid().
        anchor_fd_ = -1;
        waitpid(anchor_pid_, nullptr, 0);
        anchor_pid_ = -1;
    }
    // Back to the namespace we came from; the sandbox goes away with its
    // last process.
    if (entered_ && original_ns_fd_ >= 0 && setns(original_ns_fd_, CLONE_NEWNS) != 0) {
        std::abort();
    }
    entered_ = false;
    if (original_cwd_fd_ >= 0) {
        // Done after setns(), which has just changed the working directory. Going on in the wrong
        // place could touch the wrong files, and the destructor cannot throw, so a failure aborts.
        if (fchdir(original_cwd_fd_) != 0) {
            std::abort();
        }
        close(original_cwd_fd_);
        original_cwd_fd_ = -1;
    }
    if (original_ns_fd_ >= 0) {
        close(original_ns_fd_);
        original_ns_fd_ = -1;
    }
}

void harness::write_passwd(const std::string &content)
{
    // Written in place: the bind mount keeps following the staged inode.
    write_file(staging_ + "/passwd", content, 0644);
}

// Clears the path first and then builds the wanted kind, so the kinds can follow one another in
// whatever order a test needs. The changes land in the upper layer of the "/usr/share" overlay.
void harness::set_skeleton(skeleton_kind kind)
{
    // A mount point cannot be removed, so the bind mount has to go before the remove() below.
    if (skeleton_bound_) {
        check(umount2(skeleton_path, MNT_DETACH) == 0, "umount skeleton");
        skeleton_bound_ = false;
    }
    std::error_code ignored;
    // Removes a file, a symlink itself or an empty directory; a path that is not there is no
    // error.
    std::filesystem::remove(skeleton_path, ignored);
    switch (kind) {
    case skeleton_kind::directory:
        check(mkdir(skeleton_path, 0755) == 0, "mkdir skeleton");
        mount_or_fail((staging_ + "/skeleton").c_str(), skeleton_path, nullptr, MS_BIND, "");
        skeleton_bound_ = true;
        break;
    case skeleton_kind::missing:
        break;
    case skeleton_kind::regular_file:
        write_file(skeleton_path, "not a directory\n", 0644);
        break;
    case skeleton_kind::dangling_symlink:
        check(symlink("/nonexistent/penbox-skeleton", skeleton_path) == 0, "symlink skeleton");
        break;
    }
}

void harness::set_debug_marker(bool present)
{
    if (present) {
        write_file(debug_marker, "", 0644);
    } else {
        // The result is ignored, as the marker may not exist.
        unlink(debug_marker);
    }
}

// Forks, wires up the pipes and returns while the program may still be on its way to exec. The run
// lives on the heap, so the reference stays valid when further runs are added, until leave()
// clears the list.
run &harness::start(const run_options &options)
{
    std::vector<std::string> arguments{PENBOX_MOUNT_PROGRAM};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = program_environment(options);
    // Built before the fork, because the child must not allocate memory.
    std::vector<char *> argv = pointers(arguments);
    std::vector<char *> envp = pointers(environment);

    std::array<int, 2> out{};
    std::array<int, 2> err{};
    std::array<int, 2> gate{-1, -1};
    // Close-on-exec keeps these descriptors out of the program; the copies that dup2() makes for
    // 0, 1 and 2 do not carry the flag.
    check(pipe2(out.data(), O_CLOEXEC) == 0 && pipe2(err.data(), O_CLOEXEC) == 0, "pipe2");
    if (options.stdout_without_reader) {
        close(out[0]);
        out[0] = -1;
    }
    if (options.before_exec) {
        check(pipe2(gate.data(), O_CLOEXEC) == 0, "pipe2");
    }
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(null_fd >= 0, "open /dev/null");
    sigset_t child_mask;
    sigemptyset(&child_mask);
    if (options.sigterm_blocked_at_exec) {
        sigaddset(&child_mask, SIGTERM);
    }

    // SIGTERM is blocked across fork, so that one sent to the new child before
    // it sets its own mask stays pending.
    sigset_t sigterm_set;
    sigset_t parent_mask;
    sigemptyset(&sigterm_set);
    sigaddset(&sigterm_set, SIGTERM);
    sigprocmask(SIG_BLOCK, &sigterm_set, &parent_mask);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigprocmask(SIG_SETMASK, &child_mask, nullptr);
        // The tests expect statuses 0 to 3 from the program, so 125, 126 and 127 point to a failed
        // step before it ran.
        if (dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
            _exit(125);
        }
        umask(options.umask);
        if (gate[0] >= 0) {
            // Waits for the byte that the parent sends after before_exec, so the callback can use
            // the PID before the program runs.
            char go = 0;
            while (read(gate[0], &go, 1) < 0 && errno == EINTR) {
            }
        }
        // The user ID is changed last, since without root the groups could no longer be changed.
        if (options.unprivileged &&
            (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
             setresuid(nobody, nobody, nobody) != 0)) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    // Restored before the result of fork() is checked, so a failure does not leave SIGTERM blocked
    // in the test process.
    sigprocmask(SIG_SETMASK, &parent_mask, nullptr);
    check(pid >= 0, "fork");
    close(null_fd);
    // With a writing end open here, the pipes would not report their end and finished() would stay
    // false.
    close(out[1]);
    close(err[1]);
    auto r = std::make_unique<run>();
    r->pid = pid;
    r->out_fd = out[0];
    r->err_fd = err[0];
    if (r->out_fd >= 0) {
        // read_available() reads until EAGAIN, which a blocking pipe would not give. The program's
        // writing end is not affected.
        fcntl(r->out_fd, F_SETFL, O_NONBLOCK);
    }
    fcntl(r->err_fd, F_SETFL, O_NONBLOCK);
    // The C library's pidfd_open() declaration lacks C linkage in C++.
    r->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Stored before the callback and the pidfd check, so that kill_runs() finds the child if one
    // of them throws.
    runs_.push_back(std::move(r));
    if (gate[0] >= 0) {
        close(gate[0]);
        options.before_exec(pid);
        const char go = 'g';
        check(write(gate[1], &go, 1) == 1, "release the child");
        close(gate[1]);
    }
    check(runs_.back()->pidfd >= 0, "pidfd_open");
    return *runs_.back();
}

void harness::pump(std::chrono::milliseconds timeout, bool drain_log)
{
    // Entry i describes fds[i]: no owner marks the log socket, an owner without `fd` marks a
    // pidfd, and the rest are output pipes.
    struct source {
        run *owner;
        int *fd;
        std::string *into;
    };
    std::vector<pollfd> fds;
    std::vector<source> sources;
    if (drain_log) {
        fds.push_back({log_fd_, POLLIN, 0});
        sources.push_back({nullptr, nullptr, nullptr});
    }
    for (auto &r : runs_) {
        if (r->out_fd >= 0) {
            fds.push_back({r->out_fd, POLLIN, 0});
            sources.push_back({r.get(), &r->out_fd, &r->out});
        }
        if (r->err_fd >= 0) {
            fds.push_back({r->err_fd, POLLIN, 0});
            sources.push_back({r.get(), &r->err_fd, &r->err});
        }
        if (!r->exited) {
            fds.push_back({r->pidfd, POLLIN, 0});
            sources.push_back({r.get(), nullptr, nullptr});
        }
    }
    // A timeout and an interrupted poll() are treated alike; wait_until() simply comes round
    // again.
    if (poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        const source &s = sources[i];
        if (s.owner == nullptr) {
            std::array<char, 65536> buffer{};
            ssize_t got = 0;
            // Empties the socket up to EAGAIN. An empty datagram returns 0 and is kept, hence the
            // comparison with >= 0.
            while ((got = recv(log_fd_, buffer.data(), buffer.size(), 0)) >= 0) {
                log_datagrams_.emplace_back(buffer.data(), static_cast<std::size_t>(got));
            }
        } else if (s.fd != nullptr) {
            read_available(*s.fd, *s.into);
        } else if (waitpid(s.owner->pid, &s.owner->wait_status, WNOHANG) == s.owner->pid) {
            // The pipes may still hold output at this point, which is why finished() also asks for
            // both to be closed.
            s.owner->exited = true;
            close(s.owner->pidfd);
            s.owner->pidfd = -1;
        }
    }
}

bool harness::wait_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout,
                         bool drain_log)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it is checked at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Conditions may depend on files that poll() does not watch; the 10 ms limit gets them
        // checked again soon.
        pump(10ms, drain_log);
    }
    return true;
}

bool harness::wait_finished(run &r, std::chrono::milliseconds timeout)
{
    if (wait_until([&r] { return r.finished(); }, timeout)) {
        // The run may have finished in a round that had not yet seen its last log datagrams; this
        // round fetches them.
        pump(0ms);
        return true;
    }
    kill(r.pid, SIGKILL);
    wait_until([&r] { return r.finished(); }, hang_timeout);
    return false;
}

// Looks at the datagrams collected so far, in order of arrival. Those without a syslog header,
// like the "x" of fill_log_queue(), are skipped.
std::vector<log_record> harness::log_records_of(pid_t pid) const
{
    std::vector<log_record> records;
    for (const auto &datagram : log_datagrams_) {
        auto record = parse_log_record(datagram);
        if (record && record->pid == pid) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

void harness::fill_log_queue()
{
    // Each sender has its own send budget; keep adding senders until even a
    // fresh one finds the receiver's queue full.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        check(fd >= 0, "socket");
        filler_fds_.push_back(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        check(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0, "connect /dev/log");
        int sent = 0;
        while (send(fd, "x", 1, MSG_DONTWAIT) == 1) {
            ++sent;
        }
        check(errno == EAGAIN, "fill the log queue");
        // This new sender had its whole budget left and still could not send, so the limit is the
        // receiver's queue.
        if (sent == 0) {
            return;
        }
    }
    throw std::runtime_error("the log queue never filled up");
}

std::string harness::original_mountinfo() const
{
    const auto content = read_file("/proc/" + std::to_string(anchor_pid_) + "/mountinfo");
    if (!content) {
        fail("read the original mount table");
    }
    return *content;
}

void harness::kill_runs()
{
    for (auto &r : runs_) {
        // An exited run has been reaped already, and its PID could belong to another process by
        // now.
        if (!r->exited) {
            kill(r->pid, SIGKILL);
            waitpid(r->pid, &r->wait_status, 0);
            r->exited = true;
        }
        for (int *fd : {&r->out_fd, &r->err_fd, &r->pidfd}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    runs_.clear();
}

std::optional<std::string> read_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    // read_available() closes the descriptor and sets its argument to -1, so it gets a variable it
    // may change.
    int copy = fd;
    while (read_available(copy, content)) {
    }
    return content;
}

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(fd >= 0, "create " + path);
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // fchmod() is needed because the umask cuts the mode given to open(), and a file that already
    // exists keeps its old one.
    check(fchmod(fd, mode) == 0 && close(fd) == 0 && written, "write " + path);
}

void make_directories(const std::string &path, mode_t mode)
{
    std::string prefix;
    for (const auto &part : std::filesystem::path(path)) {
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Directories that exist keep their
        // mode.
        prefix = (std::filesystem::path(prefix) / part).string();
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            fail("mkdir " + prefix);
        }
    }
}

bool exists(const std::string &path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Lists files and directories at every depth but not `path` itself, so an empty directory gives an
// empty list. Sorting makes the result independent of the order on disk.
std::vector<std::string> list_tree(const std::string &path)
{
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
        entries.push_back(entry.path().string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

} // namespace mount_test
