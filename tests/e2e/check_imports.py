"""Checks that every .exe in the given folders imports nothing but Windows
system DLLs: no C++ runtime, GCC runtime, winpthread or zlib DLL may be
needed beside the program. Also checks the subsystem (console or window
program) of the named programs, and that the guard imports no window
libraries.

    check_imports.py --objdump OBJDUMP --dir DIR [--dir DIR...]
                     [--expect DIR NAME.exe...] [--subsystem NAME.exe=CUI|GUI ...]
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import unittest

import harness

# DLLs every Windows installation carries.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "imm32.dll", "iphlpapi.dll", "kernel32.dll", "kernelbase.dll", "msvcrt.dll", "ntdll.dll",
    "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "secur32.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "ucrtbase.dll", "user32.dll", "userenv.dll", "uxtheme.dll",
    "version.dll", "winmm.dll", "ws2_32.dll", "wsock32.dll", "mswsock.dll", "dbghelp.dll",
}

# A console program with user32 or gdi32 loaded is never sent the log-off and
# shut-down console events, so the guard's "terminated" stop would never run
# then. shell32 loads both.
NOT_IMPORTED = {"pmguard.exe": ("shell32.dll", "user32.dll", "gdi32.dll")}


def is_system_dll(name):
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith("api-ms-win-")


def headers(objdump, exe):
    return subprocess.run([objdump, "-p", exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True, timeout=60).stdout.decode("utf-8", "replace")


def imported_dlls(objdump, exe):
    return re.findall(r"^\s*DLL Name:\s*(\S+)", headers(objdump, exe), re.MULTILINE)


def subsystem(objdump, exe):
    found = re.search(r"^Subsystem\s+\S+\s+\(Windows (CUI|GUI)\)", headers(objdump, exe), re.MULTILINE)
    return found.group(1) if found else None


class ImportsTest(unittest.TestCase):
    args = None

    def test_classifier(self):
        # The names a dynamic build would pull in must be caught.
        for dll in ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "zlib1.dll"):
            self.assertFalse(is_system_dll(dll), dll)
        for dll in ("KERNEL32.dll", "msvcrt.dll", "api-ms-win-crt-runtime-l1-1-0.dll"):
            self.assertTrue(is_system_dll(dll), dll)

    def test_expected_programs_exist(self):
        if not self.args.expect:
            return
        folder, names = self.args.expect[0], self.args.expect[1:]
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(folder, name)),
                            "%s was not built into %s" % (name, folder))

    def test_subsystems(self):
        folder = self.args.expect[0] if self.args.expect else "."
        for pair in self.args.subsystem:
            name, want = pair.split("=", 1)
            exe = os.path.join(folder, name)
            if os.path.isfile(exe):
                with self.subTest(exe=name):
                    self.assertEqual(subsystem(self.args.objdump, exe), want)

    def test_no_window_libraries_in_the_guard(self):
        folder = self.args.expect[0] if self.args.expect else "."
        for name, dlls in NOT_IMPORTED.items():
            exe = os.path.join(folder, name)
            self.assertTrue(os.path.isfile(exe), "%s was not built into %s" % (name, folder))
            imported = [d.lower() for d in imported_dlls(self.args.objdump, exe)]
            self.assertIn("kernel32.dll", imported)
            self.assertEqual([d for d in dlls if d in imported], [], "%s imports %s" % (name, imported))

    def test_only_system_dlls(self):
        exes = []
        for folder in self.args.dir:
            exes += sorted(glob.glob(os.path.join(folder, "*.exe")))
            exes += sorted(glob.glob(os.path.join(folder, "*", "*.exe")))
        self.assertTrue(exes, "no .exe found in %s" % self.args.dir)
        for exe in exes:
            with self.subTest(exe=os.path.basename(exe)):
                dlls = imported_dlls(self.args.objdump, exe)
                self.assertIn("kernel32.dll", [d.lower() for d in dlls])
                foreign = [d for d in dlls if not is_system_dll(d)]
                self.assertEqual(foreign, [], "%s imports %s" % (exe, foreign))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--dir", action="append", default=[])
    parser.add_argument("--expect", nargs="+", default=[])
    parser.add_argument("--subsystem", action="append", default=[])
    ImportsTest.args, rest = parser.parse_known_args()
    harness.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
