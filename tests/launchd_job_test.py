#!/usr/bin/env python3
"""The launchd job of the helper, parsed as launchd parses it, against the program's own
built-in locations (printed by velmora-default-paths).

    launchd_job_test.py PLIST DEFAULT_PATHS_TOOL
"""
import os
import plistlib
import subprocess
import sys
import unittest

PLIST, PATHS_TOOL = sys.argv[1], sys.argv[2]

# The daemon's longest shutdown: 8 s grace for openvpn after SIGTERM, 5 s more after its
# SIGKILL, 2 s for the connections in service.
WORST_SHUTDOWN_SECONDS = 8 + 5 + 2


def default_paths():
    out = subprocess.run([PATHS_TOOL], check=True, capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


class LaunchdJobTest(unittest.TestCase):
    def setUp(self):
        with open(PLIST, "rb") as f:
            self.job = plistlib.load(f)
        self.paths = default_paths()

    def test_runs_the_installed_program_as_daemon(self):
        # Only the command: path flags are refused when running as root.
        self.assertEqual(self.job["ProgramArguments"], [self.paths["helper"], "serve"])
        self.assertNotIn("Program", self.job)
        self.assertEqual(self.job["Label"], "quenlith.vpn.helper")
        self.assertIs(self.job["RunAtLoad"], True)
        # launchd starts a daemon as root unless told otherwise.
        for key in ("UserName", "GroupName", "EnvironmentVariables", "WorkingDirectory"):
            self.assertNotIn(key, self.job)

    def test_restarted_only_after_a_failure(self):
        # KeepAlive true would restart a daemon stopped cleanly by SIGTERM as well.
        self.assertEqual(self.job["KeepAlive"], {"SuccessfulExit": False})
        # Retries of a start-up that keeps failing are spaced out beyond launchd's 10 s.
        self.assertIsInstance(self.job["ThrottleInterval"], int)
        self.assertGreater(self.job["ThrottleInterval"], 10)

    def test_shutdown_is_not_cut_short(self):
        timeout = self.job["ExitTimeOut"]
        self.assertIsInstance(timeout, int)
        self.assertGreater(timeout, WORST_SHUTDOWN_SECONDS)

    def test_log_lies_outside_the_trusted_directories(self):
        log = self.job["StandardErrorPath"]
        self.assertTrue(os.path.isabs(log), log)
        self.assertEqual(os.path.normpath(log), log)
        # The helper directory may hold only the installed files, and the state directory
        # is the daemon's own.
        for d in (self.paths["helper-dir"], self.paths["state-dir"]):
            self.assertFalse(os.path.commonpath([d, log]) == d, f"{log} inside {d}")
        self.assertNotIn("StandardOutPath", self.job)

    def test_file_limit_above_the_daemons_own_bounds(self):
        # The daemon holds at most about 150 descriptors (authorisation queue, handler
        # threads, a run's files); launchd's default soft limit is 256.
        soft = self.job["SoftResourceLimits"]["NumberOfFiles"]
        hard = self.job["HardResourceLimits"]["NumberOfFiles"]
        self.assertIsInstance(soft, int)
        self.assertIsInstance(hard, int)
        self.assertGreaterEqual(soft, 512)
        self.assertLessEqual(soft, hard)

    def test_runs_as_a_standard_daemon(self):
        # Not Interactive (for what a user looks at) nor Background/Adaptive, which launchd
        # throttles until an XPC request comes: the client talks over a Unix socket.
        self.assertEqual(self.job["ProcessType"], "Standard")

    def test_files_it_creates_are_the_owners_only(self):
        # The log launchd opens for the job is created under this mask; without it the
        # mask is 022 and the log world-readable. A plist integer is decimal: 63 is 077.
        umask = self.job["Umask"]
        self.assertIsInstance(umask, int)
        self.assertEqual(umask, 0o077)

    def test_log_is_rotated_and_the_daemon_told_to_reopen_it(self):
        conf = os.path.join(os.path.dirname(PLIST), "quenlith.vpn.helper.newsyslog.conf")
        with open(conf) as f:
            entries = [l.split() for l in f if l.strip() and not l.lstrip().startswith("#")]
        self.assertEqual(len(entries), 1, entries)
        # newsyslog.conf(5): logfilename [owner:group] mode count size when flags
        # [/pid_file] [sig_num].
        self.assertEqual(len(entries[0]), 9, entries[0])
        name, owner, mode, count, size, when, flags, pid_file, sig = entries[0]
        self.assertEqual(name, self.job["StandardErrorPath"])
        self.assertEqual(owner, "root:wheel")
        # The new file is made as the job's umask would make it.
        self.assertEqual(int(mode, 8), 0o666 & ~self.job["Umask"])
        self.assertGreater(int(count), 0)
        self.assertGreater(int(size), 0)
        # The daemon's pid file and SIGUSR1, on which it reopens its log: 30 on macOS
        # (MacOSX12.0.sdk usr/include/sys/signal.h:122, as XNU's bsd/sys/signal.h). Not the
        # default SIGHUP, which stops the daemon.
        self.assertEqual(pid_file, self.paths["pid-file"])
        self.assertEqual(int(sig), 30)
        # N would send no signal at all.
        self.assertNotIn("N", flags)
        # No compression: a daemon whose reopen failed keeps writing to the renamed file,
        # which the compressor would unlink under it.
        for compress in "JZXY":
            self.assertNotIn(compress, flags)
        # B: no "logfile turned over" line among the daemon's own.
        self.assertIn("B", flags)
        self.assertEqual(when, "*")

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
