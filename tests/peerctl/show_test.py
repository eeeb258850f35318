"""show and showconf against a fake user-space daemon on a real unix socket,
in a private mount namespace with its own /run."""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_daemon  # noqa: E402
from fake_daemon import FakeDaemon, run_peerctl  # noqa: E402

SKIP = fake_daemon.enter_private_run()

PROG = "peerctl-under-test"


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


PRIV_HEX = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"
PRIV = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="
PUB = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="
PEER1_HEX = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"
PEER1 = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="
PEER2_HEX = "22" * 32
PEER2 = b64(PEER2_HEX)
PSK_HEX = "11" * 32
PSK = b64(PSK_HEX)
HPK_HEX = "33" * 32
HPK = b64(HPK_HEX)
ZERO_KEY = "A" * 43 + "="
FUTURE = 4000000000

FULL_REPLY = f"""private_key={PRIV_HEX}
listen_port=51820
fwmark=3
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
i1=<b 0x01020304>
header_protection_key={HPK_HEX}
content_padding_addition=0-16
rekey_after_time=120
keepalive_timeout=0
random_trailers=1
disable_cookies=0
public_key={PEER2_HEX}
allowed_ip=10.2.0.0/16
public_key={PEER1_HEX}
preshared_key={PSK_HEX}
endpoint=192.0.2.1:51820
allowed_ip=10.0.0.1/32
allowed_ip=fd00::1/128
last_handshake_time_sec={FUTURE}
last_handshake_time_nsec=5
rx_bytes=1536
tx_bytes=1048576
persistent_keepalive_interval=25
errno=0

"""

PRETTY = f"""interface: wg0
  public key: {PUB}
  private key: (hidden)
  listening port: 51820
  fwmark: 0x3
  jc: 4
  jmin: 40
  jmax: 70
  s1: 15
  s2: 16
  s3: 17
  s4: 18
  h3: 100-200
  i1: <b 0x01020304>
  header protection key: {HPK}
  content padding addition: 0-16
  rekey after time: 120
  random trailers: on
  disable cookies: off

peer: {PEER1}
  preshared key: (hidden)
  endpoint: 192.0.2.1:51820
  allowed ips: 10.0.0.1/32, fd00::1/128
  latest handshake: (System clock wound backward; connection problems may ensue.)
  transfer: 1.50 KiB received, 1.00 MiB sent
  persistent keepalive: 25

peer: {PEER2}
  allowed ips: 10.2.0.0/16
"""

R, B, G, Y, C, RED = "\33[0m", "\33[1m", "\33[32m", "\33[33m", "\33[36m", "\33[31m"


def label(name):
    return f"  {B}{name}{R}: "


PRETTY_COLOUR = (
    f"{R}{G}{B}interface{R}: {G}wg0{R}\n"
    f"{label('public key')}{PUB}\n"
    f"{label('private key')}(hidden)\n"
    f"{label('listening port')}51820\n"
    f"{label('fwmark')}0x3\n"
    f"{label('jc')}4\n{label('jmin')}40\n{label('jmax')}70\n"
    f"{label('s1')}15\n{label('s2')}16\n{label('s3')}17\n{label('s4')}18\n"
    f"{label('h3')}100-200\n"
    f"{label('i1')}<b 0x01020304>\n"
    f"{label('header protection key')}{HPK}\n"
    f"{label('content padding addition')}0-16\n"
    f"{label('rekey after time')}120\n"
    f"{label('random trailers')}on\n"
    f"{label('disable cookies')}off\n"
    f"\n{Y}{B}peer{R}: {Y}{PEER1}{R}\n"
    f"{label('preshared key')}(hidden)\n"
    f"{label('endpoint')}192.0.2.1:51820\n"
    f"{label('allowed ips')}10.0.0.1{C}/{R}32, fd00::1{C}/{R}128\n"
    f"{label('latest handshake')}({RED}System clock wound backward; connection problems may ensue.{R})\n"
    f"{label('transfer')}1.50 {C}KiB{R} received, 1.00 {C}MiB{R} sent\n"
    f"{label('persistent keepalive')}25\n"
    f"\n{Y}{B}peer{R}: {Y}{PEER2}{R}\n"
    f"{label('allowed ips')}10.2.0.0{C}/{R}16\n"
)

