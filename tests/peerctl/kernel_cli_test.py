"""peerctl against this machine's real kernel, which has no tunnel family."""
import os
import shutil
import subprocess
import unittest

PEERCTL = os.environ.get("PEERCTL", "")


def family_loaded():
    return os.path.exists("/sys/module/amneziawg")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kwargs)


def in_fresh_namespaces(*args):
    """Runs peerctl in a new network namespace with an empty /run, so neither
    the host's links nor its daemon sockets are seen."""
    script = 'mount -t tmpfs tmpfs /run && exec "$@"'
    return run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script, "sh", PEERCTL, *args])


@unittest.skipUnless(PEERCTL, "PEERCTL names the built program")
class RealKernel(unittest.TestCase):
    def setUp(self):
        if family_loaded():
            self.skipTest("this kernel has the tunnel module loaded")

    def test_show_of_an_interface_reports_the_missing_family(self):
        for args in (["show", "dwexabsent0"], ["show", "dwexabsent0", "peers"]):
            with self.subTest(args=args):
                result = run([PEERCTL, *args])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, "Unable to access interface: Protocol not supported\n")
                self.assertEqual(result.stdout, "")


@unittest.skipUnless(PEERCTL, "PEERCTL names the built program")
class FreshNamespace(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("new namespaces need root")
        if not shutil.which("unshare"):
            self.skipTest("unshare is not installed")
        probe = run(["unshare", "-n", "-m", "--propagation", "private", "true"])
        if probe.returncode != 0:
            self.skipTest("namespaces are not available: " + probe.stderr.strip())

    def test_interfaces_lists_nothing(self):
        result = in_fresh_namespaces("show", "interfaces")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_show_all_prints_nothing_and_succeeds(self):
        for args in (["show"], ["show", "all"], []):
            with self.subTest(args=args):
                result = in_fresh_namespaces(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
