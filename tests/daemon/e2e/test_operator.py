"""What an operator sees of the built daemon: the service manager's
readiness and status messages over a NOTIFY_SOCKET of the test's own, and
the answers of -check against a running daemon on the real audit
subsystem."""

import grp
import os
import shutil
import subprocess
import signal
import socket
import unittest

from daemon_harness import HANG, STANDIN_BIN, SandboxTest, auditctl, wait_for

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class NotifySocket:
    """An AF_UNIX datagram socket standing in for the service manager."""

    def __init__(self, root):
        self.path = os.path.join(root, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # one list of assignments per datagram

    def take(self, timeout):
        """The next datagram's assignments, or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        fields = data.decode("utf-8", "replace").splitlines()
        self.messages.append(fields)
        return fields

    def take_until(self, predicate, timeout, what):
        for _ in range(1000):
            fields = self.take(timeout)
            if fields is None:
                raise AssertionError(f"no {what} within {timeout}s; got {self.messages}")
            if predicate(fields):
                return fields
        raise AssertionError(f"no {what}")

    def close(self):
        self.sock.close()


def status_of(fields):
    return next((f[len("STATUS="):] for f in fields if f.startswith("STATUS=")), None)


class NotifyTest(SandboxTest):
    def notify_socket(self, sb):
        ns = NotifySocket(sb.root)
        self.addCleanup(ns.close)
        sb.env_extra["NOTIFY_SOCKET"] = ns.path
        return ns

    def test_ready_after_rule_and_listing_then_status_then_stopping(self):
        sb = self.sandbox()
        root = sb.path("web1", "www")
        sb.set_docroots("web1", [root])
        # A slow first listing: a READY=1 sent before it ends would come
        # before "docroots loaded".
        sb.fake_program("penboxctl", f"#!/bin/sh\nsleep 1\nexec '{os.path.join(STANDIN_BIN, 'penboxctl')}' \"$@\"\n")
        ns = self.notify_socket(sb)
        sb.start("-state", os.path.join(sb.root, "state"), wait_loaded=False)

        ns.take_until(lambda f: "READY=1" in f, HANG, "READY=1")
        self.assertIn("docroots loaded", sb.messages(), "ready before the first listing was loaded")
        self.assertIn(sb.key, sb.rule_listing(), "ready before the rule was listed")

        first = status_of(ns.take_until(lambda f: status_of(f) is not None, HANG, "a first STATUS="))
        self.assertIn("1 users, 1 document roots", first)
        self.assertIn("0 regenerations (0 failed)", first)

        os.makedirs(root)
        wait_for(lambda: "web1" in sb.regenerated_users(), what="regeneration of web1")
        busy = status_of(ns.take_until(
            lambda f: (status_of(f) or "").find("1 regenerations (0 failed)") >= 0, HANG,
            "a STATUS= with the regeneration"))
        self.assertIn("1 users, 1 document roots", busy)
        self.assertNotIn("BLIND", busy, "the keeper sees the audit daemon, the rule and the watch")
        self.assertNotIn("no audit line read yet", busy)

        sb.proc.send_signal(signal.SIGTERM)
        ns.take_until(lambda f: "STOPPING=1" in f, HANG, "STOPPING=1")
        self.assertEqual(sb.proc.wait(HANG), 0)
        self.assertEqual(sum("READY=1" in m for m in ns.messages), 1)

    def test_failed_start_is_never_ready(self):
        sb = self.sandbox()
        sb.fake_program("penboxctl", "#!/bin/sh\nexit 3\n")
        ns = self.notify_socket(sb)
        result = sb.run("-state", os.path.join(sb.root, "state"))
        self.assertEqual(result.returncode, 1, sb.log_text())
        self.assertIn("failed to load docroots", sb.messages())
        while ns.take(0.2) is not None:
            pass
        self.assertFalse(any("READY=1" in m for m in ns.messages), ns.messages)


class CheckTest(SandboxTest):
    def check(self, sb, *extra, env_extra=None):
        """-check with the daemon's options but a log path of its own,
        which it must never create."""
        check_log = os.path.join(sb.root, "check-log", "check.log")
        args = [a if a != sb.log else check_log for a in sb.args("-state", sb.state, *extra)] + ["-check"]
        env = sb.env()
        env.update(env_extra or {})
        result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=HANG)
        self.assertFalse(os.path.exists(os.path.dirname(check_log)), "-check opened a log")
        lines = result.stdout.splitlines()
        steps = {line[5:].split(":", 1)[0]: line[:4].strip() for line in lines}
        return result, steps

    def running_daemon(self, **kw):
        sb = self.sandbox(**kw)
        sb.state = os.path.join(sb.root, "state", "docroots.state")
        sb.start("-state", sb.state)
        # Written once the start scan is done, by a rename: there, it is whole.
        wait_for(lambda: os.path.exists(sb.state), what="the daemon's state file")
        return sb

    def test_all_ok_against_a_running_daemon(self):
        sb = self.running_daemon(users={"web1": ["/srv/a", "/srv/b"], "web2": ["/srv/c"]})
        result, steps = self.check(sb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(steps, {name: "ok" for name in
                                 ("audit daemon", "audit log", "rules", "control tool", "state file", "lost records",
                                  "regenerations", "log checkpoint")},
                         result.stdout)
        self.assertIn("docroots.state.checkpoint written", result.stdout)
        self.assertIn(f"a daemon for key {sb.key} is running", result.stdout)
        self.assertIn("lists 2 users, 3 document roots", result.stdout)
        self.assertIn("no run of the control tool under way", result.stdout)

    def test_failures_name_their_step(self):
        sb = self.running_daemon(users={"web1": ["/srv/a"]})
        bad_listing = os.path.join(sb.root, "badbin")
        os.makedirs(bad_listing)
        with open(os.path.join(bad_listing, "penboxctl"), "w") as f:
            f.write("#!/bin/sh\nprintf 'web1=/srv/a\\nthis is no listing\\nweb2=/srv/b\\n'\n")
        os.chmod(os.path.join(bad_listing, "penboxctl"), 0o755)
        foreign_state = os.path.join(sb.root, "foreign.state")
        with open(foreign_state, "wb") as f:
            f.write(b"#" * 64)
        cases = [
            ("control tool missing", {"PATH": SYSTEM_PATH}, (), "control tool", "penboxctl is not on the search path"),
            ("listing does not parse", {"PATH": bad_listing + ":" + SYSTEM_PATH}, (), "control tool",
             "2 users, 2 document roots; line 2 does not parse: \"this is no listing\""),
            ("no state file", {}, ("-state", os.path.join(sb.root, "absent")), "state file", "no such file"),
            ("not a state file", {}, ("-state", foreign_state), "state file", "not a state file"),
            ("another key: no daemon runs", {},
             ("-rule-key", sb.key + "_none", "-docroots", os.path.join(sb.root, "other")), "rules",
             f"no daemon for key {sb.key}_none is running"),
        ]
        for name, env, extra, step, why in cases:
            with self.subTest(name):
                result, steps = self.check(sb, *extra, env_extra=env)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual([s for s, verdict in steps.items() if verdict == "FAIL"], [step], result.stdout)
                self.assertIn(why, result.stdout)
        self.assertNotIn(sb.key + "_none", auditctl("-l").stdout, "-check added a rule")


class StoppedDaemonCheckTest(SandboxTest):
    check = CheckTest.check
    running_daemon = CheckTest.running_daemon

    def test_check_after_a_sigkill_names_the_leftovers_and_the_commands_that_remove_exactly_them(self):
        sb = self.running_daemon(users={"web1": ["/srv/a"]})
        # A rule of another daemon whose key begins like ours stays.
        decoy_dir = os.path.join(sb.root, "decoy")
        os.makedirs(decoy_dir)
        decoy_key = sb.key + "_decoy"
        self.assertEqual(auditctl("-w", decoy_dir, "-p", "wa", "-k", decoy_key).returncode, 0)
        self.addCleanup(auditctl, "-W", decoy_dir, "-p", "wa", "-k", decoy_key)

        sb.proc.send_signal(signal.SIGKILL)
        sb.proc.wait(15)
        self.assertTrue(sb.rule_listing() and sb.watch_listed(), "a killed daemon removed its rules")
        result, steps = self.check(sb)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(steps["rules"], "FAIL", result.stdout)
        line = next(l for l in result.stdout.splitlines() if l[5:].startswith("rules:"))
        self.assertIn(f"no daemon for key {sb.key} is running, but a stopped one left its rule and watch behind",
                      line)
        commands = line.split("remove with: ", 1)[1]
        self.assertNotIn(" -D", commands)

        removed = subprocess.run(["sh", "-c", commands], capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        # auditctl -l -k lists by prefix: the decoy is all that is left.
        self.assertEqual(sb.rule_listing(), f"-w {decoy_dir} -p wa -k {decoy_key}", "another rule was removed")
        self.assertFalse(sb.watch_listed())
        result, steps = self.check(sb)
        self.assertIn(f"no daemon for key {sb.key} is running: neither", result.stdout)

    def test_a_second_daemon_on_the_same_state_file_does_not_start(self):
        sb = self.running_daemon(users={"web1": ["/srv/a"]})
        other = self.sandbox()
        result = other.run("-state", sb.state)
        self.assertEqual(result.returncode, 1, other.log_text())
        self.assertIn("another daemon runs with this state file", other.messages())
        self.assertEqual(other.rule_listing(), "", "the refused daemon added its rule")
        self.assertIsNone(sb.proc.poll())


class ReloadSignalTest(SandboxTest):
    def test_sighup_reloads_the_document_roots_and_leaves_the_rules(self):
        sb = self.sandbox(users={"web1": ["/srv/a"]})
        # The listing comes from a folder the daemon does not watch, so that
        # only the signal can make it reload.
        listed = os.path.join(sb.root, "listed")
        real = os.path.join(STANDIN_BIN, "penboxctl")
        sb.fake_program("penboxctl", f"#!/bin/sh\nPENBOXCTL_USERS_ROOT='{listed}' exec '{real}' \"$@\"\n")
        shutil.copytree(sb.users_root, listed)
        sb.start()
        listing = sb.rule_listing()
        os.makedirs(os.path.join(listed, "web2"))
        with open(os.path.join(listed, "web2", "docroots"), "w") as f:
            f.write("/srv/b\n/srv/c\n")

        sb.proc.send_signal(signal.SIGHUP)
        got = wait_for(lambda: sb.with_msg("docroots reload"), what="a reload after SIGHUP")[0]
        self.assertEqual((got["reasons"], got["count"], got["users"]), ("signal", "3", "2"))
        self.assertEqual(sb.with_msg("received signal, reloading docroots")[0]["signal"], "hangup")
        self.assertIsNone(sb.proc.poll(), "SIGHUP ended the daemon")
        self.assertEqual(sb.rule_listing(), listing)
        self.assertTrue(sb.watch_listed())
        self.assertNotIn("received signal, shutting down", sb.messages())
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.rule_listing(), "")


class LogModeTest(SandboxTest):
    SNIPPET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging",
                           "penbox-docroots-monitoring.logrotate")

    def assert_private(self, path):
        st = os.stat(path)
        self.assertEqual(st.st_mode & 0o7777, 0o640, path)
        try:
            group = grp.getgrnam("adm").gr_gid
        except KeyError:
            group = 0
        self.assertEqual(st.st_gid, group, path)

    @unittest.skipUnless(shutil.which("logrotate"), "needs logrotate")
    def test_log_is_0640_on_a_fresh_start_and_after_logrotate_runs(self):
        sb = self.sandbox(users={"web1": ["/srv/a"]})
        os.umask(old_mask := os.umask(0o022))
        sb.start()
        self.assert_private(sb.log)

        # The packaged snippet, pointed at this log, with a private state file.
        with open(self.SNIPPET) as f:
            snippet = f.read().replace("/var/log/orlix/penbox-docroots-monitor.log", sb.log)
        conf = os.path.join(sb.root, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(snippet)
        state = os.path.join(sb.root, "logrotate.state")
        for run in (1, 2):
            rotated = subprocess.run(["logrotate", "-f", "-s", state, conf], capture_output=True, text=True)
            self.assertEqual(rotated.returncode, 0, rotated.stderr)
            sb.proc.send_signal(signal.SIGHUP)  # a record, so that the next rotation has something to do
            wait_for(lambda: os.path.getsize(sb.log) > 0, what="a record after the rotation")
        self.assertEqual(sorted(os.listdir(os.path.dirname(sb.log))),
                         ["daemon.log", "daemon.log.1", "daemon.log.2.gz"])
        for name in ("daemon.log", "daemon.log.1", "daemon.log.2.gz"):
            self.assert_private(os.path.join(os.path.dirname(sb.log), name))
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(old_mask, os.umask(old_mask))


if __name__ == "__main__":
    unittest.main()
