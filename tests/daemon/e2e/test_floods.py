"""Who floods the audit log through the daemon's rule, end to end with a
real unprivileged user on the real audit subsystem."""

import os
import subprocess
import sys
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for

# argv[1] calls: mkdir and rmdir of one folder in turn, in argv[2].
FLOOD = """
import os, sys
n, where = int(sys.argv[1]), sys.argv[2]
for i in range(n // 2):
    os.mkdir(os.path.join(where, "x"))
    os.rmdir(os.path.join(where, "x"))
"""


class FloodTest(SandboxTest):
    def test_a_tenants_flood_is_named_with_its_count(self):
        sb = self.sandbox()
        os.chmod(sb.root, 0o711)
        uid = unprivileged_id()
        os.makedirs(sb.path("tenant", "site"))
        os.makedirs(sb.path("tenant", "tmp"))
        for d in (sb.path("tenant"), sb.path("tenant", "site"), sb.path("tenant", "tmp")):
            os.chown(d, uid, uid)
        sb.set_docroots("tenant", [sb.path("tenant", "site")])
        sb.start()

        # 12,000 calls in its own tree, within a minute; a few of root's
        # besides, which are named after the tenant.
        subprocess.run(as_user(uid, sys.executable, "-c", FLOOD, "12000", sb.path("tenant", "tmp")), check=True)
        for _ in range(3):
            os.mkdir(sb.path("tenant", "tmp", "r"))
            os.rmdir(sb.path("tenant", "tmp", "r"))
        # The record comes once the minute is over.
        record = wait_for(lambda: sb.with_msg("audit rule flooded"), what="the flood record")[0]
        self.assertEqual(record["callers"], f"[{uid}:12000 root:6]")
        self.assertEqual(record["events"], "12006")
        self.assertEqual(sb.regenerated_users(), [])
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(len(sb.with_msg("audit rule flooded")), 1)


if __name__ == "__main__":
    unittest.main()
