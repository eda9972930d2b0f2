"""Regeneration runs on the real audit subsystem: no user waits for another's
run, a burst is one run and one trailing run, a run past its time-out ends
with everything it started, nothing is dropped under a task limit, and a
stop leaves what was not run to the next start."""

import os
import secrets
import shutil
import signal
import time
import unittest

from daemon_harness import SandboxTest, wait_for
import daemon_harness

PIDS_CGROUP = "/sys/fs/cgroup/pids"


# A control tool in front of the stand-in: per user, a run can be held open
# (with a helper in its process group), made deaf to SIGTERM, slowed down or
# made to fail, by files in CTL. Every run writes "start" and "end" lines with a stamp.
TOOL = """#!/bin/sh
if [ "$1" = --site-isolation-regenerate ] && [ "$#" = 2 ]; then
  u=$2
  echo "$(date +%s.%N) start $u" >> "{ctl}/runs"
  [ -f "{ctl}/stubborn-$u" ] && trap '' TERM
  if [ -f "{ctl}/hang-$u" ]; then
    sleep 600 & echo $! > "{ctl}/helper-$u"
    while [ -f "{ctl}/hang-$u" ]; do sleep 0.05; done
  fi
  [ -f "{ctl}/delay-$u" ] && sleep "$(cat "{ctl}/delay-$u")"
  if [ -f "{ctl}/fail-$u" ]; then
    echo "$(date +%s.%N) end $u" >> "{ctl}/runs"
    echo "failing on purpose" >&2
    exit 1
  fi
  "{standin}/penboxctl" "$@"
  status=$?
  echo "$(date +%s.%N) end $u" >> "{ctl}/runs"
  exit $status
fi
exec "{standin}/penboxctl" "$@"
"""


