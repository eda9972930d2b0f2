"""Benchmark of pkgfiles.get_package_files.

Builds a private RPM database holding one package of 2000 files (rpmbuild,
then rpm --justdb), makes it the default through a temporary HOME's
.rpmmacros, and times, in one run on that database:

  - pkgfiles.get_package_files(name);
  - the same lookup through rpm's own Python bindings (module `rpm`), with a
    new transaction set per call as pkgfiles does, and with one kept open;
  - `rpm -ql NAME` started as a process.

Then it makes many calls in a row and samples the resident set size, which
must stay flat.

Run it with the interpreter the module was built for; rpm's bindings are
compared only when that interpreter has them (Debian's own python3 with
python3-rpm):

  python3 bench_pkgfiles.py --module-dir BUILD/pkgfiles
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

NAME = "pbx-bench"

RECIPE = textwrap.dedent("""\
    Name: {name}
    Version: 1
    Release: 1
    Summary: benchmark package
    License: none
    %description
    Benchmark package.
    %install
    mkdir -p %{{buildroot}}/opt/{name}
    cd %{{buildroot}}/opt/{name}
    for d in $(seq 0 {dirs_last}); do mkdir dir$d; done
    for f in $(seq 0 {files_last}); do : > dir$((f % {dirs}))/file$f.txt; done
    %files
    /opt/{name}
    """)


def build_database(tmp, env, files):
    # one top directory, `dirs` subdirectories, the rest plain files
    dirs = 20
    recipe = os.path.join(tmp, NAME + ".recipe")
    with open(recipe, "w") as f:
        f.write(RECIPE.format(name=NAME, dirs=dirs, dirs_last=dirs - 1,
                          files_last=files - 1 - dirs - 1))
    topdir = os.path.join(tmp, "rpmbuild")
    dbpath = os.path.join(tmp, "db")
    quiet = dict(env=env, check=True, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    subprocess.run(["rpmbuild", "-bb", "--nodeps", "--define",
                    "_topdir " + topdir, "--define", "debug_package %{nil}",
                    recipe], **quiet)
    rpms = [os.path.join(r, n)
            for r, _, names in os.walk(os.path.join(topdir, "RPMS"))
            for n in names]
    subprocess.run(["rpm", "--dbpath", dbpath, "--initdb"], **quiet)
    subprocess.run(["rpm", "-i", "--dbpath", dbpath, "--justdb", "--nodeps",
                    *rpms], **quiet)
    return dbpath


def per_call(fn, calls, rounds):
    """Best of `rounds` mean times per call, in microseconds."""
    means = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        means.append((time.perf_counter() - start) / calls * 1e6)
    return min(means), statistics.median(means)


def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module-dir", required=True,
                        help="directory holding the built pkgfiles module")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--calls", type=int, default=200,
                        help="calls per timing round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--process-calls", type=int, default=30)
    parser.add_argument("--memory-calls", type=int, default=100000)
    opts = parser.parse_args()
    # Let an interrupted run still remove its temporary tree.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    tmp = tempfile.mkdtemp(prefix="pkgfiles-bench-")
    try:
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        dbpath = os.path.join(tmp, "db")
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write("%%_dbpath %s\n" % dbpath)
        # Before either module reads the RPM configuration.
        os.environ["HOME"] = home
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        build_database(tmp, env, opts.files)

        sys.path.insert(0, opts.module_dir)
        import pkgfiles
        try:
            import rpm
        except ImportError:
            rpm = None

        expected = subprocess.run(["rpm", "-ql", "--dbpath", dbpath, NAME],
                                  env=env, check=True, capture_output=True,
                                  text=True).stdout.splitlines()
        got = pkgfiles.get_package_files(NAME)
        assert got == expected, "pkgfiles disagrees with rpm -ql"
        print("interpreter %s, %d paths per call"
              % (sys.executable, len(got)))

        variants = [("pkgfiles.get_package_files",
                     lambda: pkgfiles.get_package_files(NAME))]
        if rpm is not None:
            def bindings_new_ts():
                ts = rpm.TransactionSet()
                return [p for h in ts.dbMatch("name", NAME)
                        for p in h[rpm.RPMTAG_FILENAMES]]
            kept = rpm.TransactionSet()

            def bindings_kept_ts():
                return [p for h in kept.dbMatch("name", NAME)
                        for p in h[rpm.RPMTAG_FILENAMES]]
            assert bindings_new_ts() == expected
            variants += [("rpm bindings, new transaction set", bindings_new_ts),
                         ("rpm bindings, kept transaction set",
                          bindings_kept_ts)]
        else:
            print("rpm's Python bindings are not available to this "
                  "interpreter: comparison skipped")

        def rpm_ql():
            subprocess.run(["rpm", "-ql", "--dbpath", dbpath, NAME], env=env,
                           check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        for _, fn in variants:  # warm the page cache and the allocator
            per_call(fn, opts.calls // 4 + 1, 1)
        results = {}
        # Rounds interleaved so that drift of the machine hits all alike.
        for _ in range(opts.rounds):
            for label, fn in variants:
                best, _ = per_call(fn, opts.calls, 1)
                results.setdefault(label, []).append(best)
        results["rpm -ql as a process"] = [
            per_call(rpm_ql, 1, opts.process_calls)[0]]

        base = min(results["pkgfiles.get_package_files"])
        print("\nper call (best round, median round), microseconds:")
        for label, values in results.items():
            best = min(values)
            print("  %-38s %10.1f %10.1f   x%.2f of pkgfiles"
                  % (label, best, statistics.median(values), best / base))

        print("\nresident memory over %d calls (KiB):" % opts.memory_calls)
        step = max(opts.memory_calls // 10, 1)
        samples = []
        for i in range(opts.memory_calls):
            pkgfiles.get_package_files(NAME)
            if i % step == step - 1:
                samples.append(rss_kib())
        print("  " + " ".join(str(s) for s in samples))
        print("  growth after the first sample: %d KiB"
              % (samples[-1] - samples[0]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
