#!/usr/bin/env python3
"""scripts/run.sh as a desktop user meets it: an ordinary user (nobody), no
display, apt-get and sudo replaced by fakes that log every call, and a build
that is already up to date. The build is the suite's own, seen through an
overlay in a private mount namespace, so the run writes nothing into it.
"""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from private_mounts import enter_private_mounts  # noqa: E402

SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("DWEX_BINARY_DIR", "build")
RUN_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "run.sh")
INSTALL_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "install-deps.sh")
RUN_LIMIT_S = 240  # an up-to-date build and one smoke run; this only guards a hang

# Every fake logs its call; apt-get and sudo fail only when asked to install,
# so a test sees the whole sequence of calls up to the install.
FAKE_INSTALLER = """#!/bin/sh
echo "$(basename "$0") $*" >> "$FAKE_LOG"
case " $* " in *" install "*) exit 100 ;; esac
exit 0
"""
# dpkg-query as it is, except that FAKE_MISSING is not installed.
FAKE_DPKG_QUERY = """#!/bin/sh
%s "$@" | grep -v -e " ${FAKE_MISSING:-/}$"
exit 0
"""


SKIP = enter_private_mounts()
USER = pwd.getpwnam("nobody")


def write_program(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o755)


def built_targets(output):
    return set(re.findall(r"Built target (\S+)", output))


