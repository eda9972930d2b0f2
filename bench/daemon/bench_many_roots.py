#!/usr/bin/env python3
"""What a tenant with many document roots costs the daemon when it makes and
removes one of them as fast as it can, with a real unprivileged user on the
real audit subsystem: the tenant's calls and CPU time, the daemon's CPU time
over the same span, the tenant's own runs of the control tool, and how long
after its mkdir(2), and after the audit log had it, a bystander's new
document root, made halfway through, was regenerated (under the flood the
audit daemon itself writes the log a while after the call). The same with a tenant of one document root, for
comparison: the daemon's work per event must not grow with the tenant's
other document roots.

Usage: bench_many_roots.py BUILD_DIR [--roots 5000,1] [--seconds S] [--trials N]
Run as root. Each trial uses its own sandbox, rule key and log file. Every
figure is printed with the machine's load averages at its start.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
from daemon_harness import Sandbox, unprivileged_id, wait_for  # noqa: E402
from bench_attacks import tenant_bench_args, with_bystander  # noqa: E402

# The tenant's side, run in its home: for `seconds`, make and remove its
# document root d0; prints the calls made and their CPU time.
FLOOD = r"""
import json, os, resource, sys, time
seconds = float(sys.argv[1])
before = resource.getrusage(resource.RUSAGE_SELF)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    os.mkdir("d0")
    os.rmdir("d0")
    n += 1
after = resource.getrusage(resource.RUSAGE_SELF)
cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
print(json.dumps({"calls": n, "cpu": cpu}))
"""


def trial(roots, seconds):
    sb = Sandbox()
    try:
        uid = unprivileged_id()
        os.chmod(sb.root, 0o711)
        home = sb.path("tenant")
        os.makedirs(home)
        sb.set_docroots("tenant", [os.path.join(home, f"d{i}") for i in range(roots)])
        for i in range(1, roots):
            os.mkdir(os.path.join(home, f"d{i}"))
        os.chown(home, uid, uid)
        for user in ("fence", "bystander"):
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        os.mkdir(sb.path("fence", "www"))
        sb.start()
        wait_for(lambda: sb.with_msg("docroots scan"), what="the start scan")
        r = with_bystander(sb, uid, [sys.executable, "-c", FLOOD, str(seconds)], home, seconds)
        r["runs"] = sb.regenerated_users().count("tenant")
        return r
    finally:
        sb.cleanup()


def main():
    args = tenant_bench_args(__doc__, seconds=10.0, trials=2, what="flood", option=("--roots", "5000,1"))

    print(f"{'roots':>6} {'trial':>5} {'tenant calls':>12} {'tenant CPU':>10} {'daemon CPU':>10} {'ratio':>6} "
          f"{'tenant runs':>11} {'bystander after mkdir':>22} {'after audit log':>16}  machine")
    for roots in (int(r) for r in args.roots.split(",")):
        for n in range(1, args.trials + 1):
            r = trial(roots, args.seconds)
            ratio = r["daemon_cpu"] / r["tenant_cpu"] if r["tenant_cpu"] else float("inf")
            print(f"{roots:>6} {n:>5} {r['calls']:>12} {r['tenant_cpu']:>9.2f}s {r['daemon_cpu']:>9.2f}s "
                  f"{ratio:>6.2f} {r['runs']:>11} {r['after_mkdir']:>21.2f}s {r['after_log']:>15.2f}s  {r['load']}",
                  flush=True)


if __name__ == "__main__":
    main()
