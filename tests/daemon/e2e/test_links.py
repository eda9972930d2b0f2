"""Document roots behind symbolic links, end to end on the real audit
subsystem: a deploy's link swaps and replaced targets regenerate their owner,
while the daemon runs and across a stop; file churn under the base directory
leaves nothing in the audit log under the daemon's key; a tenant's links
regenerate the tenant only."""

import os
import subprocess
import sys
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for

CHANGED = "docroot changed while unobserved"
UNRESOLVED = "document root links not resolved; watched as named"


def swap_link(target, link):
    """A deploy's atomic swap: a new link under a temporary name renamed over the old one."""
    tmp = link + ".tmp"
    subprocess.run(["ln", "-s", target, tmp], check=True)
    subprocess.run(["mv", "-T", tmp, link], check=True)


def audit_records(key):
    """The raw audit records under `key`, from every log file auditd keeps."""
    run = subprocess.run(["ausearch", "--raw", "-k", key], capture_output=True, text=True)
    return run.stdout.splitlines()


class LinkedDocrootTest(SandboxTest):
    def deploy(self, sb, user, releases=("1", "2"), current="1"):
        """public_html -> app/current/public with current -> releases/<current>."""
        app = sb.path(user, "app")
        for r in releases:
            os.makedirs(os.path.join(app, "releases", r, "public"))
        os.symlink("releases/" + current, os.path.join(app, "current"))
        os.symlink("app/current/public", sb.path(user, "public_html"))
        sb.set_docroots(user, [sb.path(user, "public_html")])
        return app

    def calm(self, sb, user="calm"):
        os.makedirs(sb.path(user, "www"))
        sb.set_docroots(user, [sb.path(user, "www")])

    def start(self, sb, scans=1):
        sb.start()
        wait_for(lambda: len(sb.with_msg("docroots scan")) >= scans, what="a scan")

    def regenerated(self, sb, users, what):
        wait_for(lambda: sb.regenerated_users() == users, what=what)

    def reloaded_after(self, sb, reloads):
        """Waits for a reload after the first `reloads`: the new links are resolved."""
        wait_for(lambda: len(sb.with_msg("docroots reload")) > reloads, what="the reload that resolves again")

    def test_a_swapped_docroot_link_and_its_replaced_target_regenerate_the_owner(self):
        sb = self.sandbox()
        self.calm(sb)
        os.makedirs(sb.path("web1", "releases", "1"))
        os.makedirs(sb.path("web1", "releases", "2"))
        os.symlink("releases/1", sb.path("web1", "public_html"))
        sb.set_docroots("web1", [sb.path("web1", "public_html")])
        self.start(sb)

        reloads = len(sb.with_msg("docroots reload"))
        swap_link("releases/2", sb.path("web1", "public_html"))
        self.regenerated(sb, ["web1"], "the owner of the swapped link")
        self.reloaded_after(sb, reloads)

        # The folder the link points to now, replaced.
        os.rename(sb.path("web1", "releases", "2"), sb.path("web1", "releases", "2.old"))
        os.mkdir(sb.path("web1", "releases", "2"))
        self.regenerated(sb, ["web1", "web1"], "the owner of the replaced target")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.with_msg(UNRESOLVED), [])

    def test_current_swapped_below_public_html_regenerates_its_owner_only(self):
        sb = self.sandbox()
        self.calm(sb)
        app = self.deploy(sb, "web1")
        self.deploy(sb, "web2")
        self.start(sb)
        swap_link("releases/2", os.path.join(app, "current"))
        self.regenerated(sb, ["web1"], "the owner of the swapped current")
        impact = sb.with_msg("docroot-impact event")
        self.assertTrue(impact and all(r["users"] == "[web1]" for r in impact), impact)
        self.assertEqual(sb.stop(), 0)

    def test_targets_replaced_and_links_swapped_while_stopped_regenerate_at_the_start(self):
        sb = self.sandbox()
        self.calm(sb)
        self.deploy(sb, "replaced")
        self.deploy(sb, "swapped")
        self.deploy(sb, "outside")
        # A link out of the base directory, which only the scans see.
        elsewhere = os.path.join(sb.root, "srv", "site")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, sb.path("outside", "www"))
        sb.set_docroots("outside", [sb.path("outside", "www")])
        self.start(sb)
        self.assertEqual(sb.stop(), 0)

        released = sb.path("replaced", "app", "releases", "1")
        os.rename(released, released + ".old")
        os.makedirs(os.path.join(released, "public"))
        swap_link("releases/2", sb.path("swapped", "app", "current"))
        os.rename(elsewhere, elsewhere + ".old")
        os.mkdir(elsewhere)
        self.start(sb, scans=2)
        wait_for(lambda: len(sb.regenerated_users()) >= 3, what="three regenerations")
        self.assertEqual(sorted(sb.regenerated_users()), ["outside", "replaced", "swapped"])
        self.assertEqual(sorted({r["user"] for r in sb.with_msg(CHANGED)}), ["outside", "replaced", "swapped"])
        self.assertEqual(sb.stop(), 0)

    def test_file_churn_leaves_nothing_under_the_key_and_rm_r_still_regenerates(self):
        sb = self.sandbox()
        www = sb.path("web1", "public_html")
        os.makedirs(os.path.join(www, "cache"))
        sb.set_docroots("web1", [www])
        self.start(sb)
        for i in range(50):
            f = os.path.join(www, "cache", f"f{i}")
            with open(f, "w") as out:
                out.write("x")
            os.link(f, f + ".hard")
            os.unlink(f)
            os.unlink(f + ".hard")
        subprocess.run(["rm", "-r", www], check=True)
        self.regenerated(sb, ["web1"], "the owner of the removed document root")
        self.assertEqual(sb.stop(), 0)
        calls = [line for line in audit_records(sb.key)
                 if line.startswith("type=SYSCALL") and f'key="{sb.key}"' in line]
        names = sorted({field.split("=", 1)[1] for line in calls for field in line.split()
                        if field.startswith("syscall=")})
        # rm -r: unlinkat for the folders only (263), none for the 100 files; no linkat (265).
        self.assertEqual(names, ["263"], calls)
        self.assertEqual(len(calls), 2, "the two folders rm -r removed")


