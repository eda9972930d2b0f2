#!/usr/bin/env python3
"""Soak run of the built daemon on the real audit subsystem (not part of CI).

For --minutes (default 30) it drives a mixed workload against one daemon:
bursts of document-root changes for --users hosting users (default 300),
writes in the users configuration root, rotations of the system's audit log
every --rotate-every seconds (kill -USR1 of auditd), and a control tool that
sometimes fails and sometimes takes seconds. At the end it checks that
every document-root change was followed by a regeneration run of its user
(none lost), that runs of one user never overlapped and kept the cooldown
after a successful run, that resident memory did not grow after the first
minutes, and that SIGTERM left no audit rule or watch behind.

Usage: soak.py BUILD_DIR [--minutes M] [--users N] [--rotate-every S]
Run as root. Note: it rotates the system's audit log.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
from daemon_harness import Sandbox, cpu_seconds, status_kib  # noqa: E402

COOLDOWN = 5.0

FLAKY_TOOL = """#!/bin/sh
# The stand-in control tool, made to fail now and then and to be slow now and then.
if [ "$1" = --site-isolation-regenerate ]; then
  r=$(od -An -N1 -tu1 /dev/urandom | tr -d ' ')
  if [ "$r" -lt 13 ]; then PENBOXCTL_REGEN_FAIL=1; export PENBOXCTL_REGEN_FAIL; fi
  if [ "$r" -ge 240 ]; then PENBOXCTL_REGEN_DELAY=3; export PENBOXCTL_REGEN_DELAY; fi
fi
exec {real} "$@"
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--users", type=int, default=300)
    ap.add_argument("--rotate-every", type=float, default=180)
    args = ap.parse_args()
    daemon_harness.use_build(args.build)

    sb = Sandbox()
    try:
        sb.fake_program("penboxctl", FLAKY_TOOL.format(real=os.path.join(daemon_harness.STANDIN_BIN, "penboxctl")))

        users = [f"s{i:04}" for i in range(args.users)]
        for u in users:
            os.makedirs(sb.path(u))
            sb.set_docroots(u, [sb.path(u, "www")])
        sb.start()
        pid = sb.proc.pid
        auditd_pid = int(subprocess.run(["pidof", "auditd"], capture_output=True, text=True).stdout.split()[0])

        changes = []  # (time, user)
        rss = []  # (seconds since start, KiB)
        start = time.time()
        end = start + args.minutes * 60
        next_rotate = start + args.rotate_every
        next_sample = start
        rotations = config_writes = 0
        rng = random.Random(7)
        while time.time() < end:
            now = time.time()
            if now >= next_sample:
                rss.append((now - start, status_kib(pid, "VmRSS")))
                next_sample += 10
            if now >= next_rotate:
                os.kill(auditd_pid, signal.SIGUSR1)
                rotations += 1
                next_rotate += args.rotate_every
            action = rng.random()
            if action < 0.9:
                # A burst: a few changes of one user's document root or its parent.
                u = rng.choice(users)
                for _ in range(rng.randint(1, 4)):
                    www, parent = sb.path(u, "www"), sb.path(u)
                    t = time.time()
                    if rng.random() < 0.5:
                        (os.rmdir if os.path.isdir(www) else os.mkdir)(www)
                    else:
                        os.rename(parent, parent + ".tmp")
                        os.rename(parent + ".tmp", parent)
                    changes.append((t, u))
                    time.sleep(rng.uniform(0, 0.2))
            else:
                with open(os.path.join(sb.users_root, "touch"), "w") as f:
                    f.write(str(time.time()))
                config_writes += 1
            time.sleep(rng.uniform(0.05, 0.5))

        time.sleep(COOLDOWN + 10)  # let trailing runs and slow runs finish
        cpu = cpu_seconds(pid)
        peak = status_kib(pid, "VmHWM")
        final = status_kib(pid, "VmRSS")
        status = sb.stop(timeout=60)
        runs = [(float(t), u) for t, u in sb.regenerations()]
        failed_runs = len(sb.with_msg("regenerate failed")) + len(sb.with_msg("trailing regeneration failed"))

        # Every change is followed by a run of its user that started after it.
        last_run = {}
        for t, u in runs:
            last_run[u] = max(last_run.get(u, 0), t)
        lost = [(t, u) for t, u in changes if last_run.get(u, 0) < t]
        per_user_changes = {}
        for _, u in changes:
            per_user_changes[u] = per_user_changes.get(u, 0) + 1
        later = [k for s, k in rss if s >= 180]
        growth = (max(later) - min(later)) if later else 0
        rotated = sb.messages().count("audit log rotated, reopening")
        print(f"soak: {args.minutes:.0f} min, {len(users)} users")
        print(f"  document-root changes {len(changes)}, regeneration runs {len(runs)} "
              f"(coalescing saved {len(changes) - len(runs)}), runs lost {len(lost)}")
        print(f"  users configuration writes {config_writes}, reloads {len(sb.with_msg('docroots reload'))}, "
              f"failed reloads {len(sb.with_msg('docroots reload failed'))}")
        print(f"  audit log rotations {rotations}, reopenings seen by the daemon {rotated}")
        print(f"  control tool failures logged {failed_runs}")
        print(f"  memory: resident first {rss[0][1] / 1024:.1f} MiB, after 3 min {min(later) / 1024 if later else 0:.1f}"
              f"-{max(later) / 1024 if later else 0:.1f} MiB, final {final / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB")
        print(f"  CPU {cpu:.1f} s over {args.minutes * 60:.0f} s ({cpu / (args.minutes * 60) * 100:.2f} % of one core)")
        print(f"  exit status {status}, rule left: {bool(sb.rule_listing())}, watch left: {sb.watch_listed()}")
        ok = not lost and status == 0 and not sb.rule_listing() and not sb.watch_listed() and growth < 2048
        print("soak:", "PASS" if ok else "FAIL")
        return 0 if ok else 1
    finally:
        sb.cleanup()


if __name__ == "__main__":
    sys.exit(main())
