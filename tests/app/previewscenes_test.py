#!/usr/bin/env python3
"""Black-box runs of the built dwexvpn in its preview and website-shot modes.

Each run uses a copy of the program in a scratch folder (the pictures go next
to the program) and fresh XDG folders, and must exit 0 on its own.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

BINARY = os.path.join(os.environ.get("DWEX_BINARY_DIR", "build"), "app", "dwexvpn")
RUN_LIMIT_S = 30  # the program quits itself after 1.25 s; this only guards a hang


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def png_mean_luminance(path):
    """Mean luminance (0-255) of an 8-bit, non-interlaced RGB or RGBA PNG."""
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
    total = 0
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
        # Sample every 8th pixel: enough to tell a light picture from a dark one.
        for x in range(0, width, 8):
            r, g, bl = row[x * channels:x * channels + 3]
            total += (299 * r + 587 * g + 114 * bl) // 1000
        previous = row
    return total / (height * ((width + 7) // 8))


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

    def test_preview_flags_write_their_pictures(self):
        cases = [
            # flags, {picture: expected size or None for "the widget's own size"}
            (["--preview-profile"], {"smoke-profile.png": (1180, 780)}),
            (["--preview-profile", "--preview-connection-error", "--preview-compact"],
             {"smoke-profile.png": (850, 600)}),
            (["--preview-guided-tour", "--preview-tour-step=3"],
             {"guided-tour-preview.png": (1180, 780), "smoke-profile.png": (1180, 780)}),
            (["--preview-profile", "--preview-settings-popup"], {"smoke-dropdown.png": None}),
            (["--preview-profile", "--preview-expand"], {"expansion-mid.png": (1180, 780)}),
            (["--preview-profile", "--preview-account"], {"account-preview.png": None}),
            (["--preview-profile", "--preview-transition"], {"transition-mid.png": (1180, 780)}),
            (["--preview-profile", "--preview-navigation"], {"navigation-mid.png": (1180, 780)}),
            (["--preview-profile", "--preview-latency", "--preview-connecting", "--preview-connected-dot",
              "--preview-traffic", "--preview-flags", "--preview-other", "--preview-hover",
              "--preview-login-error"], {"smoke-profile.png": (1180, 780)}),
        ]
        for flags, pictures in cases:
            with self.subTest(flags=flags):
                for name in pictures:
                    if os.path.exists(self.picture(name)):
                        os.remove(self.picture(name))
                self.run_program(*flags)
                for name, size in pictures.items():
                    self.assertTrue(os.path.exists(self.picture(name)), name)
                    width, height = png_size(self.picture(name))
                    if size:
                        self.assertEqual((width, height), size, name)
                    else:
                        self.assertGreater(width * height, 0, name)
        self.assert_user_settings_untouched()
        self.assertTrue(os.path.exists(os.path.join(self.home, ".config", "DwexVPNTests")))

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
        isolated = ("unshare", "-n")
        self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.run_program("--preview-profile", "--preview-latency", wrapper=isolated)
        self.run_program("--website-shot=home", "--capture-directory=" + capture, wrapper=isolated)
        self.assertTrue(os.path.exists(self.picture("smoke-profile.png")))
        self.assertEqual(len(os.listdir(capture)), 5)


if __name__ == "__main__":
    if not os.path.exists(BINARY):
        print("dwexvpn is not built", file=sys.stderr)
        sys.exit(1)
    unittest.main()
