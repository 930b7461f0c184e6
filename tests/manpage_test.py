#!/usr/bin/env python3
"""The manual page against the program it describes: its commands and their descriptions
are those of the usage text, its flags and their help texts those of each command's -h
summary, in the same words; mandoc finds nothing wrong with it and man renders it without
a warning.

    manpage_test.py MANPAGE HELPER
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

MANPAGE, HELPER = sys.argv[1], sys.argv[2]
ENV = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}
# Where a command's description starts in the usage text.
DESCRIPTION_COLUMN = 30


def helper(*args):
    return subprocess.run([HELPER, *args], capture_output=True, text=True, env=ENV,
                          stdin=subprocess.DEVNULL, timeout=60)


def usage():
    """The usage text: {command: (synopsis, description)}, and the test flags' line as
    (caption, [flags])."""
    r = helper("-h")
    assert r.returncode == 0, r
    commands, pending, test_flags = {}, None, None
    for line in r.stdout.splitlines():
        if line.startswith("  ") and line[2] != " ":
            head, desc = line[:DESCRIPTION_COLUMN], line[DESCRIPTION_COLUMN:]
            if len(line) > DESCRIPTION_COLUMN and line[DESCRIPTION_COLUMN - 1] == " " and desc[0] != " ":
                commands[head.split()[0]] = (head.strip(), desc)
            else:
                pending = line.strip()
        elif pending and line.startswith(" " * DESCRIPTION_COLUMN):
            commands[pending.split()[0]] = (pending, line[DESCRIPTION_COLUMN:])
            pending = None
        elif ": --" in line:
            caption, flags = line.split(": ", 1)
            test_flags = (caption, [f.strip().lstrip("-") for f in flags.split(",")])
    return commands, test_flags


def summary(command):
    """A command's flags as its -h prints them: [(name, kind or None, help)], or None for a
    command without flags."""
    r = helper(command, "-h")
    if not r.stderr.startswith(f"Usage of {command}:\n"):
        return None
    assert r.returncode == 0, r
    flags = []
    for line in r.stderr.splitlines()[1:]:
        if line.startswith("    \t"):
            name, kind = flags[-1][:2]
            flags[-1] = (name, kind, line[5:])
        else:
            m = re.fullmatch(r"  -(\S+)(?: (string|int))?", line)
            assert m, line
            flags.append((m[1], m[2], None))
    return flags


class Page:
    """The mdoc source: its sections, the command list, the flag lists and the synopsis."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.lines = f.read().splitlines()
        self.sections = {}
        for i, line in enumerate(self.lines):
            if line.startswith(".Sh "):
                name = line[4:]
                self.sections[name] = []
                current = self.sections[name]
            elif self.sections:
                current.append(line)
        for name in ("SYNOPSIS", "COMMANDS", "FLAGS", "FILES", "EXIT STATUS"):
            assert name in self.sections, f"no section {name}"

    @staticmethod
    def text_after(lines, i):
        return lines[i + 1] if i + 1 < len(lines) and not lines[i + 1].startswith(".") else None

    def commands(self):
        body = self.sections["COMMANDS"]
        return {line.split()[2]: self.text_after(body, i)
                for i, line in enumerate(body) if line.startswith(".It Cm ")}

    def flag_groups(self):
        """{subsection title: (caption or None, [(name, kind or None, help)])}"""
        groups, body = {}, self.sections["FLAGS"]
        for i, line in enumerate(body):
            if line.startswith(".Ss "):
                flags = []
                groups[line[4:]] = (self.text_after(body, i), flags)
            m = re.fullmatch(r"\.It Fl -(\S+)(?: Ar (\S+))?", line)
            if m and groups:
                flags.append((m[1], m[2], self.text_after(body, i)))
        return groups

    def synopsis(self):
        """{command: [flags named in its synopsis line]}"""
        out, command = {}, None
        for line in self.sections["SYNOPSIS"]:
            if line.startswith(".Cm "):
                command = line.split()[1]
                out[command] = []
            elif line.startswith(".Nm"):
                command = None
            elif command:
                out[command] += re.findall(r"Fl -(\S+)", line)
        return out


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.page = Page(MANPAGE)
        cls.commands, cls.test_flags = usage()

    def test_commands_are_the_usage_texts(self):
        self.assertEqual(sorted(self.commands), sorted(self.page.commands()))
        for command, (_, description) in self.commands.items():
            self.assertEqual(self.page.commands()[command], description, command)
        self.assertEqual(sorted(self.commands), sorted(self.page.synopsis()))

    def test_flags_are_the_summaries(self):
        groups = self.page.flag_groups()
        for command in self.commands:
            want = summary(command)
            got = [f for title, (_, flags) in groups.items() if command in title.split(", ") for f in flags]
            if want is None:
                self.assertEqual(got, [], f"{command} takes no flags")
            else:
                self.assertEqual(sorted(got), sorted(want), command)
        # Every command a subsection names exists.
        for title in groups:
            for command in title.split(", "):
                self.assertIn(command, self.commands)

    def test_test_flags_line(self):
        caption, flags = self.test_flags
        groups = {c: g for c, g in self.page.flag_groups().items() if "serve" in c.split(", ")}
        self.assertEqual(len(groups), 1)
        (page_caption, page_flags), = groups.values()
        self.assertEqual(page_caption, caption)
        self.assertEqual(sorted(f[0] for f in page_flags), sorted(flags))

    def test_synopsis_names_the_flags_of_the_usage_text(self):
        for command, (synopsis, _) in self.commands.items():
            self.assertEqual(self.page.synopsis()[command], re.findall(r"\[--(\S+?)[\] ]", synopsis), command)

    def test_files_name_the_built_in_locations(self):
        files = "\n".join(self.page.sections["FILES"])
        for path in ("/Library/PrivilegedHelperTools/quenlith.vpn/", "/private/var/db/quenlith.vpn/",
                     "/var/run/quenlith.vpn.sock", "/var/run/quenlith.vpn",
                     "/Library/LaunchDaemons/quenlith.vpn.helper.plist"):
            self.assertIn(path, files)
        # The plist's log path and the rotation's file.
        source = os.path.dirname(os.path.abspath(MANPAGE))
        with open(os.path.join(source, "quenlith.vpn.helper.plist"), encoding="utf-8") as f:
            log = re.search(r"<key>StandardErrorPath</key>\s*<string>([^<]+)</string>", f.read())[1]
        self.assertIn(f".It Pa {log}", files)

    def test_mandoc_lint(self):
        mandoc = shutil.which("mandoc", path=ENV["PATH"])
        if not mandoc:
            self.skipTest("no mandoc (scripts/install-deps installs it)")
        r = subprocess.run([mandoc, "-T", "lint", "-W", "warning", MANPAGE], capture_output=True,
                           text=True, env=ENV)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_man_renders_it(self):
        man = shutil.which("man", path=ENV["PATH"])
        if not man:
            self.skipTest("no man (scripts/install-deps installs man-db)")
        r = subprocess.run([man, "--warnings", "-l", MANPAGE], capture_output=True, text=True,
                           env={**ENV, "MANWIDTH": "80", "MANPAGER": "cat"})
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("VELMORA-VPN-HELPER(8)"), r.stdout[:200])
        # The Russian texts come out as they went in.
        for _, description in self.commands.values():
            self.assertIn(description.split()[0], r.stdout)
        self.assertIn("каталог сеанса в строке management (default \"/RUN/s.test\")", r.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
