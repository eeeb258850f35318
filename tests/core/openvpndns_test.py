"""The OpenVPN DNS hook that lies beside the tunnel helper."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import unittest

BINARY_DIR = os.environ.get("DWEX_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HOOK = os.path.join(BINARY_DIR, "lib", "dwexvpn", "openvpn-dns")
if not os.path.exists(HOOK):
    HOOK = os.path.join(SOURCE_DIR, "core", "helper", "openvpn-dns")


def load_hook():
    loader = importlib.machinery.SourceFileLoader("openvpn_dns", HOOK)
    spec = importlib.util.spec_from_loader("openvpn_dns", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


hook = load_hook()
R = "/usr/bin/resolvectl"


class OpenVpnDnsTest(unittest.TestCase):
    def test_plan(self):
        cases = [
            ("up with servers and a domain",
             {"dev": "DwexVPN", "script_type": "up", "foreign_option_1": "dhcp-option DNS 10.8.0.1",
              "foreign_option_2": "dhcp-option DNS6 fd00::1", "foreign_option_3": "dhcp-option DOMAIN corp.example"},
             [[R, "dns", "DwexVPN", "10.8.0.1", "fd00::1"], [R, "domain", "DwexVPN", "~.", "corp.example"],
              [R, "default-route", "DwexVPN", "true"]]),
            ("values that could smuggle arguments are dropped",
             {"dev": "DwexVPN", "script_type": "up", "foreign_option_1": "dhcp-option DNS 10.8.0.1;reboot",
              "foreign_option_2": "dhcp-option DOMAIN -bad", "foreign_option_3": "dhcp-option DNS 10.8.0.2",
              "foreign_option_4": "dhcp-option DOMAIN a b"},
             [[R, "dns", "DwexVPN", "10.8.0.2"], [R, "domain", "DwexVPN", "~."],
              [R, "default-route", "DwexVPN", "true"]]),
            ("other pushed options are ignored",
             {"dev": "DwexVPN", "script_type": "up", "foreign_option_1": "route-gateway 10.8.0.1"}, []),
            ("numbering ends at the first gap",
             {"dev": "DwexVPN", "script_type": "up", "foreign_option_2": "dhcp-option DNS 10.8.0.1"}, []),
            ("down reverts", {"dev": "DwexVPN", "script_type": "down"}, [[R, "revert", "DwexVPN"]]),
            ("no device", {"script_type": "up"}, None),
            ("device with a space", {"dev": "a b", "script_type": "down"}, None),
            ("device too long", {"dev": "x" * 16, "script_type": "down"}, None),
            ("device with a line break", {"dev": "tun0\n", "script_type": "down"}, None),
            ("other script type", {"dev": "DwexVPN", "script_type": "route-up"}, None),
        ]
        for name, environ, expected in cases:
            with self.subTest(name):
                self.assertEqual(hook.plan(environ, R), expected)

    def test_malformed_call_fails_without_running_anything(self):
        environment = {"PATH": "/usr/bin:/bin", "dev": "bad name", "script_type": "up"}
        finished = subprocess.run([sys.executable, HOOK], env=environment, capture_output=True, timeout=30)
        self.assertEqual(finished.returncode, 1)
        self.assertIn(b"needs dev and script_type", finished.stderr)

    def test_up_without_pushed_servers_changes_nothing(self):
        environment = {"PATH": "/usr/bin:/bin", "dev": "DwexVPN", "script_type": "up"}
        finished = subprocess.run([sys.executable, HOOK], env=environment, capture_output=True, timeout=30)
        self.assertEqual((finished.returncode, finished.stdout, finished.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
