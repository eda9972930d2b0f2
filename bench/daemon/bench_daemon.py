#!/usr/bin/env python3
"""The built daemon measured as a whole, with the real audit subsystem.

  reaction   mkdir(2) of a document root -> start of its regeneration run,
             median and 95th percentile over N trials (distinct users, so no
             cooldown is involved)
  throughput 2 million audit lines appended to a followed log (events the
             filter drops, then one that impacts a user), against libauparse
             parsing the same file in the same run
  idle       CPU time over 60 s with nothing happening; peak resident memory
             after the 2 million lines

Usage: bench_daemon.py BUILD_DIR [--trials N] [--idle SECONDS] [--lines N]
Run as root. Each part uses its own sandbox, rule key and log file.
"""

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
from daemon_harness import Sandbox, cpu_seconds, mkdir_event, status_kib, wait_for  # noqa: E402

TESTDATA = os.path.join(HERE, "..", "..", "tests", "daemon", "watcher", "testdata", "enriched.log")
STAMP = re.compile(r"msg=audit\((\d+)\.(\d+):(\d+)\)")






def reaction(build, trials):
    users = [f"r{i:03}" for i in range(trials)]
    sb = Sandbox()
    try:
        for u in users:
            os.makedirs(sb.path(u))
            sb.set_docroots(u, [sb.path(u, "www")])
        sb.start()
        delays = []
        for u in users:
            time.sleep(random.uniform(0.25, 0.65))  # a random phase against the daemon's poll
            t0 = time.time()
            os.mkdir(sb.path(u, "www"))
            wait_for(lambda: any(r[1] == u for r in sb.regenerations()), timeout=10, what=f"run for {u}")
            started = float(next(r[0] for r in sb.regenerations() if r[1] == u))
            delays.append((started - t0) * 1000)
        sb.stop()
    finally:
        sb.cleanup()
    delays.sort()
    p95 = delays[max(0, int(round(0.95 * len(delays))) - 1)]
    print(f"reaction: trials={len(delays)} median={statistics.median(delays):.1f} ms p95={p95:.1f} ms "
          f"min={delays[0]:.1f} ms max={delays[-1]:.1f} ms (targets: median <= 150 ms, p95 <= 260 ms)")


def generate(path, lines_wanted, noise_base):
    """Real captured lines under fresh stamps, keyed and placed so that the
    daemon's filter drops every event."""
    events, order = {}, []
    with open(TESTDATA, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            m = STAMP.search(line)
            if not m:
                continue
            k = m.group(3)
            if k not in events:
                events[k] = []
                order.append(k)
            events[k].append(line.replace("pbxt_8ca841fd", "pbxnoise").replace("/tmp/pbxcap.qjx9", noise_base))
    # Calls that resolve a relative name against a real directory descriptor
    # are handed on unresolved by design; leave them out so that every event
    # of the generated log is one the filter drops.
    def dropped(tmpl):
        for line in tmpl:
            m = re.search(r"SYSCALL=(\w+)", line)
            a0 = re.search(r" a0=(\w+)", line)
            if m and a0 and m.group(1).endswith(("at", "at2")) and a0.group(1) not in ("ffffff9c", "ffffffffffffff9c"):
                return False
        return True
    templates = [events[k] for k in order if dropped(events[k])]
    written, serial, sec = 0, 1, 1797000000
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as out:
        buf = []
        while written < lines_wanted:
            for tmpl in templates:
                serial += 1
                stamp = f"msg=audit({sec}.{serial % 1000:03}:{serial})"
                for line in tmpl:
                    buf.append(STAMP.sub(stamp, line, count=1))
                written += len(tmpl)
                if written >= lines_wanted:
                    break
            if len(buf) > 50000:
                out.write("".join(buf))
                buf.clear()
        out.write("".join(buf))
    return written


def final_event(sb, user, key, serial):
    return mkdir_event(f"1797999999.000:{serial}", key, sb.path(user), sb.path(user, "www"))


def throughput_and_idle(build, lines, idle_seconds):
    sb = Sandbox()
    try:
        os.makedirs(sb.path("t1"))
        sb.set_docroots("t1", [sb.path("t1", "www")])
        followed = os.path.join(sb.root, "audit.log")
        open(followed, "w").close()
        source = os.path.join(sb.root, "generated.log")
        n = generate(source, lines, "/srv/elsewhere")
        with open(source, "a") as f:
            f.write(final_event(sb, "t1", sb.key, 99999999))
        n += 4
        size = os.path.getsize(source)

        sb.start("-auditlog", followed)
        pid = sb.proc.pid
        time.sleep(0.5)
        rss_before = status_kib(pid, "VmRSS")

        cpu0 = cpu_seconds(pid)
        t0 = time.monotonic()
        with open(source, "rb") as src, open(followed, "ab") as dst:
            while chunk := src.read(1 << 20):
                dst.write(chunk)
        append_done = time.monotonic() - t0
        wait_for(lambda: sb.regenerations(), timeout=300, interval=0.005, what="the final event's regeneration")
        consumed = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        peak_kib = status_kib(pid, "VmHWM")

        ref = subprocess.run([os.path.join(build, "bench", "daemon", "auparse_rate"), source],
                             capture_output=True, text=True, check=True).stdout.split()
        ref_lines, ref_secs = int(ref[0]), float(ref[1])
        print(f"throughput: {n} lines ({size / 1e6:.0f} MB) appended in {append_done:.2f} s and consumed "
              f"{consumed:.2f} s after the append began ({n / consumed / 1e6:.2f} M lines/s wall), using "
              f"{cpu:.2f} s of CPU ({n / cpu / 1e6:.2f} M lines per CPU second); "
              f"libauparse {ref_lines} lines in {ref_secs:.2f} s ({ref_lines / ref_secs / 1e6:.2f} M lines/s); "
              f"ratio wall {ref_secs / consumed:.1f}x, CPU {ref_secs / cpu:.1f}x (target >= 3x)")
        print(f"memory: resident {rss_before / 1024:.1f} MiB before, peak {peak_kib / 1024:.1f} MiB after "
              f"{n} lines (target < 16 MiB)")

        if idle_seconds > 0:
            time.sleep(2)
            c0, w0 = cpu_seconds(pid), time.monotonic()
            time.sleep(idle_seconds)
            c1, w1 = cpu_seconds(pid), time.monotonic()
            print(f"idle: {c1 - c0:.2f} s CPU over {w1 - w0:.0f} s = {(c1 - c0) / (w1 - w0) * 100:.3f} % of one core "
                  f"(target < 0.5 %)")
        sb.stop()
    finally:
        sb.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--lines", type=int, default=2_000_000)
    ap.add_argument("--idle", type=float, default=60)
    args = ap.parse_args()
    build = daemon_harness.use_build(args.build)
    reaction(build, args.trials)
    throughput_and_idle(build, args.lines, args.idle)


if __name__ == "__main__":
    main()
