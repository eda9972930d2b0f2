#!/usr/bin/env python3
"""The audit log checkpoint measured on the built daemon.

  writes   a flood of --rate events a second (the filter hands them on,
           nobody is impacted) appended to a followed log for --seconds:
           checkpoint writes a second (from the daemon's metrics file, the
           start's and the stop's writes left out) and the daemon's CPU
  replay   a log of about --replay-mb MB (the hardened host's mix) written
           while the daemon was killed, then a start from the checkpoint:
           lines replayed a second, and the start's extra time (to the end
           of the replay) against a start without a checkpoint

Usage: bench_checkpoint.py BUILD_DIR [--parts writes,replay] [--rate N]
         [--seconds S] [--replay-mb MB] [--seed N]
Run as root. Every figure is printed with the machine's load averages.
"""

import argparse
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "mixedlog"))
import mixedlog  # noqa: E402
from daemon_harness import Sandbox, cpu_seconds, mkdir_event, wait_for  # noqa: E402

SEED_LINE = "type=USER_LOGIN msg=audit(1797000000.000:1): pid=1 uid=0 res=success\n"


def load():
    return "load " + " ".join(open("/proc/loadavg").read().split()[:3])


def metric(path, name):
    with open(path) as f:
        m = re.search(rf"^\S*{name} (\d+)$", f.read(), re.M)
    return int(m.group(1)) if m else None


def sandbox():
    sb = Sandbox()
    os.makedirs(sb.path("t1"))
    sb.set_docroots("t1", [sb.path("t1", "www")])
    followed = os.path.join(sb.root, "audit.log")
    with open(followed, "w") as f:
        f.write(SEED_LINE)
    return sb, followed


def writes(rate, seconds, seed):
    sb, followed = sandbox()
    try:
        source = os.path.join(sb.root, "flood.log")
        gen = mixedlog.generate(source, "flood", events=rate * seconds, base=sb.base, seed=seed)
        size = os.path.getsize(source)
        metrics = os.path.join(sb.root, "metrics.prom")
        sb.start("-auditlog", followed, "-metrics-file", metrics)
        checkpoint = sb.state + ".checkpoint"
        wait_for(lambda: os.path.exists(checkpoint), what="the first checkpoint")
        pid = sb.proc.pid
        la = load()
        cpu0 = cpu_seconds(pid)
        inodes, seen = 0, os.stat(checkpoint).st_ino
        t0 = time.monotonic()
        with open(source, "rb") as src, open(followed, "ab", buffering=0) as dst:
            step = 0.05
            per_step = int(size * step / seconds)
            next_at = t0
            while chunk := src.read(per_step):
                dst.write(chunk)
                next_at += step
                while (now := time.monotonic()) < next_at:
                    ino = os.stat(checkpoint).st_ino
                    if ino != seen:
                        inodes, seen = inodes + 1, ino
                    time.sleep(min(0.005, max(0.0, next_at - now)))
        wall = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        sb.stop()
        total = metric(metrics, "checkpoint_writes_total")
        events = gen["events"]["absolute"]
        print(f"checkpoint writes under a flood: {events} events in {wall:.1f} s ({events / wall:.0f} events/s): "
              f"{total} writes in all, {(total - 2) / wall:.2f} a second besides the start's and the stop's "
              f"({inodes} seen replaced while polling); daemon CPU {cpu:.2f} s ({cpu / wall * 100:.1f} % of a core) "
              f"[{la}]")
    finally:
        sb.cleanup()


def start_until(sb, followed, msg, count):
    """Starts the daemon; the seconds until the `count`-th record `msg`."""
    t0 = time.monotonic()
    sb.start("-auditlog", followed, wait_loaded=False)
    wait_for(lambda: len(sb.with_msg(msg)) >= count, timeout=3600, interval=0.01, what=msg)
    return time.monotonic() - t0


def replay(megabytes, seed):
    sb, followed = sandbox()
    try:
        source = os.path.join(sb.root, "big.log")
        # About 220 bytes a line in the hardened host's mix.
        lines = int(megabytes * 1e6 / 220)
        t = time.monotonic()
        gen = mixedlog.generate(source, "hardened", lines=lines, events=0, base=sb.base, seed=seed,
                                noise_base="/srv/elsewhere")
        print(f"  (made {gen['bytes'] / 1e6:.0f} MB, {gen['lines']} lines, in {time.monotonic() - t:.0f} s)")
        with open(source, "a") as f:
            f.write(mkdir_event("1797999999.000:99999999", sb.key, sb.path("t1"), sb.path("t1", "www")))
        checkpoint = sb.state + ".checkpoint"

        # Without a checkpoint: the start reads from the end.
        plain = start_until(sb, followed, "docroots loaded", 1)
        wait_for(lambda: os.path.exists(checkpoint), what="the first checkpoint")
        sb.proc.send_signal(signal.SIGKILL)
        sb.proc.wait()

        with open(source, "rb") as src, open(followed, "ab") as dst:
            while chunk := src.read(1 << 22):
                dst.write(chunk)
        os.unlink(source)
        la = load()
        took = start_until(sb, followed, "audit log replayed from the checkpoint", 1)
        pid = sb.proc.pid
        cpu = cpu_seconds(pid)
        done = sb.with_msg("audit log replayed from the checkpoint")[0]
        n = int(done["lines"])
        wait_for(lambda: sb.regenerated_users() == ["t1"], what="the fence's run")
        print(f"replay: {n} lines ({os.path.getsize(followed) / 1e6:.0f} MB) replayed at start, ready after "
              f"{took:.2f} s against {plain:.2f} s without a checkpoint: {took - plain:.2f} s more, "
              f"{n / took / 1e6:.3f} M lines/s; {cpu:.2f} s CPU by then [{la}]")
        sb.stop()
    finally:
        sb.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--parts", default="writes,replay")
    ap.add_argument("--rate", type=int, default=10_000)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--replay-mb", type=int, default=1024)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    daemon_harness.use_build(args.build)
    parts = args.parts.split(",")
    if "writes" in parts:
        writes(args.rate, args.seconds, args.seed)
    if "replay" in parts:
        replay(args.replay_mb, args.seed)


if __name__ == "__main__":
    main()
