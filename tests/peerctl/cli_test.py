"""The command line of peerctl: dispatch, version, usage texts, exit statuses,
and the key subcommands genkey, genpsk and pubkey."""

import base64
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_daemon import run_peerctl  # noqa: E402

PROG = "peerctl-under-test"

SUBCOMMANDS = [
    ("show", "Shows the current configuration and device information"),
    ("showconf", "Shows the current configuration of a given WireGuard interface, for use with `setconf'"),
    ("set", "Change the current configuration, add peers, remove peers, or change peers"),
    ("setconf", "Applies a configuration file to a WireGuard interface"),
    ("addconf", "Appends a configuration file to a WireGuard interface"),
    ("syncconf", "Synchronizes a configuration file to a WireGuard interface"),
    ("genkey", "Generates a new private key and writes it to stdout"),
    ("genpsk", "Generates a new preshared key and writes it to stdout"),
    ("pubkey", "Reads a private key from stdin and writes a public key to stdout"),
]

USAGE = ("Usage: %s <cmd> [<args>]\n\nAvailable subcommands:\n" % PROG
         + "".join("  %s: %s\n" % row for row in SUBCOMMANDS)
         + "You may pass `--help' to any of these subcommands to view usage.\n")

# RFC 7748 section 6.1: private keys and their public keys.
KEY_PAIRS = [
    ("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"),
    ("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"),
]


def b64(hex_text):
    return base64.b64encode(bytes.fromhex(hex_text)).decode()


def peerctl(*args, **kwargs):
    return run_peerctl(*args, argv0=PROG, **kwargs)


class CommandLineTest(unittest.TestCase):
    def test_version_forms(self):
        for arg in ("-v", "--version", "version"):
            with self.subTest(arg=arg):
                result = peerctl(arg)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                line = result.stdout.decode()
                self.assertTrue(line.startswith("peerctl v3.1.20260812 - "), line)
                self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)

    def test_help_forms_print_usage_on_stdout(self):
        for arg in ("-h", "--help", "help"):
            with self.subTest(arg=arg):
                result = peerctl(arg)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(), USAGE)
                self.assertEqual(result.stderr, b"")

    def test_invalid_subcommands(self):
        cases = [
            (["Show"], "Show"),
            (["-v", "extra"], "-v"),
            (["--help", "extra"], "--help"),
            (["bogus"], "bogus"),
            (["genkeys"], "genkeys"),
            ([""], ""),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                result = peerctl(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "Invalid subcommand: `%s'\n%s" % (shown, USAGE))

    def test_key_subcommands_refuse_arguments(self):
        for sub in ("genkey", "genpsk", "pubkey"):
            for extra in (["--help"], ["x"], ["a", "b"]):
                with self.subTest(sub=sub, extra=extra):
                    result = peerctl(sub, *extra, input=b"")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr.decode(), "Usage: %s %s\n" % (PROG, sub))

    def test_showconf_usage(self):
        for extra in ([], ["wg0", "more"]):
            with self.subTest(extra=extra):
                result = peerctl("showconf", *extra)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "Usage: %s showconf <interface>\n" % PROG)