DUMP_DEVICE = (f"{PRIV}\t{PUB}\t51820\t4\t40\t70\t15\t16\t17\t18\t1\t2\t100-200\t4\t<b 0x01020304>\t(null)\t(null)"
               f"\t(null)\t(null)\t{HPK}\t0-16\t120\t0\t0\t0\t0\ton\toff\t0x3\n")
DUMP_PEERS = [
    f"{PEER2}\t(none)\t(none)\t10.2.0.0/16\t0\t0\t0\toff\n",
    f"{PEER1}\t{PSK}\t192.0.2.1:51820\t10.0.0.1/32,fd00::1/128\t{FUTURE}\t1536\t1048576\t25\n",
]

SHOWCONF = f"""[Interface]
ListenPort = 51820
FwMark = 0x3
PrivateKey = {PRIV}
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
I1 = <b 0x01020304>
HeaderProtectionKey = {HPK}
ContentPaddingAddition = 0-16
RekeyAfterTime = 120
KeepaliveTimeout = 0
RandomTrailers = on
DisableCookies = off

[Peer]
PublicKey = {PEER2}
AllowedIPs = 10.2.0.0/16

[Peer]
PublicKey = {PEER1}
PresharedKey = {PSK}
AllowedIPs = 10.0.0.1/32, fd00::1/128
Endpoint = 192.0.2.1:51820
PersistentKeepalive = 25
"""

# Field keyword -> lines of "show wg0 <field>".
FIELDS = {
    "public-key": [f"{PUB}\n"],
    "private-key": [f"{PRIV}\n"],
    "listen-port": ["51820\n"],
    "fwmark": ["0x3\n"],
    "peers": [f"{PEER2}\n", f"{PEER1}\n"],
    "preshared-keys": [f"{PEER2}\t(none)\n", f"{PEER1}\t{PSK}\n"],
    "endpoints": [f"{PEER2}\t(none)\n", f"{PEER1}\t192.0.2.1:51820\n"],
    "allowed-ips": [f"{PEER2}\t10.2.0.0/16\n", f"{PEER1}\t10.0.0.1/32 fd00::1/128\n"],
    "latest-handshakes": [f"{PEER2}\t0\n", f"{PEER1}\t{FUTURE}\n"],
    "transfer": [f"{PEER2}\t0\t0\n", f"{PEER1}\t1536\t1048576\n"],
    "persistent-keepalive": [f"{PEER2}\toff\n", f"{PEER1}\t25\n"],
    "dump": [DUMP_DEVICE] + DUMP_PEERS,
    "jc": ["4\n"], "jmin": ["40\n"], "jmax": ["70\n"],
    "s1": ["15\n"], "s2": ["16\n"], "s3": ["17\n"], "s4": ["18\n"],
    "h1": ["1\n"], "h2": ["2\n"], "h3": ["100-200\n"], "h4": ["4\n"],
    "i1": ["<b 0x01020304>\n"], "i2": ["(null)\n"], "i5": ["(null)\n"],
    "header-protection-key": [f"{HPK}\n"],
    "content-padding-addition": ["0-16\n"],
    "rekey-after-time": ["120\n"],
    "rekey-timeout": ["0\n"],
    "reject-after-time": ["0\n"],
    "keepalive-timeout": ["0\n"],
    "max-handshake-attemps": ["0\n"],
    "random-trailers": ["on\n"],
    "disable-cookies": ["off\n"],
}

SHOW_USAGE = (f"Usage: {PROG} show {{ <interface> | all | interfaces }} [public-key | private-key | listen-port | "
              "fwmark | peers | preshared-keys | endpoints | allowed-ips | latest-handshakes | transfer | "
              "persistent-keepalive | dump | jc | jmin | jmax | s1 | s2 | s3 | s4 | h1 | h2 | h3 | h4 | i1 | i2 | "
              "i3 | i4 | i5 | header-protection-key | content-padding-addition | rekey-after-time | rekey-timeout | "
              "reject-after-time | keepalive-timeout | max-handshake-attemps | random-trailers | disable-cookies]\n")


