"""The OpenVPN DNS hook that lies beside the tunnel helper."""

import contextlib
import fcntl
import importlib.machinery
import importlib.util
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY_DIR = os.environ.get("DWEX_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HOOK = os.path.join(BINARY_DIR, "lib", "dwexvpn", "openvpn-dns")
if not os.path.exists(HOOK):
    HOOK = os.path.join(SOURCE_DIR, "core", "helper", "openvpn-dns")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import private_mounts  # noqa: E402


def load_hook():
    loader = importlib.machinery.SourceFileLoader("openvpn_dns", HOOK)
    spec = importlib.util.spec_from_loader("openvpn_dns", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


hook = load_hook()

# A resolver tool stand-in: logs its arguments and standard input, and exits
# with the status in "<name>.status" beside it (0 without one).
FAKE_TOOL = r'''#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(sys.argv[0])
entry = {"argv": [name] + sys.argv[1:], "stdin": sys.stdin.read()}
with open(os.path.join(here, "tools.log"), "a") as log:
    log.write(json.dumps(entry) + "\n")
status = os.path.join(here, name + ".status")
sys.exit(int(open(status).read()) if os.path.exists(status) else 0)
'''

PUSHED = {"foreign_option_1": "dhcp-option DNS 198.51.100.53", "foreign_option_2": "dhcp-option DNS6 2001:db8::53",
          "foreign_option_3": "dhcp-option DOMAIN corp.example"}
WRITTEN = (b"# Dwex VPN: the DNS servers of the tunnel DwexVPN; the original comes back when it goes down.\n"
           b"nameserver 198.51.100.53\nnameserver 2001:db8::53\nsearch corp.example\n")
ORIGINAL = b"# the host's own\nnameserver 192.0.2.1\noptions edns0\n"
# What an earlier tunnel left when its folder was lost.
STALE = WRITTEN.replace(b"tunnel DwexVPN;", b"tunnel tun7;")
BROKEN_NOTES = [("empty", b""), ("cut short", b'{"means": "fi'), ("not an object", b"[1]"),
                ("without a device", json.dumps({"means": "file", "written": WRITTEN.decode()}).encode()),
                ("missing", None)]


def install_tool(path, status=0):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(FAKE_TOOL)
    os.chmod(path, 0o755)
    if status:
        with open(path + ".status", "w", encoding="utf-8") as handle:
            handle.write(str(status))


def leftovers(folder):
    """What the hook left in a tunnel folder besides its lock, which goes with the folder."""
    return sorted(name for name in os.listdir(folder) if name != hook.LOCK_NAME)


def tool_calls(folder):
    path = os.path.join(folder, "tools.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle]


class Area:
    """A tunnel folder as the helper makes it, a resolver file and tool stand-ins."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="openvpn-dns-test-")
        self.tunnel = os.path.join(self.root, "dwexvpn-1-abcdefgh")
        os.mkdir(self.tunnel, 0o700)
        self.resolv_conf = os.path.join(self.root, "resolv.conf")
        with open(self.resolv_conf, "wb") as handle:
            handle.write(ORIGINAL)

    def environ(self, action, **extra):
        values = {"dev": "DwexVPN", "script_type": action, "config": os.path.join(self.tunnel, "DwexVPN.ovpn")}
        values.update(extra)
        return values

    def tool(self, name, status=0):
        path = os.path.join(self.root, name)
        install_tool(path, status)
        return path

    def calls(self):
        return [call["argv"] for call in tool_calls(self.root)]

    def resolver_text(self):
        with open(self.resolv_conf, "rb") as handle:
            return handle.read()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class PushedOptionsTest(unittest.TestCase):
    def test_pushed_options(self):
        cases = [
            ("servers and a domain", PUSHED, (["198.51.100.53", "2001:db8::53"], ["corp.example"])),
            ("values that could smuggle arguments are dropped",
             {"foreign_option_1": "dhcp-option DNS 10.8.0.1;reboot", "foreign_option_2": "dhcp-option DOMAIN -bad",
              "foreign_option_3": "dhcp-option DNS 10.8.0.2", "foreign_option_4": "dhcp-option DOMAIN a b"},
             (["10.8.0.2"], [])),
            ("other pushed options are ignored", {"foreign_option_1": "route-gateway 10.8.0.1"}, ([], [])),
            ("numbering ends at the first gap", {"foreign_option_2": "dhcp-option DNS 10.8.0.1"}, ([], [])),
        ]
        for name, environ, expected in cases:
            with self.subTest(name):
                self.assertEqual(hook.pushed_options(environ), expected)


class MeansTest(unittest.TestCase):
    """Each means through the hook's own functions, with stand-in tools."""

    def setUp(self):
        self.area = Area()

    def tearDown(self):
        self.area.remove()

    def means(self, resolvectl=None, resolved=False, resolvconf=None):
        return hook.Means(resolvectl=resolvectl, resolved=resolved, resolvconf=resolvconf,
                          resolv_conf=self.area.resolv_conf)

    def up_and_down(self, means):
        status = hook.main(self.area.environ("up", **PUSHED), means)
        during = (self.area.calls(), self.area.resolver_text())
        down = hook.main(self.area.environ("down"), means)
        return status, during, down

    def test_means_in_order(self):
        ctl, conf = "resolvectl", "resolvconf"
        up_resolved = [[ctl, "dns", "DwexVPN", "198.51.100.53", "2001:db8::53"],
                       [ctl, "domain", "DwexVPN", "~.", "corp.example"], [ctl, "default-route", "DwexVPN", "true"]]
        up_resolvconf = [[conf, "-a", "tun.DwexVPN"]]
        cases = [
            ("systemd-resolved runs", dict(ctl=0, resolved=True, conf=0), up_resolved, ORIGINAL,
             [[ctl, "revert", "DwexVPN"]]),
            ("resolvectl without the service: resolvconf", dict(ctl=0, resolved=False, conf=0), up_resolvconf,
             ORIGINAL, [[conf, "-d", "tun.DwexVPN"]]),
            ("resolved refuses: reverted, then resolvconf", dict(ctl=1, resolved=True, conf=0),
             [up_resolved[0], [ctl, "revert", "DwexVPN"]] + up_resolvconf, ORIGINAL, [[conf, "-d", "tun.DwexVPN"]]),
            ("neither: the file", dict(), [], WRITTEN, []),
            ("resolvconf fails: the file", dict(conf=1), up_resolvconf + [[conf, "-d", "tun.DwexVPN"]], WRITTEN, []),
        ]
        for name, tools, calls_up, text_up, calls_down in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                means = self.means(
                    resolvectl=self.area.tool(ctl, tools["ctl"]) if "ctl" in tools else None,
                    resolved=tools.get("resolved", False),
                    resolvconf=self.area.tool(conf, tools["conf"]) if "conf" in tools else None)
                status, (calls, text), down = self.up_and_down(means)
                self.assertEqual((status, down), (0, 0))
                self.assertEqual(calls, calls_up)
                self.assertEqual(text, text_up)
                self.assertEqual(self.area.calls()[len(calls_up):], calls_down)
                self.assertEqual(self.area.resolver_text(), ORIGINAL)
                self.assertEqual(leftovers(self.area.tunnel), [])

    def test_resolvconf_gets_the_servers_and_domains(self):
        means = self.means(resolvconf=self.area.tool("resolvconf"))
        self.assertEqual(hook.main(self.area.environ("up", **PUSHED), means), 0)
        self.assertEqual(tool_calls(self.area.root)[0]["stdin"],
                         "nameserver 198.51.100.53\nnameserver 2001:db8::53\nsearch corp.example\n")

    def test_only_three_servers_reach_the_file(self):
        pushed = {"foreign_option_%d" % n: "dhcp-option DNS 192.0.2.%d" % n for n in range(1, 6)}
        self.assertEqual(hook.main(self.area.environ("up", **pushed), self.means()), 0)
        self.assertEqual(self.area.resolver_text().count(b"nameserver"), 3)

    def test_a_link_stays_a_link(self):
        target = os.path.join(self.area.root, "managed-resolv.conf")
        os.rename(self.area.resolv_conf, target)
        os.symlink("managed-resolv.conf", self.area.resolv_conf)
        self.assertEqual(hook.main(self.area.environ("up", **PUSHED), self.means()), 0)
        self.assertFalse(os.path.islink(self.area.resolv_conf))
        self.assertEqual(self.area.resolver_text(), WRITTEN)
        with open(target, "rb") as handle:
            self.assertEqual(handle.read(), ORIGINAL)
        self.assertEqual(hook.main(self.area.environ("down"), self.means()), 0)
        self.assertEqual(os.readlink(self.area.resolv_conf), "managed-resolv.conf")
        self.assertEqual(self.area.resolver_text(), ORIGINAL)

    def test_up_again_without_down_keeps_the_true_original(self):
        for _ in range(2):
            self.assertEqual(hook.main(self.area.environ("up", **PUSHED), self.means()), 0)
        self.assertEqual(hook.main(self.area.environ("down"), self.means()), 0)
        self.assertEqual(self.area.resolver_text(), ORIGINAL)

    def test_a_file_rewritten_meanwhile_is_left_alone(self):
        self.assertEqual(hook.main(self.area.environ("up", **PUSHED), self.means()), 0)
        with open(self.area.resolv_conf, "wb") as handle:
            handle.write(b"nameserver 192.0.2.99\n")
        self.assertEqual(hook.main(self.area.environ("down"), self.means()), 0)
        self.assertEqual(self.area.resolver_text(), b"nameserver 192.0.2.99\n")
        self.assertEqual(leftovers(self.area.tunnel), [])

    def test_the_original_is_kept_privately(self):
        self.assertEqual(hook.main(self.area.environ("up", **PUSHED), self.means()), 0)
        backup = os.path.join(self.area.tunnel, "resolv.conf.original")
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o600)
        with open(backup, "rb") as handle:
            self.assertEqual(handle.read(), ORIGINAL)

    def test_no_means_fails_the_tunnel(self):
        cases = [
            ("folder open to others", lambda: os.chmod(self.area.tunnel, 0o755), {}),
            ("no configuration folder", lambda: None, {"config": ""}),
        ]
        for name, spoil, extra in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                spoil()
                before = os.path.exists(self.area.resolv_conf) and self.area.resolver_text()
                environ = self.area.environ("up", **PUSHED)
                environ.update(extra)
                self.assertEqual(hook.main(environ, self.means(resolvconf=self.area.tool("resolvconf", 1))), 1)
                self.assertEqual(os.path.exists(self.area.resolv_conf) and self.area.resolver_text(), before)

    def test_down_without_a_note_changes_nothing(self):
        means = self.means(resolvectl=self.area.tool("resolvectl"), resolved=True)
        self.assertEqual(hook.main(self.area.environ("down"), means), 0)
        self.assertEqual(self.area.calls(), [])

    def test_resolved_is_taken_as_running_only_when_it_answers(self):
        folder = tempfile.mkdtemp()
        try:
            address = os.path.join(folder, "io.systemd.Resolve")
            self.assertFalse(hook.resolved_runs(address))
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(address)
            self.assertFalse(hook.resolved_runs(address))  # a socket left behind
            listener.listen(1)
            self.assertTrue(hook.resolved_runs(address))
            listener.close()
        finally:
            shutil.rmtree(folder)


class ResolverFileTest(unittest.TestCase):
    """The resolver file in every state it may be found in, through the hook's own functions."""

    def setUp(self):
        self.area = Area()
        self.backup = os.path.join(self.area.tunnel, hook.BACKUP_NAME)

    def tearDown(self):
        self.area.remove()

    def run_hook(self, action, **extra):
        with contextlib.redirect_stderr(io.StringIO()) as errors:
            status = hook.main(self.area.environ(action, **extra),
                               hook.Means(resolv_conf=self.area.resolv_conf))
        return status, errors.getvalue()

    def write_resolver(self, data):
        with open(self.area.resolv_conf, "wb") as handle:
            handle.write(data)

    def test_an_earlier_tunnels_text_is_never_kept_as_the_original(self):
        self.write_resolver(STALE)
        status, errors = self.run_hook("up", **PUSHED)
        self.assertEqual(status, 0)
        self.assertIn("earlier tunnel", errors)
        self.assertEqual(self.area.resolver_text(), WRITTEN)
        self.assertFalse(os.path.lexists(self.backup))
        self.assertEqual(self.run_hook("down")[0], 0)
        self.assertFalse(os.path.lexists(self.area.resolv_conf))
        self.assertEqual(leftovers(self.area.tunnel), [])

    def test_a_missing_file_is_made_for_the_tunnel_and_removed(self):
        os.remove(self.area.resolv_conf)
        self.assertEqual(self.run_hook("up", **PUSHED), (0, ""))
        self.assertEqual(self.area.resolver_text(), WRITTEN)
        self.assertEqual(os.stat(self.area.resolv_conf).st_mode & 0o7777, 0o644)
        self.assertEqual(self.run_hook("down"), (0, ""))
        self.assertFalse(os.path.lexists(self.area.resolv_conf))
        self.assertEqual(leftovers(self.area.tunnel), [])

    def test_replaced_and_restored_through_a_rename(self):
        os.chmod(self.area.resolv_conf, 0o640)
        before = os.stat(self.area.resolv_conf).st_ino
        self.assertEqual(self.run_hook("up", **PUSHED), (0, ""))
        during = os.stat(self.area.resolv_conf)
        self.assertNotEqual(during.st_ino, before)
        self.assertEqual((self.area.resolver_text(), during.st_mode & 0o7777), (WRITTEN, 0o644))
        self.assertEqual(self.run_hook("down"), (0, ""))
        after = os.stat(self.area.resolv_conf)
        self.assertNotEqual(after.st_ino, during.st_ino)
        self.assertEqual((self.area.resolver_text(), after.st_mode & 0o7777), (ORIGINAL, 0o640))
        self.assertEqual(sorted(os.listdir(self.area.root)), ["dwexvpn-1-abcdefgh", "resolv.conf"])

    def test_a_broken_note_beside_the_kept_original(self):
        someone_elses = b"nameserver 192.0.2.99\n"
        for name, note in BROKEN_NOTES:
            for current, status, after in ((None, 0, ORIGINAL), (someone_elses, 1, someone_elses)):
                with self.subTest(name, rewritten=current is not None):
                    self.tearDown()
                    self.setUp()
                    self.assertEqual(self.run_hook("up", **PUSHED), (0, ""))
                    note_path = os.path.join(self.area.tunnel, hook.NOTE_NAME)
                    if note is None:
                        os.remove(note_path)
                    else:
                        with open(note_path, "wb") as handle:
                            handle.write(note)
                    if current is not None:
                        self.write_resolver(current)
                    result, errors = self.run_hook("down")
                    self.assertEqual(result, status)
                    self.assertIn("dns.json", errors)
                    self.assertEqual(self.area.resolver_text(), after)
                    self.assertEqual(os.path.lexists(self.backup), status != 0)

    def test_up_never_overwrites_an_original_it_could_not_put_back(self):
        self.assertEqual(self.run_hook("up", **PUSHED), (0, ""))
        open(os.path.join(self.area.tunnel, hook.NOTE_NAME), "w").close()
        self.write_resolver(b"nameserver 192.0.2.99\n")
        status, errors = self.run_hook("up", **PUSHED)
        self.assertEqual(status, 1)
        self.assertIn("could not be put back", errors)
        self.assertEqual(self.area.resolver_text(), b"nameserver 192.0.2.99\n")
        with open(self.backup, "rb") as handle:
            self.assertEqual(handle.read(), ORIGINAL)

    def hold_lock(self):
        descriptor = os.open(os.path.join(self.area.tunnel, hook.LOCK_NAME), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        self.addCleanup(os.close, descriptor)
        return descriptor

    def test_runs_in_one_folder_take_turns(self):
        held = self.hold_lock()
        results = []
        waiting = threading.Thread(target=lambda: results.append(self.run_hook("up", **PUSHED)))
        waiting.start()
        time.sleep(0.5)
        alive_while_held = waiting.is_alive()
        text_while_held = self.area.resolver_text()
        fcntl.flock(held, fcntl.LOCK_UN)
        waiting.join(20)
        self.assertTrue(alive_while_held)
        self.assertEqual(text_while_held, ORIGINAL)
        self.assertEqual(results, [(0, "")])
        self.assertEqual(self.area.resolver_text(), WRITTEN)

    def test_a_turn_that_never_comes_fails_the_run(self):
        self.hold_lock()
        bound = hook.LOCK_SECONDS
        hook.LOCK_SECONDS = 0.3
        try:
            status, errors = self.run_hook("up", **PUSHED)
        finally:
            hook.LOCK_SECONDS = bound
        self.assertEqual(status, 1)
        self.assertIn("did not end within", errors)
        self.assertEqual(self.area.resolver_text(), ORIGINAL)
        self.assertEqual(leftovers(self.area.tunnel), [])


class HookProgramTest(unittest.TestCase):
    def test_malformed_call_fails_without_running_anything(self):
        cases = [("no device", {"script_type": "up"}), ("device with a space", {"dev": "a b", "script_type": "up"}),
                 ("device too long", {"dev": "x" * 16, "script_type": "down"}),
                 ("device with a line break", {"dev": "tun0\n", "script_type": "down"}),
                 ("other script type", {"dev": "DwexVPN", "script_type": "route-up"})]
        for name, environment in cases:
            with self.subTest(name):
                finished = subprocess.run([sys.executable, HOOK], env=dict(environment, PATH="/usr/bin:/bin"),
                                          capture_output=True, timeout=30)
                self.assertEqual(finished.returncode, 1)
                self.assertIn(b"needs dev and script_type", finished.stderr)

    def test_up_without_pushed_servers_changes_nothing(self):
        environment = {"PATH": "/usr/bin:/bin", "dev": "DwexVPN", "script_type": "up"}
        finished = subprocess.run([sys.executable, HOOK], env=environment, capture_output=True, timeout=30)
        self.assertEqual((finished.returncode, finished.stdout, finished.stderr), (0, b"", b""))


def run_hook(action, config, **extra):
    environment = {"PATH": "/usr/bin:/bin", "dev": "DwexVPN", "script_type": action, "config": config}
    environment.update(extra)
    finished = subprocess.run([HOOK], env=environment, capture_output=True, timeout=60)
    return finished.returncode, finished.stderr.decode()


def new_tunnel():
    """A tunnel folder as the helper makes it, and the configuration path OpenVPN hands the hook."""
    tunnel = os.path.join(private_mounts.scratch(), "dwexvpn-1-abcdefgh")
    os.mkdir(tunnel, 0o700)
    return tunnel, os.path.join(tunnel, "DwexVPN.ovpn")


def host_resolver():
    """The bytes of this namespace's /etc/resolv.conf, or None when it is missing."""
    if not os.path.lexists("/etc/resolv.conf"):
        return None
    with open("/etc/resolv.conf", "rb") as handle:
        return handle.read()


def host_case(prepare):
    """Runs the real hook up and down against this host's /etc/resolv.conf (a copy
    mounted over it) after prepare() has set up the host's means; prepare returns
    the folders of the tool stand-ins it put in place."""
    original = private_mounts.bind_copy("/etc/resolv.conf")
    tool_folders = prepare()
    tunnel, config = new_tunnel()
    up = run_hook("up", config, **PUSHED)
    during = host_resolver()
    down = run_hook("down", config)
    after = host_resolver()
    return {"up": up, "down": down, "during": during.decode(), "identical": after == original,
            "calls": [call["argv"] for folder in tool_folders for call in tool_calls(folder)],
            "left": leftovers(tunnel)}


def plain_resolver_case(original, spoil_note=None):
    """Runs the real hook up and down where /etc/resolv.conf is a plain file of a
    writable /etc (not a file mounted over) holding original, or missing (None);
    spoil_note(folder) runs between up and down."""
    private_mounts.hide_programs(hook.RESOLVECTL_PLACES + hook.RESOLVCONF_PLACES)
    private_mounts.writable_overlay("/etc")
    if original is None:
        os.remove("/etc/resolv.conf")
    else:
        with open("/etc/resolv.conf", "wb") as handle:
            handle.write(original)
    before = os.stat("/etc/resolv.conf").st_ino if original is not None else None
    tunnel, config = new_tunnel()
    up = run_hook("up", config, **PUSHED)
    during = host_resolver()
    replaced = os.stat("/etc/resolv.conf").st_ino != before
    if spoil_note:
        spoil_note(tunnel)
    down = run_hook("down", config)
    after = host_resolver()
    return {"up": up, "down": down, "during": during.decode(), "replaced": replaced,
            "after": after.decode() if after is not None else None,
            "mount point": hook.is_mount_point("/etc/resolv.conf"), "left": leftovers(tunnel)}


def empty_note(folder):
    open(os.path.join(folder, hook.NOTE_NAME), "w").close()


def fake_program(folder, name):
    """A stand-in in a system folder, seen in this namespace only; it logs beside itself."""
    private_mounts.writable_overlay(folder)
    install_tool(os.path.join(folder, name))
    return folder


def own_run():
    """A /run of this namespace, where no systemd-resolved listens."""
    private_mounts.mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")


def resolved_listening():
    own_run()
    os.makedirs("/run/systemd/resolve")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("/run/systemd/resolve/io.systemd.Resolve")
    listener.listen(8)
    return listener


@unittest.skipUnless(os.geteuid() == 0, "needs root for a private mount namespace")
class HostMeansTest(unittest.TestCase):
    """The hook as OpenVPN runs it, against /etc/resolv.conf in a private mount namespace."""

    def run_case(self, prepare):
        return private_mounts.isolated(lambda: host_case(prepare))

    def test_file_replaced_and_restored(self):
        def prepare():
            private_mounts.hide_programs(hook.RESOLVECTL_PLACES + hook.RESOLVCONF_PLACES)
            return []
        outcome = self.run_case(prepare)
        self.assertEqual(outcome["up"][0], 0, outcome["up"][1])
        self.assertEqual(outcome["during"], WRITTEN.decode())
        self.assertEqual(outcome["down"], [0, ""])
        self.assertTrue(outcome["identical"])
        self.assertEqual(outcome["left"], [])

    def test_resolvectl_without_the_service_uses_the_file(self):
        def prepare():
            own_run()
            private_mounts.hide_programs(hook.RESOLVCONF_PLACES)
            return [fake_program("/usr/bin", "resolvectl")]
        outcome = self.run_case(prepare)
        self.assertEqual(outcome["up"][0], 0, outcome["up"][1])
        self.assertEqual(outcome["during"], WRITTEN.decode())
        self.assertEqual(outcome["calls"], [])
        self.assertTrue(outcome["identical"])

    def test_running_resolved_takes_the_servers(self):
        listeners = []

        def prepare():
            listeners.append(resolved_listening())
            return [fake_program("/usr/bin", "resolvectl")]
        outcome = self.run_case(prepare)
        self.assertEqual(outcome["up"][0], 0, outcome["up"][1])
        self.assertEqual([call[:2] for call in outcome["calls"]],
                         [["resolvectl", "dns"], ["resolvectl", "domain"], ["resolvectl", "default-route"],
                          ["resolvectl", "revert"]])
        self.assertNotIn("Dwex VPN", outcome["during"])
        self.assertTrue(outcome["identical"])

    def test_resolvconf_takes_the_servers(self):
        def prepare():
            private_mounts.hide_programs(hook.RESOLVECTL_PLACES)
            return [fake_program("/usr/sbin", "resolvconf")]
        outcome = self.run_case(prepare)
        self.assertEqual(outcome["up"][0], 0, outcome["up"][1])
        self.assertEqual(outcome["calls"], [["resolvconf", "-a", "tun.DwexVPN"], ["resolvconf", "-d", "tun.DwexVPN"]])
        self.assertNotIn("Dwex VPN", outcome["during"])
        self.assertTrue(outcome["identical"])

    def test_no_means_fails_with_a_text_saying_so(self):
        def prepare():
            private_mounts.hide_programs(hook.RESOLVECTL_PLACES + hook.RESOLVCONF_PLACES)
            private_mounts.make_read_only("/etc/resolv.conf")
            return []
        outcome = self.run_case(prepare)
        self.assertEqual(outcome["up"][0], 1)
        self.assertIn("the pushed DNS servers could not be applied", outcome["up"][1])
        self.assertNotIn("Dwex VPN", outcome["during"])
        self.assertTrue(outcome["identical"])
        self.assertEqual(outcome["left"], [])

    def test_plain_file_replaced_by_a_rename_and_restored(self):
        outcome = private_mounts.isolated(lambda: plain_resolver_case(ORIGINAL))
        self.assertEqual(outcome["up"], [0, ""])
        self.assertFalse(outcome["mount point"])
        self.assertTrue(outcome["replaced"])
        self.assertEqual(outcome["during"], WRITTEN.decode())
        self.assertEqual(outcome["down"], [0, ""])
        self.assertEqual(outcome["after"], ORIGINAL.decode())
        self.assertEqual(outcome["left"], [])

    def test_missing_file_made_for_the_tunnel_and_removed(self):
        outcome = private_mounts.isolated(lambda: plain_resolver_case(None))
        self.assertEqual(outcome["up"], [0, ""])
        self.assertEqual(outcome["during"], WRITTEN.decode())
        self.assertEqual(outcome["down"], [0, ""])
        self.assertIsNone(outcome["after"])
        self.assertEqual(outcome["left"], [])

    def test_empty_note_puts_the_kept_original_back_and_says_so(self):
        outcome = private_mounts.isolated(lambda: plain_resolver_case(ORIGINAL, empty_note))
        self.assertEqual(outcome["up"], [0, ""])
        self.assertEqual(outcome["down"][0], 0)
        self.assertIn("dns.json", outcome["down"][1])
        self.assertEqual(outcome["after"], ORIGINAL.decode())
        self.assertEqual(outcome["left"], [])


if __name__ == "__main__":
    unittest.main()
