#!/usr/bin/env python3
"""Audit log bytes under the daemon's key for a mixed file churn under the
base directory, with the rule before and after it was narrowed to what can
change a document root.

The churn is what a busy hosting account does between deploys: session and
cache files written and unlinked, hard links made and removed (mail
delivered to a Maildir), files renamed over others (a cache replaced), and
now and then folders made, renamed and removed and a deploy's link swapped.
Each rule is installed under its own unique key on a base directory of its
own, the same churn runs under it, and `ausearch -k KEY --raw` gives every
record the kernel wrote for it. Run as root on a host with auditd:

    python3 bench/daemon/audit_bytes.py [--rounds N]
"""

import argparse
import os
import secrets
import shutil
import subprocess
import tempfile

BEFORE = [("-S", "mkdir,mkdirat,rmdir,rename,renameat,renameat2,unlinkat,linkat", "-F", "filetype=dir")]
AFTER = [("-S", "mkdir,mkdirat,rmdir,rename,renameat,renameat2,symlink,symlinkat"),
         ("-S", "unlinkat", "-F", "a2&0x200")]


def rule_args(op, parts, base, key):
    return [["auditctl", op, "always,exit", "-F", "arch=b64", *p, "-F", "dir=" + base, "-F", "success=1",
             "-k", key] for p in parts]


def unlink(path):
    """unlinkat(2), as rm, find -delete and most runtimes' removals call it."""
    fd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.unlink(os.path.basename(path), dir_fd=fd)
    finally:
        os.close(fd)


def churn(base, rounds):
    """The mix; returns the calls made by kind."""
    home = os.path.join(base, "web1")
    www = os.path.join(home, "public_html")
    os.makedirs(os.path.join(www, "cache"))
    os.makedirs(os.path.join(home, "Maildir", "new"))
    os.makedirs(os.path.join(home, "releases", "0"))
    os.symlink("releases/0", os.path.join(home, "current"))
    calls = {"file unlink": 0, "hard link": 0, "file rename": 0, "folder change": 0, "link swap": 0}
    for r in range(rounds):
        for i in range(10):
            session = os.path.join(www, f"sess_{r}_{i}")
            with open(session, "w") as f:
                f.write("s")
            unlink(session)
            calls["file unlink"] += 1
            tmp = os.path.join(home, "Maildir", f"tmp{i}")
            with open(tmp, "w") as f:
                f.write("m")
            # linkat(2), as ln and mail delivery agents call it.
            os.link(tmp, os.path.join(home, "Maildir", "new", f"{r}.{i}"), follow_symlinks=False)
            unlink(tmp)
            calls["hard link"] += 1
            calls["file unlink"] += 1
            cache = os.path.join(www, "cache", f"c{i}")
            with open(cache + ".new", "w") as f:
                f.write("c")
            os.rename(cache + ".new", cache)
            calls["file rename"] += 1
        folder = os.path.join(www, f"upload{r}")
        os.mkdir(folder)
        os.rename(folder, folder + ".old")
        os.rmdir(folder + ".old")
        calls["folder change"] += 3
        release = os.path.join(home, "releases", str(r + 1))
        os.mkdir(release)
        calls["folder change"] += 1
        os.symlink(f"releases/{r + 1}", os.path.join(home, "current.tmp"))
        os.rename(os.path.join(home, "current.tmp"), os.path.join(home, "current"))
        calls["link swap"] += 2
    return calls


def measure(parts, rounds):
    root = tempfile.mkdtemp(prefix="pbx-bytes-")
    base = os.path.join(root, "home")
    os.makedirs(base)
    key = "pbxb_" + secrets.token_hex(4)
    try:
        for args in rule_args("-a", parts, base, key):
            subprocess.run(args, check=True, capture_output=True)
        calls = churn(base, rounds)
    finally:
        for args in rule_args("-d", parts, base, key):
            subprocess.run(args, capture_output=True)
        shutil.rmtree(root, ignore_errors=True)
    out = subprocess.run(["ausearch", "--raw", "-k", key], capture_output=True, text=True).stdout
    lines = [l for l in out.splitlines() if not l.startswith("type=CONFIG_CHANGE")]
    events = {l.split("msg=audit(", 1)[1].split(")", 1)[0] for l in lines if "msg=audit(" in l}
    # Each record as the log holds it, with its line feed.
    return calls, len(events), sum(len(l) + 1 for l in lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=100)
    args = ap.parse_args()
    results = {}
    for label, parts in (("before", BEFORE), ("after", AFTER)):
        calls, events, size = measure(parts, args.rounds)
        results[label] = (events, size)
    total = sum(calls.values())
    print("calls: " + ", ".join(f"{n} {kind}" for kind, n in calls.items()) + f" ({total} in all)")
    print(f"{'rule':8} {'events':>8} {'bytes':>10} {'bytes/call':>11}")
    for label, (events, size) in results.items():
        print(f"{label:8} {events:8} {size:10} {size / total:11.1f}")
    before, after = results["before"][1], results["after"][1]
    print(f"after/before: {after / before:.3f}")


if __name__ == "__main__":
    main()
