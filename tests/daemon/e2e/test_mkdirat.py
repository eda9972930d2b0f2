"""Directories made with mkdirat(2), end to end on the real audit subsystem:
GNU tar extracting an archive, and a name relative to an open directory."""

import os
import subprocess
import sys
import tarfile
import unittest

from daemon_harness import SandboxTest, wait_for

FALLBACK = "mapping *at() relative path via CWD-owner fallback (dirfd not AT_FDCWD)"


class MkdiratTest(SandboxTest):
    def test_rule_lists_mkdirat(self):
        sb = self.sandbox()
        sb.start()
        calls = sb.rule_listing().split(" -S ")[1].split()[0].split(",")
        self.assertIn("mkdirat", calls)

    def test_tar_extraction_regenerates_the_owner(self):
        sb = self.sandbox()
        home = sb.path("web1")
        os.makedirs(home)
        sb.set_docroots("web1", [sb.path("web1", "public_html")])
        # A site archive made outside the base directory.
        src = os.path.join(sb.root, "src")
        os.makedirs(os.path.join(src, "public_html"))
        with open(os.path.join(src, "public_html", "index.html"), "w") as f:
            f.write("hello\n")
        archive = os.path.join(sb.root, "site.tar")
        with tarfile.open(archive, "w") as t:
            t.add(os.path.join(src, "public_html"), arcname="public_html")
        sb.start()

        subprocess.run(["tar", "-xf", archive], cwd=home, check=True)
        self.assertTrue(os.path.isfile(sb.path("web1", "public_html", "index.html")))
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after tar -xf")
        impact = sb.with_msg("docroot-impact event")[0]
        self.assertEqual((impact["users"], impact["syscall"], impact["cwd"]), ("[web1]", "mkdirat", home))
        self.assertEqual(sb.with_msg(FALLBACK), [], "tar's name is relative to the working directory")

    def test_mkdir_relative_to_a_descriptor_is_placed_by_its_folder(self):
        sb = self.sandbox()
        home = sb.path("web1")
        os.makedirs(home)
        sb.set_docroots("web1", [sb.path("web1", "site")])
        sb.start()

        script = ("import os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                  "assert fd >= 0\n"
                  "os.mkdir('site', dir_fd=fd)\n")
        # Working at the root: the descriptor's folder decides.
        subprocess.run([sys.executable, "-c", script, home], cwd="/", check=True)
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration after mkdirat on a descriptor")
        impact = sb.with_msg("docroot-impact event")[0]
        self.assertEqual((impact["syscall"], impact["cwd"]), ("mkdirat", "/"))
        self.assertEqual(sb.with_msg(FALLBACK), [])


if __name__ == "__main__":
    unittest.main()
