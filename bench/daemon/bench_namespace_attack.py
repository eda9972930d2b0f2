#!/usr/bin/env python3
"""A tenant's namespace attack on the built daemon, with the real audit
subsystem and a real unprivileged tenant.

The tenant enters a user and mount namespace of its own (unshare -Urm),
binds one of its own folders over the home of each of N victims, and for S
seconds makes and removes <victim home>/www (each victim's document root
on the host) in turn. The kernel logs those names as the namespace shows
them; the calls really happen in the tenant's folder. One second into the
attack root makes a bystander's new document root.

Printed: the tenant's calls and CPU time (getrusage), the daemon's CPU time
over the attack and until it has handled every event (/proc/PID/stat), the
victims regenerated and the regenerations they cost, the scans asked for,
and the bystander's delay from its mkdir to its regeneration.

Usage: bench_namespace_attack.py BUILD_DIR [--victims N] [--seconds S]
         [--regen-delay SECONDS]
Run as root; compare a build of the previous code with the current one.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon", "e2e"))
import daemon_harness  # noqa: E402
from daemon_harness import Sandbox, as_user, cpu_seconds, unprivileged_id, wait_for  # noqa: E402

# An interpreter the tenant may run (root's own may live in a home it cannot enter).
TENANT_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

LOOP = r"""
import json, os, resource, sys, time
seconds, victims = float(sys.argv[1]), sys.argv[2:]
print("started", flush=True)
before = resource.getrusage(resource.RUSAGE_SELF)
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    for v in victims:
        os.mkdir(v + "/www")
        os.rmdir(v + "/www")
        n += 1
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"calls": 2 * n, "cpu": (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--victims", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--regen-delay", type=float, default=0.0, help="seconds each control-tool run takes")
    args = ap.parse_args()
    daemon_harness.use_build(args.build)

    tenant_uid = unprivileged_id()
    sb = Sandbox()
    try:
        os.chmod(sb.root, 0o711)
        victims = []
        for i in range(args.victims):
            home = sb.path(f"v{i:05}")
            os.makedirs(os.path.join(home, "www"))
            os.chmod(home, 0o711)
            sb.set_docroots(f"v{i:05}", [os.path.join(home, "www")])
            victims.append(home)
        tenant = sb.path("tenant")
        os.makedirs(os.path.join(tenant, "work"))
        for path in (tenant, os.path.join(tenant, "work")):
            os.chown(path, tenant_uid, tenant_uid)
        sb.set_docroots("tenant", [os.path.join(tenant, "site")])
        for user in ("bystander", "fence"):
            os.makedirs(sb.path(user))
            sb.set_docroots(user, [sb.path(user, "www")])
        os.mkdir(sb.path("fence", "www"))
        if args.regen_delay:
            sb.env_extra["PENBOXCTL_REGEN_DELAY"] = str(args.regen_delay)
        sb.start()
        pid = sb.proc.pid
        daemon_before = cpu_seconds(pid)

        binds = " && ".join(f"mount --bind {tenant}/work {v}" for v in victims)
        attack = subprocess.Popen(
            as_user(tenant_uid, "unshare", "-Urm", "sh", "-c", f'{binds} && exec "$0" -c "$@"',
                    TENANT_PYTHON, LOOP, str(args.seconds), *victims),
            cwd=tenant, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if attack.stdout.readline().strip() != "started":  # the binds are made
            sys.exit(f"attack failed: {attack.communicate()[1]}")
        time.sleep(1.0)
        made = time.time()
        os.mkdir(sb.path("bystander", "www"))
        out, err = attack.communicate(timeout=args.seconds + 600)
        if attack.returncode != 0:
            sys.exit(f"attack failed: {err}")
        tenant_fig = json.loads(out)
        daemon_attack = cpu_seconds(pid) - daemon_before
        regenerated = wait_for(lambda: [float(t) for t, u in sb.regenerations() if u == "bystander"],
                               timeout=3600, what="the bystander's regeneration")[0]
        # The fence's own event: then every event of the attack was handled.
        os.rmdir(sb.path("fence", "www"))
        wait_for(lambda: any(r["users"] == "[fence]" for r in sb.with_msg("docroot-impact event")),
                 timeout=3600, interval=0.2, what="the fence event")
        wait_for(lambda: "fence" in sb.regenerated_users(), timeout=3600, interval=0.2, what="the fence's regeneration")
        daemon_total = cpu_seconds(pid) - daemon_before
        regens = [u for u in sb.regenerated_users() if u.startswith("v")]
        scans = [r for r in sb.with_msg("docroots scan") if r.get("reason") != "start"]
        print(f"build {os.path.abspath(args.build)}: {args.victims} victims, {args.seconds:.0f} s, "
              f"control tool {args.regen_delay:.2f} s a run")
        print(f"  tenant:    {tenant_fig['calls']} calls, {tenant_fig['cpu']:.2f} s CPU")
        print(f"  daemon:    {daemon_attack:.2f} s CPU during the attack, {daemon_total:.2f} s until every event "
              f"was handled ({daemon_total / max(tenant_fig['cpu'], 1e-9):.2f} s per tenant CPU second)")
        print(f"  victims:   {len(set(regens))} regenerated, {len(regens)} regenerations; "
              f"{len(scans)} scans asked for by events")
        print(f"  bystander: regenerated {regenerated - made:.2f} s after its mkdir")
        sb.stop()
    finally:
        sb.cleanup()


if __name__ == "__main__":
    main()
