#!/usr/bin/env python3
"""Audit logs for the benchmarks, built from lines this machine's kernel wrote
(audit daemon's enriched format), under fresh event stamps.

Kinds:
  mixed    a busy hardened host: about 28 % of lines of record types the
           assembler never keeps (PROCTITLE, SOCKADDR, EXECVE, USER, OBJ_PID,
           FD_PAIR, CONFIG_CHANGE ...); events of five other rule keys, of
           which about 6 % are directory-relative calls on a real directory
           descriptor (the filter hands them on unresolved) and about 3 % name
           absolute paths under the base directory (the filter hands them on
           by the base-directory check), the rest happening elsewhere (the
           filter drops them after assembly); the records of up to four
           concurrent events interleaved the way the audit daemon writes them,
           serial numbers rising in the order the events start.
  hardened a hardened host's log: the mixed log, but with a deletion rule
           for every login user (key "hard_delete"), so that about a third of
           the events are rm -r's unlinkat calls on a real directory
           descriptor, 85 % of files and 15 % of directories, nine in ten of
           them from working directories outside the base directory and the
           rest from below it (in no user's document root).
  dropped  the earlier benchmark's log: the events of tests' enriched.log
           one after the other, every one of them dropped by the filter.
  flood    only events of other rule keys with absolute names under the base
           directory, interleaved: every one is handed on, nobody impacted as
           long as no document root lies below BASE/shared.

The same seed and arguments give the same bytes. Used as a module
(generate(...)) by bench_daemon.py and as a command by watcher_bench:

  mixedlog.py --kind mixed --lines 2000000 --base /tmp/x/home --seed 1 --out FILE
"""

import argparse
import json
import os
import random
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURED = os.path.join(HERE, "captured.log")
ENRICHED = os.path.join(HERE, "..", "..", "tests", "daemon", "watcher", "testdata", "enriched.log")

STAMP = re.compile(r"msg=audit\((\d+)\.(\d+):(\d+)\)")
SYSCALL_NAME = re.compile(r"\x1dARCH=\S+ SYSCALL=(\w+)")
FIELD_A0 = re.compile(r" a0=(\w+)")
FIELD_ITEMS = re.compile(r" items=(\d+)")
FIELD_KEY = re.compile(r' key=("[^"]*"|\(null\))')
PATH_NAME = re.compile(r" name=(\"[^\"]*\"|\S+)")
NAMETYPE = re.compile(r" nametype=(\w+)")

# The directories and keys the captures were made with, and what they stand for.
CAPTURE_DIRS = ("/tmp/pbx14cap.n4u_7m7q", "/tmp/pbxcap.qjx9")
CAPTURE_CWD = "/tmp/capture"
CAPTURE_KEYS = {
    "pbx14c_0a35a6_dirs": "hard_dirs", "pbx14c_0a35a6_perm": "hard_perm", "pbx14c_0a35a6_files": "hard_files",
    "pbx14c_0a35a6_exec": "hard_exec", "pbx14c_0a35a6_proc": "hard_proc",
    "pbxt_8ca841fd_n": "ops_files", "pbxt_8ca841fd": "ops_dirs",
}

# The assembler's set of calls (events of other calls never enter its pool).
ALLOWED = set("mkdir rmdir rename renameat renameat2 unlinkat linkat open openat openat2 creat write pwrite64 writev "
              "pwritev pwritev2 truncate ftruncate fallocate chmod fchmod fchmodat chown fchown fchownat lchown "
              "setxattr lsetxattr fsetxattr removexattr lremovexattr fremovexattr utime utimes futimesat utimensat "
              "symlink symlinkat link mknod mknodat unlink mkdirat".split())
DIRFD_CALLS = {"mkdirat", "renameat", "renameat2", "unlinkat", "linkat", "symlinkat", "fchmodat", "fchownat", "utimensat",
               "openat", "mknodat", "futimesat"}
KEPT_TYPES = {"CREATE", "DELETE", "NORMAL", "MOVE"}
ASSEMBLED = ("type=SYSCALL ", "type=CWD ", "type=PATH ")
# Records a host writes once in a while (a start of the audit daemon, a
# crash), not in every few hundred lines; libauparse also holds an
# ANOM_ABEND open until two seconds of log time have passed, which would
# make its reference figure depend on how often they come.
RARE = ("type=DAEMON_START ", "type=ANOM_ABEND ")