def peerctl(*args, **env):
    return run_peerctl(*args, argv0=PROG, env=env)


@unittest.skipIf(SKIP, SKIP)
class ShowTest(unittest.TestCase):
    def setUp(self):
        self.daemon = FakeDaemon("wg0", get_reply=FULL_REPLY).start()
        self.addCleanup(self.daemon.stop)

    def check(self, result, stdout, status=0, stderr=""):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)

    def test_pretty_listing_without_colour(self):
        for env in ({}, {"WG_COLOR_MODE": "never"}, {"WG_COLOR_MODE": "auto"}):
            with self.subTest(env=env):
                self.check(peerctl("show", "wg0", **env), PRETTY)

    def test_pretty_listing_with_colour_into_a_pipe(self):
        self.check(peerctl("show", "wg0", WG_COLOR_MODE="always"), PRETTY_COLOUR)

    def test_colour_never_prints_no_escape(self):
        result = peerctl("show", "wg0", WG_COLOR_MODE="never")
        self.assertNotIn(b"\33", result.stdout)

    def test_keys_shown_only_when_hiding_is_never(self):
        shown = PRETTY.replace("private key: (hidden)", f"private key: {PRIV}").replace(
            "preshared key: (hidden)", f"preshared key: {PSK}")
        self.check(peerctl("show", "wg0", WG_HIDE_KEYS="never"), shown)
        for value in ("always", "", "Never", "0"):
            with self.subTest(value=value):
                self.check(peerctl("show", "wg0", WG_HIDE_KEYS=value), PRETTY)

    def test_machine_outputs_always_print_keys(self):
        self.check(peerctl("show", "wg0", "private-key"), f"{PRIV}\n")
        self.check(peerctl("show", "wg0", "dump"), DUMP_DEVICE + "".join(DUMP_PEERS))
        self.check(peerctl("showconf", "wg0"), SHOWCONF)

    def test_single_fields(self):
        for field, lines in FIELDS.items():
            with self.subTest(field=field):
                self.check(peerctl("show", "wg0", field), "".join(lines))

    def test_fields_of_all_interfaces_carry_the_name(self):
        for field, lines in FIELDS.items():
            with self.subTest(field=field):
                self.check(peerctl("show", "all", field), "".join("wg0\t" + line for line in lines))

    def test_invalid_field_keywords(self):
        for field in ("max-handshake-attempts", "bogus", "Dump", "public_key", ""):
            for target in ("wg0", "all"):
                with self.subTest(field=field, target=target):
                    self.check(peerctl("show", target, field), "", 1,
                               f"Invalid parameter: `{field}'\n" + SHOW_USAGE)

    def test_showconf(self):
        self.check(peerctl("showconf", "wg0"), SHOWCONF)

    def test_every_listing_reads_once_after_a_probe(self):
        before = len(self.daemon.requests)
        peerctl("show", "wg0", "dump")
        self.assertEqual(self.daemon.requests[before:], ["get=1\n\n"])
        self.assertGreaterEqual(self.daemon.probes, 1)


