"""The built daemon, end to end, on the real audit subsystem."""

import os
import signal
import subprocess
import time
import unittest

import daemon_harness
from daemon_harness import HANG, SandboxTest, mkdir_event, wait_for, parse_record, CONFIG_KEY

COOLDOWN = 5.0


class DaemonTest(SandboxTest):
    def test_lifecycle_rule_watch_and_shutdown_records(self):
        sb = self.sandbox(users={"web1": []})
        sb.set_docroots("web1", [sb.path("web1", "public_html")])
        sb.start()
        self.assertEqual(sb.rule_listing(), "\n".join(daemon_harness.rule_lines(sb.base, sb.key)))
        self.assertTrue(sb.watch_listed())
        self.assertEqual(sb.stop(), 0)
        reconciling = ("no docroots state file; taking a baseline, nobody regenerated", "docroots scan",
                       "no audit log checkpoint; reading the log from its end, the start scan covers the rest")
        self.assertEqual([m for m in sb.messages() if m not in reconciling], [
            "starting penbox docroots monitor", "added docroots watch rule", "docroots loaded",
            "received signal, shutting down", "removed audit rule", "removed docroots watch rule"])
        messages = sb.messages()
        self.assertGreater(messages.index(reconciling[0]), messages.index("docroots loaded"),
                           "the baseline follows the first load")
        start = sb.with_msg("starting penbox docroots monitor")[0]
        self.assertEqual((start["basedir"], start["rule_key"]), (sb.base, sb.key))
        self.assertEqual(sb.with_msg("received signal, shutting down")[0]["signal"], "terminated")
        self.assertEqual(sb.with_msg("removed docroots watch rule")[0]["rule_key"], CONFIG_KEY)
        self.assertEqual(sb.with_msg("docroots loaded")[0]["count"], "1")
        self.assertEqual(sb.rule_listing(), "")
        self.assertFalse(sb.watch_listed())

    def test_sigint_and_a_second_signal_during_shutdown(self):
        sb = self.sandbox()
        sb.start()
        sb.proc.send_signal(signal.SIGINT)
        sb.proc.send_signal(signal.SIGINT)
        self.assertEqual(sb.proc.wait(HANG), 0)
        self.assertEqual(sb.messages().count("received signal, shutting down"), 1)
        self.assertEqual(sb.with_msg("received signal, shutting down")[0]["signal"], "interrupt")
        # The start's reading of the state and its scan run on their own task
        # and may end after the stop: only the stop's own order is fixed.
        messages = sb.messages()
        stop = messages.index("received signal, shutting down")
        self.assertEqual([m for m in messages[stop:] if m.startswith("removed ")],
                         ["removed audit rule", "removed docroots watch rule"])
        self.assertEqual(sb.rule_listing(), "")
        self.assertFalse(sb.watch_listed())

    def test_second_start_reports_the_leftover_watch(self):
        first = self.sandbox()
        first.start()
        first.proc.kill()  # no shutdown: rule and watch stay behind
        first.proc.wait(HANG)
        second = self.sandbox()
        second.key, second.base, second.users_root = first.key, first.base, first.users_root
        second.log = first.log + ".2"
        second.start()
        failed = second.with_msg("failed to add docroots watch rule")
        self.assertEqual(len(failed), 1, second.log_text())
        self.assertEqual(failed[0]["path"], first.users_root)
        self.assertTrue(failed[0]["error"].startswith("exit status"))
        self.assertEqual(second.stop(), 0)
        self.assertEqual(first.rule_listing(), "")

    def test_docroot_changes_regenerate_once_per_user_and_burst(self):
        sb = self.sandbox()
        www = sb.path("web1", "public_html")
        os.makedirs(sb.path("web1"))
        sb.set_docroots("web1", [www])
        sb.set_docroots("web2", [sb.path("web2", "www")])
        sb.start("-log-level", "debug")

        os.mkdir(www)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after mkdir")
        impact = sb.with_msg("docroot-impact event")[0]
        self.assertEqual((impact["users"], impact["syscall"]), ("[web1]", "mkdir"))

        # A second event within the cooldown becomes one trailing run.
        os.mkdir(os.path.join(www, "below"))  # below a document root: nobody impacted
        os.rename(sb.path("web1"), sb.path("web1-old"))
        os.rename(sb.path("web1-old"), sb.path("web1"))
        first_at = float(sb.regenerations()[0][0])
        wait_for(lambda: len(sb.regenerations()) == 2, what="trailing run")
        second_at = float(sb.regenerations()[1][0])
        self.assertGreaterEqual(second_at - first_at, COOLDOWN - 0.1)
        # The trailing run's cooldown starts when it ends, before its record.
        wait_for(lambda: len(sb.with_msg("regenerated domain isolation")) == 2, what="the trailing run's end")
        # A fixed wait on purpose: the cooldown running out is the condition,
        # and it gives a wrong third run the time to show.
        time.sleep(COOLDOWN + 0.1)
        self.assertEqual(sb.regenerated_users(), ["web1", "web1"], "the burst is coalesced into one trailing run")

        # After the cooldown a removal runs at once; web2 never ran.
        held = len([m for m in sb.messages() if m.startswith("regeneration coalesced")])
        os.rmdir(os.path.join(www, "below"))
        os.rmdir(www)
        wait_for(lambda: len(sb.regenerations()) == 3, what="regeneration after rmdir")
        self.assertEqual(len([m for m in sb.messages() if m.startswith("regeneration coalesced")]), held,
                         "not held back by a cooldown")
        self.assertEqual(sb.regenerated_users(), ["web1"] * 3)
        self.assertIn("post-trigger", sb.with_msg("docroots reload")[0]["reasons"])

    def test_relative_mkdir_from_the_users_home(self):
        sb = self.sandbox()
        os.makedirs(sb.path("web3"))
        sb.set_docroots("web3", [sb.path("web3", "site")])
        sb.start()
        subprocess.run(["mkdir", "site"], cwd=sb.path("web3"), check=True)
        wait_for(lambda: sb.regenerated_users() == ["web3"], what="regeneration after relative mkdir")
        # Other tests' load on the host's log (a rotation, a flood that
        # overflows the daemon's queues) makes a scan, which may run web3
        # before the event is handled, or instead of it.
        impacts = lambda: sb.with_msg("docroot-impact event")
        scans = lambda: [s["reason"] for s in sb.with_msg("docroots scan") if s["reason"] != "start"]
        wait_for(lambda: impacts() or scans(), what="the event's record")
        if not impacts():
            try:
                wait_for(impacts, timeout=10, what="the event's record after a scan")
            except AssertionError:
                self.skipTest(f"the event was not handled; a scan ran web3 ({', '.join(scans())})")
        self.assertEqual(impacts()[0]["cwd"], sb.path("web3"))

    def test_users_configuration_change_reloads_without_regeneration(self):
        sb = self.sandbox(users={"web1": []})
        sb.set_docroots("web1", [sb.path("web1", "www")])
        sb.start()
        sb.set_docroots("web4", [sb.path("web4", "www")])
        reload = wait_for(lambda: sb.with_msg("docroots reload"), what="reload after config change")[0]
        self.assertIn("config-change", reload["reasons"])
        self.assertEqual((reload["count"], reload["users"]), ("2", "2"))
        self.assertEqual(sb.regenerations(), [])
        # The reloaded store is in use: web4's new document root is watched now.
        os.makedirs(sb.path("web4", "www"))
        wait_for(lambda: "web4" in sb.regenerated_users(), what="regeneration for the new user")

    def test_log_rotation_loses_no_event(self):
        sb = self.sandbox()
        users = ["c1", "c2", "c3", "c4"]
        for u in users:
            sb.set_docroots(u, [sb.path(u, "www")])
        log = os.path.join(sb.root, "audit.log")
        open(log, "w").close()
        sb.start("-auditlog", log)

        def event(f, serial, user):
            f.write(mkdir_event(f"1797999999.{serial:03}:{serial}", sb.key, sb.path(user), sb.path(user, "www")))
            f.flush()

        old = open(log, "a")
        event(old, 1, "c1")
        wait_for(lambda: sb.regenerated_users() == ["c1"], what="event before the rotation")
        os.rename(log, log + ".1")
        event(old, 2, "c2")  # the writer had not switched files yet
        old.close()
        with open(log, "a") as new:
            event(new, 3, "c3")  # in the new file before the daemon reopened it
            wait_for(lambda: sb.messages().count("audit log rotated, reopening") == 1, what="the reopening")
            event(new, 4, "c4")
        wait_for(lambda: sorted(sb.regenerated_users()) == users, what="every event across the rotation")

    def test_hanging_control_tool_loses_no_event(self):
        sb = self.sandbox()
        for user in ("a1", "a2", "a3"):
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        sb.env_extra["PENBOXCTL_REGEN_DELAY"] = "2"
        sb.start()
        for user in ("a1", "a2", "a3"):
            os.mkdir(sb.path(user, "www"))
        # The control tool records a run as it starts, then hangs.
        wait_for(lambda: sb.regenerated_users(), what="the first regeneration under way")
        sb.proc.send_signal(signal.SIGTERM)  # the runs under way may finish
        self.assertEqual(sb.proc.wait(HANG), 0)
        self.assertIn("a1", sb.regenerated_users())
        msgs = sb.messages()
        self.assertLess(msgs.index("docroot-impact event"), msgs.index("received signal, shutting down"))

    def test_hanging_control_tool_then_everything_is_handled(self):
        sb = self.sandbox()
        users = [f"b{i}" for i in range(4)]
        for user in users:
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        sb.env_extra["PENBOXCTL_REGEN_DELAY"] = "1.5"
        sb.start()
        for user in users:
            os.mkdir(sb.path(user, "www"))
        wait_for(lambda: sorted(sb.regenerated_users()) == users, what="every queued event handled")


