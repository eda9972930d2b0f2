#!/usr/bin/env python3
"""Slow users against the others, with the real audit subsystem and a
control tool in front of the stand-in whose runs take as long as asked.

  bystander  k users (k = 1 ... 8) whose runs take --run seconds each make
             their document roots at once; a few seconds into their runs a
             bystander makes its own. Printed per k: the bystander's wait
             from its change reaching the audit log (the daemon reads it a
             moment later) to the start of its run, how many of the slow
             runs were under way then, and the daemon's peak thread count
             over the whole trial.
  share      one user whose runs take --share-run seconds removes and makes
             its document root twice a second for --share-seconds: the
             fraction of that span its runs held a worker.

Usage: bench_slow_users.py BUILD_DIR [--run S] [--ks 1,2,...] [--workers N]
         [--share-run S] [--share-seconds S] [--skip-share]
Run as root. Each trial uses its own sandbox, rule key and log file.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
from daemon_harness import Sandbox, wait_for  # noqa: E402
from test_scheduler import Tool  # noqa: E402
from test_tenant_attacks import LineWatch  # noqa: E402
from mass_change import threads  # noqa: E402


def load():
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def sandbox(users):
    sb = Sandbox()
    tool = Tool(sb)
    for user in users:
        os.makedirs(sb.path(user))
        sb.set_docroots(user, [sb.path(user, "www")])
    return sb, tool


def bystander_trial(k, run, workers):
    slow = [f"slow{i}" for i in range(k)]
    sb, tool = sandbox(slow + ["bystander"])
    watch = None
    try:
        for user in slow:
            tool.set("delay", user, str(run))
        la = load()
        sb.start("-regen-workers", str(workers))
        wait_for(lambda: sb.with_msg("docroots scan"), what="the start scan")
        pid = sb.proc.pid
        peak = threads(pid)
        for user in slow:
            os.mkdir(sb.path(user, "www"))
        t = time.monotonic()
        # Every slow run that can start has started, and all are past the
        # first few seconds.
        while time.monotonic() - t < 4:
            peak = max(peak, threads(pid))
            time.sleep(0.05)
        watch = LineWatch(sb.path("bystander", "www"))
        made = time.time()
        os.mkdir(sb.path("bystander", "www"))
        deadline = time.monotonic() + 3 * run + 30
        start = None
        while time.monotonic() < deadline and start is None:
            peak = max(peak, threads(pid))
            start = next(iter(tool.starts("bystander")), None)
            time.sleep(0.02)
        seen = watch.seen_at or made
        under_way = sum(1 for u in slow if tool.starts(u) and (start is None or min(tool.starts(u)) < start)
                        and not [e for e in tool.ends(u) if start is None or e < start])
        wait = f"{start - seen:6.2f} s" if start is not None else f"> {3 * run + 30:.0f} s"
        print(f"k={k}  bystander waited {wait}  slow runs under way then {under_way}  "
              f"peak threads {peak}  ({la})", flush=True)
    finally:
        if watch is not None:
            watch.stop()
        sb.cleanup()


def share_trial(run, seconds, workers):
    sb, tool = sandbox(["busy"])
    try:
        tool.set("delay", "busy", str(run))
        la = load()
        sb.start("-regen-workers", str(workers))
        wait_for(lambda: sb.with_msg("docroots scan"), what="the start scan")
        www = sb.path("busy", "www")
        begin = time.time()
        while time.time() - begin < seconds:
            os.mkdir(www)
            time.sleep(0.25)
            os.rmdir(www)
            time.sleep(0.25)
        end = time.time()
        runs = tool.runs()
        held = 0.0
        started = None
        gaps = []
        last_end = None
        for stamp, what, user in runs:
            if what == "start":
                started = stamp
                if last_end is not None:
                    gaps.append(stamp - last_end)
            elif started is not None:
                held += max(0.0, min(stamp, end) - max(started, begin))
                last_end, started = stamp, None
        if started is not None:
            held += max(0.0, end - max(started, begin))
        gap = f"{min(gaps):.1f}..{max(gaps):.1f} s" if gaps else "none"
        print(f"share  one user with {run:.0f} s runs changing twice a second for {seconds:.0f} s: "
              f"held a worker {held / (end - begin):.2f} of the time; runs started {len(tool.starts('busy'))}; "
              f"gaps between a run's end and the next start {gap}  ({la})", flush=True)
    finally:
        sb.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--run", type=float, default=60)
    ap.add_argument("--ks", default="1,2,3,4,5,6,7,8")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--share-run", type=float, default=8)
    ap.add_argument("--share-seconds", type=float, default=60)
    ap.add_argument("--skip-share", action="store_true")
    args = ap.parse_args()
    daemon_harness.use_build(args.build)
    if os.geteuid() != 0:
        sys.exit("run as root: the audit subsystem")
    print(f"daemon {daemon_harness.DAEMON}, -regen-workers {args.workers}, slow runs of {args.run:.0f} s", flush=True)
    for k in (int(x) for x in args.ks.split(",")):
        bystander_trial(k, args.run, args.workers)
    if not args.skip_share:
        share_trial(args.share_run, args.share_seconds, args.workers)


if __name__ == "__main__":
    main()
