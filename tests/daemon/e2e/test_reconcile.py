"""Changes made while the daemon could not see end in exactly their owners'
regenerations: across a stop, a deleted rule, and a restart of the audit
daemon as its log shows it."""

import os
import shutil
import struct
import subprocess
import unittest

from daemon_harness import SandboxTest, auditctl, wait_for
import daemon_harness

CHANGED = "docroot changed while unobserved"


class ReconcileTest(SandboxTest):
    def hosting(self, *users):
        """A sandbox whose users each have one docroot; those listed with a
        trailing "+" have it made already."""
        sb = self.sandbox()
        for entry in users:
            user = entry.rstrip("+")
            os.makedirs(sb.path(user))
            if entry.endswith("+"):
                os.makedirs(sb.path(user, "www"))
            sb.set_docroots(user, [sb.path(user, "www")])
        return sb

    def start_and_wait_for_scan(self, sb, *extra, scans=1):
        sb.start(*extra)
        wait_for(lambda: len(sb.with_msg("docroots scan")) >= scans, what="a scan")

    def test_changes_while_stopped_regenerate_exactly_their_owners(self):
        sb = self.hosting("made", "removed+", "renamed+", "calm+")
        self.start_and_wait_for_scan(sb)
        self.assertEqual(sb.stop(), 0)
        self.assertTrue(os.path.exists(sb.state), "written at the stop")

        os.mkdir(sb.path("made", "www"))
        os.rmdir(sb.path("removed", "www"))
        os.rename(sb.path("renamed", "www"), sb.path("renamed", "old"))
        os.mkdir(sb.path("renamed", "www"))
        self.start_and_wait_for_scan(sb, scans=2)
        wait_for(lambda: len(sb.regenerated_users()) >= 3, what="three regenerations")
        self.assertEqual(sorted(sb.regenerated_users()), ["made", "removed", "renamed"])
        self.assertEqual(sorted(r["user"] for r in sb.with_msg(CHANGED)), ["made", "removed", "renamed"])
        made = [r for r in sb.with_msg(CHANGED) if r["user"] == "made"][0]
        self.assertEqual((made["path"], made["before"]), (sb.path("made", "www"), "absent"))
        self.assertTrue(made["after"].startswith("inode "))
        self.assertEqual(sb.stop(), 0)

        # Nothing changed since: nobody.
        self.start_and_wait_for_scan(sb, scans=3)
        self.assertEqual(sb.with_msg("docroots scan")[-1]["changed"], "0")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(len(sb.regenerated_users()), 3)

    def test_an_observed_change_is_not_regenerated_again_after_a_restart(self):
        sb = self.hosting("web1")
        self.start_and_wait_for_scan(sb)
        os.mkdir(sb.path("web1", "www"))
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="the event's regeneration")
        self.assertEqual(sb.stop(), 0)
        self.start_and_wait_for_scan(sb, scans=2)
        self.assertEqual(sb.with_msg("docroots scan")[-1]["changed"], "0")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), ["web1"])

    def test_a_change_while_the_rule_was_deleted(self):
        sb = self.hosting("web1", "calm+")
        self.start_and_wait_for_scan(sb)
        self.assertEqual(daemon_harness.delete_rule(sb.base, sb.key), True)
        os.mkdir(sb.path("web1", "www"))
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after the rule came back")
        scan = wait_for(lambda: [r for r in sb.with_msg("docroots scan") if r["reason"] == "rule-restored"],
                        what="the scan of the restored rule")[0]
        self.assertEqual(scan["changed"], "1")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), ["web1"])

    def test_the_audit_daemon_starting_again_in_the_followed_log(self):
        sb = self.hosting("web1", "calm+")
        log = os.path.join(sb.root, "audit.log")
        with open(log, "w"):
            pass
        self.start_and_wait_for_scan(sb, "-auditlog", log)
        os.mkdir(sb.path("web1", "www"))  # no event reaches this log
        with open(log, "a") as f:
            f.write('type=DAEMON_START msg=audit(1766000000.000:1): op=start ver=3.0.9 format=enriched '
                    'kernel=6.1.0 auid=4294967295 pid=1 uid=0 ses=4294967295 res=success\n')
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after the audit daemon's start")
        self.assertEqual(sb.with_msg("docroots scan")[-1]["reason"], "auditd-restarted")
        self.assertEqual(sb.stop(), 0)

    def test_a_corrupt_state_file_is_a_baseline_and_events_still_flow(self):
        sb = self.hosting("web1", "calm+")
        os.makedirs(os.path.dirname(sb.state))
        with open(sb.state, "wb") as f:
            f.write(b"PBXDRID\n" + b"\x00" * 50)
        self.start_and_wait_for_scan(sb)
        warned = sb.with_msg("docroots state file unusable; taking a baseline, nobody regenerated")
        self.assertEqual((warned[0]["level"], warned[0]["file"]), ("WARN", sb.state))
        self.assertEqual(sb.regenerated_users(), [])
        os.mkdir(sb.path("web1", "www"))
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="the event's regeneration")
        self.assertEqual(sb.stop(), 0)
        with open(sb.state, "rb") as f:
            self.assertEqual(f.read(8), b"PBXDRID\n", "rewritten")



