"""The set-up of a Wine prefix, which every test under Wine stands on: a
set-up that fails once is tried again from a clean prefix, and the retry is
recorded so that the summary counts it."""

import json
import os
import subprocess
import sys
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))


class PrefixSetUpTest(unittest.TestCase):
    def test_a_failed_first_set_up_is_tried_again_and_counted(self):
        tmp = harness.scratch_dir(self, "pm-prefix-")
        # A wineboot that fails the first time as a loaded machine's once
        # did, and runs the real one after that.
        fakebin = os.path.join(tmp, "bin")
        os.makedirs(fakebin)
        failed_once = os.path.join(tmp, "failed-once")
        real = subprocess.run(["sh", "-c", "command -v wineboot"], stdout=subprocess.PIPE, check=True)
        with open(os.path.join(fakebin, "wineboot"), "w") as f:
            f.write("#!/bin/sh\n"
                    "if [ ! -e '%s' ]; then : > '%s'; echo 'could not load kernel32.dll, status c0000135'; exit 1; fi\n"
                    "exec '%s' \"$@\"\n" % (failed_once, failed_once, real.stdout.decode().strip()))
        os.chmod(os.path.join(fakebin, "wineboot"), 0o755)
        prefix = os.path.join(tmp, "prefix")
        results = os.path.join(tmp, "results", "setup.unittest.json")
        env = dict(os.environ, PATH=fakebin + os.pathsep + os.environ["PATH"], PM_WINEPREFIX=prefix,
                   PM_RESULT_FILE=results)
        env.pop("PM_BASE_WINEPREFIX", None)
        try:
            done = subprocess.run([sys.executable, os.path.join(HERE, "harness.py"), "--ensure-prefix"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=600)
        finally:
            subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=prefix), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        self.assertTrue(os.path.exists(failed_once))
        self.assertTrue(os.path.exists(os.path.join(prefix, "system.reg")))
        with open(results, encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["cases"], [["ensure_prefix", "passed"]])
        self.assertEqual(len(report["retries"]), 1)
        self.assertIn("could not load kernel32.dll", report["retries"][0])


if __name__ == "__main__":
    harness.main()