@unittest.skipIf(SKIP, SKIP)
class RunAsDesktopUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="dwex-run-")
        os.chmod(cls.scratch, 0o755)
        cls.layers = os.path.join(cls.scratch, "layers")
        os.mkdir(cls.layers)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", cls.layers], check=True)
        cls.overlays = []
        # A checkout in a closed folder (a home, a fresh temporary folder) is opened to others
        # in this namespace only.
        closed = set(cls.closed_folders_above(SOURCE_DIR) + cls.closed_folders_above(os.path.dirname(BINARY_DIR)))
        for folder in sorted(closed, key=len):
            cls.lay_overlay(folder)
            os.chmod(folder, os.stat(folder).st_mode | 0o005)
        cls.lay_overlay(BINARY_DIR)
        # Metadata only: the files stay in the build, their owner changes in the overlay.
        subprocess.run(["chown", "-R", "%d:%d" % (USER.pw_uid, USER.pw_gid), BINARY_DIR], check=True)
        cls.shims = os.path.join(cls.scratch, "shims")
        os.mkdir(cls.shims)
        write_program(os.path.join(cls.shims, "apt-get"), FAKE_INSTALLER)
        write_program(os.path.join(cls.shims, "sudo"), FAKE_INSTALLER)
        write_program(os.path.join(cls.shims, "dpkg-query"), FAKE_DPKG_QUERY % shutil.which("dpkg-query"))
        if not cls.user_can_read(RUN_SCRIPT):
            raise unittest.SkipTest("nobody cannot read the source tree at " + SOURCE_DIR)

    @classmethod
    def tearDownClass(cls):
        for folder in reversed(cls.overlays):
            subprocess.run(["umount", folder], stderr=subprocess.DEVNULL)
        subprocess.run(["umount", cls.layers], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def lay_overlay(cls, folder):
        """Writes to the folder go to a throw-away layer from now on."""
        layer = os.path.join(cls.layers, str(len(cls.overlays)))
        os.makedirs(os.path.join(layer, "upper"))
        os.makedirs(os.path.join(layer, "work"))
        overlay = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                  "lowerdir=%s,upperdir=%s/upper,workdir=%s/work,metacopy=on"
                                  % (folder, layer, layer), folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if overlay.returncode != 0:
            raise unittest.SkipTest("no overlay mount on %s here: %s" % (folder, overlay.stdout.decode(errors="replace")))
        cls.overlays.append(folder)

    @classmethod
    def closed_folders_above(cls, path):
        """The folders from / down to path that others may not read and enter."""
        path = os.path.realpath(path)
        folders = []
        while True:
            if os.stat(path).st_mode & 0o005 != 0o005:
                folders.insert(0, path)
            if path == "/":
                return folders
            path = os.path.dirname(path)

    @classmethod
    def as_user(cls):
        return ["setpriv", "--reuid", str(USER.pw_uid), "--regid", str(USER.pw_gid), "--clear-groups", "--"]

    @classmethod
    def user_can_read(cls, path):
        return subprocess.run(cls.as_user() + ["test", "-r", path]).returncode == 0

    def setUp(self):
        self.case = tempfile.mkdtemp(dir=self.scratch)
        os.chmod(self.case, 0o755)
        self.home = os.path.join(self.case, "home")
        self.runtime = os.path.join(self.case, "runtime")
        self.log = os.path.join(self.case, "fake.log")
        os.mkdir(self.home)
        os.mkdir(self.runtime, 0o700)
        open(self.log, "w").close()
        for path in (self.home, self.runtime, self.log):
            os.chown(path, USER.pw_uid, USER.pw_gid)

    def run_script(self, command, missing=None, user=True, display=None):
        # A clean environment: no display unless given, no platform choice from the suite.
        environment = ["DISPLAY=" + display] if display else []
        environment += ["HOME=" + self.home, "XDG_RUNTIME_DIR=" + self.runtime,
                       "PATH=%s:/usr/local/bin:/usr/bin:/bin" % self.shims,
                       "DWEX_RUN_BUILD_DIR=" + BINARY_DIR, "CMAKE_BUILD_PARALLEL_LEVEL=2",
                       "FAKE_LOG=" + self.log, "FAKE_MISSING=" + (missing or "/")]
        result = subprocess.run((self.as_user() if user else []) + ["env", "-i"] + environment + command,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_S)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def fake_calls(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read().splitlines()

    def pictures_named(self, output):
        return re.findall(r"^Picture: (.+)$", output, re.MULTILINE)

    def assert_only_programs_built(self, output):
        targets = built_targets(output)
        self.assertTrue({"dwexvpn", "peerctl"} <= targets, output)
        self.assertEqual([t for t in targets if re.search("test|bench|fuzz", t)], [], output)

    def test_no_display_runs_the_scene_asked_for_and_names_its_picture(self):
        status, output, errors = self.run_script(["bash", RUN_SCRIPT, "--preview-profile", "--preview-latency",
                                                  "--preview-traffic"])
        self.assertEqual(status, 0, output + errors)
        self.assertEqual(self.fake_calls(), [], "no package is missing, so nothing may be installed")
        self.assert_only_programs_built(output)
        profile = os.path.join(BINARY_DIR, "app", "smoke-profile.png")
        self.assertEqual(self.pictures_named(output), [profile], output)
        self.assertEqual(os.stat(profile).st_uid, USER.pw_uid)

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (scripts/with-test-env.sh starts one)")
    def test_display_run_names_its_picture_too(self):
        status, output, errors = self.run_script(["bash", RUN_SCRIPT, "--smoke-test", "--preview-profile"],
                                                 display=os.environ["DISPLAY"])
        self.assertEqual(status, 0, output + errors)
        self.assertNotIn("No display", errors)
        self.assertEqual(self.pictures_named(output), [os.path.join(BINARY_DIR, "app", "smoke-profile.png")], output)

    def test_every_picture_of_a_capture_directory_is_named(self):
        capture = os.path.join(self.home, "capture")
        status, output, errors = self.run_script(["bash", RUN_SCRIPT, "--website-shot=home",
                                                  "--capture-directory=" + capture])
        self.assertEqual(status, 0, output + errors)
        named = self.pictures_named(output)
        written = [os.path.join(capture, name) for name in os.listdir(capture)]
        self.assertEqual(len(written), 5)
        self.assertEqual(sorted(p for p in named if p.startswith(capture + "/")), sorted(written))
        for picture in named:
            self.assertTrue(os.path.isfile(picture), picture)

    def test_user_installs_only_the_missing_package_through_sudo(self):
        status, output, errors = self.run_script(["bash", RUN_SCRIPT], missing="qt6-wayland")
        self.assertNotEqual(status, 0)
        self.assertEqual(self.fake_calls(), [
            "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q",
            "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q qt6-wayland",
        ])
        self.assertIn("qt6-wayland", errors)
        self.assertEqual(built_targets(output), set())

    def test_root_installs_the_missing_package_after_an_update(self):
        status, _, errors = self.run_script(["bash", INSTALL_SCRIPT, "test"], missing="strace", user=False)
        self.assertNotEqual(status, 0)
        self.assertEqual(self.fake_calls(), [
            "apt-get update -q",
            "apt-get install -y -q strace",
        ], errors)


if __name__ == "__main__":
    unittest.main()
