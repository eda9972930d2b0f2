"""The daemon's rule and watch deleted behind its back come back."""

import os
import unittest

from daemon_harness import SandboxTest, auditctl, wait_for, CONFIG_KEY
import daemon_harness

class RuleLossTest(SandboxTest):
    def delete_rule_and_watch(self, sb):
        """Deletes both by their exact text, as a reload of the audit rules does."""
        self.assertEqual(daemon_harness.delete_rule(sb.base, sb.key), True)
        self.assertEqual(auditctl("-W", sb.users_root, "-p", "wa", "-k", CONFIG_KEY).returncode, 0)
        self.assertEqual(sb.rule_listing(), "")
        self.assertFalse(sb.watch_listed())

    def test_deleted_rule_and_watch_are_added_back_and_events_flow_again(self):
        sb = self.sandbox()
        www = sb.path("web1", "public_html")
        os.makedirs(sb.path("web1"))
        sb.set_docroots("web1", [www])
        sb.start()
        listing = sb.rule_listing()

        self.delete_rule_and_watch(sb)
        wait_for(lambda: sb.rule_listing() and sb.watch_listed(), what="rule and watch listed again")
        self.assertEqual(sb.rule_listing(), listing)
        rule = wait_for(lambda: sb.with_msg("audit rule was removed; added it again"), what="warn record")[0]
        self.assertEqual((rule["level"], rule["basedir"], rule["rule_key"]), ("WARN", sb.base, sb.key))
        watch = wait_for(lambda: sb.with_msg("docroots watch rule was removed; added it again"),
                         what="warn record")[0]
        self.assertEqual((watch["level"], watch["path"], watch["rule_key"]), ("WARN", sb.users_root, CONFIG_KEY))

        os.mkdir(www)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after the rule came back")

        self.assertEqual(sb.stop(), 0)
        # A regeneration still under way may finish after the removal.
        stop = sb.messages()[sb.messages().index("received signal, shutting down"):]
        self.assertEqual([m for m in stop if m.startswith("remove")], ["removed audit rule", "removed docroots watch rule"])
        self.assertEqual(sb.rule_listing(), "")
        self.assertFalse(sb.watch_listed())

    def test_a_second_instance_is_not_left_blind_when_the_first_stops(self):
        first = self.sandbox()
        www = first.path("web1", "public_html")
        os.makedirs(first.path("web1"))
        first.set_docroots("web1", [www])
        first.start()
        second = self.sandbox()
        second.key, second.base, second.users_root = first.key, first.base, first.users_root
        second.record = first.record + ".2"
        second.log = first.log + ".2"
        second.start()
        self.assertEqual(len(second.with_msg("failed to add docroots watch rule")), 1)

        self.assertEqual(first.stop(), 0)
        wait_for(lambda: second.rule_listing() and second.watch_listed(), what="second instance's rule and watch")
        os.mkdir(www)
        wait_for(lambda: second.regenerated_users() == ["web1"], what="regeneration by the second instance")
        self.assertEqual(second.stop(), 0)
        self.assertEqual(second.rule_listing(), "")
        self.assertFalse(second.watch_listed())


if __name__ == "__main__":
    unittest.main()