ELSEWHERE = ("/srv/app/releases", "/var/lib/builds/w3", "/home/ops/work", "/opt/site/cache")
OTHER_CWD = ("/root", "/srv/app", "/var/lib/builds")

# After each record, the chance that another event starts while the open
# ones still have records to come.
INTERLEAVE = 0.45

DIR, HEXDIR, CWD, STAMPMARK = "\x00D\x00", "\x00H\x00", "\x00C\x00", "\x00S\x00"


def _hex(s):
    return s.encode().hex().upper()


def _read_events(path):
    """Events of a captured log in the order their first record appears."""
    events, order = {}, []
    with open(path, "rb") as f:
        for raw in f.read().decode("utf-8", "surrogateescape").split("\n"):
            m = STAMP.search(raw)
            if not m:
                continue
            k = m.group(0)
            if k not in events:
                events[k] = []
                order.append(k)
            events[k].append(raw + "\n")
    return [events[k] for k in order]


def _template(lines):
    out = []
    for line in lines:
        line = STAMP.sub(STAMPMARK, line, count=1)
        for d in CAPTURE_DIRS:
            line = line.replace(d, DIR).replace(_hex(d), HEXDIR)
        line = line.replace(CAPTURE_CWD, CWD)
        for old, new in CAPTURE_KEYS.items():
            line = line.replace(f'key="{old}"', f'key="{new}"')
        out.append(line)
    return out


def _classify(lines):
    """unrelated: never assembled or never kept; dirfd: handed on unresolved;
    absolute: every kept name absolute below the capture directory; keyed:
    the rest of the other keys' assembled events."""
    sys_line = next((l for l in lines if l.startswith("type=SYSCALL ")), None)
    if sys_line is None:
        return "unrelated"
    name = SYSCALL_NAME.search(sys_line)
    items = FIELD_ITEMS.search(sys_line)
    key = FIELD_KEY.search(sys_line)
    if not name or name.group(1) not in ALLOWED or not items or int(items.group(1)) == 0 or \
            not key or key.group(1) == "(null)":
        return "unrelated"
    names = []
    for l in lines:
        if l.startswith("type=PATH "):
            nt = NAMETYPE.search(l)
            if nt and nt.group(1) in KEPT_TYPES:
                names.append(PATH_NAME.search(l).group(1).strip('"'))
    a0 = FIELD_A0.search(sys_line).group(1)
    if name.group(1) in DIRFD_CALLS and a0 not in ("ffffff9c", "ffffffffffffff9c") and \
            any(n and not n.startswith(("/", DIR, HEXDIR)) and n != "(null)" for n in names):
        return "dirfd"
    if names and all(n.startswith(DIR) for n in names):
        return "absolute"
    return "keyed"


def templates():
    """Captured events by class, as templates."""
    by_class = {"unrelated": [], "keyed": [], "dirfd": [], "absolute": []}
    for path in (CAPTURED, ENRICHED):
        for ev in _read_events(path):
            if ev[0].startswith(RARE):
                continue
            t = _template(ev)
            by_class[_classify(t)].append(t)
    # Absolute names are also kept events of other keys elsewhere.
    by_class["keyed"] += by_class["absolute"]
    return by_class


def _unrelated_lines(t):
    return sum(1 for l in t if not l.startswith(ASSEMBLED))


class _Writer:
    """Interleaves events: up to `concurrency` events are open at a time, the
    next record comes from one of them at random, each event's own records
    stay in order. An event's serial is given when its first record goes out."""

    def __init__(self, out, rng, interleave, concurrency=4, first_serial=1000, first_second=1797000000):
        self.out, self.rng, self.concurrency, self.interleave = out, rng, concurrency, interleave
        self.serial, self.second = first_serial, first_second
        self.active = []
        self.buf = []
        self.lines = 0

    def _emit(self, ev=None):
        if ev is None:
            ev = self.rng.choice(self.active) if len(self.active) > 1 else self.active[0]
        self.buf.append(ev[0][ev[1]])
        ev[1] += 1
        self.lines += 1
        if ev[1] == len(ev[0]):
            self.active.remove(ev)
        if len(self.buf) >= 20000:
            self.out.write("".join(self.buf))
            self.buf.clear()

    def add(self, lines, subst):
        while len(self.active) >= self.concurrency or (self.active and self.rng.random() >= self.interleave):
            self._emit()
        self.serial += 1
        if self.serial % 1000 == 0:
            self.second += 1
        stamp = f"msg=audit({self.second}.{self.serial % 1000:03}:{self.serial})"
        ev = []
        for l in lines:
            l = l.replace(STAMPMARK, stamp)
            if "\x00" in l:
                for a, b in subst:
                    l = l.replace(a, b)
            ev.append(l)
        self.active.append([ev, 0])
        self._emit(self.active[-1])

    def finish(self):
        while self.active:
            self._emit()
        self.out.write("".join(self.buf))
        self.buf.clear()