class Tool:
    def __init__(self, sb):
        self.ctl = os.path.join(sb.root, "ctl")
        os.makedirs(self.ctl)
        sb.fake_program("penboxctl", TOOL.format(ctl=self.ctl, standin=daemon_harness.STANDIN_BIN))

    def set(self, what, user, value="1"):
        with open(os.path.join(self.ctl, f"{what}-{user}"), "w") as f:
            f.write(value)

    def clear(self, what, user):
        try:
            os.remove(os.path.join(self.ctl, f"{what}-{user}"))
        except FileNotFoundError:
            pass

    def runs(self):
        """(stamp, "start" or "end", user) in the order written."""
        try:
            with open(os.path.join(self.ctl, "runs")) as f:
                return [(float(t), what, user) for t, what, user in (l.split() for l in f.read().splitlines())]
        except FileNotFoundError:
            return []

    def starts(self, user=None):
        return [t for t, what, u in self.runs() if what == "start" and (user is None or u == user)]

    def ends(self, user=None):
        return [t for t, what, u in self.runs() if what == "end" and (user is None or u == user)]

    def started_users(self):
        return [u for _, what, u in self.runs() if what == "start"]

    def overlapping(self):
        """Users with two runs under way at once."""
        running, both = set(), set()
        for _, what, user in self.runs():
            if what == "start":
                if user in running:
                    both.add(user)
                running.add(user)
            else:
                running.discard(user)
        return both

    def helper(self, user):
        with open(os.path.join(self.ctl, f"helper-{user}")) as f:
            return int(f.read())


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class SchedulerTest(SandboxTest):
    def hosting(self, *users, parent=None):
        """A sandbox whose users each have one docroot, not yet made, under
        `parent` (a folder of the base directory) when given."""
        sb = self.sandbox()
        tool = Tool(sb)
        for user in users:
            home = sb.path(parent, user) if parent else sb.path(user)
            os.makedirs(home)
            sb.set_docroots(user, [os.path.join(home, "www")])
        return sb, tool

    def start(self, sb, *extra):
        sb.start(*extra)
        wait_for(lambda: sb.with_msg("docroots scan"), what="the start scan")

    def test_a_bystander_is_regenerated_while_another_run_hangs(self):
        sb, tool = self.hosting("hung", "bystander")
        tool.set("hang", "hung")
        self.addCleanup(tool.clear, "hang", "hung")
        self.start(sb)
        os.mkdir(sb.path("hung", "www"))
        wait_for(lambda: tool.starts("hung"), what="the hanging run")
        os.mkdir(sb.path("bystander", "www"))
        wait_for(lambda: tool.ends("bystander"), what="the bystander's run")
        self.assertEqual(tool.ends("hung"), [], "the hanging run is still under way")
        tool.clear("hang", "hung")
        wait_for(lambda: tool.ends("hung"), what="the released run")
        self.assertEqual(sb.stop(), 0)

    def test_four_users_runs_start_together(self):
        users = ["w1", "w2", "w3", "w4"]
        sb, tool = self.hosting(*users)
        # Each run is held open until all four have started: they can only
        # all start if they run side by side, however slow the machine.
        for user in users:
            tool.set("hang", user)
            self.addCleanup(tool.clear, "hang", user)
        self.start(sb)
        for user in users:
            os.mkdir(sb.path(user, "www"))
        wait_for(lambda: len(tool.starts()) == 4, what="four runs under way at once")
        self.assertEqual(tool.ends(), [])
        for user in users:
            tool.clear("hang", user)
        wait_for(lambda: len(tool.ends()) == 4, what="four runs")
        self.assertEqual(sorted(tool.started_users()), users)
        self.assertEqual(sb.stop(), 0)

    def test_a_burst_is_one_run_and_one_trailing_run(self):
        sb, tool = self.hosting("bursty")
        self.start(sb)
        www = sb.path("bursty", "www")
        # The burst's first change starts a run, held until the rest is made:
        # however late the daemon reads them, they come during that run or
        # its cooldown. (A burst read before any worker took the user is
        # rightly one run.)
        tool.set("hang", "bursty")
        self.addCleanup(tool.clear, "hang", "bursty")
        os.mkdir(www)
        wait_for(lambda: tool.starts("bursty"), what="the burst's first run")
        os.rmdir(www)
        for _ in range(19):
            os.mkdir(www)
            os.rmdir(www)
        tool.clear("hang", "bursty")
        wait_for(lambda: len(tool.ends("bursty")) == 2, what="the run and the trailing run")
        # Nothing is pending any more: a sleep proves that no third run comes.
        time.sleep(2)
        self.assertEqual(len(tool.starts("bursty")), 2)
        self.assertEqual(tool.overlapping(), set())
        self.assertEqual(sb.stop(), 0)

    def test_a_run_past_the_time_out_ends_with_its_process_group(self):
        sb, tool = self.hosting("stuck")
        tool.set("hang", "stuck")
        self.addCleanup(tool.clear, "hang", "stuck")
        self.start(sb, "-regen-timeout", "1s")
        os.mkdir(sb.path("stuck", "www"))
        wait_for(lambda: os.path.exists(os.path.join(tool.ctl, "helper-stuck")), what="the run's helper")
        helper = tool.helper("stuck")
        failed = wait_for(lambda: sb.with_msg("regenerate failed"), what="the time-out")[0]
        self.assertEqual((failed["user"], failed["error"]), ("stuck", "timed out after 1s: signal: Terminated"))
        wait_for(lambda: not alive(helper), what="the helper's end")
        self.assertEqual(sb.stop(), 0)

    def test_check_fails_while_a_run_is_past_the_time_out(self):
        sb, tool = self.hosting("deaf")
        tool.set("hang", "deaf")
        tool.set("stubborn", "deaf")  # SIGKILL ends it, 5 s after the SIGTERM
        self.addCleanup(tool.clear, "hang", "deaf")

        def regenerations_line():
            out = sb.run("-check").stdout
            return [l for l in out.splitlines() if l.split(":")[0].split()[-1] == "regenerations"][0]

        # A daemon whose time-out no run reaches: a run under way is fine.
        self.start(sb, "-regen-timeout", "1h")
        self.assertTrue(regenerations_line().startswith("ok"), "nothing runs")
        os.mkdir(sb.path("deaf", "www"))
        wait_for(lambda: tool.starts("deaf"), what="the run")
        self.assertRegex(regenerations_line(), r"^ok +regenerations: 1 runs of the control tool under way; the oldest, "
                                               r"for deaf, for \d+s$")
        tool.clear("hang", "deaf")
        wait_for(lambda: tool.ends("deaf"), what="the released run")
        self.assertEqual(sb.stop(), 0)

        # The same daemon with a time-out of 1 s: the check fails once a run
        # is past it, whatever it said before.
        tool.set("hang", "deaf")
        self.start(sb, "-regen-timeout", "1s")
        os.rmdir(sb.path("deaf", "www"))
        line = wait_for(lambda: (l := regenerations_line()).startswith("FAIL") and l, what="the check's failure")
        self.assertIn("the run for deaf (pid ", line)
        self.assertIn("past the time-out of 1s", line)
        wait_for(lambda: sb.with_msg("regenerate failed"), what="the run's end")
        self.assertTrue(regenerations_line().startswith("ok"), "over once the run is gone")
        self.assertEqual(sb.stop(), 0)

    def test_a_coalesced_or_failed_run_then_a_stop_is_regenerated_at_the_next_start(self):
        sb, tool = self.hosting("coalesced", "failed", "calm")
        os.mkdir(sb.path("calm", "www"))
        tool.set("fail", "failed")
        self.start(sb, "-log-level", "debug")  # the coalescing record is a debug one
        os.mkdir(sb.path("coalesced", "www"))
        os.mkdir(sb.path("failed", "www"))
        wait_for(lambda: len(tool.ends()) == 2, what="the two runs")
        os.rmdir(sb.path("coalesced", "www"))  # within the cooldown: a trailing run
        wait_for(lambda: any(r.get("user") == "coalesced" for r in sb.with_msg("regeneration coalesced (cooldown)")),
                 what="the coalesced request")
        self.assertEqual(sb.stop(), 0)
        tool.clear("fail", "failed")
        before = len(tool.starts())
        self.start(sb)
        wait_for(lambda: len(tool.ends()) == before + 2, what="the owed runs")
        self.assertEqual(sorted(tool.started_users()[before:]), ["coalesced", "failed"])
        self.assertEqual(sb.stop(), 0)

    def test_a_failing_tool_is_retried_at_the_next_scan(self):
        sb, tool = self.hosting("flaky")
        tool.set("fail", "flaky")
        self.start(sb, "-rescan-interval", "3s")
        os.mkdir(sb.path("flaky", "www"))
        wait_for(lambda: sb.with_msg("regenerate failed"), what="the failed run")
        tool.clear("fail", "flaky")
        wait_for(lambda: sb.with_msg("regenerated domain isolation"), what="the retry")
        self.assertEqual(len(tool.starts("flaky")), 2, "one failure, one retry: no tight loop")
        self.assertTrue(sb.with_msg("retrying owed regenerations"))
        self.assertEqual(sb.stop(), 0)

    def test_slow_users_hold_up_only_themselves(self):
        slow = ["slow1", "slow2", "slow3", "slow4"]
        sb, tool = self.hosting(*slow, "bystander")
        # The slow runs are held open until the end: whatever the machine's
        # speed, they are still under way when the bystander's run starts.
        for user in slow + ["bystander"]:
            tool.set("hang", user)
            self.addCleanup(tool.clear, "hang", user)
        self.start(sb)
        for user in slow:
            os.mkdir(sb.path(user, "www"))
        wait_for(lambda: len(tool.starts()) == 4, what="four slow runs holding every worker")
        os.mkdir(sb.path("bystander", "www"))
        wait_for(lambda: tool.starts("bystander"), what="the bystander's run beside them")
        self.assertEqual(tool.ends(), [], "the four slow runs are still under way")

        def regenerations_line():
            out = sb.run("-check").stdout
            return [l for l in out.splitlines() if l.split(":")[0].split()[-1] == "regenerations"][0]

        self.assertIn("5 runs of the control tool under way (1 on spare workers", regenerations_line())
        # A slow user asking again waits for its own run: never two at once.
        os.rmdir(sb.path("slow1", "www"))
        for user in slow + ["bystander"]:
            tool.clear("hang", user)
        wait_for(lambda: len(tool.ends("slow1")) == 2, what="slow1's trailing run")
        wait_for(lambda: len(tool.starts()) == len(tool.ends()), what="every run's end")
        self.assertEqual(tool.overlapping(), set())
        self.assertEqual(sb.stop(), 0)

    def test_a_busy_user_waits_as_long_as_its_last_run_took(self):
        # A user changing things twice a second: with slow runs, each of its
        # runs starts no sooner than the last one took after its end; with
        # a tool that fails at once, no sooner than the cooldown.
        for user, setting, least in (("busyslow", ("delay", "6"), None), ("busyfail", ("fail", "1"), 5.0)):
            with self.subTest(user=user):
                sb, tool = self.hosting(user)
                tool.set(setting[0], user, setting[1])
                self.start(sb)
                www = sb.path(user, "www")
                while len(tool.ends(user)) < 3:
                    os.mkdir(www)
                    time.sleep(0.25)
                    os.rmdir(www)
                    time.sleep(0.25)
                runs = [(t, what) for t, what, u in tool.runs() if u == user]
                starts = [t for t, what in runs if what == "start"]
                ends = [t for t, what in runs if what == "end"]
                for i in range(2):
                    took = ends[i] - starts[i]
                    self.assertGreaterEqual(starts[i + 1] - ends[i], max(least or took, took) * 0.999,
                                            f"the gap after run {i + 1}")
                self.assertEqual(tool.overlapping(), set())
                self.assertEqual(sb.stop(), 0)

    def test_a_failing_user_is_retried_with_doubling_gaps_until_it_succeeds(self):
        sb, tool = self.hosting("failing")
        tool.set("fail", "failing")
        metrics = os.path.join(sb.root, "metrics.prom")
        self.start(sb, "-rescan-interval", "3s", "-metrics-file", metrics)
        os.mkdir(sb.path("failing", "www"))
        wait_for(lambda: len(tool.ends("failing")) == 4, timeout=3 * daemon_harness.HANG,
                 what="the failed run and three retries")
        # The metrics file (and -check, which reads it) count the user while
        # it waits for its next retry; it fails at once, so it mostly waits.
        def backing_off():
            with open(metrics) as f:
                return "penbox_docroots_users_backing_off 1\n" in f.read()

        wait_for(backing_off, what="the user backing off in the metrics file")
        check = sb.run("-check", "-metrics-file", metrics).stdout
        self.assertIn("1 users whose runs failed wait for their retry (metrics file)", check)
        tool.clear("fail", "failing")
        runs = [(t, what) for t, what, u in tool.runs() if u == "failing"]
        starts = [t for t, what in runs if what == "start"]
        ends = [t for t, what in runs if what == "end"]
        # The daemon never retries sooner than the back-off says: 3 s, then
        # 6 s, then 12 s after the failed run's end, and never sooner than
        # the 5-second cooldown.
        for i, (gap, least) in enumerate(zip((b - a for a, b in zip(ends, starts[1:4])), (5, 6, 12))):
            self.assertGreaterEqual(gap, least * 0.999, f"the gap before retry {i + 1}")
        wait_for(lambda: sb.with_msg("regenerated domain isolation"), timeout=3 * daemon_harness.HANG,
                 what="the retry that succeeds")
        # (A scan may ask for the user too, in place of one retry.)
        self.assertGreaterEqual(len(sb.with_msg("retrying owed regenerations")), 2)
        self.assertEqual(tool.overlapping(), set())
        self.assertEqual(sb.stop(), 0)

    def test_a_user_removed_from_the_listing_is_neither_retried_nor_kept(self):
        sb, tool = self.hosting("leaver", "stayer")
        for user in ("leaver", "stayer"):
            tool.set("fail", user)
        self.start(sb, "-rescan-interval", "1s")
        os.mkdir(sb.path("leaver", "www"))
        os.mkdir(sb.path("stayer", "www"))
        wait_for(lambda: len(tool.ends("leaver")) >= 2 and len(tool.ends("stayer")) >= 2,
                 what="both failed and retried")
        shutil.rmtree(os.path.join(sb.users_root, "leaver"))
        record = wait_for(lambda: sb.with_msg("departed users no longer owed"), what="the reload that drops leaver")
        self.assertEqual(record[0]["users"], "1")
        # Once leaver's run under way (if any) has ended, none follows it,
        # while stayer, listed, is retried twice more.
        wait_for(lambda: len(tool.starts("leaver")) == len(tool.ends("leaver")), what="leaver's last run's end")
        leaver_runs = len(tool.starts("leaver"))
        stayer_runs = len(tool.ends("stayer"))
        wait_for(lambda: len(tool.ends("stayer")) >= stayer_runs + 2, timeout=3 * daemon_harness.HANG,
                 what="two more retries of stayer")
        self.assertEqual(len(tool.starts("leaver")), leaver_runs, "leaver is not retried")
        self.assertEqual(sb.stop(), 0)
        with open(sb.state, "rb") as f:
            state = f.read()
        self.assertIn(b"stayer\n", state, "stayer is still owed")
        self.assertNotIn(b"leaver", state)
        self.assertEqual(tool.overlapping(), set())

    def pids_cgroup(self, limit):
        """A pids cgroup of the test's own, removed (its processes moved
        back to the root first) however the test ends."""
        if not os.path.isdir(PIDS_CGROUP):
            self.skipTest("no pids cgroup controller at " + PIDS_CGROUP)
        group = os.path.join(PIDS_CGROUP, "pbx-sched-" + secrets.token_hex(4))
        os.mkdir(group)

        def remove():
            for _ in range(50):
                with open(os.path.join(group, "cgroup.procs")) as f:
                    pids = f.read().split()
                for pid in pids:
                    try:
                        with open(os.path.join(PIDS_CGROUP, "cgroup.procs"), "w") as f:
                            f.write(pid)
                    except OSError:
                        pass
                try:
                    os.rmdir(group)
                    return
                except OSError:
                    time.sleep(0.1)
        self.addCleanup(remove)
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write(str(limit))
        return group

    def test_a_mass_change_under_a_task_limit_drops_nothing(self):
        users = [f"m{i:03d}" for i in range(100)]
        group = self.pids_cgroup(40)
        sb, tool = self.hosting(*users, parent="clients")
        for user in users:
            os.mkdir(sb.path("clients", user, "www"))
            tool.set("delay", user, "0.1")
        self.start(sb)
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(sb.proc.pid))
        os.rename(sb.path("clients"), sb.path("away"))
        wait_for(lambda: len(tool.ends()) == 100, timeout=3 * daemon_harness.HANG, what="the runs after the move away")
        back = time.time()
        os.rename(sb.path("away"), sb.path("clients"))
        wait_for(lambda: {u for t, what, u in tool.runs() if what == "start" and t > back} == set(users),
                 timeout=3 * daemon_harness.HANG, what="every user regenerated by a run that started after the move back")
        wait_for(lambda: len(tool.starts()) == len(tool.ends()), what="the last runs' ends")
        self.assertEqual(sb.with_msg("regenerate failed"), [])
        self.assertEqual(tool.overlapping(), set())
        with open(f"/proc/{sb.proc.pid}/cgroup") as f:
            self.assertIn(os.path.basename(group), f.read(), "the daemon ran under the limit")
        self.assertEqual(sb.stop(), 0)

    def test_a_stop_with_runs_under_way_and_queued_exits_0_and_the_rest_run_at_the_next_start(self):
        users = [f"q{i}" for i in range(10)]
        sb, tool = self.hosting(*users)
        for user in users:
            tool.set("delay", user, "3")
        self.start(sb)
        for user in users:
            os.mkdir(sb.path(user, "www"))
        wait_for(lambda: len(tool.starts()) == 4, what="four runs under way")
        running = tool.started_users()
        self.assertEqual(sb.stop(), 0)
        self.assertEqual(sb.rule_listing(), "", "the rules are gone")
        self.assertEqual(sorted(u for _, what, u in tool.runs() if what == "end"), sorted(running),
                         "the runs under way finished, no other started")
        self.assertEqual(len(sb.with_msg("waiting for regenerations under way")), 1)
        for user in users:
            tool.clear("delay", user)
        self.start(sb)
        queued = sorted(set(users) - set(running))
        wait_for(lambda: sorted(tool.started_users()[4:]) == queued, what="the six queued at the stop")
        self.assertEqual(sb.stop(), 0)


if __name__ == "__main__":
    unittest.main()
