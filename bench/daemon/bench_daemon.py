#!/usr/bin/env python3
"""The built daemon measured as a whole, with the real audit subsystem.

  reaction   mkdir(2) of a document root -> start of its regeneration run,
             median and 95th percentile over N trials (distinct users, so no
             cooldown is involved)
  throughput 2 million lines of the mixed log (bench/mixedlog) appended to a
             followed log, then one event that impacts a user; libauparse
             parsing the same file in the same run; the same for the hardened
             host's log and the everything-dropped log; peak resident memory
             and the daemon's own log volume after each
  flood      100,000 events the filter hands on (other keys, absolute names
             under the base directory, nobody impacted) appended, then the
             impacting event as the fence: events per second
  live       1000 mkdir(2)/rmdir(2) calls per second below a document root
             (nobody impacted) on the real audit subsystem: the daemon's CPU
             share; then the same with a foreign rule ahead of the daemon's
  idle       CPU time over 60 s with nothing happening (after the dropped log)

Usage: bench_daemon.py BUILD_DIR [--parts reaction,throughput,flood,live]
         [--trials N] [--idle SECONDS] [--lines N] [--flood-events N]
         [--live-seconds S] [--live-rate CALLS_PER_S] [--seed N]
Run as root. Each part uses its own sandbox, rule key and log file. Every
figure is printed with the machine's load averages at its start.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "mixedlog"))
import mixedlog  # noqa: E402
from daemon_harness import Sandbox, cpu_seconds, mkdir_event, status_kib, wait_for  # noqa: E402







def reaction(build, trials):
    users = [f"r{i:03}" for i in range(trials)]
    sb = Sandbox()
    try:
        for u in users:
            os.makedirs(sb.path(u))
            sb.set_docroots(u, [sb.path(u, "www")])
        sb.start()
        la = load()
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
          f"min={delays[0]:.1f} ms max={delays[-1]:.1f} ms (targets: median <= 150 ms, p95 <= 260 ms) [{la}]")


def final_event(sb, user, key, serial):
    return mkdir_event(f"1797999999.000:{serial}", key, sb.path(user), sb.path(user, "www"))


def load():
    """The machine's load averages, printed with each figure: the benchmarks
    share it with whatever else runs."""
    return "load " + " ".join(open("/proc/loadavg").read().split()[:3])


def make_log(kind, path, base, lines, seed, events=0):
    figures = mixedlog.generate(path, kind, lines=lines, events=events, base=base, seed=seed,
                                noise_base="/srv/elsewhere")
    return figures


def consume(build, kind, lines, seed, events=0, idle_seconds=0, auparse=True):
    """A fresh daemon following an empty log; the generated log of `kind`
    appended, then one event that impacts user t1 as the fence. Returns the
    figures of the run."""
    sb = Sandbox()
    try:
        os.makedirs(sb.path("t1"))
        sb.set_docroots("t1", [sb.path("t1", "www")])
        followed = os.path.join(sb.root, "audit.log")
        open(followed, "w").close()
        source = os.path.join(sb.root, "generated.log")
        gen = make_log(kind, source, sb.base, lines, seed, events)
        with open(source, "a") as f:
            f.write(final_event(sb, "t1", sb.key, 99999999))
        n = gen["lines"] + 4
        size = os.path.getsize(source)

        sb.start("-auditlog", followed)
        pid = sb.proc.pid
        time.sleep(0.5)
        rss_before = status_kib(pid, "VmRSS")

        la = load()
        cpu0 = cpu_seconds(pid)
        t0 = time.monotonic()
        with open(source, "rb") as src, open(followed, "ab") as dst:
            while chunk := src.read(1 << 20):
                dst.write(chunk)
        append_done = time.monotonic() - t0
        wait_for(lambda: sb.regenerations(), timeout=600, interval=0.005, what="the final event's regeneration")
        consumed = time.monotonic() - t0
        cpu = cpu_seconds(pid) - cpu0
        peak_kib = status_kib(pid, "VmHWM")
        log_bytes = os.path.getsize(sb.log)
        warns = sum(1 for line in sb.log_text().splitlines() if " level=WARN " in line)
        users = sb.regenerated_users()
        r = {"kind": kind, "lines": n, "bytes": size, "events": gen["events"], "append": append_done,
             "wall": consumed, "cpu": cpu, "rss_before": rss_before, "peak_kib": peak_kib, "load": la,
             "log_bytes": log_bytes, "warns": warns,
             "regenerated": users}
        if auparse:
            ref = subprocess.run([os.path.join(build, "bench", "daemon", "auparse_rate"), source],
                                 capture_output=True, text=True, check=True).stdout.split()
            r["ref_lines"], r["ref_secs"], r["ref_load"] = int(ref[0]), float(ref[1]), load()

        if idle_seconds > 0:
            time.sleep(2)
            c0, w0 = cpu_seconds(pid), time.monotonic()
            time.sleep(idle_seconds)
            c1, w1 = cpu_seconds(pid), time.monotonic()
            r["idle"] = (c1 - c0, w1 - w0, load())
        sb.stop()
        return r
    finally:
        sb.cleanup()


def print_run(label, r):
    n, wall, cpu = r["lines"], r["wall"], r["cpu"]
    print(f"{label}: {n} lines ({r['bytes'] / 1e6:.0f} MB) appended in {r['append']:.2f} s and consumed "
          f"{wall:.2f} s after the append began: {n / wall / 1e6:.3f} M lines/s wall, {cpu:.2f} s CPU "
          f"({n / cpu / 1e6:.3f} M lines per CPU second) [{r['load']}]")
    if "ref_secs" in r:
        ref = r["ref_lines"] / r["ref_secs"]
        print(f"  libauparse, same file: {r['ref_lines']} lines in {r['ref_secs']:.2f} s ({ref / 1e6:.3f} M lines/s) "
              f"[{r['ref_load']}]; daemon/libauparse: wall {n / wall / ref:.2f}x, CPU {n / cpu / ref:.2f}x")
    print(f"  memory: resident {r['rss_before'] / 1024:.1f} MiB before, peak {r['peak_kib'] / 1024:.1f} MiB after "
          f"(target <= 16 MiB); events {r['events']}")
    print(f"  the daemon's log: {r['log_bytes'] / 1e6:.2f} MB, {r['warns']} warn records")
    if r["regenerated"] != ["t1"]:
        print(f"  WARNING: regenerations {r['regenerated']} (only t1 expected)")


def throughput(build, lines, seed, idle_seconds):
    runs = {}
    for kind, label in (("mixed", "mixed log"), ("hardened", "hardened host's log")):
        runs[kind] = consume(build, kind, lines, seed)
        print_run(f"throughput, {label}", runs[kind])
    dropped = consume(build, "dropped", lines, seed, idle_seconds=idle_seconds)
    print_run("throughput, everything-dropped log", dropped)
    d, dc = dropped["lines"] / dropped["wall"], dropped["lines"] / dropped["cpu"]
    for kind, r in runs.items():
        m, mc = r["lines"] / r["wall"], r["lines"] / r["cpu"]
        print(f"  {kind}/dropped: wall {m / d:.2f}x, CPU {mc / dc:.2f}x (targets: {kind} >= 0.5x dropped, "
              f"{kind} >= 2.5x libauparse)")
    if "idle" in dropped:
        c, w, la = dropped["idle"]
        print(f"idle: {c:.2f} s CPU over {w:.0f} s = {c / w * 100:.3f} % of one core (target < 0.5 %) [{la}]")


def flood(build, events, seed):
    r = consume(build, "flood", 0, seed, events=events, auparse=False)
    n_events = r["events"]["absolute"] + 1
    print(f"flood: {n_events} emitted events ({r['lines']} lines) consumed {r['wall']:.2f} s after the append began: "
          f"{n_events / r['wall']:.0f} events/s wall, {r['cpu']:.2f} s CPU ({n_events / r['cpu']:.0f} events per CPU "
          f"second; target >= 200000/s) [{r['load']}]")
    if r["regenerated"] != ["t1"]:
        print(f"  WARNING: regenerations {r['regenerated']} (only t1 expected)")


def live(build, seconds, rate):
    """`rate` mkdir(2) and rmdir(2) calls per second below a document root on
    the real audit subsystem (nobody impacted), the daemon's CPU share; then
    the same with a foreign rule for the same calls ahead of the daemon's."""
    sb = Sandbox()
    foreign = None
    try:
        os.makedirs(sb.path("l1", "www"))
        sb.set_docroots("l1", [sb.path("l1", "www")])
        sb.start()
        pid = sb.proc.pid

        def run(label):
            time.sleep(1)
            la = load()
            c0, w0 = cpu_seconds(pid), time.monotonic()
            calls, i = 0, 0
            period = 2.0 / rate  # one mkdir and one rmdir
            nxt = w0
            while True:
                now = time.monotonic()
                if now - w0 >= seconds:
                    break
                if now < nxt:
                    time.sleep(nxt - now)
                d = sb.path("l1", "www", f"d{i % 8}")
                os.mkdir(d)
                os.rmdir(d)
                calls += 2
                i += 1
                nxt += period
            time.sleep(1)  # the last calls reach the log and the daemon
            c1, w1 = cpu_seconds(pid), time.monotonic()
            print(f"live{label}: {calls} calls in {seconds:.0f} s ({calls / seconds:.0f}/s), daemon "
                  f"{c1 - c0:.2f} s CPU over {w1 - w0:.1f} s = {(c1 - c0) / (w1 - w0) * 100:.2f} % of one core "
                  f"(target <= 1.5 %) [{la}]")

        run("")
        foreign = ["always,exit", "-F", "arch=b64", "-S", "mkdir,rmdir", "-F", "dir=" + sb.base,
                   "-k", "pbxf_" + sb.key[5:]]
        res = daemon_harness.auditctl("-A", *foreign)
        if res.returncode != 0:
            raise RuntimeError(f"cannot add the foreign rule: {res.stderr}")
        run(", foreign rule ahead")
        if sb.regenerations():
            print(f"  WARNING: regenerations {sb.regenerated_users()} (nobody expected)")
        sb.stop()
    finally:
        if foreign is not None:
            daemon_harness.auditctl("-d", *foreign)
        sb.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--parts", default="reaction,throughput,flood,live")
    ap.add_argument("--trials", type=int, default=40)
    ap.add_argument("--lines", type=int, default=2_000_000)
    ap.add_argument("--idle", type=float, default=60)
    ap.add_argument("--flood-events", type=int, default=100_000)
    ap.add_argument("--live-seconds", type=float, default=60)
    ap.add_argument("--live-rate", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    build = daemon_harness.use_build(args.build)
    parts = args.parts.split(",")
    if "reaction" in parts:
        reaction(build, args.trials)
    if "throughput" in parts:
        throughput(build, args.lines, args.seed, args.idle)
    if "flood" in parts:
        flood(build, args.flood_events, args.seed)
    if "live" in parts:
        live(build, args.live_seconds, args.live_rate)


if __name__ == "__main__":
    main()
