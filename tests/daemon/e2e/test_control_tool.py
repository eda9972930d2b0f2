"""The built daemon against a control tool that misbehaves: it leaves a
process in the background holding its output open, prints far more than a
log record should hold, or lists nothing while reporting success."""

import os
import signal
import unittest

from daemon_harness import HANG, STANDIN_BIN, SandboxTest, wait_for

# Regeneration output of the fake beyond the stand-in's own line.
BIG_OUTPUT = 1_000_000
# Output kept per run of the control tool.
OUTPUT_LIMIT = 64 * 1024
# A failed reload is tried again this long after the failure.
RETRY_DELAY = 30.0


class ControlToolTest(SandboxTest):
    def sandbox(self):
        sb = super().sandbox()
        # Wraps the stand-in: a regeneration leaves a sleeper behind on the
        # output pipe and prints a megabyte first; the listing is empty (noise
        # on standard error, status 0) while the flag file exists.
        self.background = os.path.join(sb.root, "background-pids")
        self.empty_flag = os.path.join(sb.root, "empty-listing")
        sb.fake_program("penboxctl", f"""#!/bin/sh
if [ "$1" = --site-isolation-list-docroots ] && [ -e '{self.empty_flag}' ]; then
  echo 'listing unavailable' >&2
  exit 0
fi
if [ "$1" = --site-isolation-regenerate ]; then
  sleep 600 &
  echo $! >> '{self.background}'
  head -c {BIG_OUTPUT} /dev/zero | tr '\\0' x
fi
exec '{os.path.join(STANDIN_BIN, "penboxctl")}' "$@"
""")
        self.addCleanup(self.kill_background)  # runs before the sandbox's clean-up
        return sb

    def kill_background(self):
        try:
            with open(self.background) as f:
                pids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_background_process_and_big_output(self):
        sb = self.sandbox()
        os.makedirs(sb.path("web1"))
        sb.set_docroots("web1", [sb.path("web1", "www")])
        sb.start()
        os.mkdir(sb.path("web1", "www"))
        # The run ends when the tool exits, not when the sleeper lets go of
        # the pipe.
        record = wait_for(lambda: sb.with_msg("regenerated domain isolation"), what="the regeneration record")[0]
        self.assertEqual(list(record)[-3:], ["user", "output", "output_dropped_bytes"])
        self.assertEqual(record["output"], "x" * OUTPUT_LIMIT)
        tail = len("site isolation regenerated for web1\n")
        self.assertEqual(int(record["output_dropped_bytes"]), BIG_OUTPUT + tail - OUTPUT_LIMIT)
        # Nor does the stop wait for the sleeper.
        self.assertEqual(sb.stop(), 0)

    def test_empty_listing_keeps_the_store_and_is_retried(self):
        sb = self.sandbox()
        os.makedirs(sb.path("web1"))
        sb.set_docroots("web1", [sb.path("web1", "www")])
        sb.start()
        open(self.empty_flag, "w").close()
        sb.set_docroots("web2", [sb.path("web2", "www")])
        failed = wait_for(lambda: sb.with_msg("docroots reload failed"), what="the refused reload")[0]
        self.assertEqual(failed["error"], "empty listing from penboxctl refused while the current store holds users")
        self.assertEqual(sb.with_msg("docroots reload"), [])

        # The previous store is still in use.
        os.mkdir(sb.path("web1", "www"))
        wait_for(lambda: sb.regenerated_users() == ["web1"], what="regeneration from the kept store")
        wait_for(lambda: len(sb.with_msg("docroots reload failed")) == 2, what="the post-trigger reload refused")

        # With the listing back, the retry reloads without a new reason and
        # names the reasons that were pending.
        os.remove(self.empty_flag)
        reload = wait_for(lambda: sb.with_msg("docroots reload"), timeout=RETRY_DELAY + HANG,
                          what="the retried reload")[0]
        self.assertEqual(reload["reasons"], "config-change,post-trigger")
        self.assertEqual(reload["users"], "2")


if __name__ == "__main__":
    unittest.main()