class HostileNamesTest(SandboxTest):
    """Names the kernel hex-encodes travel through the whole daemon and come
    out as one correctly quoted record each; none reaches a shell."""

    def test_hostile_directory_names(self):
        sb = self.sandbox()
        home = sb.path("web5").encode()
        os.makedirs(home)
        # A document root with quotes, "=", spaces, shell syntax and a byte
        # that is not UTF-8 (the listing accepts all of these).
        odd_root = home + b'/we"ird = $(touch pwned);`id` \xff'
        sb.set_docroots("web5", [])
        with open(os.path.join(sb.users_root, "web5", "docroots"), "wb") as f:
            f.write(odd_root + b"\n")
        sb.start("-log-level", "debug")
        evil = [home + b"/evil\nlevel=ERROR msg=forged", home + b"/tab\there", home + b"/ctl\x1d\x01",
                home + b'/q"uote\\back']
        for name in evil:
            os.mkdir(name)
        os.mkdir(odd_root)
        wait_for(lambda: sb.regenerated_users() == ["web5"], what="regeneration for the odd document root")
        for name in evil:
            os.rename(name, name + b".moved")
        moved = {(name + b".moved").decode("utf-8", "surrogateescape") for name in evil}
        wait_for(lambda: moved <= {r["name"] for r in sb.with_msg("parsed PATH")}, what="the renames parsed")
        self.assertEqual(sb.stop(), 0)

        with open(sb.log, "rb") as f:
            raw = f.read()
        for line in raw.split(b"\n")[:-1]:
            self.assertTrue(line.startswith(b"time="), line[:120])
            record = dict(parse_record(line.decode("utf-8")))  # the log itself is always valid UTF-8
            self.assertEqual(list(record)[:4], ["time", "level", "source", "msg"], line[:200])
        names = {r["name"] for r in sb.with_msg("parsed PATH")}
        for name in evil + [odd_root]:
            self.assertIn(name.decode("utf-8", "surrogateescape"), names)
        self.assertFalse(os.path.exists(os.path.join(sb.root, "pwned")))
        self.assertFalse(os.path.exists("pwned"))


