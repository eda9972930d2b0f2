"""While the audit daemon is stopped: -check names it (the kernel keeps the
rules, so only the step that asks for the audit daemon fails), and a change
made meanwhile is regenerated once it runs again. The audit daemon is
stopped by SIGTERM to its process and started again directly (its service
script would reload the rules, deleting every rule on the machine)."""

import os
import subprocess
import unittest

from daemon_harness import HANG, SandboxTest, start_auditd, wait_for


class AuditdStoppedTest(SandboxTest):
    def test_check_names_the_stopped_audit_daemon(self):
        sb = self.sandbox(users={"web1": ["/srv/a"]})
        state = os.path.join(sb.root, "state")
        sb.start("-state", state)
        wait_for(lambda: os.path.exists(state), what="the daemon's state file")
        self.stop_auditd()
        result = subprocess.run(sb.args("-state", state, "-check"), env=sb.env(), capture_output=True, text=True,
                                timeout=HANG)
        start_auditd()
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
        self.stop_auditd()
        os.mkdir(sb.path("made", "www"))
        start_auditd()
        # Its start record in the log, or the keeper's next look at the
        # kernel's status, ends the window with a scan.
        wait_for(lambda: "made" in sb.regenerated_users(), what="the owner's regeneration")
        self.assertEqual(set(sb.regenerated_users()), {"made"})
        self.assertEqual(sb.stop(), 0)


if __name__ == "__main__":
    unittest.main()