def fnv1a(data, h=14695981039346656037):
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def write_format_one_state(path, identities):
    """A state file in the previous format (FNV-1a hashes of the path texts,
    no birth times): {path: (device, inode)}."""
    records = sorted((fnv1a(p.encode()), dev, ino) for p, (dev, ino) in identities.items())
    body = b"".join(struct.pack("=QQQ", *r) for r in records)
    count = struct.pack("=Q", len(records))
    checksum = fnv1a(body, fnv1a(count))
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"PBXDRID\n" + struct.pack("=II", 1, 0) + count + struct.pack("=Q", checksum) + body)
    os.chmod(path, 0o600)


class ReplacedAndRenumberedTest(SandboxTest):
    def hosting(self, *users):
        sb = self.sandbox()
        for user in users:
            os.makedirs(sb.path(user, "www"))
            sb.set_docroots(user, [sb.path(user, "www")])
        return sb

    def start_and_wait_for_scan(self, sb, scans):
        sb.start()
        wait_for(lambda: len(sb.with_msg("docroots scan")) >= scans, what="a scan")

    def test_a_docroot_replaced_under_its_old_inode_number_while_stopped(self):
        sb = self.hosting("web1", "calm")
        www = sb.path("web1", "www")
        first = os.lstat(www)
        self.start_and_wait_for_scan(sb, scans=1)
        self.assertEqual(sb.stop(), 0)
        # ext4 hands out a freed inode number again soon; try until it does.
        for _ in range(2000):
            os.rmdir(www)
            os.mkdir(www)
            if os.lstat(www).st_ino == first.st_ino:
                break
        else:
            self.skipTest("the file system gave no inode number twice")
        self.start_and_wait_for_scan(sb, scans=2)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="the replaced root's regeneration")
        changed = sb.with_msg(CHANGED)
        self.assertEqual([(r["user"], r["path"]) for r in changed], [("web1", www)])
        self.assertEqual(changed[0]["before"].split(" born")[0], changed[0]["after"].split(" born")[0],
                         "the same inode and device; only the birth time tells them apart")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), ["web1"])

    def test_a_renumbered_device_regenerates_nobody(self):
        sb = self.hosting("web1", "web2", "web3")
        os.rmdir(sb.path("web3", "www"))
        # What the last stop stored, under a device number the file system
        # no longer has, as after a reboot that numbered devices anew.
        identities = {}
        for user in ("web1", "web2", "web3"):
            for p in (sb.path(user), sb.path(user, "www")):
                identities[p] = (0xFA07, os.lstat(p).st_ino) if os.path.exists(p) else (0, 0)
        write_format_one_state(sb.state, identities)
        self.start_and_wait_for_scan(sb, scans=1)
        self.assertEqual(sb.with_msg("docroots scan")[-1]["changed"], "0")
        renumbered = sb.with_msg("docroots device renumbered; identities updated, nobody regenerated")
        self.assertEqual(len(renumbered), 1)
        self.assertEqual((renumbered[0]["level"], renumbered[0]["paths"]), ("WARN", "5"))
        os.mkdir(sb.path("web3", "www"))
        wait_for(lambda: sb.regenerated_users() == ["web3"], what="an event still regenerating")
        self.assertEqual(sb.stop(), 0)
        with open(sb.state, "rb") as f:
            self.assertEqual(struct.unpack("=8sI", f.read(12)), (b"PBXDRID\n", 2), "rewritten in the new format")
        self.start_and_wait_for_scan(sb, scans=2)
        self.assertEqual(sb.with_msg("docroots scan")[-1]["changed"], "0")
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), ["web3"])


    def test_a_state_file_a_tenant_could_write_is_not_trusted(self):
        # A careless -state in a folder everyone may write: a tenant plants a
        # state file claiming that the victims' document roots were other
        # entries, which would regenerate both at start.
        sb = self.hosting("victim1", "victim2")
        folder = os.path.dirname(sb.state)
        os.makedirs(folder)
        os.chmod(folder, 0o1777)
        tenant = daemon_harness.unprivileged_id()
        forged = {}
        for user in ("victim1", "victim2"):
            forged[sb.path(user)] = (os.lstat(sb.path(user)).st_dev, os.lstat(sb.path(user)).st_ino)
            forged[sb.path(user, "www")] = (os.lstat(sb.path(user)).st_dev, 1)
        staged = os.path.join(sb.root, "forged")
        write_format_one_state(staged, forged)
        os.chmod(os.path.dirname(staged), 0o755)
        os.chmod(staged, 0o644)
        self.assertEqual(subprocess.run(daemon_harness.as_user(tenant, "cp", staged, sb.state)).returncode, 0)
        with open(sb.state, "rb") as f:
            planted = f.read()

        self.start_and_wait_for_scan(sb, scans=1)
        warned = sb.with_msg("docroots state file unusable; taking a baseline, nobody regenerated")
        self.assertEqual(len(warned), 1)
        self.assertIn("is writable by group or others (mode 1777)", warned[0]["error"])
        failed = wait_for(lambda: sb.with_msg("failed to write docroots state; the file there is left as it was"),
                          what="the refused write")
        self.assertIn("nothing written", failed[0]["error"])
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), [])
        with open(sb.state, "rb") as f:
            self.assertEqual(f.read(), planted, "nothing written into a folder others can write")

        # In a folder of root's alone, a file the tenant owns is not read
        # either, and the daemon's own replaces it.
        os.chmod(folder, 0o700)
        self.start_and_wait_for_scan(sb, scans=2)
        warned = sb.with_msg("docroots state file unusable; taking a baseline, nobody regenerated")
        self.assertEqual(len(warned), 2)
        self.assertIn(f"owned by uid {tenant}", warned[1]["error"])
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.regenerated_users(), [])
        self.assertEqual(os.stat(sb.state).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
