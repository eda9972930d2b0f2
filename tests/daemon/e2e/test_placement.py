"""Names relative to a directory descriptor, end to end on the real audit
subsystem with a real unprivileged user: each is placed by the folder the
kernel looked it up in, never by where the caller works. The layout is a
reseller's: web2's document root lies in web1's home."""

import os
import subprocess
import sys
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for

# Makes, renames and removes names relative to a descriptor of argv[1]:
# "mkdir NAME", "rename OLD NEW", "rmdir NAME" in argv[2:].
AT_CALLS = """
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
args = sys.argv[2:]
while args:
    op = args.pop(0)
    if op == "mkdir":
        os.mkdir(args.pop(0), dir_fd=fd)
    elif op == "rmdir":
        os.rmdir(args.pop(0), dir_fd=fd)
    else:
        old, new = args.pop(0), args.pop(0)
        os.rename(old, new, src_dir_fd=fd, dst_dir_fd=fd)
"""


class PlacementTest(SandboxTest):
    def setUp(self):
        sb = self.sb = self.sandbox()
        os.chmod(sb.root, 0o711)
        self.uid = unprivileged_id()
        for rel in ("web1/public_html", "web1/shared", "web1/tmp/work", "web3", "fence/www"):
            os.makedirs(sb.path(rel))
        sb.set_docroots("web1", [sb.path("web1", "public_html")])
        sb.set_docroots("web2", [sb.path("web1", "shared")])
        sb.set_docroots("web3", [sb.path("web3", "www")])
        sb.set_docroots("fence", [sb.path("fence", "www")])
        for dirpath, _, _ in os.walk(sb.path("web1")):
            os.chown(dirpath, self.uid, self.uid)

    def at_calls(self, folder, *ops, uid=None, cwd=None):
        argv = [sys.executable, "-c", AT_CALLS, folder, *ops]
        subprocess.run(as_user(uid, *argv) if uid is not None else argv, cwd=cwd or folder, check=True)

    def impacts(self):
        return [r["users"] for r in self.sb.with_msg("docroot-impact event")]

    def fence(self, n):
        """Root removes or makes the fence's document root: once its n-th
        event is handled, every earlier one is."""
        path = self.sb.path("fence", "www")
        os.rmdir(path) if os.path.isdir(path) else os.mkdir(path)
        wait_for(lambda: self.impacts().count("[fence]") >= n, what=f"fence event {n}")

    def test_the_tenants_calls_away_from_document_roots_regenerate_nobody(self):
        sb = self.sb
        sb.start("-log-level", "debug")
        # In an unrelated folder of its home, working in its home (which
        # holds web2's document root).
        self.at_calls(sb.path("web1", "tmp", "work"), "mkdir", "a", "rename", "a", "b", "mkdir", "public_html",
                      "rename", "public_html", "shared", "rmdir", "shared", "rmdir", "b", uid=self.uid,
                      cwd=sb.path("web1"))
        self.fence(1)
        self.assertEqual(self.impacts(), ["[fence]"])
        self.assertEqual(sb.with_msg("descriptor-relative name not placed; scan wanted"), [])
        self.assertGreaterEqual(len(sb.with_msg("relative name in a folder of no document root")), 6)

        # Renaming its own document root through a descriptor: itself alone,
        # not web2, whose document root is in the same folder.
        self.at_calls(sb.path("web1"), "rename", "public_html", "old", "rename", "old", "public_html", uid=self.uid)
        self.fence(2)
        self.assertEqual(self.impacts(), ["[fence]", "[web1]", "[web1]", "[fence]"])
        wait_for(lambda: "web1" in sb.regenerated_users(), what="web1's run")
        self.assertNotIn("web2", sb.regenerated_users())
        self.assertEqual(sb.stop(), 0)

    def test_roots_calls_through_descriptors_run_the_owner_once(self):
        sb = self.sb
        sb.start("-log-level", "debug", "-rescan-interval", "2s")
        # Root makes web3's document root through a descriptor of web3's
        # home while working in web1's, and works in web1's tmp folder.
        self.at_calls(sb.path("web3"), "mkdir", "www", cwd=sb.path("web1"))
        self.at_calls(sb.path("web1", "tmp"), "mkdir", "x", "rename", "x", "y", "rmdir", "y", cwd=sb.path("web1"))
        self.fence(1)
        self.assertEqual(self.impacts(), ["[web3]", "[fence]"])
        wait_for(lambda: sb.regenerated_users().count("web3") == 1, what="web3's run")
        # A periodic scan after it finds nothing changed: web3 is not run again.
        before = len(sb.with_msg("docroots scan"))
        scans = wait_for(lambda: [r for r in sb.with_msg("docroots scan")[before:] if "periodic" in r["reason"]],
                         what="a periodic scan")
        self.assertEqual(scans[0]["changed"], "0")
        self.assertEqual(sb.with_msg("docroot changed while unobserved"), [])
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users().count("web3"), 1)
        self.assertNotIn("web1", sb.regenerated_users())
        self.assertNotIn("web2", sb.regenerated_users())


if __name__ == "__main__":
    unittest.main()
