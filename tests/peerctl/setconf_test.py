"""setconf, addconf, syncconf and set against a fake user-space daemon on a
real unix socket, in a private mount namespace with its own /run; endpoint
names resolved inside a private network namespace."""

import base64
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_daemon  # noqa: E402
from fake_daemon import FakeDaemon, run_peerctl  # noqa: E402

SKIP = fake_daemon.enter_private_run()

PROG = "peerctl-under-test"


def key(byte):
    """A key of 32 equal bytes, as (base64, hex)."""
    raw = bytes([byte]) * 32
    return base64.b64encode(raw).decode(), raw.hex()


PRIV, PRIV_HEX = key(0x01)
PSK, PSK_HEX = key(0x02)
HPK, HPK_HEX = key(0x03)
PEER1, PEER1_HEX = key(0x11)
PEER2, PEER2_HEX = key(0x22)
PEER3, PEER3_HEX = key(0x33)
PEER4, PEER4_HEX = key(0x44)
ZERO_HEX = "00" * 32


def peerctl(*args, env=None):
    return run_peerctl(*args, env=env, argv0=PROG)


def live_reply(*peer_hexes):
    lines = "".join("public_key=%s\nallowed_ip=10.9.0.%d/32\n" % (h, i) for i, h in enumerate(peer_hexes))
    return "private_key=%s\nlisten_port=1\n%serrno=0\n\n" % (PRIV_HEX, lines)


class ConfigFiles:
    """Configuration files in a temporary folder, removed at the end."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="peerctl-setconf-")

    def write(self, text, name="wg.conf"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def close(self):
        self.dir.cleanup()


FULL_CONFIG = f"""[Interface]
PrivateKey = {PRIV}
ListenPort = 51820
FwMark = 0x20
Jc = 4
Jmin = 40
Jmax = 70
S1 = 15
S2 = 16
S3 = 17
S4 = 18
H1 = 1
H2 = 2
H3 = 100-200
H4 = 4
I1 = <b 0x01020304> <r 16>
HeaderProtectionKey = {HPK}
ContentPaddingAddition = 0-16
RekeyAfterTime = 120
RekeyTimeout = 5
RejectAfterTime = 180
KeepaliveTimeout = 10
MaxHandshakeAttempts = 20
RandomTrailers = on
DisableCookies = off

[Peer]
PublicKey = {PEER1}
PresharedKey = {PSK}
Endpoint = 192.0.2.1:51820
AllowedIPs = 10.0.0.0/24, fd00::/64
PersistentKeepalive = 25

[Peer]
PublicKey = {PEER2}
Endpoint = [2001:db8::2]:443
"""

FULL_REQUEST = f"""set=1
private_key={PRIV_HEX}
listen_port=51820
fwmark=32
replace_peers=true
jc=4
jmin=40
jmax=70
s1=15
s2=16
s3=17
s4=18
h1=1
h2=2
h3=100-200
h4=4
i1=<b 0x01020304> <r 16>
header_protection_key={HPK_HEX}
content_padding_addition=0-16
rekey_after_time=120
rekey_timeout=5
reject_after_time=180
keepalive_timeout=10
max_handshake_attempts=20
random_trailers=1
disable_cookies=0
public_key={PEER1_HEX}
preshared_key={PSK_HEX}
endpoint=192.0.2.1:51820
persistent_keepalive_interval=25
replace_allowed_ips=true
allowed_ip=10.0.0.0/24
allowed_ip=fd00::/64
public_key={PEER2_HEX}
endpoint=[2001:db8::2]:443
replace_allowed_ips=true

