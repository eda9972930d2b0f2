"""Tenants that try to stall the daemon or aim it at another user, end to end
with real unprivileged users on the real audit subsystem. What the attacks
cost and how long a bystander waits are figures of
bench/daemon/bench_attacks.py."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest

from daemon_harness import HANG, SandboxTest, as_user, unprivileged_id, wait_for

FALLBACK = "mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)"

# The tenant's side of an attack, run in its home as the tenant: make the
# names, then make and remove a directory through them for `seconds` or until
# the file `stop` exists; prints the calls made and the CPU time they cost
# the tenant (user and system).
ATTACK = r"""
import json, os, resource, sys, time
kind, seconds = sys.argv[1], float(sys.argv[2])
stop = sys.argv[3] if len(sys.argv) > 3 else ""
hop = "d/../" * 800  # 4000 bytes, as long as one link's body can be
os.mkdir("d")
if kind == "links":
    # 30 links, each walking d/.. 800 times into the one before: well within
    # the 40 that the kernel follows for one name.
    os.symlink(hop + "d", "s0")
    for i in range(1, 30):
        os.symlink(hop + f"s{i - 1}", f"s{i}")
    name = "s29/../x{}"
elif kind == "dotdots":
    name = hop + "x{}"
elif kind == "descriptors":
    # Names relative to a descriptor of a folder of its home that holds no
    # document root (as archive tools make them), working in its home.
    fd = os.open("d", os.O_RDONLY | os.O_DIRECTORY)
else:
    # As many '..' as the daemon walks: the walk is the daemon's to pay.
    os.mkdir("d/d")
    name = "d/d/../../" * 8 + "x{}"
