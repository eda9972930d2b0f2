"""Runs the built daemon against the real audit subsystem in a sandbox.

Each sandbox has its own base directory, users configuration root, rule
key, log file and record of the stand-in control tool, and removes its own
audit rule and watch (by exact key and path) however the test ends.
"""

import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

DAEMON = os.environ.get("PENBOX_DAEMON", "penbox-docroots-monitoring")
STANDIN_BIN = os.environ.get("PENBOX_STANDIN_BIN", "")
CONFIG_KEY = "penbox_docroots_config_monitoring"
# The daemon's base-directory rule: two kernel rules under its key, the
# second for unlinkat only where it removes a folder.
RULE_CALLS = (("-S", "mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat"),
              ("-S", "unlinkat", "-F", "a2&0x200"))


def rule_args(op, base, key):
    """The auditctl arguments of each kernel rule of the daemon's rule."""
    return [(op, "always,exit", "-F", "arch=b64", *calls, "-F", "dir=" + base, "-F", "success=1", "-k", key)
            for calls in RULE_CALLS]


def rule_lines(base, key):
    """The daemon's rule as the kernel lists it."""
    return (f"-a always,exit -F arch=b64 -S rename,mkdir,rmdir,symlink,mkdirat,renameat,symlinkat,renameat2 "
            f"-F dir={base} -F success=1 -F key={key}",
            f"-a always,exit -F arch=b64 -S unlinkat -F a2&0x200 -F dir={base} -F success=1 -F key={key}")


def delete_rule(base, key):
    """Deletes the daemon's rule by its exact text; True when every part was there."""
    return all([auditctl(*args).returncode == 0 for args in rule_args("-d", base, key)])

FIELD = re.compile(r'("(?:[^"\\]|\\.)*"|[^ =]+)=("(?:[^"\\]|\\.)*"|\S*)')


_SIMPLE = {"n": b"\n", "r": b"\r", "t": b"\t", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v",
           '"': b'"', "\\": b"\\"}


def unquote(token):
    """A record's key or value as the bytes that were logged, decoded with
    surrogateescape so that bytes that are not UTF-8 survive."""
    if not token.startswith('"'):
        return token
    body, out, i = token[1:-1], bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8", "surrogateescape")
            i += 1
            continue
        e = body[i + 1]
        if e in _SIMPLE:
            out += _SIMPLE[e]
            i += 2
        elif e == "x":
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8")
            i += 2 + n
        else:
            raise ValueError(f"unknown escape in {token!r}")
    return out.decode("utf-8", "surrogateescape")


def parse_record(line):
    """A log record as an ordered list of (key, value) pairs."""
    return [(unquote(k), unquote(v)) for k, v in FIELD.findall(line)]


def auditctl(*args):
    return subprocess.run(["auditctl", *args], capture_output=True, text=True)


def audit_available():
    return os.geteuid() == 0 and shutil.which("auditctl") and auditctl("-s").returncode == 0


def audit_pid():
    """The process the kernel sends its audit records to; 0 when none."""
    match = re.search(r"^pid (\d+)", auditctl("-s").stdout, re.M)
    return int(match.group(1)) if match else 0


def start_auditd():
    """Starts the audit daemon when none runs, and enables auditing. Its
    program first: the service script would load the rules files, deleting
    every rule on the machine, other tests' among them."""
    if audit_pid() == 0:
        if subprocess.run(["/sbin/auditd"]).returncode != 0:
            subprocess.run(["service", "auditd", "start"])
        wait_for(lambda: audit_pid() != 0, what="the audit daemon to run again")
    auditctl("-e", "1")


# Longer than any step of a test takes on a loaded two-core machine under a
# sanitizer: only a hang reaches it.
HANG = 120.0


