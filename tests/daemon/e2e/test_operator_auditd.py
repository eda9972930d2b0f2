"""-check while the audit daemon is stopped: the kernel keeps the rules, so
only the step that asks for the audit daemon fails. The audit daemon is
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


if __name__ == "__main__":
    unittest.main()
