"""A tenant's names with ".." through a symbolic link, end to end, with a
real unprivileged user on the real audit subsystem."""

import os
import signal
import subprocess
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for


class TenantTest(SandboxTest):
    def sandbox(self, docroots):
        """A sandbox whose users' document roots exist; the user "tenant" owns
        its home and is an unprivileged ID."""
        sb = super().sandbox()
        os.chmod(sb.root, 0o711)  # the tenant must reach its home
        for user, rel in docroots.items():
            os.makedirs(sb.path(user, rel))
            sb.set_docroots(user, [sb.path(user, rel)])
        self.uid = unprivileged_id()
        for dirpath, dirnames, _ in os.walk(sb.path("tenant")):
            os.chown(dirpath, self.uid, self.uid)
        return sb

    def tenant(self, sb, *argv, cwd=None):
        subprocess.run(as_user(self.uid, *argv), cwd=cwd or sb.path("tenant"), check=True)

    def impacts(self, sb):
        return [r["users"] for r in sb.with_msg("docroot-impact event")]

    def test_dot_dot_through_a_link_regenerates_no_other_user(self):
        sb = self.sandbox({"tenant": "site", "web1": "public_html", "web2": "www", "fence": "www"})
        sb.start("-log-level", "debug")

        # Lexically s/../../../home is the base directory, an ancestor of
        # every document root; the kernel creates <base>/tenant/home.
        self.tenant(sb, "mkdir", "-p", "a/b/c")
        self.tenant(sb, "ln", "-s", sb.path("tenant", "a", "b", "c"), "s")
        self.tenant(sb, "mkdir", "s/../../../home")
        self.assertTrue(os.path.isdir(sb.path("tenant", "home")))

        # Events are handled in order: once root's change of another user's
        # document root is handled, the tenant's are done.
        os.rmdir(sb.path("fence", "www"))
        wait_for(lambda: "[fence]" in self.impacts(sb), what="the fence event")
        self.assertLessEqual(set(sb.regenerated_users()), {"tenant", "fence"})
        self.assertEqual([u for u in self.impacts(sb) if u != "[fence]"], [])
        # The daemon follows no link of the tenant's: the name is placed by
        # the folder the kernel made it in.
        self.assertEqual(sb.with_msg("dot-dot path resolved physically"), [])
        self.assertEqual(sb.with_msg("dot-dot path not placed; scan wanted"), [])
        self.assertIn(sb.path("tenant", "home"), [r["path"] for r in sb.with_msg("path not monitored")])

    def test_link_changed_right_after_the_call_regenerates_no_other_user(self):
        sb = self.sandbox({"tenant": "site", "web1": "public_html", "web2": "www", "fence": "www"})
        sb.start("-log-level", "debug")

        # The kernel creates <base>/tenant/home; when the event is handled, s
        # points at <base>/tenant/a, through which the same name now reaches
        # the base directory.
        self.tenant(sb, "mkdir", "-p", "a/b/c")
        self.tenant(sb, "ln", "-s", sb.path("tenant", "a", "b", "c"), "s")
        # The daemon is held while the tenant makes its call and swaps the
        # link, so it always sees the link as changed.
        os.kill(sb.proc.pid, signal.SIGSTOP)
        try:
            self.tenant(sb, "sh", "-c", f"mkdir s/../../../home && ln -sfn {sb.path('tenant', 'a')} s")
        finally:
            os.kill(sb.proc.pid, signal.SIGCONT)
        self.assertTrue(os.path.isdir(sb.path("tenant", "home")))

        os.rmdir(sb.path("fence", "www"))
        wait_for(lambda: "[fence]" in self.impacts(sb), what="the fence event")
        self.assertLessEqual(set(sb.regenerated_users()), {"tenant", "fence"})
        # No guess by the working directory either: the name is placed by
        # the folder the kernel made it in, whatever the link shows now.
        self.assertEqual(self.impacts(sb), ["[fence]"])
        self.assertEqual(sb.with_msg("dot-dot path not placed; scan wanted"), [])
        self.assertIn(sb.path("tenant", "home"), [r["path"] for r in sb.with_msg("path not monitored")])

    def test_renames_with_dot_dot_still_regenerate_their_owner(self):
        sb = self.sandbox({"tenant": "site", "web1": "site"})
        os.mkdir(sb.path("web1", "tmp"))
        self.tenant(sb, "mkdir", "tmp")
        sb.start("-log-level", "debug")

        subprocess.run(["mv", "../site", "../site.old"], cwd=sb.path("web1", "tmp"), check=True)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="web1's regeneration")
        # Relative names, root's and the tenant's, are placed by the folder
        # the kernel looked them up in (its PARENT record), whatever the
        # working directory names.
        self.tenant(sb, "mv", "../site", "../site.old", cwd=sb.path("tenant", "tmp"))
        wait_for(lambda: sb.regenerated_users() == ["web1", "tenant"], what="the tenant's regeneration")
        self.tenant(sb, "mv", "../site.old", "../site", cwd=sb.path("tenant", "tmp"))
        wait_for(lambda: self.impacts(sb) == ["[web1]", "[tenant]", "[tenant]"], what="the second rename")
        site, old = sb.path("tenant", "site"), sb.path("tenant", "site.old")
        self.assertEqual([r["path"] for r in sb.with_msg("relative name placed by its folder")],
                         [sb.path("web1", "site"), site, site])
        self.assertEqual(sb.with_msg("dot-dot path resolved physically"), [])
        self.assertEqual(sb.with_msg("mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)"), [])

if __name__ == "__main__":
    unittest.main()