@unittest.skipIf(SKIP, SKIP)
class ShowFormsTest(unittest.TestCase):
    def check(self, result, stdout, status=0, stderr=""):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)

    def serve(self, name, reply="errno=0\n\n"):
        daemon = FakeDaemon(name, get_reply=reply).start()
        self.addCleanup(daemon.stop)
        return daemon

    def test_no_interfaces(self):
        for args in ([], ["show"], ["show", "all"], ["show", "interfaces"], ["show", "all", "dump"]):
            with self.subTest(args=args):
                self.check(peerctl(*args), "")

    def test_usage_errors(self):
        self.check(peerctl("show", "a", "b", "c"), "", 1, SHOW_USAGE)
        self.check(peerctl("show", "interfaces", "x"), "", 1, SHOW_USAGE)
        for arg in ("-h", "--help", "help"):
            with self.subTest(arg=arg):
                self.check(peerctl("show", arg), "", 0, SHOW_USAGE)

    def test_usage_names_the_command_as_typed(self):
        result = run_peerctl("show", "-h", argv0="/some/where/tool")
        self.assertTrue(result.stderr.decode().startswith("Usage: /some/where/tool show {"))

    def test_no_argument_is_show_of_everything(self):
        self.serve("wg0", FULL_REPLY)
        self.check(peerctl(), PRETTY)
        self.check(peerctl("show"), PRETTY)
        self.check(peerctl("show", "all"), PRETTY)

    def test_several_interfaces_are_separated_by_an_empty_line(self):
        self.serve("wg0", FULL_REPLY)
        self.serve("wg1", "listen_port=1\nh1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n")
        names = peerctl("show", "interfaces").stdout.decode().split()
        self.assertEqual(sorted(names), ["wg0", "wg1"])
        parts = {"wg0": PRETTY, "wg1": "interface: wg1\n  listening port: 1\n"}
        self.check(peerctl("show"), "\n".join(parts[name] for name in names))
        self.check(peerctl("show", "all", "listen-port"), "".join(
            f"{name}\t{'51820' if name == 'wg0' else '1'}\n" for name in names))

    def test_interfaces_list(self):
        self.serve("wg0")
        self.check(peerctl("show", "interfaces"), "wg0\n")
        self.serve("tun-b")
        self.assertEqual(sorted(peerctl("show", "interfaces").stdout.decode().split(" ")), ["tun-b", "wg0\n"])

    def test_only_socket_files_are_listed(self):
        self.serve("wg0")
        os.makedirs(fake_daemon.SOCKET_DIR, exist_ok=True)
        for name in ("plain.sock", ".sock", "other.txt", "wg9.socket"):
            open(os.path.join(fake_daemon.SOCKET_DIR, name), "w").close()
        self.check(peerctl("show", "interfaces"), "wg0\n")

    def test_unreadable_interface_is_reported_and_skipped(self):
        self.serve("wg0", FULL_REPLY)
        self.serve("wg1", "errno=19\n\n")
        result = peerctl("show", "all", "listen-port")
        self.check(result, "wg0\t51820\n", 0, "Unable to access interface wg1: No such device\n")

    def test_status_is_one_when_nothing_could_be_shown(self):
        self.serve("wg1", "errno=19\n\n")
        self.check(peerctl("show"), "", 1, "Unable to access interface wg1: No such device\n")

    def test_socket_names_cannot_steer_the_terminal(self):
        # A socket file's name is outside text: the name list and the error
        # drop its control characters; the machine listings keep it as it is.
        hostile = "a\33]0;t\ab\x9b"
        daemon = self.serve(hostile, "errno=19\n\n")
        self.check(peerctl("show", "interfaces"), "a]0;tb\n")
        self.check(peerctl("show"), "", 1, "Unable to access interface a]0;tb: No such device\n")
        daemon.stop()
        self.serve(hostile, "listen_port=7\nerrno=0\n\n")
        self.assertEqual(peerctl("show", "all", "listen-port").stdout,
                         (hostile + "\t7\n").encode("utf-8", "surrogateescape"))

    def test_empty_device(self):
        self.serve("wg0")
        self.check(peerctl("show", "wg0"), "interface: wg0\n  h1: 0\n  h2: 0\n  h3: 0\n  h4: 0\n")
        self.check(peerctl("show", "wg0", "public-key"), "(none)\n")
        self.check(peerctl("show", "all", "public-key"), "wg0\t(none)\n")
        self.check(peerctl("show", "wg0", "private-key"), "(none)\n")
        self.check(peerctl("show", "wg0", "fwmark"), "off\n")
        self.check(peerctl("show", "wg0", "header-protection-key"), ZERO_KEY + "\n")
        self.check(peerctl("show", "wg0", "peers"), "")
        self.check(peerctl("show", "wg0", "dump"),
                   "(none)\t(none)\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t(null)\t(null)\t(null)\t(null)\t(null)"
                   "\t(none)\t0\t0\t0\t0\t0\t0\toff\toff\toff\n")
        self.check(peerctl("showconf", "wg0"), "[Interface]\n\n")

    def test_default_headers_are_left_out(self):
        self.serve("wg0", "h1=1\nh2=2\nh3=3\nh4=1-5\nerrno=0\n\n")
        self.check(peerctl("show", "wg0"), "interface: wg0\n  h4: 1-5\n")
        self.serve("wg1", "h1=1-5\nh2=2\nh3=3\nh4=4\nerrno=0\n\n")
        self.check(peerctl("show", "wg1"), "interface: wg1\n  h1: 1-5\n")

    def test_keepalive_zero_with_its_bit(self):
        self.serve("wg0", f"public_key={PEER1_HEX}\npersistent_keepalive_interval=0\nerrno=0\n\n")
        self.check(peerctl("show", "wg0", "persistent-keepalive"), f"{PEER1}\t0\n")
        dump = peerctl("show", "wg0", "dump").stdout.decode()
        self.assertEqual(dump.splitlines()[1].rsplit("\t", 1)[1], "off")
        self.check(peerctl("showconf", "wg0"), f"[Interface]\n\n[Peer]\nPublicKey = {PEER1}\n")

    def test_peers_sorted_by_latest_handshake(self):
        def peer(n, sec, nsec):
            return f"public_key={n * 32}\nlast_handshake_time_sec={sec}\nlast_handshake_time_nsec={nsec}\n"
        reply = (peer("01", 0, 0) + peer("02", FUTURE, 1) + peer("03", FUTURE + 5, 0) + peer("04", 0, 0)
                 + peer("05", FUTURE, 9) + "errno=0\n\n")
        self.serve("wg0", reply)
        text = peerctl("show", "wg0").stdout.decode()
        order = [line.split(": ")[1] for line in text.splitlines() if line.startswith("peer: ")]
        self.assertEqual(order, [b64(n * 32) for n in ("03", "05", "02", "01", "04")])
        # The machine listings keep the daemon's order.
        self.check(peerctl("show", "wg0", "peers"), "".join(b64(n * 32) + "\n" for n in ("01", "02", "03", "04", "05")))

    def test_ipv6_endpoint_and_transfer_units(self):
        self.serve("wg0", f"public_key={PEER1_HEX}\nendpoint=[fd00::9]:443\nrx_bytes=1023\ntx_bytes=1073741824\n"
                          "errno=0\n\n")
        self.check(peerctl("show", "wg0"),
                   f"interface: wg0\n  h1: 0\n  h2: 0\n  h3: 0\n  h4: 0\n\npeer: {PEER1}\n  endpoint: [fd00::9]:443\n"
                   "  allowed ips: (none)\n  transfer: 1023 B received, 1.00 GiB sent\n")
        self.check(peerctl("show", "wg0", "endpoints"), f"{PEER1}\t[fd00::9]:443\n")
        self.check(peerctl("show", "wg0", "allowed-ips"), f"{PEER1}\t(none)\n")
        self.assertIn("Endpoint = [fd00::9]:443\n", peerctl("showconf", "wg0").stdout.decode())

    def test_outside_text_cannot_steer_the_terminal(self):
        hostile = "x\33]0;owned\a\33[2Jy\rz\x7f\u009b31m\udc9bw\te\u00e9"
        self.serve("wg0", f"i1={hostile}\nerrno=0\n\n")
        # In both colour modes the listing drops C0 (but tab), DEL and C1.
        coloured = peerctl("show", "wg0", WG_COLOR_MODE="always").stdout.decode()
        self.assertIn(f"{label('i1')}x]0;owned[2Jyz31mw\te\u00e9\n", coloured)
        plain = peerctl("show", "wg0", WG_COLOR_MODE="never").stdout.decode()
        self.assertIn("  i1: x]0;owned[2Jyz31mw\te\u00e9\n", plain)
        # The machine listings hand the text on unchanged.
        result = peerctl("show", "wg0", "i1")
        self.assertEqual(result.stdout, (hostile + "\n").encode("utf-8", "surrogateescape"))


