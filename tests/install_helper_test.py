#!/usr/bin/env python3
"""packaging/install-helper and scripts/sign-macos, run for real as root on Linux.

The macOS steps run with recording stand-ins for launchctl, xattr and uname first on PATH
and VELMORA_INSTALL_ROOT standing in for "/": every call is written to a log, so the tests
see the order of the steps (the old job gone before a file is replaced; the quarantine mark
removed before openvpn runs; enable, then bootstrap) and what a failure of each leaves. The
files, modes, owners, the SHA-256 sums, the installed program's self-check and the wiping
of the state directory are all real.

    install_helper_test.py SOURCE_ROOT HELPER_PROGRAM
"""
import os
import plistlib
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, HELPER = sys.argv[1], sys.argv[2]
SCRIPT = os.path.join(SOURCE, "packaging", "install-helper")
SIGN = os.path.join(SOURCE, "scripts", "sign-macos")
LABEL = "quenlith.vpn.helper"
SCRATCH_ROOT = "/var/lib/velmora-test"  # root-owned chain, closed to group and others
REAL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# launchctl: "print" succeeds while the counter file says the job is loaded (a number of
# further successful prints, or "forever"); bootout, enable and bootstrap exit with the
# status in their files (default 0). Each call is logged, with whether the watched file
# (the installed program) still holds the old installation's content.
FAKE_LAUNCHCTL = r"""#!/bin/sh
d=@DIR@
mark=new
[ -f "$WATCH" ] && [ "$(cat "$WATCH")" = old ] && mark=old
echo "launchctl $* [$mark]" >>"$d/calls"
status() { [ -f "$d/$1" ] && cat "$d/$1" || echo 0; }
case "$1" in
  print)
    n=$(cat "$d/loaded" 2>/dev/null || echo 0)
    [ "$n" = forever ] && exit 0
    [ "$n" -gt 0 ] || { echo "Could not find service" >&2; exit 113; }
    echo $((n - 1)) >"$d/loaded"
    exit 0 ;;
  bootout|enable|bootstrap) exit "$(status "$1_status")" ;;
esac
exit 64
"""
# xattr -p NAME FILE: 0 if FILE is in the quarantined list; -d NAME FILE: removes it from the
# list (or fails with the status in xattr_d_status).
FAKE_XATTR = r"""#!/bin/sh
d=@DIR@
echo "xattr $*" >>"$d/calls"
[ "$2" = com.apple.quarantine ] || exit 64
case "$1" in
  -p) grep -qxF "$3" "$d/quarantined" 2>/dev/null ;;
  -d)
    s=$(cat "$d/xattr_d_status" 2>/dev/null || echo 0)
    [ "$s" -eq 0 ] || exit "$s"
    grep -vxF "$3" "$d/quarantined" >"$d/q.tmp" 2>/dev/null; mv "$d/q.tmp" "$d/quarantined" ;;
  *) exit 64 ;;
esac
"""
FAKE_UNAME = "#!/bin/sh\necho Darwin\n"
# openvpn: logs its call and prints what the test put in its version file.
FAKE_OPENVPN = r"""#!/bin/sh
echo "openvpn $*" >>@DIR@/calls
cat @DIR@/version
exit "$(cat @DIR@/version_status 2>/dev/null || echo 0)"
"""
DEBIAN_VERSION = ("OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL]\n"
                  "library versions: OpenSSL 3.0.19 27 Jan 2026, LZO 2.10\n")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class Scratch:
    """A fresh directory (0755) under the scratch root with the stand-ins and a system root."""

    def __init__(self, macos=True):
        self.path = tempfile.mkdtemp(dir=SCRATCH_ROOT)
        os.chmod(self.path, 0o755)
        self.fake = os.path.join(self.path, "fake")
        self.bin = os.path.join(self.path, "bin")
        self.root = os.path.join(self.path, "root")
        for d in (self.fake, self.bin):
            os.mkdir(d, 0o755)
        # The system's own directories a Mac has; the state directory's parent among them.
        os.makedirs(os.path.join(self.root, "private", "var", "db"), 0o755)
        for name, text in (("launchctl", FAKE_LAUNCHCTL), ("xattr", FAKE_XATTR)):
            write(os.path.join(self.bin, name), text.replace("@DIR@", self.fake), 0o755)
        if macos:
            write(os.path.join(self.bin, "uname"), FAKE_UNAME, 0o755)
        self.openvpn = os.path.join(self.path, "openvpn")
        write(self.openvpn, FAKE_OPENVPN.replace("@DIR@", self.fake), 0o755)
        self.set("version", DEBIAN_VERSION)
        self.helper_dir = os.path.join(self.root, "Library/PrivilegedHelperTools/quenlith.vpn")
        self.state_dir = os.path.join(self.root, "private/var/db/quenlith.vpn")
        self.job = os.path.join(self.root, "Library/LaunchDaemons", LABEL + ".plist")
        self.newsyslog = os.path.join(self.root, "etc/newsyslog.d", LABEL + ".conf")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def set(self, name, value):
        write(os.path.join(self.fake, name), str(value))

    def quarantine(self, *paths):
        self.set("quarantined", "".join(p + "\n" for p in paths))

    def calls(self):
        try:
            with open(os.path.join(self.fake, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def run(self, *args, wait=1, script=SCRIPT):
        env = {"PATH": self.bin + ":" + REAL_PATH, "LANG": "C.UTF-8",
               "VELMORA_INSTALL_ROOT": self.root, "VELMORA_BOOTOUT_WAIT": str(wait),
               "WATCH": os.path.join(self.helper_dir, "velmora-vpn-helper")}
        return subprocess.run(["/bin/bash", script, *args], env=env, capture_output=True,
                              text=True, timeout=120)

    def install(self, *extra, launchd=True, wait=1):
        args = ["--helper-dir", self.helper_dir, "--helper", HELPER, "--openvpn", self.openvpn]
        return self.run(*args, *(["--launchd"] if launchd else []), *extra, wait=wait)

    def old_installation(self):
        """A helper directory as an earlier install left it: its program reads "old"."""
        os.makedirs(self.helper_dir, 0o755)
        write(os.path.join(self.helper_dir, "velmora-vpn-helper"), "old", 0o755)


def lc(args, mark="new"):
    return f"launchctl {args} [{mark}]"


PRINT = "print system/" + LABEL


class ScratchTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("install-helper needs root")

    def scratch(self, macos=True):
        s = Scratch(macos)
        self.addCleanup(s.close)
        return s

    def assertFailed(self, r, message):
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(message, r.stderr)


class LaunchdInstall(ScratchTest):
    def test_old_job_gone_before_files_change_then_enable_and_bootstrap(self):
        s = self.scratch()
        s.old_installation()
        s.set("loaded", 2)  # loaded, and still there at the first look after bootout
        prog = os.path.join(s.helper_dir, "velmora-vpn-helper")
        ovpn = os.path.join(s.helper_dir, "openvpn")
        s.quarantine(prog, ovpn, s.job)
        r = s.install()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(s.calls(), [
            lc(PRINT, "old"), lc("bootout system/" + LABEL, "old"),
            lc(PRINT, "old"), lc(PRINT, "old"),
            # The copies lose their mark before openvpn is run for its version.
            "xattr -p com.apple.quarantine " + prog, "xattr -d com.apple.quarantine " + prog,
            "xattr -p com.apple.quarantine " + ovpn, "xattr -d com.apple.quarantine " + ovpn,
            "openvpn --version",
            "xattr -p com.apple.quarantine " + s.job, "xattr -d com.apple.quarantine " + s.job,
            "xattr -p com.apple.quarantine " + s.newsyslog,
            lc("enable system/" + LABEL), lc("bootstrap system " + s.job),
        ])
        # The job and its log rotation, root:wheel 0644, as in the tree.
        for installed, source in ((s.job, LABEL + ".plist"), (s.newsyslog, LABEL + ".newsyslog.conf")):
            st = os.lstat(installed)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o644, 0, 0), installed)
            self.assertEqual(read(installed, "rb"), read(os.path.join(SOURCE, "packaging", source), "rb"))
        # The installed program judged what was installed before the job was started.
        self.assertIn("== self-check of " + s.helper_dir, r.stdout)
        self.assertIn("итог: всё в порядке", r.stdout)
        self.assertIn('"openvpnVersion": "2.6.14"', read(os.path.join(s.helper_dir, "manifest.json")))

    def test_no_old_job_no_bootout(self):
        s = self.scratch()
        r = s.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([c for c in s.calls() if c.startswith("launchctl")],
                         [lc(PRINT), lc("enable system/" + LABEL), lc("bootstrap system " + s.job)])

    def test_bootout_that_reports_a_failure_while_the_job_goes(self):
        # bootout returns EINPROGRESS (36) when the job is still stopping.
        s = self.scratch()
        s.set("loaded", 3)
        s.set("bootout_status", 36)
        r = s.install()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("launchctl bootout exited with 36, but the job is gone", r.stderr)
        self.assertEqual(s.calls()[-1], lc("bootstrap system " + s.job))

    def test_job_that_never_goes_stops_everything(self):
        s = self.scratch()
        s.old_installation()
        s.set("loaded", "forever")
        start = time.monotonic()
        r = s.install(wait=1)
        self.assertLess(time.monotonic() - start, 10)
        self.assertFailed(r, f"system/{LABEL} still loaded 1 s after launchctl bootout (exit status 0); nothing changed")
        self.assertEqual(read(os.path.join(s.helper_dir, "velmora-vpn-helper")), "old")
        self.assertEqual(os.listdir(s.helper_dir), ["velmora-vpn-helper"])
        self.assertFalse(os.path.exists(s.job))
        calls = s.calls()
        self.assertEqual(calls[:2], [lc(PRINT, "old"), lc("bootout system/" + LABEL, "old")])
        self.assertEqual(set(calls[2:]), {lc(PRINT, "old")})

    def test_enable_or_bootstrap_failure_fails_the_install(self):
        for step, message in (("enable", f"launchctl enable system/{LABEL} failed"),
                              ("bootstrap", "launchctl bootstrap system {job} failed")):
            with self.subTest(step):
                s = self.scratch()
                s.set(step + "_status", 5)
                r = s.install()
                self.assertFailed(r, message.format(job=s.job))
                launchctl = [c for c in s.calls() if c.startswith("launchctl")]
                self.assertEqual(launchctl[-1].split()[1], step)

    def test_quarantine_mark_that_stays_stops_before_openvpn_runs(self):
        s = self.scratch()
        prog = os.path.join(s.helper_dir, "velmora-vpn-helper")
        s.quarantine(prog)
        s.set("xattr_d_status", 1)
        r = s.install()
        self.assertFailed(r, f"quarantine mark of {prog} not removed")
        self.assertNotIn("openvpn --version", s.calls())
        self.assertFalse(os.path.exists(os.path.join(s.helper_dir, "manifest.json")))

    def test_failing_self_check_never_starts_the_job(self):
        s = self.scratch()
        os.makedirs(os.path.join(s.root, "Library"), 0o755)
        os.chmod(os.path.join(s.root, "Library"), 0o775)  # a parent of the helper directory
        r = s.install()
        self.assertFailed(r, "self-check of the installation failed (its report above)")
        self.assertIn("[FAIL] " + os.path.join(s.root, "Library") + ": есть запись для группы или остальных (0775)",
                      r.stdout)
        self.assertEqual([c for c in s.calls() if c.startswith("launchctl")], [lc(PRINT)])

    def test_refusals(self):
        s = self.scratch()
        other = os.path.join(s.path, "elsewhere")
        r = s.run("--helper-dir", other, "--helper", HELPER, "--openvpn", s.openvpn, "--launchd")
        self.assertFailed(r, "--launchd installs into the built-in directories")
        r = s.install("--owner", "velmora-alice")
        self.assertFailed(r, "--launchd runs the installed helper as root: no --owner")
        self.assertEqual(s.calls(), [])
        linux = self.scratch(macos=False)
        r = linux.install()
        self.assertFailed(r, "--launchd installs a launchd job: macOS only")
        # Not on macOS, nothing is asked of xattr.
        r = linux.install("--state-dir", linux.state_dir, launchd=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(linux.calls(), ["openvpn --version"])


class OpenVPNVersion(ScratchTest):
    """What openvpn prints goes into manifest.json only in openvpn's own form."""

    def test_versions(self):
        accepted = [
            (DEBIAN_VERSION, 0, "2.6.14"),
            ("OpenVPN 2.7_git aarch64-apple-darwin23.0.0 [SSL (OpenSSL)]\n", 0, "2.7_git"),
            ("OpenVPN 2.6_rc2 x\n", 0, "2.6_rc2"),
            ("OpenVPN 2.6 x86_64\n", 0, "2.6"),
            ("OpenVPN 2.4.12 x86_64-apple-darwin [SSL]\n", 1, "2.4.12"),  # old: exit status 1
            ("OpenVPN 2.6.14\n", 0, "2.6.14"),
        ]
        refused = [
            'OpenVPN 2.6.14","helperSha256":"00 x\n',
            "OpenVPN 2.6.14\\ x\n",
            "OpenVPN 2.6.14-rc1 x\n",
            "OpenVPN v2.6.14 x\n",
            "OpenVPN 2.6.14_ x\n",
            "OpenVPN 2.6.14_a_b x\n",
            "openvpn 2.6.14 x\n",
            "OpenVPN\n",
            "",
            "\nOpenVPN 2.6.14 x\n",
            "Segmentation fault\n",
        ]
        for text, status, want in accepted:
            with self.subTest(text):
                s = self.scratch(macos=False)
                s.set("version", text)
                s.set("version_status", status)
                r = s.install("--state-dir", s.state_dir, launchd=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f'"openvpnVersion": "{want}",', read(os.path.join(s.helper_dir, "manifest.json")))
        for text in refused:
            with self.subTest(text):
                s = self.scratch(macos=False)
                s.set("version", text)
                r = s.install("--state-dir", s.state_dir, launchd=False)
                self.assertFailed(r, "--version does not begin with 'OpenVPN <version>'")
                self.assertEqual(sorted(os.listdir(s.helper_dir)), ["openvpn", "velmora-vpn-helper"])


class Uninstall(ScratchTest):
    SECRETS = {"profile.ovpn": b"p" * 70000, "mgmt.pw": b"secret-password\n", "config": b"c" * 5000}

    def installed(self, macos=True):
        """An installation with a job, a state directory with a session's secrets, and a hard
        link outside the state directory to each secret (to read its blocks after removal)."""
        s = self.scratch(macos)
        if macos:
            r = s.install()
        else:
            r = s.install("--state-dir", s.state_dir, launchd=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(os.path.join(s.fake, "calls"))
        session = os.path.join(s.state_dir, "sessions", "run-1")
        os.makedirs(session, 0o700)
        os.chmod(s.state_dir, 0o755)
        os.chmod(os.path.join(s.state_dir, "sessions"), 0o700)
        write(os.path.join(s.state_dir, "helper.pid"), "4242\n", 0o600)
        links = os.path.join(s.path, "links")
        os.mkdir(links, 0o700)
        for name, data in self.SECRETS.items():
            write(os.path.join(session, name), data, 0o600)
            os.link(os.path.join(session, name), os.path.join(links, name))
        s.links = links
        return s

    def linked(self, s):
        return {n: read(os.path.join(s.links, n), "rb") for n in self.SECRETS}

    def test_everything_removed_and_the_secrets_zeroed(self):
        for macos in (True, False):
            with self.subTest("macOS" if macos else "Linux"):
                s = self.installed(macos)
                s.set("loaded", 1)
                r = s.run("--uninstall")
                self.assertEqual(r.returncode, 0, r.stderr)
                want_calls = [lc(PRINT), lc("bootout system/" + LABEL), lc(PRINT)] if macos else []
                self.assertEqual(s.calls(), want_calls)
                for p in (s.job, s.newsyslog, s.helper_dir, s.state_dir):
                    self.assertFalse(os.path.lexists(p), p)
                # The blocks the files had hold zeros now, every byte of them.
                self.assertEqual(self.linked(s), {n: b"\0" * len(d) for n, d in self.SECRETS.items()})
                self.assertIn("kept: the daemon's logs", r.stdout)

    def test_open_state_directory_removed_without_opening_it(self):
        for what, change in (("sessions open to group", lambda s: os.chmod(os.path.join(s.state_dir, "sessions"), 0o770)),
                             ("state directory another user's", lambda s: os.chown(s.state_dir, 65534, 65534))):
            with self.subTest(what):
                s = self.installed(macos=False)
                change(s)
                r = s.run("--uninstall")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("removed without wiping", r.stderr)
                self.assertFalse(os.path.lexists(s.state_dir))
                self.assertEqual(self.linked(s), self.SECRETS)

    def test_state_directory_that_is_a_link(self):
        s = self.installed(macos=False)
        target = os.path.join(s.path, "real-state")
        os.rename(s.state_dir, target)
        os.symlink(target, s.state_dir)
        r = s.run("--uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("is a symbolic link: only the link removed", r.stderr)
        self.assertFalse(os.path.lexists(s.state_dir))
        self.assertEqual(self.linked(s), self.SECRETS)
        self.assertTrue(os.path.isdir(os.path.join(target, "sessions", "run-1")))

    def test_job_that_never_goes_removes_nothing(self):
        s = self.installed()
        s.set("loaded", "forever")
        r = s.run("--uninstall", wait=1)
        self.assertFailed(r, "still loaded 1 s after launchctl bootout")
        for p in (s.job, s.newsyslog, s.helper_dir, s.state_dir):
            self.assertTrue(os.path.lexists(p), p)
        self.assertEqual(self.linked(s), self.SECRETS)


class SignMacOS(ScratchTest):
    IDENTITY = "Developer ID Application: Velmora Ltd (ABCDE12345)"
    ENTITLEMENTS = os.path.join(SOURCE, "packaging", LABEL + ".entitlements")

    def files(self):
        s = self.scratch(macos=False)
        paths = {}
        for name in ("openvpn", "velmora-vpn-helper", "notifyperm.node"):
            paths[name] = os.path.join(s.path, "signed-" + name)
            write(paths[name], "x", 0o755)
        return s, paths

    def test_dry_run_prints_what_a_mac_would_run(self):
        s, f = self.files()
        r = s.run("--identity", self.IDENTITY, "--openvpn", f["openvpn"], "--helper",
                  f["velmora-vpn-helper"], "--addon", f["notifyperm.node"], "--dry-run", script=SIGN)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [shlex.split(l) for l in r.stdout.splitlines()]
        sign = ["codesign", "--force", "--sign", self.IDENTITY, "--options", "runtime", "--timestamp"]
        self.assertEqual(lines, [
            sign + ["--identifier", "quenlith.vpn.openvpn", "--entitlements", self.ENTITLEMENTS, f["openvpn"]],
            sign + ["--identifier", "quenlith.vpn.helper", "--entitlements", self.ENTITLEMENTS,
                    f["velmora-vpn-helper"]],
            sign + ["--identifier", "quenlith.vpn.notifyperm", f["notifyperm.node"]],
            ["codesign", "--verify", "--strict", "--verbose=2", f["openvpn"]],
            ["codesign", "--verify", "--strict", "--verbose=2", f["velmora-vpn-helper"]],
            ["codesign", "--verify", "--strict", "--verbose=2", f["notifyperm.node"]],
        ])
        for p in f.values():  # nothing was run on them
            self.assertEqual(read(p), "x")

    def test_refusals(self):
        s, f = self.files()
        r = s.run("--identity", self.IDENTITY, "--openvpn", f["openvpn"], script=SIGN)
        self.assertFailed(r, "codesign runs on macOS only")
        r = s.run("--openvpn", f["openvpn"], "--dry-run", script=SIGN)
        self.assertEqual(r.returncode, 2, r.stderr)
        r = s.run("--identity", self.IDENTITY, "--openvpn", f["openvpn"], "--helper",
                  os.path.join(s.path, "none"), "--dry-run", script=SIGN)
        self.assertFailed(r, "none: no such file")

    def test_entitlements_grant_no_exception(self):
        with open(self.ENTITLEMENTS, "rb") as fh:
            ent = plistlib.load(fh)
        self.assertTrue(ent)
        for key, value in ent.items():
            self.assertIs(value, False, key)
        for key in ("com.apple.security.get-task-allow", "com.apple.security.cs.disable-library-validation",
                    "com.apple.security.cs.allow-dyld-environment-variables"):
            self.assertIn(key, ent)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
