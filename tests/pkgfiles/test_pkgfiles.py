"""Tests of the pkgfiles module against a private RPM database.

The database is built here: tiny packages are made with rpmbuild in a
temporary directory and recorded with `rpm --justdb` into a database of our
own. The module reads the RPM configuration at import, so HOME points at a
temporary home whose .rpmmacros names that database before the import; the
machine's own database is never opened (on this platform librpm's default
database lives under the caller's home, and a query as root against a
missing one creates it).

The directory holding the built module comes from PKGFILES_MODULE_DIR.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

# Longer than any step of a test takes on a loaded machine: only a hang
# reaches it.
HANG = 120.0

MODULE_DIR = os.environ.get("PKGFILES_MODULE_DIR", "")

# name, target cpu (None: the build machine's), %install body, %files body
PACKAGES = [
    ("pbx-files", None, """\
        mkdir -p %{buildroot}/opt/pbx-files/sub/deeper
        echo top > %{buildroot}/opt/pbx-files/top.txt
        echo space > "%{buildroot}/opt/pbx-files/with space.txt"
        echo nested > %{buildroot}/opt/pbx-files/sub/deeper/nested.txt
        """, "/opt/pbx-files"),
    ("pbx-empty", None, "", ""),
    ("pbx-multi", None, """\
        mkdir -p %{buildroot}/opt/pbx-multi
        echo %{_target_cpu} > %{buildroot}/opt/pbx-multi/%{_target_cpu}.txt
        """, "/opt/pbx-multi"),
    ("pbx-multi", "i686", """\
        mkdir -p %{buildroot}/opt/pbx-multi
        echo %{_target_cpu} > %{buildroot}/opt/pbx-multi/%{_target_cpu}.txt
        """, "/opt/pbx-multi"),
    ("pbx-Case", None, """\
        mkdir -p %{buildroot}/opt/pbx-case
        echo upper > %{buildroot}/opt/pbx-case/upper.txt
        """, "/opt/pbx-case/upper.txt"),
    ("pbx-case", None, """\
        mkdir -p %{buildroot}/opt/pbx-case
        echo lower > %{buildroot}/opt/pbx-case/lower.txt
        """, "/opt/pbx-case/lower.txt"),
    # A file name that is not valid UTF-8 (byte 0xff).
    ("pbx-badname", None, """\
        mkdir -p %{buildroot}/opt/pbx-badname
        echo bad > %{buildroot}/opt/pbx-badname/bad-$(printf '\\377')
        """, "/opt/pbx-badname"),
]

tmp = None        # the temporary tree holding everything below
dbpath = None     # the private database
tool_env = None   # environment for rpm and rpmbuild
pkgfiles = None   # the module, imported once the database is ready


def recipe_text(name, install, files):
    return textwrap.dedent("""\
        Name: {name}
        Version: 1
        Release: 1
        Summary: test package {name}
        License: none
        %description
        Test package {name}.
        %install
        {install}
        %files
        {files}
        """).format(name=name, install=textwrap.dedent(install), files=files)


def run_tool(*args):
    return subprocess.run(args, env=tool_env, check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout


def build_database():
    topdir = os.path.join(tmp, "rpmbuild")
    rpms = []
    for index, (name, target, install, files) in enumerate(PACKAGES):
        recipe = os.path.join(tmp, "p%d.recipe" % index)
        with open(recipe, "w") as f:
            f.write(recipe_text(name, install, files))
        args = ["rpmbuild", "-bb", "--nodeps", "--quiet",
                "--define", "_topdir " + topdir,
                "--define", "debug_package %{nil}",
                # let the non-UTF-8 file name through as a warning
                "--define", "_invalid_encoding_terminates_build 0"]
        if target:
            args += ["--target", target]
        run_tool(*args, recipe)
    for root, _, names in os.walk(os.path.join(topdir, "RPMS")):
        rpms += [os.path.join(root, n) for n in names if n.endswith(".rpm")]
    assert len(rpms) == len(PACKAGES), rpms
    run_tool("rpm", "--dbpath", dbpath, "--initdb")
    run_tool("rpm", "-i", "--dbpath", dbpath, "--justdb", "--nodeps",
             "--ignorearch", "--ignoreos", *sorted(rpms))


def setUpModule():
    global tmp, dbpath, tool_env, pkgfiles
    tmp = tempfile.mkdtemp(prefix="pkgfiles-test-")
    try:
        home = os.path.join(tmp, "home")
        dbpath = os.path.join(tmp, "db")
        os.mkdir(home)
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write("%%_dbpath %s\n" % dbpath)
        # Before anything reads the RPM configuration, this process included.
        os.environ["HOME"] = home
        tool_env = dict(os.environ)
        # The tools are not built with a sanitizer; keep its runtime out.
        tool_env.pop("LD_PRELOAD", None)
        build_database()
        sys.path.insert(0, MODULE_DIR)
        import pkgfiles as module
        pkgfiles = module
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def tearDownModule():
    shutil.rmtree(tmp, ignore_errors=True)


def rpm_ql(name):
    """The paths that `rpm -ql` prints for an installed package name."""
    out = run_tool("rpm", "-ql", "--dbpath", dbpath, name).decode("utf-8")
    lines = out.splitlines()
    return [] if lines == ["(contains no files)"] else lines


class Lookup(unittest.TestCase):
    def test_installed_names_match_rpm_ql(self):
        # name, a few paths that must be in the answer (to pin the fixture)
        cases = [
            ("pbx-files", ["/opt/pbx-files/with space.txt",
                           "/opt/pbx-files/sub/deeper/nested.txt"]),
            ("pbx-empty", []),
            ("pbx-multi", ["/opt/pbx-multi/i686.txt"]),
            ("pbx-Case", ["/opt/pbx-case/upper.txt"]),
            ("pbx-case", ["/opt/pbx-case/lower.txt"]),
        ]
        for name, must_have in cases:
            with self.subTest(name=name):
                got = pkgfiles.get_package_files(name)
                self.assertIsInstance(got, list)
                self.assertEqual(got, rpm_ql(name))
                for path in must_have:
                    self.assertIn(path, got)

    def test_same_name_lists_each_package_in_turn(self):
        got = pkgfiles.get_package_files("pbx-multi")
        # Both packages own the directory, so it is listed once per package,
        # each followed by that package's own file.
        self.assertEqual(len(got), 4, got)
        self.assertEqual(got[0], "/opt/pbx-multi")
        self.assertEqual(got[2], "/opt/pbx-multi")
        self.assertNotEqual(got[1], got[3])
        self.assertIn("/opt/pbx-multi/i686.txt", (got[1], got[3]))

    def test_names_not_installed_exactly_give_none(self):
        for name in ["pbx-nothing",       # unknown
                     "PBX-FILES",         # differs only in case
                     "pbx-MULTI",
                     "pbx-file",          # prefix of an installed name
                     "pbx-files-1-1",     # a label, not a name
                     "pbx-multi.i686",
                     ""]:
            with self.subTest(name=name):
                self.assertIsNone(pkgfiles.get_package_files(name))

    def test_each_call_returns_a_fresh_list(self):
        first = pkgfiles.get_package_files("pbx-files")
        first.clear()
        self.assertEqual(pkgfiles.get_package_files("pbx-files"),
                         rpm_ql("pbx-files"))

    def test_path_not_utf8_raises_decoding_error(self):
        with self.assertRaises(UnicodeDecodeError) as caught:
            pkgfiles.get_package_files("pbx-badname")
        self.assertEqual(caught.exception.object[-1:], b"\xff")
        # Nothing stays pending: the next call works.
        self.assertEqual(pkgfiles.get_package_files("pbx-case"),
                         rpm_ql("pbx-case"))


class Threads(unittest.TestCase):
    def test_many_threads_get_their_own_answers(self):
        names = ["pbx-files", "pbx-multi", "pbx-empty", "pbx-nothing"]
        expected = {n: (rpm_ql(n) if n != "pbx-nothing" else None)
                    for n in names}
        wrong = []

        def caller(index):
            for call in range(5):
                name = names[(index + call) % len(names)]
                got = pkgfiles.get_package_files(name)
                if got != expected[name]:
                    wrong.append((name, got))

        threads = [threading.Thread(target=caller, args=(i,))
                   for i in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads), "calls hang")
        self.assertEqual(wrong, [])

    def test_answers_hold_one_reference(self):
        got = pkgfiles.get_package_files("pbx-files")
        # the list's own, and getrefcount's argument
        self.assertEqual({sys.getrefcount(got[i]) for i in range(len(got))},
                         {2})
        self.assertEqual(sys.getrefcount(got), 2)
        nones = sys.getrefcount(None)
        for _ in range(1000):
            pkgfiles.get_package_files("pbx-nothing")
        self.assertLess(abs(sys.getrefcount(None) - nones), 10)

    def test_locked_database_lets_other_threads_and_signals_run(self):
        # librpm waits, without a time limit, on the database's own file
        # locks; another process holds them, as a writer of the database
        # would, until we close its input (or, in a failing test, a long
        # while passes). The main thread takes the alarm and then frees the
        # lock while both calls wait: neither is possible while a call holds
        # the interpreter.
        holder = subprocess.Popen(
            [sys.executable, "-c", LOCK_HOLDER,
             os.path.join(dbpath, "rpmdb.sqlite"), str(HANG)],
            env=tool_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        released = None
        try:
            self.assertEqual(holder.stdout.readline(), "locked\n")
            started, calls = [], []

            def caller():
                start = time.monotonic()
                started.append(start)
                got = pkgfiles.get_package_files("pbx-files")
                calls.append((start, time.monotonic(), got))

            alarms = []
            old_handler = signal.signal(
                signal.SIGALRM, lambda *_: alarms.append(time.monotonic()))
            try:
                # Two callers: the second waits for the first's librpm use.
                workers = [threading.Thread(target=caller) for _ in range(2)]
                begun = time.monotonic()
                for w in workers:
                    w.start()
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                while any(w.is_alive() for w in workers):
                    now = time.monotonic()
                    if now - begun > HANG:
                        break
                    # A second for the calls to reach the lock.
                    if (released is None and len(started) == 2 and alarms
                            and now - max(started) > 1.0):
                        released = time.monotonic()
                        holder.stdin.close()  # the lock goes
                    time.sleep(0.02)
                for w in workers:
                    w.join(HANG)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old_handler)
        finally:
            if not holder.stdin.closed:
                holder.stdin.close()
            holder.wait(HANG)
            holder.stdout.close()

        self.assertEqual(len(calls), 2, "a call did not end")
        self.assertIsNotNone(released, "the main thread never ran while the calls waited")
        expected = rpm_ql("pbx-files")
        for start, end, got in calls:
            self.assertEqual(got, expected)
            self.assertLess(released, end, "the lock did not hold")
        self.assertEqual(len(alarms), 1)


# Holds an exclusive lock on the file argv[1] until its input closes, at
# most argv[2] seconds.
LOCK_HOLDER = textwrap.dedent("""\
    import fcntl, select, sys
    with open(sys.argv[1], "r+b") as db:
        fcntl.lockf(db, fcntl.LOCK_EX)
        print("locked", flush=True)
        select.select([sys.stdin], [], [], float(sys.argv[2]))
    """)


class DatabaseFailures(unittest.TestCase):
    def run_with_dbpath(self, path):
        home = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write("%%_dbpath %s\n" % path)
        script = textwrap.dedent("""\
            import sys
            sys.path.insert(0, sys.argv[1])
            import pkgfiles
            try:
                print(repr(pkgfiles.get_package_files("pbx-files")))
            except Exception as e:
                print(type(e).__name__)
                print(e)
            """)
        proc = subprocess.run([sys.executable, "-c", script, MODULE_DIR],
                              env=dict(os.environ, HOME=home),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout.splitlines()

    def test_corrupt_database_raises(self):
        corrupt = tempfile.mkdtemp(dir=tmp)
        with open(os.path.join(corrupt, "rpmdb.sqlite"), "wb") as f:
            f.write(b"not a database\n" * 4096)
        out = self.run_with_dbpath(corrupt)
        self.assertEqual(out[0], "OSError", out)
        message = out[1]
        self.assertIn("cannot open the RPM database in " + corrupt, message)
        self.assertIn("not a database", message, "librpm's reason")

    def test_empty_database_gives_none(self):
        empty = tempfile.mkdtemp(dir=tmp)
        run_tool("rpm", "--dbpath", empty, "--initdb")
        self.assertEqual(self.run_with_dbpath(empty), ["None"])


BAD_CALLS = [
    ((), {}, TypeError),
    (("pbx-files", "pbx-case"), {}, TypeError),
    ((1,), {}, TypeError),
    ((None,), {}, TypeError),
    ((b"pbx-files",), {}, TypeError),
    (("pbx\0files",), {}, ValueError),
    ((), {"name": "pbx-files"}, TypeError),
]


class Arguments(unittest.TestCase):
    def test_wrong_arguments_raise_parser_exception(self):
        for args, kwargs, error in BAD_CALLS:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(error):
                    pkgfiles.get_package_files(*args, **kwargs)

    def test_wrong_arguments_do_not_open_database(self):
        # A database that does not exist yet: opening it as root creates
        # it, so its absence after the bad calls shows none reached librpm.
        home = os.path.join(tmp, "home-untouched")
        missing = os.path.join(tmp, "db-untouched")
        os.mkdir(home)
        with open(os.path.join(home, ".rpmmacros"), "w") as f:
            f.write("%%_dbpath %s\n" % missing)
        script = textwrap.dedent("""\
            import os, sys
            sys.path.insert(0, sys.argv[1])
            import pkgfiles
            for args, kwargs in {calls!r}:
                try:
                    pkgfiles.get_package_files(*args, **kwargs)
                except (TypeError, ValueError):
                    pass
                else:
                    sys.exit("call did not fail: %r %r" % (args, kwargs))
            print(os.path.exists(sys.argv[2]))
            pkgfiles.get_package_files("pbx-files")
            print(os.path.exists(sys.argv[2]))
            """).format(calls=[(a, k) for a, k, _ in BAD_CALLS])
        env = dict(os.environ, HOME=home)
        proc = subprocess.run([sys.executable, "-c", script, MODULE_DIR,
                               missing], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        before, after = proc.stdout.split()
        self.assertEqual(before, "False")
        if os.geteuid() == 0:
            # The probe is sensitive: a real query does create it.
            self.assertEqual(after, "True")


class Interface(unittest.TestCase):
    def test_names_and_doc_strings(self):
        self.assertEqual(pkgfiles.__name__, "pkgfiles")
        self.assertEqual(pkgfiles.__doc__, "Pkgfiles binding for python")
        self.assertEqual(pkgfiles.get_package_files.__doc__,
                         "Get package files list")
        self.assertEqual([n for n in dir(pkgfiles) if not n.startswith("_")],
                         ["get_package_files"])

    def test_unreadable_configuration_fails_the_import(self):
        # librpm takes its configuration directory from RPM_CONFIGDIR; an
        # empty one lacks the rpmrc that reading the configuration needs.
        empty = tempfile.mkdtemp(dir=tmp)
        script = textwrap.dedent("""\
            import sys
            sys.path.insert(0, sys.argv[1])
            try:
                import pkgfiles
            except TypeError as e:
                print(e)
            print("pkgfiles" in sys.modules)
            """)
        proc = subprocess.run([sys.executable, "-c", script, MODULE_DIR],
                              env=dict(os.environ, RPM_CONFIGDIR=empty),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines(),
                         ["RPM read config files error.", "False"])

    def test_entry_and_exit_hook_are_exported(self):
        lib = ctypes.CDLL(pkgfiles.__file__)
        for symbol in ["PyInit_pkgfiles", "desctruct_pkgfiles"]:
            with self.subTest(symbol=symbol):
                self.assertTrue(hasattr(lib, symbol))


if __name__ == "__main__":
    unittest.main()