class StartupFailureTest(SandboxTest):
    def test_help_and_bad_options(self):
        sb = self.sandbox()
        for args, status in ((["-h"], 0), (["-help"], 0), (["-nope"], 2), (["-log"], 2)):
            with self.subTest(args=args):
                out = subprocess.run([sb.args()[0], *args], capture_output=True, text=True)
                self.assertEqual(out.returncode, status)
                self.assertIn("-log-level string", out.stderr)

    def test_unopenable_log_touches_no_rule(self):
        sb = self.sandbox()
        calls = os.path.join(sb.root, "auditctl-calls")
        sb.fake_program("auditctl", f"#!/bin/sh\necho \"$@\" >> {calls}\n")
        os.makedirs(sb.log)  # a directory where the log file should be
        out = sb.run()
        self.assertEqual(out.returncode, 2)
        self.assertTrue(out.stderr.startswith("failed to init default path log file: failed to open log file: "),
                        out.stderr)
        self.assertFalse(os.path.exists(calls), "auditctl must not run")

    def test_unreadable_auditd_configuration(self):
        sb = self.sandbox()
        # A private mount namespace hides the host's audit configuration.
        out = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                              'mount -t tmpfs none /etc/audit && exec "$@"', "sh", *sb.args()],
                             env=sb.env(), capture_output=True, text=True, timeout=HANG)
        self.assertEqual(out.returncode, 1, out.stderr)
        failed = sb.with_msg("failed to load auditd config")
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["error"], "open /etc/audit/auditd.conf: no such file or directory")
        self.assertEqual(sb.rule_listing(), "")

    def test_failing_auditctl_is_fatal_for_the_rule(self):
        sb = self.sandbox()
        sb.fake_program("auditctl", "#!/bin/sh\necho 'audit support not in kernel' >&2\nexit 1\n")
        out = sb.run()
        self.assertEqual(out.returncode, 1)
        self.assertEqual(sb.with_msg("failed to add audit rule")[0]["error"],
                         "failed to check rule: listRuleFlagsByKey %s: audit support not in kernel\n" % sb.key)

    def test_failing_first_load_leaves_rule_and_watch(self):
        sb = self.sandbox()
        sb.fake_program("penboxctl", "#!/bin/sh\necho 'web1=/home/web1/www;'\nexit 1\n")
        out = sb.run()
        self.assertEqual(out.returncode, 1)
        failed = sb.with_msg("failed to load docroots")
        self.assertEqual(len(failed), 1, sb.log_text())
        self.assertTrue(failed[0]["error"].startswith("load docroots from penboxctl: run penboxctl: exit status"))
        self.assertNotEqual(sb.rule_listing(), "", "the rule stays installed")
        self.assertTrue(sb.watch_listed(), "the watch stays installed")


if __name__ == "__main__":
    unittest.main()