@unittest.skipIf(SKIP, SKIP)
class ShowconfReadsBackTest(unittest.TestCase):
    def serve(self, reply):
        daemon = FakeDaemon("wg0", get_reply=reply).start()
        self.addCleanup(daemon.stop)

    def test_texts_that_would_not_read_back_fail_the_command(self):
        cases = [("i5=\n", "I5"), ("i1= <b 0x01>\n", "I1"), ("i2=<b 0x01>\\t\n".replace("\\t", "\t"), "I2"),
                 ("i3=<b 0x01>#x\n", "I3"), ("i4=\ra\n", "I4")]
        for line, field in cases:
            with self.subTest(line=line):
                self.serve(line + "errno=0\n\n")
                result = peerctl("showconf", "wg0")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), f"Unable to show {field}: its value does not read back "
                                                         "as configuration text\n")

    def test_inner_blanks_and_signs_are_printed(self):
        self.serve("i1=<b 0x01> \t<r 4>=x\nerrno=0\n\n")
        self.assertEqual(peerctl("showconf", "wg0").stdout.decode(), "[Interface]\nI1 = <b 0x01> \t<r 4>=x\n\n")


@unittest.skipIf(SKIP, SKIP)
class DeviceAccessTest(unittest.TestCase):
    def check(self, result, stdout, status=0, stderr=""):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.stdout.decode(), stdout)
        self.assertEqual(result.returncode, status)

    def serve(self, name, reply="errno=0\n\n", **kwargs):
        daemon = FakeDaemon(name, get_reply=reply, **kwargs).start()
        self.addCleanup(daemon.stop)
        return daemon

    def test_daemon_errors_and_broken_replies(self):
        cases = [
            ("errno=19\n\n", "No such device"),
            ("errno=13\n\n", "Permission denied"),
            ("listen_port=1\n\n", "Protocol error"),       # no errno line
            ("listen_port=1\nerrno=0\n", "Protocol error"),  # no empty line
            ("listen_port=x\nerrno=0\n\n", "Protocol error"),
        ]
        for reply, text in cases:
            with self.subTest(reply=reply):
                self.serve("wg0", reply)
                for args in (("show", "wg0"), ("show", "wg0", "dump"), ("showconf", "wg0")):
                    self.check(peerctl(*args), "", 1, f"Unable to access interface: {text}\n")

    def test_interface_without_socket_goes_to_the_kernel(self):
        # No tunnel module here: the kernel family is unknown.
        self.check(peerctl("show", "wg7"), "", 1, "Unable to access interface: Protocol not supported\n")

    def test_stale_socket_file_is_removed(self):
        path = fake_daemon.make_stale_socket("wg3")
        self.check(peerctl("show", "wg3"), "", 1, "Unable to access interface: Protocol not supported\n")
        self.assertFalse(os.path.exists(path))
        path = fake_daemon.make_stale_socket("wg4")
        self.check(peerctl("show", "interfaces"), "")
        self.assertFalse(os.path.exists(path))

    def test_long_name_is_refused_not_cut(self):
        daemon = self.serve("abcdefghijklmno", FULL_REPLY)
        self.check(peerctl("show", "abcdefghijklmnop"), "", 1, "Unable to access interface: File name too long\n")
        self.check(peerctl("showconf", "abcdefghijklmnop"), "", 1, "Unable to access interface: File name too long\n")
        self.assertEqual(daemon.requests, [])
        self.assertEqual(peerctl("show", "abcdefghijklmno", "listen-port").stdout, b"51820\n")

    def test_long_socket_name_in_the_folder(self):
        self.serve("abcdefghijklmnop", FULL_REPLY)
        self.check(peerctl("show", "interfaces"), "abcdefghijklmnop\n")
        self.check(peerctl("show"), "", 1, "Unable to access interface abcdefghijklmnop: File name too long\n")

    def test_names_with_a_slash_never_reach_a_socket(self):
        daemon = self.serve("x", FULL_REPLY, path="/run/x.sock")
        result = peerctl("show", "../x")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(daemon.requests, [])


if __name__ == "__main__":
    unittest.main()