before = resource.getrusage(resource.RUSAGE_SELF)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end and not (stop and os.path.exists(stop)):
    if kind == "descriptors":
        os.mkdir(f"x{n}", dir_fd=fd)
        os.rename(f"x{n}", f"y{n}", src_dir_fd=fd, dst_dir_fd=fd)
        os.rmdir(f"y{n}", dir_fd=fd)
        n += 3
        continue
    os.mkdir(name.format(n))
    os.rmdir(f"x{n}")
    n += 1
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
print(json.dumps({"calls": n, "cpu": cpu}))
"""
ATTACK_KINDS = ("links", "dotdots", "walked", "descriptors")


def audit_log_path():
    with open("/etc/audit/auditd.conf") as f:
        for line in f:
            key, _, value = line.partition("=")
            if key.strip() == "log_file":
                return value.strip()
    return "/var/log/audit/audit.log"


class LineWatch:
    """Notes when a line holding `needle` is first written to the audit log,
    across rotation."""

    def __init__(self, needle):
        self.needle = needle.encode()
        self.seen_at = None
        self.done = threading.Event()
        self.path = audit_log_path()
        self.file = open(self.path, "rb")
        self.file.seek(0, os.SEEK_END)
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.thread.start()

    def follow(self):
        keep = b""  # the end of what was read, in case the needle spans two reads
        while not self.done.is_set():
            chunk = self.file.read(1 << 20)
            if chunk:
                if self.needle in keep + chunk:
                    self.seen_at = time.time()
                    return
                keep = (keep + chunk)[-len(self.needle):]
                continue
            try:
                rotated = os.stat(self.path).st_ino != os.fstat(self.file.fileno()).st_ino
            except FileNotFoundError:
                rotated = False
            if rotated:
                self.file.close()
                self.file, keep = open(self.path, "rb"), b""
            else:
                time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.thread.join(HANG)
        self.file.close()


class TenantAttackTest(SandboxTest):
    def setUp(self):
        self.sb = self.sandbox()
        os.chmod(self.sb.root, 0o711)  # the users must reach their homes
        self.uids = {}

    def home(self, user, docroot, uid=None, mode=0o755):
        """A home with its document root, owned by `uid` (root when none)."""
        home = self.sb.path(user)
        os.makedirs(os.path.join(home, docroot))
        self.sb.set_docroots(user, [os.path.join(home, docroot)])
        if uid is not None:
            for path in (home, os.path.join(home, docroot)):
                os.chown(path, uid, uid)
        os.chmod(home, mode)
        return home

    def hosting(self):
        """The tenant, a victim whose home is 0711 with a world-readable
        document root, and "fence", whose document root root removes to
        know that every earlier event was handled."""
        self.tenant_uid = unprivileged_id()
        self.victim_uid = self.tenant_uid + 1
        self.home("tenant", "site", self.tenant_uid)
        self.home("victim", "public_html", self.victim_uid, mode=0o711)
        self.home("fence", "www")

    def as_tenant(self, *argv, cwd=None):
        run = subprocess.run(as_user(self.tenant_uid, *argv), cwd=cwd or self.sb.path("tenant"),
                             capture_output=True, text=True)
        if run.returncode != 0:
            self.fail(f"the tenant's script failed (status {run.returncode}): {run.stderr}")
        return run.stdout

    def python_as_tenant(self, script, *args, cwd=None):
        return self.as_tenant(sys.executable, "-c", script, *args, cwd=cwd)

    def fence(self):
        """Waits until every event before this call was handled: its own
        event, not its regeneration, which a scan that finds the removal
        first may bring before the events ahead of it are handled."""
        os.rmdir(self.sb.path("fence", "www"))
        wait_for(lambda: any(r["users"] == "[fence]" for r in self.sb.with_msg("docroot-impact event")),
                 what="the fence event")
        wait_for(lambda: "fence" in self.sb.regenerated_users(), what="the fence's regeneration")

    def during_attack(self, kind):
        """A bystander's new document root, made while the tenant's attack
        runs: once the attack's first event is in the audit log, and the
        attack goes on until the bystander was regenerated."""
        self.hosting()
        os.makedirs(self.sb.path("bystander"))
        self.sb.set_docroots("bystander", [self.sb.path("bystander", "www")])
        sb = self.sb
        sb.start()

        attacking = LineWatch(f'key="{sb.key}"')
        self.addCleanup(attacking.stop)
        stop = os.path.join(sb.root, "stop-attack")
        attack = subprocess.Popen(as_user(self.tenant_uid, sys.executable, "-c", ATTACK, kind, "inf", stop),
                                  cwd=sb.path("tenant"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(attack.kill)
        wait_for(lambda: attacking.seen_at or attack.poll() is not None, what="the attack's first audit event")
        if attack.poll() is None:
            os.mkdir(sb.path("bystander", "www"))
            wait_for(lambda: "bystander" in sb.regenerated_users(), what="the bystander's regeneration")
        open(stop, "w").close()
        out, err = attack.communicate(timeout=HANG)
        if attack.returncode != 0:
            self.fail(f"the tenant's attack script failed (status {attack.returncode}): {err}")
        self.assertGreater(json.loads(out)["calls"], 0)
        self.fence()
        self.assertEqual(sorted(set(sb.regenerated_users())), ["bystander", "fence"])

    def test_a_bystander_is_regenerated_during_a_chain_of_links(self):
        self.during_attack("links")

    def test_a_bystander_is_regenerated_during_names_with_many_dot_dots(self):
        self.during_attack("dotdots")

    def test_a_bystander_is_regenerated_during_walked_names(self):
        self.during_attack("walked")

    def test_a_bystander_is_regenerated_during_names_through_descriptors(self):
        # Placed by their folder, the calls name nobody: not even the
        # tenant, who owns the working directory.
        self.during_attack("descriptors")

    def test_a_tenant_cannot_aim_the_fallback_at_another_user(self):
        self.hosting()
        sb = self.sb
        os.mkdir(sb.path("tenant", "a"))
        os.chown(sb.path("tenant", "a"), self.tenant_uid, self.tenant_uid)
        sb.start("-log-level", "debug")
        home = sb.path("tenant")
        # A '..' name that is gone when the daemon checks it, from the
        # victim's document root.
        self.python_as_tenant("import os, sys\nos.mkdir(sys.argv[1] + '/a/../x2')\nos.rmdir(sys.argv[1] + '/x2')\n",
                              home, cwd=sb.path("victim", "public_html"))
        # A name relative to the tenant's own home, from the victim's home.
        self.python_as_tenant("import os, sys\nfd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                              "os.mkdir('x1', dir_fd=fd)\n", home, cwd=sb.path("victim"))
        self.assertTrue(os.path.isdir(os.path.join(home, "x1")))
        self.fence()
        self.assertEqual(sb.regenerated_users(), ["fence"])
        self.assertEqual([r["name"] for r in sb.with_msg(FALLBACK)], [])

    def test_a_tenants_own_descriptor_call_still_regenerates_it(self):
        self.hosting()
        sb = self.sb
        home = sb.path("tenant")
        os.rmdir(os.path.join(home, "site"))
        sb.start()
        self.python_as_tenant("import os, sys\nfd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                              "os.mkdir('site', dir_fd=fd)\n", home)
        wait_for(lambda: sb.regenerated_users() == ["tenant"], what="the tenant's regeneration")
        self.fence()
        self.assertEqual(sb.regenerated_users(), ["tenant", "fence"])


if __name__ == "__main__":
    unittest.main()