class KeyTest(unittest.TestCase):
    def test_pubkey_of_known_private_keys(self):
        for private, public in KEY_PAIRS:
            with self.subTest(private=private):
                result = peerctl("pubkey", input=(b64(private) + "\n").encode())
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), b64(public) + "\n")

    def test_pubkey_accepts_trailing_blank_space_and_nul(self):
        private, public = KEY_PAIRS[0]
        for tail in (b"", b"\n", b"\n\n\n", b" \t\r\n\v\f", b"\0\0\n"):
            with self.subTest(tail=tail):
                result = peerctl("pubkey", input=b64(private).encode() + tail)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), b64(public) + "\n")

    def test_pubkey_ignores_clamping_of_the_input(self):
        raw = bytearray(bytes.fromhex(KEY_PAIRS[0][0]))
        unclamped = bytes(raw)
        raw[0] &= 248
        raw[31] = (raw[31] & 63) | 64
        outputs = set()
        for key in (unclamped, bytes(raw)):
            result = peerctl("pubkey", input=base64.b64encode(key) + b"\n")
            self.assertEqual(result.returncode, 0)
            outputs.add(result.stdout)
        self.assertEqual(outputs, {(b64(KEY_PAIRS[0][1]) + "\n").encode()})

    def test_pubkey_failures(self):
        good = b64(KEY_PAIRS[0][0]).encode()
        length = "%s: Key is not the correct length or format\n" % PROG
        trailing = "%s: Trailing characters found after key\n" % PROG
        cases = [
            (b"", length),
            (good[:43], length),
            (good[:43] + b"\n", length),
            (good + b"x", trailing),
            (good + b"\n\nx\n", trailing),
            (good + b"=", trailing),
            (good[:42] + b"B=", length),          # spare bits of the last digit set
            (good[:43] + b"A", length),           # no "=" at the end
            (b"-" + good[1:], length),            # base64url digit
        ]
        for data, message in cases:
            with self.subTest(data=data):
                result = peerctl("pubkey", input=data)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), message)

    def test_pubkey_failure_never_echoes_the_key(self):
        private = b64(KEY_PAIRS[0][0])
        result = peerctl("pubkey", input=(private + "junk").encode())
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(private[:20].encode(), result.stderr + result.stdout)

    def generate(self, sub, **kwargs):
        result = peerctl(sub, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        self.assertRegex(text, r"^[A-Za-z0-9+/]{43}=\n$")
        return result, base64.b64decode(text.strip())

    def test_genkey_is_clamped(self):
        for _ in range(8):
            _, key = self.generate("genkey")
            self.assertEqual(len(key), 32)
            self.assertEqual(key[0] & 7, 0)
            self.assertEqual(key[31] & 0x80, 0)
            self.assertEqual(key[31] & 0x40, 0x40)

    def test_genpsk_is_not_clamped(self):
        # 32 random keys all clamped by chance: about 2^-160.
        seen_unclamped = False
        keys = set()
        for _ in range(32):
            _, key = self.generate("genpsk")
            keys.add(key)
            if key[0] & 7 or key[31] & 0x80 or not key[31] & 0x40:
                seen_unclamped = True
        self.assertTrue(seen_unclamped)
        self.assertEqual(len(keys), 32)

    def test_genkey_pubkey_round_trip(self):
        for _ in range(4):
            result, _ = self.generate("genkey")
            public = peerctl("pubkey", input=result.stdout)
            self.assertEqual(public.returncode, 0, public.stderr)
            self.assertRegex(public.stdout.decode(), r"^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=\n$")
            again = peerctl("pubkey", input=result.stdout)
            self.assertEqual(public.stdout, again.stdout)

    def run_into_file(self, sub, mode):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "key")
            with open(path, "wb") as out:
                os.chmod(path, mode)
                result = subprocess.run([os.environ["PEERCTL"], sub], stdout=out, stderr=subprocess.PIPE)
            with open(path, "rb") as f:
                return result, f.read()

    def test_world_accessible_file_warning(self):
        warning = b"Warning: writing to world accessible file.\nConsider setting the umask to 077 and trying again.\n"
        cases = [(0o600, b""), (0o640, b""), (0o604, warning), (0o602, warning), (0o601, warning), (0o666, warning)]
        for sub in ("genkey", "genpsk"):
            for mode, expected in cases:
                with self.subTest(sub=sub, mode=oct(mode)):
                    result, content = self.run_into_file(sub, mode)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, expected)
                    self.assertRegex(content.decode(), r"^[A-Za-z0-9+/]{43}=\n$")

    def test_output_that_cannot_be_written_fails(self):
        for args, stdin in ((["genkey"], None), (["genpsk"], None), (["pubkey"], b64(KEY_PAIRS[0][0]).encode() + b"\n"),
                            (["--version"], None), (["help"], None)):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run([os.environ["PEERCTL"]] + args, input=stdin, stdout=full,
                                            stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"Unable to write to standard output: No space left on device\n")

    def test_pipe_gets_no_warning(self):
        result, _ = self.generate("genkey")
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