def _subst(rng, where, cwd):
    return ((DIR, where), (HEXDIR, _hex(where)), (CWD, cwd))


# rm -r on a hardened host: its unlinkat calls on a descriptor, by the
# captured events of a directory and of a file.
RM_KEY = "hard_delete"
RM_DIR_SHARE = 0.15
RM_INSIDE_SHARE = 0.1


def rm_templates():
    """The captured unlinkat events on a descriptor: [directory, file]."""
    found = {}
    for ev in _read_events(CAPTURED):
        sys_line = ev[0]
        if "SYSCALL=unlinkat" not in sys_line or " a0=3 " not in sys_line:
            continue
        kind = "dir" if " a2=200 " in sys_line else "file"
        t = _template(ev)
        found.setdefault(kind, [FIELD_KEY.sub(f' key="{RM_KEY}"', l) if l.startswith("type=SYSCALL ") else l
                                for l in t])
    return [found["dir"], found["file"]]


def _mixed(out, lines_wanted, base, rng, interleave, unrelated_share, dirfd_share, absolute_share, own_key, own_share,
           rm_share=0.0):
    t = templates()
    rm_dir, rm_file = rm_templates()
    keyed, dirfd, absolute, unrelated = t["keyed"], t["dirfd"], t["absolute"], t["unrelated"]
    # The share of unrelated events that gives the wanted share of unrelated
    # record types: the keyed events bring their PROCTITLE lines.
    def avg(ts, f):
        return sum(f(x) for x in ts) / len(ts)
    ek, rk = avg(keyed, len), avg(keyed, _unrelated_lines)
    eu, ru = avg(unrelated, len), avg(unrelated, _unrelated_lines)
    x = unrelated_share * ek - rk
    p_unrelated = max(0.0, x / (x + ru - unrelated_share * eu))
    w = _Writer(out, rng, interleave)
    counts = dict.fromkeys(("unrelated", "keyed", "dirfd", "absolute", "own", "rm_outside", "rm_inside"), 0)
    while w.lines < lines_wanted:
        r = rng.random()
        if rm_share and rng.random() < rm_share:
            tmpl = rm_dir if rng.random() < RM_DIR_SHARE else rm_file
            if rng.random() < RM_INSIDE_SHARE:
                kind, cwd = "rm_inside", f"{base}/h{rng.randrange(8)}/tmp/build"
            else:
                kind, cwd = "rm_outside", rng.choice(OTHER_CWD)
            counts[kind] += 1
            w.add(tmpl, _subst(rng, cwd, cwd))
            continue
        if r < p_unrelated:
            kind, tmpl, subst = "unrelated", rng.choice(unrelated), _subst(rng, rng.choice(ELSEWHERE), rng.choice(OTHER_CWD))
        else:
            r = rng.random()
            if r < dirfd_share:
                kind, tmpl = "dirfd", rng.choice(dirfd)
                subst = _subst(rng, rng.choice(ELSEWHERE), rng.choice(OTHER_CWD))
            elif r < dirfd_share + absolute_share:
                kind, tmpl = "absolute", rng.choice(absolute)
                subst = _subst(rng, f"{base}/shared/s{rng.randrange(8)}", rng.choice(OTHER_CWD))
            elif own_key and r < dirfd_share + absolute_share + own_share:
                kind, tmpl = "own", rng.choice(absolute)
                subst = _subst(rng, f"{base}/shared/s{rng.randrange(8)}", rng.choice(OTHER_CWD))
                tmpl = [FIELD_KEY.sub(f' key="{own_key}"', l) if l.startswith("type=SYSCALL ") else l for l in tmpl]
            else:
                kind, tmpl = "keyed", rng.choice(keyed)
                subst = _subst(rng, rng.choice(ELSEWHERE), rng.choice(OTHER_CWD))
        counts[kind] += 1
        w.add(tmpl, subst)
    w.finish()
    return w.lines, counts


# The share of events (not of lines) that are rm's calls on the hardened host.
HARDENED_RM_SHARE = 0.3


