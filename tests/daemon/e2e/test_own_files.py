"""The daemon's own files, end to end with a real unprivileged user: its
log and its metrics file are written only where they are its own."""

import os
import subprocess
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for

VICTIM_PAGE = "<h1>the victim's page</h1>\n"


class OwnFilesTest(SandboxTest):
    def setUp(self):
        self.sb = self.sandbox()
        self.sb.set_docroots("web1", [self.sb.path("web1", "www")])
        os.chmod(self.sb.root, 0o711)
        self.uid = unprivileged_id()
        # The victim's page, as the tenant can name it.
        os.makedirs(self.sb.path("victim", "www"))
        self.page = self.sb.path("victim", "www", "index.html")
        with open(self.page, "w") as f:
            f.write(VICTIM_PAGE)
        os.chmod(self.page, 0o644)

    def assert_page_unchanged(self):
        with open(self.page) as f:
            self.assertEqual(f.read(), VICTIM_PAGE)
        self.assertEqual(os.stat(self.page).st_mode & 0o7777, 0o644)

    def tenant(self, *argv):
        subprocess.run(as_user(self.uid, *argv), check=True)

    def test_a_link_at_the_log_is_refused_at_start(self):
        sb = self.sb
        # A folder anyone may write (sticky, as /tmp), where the tenant
        # placed its link; and a folder of root's where a link stands.
        shared = os.path.join(sb.root, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        self.tenant("ln", "-s", self.page, os.path.join(shared, "daemon.log"))
        rootdir = os.path.join(sb.root, "rootlog")
        os.makedirs(rootdir, mode=0o755)
        os.symlink(self.page, os.path.join(rootdir, "daemon.log"))
        for log, reason in ((os.path.join(shared, "daemon.log"), "writable by group or others"),
                            (os.path.join(rootdir, "daemon.log"), "too many levels of symbolic links")):
            with self.subTest(log=log):
                done = sb.run("-log", log)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertIn(log, done.stderr)
                self.assert_page_unchanged()
                self.assertTrue(os.path.islink(log))
                self.assertEqual(sb.rule_listing(), "", "no rule is added by a start that failed")

    def test_another_users_file_at_the_metrics_name_is_left_and_warned(self):
        sb = self.sb
        folder = os.path.join(sb.root, "metrics")
        os.makedirs(folder, mode=0o755)
        theirs = os.path.join(folder, "daemon.prom")
        with open(theirs, "w") as f:
            f.write("theirs 1\n")
        os.chown(theirs, self.uid, self.uid)
        shared = os.path.join(sb.root, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        for path, reason in ((theirs, f"owned by uid {self.uid}"),
                             (os.path.join(shared, "daemon.prom"), "writable by group or others")):
            with self.subTest(path=path):
                check = sb.run("-check", "-metrics-file", path)
                lines = [l for l in check.stdout.splitlines() if "metrics file" in l]
                self.assertEqual(len(lines), 1, check.stdout)
                self.assertTrue(lines[0].startswith("FAIL") and reason in lines[0], lines[0])
                self.assertNotEqual(check.returncode, 0)

                before = len(sb.with_msg("failed to write metrics file"))
                sb.start("-metrics-file", path)
                warned = wait_for(lambda: sb.with_msg("failed to write metrics file")[before:],
                                  what="the metrics warning")
                self.assertIn(reason, warned[0]["error"])
                self.assertIsNone(sb.proc.poll(), "the daemon keeps running")
                self.assertEqual(sb.stop(), 0)
                self.assertEqual(len(sb.with_msg("failed to write metrics file")[before:]), 1, "once per cause")
        with open(theirs) as f:
            self.assertEqual(f.read(), "theirs 1\n")
        self.assertEqual(os.stat(theirs).st_uid, self.uid)
        self.assertEqual(os.listdir(shared), [])


if __name__ == "__main__":
    unittest.main()