def wait_for(predicate, timeout=HANG, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Sandbox:
    def __init__(self, users=None, extra_path=None):
        self.root = tempfile.mkdtemp(prefix="pbx-e2e-")
        self.base = os.path.join(self.root, "home")
        self.users_root = os.path.join(self.root, "users")
        self.log = os.path.join(self.root, "log", "daemon.log")
        self.record = os.path.join(self.root, "regenerations")
        self.state = os.path.join(self.root, "state", "docroots.state")
        self.key = "pbxe_" + secrets.token_hex(4)
        self.proc = None
        self.extra_path = extra_path
        self.env_extra = {}
        os.makedirs(self.base)
        os.makedirs(self.users_root)
        for user, roots in (users or {}).items():
            self.set_docroots(user, roots)

    # --- users configuration of the stand-in control tool
    def set_docroots(self, user, roots):
        d = os.path.join(self.users_root, user)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "docroots"), "w") as f:
            f.write("".join(r + "\n" for r in roots))

    def fake_program(self, name, script):
        """Puts an executable script named `name` first on the daemon's PATH."""
        fake = os.path.join(self.root, "fakebin")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, name), "w") as f:
            f.write(script)
        os.chmod(os.path.join(fake, name), 0o755)
        self.extra_path = fake

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    # --- the daemon
    def env(self):
        env = dict(os.environ)
        path = [p for p in (self.extra_path, STANDIN_BIN) if p]
        env["PATH"] = ":".join(path + [env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")])
        env["PENBOXCTL_USERS_ROOT"] = self.users_root
        env["PENBOXCTL_RECORD"] = self.record
        env.update(self.env_extra)
        return env

    def args(self, *extra):
        return [DAEMON, "-log", self.log, "-state", self.state, "-basedir", self.base, "-rule-key", self.key,
                "-docroots", self.users_root, *extra]

    def start(self, *extra, wait_loaded=True):
        if self.proc is not None and self.proc.poll() is not None:  # a restart
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.proc = subprocess.Popen(self.args(*extra), env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_loaded:
            wait_for(lambda: self.messages().count("docroots loaded") or self.proc.poll() is not None,
                     what="docroots loaded")
            assert self.proc.poll() is None, f"daemon ended early: {self.proc.returncode}\n{self.log_text()}"
            # SIGINT and SIGTERM end the daemon at once until it routes them;
            # it has then caught them (a handler shows in SigCgt).
            wait_for(lambda: self.catches(signal.SIGTERM) and self.catches(signal.SIGINT),
                     what="signals routed")
        return self.proc

    def catches(self, sig):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
        return False

    def stop(self, sig=signal.SIGTERM, timeout=HANG):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        return self.proc.wait(timeout)

    def run(self, *extra, timeout=HANG, env_extra=None):
        """Runs the daemon to its end (for start-up failures)."""
        env = self.env()
        env.update(env_extra or {})
        return subprocess.run(self.args(*extra), env=env, capture_output=True, text=True, timeout=timeout)

    # --- what it did
    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def records(self):
        # A line without its newline is a record still being written.
        return [parse_record(l) for l in self.log_text().split("\n")[:-1]]

    def messages(self):
        return [dict(r).get("msg") for r in self.records()]

    def with_msg(self, msg):
        return [dict(r) for r in self.records() if dict(r).get("msg") == msg]

    def regenerations(self):
        try:
            with open(self.record) as f:
                return [tuple(l.split()) for l in f.read().split("\n")[:-1]]
        except FileNotFoundError:
            return []

    def regenerated_users(self):
        return [user for _, user in self.regenerations()]

    # --- audit rules
    def rule_listing(self):
        out = auditctl("-l", "-k", self.key).stdout.strip()
        return "" if out.lower() == "no rules" else out

    def watch_listed(self):
        return f"-w {self.users_root} " in auditctl("-l", "-k", CONFIG_KEY).stdout

    def cleanup(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(HANG)
            if self.proc is not None:
                self.proc.stdout.close()
                self.proc.stderr.close()
        finally:
            if self.rule_listing():
                delete_rule(self.base, self.key)
            if self.watch_listed():
                auditctl("-W", self.users_root, "-p", "wa", "-k", CONFIG_KEY)
            shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipUnless(audit_available(), "needs root and a running audit subsystem")
class SandboxTest(unittest.TestCase):
    """A test case whose sandboxes are removed, with their audit rule and
    watch, however the test ends."""

    def sandbox(self, **kw):
        sb = Sandbox(**kw)
        self.addCleanup(sb.cleanup)
        return sb

    def stop_auditd(self):
        """Stops the machine's audit daemon; it runs again when the test
        ends, however it ends."""
        pid = audit_pid()
        self.assertNotEqual(pid, 0, "the audit daemon must run before the test")
        self.addCleanup(start_auditd)
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: audit_pid() == 0, what="the audit daemon to stop")


def mkdir_event(stamp, key, cwd, name):
    """The four records the kernel writes for a successful mkdir(2), in the
    audit daemon's raw format."""
    stamp = f"msg=audit({stamp})"
    parent = os.path.dirname(name)
    return (f'type=SYSCALL {stamp}: arch=c000003e syscall=83 success=yes exit=0 a0=55d0 a1=1ff a2=0 a3=0 items=2 '
            f'ppid=1 pid=2 auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=(none) ses=1 '
            f'comm="mkdir" exe="/usr/bin/mkdir" key="{key}"\n'
            f'type=CWD {stamp}: cwd="{cwd}"\n'
            f'type=PATH {stamp}: item=0 name="{parent}/" inode=1 dev=fe:00 mode=040755 ouid=0 ogid=0 '
            f'rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\n'
            f'type=PATH {stamp}: item=1 name="{name}" inode=2 dev=fe:00 mode=040755 ouid=0 ogid=0 rdev=00:00 '
            f'nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0\n')


def cpu_seconds(pid):
    """User and system CPU time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, key):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def use_build(build):
    """Runs the daemon and the stand-in control tool of a build folder, unless
    PENBOX_DAEMON or PENBOX_STANDIN_BIN say otherwise."""
    global DAEMON, STANDIN_BIN
    build = os.path.abspath(build)
    DAEMON = os.environ.get("PENBOX_DAEMON", os.path.join(build, "docroots_monitoring", "penbox-docroots-monitoring"))
    STANDIN_BIN = os.environ.get("PENBOX_STANDIN_BIN", os.path.join(build, "standins", "bin"))
    return build


def unprivileged_id():
    """A numeric user and group ID for a test user, far from the IDs that
    accounts usually get; no account is needed for it."""
    return 23456 + secrets.randbelow(20000)


def as_user(uid, *argv):
    """argv run as the numeric user and group `uid`, without supplementary groups."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv]
