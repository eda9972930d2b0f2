"""Only the daemon's own rule and watch count, on the directories as they are
now, and a stop at any moment takes them out and exits 0."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from daemon_harness import HANG, SandboxTest, auditctl, wait_for, CONFIG_KEY, STANDIN_BIN
import daemon_harness

def own_rule_listed(sb):
    listed = auditctl("-l", "-k", sb.key).stdout.splitlines()
    return all(line in listed for line in daemon_harness.rule_lines(sb.base, sb.key))


class RuleKeepingTest(SandboxTest):
    def foreign_rule(self, directory, key):
        os.makedirs(directory, exist_ok=True)
        for args in daemon_harness.rule_args("-a", directory, key):
            self.assertEqual(auditctl(*args).returncode, 0)
        self.addCleanup(daemon_harness.delete_rule, directory, key)

    def with_docroot(self, sb, user="web1"):
        os.makedirs(sb.path(user), exist_ok=True)
        www = sb.path(user, "public_html")
        sb.set_docroots(user, [www])
        return www

    def stop_cleanly(self, sb):
        self.assertEqual(sb.stop(), 0)
        self.assertFalse(own_rule_listed(sb))
        self.assertFalse(sb.watch_listed())
        self.assertEqual(sb.with_msg("failed to remove audit rule"), [])
        self.assertEqual(sb.with_msg("failed to remove docroots watch rule"), [])

    def test_rules_under_a_longer_key_or_for_another_directory_are_not_ours(self):
        sb = self.sandbox()
        www = self.with_docroot(sb)
        self.foreign_rule(os.path.join(sb.root, "other"), sb.key + "extra")
        self.foreign_rule(os.path.join(sb.root, "old-base"), sb.key)
        sb.start()
        self.assertTrue(own_rule_listed(sb))
        os.mkdir(www)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration")
        self.stop_cleanly(sb)
        listing = auditctl("-l", "-k", sb.key).stdout
        self.assertIn(f"dir={sb.root}/other ", listing)
        self.assertIn(f"dir={sb.root}/old-base ", listing)

    def test_a_base_directory_moved_away_and_made_again_is_watched(self):
        sb = self.sandbox()
        www = self.with_docroot(sb)
        sb.start("-log-level", "debug")
        self.addCleanup(shutil.rmtree, sb.base + ".old", True)
        os.rename(sb.base, sb.base + ".old")
        os.mkdir(sb.base)
        os.mkdir(sb.path("web1"))
        replaced = wait_for(lambda: sb.with_msg("base directory was replaced; audit rule put on the new one"),
                            what="rule put on the new base directory")
        self.assertEqual(replaced[0]["level"], "WARN")
        os.mkdir(www)

        # The move of the base directory regenerates web1 too, and its
        # trailing run may come at any time: what counts is a run after the
        # new document root's own event.
        def regenerated_after_the_event():
            records = [dict(r) for r in sb.records()]
            seen = next((i for i, r in enumerate(records)
                         if r.get("msg") == "path matched user" and r.get("path") == www), None)
            return seen is not None and any(r.get("msg") == "regenerated domain isolation" and r.get("user") == "web1"
                                            for r in records[seen:])
        wait_for(regenerated_after_the_event, what="regeneration in the new base directory")
        self.stop_cleanly(sb)

    def test_the_users_folder_deleted_and_made_again_is_watched_again(self):
        sb = self.sandbox()
        self.with_docroot(sb)
        sb.start()
        config = os.path.join(sb.users_root, "web1", "docroots")
        shutil.rmtree(sb.users_root)
        # A fixed wait on purpose: a few of the keeper's looks for the missing
        # folder, in which no watch may be added.
        time.sleep(1.5)
        self.assertEqual(sb.with_msg("docroots watch rule was removed; added it again"), [])
        self.with_docroot(sb)
        wait_for(lambda: sb.with_msg("docroots watch rule was removed; added it again"),
                 what="watch back on the new folder")

        reloads = len(sb.with_msg("docroots reload"))
        with open(config, "r+") as f:  # written in place, as editors that keep the inode do
            f.write(f.read())
        wait_for(lambda: len(sb.with_msg("docroots reload")) > reloads, what="reload after an in-place write")
        self.stop_cleanly(sb)

    def gate(self, sb):
        """A file whose absence holds a step of the control tool; opened at
        the end of the test however it ends."""
        path = os.path.join(sb.root, "gate")
        self.addCleanup(lambda: open(path, "w").close())
        return path

    def test_a_stop_during_a_long_regeneration_removes_the_rules_at_once(self):
        sb = self.sandbox()
        www = self.with_docroot(sb)
        gate = self.gate(sb)
        real = os.path.join(STANDIN_BIN, "penboxctl") if STANDIN_BIN else shutil.which("penboxctl")
        # A regeneration is recorded, then lasts until the gate opens.
        sb.fake_program("penboxctl", f'#!/bin/sh\n"{real}" "$@" || exit\n'
                                     f'[ "$1" = --site-isolation-regenerate ] || exit 0\n'
                                     f'while [ ! -e "{gate}" ]; do sleep 0.05; done\n')
        sb.start()
        os.mkdir(www)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration under way")
        sb.proc.send_signal(signal.SIGTERM)
        wait_for(lambda: not own_rule_listed(sb) and not sb.watch_listed(),
                 what="rule and watch removed while the regeneration runs")
        self.assertIsNone(sb.proc.poll(), "the run under way is left to finish")
        open(gate, "w").close()
        self.assertEqual(sb.proc.wait(HANG), 0)
        self.assertEqual(sb.messages().count("removed audit rule"), 1)
        self.stop_cleanly(sb)

    def test_a_stop_during_the_first_listing_removes_the_rules(self):
        sb = self.sandbox()
        self.with_docroot(sb)
        gate = self.gate(sb)
        real = os.path.join(STANDIN_BIN, "penboxctl") if STANDIN_BIN else shutil.which("penboxctl")
        # The listing lasts until the gate opens, which is after the stop.
        sb.fake_program("penboxctl", f'#!/bin/sh\nif [ "$1" = --site-isolation-list-docroots ]; then\n'
                                     f'  while [ ! -e "{gate}" ]; do sleep 0.05; done\nfi\n'
                                     f'exec "{real}" "$@"\n')
        sb.start(wait_loaded=False)
        wait_for(lambda: sb.with_msg("added docroots watch rule") and sb.catches(signal.SIGTERM),
                 what="rule and watch added, signals routed")
        self.assertTrue(own_rule_listed(sb))
        sb.proc.send_signal(signal.SIGTERM)
        try:
            self.assertEqual(sb.proc.wait(HANG), 0)
        except subprocess.TimeoutExpired:
            self.fail("the stop waited for the listing")
        self.assertEqual(sb.with_msg("docroots loaded"), [])
        self.stop_cleanly(sb)

if __name__ == "__main__":
    unittest.main()
