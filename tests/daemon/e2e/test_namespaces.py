"""A tenant in a user and mount namespace of its own, end to end with real
unprivileged users on the real audit subsystem: the kernel logs its calls
under the names that its namespace shows, so only the logged inodes and
devices tell whose folder a call really changed.
"""

import os
import subprocess
import unittest

from daemon_harness import SandboxTest, as_user, unprivileged_id, wait_for

NOT_LOGGED = "name is not the object the kernel saw; scan wanted"


def userns_settings():
    """The host's settings for unprivileged user namespaces, as text."""
    out = []
    for path in ("/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces",
                 "/proc/sys/kernel/apparmor_restrict_unprivileged_userns"):
        try:
            with open(path) as f:
                out.append(f"{os.path.basename(path)}={f.read().strip()}")
        except OSError:
            pass
    return ", ".join(out) or "no settings found"


class NamespaceAttackTest(SandboxTest):
    def setUp(self):
        self.sb = self.sandbox()
        os.chmod(self.sb.root, 0o711)  # the users must reach their homes
        self.tenant_uid = unprivileged_id()
        probe = subprocess.run(as_user(self.tenant_uid, "unshare", "-Urm", "true"), capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"unprivileged user namespaces are off here ({userns_settings()}): "
                          f"{probe.stderr.strip()}")

    def home(self, user, uid, docroot, make_docroot=True):
        home = self.sb.path(user)
        os.makedirs(home)
        root = os.path.join(home, docroot)
        if make_docroot:
            os.mkdir(root)
            os.chown(root, uid, uid)
        self.sb.set_docroots(user, [root])
        os.chown(home, uid, uid)
        os.chmod(home, 0o711)
        return home

    def test_names_from_a_tenants_namespace_regenerate_no_victim(self):
        sb = self.sb
        tenant = self.home("tenant", self.tenant_uid, "www", make_docroot=False)
        victims = [self.home(f"victim{i}", self.tenant_uid + 1 + i, "www") for i in (1, 2)]
        self.home("fence", 0, "www")
        for i in (1, 2):
            os.mkdir(os.path.join(tenant, f"work{i}"))
            os.chown(os.path.join(tenant, f"work{i}"), self.tenant_uid, self.tenant_uid)
        sb.start("-log-level", "debug")

        # Inside its namespace the tenant's own folders stand at the victims'
        # homes; the calls really happen in its own tree. The first victim's
        # document root is named absolutely, the second's relative to the
        # working directory.
        script = " && ".join(
            [f"mount --bind {tenant}/work{i} {victim}" for i, victim in zip((1, 2), victims)]
            + [f"mkdir {victims[0]}/www && rmdir {victims[0]}/www",
               f"cd {victims[1]} && mkdir www && rmdir www"])
        attack = subprocess.run(as_user(self.tenant_uid, "unshare", "-Urm", "sh", "-c", script),
                                capture_output=True, text=True)
        self.assertEqual(attack.returncode, 0, attack.stderr)
        for victim in victims:
            self.assertTrue(os.path.isdir(os.path.join(victim, "www")), "the victim's own folder is untouched")

        # The fence's own event, not its regeneration: a scan that an
        # unplaceable name asked for may find the removal first.
        os.rmdir(sb.path("fence", "www"))
        wait_for(lambda: any(r["users"] == "[fence]" for r in sb.with_msg("docroot-impact event")),
                 what="the fence event")
        wait_for(lambda: "fence" in sb.regenerated_users(), what="the fence's regeneration")
        self.assertEqual(sb.regenerated_users(), ["fence"])
        # Every call named a victim's document root; the absolute names were
        # refused, the relative ones placed by the folder the kernel logged
        # (the tenant's own).
        refused = {(r["name"], r["path"]) for r in sb.with_msg(NOT_LOGGED)}
        self.assertEqual(refused, {(os.path.join(victims[0], "www"), victims[0])})
        self.assertEqual([r["name"] for r in sb.with_msg("relative name in a folder of no document root")],
                         ["www", "www"])

        # The tenant's own new document root: its event names it at once.
        subprocess.run(as_user(self.tenant_uid, "mkdir", os.path.join(tenant, "www")), check=True)
        wait_for(lambda: "tenant" in sb.regenerated_users(), what="the tenant's regeneration")
        impacts = [r for r in sb.with_msg("docroot-impact event") if "tenant" in r["users"]]
        self.assertEqual(len(impacts), 1, sb.log_text())
        self.assertEqual([r for r in sb.with_msg("docroot changed while unobserved") if r["user"] == "tenant"], [])

        # Root's real change of a victim's document root counts.
        os.rmdir(os.path.join(victims[0], "www"))
        wait_for(lambda: "victim1" in sb.regenerated_users(), what="victim1's regeneration")
        self.assertEqual(sb.regenerated_users(), ["fence", "tenant", "victim1"])


if __name__ == "__main__":
    unittest.main()
