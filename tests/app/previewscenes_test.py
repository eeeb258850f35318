#!/usr/bin/env python3
"""Black-box runs of the built dwexvpn in its preview and website-shot modes.

Each run uses a copy of the program in a scratch folder (the pictures go next
to the program) and fresh XDG folders, and must exit 0 on its own.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from concurrent.futures import ThreadPoolExecutor

BINARY = os.path.join(os.environ.get("DWEX_BINARY_DIR", "build"), "app", "dwexvpn")
RUN_LIMIT_S = 30  # the program quits itself after 1.25 s; this only guards a hang
SIDE_BY_SIDE_RUNS = 4


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def png_pixels(path):
    """Size and a digest of the pixel bytes (with each row's filter byte) of a PNG: equal for equal pictures."""
    with open(path, "rb") as f:
        data = f.read()
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            chunks.append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    return png_size(path), hashlib.sha256(zlib.decompress(b"".join(chunks))).hexdigest()


# connect(5, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.0.0.1")}, 16) = 0
CONNECT_CALL = re.compile(r"connect\(\d+, \{sa_family=(?P<family>\w+)(?P<rest>[^}]*)\}")
LOOPBACK = re.compile(r'(?:inet_addr\("127\.\d+\.\d+\.\d+"\)|inet_pton\(AF_INET6, "::1")')


def outside_connects(trace):
    """Every connect in an strace log other than to a unix socket or to loopback (name lookups on
    loopback count as outside: they are asked to go out)."""
    found = []
    for line in trace.splitlines():
        call = CONNECT_CALL.search(line)
        if not call or call["family"] in ("AF_UNIX", "AF_UNSPEC"):
            continue
        if call["family"] in ("AF_INET", "AF_INET6") and LOOPBACK.search(call["rest"]) \
                and "port=htons(53)" not in call["rest"]:
            continue
        found.append(line)
    return found


def png_rows(path):
    """Width, height, channels and the unfiltered pixel rows of an 8-bit, non-interlaced RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, chunks, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        row_start = y * (stride + 1)
        kind = raw[row_start]
        row = bytearray(raw[row_start + 1:row_start + 1 + stride])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[i] = (row[i] + predictor) & 0xFF
        rows.append(bytes(row))
        previous = row
    return width, height, channels, rows


def png_mean_luminance(path):
    """Mean luminance (0-255) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    width, height, channels, rows = png_rows(path)
    total = 0
    for row in rows:
        # Sample every 8th pixel: enough to tell a light picture from a dark one.
        for x in range(0, width, 8):
            r, g, bl = row[x * channels:x * channels + 3]
            total += (299 * r + 587 * g + 114 * bl) // 1000
    return total / (height * ((width + 7) // 8))


def right_part(path, width):
    """The rows of a PNG cut to its right-hand width pixels."""
    full_width, _, channels, rows = png_rows(path)
    return [row[(full_width - width) * channels:] for row in rows]


class PreviewRuns(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="dwex-preview-")
        self.program = os.path.join(self.scratch, "dwexvpn")
        shutil.copy2(BINARY, self.program)
        self.home = os.path.join(self.scratch, "home")
        self.env = dict(os.environ)
        self.env.update(HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"))
        if self.env.get("DISPLAY"):
            self.env["QT_QPA_PLATFORM"] = "xcb"

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_program(self, *arguments, wrapper=()):
        result = subprocess.run([*wrapper, self.program, "--smoke-test", *arguments], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT_S)
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))

    def picture(self, name):
        return os.path.join(self.scratch, name)

    def assert_user_settings_untouched(self):
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "DwexVPN")),
                         "a smoke-test run wrote the user's settings")

    def run_side_by_side(self, runs):
        """Runs the program once per {name: flags}, a few at a time, each copy with its own folder
        and settings; returns {name: folder}."""
        folders = {}
        for name in runs:
            folder = os.path.join(self.scratch, "run-" + name)
            os.makedirs(os.path.join(folder, "home"))
            shutil.copy2(BINARY, os.path.join(folder, "dwexvpn"))
            folders[name] = folder

        def run(name):
            home = os.path.join(folders[name], "home")
            env = dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
            return subprocess.run([os.path.join(folders[name], "dwexvpn"), "--smoke-test", *runs[name]], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT_S)

        with ThreadPoolExecutor(max_workers=SIDE_BY_SIDE_RUNS) as pool:
            results = dict(zip(runs, pool.map(run, runs)))
        for name, result in results.items():
            self.assertEqual(result.returncode, 0, (runs[name], result.stdout.decode(errors="replace")))
        return folders

    def test_preview_flags_write_their_pictures(self):
        cases = {
            # name: (flags, {picture: expected size or None for "the widget's own size"})
            "profile": (["--preview-profile"], {"smoke-profile.png": (1180, 780)}),
            "compact": (["--preview-profile", "--preview-connection-error", "--preview-compact"],
                        {"smoke-profile.png": (850, 600)}),
            "tour": (["--preview-guided-tour", "--preview-tour-step=3"],
                     {"guided-tour-preview.png": (1180, 780), "smoke-profile.png": (1180, 780)}),
            "settings-popup": (["--preview-profile", "--preview-settings-popup"], {"smoke-dropdown.png": None}),
            "expand": (["--preview-profile", "--preview-expand"], {"expansion-mid.png": (1180, 780)}),
            "account": (["--preview-profile", "--preview-account"], {"account-preview.png": None}),
            "transition": (["--preview-profile", "--preview-transition"], {"transition-mid.png": (1180, 780)}),
            "navigation": (["--preview-profile", "--preview-navigation"], {"navigation-mid.png": (1180, 780)}),
            "all-in-one": (["--preview-profile", "--preview-latency", "--preview-connecting",
                            "--preview-connected-dot", "--preview-traffic", "--preview-flags", "--preview-other",
                            "--preview-hover", "--preview-login-error"], {"smoke-profile.png": (1180, 780)}),
        }
        # Scenes that draw into the profile picture: each must change it against the run without
        # its own flag (what it builds on), so removing a scene shows. "--preview-hover" changes no
        # pixel (the server rows paint no hover or selection look), so it is only run.
        drawn = {
            "latency": ["--preview-latency"], "connecting": ["--preview-connecting"],
            "connected-dot": ["--preview-latency", "--preview-connected-dot"], "traffic": ["--preview-traffic"],
            "flags": ["--preview-flags"], "other": ["--preview-other"], "login-error": ["--preview-login-error"],
            "connection-error": ["--preview-connection-error"],
        }
        builds_on = {"connected-dot": "latency"}
        runs = {name: flags for name, (flags, _) in cases.items()}
        runs["profile-again"] = ["--preview-profile"]
        runs.update({name: ["--preview-profile", *flags] for name, flags in drawn.items()})
        folders = self.run_side_by_side(runs)

        def pixels(run, picture="smoke-profile.png"):
            return png_pixels(os.path.join(folders[run], picture))

        for name, (flags, pictures) in cases.items():
            for picture, size in pictures.items():
                with self.subTest(flags=flags, picture=picture):
                    path = os.path.join(folders[name], picture)
                    self.assertTrue(os.path.exists(path), picture)
                    width, height = png_size(path)
                    if size:
                        self.assertEqual((width, height), size, picture)
                    else:
                        self.assertGreater(width * height, 0, picture)
            self.assertTrue(os.path.exists(os.path.join(folders[name], "home", ".config", "DwexVPNTests")))
            self.assertFalse(os.path.exists(os.path.join(folders[name], "home", ".config", "DwexVPN")))
        self.assertEqual(pixels("profile"), pixels("profile-again"),
                         "the plain profile picture changes from run to run: comparing scenes with it proves nothing")
        for name in drawn:
            with self.subTest(scene=name):
                self.assertNotEqual(pixels(name), pixels(builds_on.get(name, "profile")),
                                    "the scene drew nothing of its own")
        for name, picture in (("tour", "guided-tour-preview.png"), ("expand", "expansion-mid.png"),
                              ("transition", "transition-mid.png"), ("navigation", "navigation-mid.png")):
            with self.subTest(scene=name):
                self.assertNotEqual(pixels(name, picture), pixels("profile"), "the scene drew nothing of its own")

    def test_page_pictures_lie_on_the_window_background(self):
        """A page alone is the page as the window shows it, right of the rail: not on a default grey."""
        self.run_program("--preview-profile", "--preview-account")
        page = self.picture("account-preview.png")
        width, _, _, rows = png_rows(page)
        self.assertTrue(rows == right_part(self.picture("smoke-profile.png"), width), "not the window's pixels")
        capture = os.path.join(self.scratch, "capture")
        for scene in ("settings", "settings-light"):
            with self.subTest(scene=scene):
                self.run_program("--website-shot=" + scene, "--capture-directory=" + capture)
                suffix = scene[len("settings"):]
                page = os.path.join(capture, "detail-settings" + suffix + ".png")
                width, _, _, rows = png_rows(page)
                self.assertTrue(rows == right_part(os.path.join(capture, "app-" + scene + ".png"), width),
                                "not the window's pixels")

    def test_tray_quit_ends_the_run(self):
        self.run_program("--preview-profile", "--preview-tray-quit")
        self.assert_user_settings_untouched()

    def test_website_scenes_write_page_and_detail_pictures(self):
        capture = os.path.join(self.scratch, "capture", "nested")
        cases = [
            ("home", ["app-home.png", "detail-locations.png", "detail-traffic.png", "detail-map.png",
                      "detail-connection.png"]),
            ("home-light", ["app-home-light.png", "detail-locations-light.png", "detail-traffic-light.png",
                            "detail-map-light.png", "detail-connection-light.png"]),
            ("account", ["app-account.png", "detail-devices.png"]),
            ("account-light", ["app-account-light.png", "detail-devices-light.png"]),
            ("account-wide", ["app-account-wide.png"]),
            ("settings", ["app-settings.png", "detail-settings.png"]),
            ("login", ["app-login.png"]),
            ("pricing", ["app-pricing.png"]),
        ]
        for scene, expected in cases:
            with self.subTest(scene=scene):
                shutil.rmtree(os.path.join(self.scratch, "capture"), ignore_errors=True)
                self.run_program("--website-shot=" + scene, "--capture-directory=" + capture)
                self.assertEqual(sorted(os.listdir(capture)), sorted(expected))
                self.assertEqual(png_size(os.path.join(capture, "app-" + scene + ".png")), (1180, 780))
                for name in expected:
                    if name.startswith(("detail-traffic", "detail-connection", "detail-devices")):
                        # Cut-out cards: clear around their rounded corners, the card itself drawn.
                        width, height, channels, rows = png_rows(os.path.join(capture, name))
                        self.assertEqual(channels, 4, name)
                        self.assertEqual(rows[0][3], 0, name)
                        self.assertGreater(rows[height // 2][(width // 2) * 4 + 3], 0, name)
        self.assert_user_settings_untouched()

    def test_light_scenes_are_light(self):
        capture = os.path.join(self.scratch, "capture")
        for scene in ("home", "home-light"):
            self.run_program("--website-shot=" + scene, "--capture-directory=" + capture)
        dark = png_mean_luminance(os.path.join(capture, "app-home.png"))
        light = png_mean_luminance(os.path.join(capture, "app-home-light.png"))
        self.assertGreater(light, 150, "the light scene is not light")
        self.assertLess(dark, 100, "the dark scene is not dark")

    def test_website_shot_without_smoke_test_writes_nothing(self):
        capture = os.path.join(self.scratch, "capture")
        process = subprocess.Popen([self.program, "--website-shot=home", "--capture-directory=" + capture],
                                   env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass  # a normal run stays open: that is the point
        finally:
            process.kill()
            process.wait()
        self.assertFalse(os.path.exists(capture))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a network namespace")
    def test_runs_without_any_network(self):
        capture = os.path.join(self.scratch, "capture")
        trace = os.path.join(self.scratch, "connect.trace")
        # Every connect is traced: inside the namespace an attempt would fail silently. Without the
        # suite's loopback stand-in a place lookup would go for the real service.
        isolated = ("strace", "-f", "-qq", "-e", "trace=connect,execve", "-o", trace, "unshare", "-n")
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.env.pop("DWEX_TEST_GEOLOCATION_URL", None)
        for arguments in (["--preview-profile", "--preview-latency"],
                          ["--website-shot=home", "--capture-directory=" + capture]):
            with self.subTest(arguments=arguments):
                self.run_program(*arguments, wrapper=isolated)
                with open(trace, encoding="utf-8", errors="replace") as f:
                    log = f.read()
                self.assertIn(self.program, log, "the trace did not follow the program")
                self.assertEqual(outside_connects(log), [])
        self.assertTrue(os.path.exists(self.picture("smoke-profile.png")))
        self.assertEqual(len(os.listdir(capture)), 5)

    def test_outside_connects_are_told_from_local_ones(self):
        trace = "\n".join([
            '7 connect(3, {sa_family=AF_UNIX, sun_path="/tmp/.X11-unix/X0"}, 110) = 0',
            '7 connect(4, {sa_family=AF_INET, sin_port=htons(4000), sin_addr=inet_addr("127.0.0.1")}, 16) = 0',
            '7 connect(4, {sa_family=AF_UNSPEC, sa_data="\\0\\0"}, 16) = 0',
            '8 connect(5, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.0.0.1")}, 16) <unfinished ...>',
            '8 connect(6, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.53")}, 16) = 0',
            '8 connect(7, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), '
            'inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 ENETUNREACH',
            '8 connect(8, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), '
            'inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0',
        ])
        self.assertEqual([line.split()[1] for line in outside_connects(trace)],
                         ["connect(5,", "connect(6,", "connect(7,"])


if __name__ == "__main__":
    if not os.path.exists(BINARY):
        print("dwexvpn is not built", file=sys.stderr)
        sys.exit(1)
    unittest.main()
