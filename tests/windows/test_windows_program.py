"""The release build of the Windows program under wine, with the real
Windows security functions: its options, its import table, the unit tests
of the platform-neutral parts, and the refused profile, because wine keeps
no access lists."""
import os
import re
import subprocess
import unittest

from wine import KEY_REFUSED, PROGRAMS, RELEASE, PrefixTestCase

# What Windows itself ships; the program is linked statically otherwise.
SYSTEM_DLLS = {"advapi32.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll", "user32.dll",
               "ws2_32.dll", "bcrypt.dll", "shell32.dll"}


def imported_dlls(program):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program], capture_output=True, text=True,
                          check=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}


class ReleaseProgramTest(PrefixTestCase):
    def test_imports_only_system_dlls(self):
        dlls = imported_dlls(RELEASE)
        self.assertIn("advapi32.dll", dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)

    def test_options(self):
        usage = "Lokale Adresse statt Browserstart anzeigen"
        status, out, err = self.prefix.run(RELEASE, "-h")
        self.assertEqual((status, out), (0, ""))
        self.assertIn(usage, err)
        status, out, err = self.prefix.run(RELEASE, "-nope")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("flag provided but not defined: -nope\n"), err)
        self.assertFalse(os.path.exists(self.prefix.profile))

    def test_real_check_refuses_the_profile_that_wine_cannot_protect(self):
        for _ in range(2):  # the first start makes the folder, the second finds it
            self.assertEqual(self.prefix.run(RELEASE, "-headless"), (0, KEY_REFUSED + "\n", ""))
            self.assertTrue(os.path.isdir(self.prefix.profile))
            self.assertEqual(os.listdir(self.prefix.profile), [])

    def test_without_appdata_there_is_no_profile(self):
        # Inside the program's own environment, as wine fills AppData itself.
        for value in ("", "relative\\folder"):
            with self.subTest(value=value):
                status, out, err = self.prefix.run("cmd", "/c", "set APPDATA=%s&& %s -headless" % (value, RELEASE))
                expected = "Kein privater Profilordner.\n" if value == "" else KEY_REFUSED + "\n"
                self.assertEqual((status, out, err), (0, expected, ""))
        self.assertFalse(os.path.exists(self.prefix.profile))

    def test_unit_tests_as_a_windows_program(self):
        program = os.path.join(PROGRAMS, "tests", "windows", "unit_tests_windows.exe")
        status, out, err = self.prefix.run(program, "--gtest_brief=1", timeout=600)
        self.assertEqual(status, 0, out + err)


if __name__ == "__main__":
    unittest.main()