def _flood(out, events, base, rng, interleave):
    absolute = templates()["absolute"]
    w = _Writer(out, rng, interleave)
    for _ in range(events):
        w.add(rng.choice(absolute), _subst(rng, f"{base}/shared/s{rng.randrange(8)}", rng.choice(OTHER_CWD)))
    w.finish()
    return w.lines, {"absolute": events}


def _dropped(out, lines_wanted, noise_base):
    """The earlier benchmark's log, unchanged: enriched.log's events one after
    the other under fresh stamps, the directory-relative calls left out."""
    events = []
    for ev in _read_events(ENRICHED):
        events.append([l.replace("pbxt_8ca841fd", "pbxnoise").replace("/tmp/pbxcap.qjx9", noise_base) for l in ev])

    def dropped(tmpl):
        for line in tmpl:
            m = re.search(r"SYSCALL=(\w+)", line)
            a0 = re.search(r" a0=(\w+)", line)
            if m and a0 and m.group(1).endswith(("at", "at2")) and a0.group(1) not in ("ffffff9c", "ffffffffffffff9c"):
                return False
        return True
    tmpls = [e for e in events if dropped(e)]
    written, serial, sec = 0, 1, 1797000000
    buf = []
    while written < lines_wanted:
        for tmpl in tmpls:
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
    return written, {"events": serial - 1}


def generate(path, kind, lines=2_000_000, events=100_000, base="/tmp/base", seed=1, interleave=INTERLEAVE,
             unrelated_share=0.28,
             dirfd_share=0.06, absolute_share=0.03, own_key="", own_share=0.0, noise_base="/srv/elsewhere"):
    """Writes the log to `path` and returns its figures: lines, bytes, the
    share of unrelated record types and the number of events of each class."""
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8", errors="surrogateescape", newline="") as out:
        if kind == "mixed":
            n, counts = _mixed(out, lines, base, rng, interleave, unrelated_share, dirfd_share, absolute_share, own_key, own_share)
        elif kind == "hardened":
            n, counts = _mixed(out, lines, base, rng, interleave, unrelated_share, dirfd_share, absolute_share, own_key,
                               own_share, rm_share=HARDENED_RM_SHARE)
        elif kind == "flood":
            n, counts = _flood(out, events, base, rng, interleave)
        elif kind == "dropped":
            n, counts = _dropped(out, lines, noise_base)
        else:
            raise ValueError(f"unknown kind {kind!r}")
    return {"kind": kind, "lines": n, "bytes": os.path.getsize(path), "events": counts}


def describe(path):
    """Counts of a generated log: record types, keys, shares."""
    types, keys, serials, n, unrelated, rising = {}, {}, [], 0, 0, True
    last_started = 0
    seen = set()
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "surrogateescape")
            n += 1
            t = line[5:line.index(" ")]
            types[t] = types.get(t, 0) + 1
            if not line.startswith(ASSEMBLED):
                unrelated += 1
            serial = int(STAMP.search(line).group(3))
            if serial not in seen:
                seen.add(serial)
                rising &= serial > last_started
                last_started = serial
            if t == "SYSCALL":
                k = FIELD_KEY.search(line)
                if k:
                    keys[k.group(1)] = keys.get(k.group(1), 0) + 1
    return {"lines": n, "unrelated_share": unrelated / max(n, 1), "types": types, "syscall_keys": keys,
            "serials_rising": rising}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=("mixed", "hardened", "dropped", "flood"), default="mixed")
    ap.add_argument("--lines", type=int, default=2_000_000, help="lines wanted (mixed, dropped)")
    ap.add_argument("--events", type=int, default=100_000, help="events (flood)")
    ap.add_argument("--base", default="/tmp/base", help="the daemon's base directory")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--interleave", type=float, default=INTERLEAVE,
                    help="chance after a record that another event starts while open ones remain (0: none)")
    ap.add_argument("--own-key", default="", help="a share --own-share of events under this key (mixed)")
    ap.add_argument("--own-share", type=float, default=0.0)
    ap.add_argument("--describe", action="store_true", help="also count the written log's types and keys")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    figures = generate(args.out, args.kind, lines=args.lines, events=args.events, base=args.base, seed=args.seed, interleave=args.interleave,
                       own_key=args.own_key, own_share=args.own_share)
    if args.describe:
        figures["log"] = describe(args.out)
    json.dump(figures, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
