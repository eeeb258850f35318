#!/usr/bin/env python3
"""The menu entry's StartupWMClass names the window class the running program
sets, so that docks match the window to its launcher: the built program runs
as a user starts it (no smoke test) on the suite's X display, and its
windows' WM_CLASS is read back with xprop.
"""
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.path.join(os.environ.get("DWEX_BINARY_DIR", "build"), "app", "dwexvpn")
MENU_ENTRY = os.path.join(SOURCE_DIR, "app", "org.dwexvpn.desktop.in")
WINDOW_LIMIT_S = 30  # the window shows within a second or two; this only guards a hang


def x_tool(*arguments):
    return subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout.decode()


def window_classes_of(pid):
    """WM_CLASS (instance, class) of every top-level window the process owns."""
    classes = []
    for window in re.findall(r"^\s+(0x[0-9a-f]+) ", x_tool("xwininfo", "-root", "-children"), re.MULTILINE):
        properties = x_tool("xprop", "-id", window, "_NET_WM_PID", "WM_CLASS")
        owner = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", properties)
        names = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', properties)
        if owner and int(owner.group(1)) == pid and names:
            classes.append(names.groups())
    return classes


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (scripts/with-test-env.sh starts one)")
class WindowClass(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="dwex-windowclass-")
        self.env = dict(os.environ, HOME=self.home, QT_QPA_PLATFORM="xcb",
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"))

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_menu_entry_names_the_window_class(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(MENU_ENTRY, encoding="utf-8")
        expected = entry["Desktop Entry"]["StartupWMClass"]
        process = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + WINDOW_LIMIT_S
            classes = []
            while not classes and time.monotonic() < deadline and process.poll() is None:
                time.sleep(0.2)
                classes = window_classes_of(process.pid)
        finally:
            process.kill()
            process.wait(timeout=10)
        self.assertTrue(classes, "the program showed no window")
        for instance, window_class in classes:
            self.assertEqual(window_class, expected, (instance, window_class))


if __name__ == "__main__":
    for tool in ("xwininfo", "xprop"):
        if not shutil.which(tool):
            print(tool + " (x11-utils) is missing", file=sys.stderr)
            sys.exit(1)
    unittest.main()
