"""The daemon's figures as a fleet sees them: Debian's node_exporter,
started on a loopback port with its textfile collector pointed at the
daemon's metrics folder, is scraped over HTTP while events, regenerations, a
failed run and a deleted rule happen; Prometheus's promtool checks the file."""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest
import urllib.request

from daemon_harness import STANDIN_BIN, SandboxTest, auditctl, wait_for
import daemon_harness

EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
PROMTOOL = shutil.which("promtool")
# The daemon writes its figures this often; a wait for a change allows a few
# besides what only a hang reaches.
METRICS_INTERVAL = 15
CHANGE_WITHIN = 4 * METRICS_INTERVAL + daemon_harness.HANG

SAMPLE = re.compile(r'^(penbox_docroots_[a-z_]+(?:\{[^}]*\})?) (\S+)$')


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(EXPORTER and PROMTOOL, "needs Debian's prometheus-node-exporter and prometheus (promtool)")
class MetricsTest(SandboxTest):
    def exporter(self, textfile_dir):
        port = free_port()
        proc = subprocess.Popen(
            [EXPORTER, f"--web.listen-address=127.0.0.1:{port}", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={textfile_dir}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
            proc.stderr.close()
        self.addCleanup(stop)
        url = f"http://127.0.0.1:{port}/metrics"

        def scrape():
            try:
                with urllib.request.urlopen(url, timeout=5) as reply:
                    text = reply.read().decode()
            except OSError:
                self.assertIsNone(proc.poll(), "node_exporter ended")
                return None
            return {m[1]: float(m[2]) for m in map(SAMPLE.match, text.splitlines()) if m}
        wait_for(lambda: scrape() is not None, what="node_exporter answering")
        return scrape

    def test_node_exporter_shows_the_daemon_figures_moving(self):
        sb = self.sandbox()
        for user in ("web1", "web2"):
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        # web2's runs fail; web1's succeed.
        real = os.path.join(STANDIN_BIN, "penboxctl")
        sb.fake_program("penboxctl", "#!/bin/sh\n"
                        f"[ \"$2\" = web2 ] && export PENBOXCTL_REGEN_FAIL=1\nexec '{real}' \"$@\"\n")
        textfile_dir = os.path.join(sb.root, "node-exporter")
        os.makedirs(textfile_dir)
        metrics_file = os.path.join(textfile_dir, "penbox-docroots-monitoring.prom")
        scrape = self.exporter(textfile_dir)
        before_start = int(time.time())
        sb.start("-metrics-file", metrics_file)

        first = wait_for(lambda: (s := scrape()) and "penbox_docroots_users" in s and s, timeout=CHANGE_WITHIN,
                         what="the daemon's figures in a scrape")
        self.assertEqual(first["penbox_docroots_users"], 2)
        self.assertEqual(first["penbox_docroots_document_roots"], 2)
        self.assertEqual(first['penbox_docroots_regenerations_total{outcome="succeeded"}'], 0)
        self.assertEqual(first['penbox_docroots_regenerations_total{outcome="failed"}'], 0)
        self.assertEqual(first['penbox_docroots_blind_windows_total{kind="rule-restored"}'], 0)
        self.assertEqual(first['penbox_docroots_blind{cause="rule_missing"}'], 0)
        # Stamps of this daemon's own start and load, whole seconds of the
        # wall clock: inside the test's span, whatever the load.
        self.assertTrue(before_start <= first["penbox_docroots_start_time_seconds"] <= time.time(), first)
        self.assertTrue(any(k.startswith("penbox_docroots_build_info{version=") for k in first), first)
        # Nothing of a user or a path becomes a label.
        self.assertFalse([k for k in first if "web1" in k or sb.root in k])

        os.mkdir(sb.path("web1", "www"))
        os.mkdir(sb.path("web2", "www"))
        self.assertEqual(daemon_harness.delete_rule(sb.base, sb.key), True)

        def moved():
            s = scrape()
            return s and s['penbox_docroots_regenerations_total{outcome="succeeded"}'] >= 1 and \
                s['penbox_docroots_regenerations_total{outcome="failed"}'] >= 1 and \
                s['penbox_docroots_blind_windows_total{kind="rule-restored"}'] >= 1 and \
                s['penbox_docroots_scans_total{reason="rule-restored"}'] >= 1 and \
                s["penbox_docroots_events_handled_total"] >= 2 and s
        after = wait_for(moved, timeout=CHANGE_WITHIN, interval=1,
                         what=f"events, runs and the rule's return in a scrape; last: {scrape()}")
        self.assertTrue(before_start <= first["penbox_docroots_last_reload_timestamp_seconds"]
                        <= after["penbox_docroots_last_reload_timestamp_seconds"] <= time.time(), after)
        self.assertGreaterEqual(after["penbox_docroots_last_audit_line_age_seconds"], 0)

        checked = subprocess.run([PROMTOOL, "check", "metrics"], stdin=open(metrics_file), capture_output=True,
                                 text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(textfile_dir)), ["penbox-docroots-monitoring.prom"],
                         "a temporary file stayed")
        self.assertEqual(os.stat(metrics_file).st_mode & 0o7777, 0o644)

        self.assertEqual(sb.stop(), 0)


if __name__ == "__main__":
    unittest.main()