class TenantLinkTest(SandboxTest):
    def setUp(self):
        self.sb = self.sandbox()
        os.chmod(self.sb.root, 0o711)
        self.tenant_uid = unprivileged_id()
        for user, docroot, uid, mode in (("tenant", "site", self.tenant_uid, 0o755),
                                         ("victim", "public_html", self.tenant_uid + 1, 0o711),
                                         ("fence", "www", None, 0o755)):
            home = self.sb.path(user)
            os.makedirs(os.path.join(home, docroot))
            self.sb.set_docroots(user, [os.path.join(home, docroot)])
            if uid is not None:
                for path in (home, os.path.join(home, docroot)):
                    os.chown(path, uid, uid)
            os.chmod(home, mode)

    def as_tenant(self, script):
        run = subprocess.run(as_user(self.tenant_uid, sys.executable, "-c", script, self.sb.base),
                             cwd=self.sb.path("tenant"), capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def fence(self):
        os.rmdir(self.sb.path("fence", "www"))
        wait_for(lambda: "fence" in self.sb.regenerated_users(), what="the fence's regeneration")

    def test_a_tenants_links_into_a_victims_tree_regenerate_the_tenant_only(self):
        sb = self.sb
        sb.start()
        wait_for(lambda: sb.with_msg("docroots scan"), what="the start scan")
        # Its document root made a link into the victim's tree, then swapped
        # among links there, to the root, outside the base directory and
        # round a loop; a link whose text is the victim's document root.
        self.as_tenant(
            "import os, sys\nbase = sys.argv[1]\n"
            "os.rmdir('site')\n"
            "os.symlink(base + '/victim/public_html', 'site')\n"
            "for i, target in enumerate([base + '/victim', '/', '/proc/self/root', '../victim/public_html/..', "
            "'loop-a']):\n"
            "    os.symlink(target, f'tmp{i}')\n"
            "    os.rename(f'tmp{i}', 'site')\n"
            "os.symlink('loop-b', 'loop-a')\n"
            "os.symlink('loop-a', 'loop-b')\n"
            "os.symlink(base + '/victim/public_html', 'named-like-the-victim')\n")
        wait_for(lambda: "tenant" in sb.regenerated_users(), what="the tenant's regeneration")
        # The reload after it meets the loop: one record, and the daemon goes on.
        loop = wait_for(lambda: [r for r in sb.with_msg(UNRESOLVED) if r["user"] == "tenant"],
                        what="the record of the tenant's loop")[0]
        self.assertEqual(loop["error"], "too many levels of symbolic links")
        self.fence()
        self.assertNotIn("victim", sb.regenerated_users())
        for r in sb.with_msg("docroot-impact event"):
            self.assertNotIn("victim", r["users"], r)
        self.assertEqual(sb.stop(), 0)


if __name__ == "__main__":
    unittest.main()