"""

SMALL_CONFIG = f"""[Interface]
ListenPort = 7
[Peer]
PublicKey = {PEER1}
AllowedIPs = 10.1.0.0/16
"""


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.files = ConfigFiles()
        self.daemon = FakeDaemon("wg0").start()

    def tearDown(self):
        self.daemon.stop()
        self.files.close()

    def check(self, result, status=0, stderr="", stdout=""):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)


@unittest.skipIf(SKIP, SKIP)
class FileCommandsTest(DaemonCase):
    def test_setconf_writes_every_value(self):
        self.check(peerctl("setconf", "wg0", self.files.write(FULL_CONFIG)))
        self.assertEqual(self.daemon.requests, [FULL_REQUEST])

    def test_setconf_forces_private_key_fwmark_and_replace_peers(self):
        self.check(peerctl("setconf", "wg0", self.files.write(SMALL_CONFIG)))
        self.assertEqual(self.daemon.requests, [
            f"set=1\nprivate_key={ZERO_HEX}\nlisten_port=7\nfwmark=0\nreplace_peers=true\n"
            f"public_key={PEER1_HEX}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n\n"])

    def test_addconf_sends_only_what_the_file_gives(self):
        self.check(peerctl("addconf", "wg0", self.files.write(SMALL_CONFIG)))
        self.assertEqual(self.daemon.requests, [
            f"set=1\nlisten_port=7\npublic_key={PEER1_HEX}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n\n"])

    def test_syncconf_without_peers_is_setconf_and_reads_nothing(self):
        path = self.files.write("[Interface]\nListenPort = 7\n")
        self.check(peerctl("syncconf", "wg0", path))
        self.check(peerctl("setconf", "wg0", path))
        self.assertEqual(len(self.daemon.requests), 2)
        self.assertEqual(self.daemon.requests[0], self.daemon.requests[1])
        self.assertEqual(self.daemon.requests[0],
                         f"set=1\nprivate_key={ZERO_HEX}\nlisten_port=7\nfwmark=0\nreplace_peers=true\n\n")

    def test_syncconf_removes_live_peers_the_file_no_longer_names(self):
        self.daemon.get_reply = live_reply(PEER3_HEX, PEER2_HEX, PEER1_HEX)
        config = f"[Peer]\nPublicKey = {PEER4}\n[Peer]\nPublicKey = {PEER2}\nAllowedIPs = 10.2.0.0/16\n"
        self.check(peerctl("syncconf", "wg0", self.files.write(config)))
        self.assertEqual(self.daemon.requests, [
            "get=1\n\n",
            f"set=1\nprivate_key={ZERO_HEX}\nfwmark=0\n"
            f"public_key={PEER3_HEX}\nremove=true\n"
            f"public_key={PEER1_HEX}\nremove=true\n"
            f"public_key={PEER4_HEX}\nreplace_allowed_ips=true\n"
            f"public_key={PEER2_HEX}\nreplace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n\n"])

    def test_syncconf_keeps_every_live_peer_the_file_names(self):
        self.daemon.get_reply = live_reply(PEER1_HEX, PEER2_HEX)
        config = f"[Peer]\nPublicKey = {PEER2}\n[Peer]\nPublicKey = {PEER1}\n"
        self.check(peerctl("syncconf", "wg0", self.files.write(config)))
        self.assertEqual(self.daemon.requests[1],
                         f"set=1\nprivate_key={ZERO_HEX}\nfwmark=0\n"
                         f"public_key={PEER2_HEX}\nreplace_allowed_ips=true\n"
                         f"public_key={PEER1_HEX}\nreplace_allowed_ips=true\n\n")

    def test_syncconf_with_an_empty_live_interface_keeps_replace_peers(self):
        self.daemon.get_reply = "listen_port=1\nerrno=0\n\n"
        self.check(peerctl("syncconf", "wg0", self.files.write(SMALL_CONFIG)))
        self.assertEqual(self.daemon.requests[1],
                         f"set=1\nprivate_key={ZERO_HEX}\nlisten_port=7\nfwmark=0\nreplace_peers=true\n"
                         f"public_key={PEER1_HEX}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n\n")

    def test_syncconf_that_cannot_read_the_interface_changes_nothing(self):
        self.daemon.get_reply = "errno=19\n\n"
        self.check(peerctl("syncconf", "wg0", self.files.write(SMALL_CONFIG)), 1,
                   "Unable to retrieve current interface configuration: No such device\n")
        self.assertEqual(self.daemon.requests, ["get=1\n\n"])

    def test_errno_answers_are_reported(self):
        path = self.files.write(SMALL_CONFIG)
        for reply, message in (("errno=-13\n\n", "Permission denied"), ("errno=-22\n\n", "Invalid argument"),
                               ("oops\n", "Protocol error")):
            with self.subTest(reply=reply):
                self.daemon.set_reply = reply
                self.check(peerctl("setconf", "wg0", path), 1, f"Unable to modify interface: {message}\n")

    def test_a_daemon_that_hangs_up_midway_is_reported(self):
        # Far more than the socket buffers hold, so sending is still going on.
        entries = ", ".join(f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}/32" for i in range(60000))
        path = self.files.write(SMALL_CONFIG + f"AllowedIPs = {entries}\n")
        for reply, message in (("errno=-22\n\n", "Invalid argument"), ("", "Broken pipe"),
                               ("errno=0\n\n", "Broken pipe")):
            with self.subTest(reply=reply):
                daemon = FakeDaemon("wg1", set_reply=reply, hang_up_after=4096).start()
                self.addCleanup(daemon.stop)
                self.check(peerctl("setconf", "wg1", path), 1, f"Unable to modify interface: {message}\n")
                daemon.stop()

    def test_usage_and_file_errors(self):
        cases = [
            (("setconf", "wg0"), f"Usage: {PROG} setconf <interface> <configuration filename>\n"),
            (("addconf", "wg0", "a", "b"), f"Usage: {PROG} addconf <interface> <configuration filename>\n"),
            (("syncconf", "--help"), f"Usage: {PROG} syncconf <interface> <configuration filename>\n"),
            (("setconf", "wg0", "/nonexistent/wg.conf"), "fopen: No such file or directory\n"),
            (("setconf", "wg0", self.files.dir.name), "getline: Is a directory\n"),
            (("setconf", "wg0123456789abcd", self.files.write(SMALL_CONFIG)),
             "Unable to modify interface: File name too long\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(peerctl(*args), 1, message)
        self.assertEqual(self.daemon.requests, [])

    def test_a_fifteen_character_name_is_used_whole(self):
        with FakeDaemon("wg0123456789abc") as daemon:
            self.check(peerctl("addconf", "wg0123456789abc", self.files.write("[Interface]\nJc = 1\n")))
            self.assertEqual(daemon.requests, ["set=1\njc=1\n\n"])

    def test_a_longer_name_is_refused_never_cut(self):
        # Cut to 15 characters the name would address this daemon's interface.
        config = self.files.write(f"[Interface]\nJc = 1\n[Peer]\nPublicKey = {PEER1}\n")
        with FakeDaemon("wg0123456789abc") as daemon:
            for args in (("setconf", "wg0123456789abcd", config), ("addconf", "wg0123456789abcd", config),
                         ("syncconf", "wg0123456789abcd", config), ("set", "wg0123456789abcd", "jc", "1")):
                with self.subTest(args=args):
                    self.check(peerctl(*args), 1, "Unable to modify interface: File name too long\n")
            self.assertEqual(daemon.requests, [])


# Each malformed file fails with its own message, status 1, and sends nothing.
PARSE_ERRORS = [
    ("ListenPort = 1\n", "Line unrecognized: `ListenPort=1'\n"),
    ("[Interface]\nListenPort =\n", "Line unrecognized: `ListenPort='\n"),
    ("[Interface]\nFwMark = 0X10\n", "Fwmark is neither 0/off nor 0-0xffffffff: `0X10'\n"),
    ("[Interface]\nH1 = 9-3\n", ""),
    ("[Interface]\nRekeyTimeout = 1-70000\n", ""),
    (f"[Peer]\nPublicKey = {PEER1}\nPersistentKeepalive = off\n", ""),
    ("[Interface]\nRandomTrailers = yes\n", "Boolean value is neither on/off nor 0/1: `yes'\n"),
    ("[Interface]\nPrivateKey = notakey\n", "Key is not the correct length or format\n"),
    (f"[Peer]\nPublicKey = {PEER1}\nPresharedKey = {PSK[:-2]}\n", "Key is not the correct length or format\n"),
    (f"[Interface]\nPresharedKey = {PSK}\n", "Line unrecognized: `PresharedKey=(hidden)'\n"),
    ("[Peer]\nPublicKey = short\n", "Key is not the correct length or format: `short'\n"),
    (f"[Peer]\nPublicKey = {PEER1}\nAllowedIPs = 10.0.0.0/33\n",
     "AllowedIP is not in the correct format: `10.0.0.0/33'\n"),
    (f"[Peer]\nPublicKey = {PEER1}\nAllowedIPs = 10.0.0.300\n", "Unable to parse IP address: `10.0.0.300'\n"),
    (f"[Peer]\nPublicKey = {PEER1}\nEndpoint = [2001:db8::1\n",
     "Unable to find matching brace of endpoint: `[2001:db8::1'\n"),
    (f"[Peer]\nPublicKey = {PEER1}\nEndpoint = 192.0.2.1\n", "Unable to find port of endpoint: `192.0.2.1'\n"),
]

INVALID_CONFIGS = [
    "[Peer]\nAllowedIPs = 10.0.0.0/8\n",
    f"[Peer]\nPublicKey = {PEER1}\n[Peer]\n",
]

# These end the process at once, without the parsing-error line.
EXITS = [
    ("[Interface]\nJc = 70000\n", "Unable to parse Jc: `70000'\n"),
    ("[Interface]\nS2 = 5x\n", "Unable to parse S2: `5x'\n"),
    ("[Interface]\nDisableCookies = 1x\n", "Unable to parse DisableCookies: `1x'\n"),
]


@unittest.skipIf(SKIP, SKIP)
class ErrorTableTest(DaemonCase):
    def test_malformed_lines(self):
        for text, message in PARSE_ERRORS:
            for command in ("setconf", "addconf", "syncconf"):
                with self.subTest(text=text, command=command):
                    self.check(peerctl(command, "wg0", self.files.write(text)), 1,
                               message + "Configuration parsing error\n")
        self.assertEqual(self.daemon.requests, [])

    def test_a_peer_without_public_key(self):
        for text in INVALID_CONFIGS:
            with self.subTest(text=text):
                self.check(peerctl("setconf", "wg0", self.files.write(text)), 1,
                           "A peer is missing a public key\nInvalid configuration\n")
        self.assertEqual(self.daemon.requests, [])

    def test_malformed_numbers_end_the_process(self):
        for text, message in EXITS:
            with self.subTest(text=text):
                self.check(peerctl("setconf", "wg0", self.files.write(text)), 1, message)
        self.assertEqual(self.daemon.requests, [])

    def test_a_change_the_socket_cannot_carry_is_refused_before_writing(self):
        config = f"[Peer]\nPublicKey = {PEER1}\n[Peer]\nPublicKey = {PEER2}\nAdvancedSecurity = on\n"
        self.check(peerctl("setconf", "wg0", self.files.write(config)), 1,
                   "Unable to modify interface: Invalid argument\n")
        self.check(peerctl("set", "wg0", "i1", "a\nprivate_key=" + ZERO_HEX), 1,
                   "Unable to modify interface: Invalid argument\n")
        self.assertEqual(self.daemon.requests, [])


SET_USAGE = (
    "Usage: %s set <interface> [listen-port <port>] [fwmark <mark>] [private-key <file path>] [jc <junk_count>] "
    "[jmin <min_value>] [jmax <max_value>] [s1 <init_junk>] [s2 <resp_junk>] [s3 <cookie_junk>] "
    "[s4 <trans_junk>] [h1 <init_header>] [h2 <resp_header>] [h3 <cookie_header>] [h4 <transp_header>] "
    "[i1 \"<taged_junk>\"] [i2 \"<taged_junk>\"] [i3 \"<taged_junk>\"] [i4 \"<taged_junk>\"] "
    "[i5 \"<taged_junk>\"] [header-protection-key \"<key>\"] [content-padding-addition \"<range>\"] "
    "[rekey-after-time \"<range>\"] [rekey-timeout \"<range>\"] [reject-after-time \"<range>\"] "
    "[keepalive-timeout \"<range>\"] [max-handshake-attempts \"<range>\"] [random-trailers <on|off>] "
    "[disable-cookies <on|off>] [peer <base64 public key> [remove] [preshared-key <file path>] "
    "[endpoint <ip>:<port>] [persistent-keepalive <interval seconds>] [allowed-ips <ip1>/<cidr1>[,<ip2>/<cidr2>] "
    "[advanced-security <on|off>]...] ]...\n" % PROG)


@unittest.skipIf(SKIP, SKIP)
class SetTest(DaemonCase):
    def test_set_writes_only_the_named_values(self):
        key_file = self.files.write(PRIV + "\n", "private.key")
        psk_file = self.files.write(PSK, "psk.key")
        self.check(peerctl("set", "wg0", "listen-port", "51820", "private-key", key_file, "i2", " a  b ",
                           "peer", PEER1, "remove",
                           "peer", PEER2, "preshared-key", psk_file, "endpoint", "192.0.2.9:9",
                           "persistent-keepalive", "5-10", "allowed-ips", " 10.0.0.0/8 , fd00::/8 ",
                           "peer", PEER3, "allowed-ips", ""))
        self.assertEqual(self.daemon.requests, [
            f"set=1\nprivate_key={PRIV_HEX}\nlisten_port=51820\ni2= a  b \n"
            f"public_key={PEER1_HEX}\nremove=true\n"
            f"public_key={PEER2_HEX}\npreshared_key={PSK_HEX}\nendpoint=192.0.2.9:9\n"
            f"persistent_keepalive_interval=5-10\nreplace_allowed_ips=true\n"
            f"allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n"
            f"public_key={PEER3_HEX}\nreplace_allowed_ips=true\n\n"])

    def test_same_peer_twice_gives_two_entries(self):
        self.check(peerctl("set", "wg0", "peer", PEER1, "peer", PEER1, "remove"))
        self.assertEqual(self.daemon.requests,
                         [f"set=1\npublic_key={PEER1_HEX}\npublic_key={PEER1_HEX}\nremove=true\n\n"])

    def test_errno_answer(self):
        self.daemon.set_reply = "errno=-1\n\n"
        self.check(peerctl("set", "wg0", "jc", "1"), 1, "Unable to modify interface: Operation not permitted\n")

    def test_refused_arguments(self):
        cases = [
            (("set",), SET_USAGE),
            (("set", "wg0"), SET_USAGE),
            (("set", "--help"), SET_USAGE),
            (("set", "wg0", "listen-port"), "Invalid argument: listen-port\n"),
            (("set", "wg0", "peer", PEER1, "listen-port", "1"), "Invalid argument: listen-port\n"),
            (("set", "wg0", "remove"), "Invalid argument: remove\n"),
            (("set", "wg0", "LISTEN-PORT", "1"), "Invalid argument: LISTEN-PORT\n"),
            (("set", "wg0", "h1", "9-3"), ""),
            (("set", "wg0", "jc", "5x"), "Unable to parse jc: `5x'\n"),
            (("set", "wg0", "fwmark", "x1"), "Fwmark is neither 0/off nor 0-0xffffffff: `x1'\n"),
            (("set", "wg0", "private-key", self.files.write(PRIV[:-1] + "B", "bad.key")),
             "Key is not the correct length or format\n"),
            (("set", "wg0", "peer", PEER1, "endpoint", ""), "Unable to parse empty endpoint\n"),
            (("set", "wg0", "peer", PEER1, "advanced-security", "2z"), "Unable to parse AdvancedSecurity: `2z'\n"),
            (("set", "wg0123456789abcd", "jc", "1"), "Unable to modify interface: File name too long\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check(peerctl(*args), 1, message)
        self.assertEqual(self.daemon.requests, [])


RESOLVER_FILES = {
    "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
    "hosts": "127.0.0.1 localhost\n192.0.2.7 peer.test\n2001:db8::7 peer6.test\n",
    "nsswitch.conf": "hosts: files dns\nservices: files\n",
    "services": "dwexpeer 51999/udp\n",
}


@unittest.skipIf(SKIP, SKIP)
class EndpointResolutionTest(DaemonCase):
    """Names resolve through a private hosts file; anything else goes to a
    name server on a closed loopback port of a private network namespace,
    which fails temporarily."""

    @classmethod
    def setUpClass(cls):
        cls.etc = tempfile.TemporaryDirectory(prefix="peerctl-resolver-")
        for name, text in RESOLVER_FILES.items():
            path = os.path.join(cls.etc.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run(["mount", "--bind", path, "/etc/" + name], check=True)

    @classmethod
    def tearDownClass(cls):
        for name in RESOLVER_FILES:
            subprocess.run(["umount", "/etc/" + name], check=True)
        cls.etc.cleanup()

    def isolated(self, *args, retries=None):
        env = {k: v for k, v in os.environ.items() if k != "WG_ENDPOINT_RESOLUTION_RETRIES"}
        if retries is not None:
            env["WG_ENDPOINT_RESOLUTION_RETRIES"] = retries
        script = 'ip link set lo up && exec -a "$0" "$PEERCTL" "$@"'
        started = time.monotonic()
        result = subprocess.run(["unshare", "-n", "bash", "-c", script, PROG] + list(args), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return result, time.monotonic() - started

    def test_host_names_come_from_the_hosts_file(self):
        result, _ = self.isolated("set", "wg0", "peer", PEER1, "endpoint", "peer.test:51820",
                                  "peer", PEER2, "endpoint", "peer6.test:443")
        self.check(result)
        self.assertEqual(self.daemon.requests, [
            f"set=1\npublic_key={PEER1_HEX}\nendpoint=192.0.2.7:51820\n"
            f"public_key={PEER2_HEX}\nendpoint=[2001:db8::7]:443\n\n"])

    def test_listen_port_by_service_name(self):
        result, _ = self.isolated("set", "wg0", "listen-port", "dwexpeer")
        self.check(result)
        result, _ = self.isolated("set", "wg0", "listen-port", "nosuchservice")
        self.check(result, 1, "Servname not supported for ai_socktype: `nosuchservice'\n")
        self.assertEqual(self.daemon.requests, ["set=1\nlisten_port=51999\n\n"])

    def test_temporary_failures_are_retried_with_a_growing_delay(self):
        result, elapsed = self.isolated("set", "wg0", "peer", PEER1, "endpoint", "gone.test:1", retries="2")
        self.check(result, 1,
                   "Temporary failure in name resolution: `gone.test:1'. Trying again in 1.00 seconds...\n"
                   "Temporary failure in name resolution: `gone.test:1'. Trying again in 1.20 seconds...\n"
                   "Temporary failure in name resolution: `gone.test:1'\n")
        self.assertGreaterEqual(elapsed, 2.2)
        self.assertEqual(self.daemon.requests, [])

    def test_a_name_that_does_not_exist_fails_at_once(self):
        # Without the name server, an unknown name is a permanent failure.
        nsswitch = os.path.join(self.etc.name, "nsswitch.conf")
        with open(nsswitch, "w", encoding="utf-8") as f:
            f.write("hosts: files\n")
        try:
            result, elapsed = self.isolated("set", "wg0", "peer", PEER1, "endpoint", "nohost.test:1", retries="5")
        finally:
            with open(nsswitch, "w", encoding="utf-8") as f:
                f.write(RESOLVER_FILES["nsswitch.conf"])
        self.check(result, 1, "Name or service not known: `nohost.test:1'\n")
        self.assertLess(elapsed, 1.0)
        self.assertEqual(self.daemon.requests, [])

    def test_no_retry_when_the_count_is_zero(self):
        config = self.files.write(f"[Peer]\nPublicKey = {PEER1}\nEndpoint = gone.test:51820\n")
        result, elapsed = self.isolated("setconf", "wg0", config, retries="0")
        self.check(result, 1, "Temporary failure in name resolution: `gone.test:51820'\n"
                              "Configuration parsing error\n")
        self.assertLess(elapsed, 1.0)
        self.assertEqual(self.daemon.requests, [])

    def test_a_name_resolved_after_a_retry_is_sent(self):
        # The hosts file gains the name once the first attempt has failed.
        hosts = os.path.join(self.etc.name, "hosts")
        proc = subprocess.Popen(["unshare", "-n", "bash", "-c", 'ip link set lo up && exec -a "$0" "$PEERCTL" "$@"',
                                 PROG, "set", "wg0", "peer", PEER1, "endpoint", "late.test:5"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, WG_ENDPOINT_RESOLUTION_RETRIES="3"))
        try:
            first = proc.stderr.readline().decode()
            with open(hosts, "a", encoding="utf-8") as f:
                f.write("192.0.2.55 late.test\n")
            _, rest = proc.communicate(timeout=60)
        finally:
            with open(hosts, "w", encoding="utf-8") as f:
                f.write(RESOLVER_FILES["hosts"])
        self.assertEqual(first + rest.decode(),
                         "Temporary failure in name resolution: `late.test:5'. Trying again in 1.00 seconds...\n")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.daemon.requests, [f"set=1\npublic_key={PEER1_HEX}\nendpoint=192.0.2.55:5\n\n"])


if __name__ == "__main__":
    unittest.main()
