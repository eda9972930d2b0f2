#!/usr/bin/env python3
"""What a tenant's attack on the daemon costs, per attack kind, with a real
unprivileged user on the real audit subsystem.

  links    mkdir(2) of names through a chain of 30 symbolic links, each
           walking "d/.." 800 times
  dotdots  names of 800 "d/.." before their last part
  walked   names with as many ".." as the daemon walks
  descriptors  mkdir, rename and rmdir through a descriptor of a folder
           of its home that holds no document root

For each: the tenant's calls and CPU time over the attack, the daemon's CPU
time over the same span (the bystander's regeneration and a fence event
included), its ratio to the tenant's, and how long after its mkdir(2) (and
after the audit log had it) a bystander's new document root, made halfway
through the attack, was regenerated.

Usage: bench_attacks.py BUILD_DIR [--kinds links,dotdots,walked,descriptors]
         [--seconds S] [--trials N]
Run as root. Each trial uses its own sandbox, rule key and log file. Every
figure is printed with the machine's load averages at its start.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
from daemon_harness import HANG, Sandbox, as_user, cpu_seconds, unprivileged_id, wait_for  # noqa: E402
from test_tenant_attacks import ATTACK, ATTACK_KINDS, LineWatch  # noqa: E402


def load():
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def hosting(sb, tenant_uid):
    """The tenant's home with its document root, "fence" (whose document
    root is removed to know that every earlier event was handled) and a
    bystander whose document root is made during the attack."""
    os.chmod(sb.root, 0o711)  # the tenant must reach its home
    for user, docroot in (("tenant", "site"), ("fence", "www"), ("bystander", "www")):
        os.makedirs(sb.path(user))
        sb.set_docroots(user, [sb.path(user, docroot)])
    os.mkdir(sb.path("tenant", "site"))
    os.mkdir(sb.path("fence", "www"))
    for path in (sb.path("tenant"), sb.path("tenant", "site")):
        os.chown(path, tenant_uid, tenant_uid)


def with_bystander(sb, uid, argv, cwd, seconds):
    """Runs the tenant's `argv` (a script that runs for `seconds` and prints
    its calls and CPU time as JSON) against the started daemon of `sb`; a
    bystander's document root is made halfway through, and "fence"'s
    document root is removed at the end to know that every event was
    handled. The figures: the tenant's, the daemon's CPU time over the span,
    and the bystander's wait after its mkdir(2) and after the audit log had
    it."""
    watches, proc = [], None
    try:
        la = load()
        daemon_before = cpu_seconds(sb.proc.pid)
        started = LineWatch(f'key="{sb.key}"')
        watches.append(started)
        proc = subprocess.Popen(as_user(uid, *argv), cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        wait_for(lambda: started.seen_at or proc.poll() is not None, what="the tenant's first audit event")
        time.sleep(seconds / 2)  # halfway through
        logged = LineWatch(sb.path("bystander", "www"))
        watches.append(logged)
        made = time.time()
        os.mkdir(sb.path("bystander", "www"))
        out, err = proc.communicate(timeout=HANG + seconds)
        if proc.returncode != 0:
            raise RuntimeError(f"the tenant's script failed (status {proc.returncode}): {err}")
        tenant = json.loads(out)
        regenerated = wait_for(lambda: [float(t) for t, u in sb.regenerations() if u == "bystander"],
                               timeout=10 * HANG, what="the bystander's regeneration")[0]
        # The fence's own event: then every event of the attack was handled.
        os.rmdir(sb.path("fence", "www"))
        wait_for(lambda: any(r["users"] == "[fence]" for r in sb.with_msg("docroot-impact event")),
                 timeout=10 * HANG, what="the fence event")
        wait_for(lambda: "fence" in sb.regenerated_users(), timeout=10 * HANG, what="the fence's regeneration")
        daemon = cpu_seconds(sb.proc.pid) - daemon_before
        logged.stop()
        written = logged.seen_at or made
        return {"load": la, "calls": tenant["calls"], "tenant_cpu": tenant["cpu"], "daemon_cpu": daemon,
                "after_mkdir": regenerated - made, "after_log": regenerated - written}
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        for w in watches:
            w.stop()


def trial(kind, seconds):
    sb = Sandbox()
    try:
        uid = unprivileged_id()
        hosting(sb, uid)
        sb.start()
        r = with_bystander(sb, uid, [sys.executable, "-c", ATTACK, kind, str(seconds)], sb.path("tenant"), seconds)
        r["others"] = sorted(set(sb.regenerated_users()) - {"bystander", "fence"})
        return r
    finally:
        sb.cleanup()


def tenant_bench_args(doc, seconds, trials, what, option):
    """The command line of a tenant's benchmark: the build, the length of
    each `what`, the trials, and one `option` (name, default) of its own.
    Uses the build; ends the program unless it runs as root."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument(option[0], default=option[1])
    parser.add_argument("--seconds", type=float, default=seconds, help=f"length of each {what}")
    parser.add_argument("--trials", type=int, default=trials)
    args = parser.parse_args()
    daemon_harness.use_build(args.build)
    if os.geteuid() != 0:
        sys.exit("run as root: the audit subsystem and an unprivileged tenant")
    return args


def main():
    args = tenant_bench_args(__doc__, seconds=2.0, trials=3, what="attack",
                             option=("--kinds", ",".join(ATTACK_KINDS)))

    print(f"{'attack':8} {'trial':>5} {'tenant calls':>12} {'tenant CPU':>10} {'daemon CPU':>10} {'ratio':>6} "
          f"{'bystander after mkdir':>22} {'after audit log':>16}  machine")
    for kind in args.kinds.split(","):
        ratios, delays = [], []
        for n in range(1, args.trials + 1):
            r = trial(kind, args.seconds)
            ratio = r["daemon_cpu"] / r["tenant_cpu"] if r["tenant_cpu"] else float("inf")
            ratios.append(ratio)
            delays.append(r["after_log"])
            extra = f"; also regenerated: {' '.join(r['others'])}" if r["others"] else ""
            print(f"{kind:8} {n:>5} {r['calls']:>12} {r['tenant_cpu']:>9.2f}s {r['daemon_cpu']:>9.2f}s "
                  f"{ratio:>6.2f} {r['after_mkdir']:>21.2f}s {r['after_log']:>15.2f}s  {r['load']}{extra}",
                  flush=True)
        print(f"{kind:8} {'med':>5} {'':>12} {'':>10} {'':>10} {statistics.median(ratios):>6.2f} {'':>22} "
              f"{statistics.median(delays):>15.2f}s", flush=True)


if __name__ == "__main__":
    main()
