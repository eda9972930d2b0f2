"""While the audit daemon is stopped: -check names it (the kernel keeps the
rules, so only the step that asks for the audit daemon fails), and a change
made meanwhile is regenerated once it runs again. The audit daemon is
stopped by SIGTERM to its process and started again directly (its service
script would reload the rules, deleting every rule on the machine)."""

import os
import re
import signal
import subprocess
import unittest

from daemon_harness import SandboxTest, auditctl, wait_for


def audit_pid():
    match = re.search(r"^pid (\d+)", auditctl("-s").stdout, re.M)
    return int(match.group(1)) if match else 0


class AuditdStoppedTest(SandboxTest):
    def test_check_names_the_stopped_audit_daemon(self):
        sb = self.sandbox(users={"web1": ["/srv/a"]})
        state = os.path.join(sb.root, "state")
        sb.start("-state", state)
        wait_for(lambda: os.path.exists(state), timeout=20, what="the daemon's state file")
        pid = audit_pid()
        self.assertNotEqual(pid, 0, "the audit daemon must run before the test")
        try:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: audit_pid() == 0, timeout=15, what="the audit daemon to stop")
            result = subprocess.run(sb.args("-state", state, "-check"), env=sb.env(), capture_output=True,
                                    text=True, timeout=60)
        finally:
            if audit_pid() == 0:
                subprocess.run(["/sbin/auditd"], check=False)
            wait_for(lambda: audit_pid() != 0, timeout=15, what="the audit daemon to run again")
        self.assertEqual(result.returncode, 1, result.stdout)
        failed = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
        self.assertEqual(failed, ["FAIL audit daemon: no audit daemon receives the kernel's records (audit pid 0)"],
                         result.stdout)

class AuditdRestartTest(SandboxTest):
    def test_a_change_while_the_audit_daemon_was_stopped_regenerates_its_owner(self):
        sb = self.sandbox()
        for user in ("made", "calm"):
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        os.mkdir(sb.path("calm", "www"))
        sb.start()
        wait_for(lambda: sb.with_msg("docroots scan"), what="the first scan")
        pid = audit_pid()
        self.assertNotEqual(pid, 0, "the audit daemon must run before the test")
        try:
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: audit_pid() == 0, timeout=15, what="the audit daemon to stop")
            os.mkdir(sb.path("made", "www"))
        finally:
            if audit_pid() == 0:
                subprocess.run(["/sbin/auditd"], check=False)
            wait_for(lambda: audit_pid() != 0, timeout=15, what="the audit daemon to run again")
        # Its start record in the log, or the keeper's next look at the
        # kernel's status, ends the window with a scan.
        wait_for(lambda: "made" in sb.regenerated_users(), timeout=30, what="the owner's regeneration")
        self.assertEqual(set(sb.regenerated_users()), {"made"})
        self.assertEqual(sb.stop(), 0)


if __name__ == "__main__":
    unittest.main()
