#!/usr/bin/env python3
"""The programs configure without any test package: GoogleTest, Google
Benchmark and clang are hidden under empty folders in a private mount
namespace, where a configure of the programs alone must pass and one with the
tests must fail (which shows that they are really hidden).
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from private_mounts import enter_private_mounts  # noqa: E402

SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIGURE_LIMIT_S = 120


def hidden_folders():
    """The test packages' folders: headers, CMake package files, sources and clang itself."""
    found = [path for path in ["/usr/include/gtest", "/usr/include/gmock", "/usr/include/benchmark",
                               "/usr/src/googletest", "/usr/src/gtest", "/usr/src/gmock"]
             if os.path.isdir(path) and not os.path.islink(path)]
    return found + sorted(glob.glob("/usr/lib/*/cmake/GTest") + glob.glob("/usr/lib/*/cmake/benchmark")
                          + glob.glob("/usr/lib/llvm-*"))


SKIP = enter_private_mounts()


@unittest.skipIf(SKIP, SKIP)
class ConfigureWithoutTestPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for folder in hidden_folders():
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", folder], check=True)

    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="dwex-configure-")

    def tearDown(self):
        shutil.rmtree(self.build, ignore_errors=True)

    def configure(self, *options):
        result = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", self.build, *options],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CONFIGURE_LIMIT_S)
        return result.returncode, result.stdout.decode(errors="replace")

    def cache(self):
        with open(os.path.join(self.build, "CMakeCache.txt"), encoding="utf-8") as f:
            return f.read()

    def test_the_packages_are_hidden(self):
        for path in ("/usr/include/gtest/gtest.h", "/usr/include/benchmark/benchmark.h"):
            self.assertFalse(os.path.exists(path), path)
        self.assertIsNone(shutil.which("clang"))

    def test_programs_alone_configure(self):
        status, output = self.configure("-DBUILD_TESTING=OFF")
        self.assertEqual(status, 0, output)
        self.assertIn("BUILD_TESTING:BOOL=OFF", self.cache())
        self.assertFalse(os.path.exists(os.path.join(self.build, "tests")))

    def test_tests_need_googletest(self):
        status, output = self.configure("-DBUILD_TESTING=ON")
        self.assertNotEqual(status, 0, output)
        self.assertIn("GoogleTest is missing", output)


if __name__ == "__main__":
    unittest.main()
