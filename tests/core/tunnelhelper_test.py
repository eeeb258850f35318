"""The privileged tunnel helper, run directly (no launcher) against fake engines."""

import atexit
import base64
import contextlib
import ctypes
import errno
import fcntl
import importlib.util
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY_DIR = os.environ.get("DWEX_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("DWEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HELPER = os.path.join(BINARY_DIR, "lib", "dwexvpn", "tunnel-helper.py")
if not os.path.exists(HELPER):
    HELPER = os.path.join(SOURCE_DIR, "core", "helper", "tunnel-helper.py")
DNS_HOOK = os.path.join(os.path.dirname(HELPER), "openvpn-dns")
# How the desktop starts the helper.
DESKTOP_PYTHON = "/usr/bin/python3"
TUNNEL_FOLDERS = "/run/dwexvpn"
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from private_mounts import (MNT_DETACH, bind_copy, enter_private_mounts, hide_programs, mount,  # noqa: E402
                            own_run_folder, writable_overlay)

# In a private mount namespace, /run is the namespace's own, so the helper's
# tunnel folders never reach the host's, and the test's files lie in folders
# root alone can write; /etc/resolv.conf is a copy the DNS hook may change;
# the host's resolver tools are masked, so the hook never reaches the host's resolver.
PRIVATE_MOUNTS = enter_private_mounts()
if PRIVATE_MOUNTS is None:
    own_run_folder()
RESOLV_CONF_ORIGINAL = bind_copy("/etc/resolv.conf") if PRIVATE_MOUNTS is None else None
if PRIVATE_MOUNTS is None:
    hide_programs(("/usr/bin/resolvectl", "/bin/resolvectl", "/usr/sbin/resolvconf", "/sbin/resolvconf"))

# A fake engine: logs what it was given and how its document lies on disk,
# then behaves as "behaviour.json" beside it says.
FAKE_ENGINE = r'''#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
def log(event):
    with open(os.path.join(here, "engine.log"), "a") as handle:
        handle.write(json.dumps(event) + "\n")
behaviour_file = os.path.join(here, "behaviour.json")
behaviour = json.load(open(behaviour_file)) if os.path.exists(behaviour_file) else {}
document = sys.argv[-1]
info = os.stat(document)
folder = os.stat(os.path.dirname(document))
log({"argv": sys.argv, "document": open(document).read(), "file_mode": info.st_mode & 0o7777,
     "file_uid": info.st_uid, "folder_mode": folder.st_mode & 0o7777, "folder_uid": folder.st_uid,
     "env": dict(os.environ), "pid": os.getpid()})
# The handler only sets a flag; the waits below notice it.
terminated = []
signal.signal(signal.SIGTERM, lambda *_: terminated.append(True))
def pause(seconds):
    end = time.monotonic() + seconds
    while not terminated and time.monotonic() < end:
        time.sleep(0.05)
    if terminated:
        log({"signal": "TERM"})
        time.sleep(behaviour.get("linger_on_term", 0))
        sys.exit(0)
if "awg-quick" in sys.argv[0]:
    sys.exit(behaviour.get("up_status", 0) if sys.argv[1] == "up" else 0)
print("engine starting", flush=True)
hook = behaviour.get("dns_hook")
if behaviour.get("hook_from_document"):
    hook = next(line.split()[1] for line in open(document) if line.startswith("up "))
if hook:
    # As OpenVPN runs its "up" hook (in its own process group); this engine
    # never runs "down", as one that is killed.
    run = subprocess.Popen if behaviour.get("hook_in_background") else subprocess.run
    run([hook], env={"PATH": "/usr/bin:/bin", "script_type": "up", "dev": "DwexVPN",
                     "config": document, "foreign_option_1": "dhcp-option DNS 198.51.100.53"})
pause(behaviour.get("mark_after", 0))
for piece in behaviour.get("mark_pieces", []):
    sys.stdout.write(piece)
    sys.stdout.flush()
    pause(0.3)
print(behaviour.get("mark", "running"), flush=True)
if "exit_after" in behaviour:
    pause(behaviour["exit_after"])
    log({"exit": 1})
    sys.exit(1)
while True:
    pause(60)
'''


def read_events(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return [json.loads(line) for line in handle if line.strip()]


def install_helper(folder):
    """A copy of the helper and its hook in a folder of the test's own."""
    os.makedirs(folder, 0o755, exist_ok=True)
    for source in (HELPER, DNS_HOOK):
        target = os.path.join(folder, os.path.basename(source))
        shutil.copyfile(source, target)
        os.chmod(target, 0o755)
    return os.path.join(folder, os.path.basename(HELPER))


def installed_copy():
    """The helper as an install has it, whoever owns the build tree: root alone
    can change it and the folders above it."""
    folder = tempfile.mkdtemp(prefix="tunnel-helper-installed-")
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, True)
    return install_helper(os.path.join(folder, "lib"))


INSTALLED_HELPER = installed_copy() if os.geteuid() == 0 else HELPER
# The hook beside it, as documents name it.
INSTALLED_HOOK = os.path.join(os.path.dirname(os.path.realpath(INSTALLED_HELPER)), "openvpn-dns")
DESKTOP_DOCUMENTS_PROGRAM = os.path.join(BINARY_DIR, "tests", "core", "core_desktopdocuments")


def desktop_documents(helper):
    """Every document the desktop's own builders write for the edge values of
    the connection tables, for a helper at that path."""
    finished = subprocess.run([DESKTOP_DOCUMENTS_PROGRAM, helper], capture_output=True, timeout=60, check=True)
    rows = [json.loads(line) for line in finished.stdout.splitlines()]
    for row in rows:
        row["document"] = base64.b64decode(row["document"])
    return rows


# The desktop's documents, naming the installed hook, written once for every test.
DESKTOP_DOCUMENTS = desktop_documents(os.path.realpath(INSTALLED_HELPER))
DESKTOP_ROWS = {row["name"]: row for row in DESKTOP_DOCUMENTS}
# One connection's document per engine kind.
DESKTOP = {DESKTOP_ROWS[name]["kind"]: DESKTOP_ROWS[name]["document"]
           for name in ("xhttp base", "tuic", "amneziawg", "openvpn")}

BOM = b"\xef\xbb\xbf"
# What the engines would write when a document could name a file.
OWNED = "/tmp/dwex-owned"


def load_helper(path):
    """The helper's code as a module, without running it."""
    found = importlib.util.spec_from_file_location("installed_tunnel_helper", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def changed(document, old, new):
    if old not in document:
        raise AssertionError("the desktop's document holds no %r" % old)
    return document.replace(old, new, 1)


def openvpn_changed(old, new):
    return changed(DESKTOP["openvpn"], old, new)


def openvpn_with(lines):
    """The desktop's OpenVPN document with lines after its last plain directive."""
    return openvpn_changed(b"verb 3\n", b"verb 3\n" + lines.encode())


def awg_changed(old, new):
    return changed(DESKTOP["awg-quick"], old, new)


def awg_with(lines):
    return awg_changed(b"MTU = 1280\n", b"MTU = 1280\n" + lines.encode())


def json_changed(document, change):
    parsed = json.loads(document)
    change(parsed)
    return json.dumps(parsed, separators=(",", ":")).encode()


def xray_document_of(size):
    """The desktop's xray document with a loopback password of the given length."""
    def grow(document):
        document["inbounds"][1]["settings"]["accounts"][0]["pass"] = "x" * size
    return json_changed(DESKTOP["xray"], grow)


def openvpn_refused():
    hook = INSTALLED_HOOK.encode()
    hook_lines = b"script-security 2\nup %s\ndown %s\ndown-pre\n" % (hook, hook)
    credentials = DESKTOP["openvpn"][DESKTOP["openvpn"].index(b"<auth-user-pass>"):]
    named = ["up", "down", "plugin", "route-up", "route-pre-down", "ipchange", "tls-verify", "auth-user-pass-verify",
             "client-connect", "client-disconnect", "learn-address", "writepid", "log", "log-append", "status",
             "config", "cd", "chroot", "management", "client-crresponse", "daemon", "mktun", "rmtun",
             "ignore-unknown-option", "setenv", "tmp-dir", "dev-node", "replay-persist"]
    cases = [(name, openvpn_with("%s %s\n" % (name, OWNED))) for name in named]
    cases += [(name + " alone", openvpn_with(name + "\n")) for name in ("daemon", "mktun", "rmtun")]
    cases += [
        # A mark is stripped at the very start only: elsewhere it is part of the line.
        ("a mark before <ca> hiding up", openvpn_with("\ufeff<ca>\nup /usr/bin/touch\n</ca>\n")),
        ("a mark before <ca> hiding writepid", openvpn_with("\ufeff<ca>\nwritepid %s\n</ca>\n" % OWNED)),
        ("a mark before <ca> hiding plugin", openvpn_with("\ufeff<ca>\nplugin %s.so\n</ca>\n" % OWNED)),
        ("a mark before the desktop's <ca>", openvpn_changed(b"<ca>\n", BOM + b"<ca>\n")),
        ("a mark before a closing tag", openvpn_changed(b"</ca>\n", BOM + b"</ca>\n")),
        ("a mark before a later directive", openvpn_changed(b"verb 3\n", BOM + b"verb 3\n")),
        ("server mode", openvpn_changed(b"client\n", b"mode server\ntls-server\n")),
        ("a server", openvpn_with("server 10.8.0.0 255.255.255.0\n")),
        ("http-proxy naming a file", openvpn_with("http-proxy 127.0.0.1 3128 /root/secret basic\n")),
        ("socks-proxy naming a file", openvpn_with("socks-proxy 127.0.0.1 1080 /root/secret\n")),
        ("auth-user-pass naming a file", openvpn_changed(credentials, b"auth-user-pass /root/secret\n")),
        ("ca naming a file", openvpn_changed(b"<ca>\n", b"ca /root/ca.pem\n<ca>\n")),
        ("without hook lines", openvpn_changed(hook_lines, b"")),
        ("script-security above 2", openvpn_changed(b"script-security 2\n", b"script-security 3\n")),
        ("the hook with an argument", openvpn_changed(b"up %s\n" % hook, b"up %s --now\n" % hook)),
        ("the hook and an argument in quotes", openvpn_changed(b"up %s\n" % hook, b'up "%s x"\n' % hook)),
        ("another file named like the hook", openvpn_changed(b"up %s\n" % hook, b"up /tmp/openvpn-dns\n")),
        ("a directive twice", openvpn_with("verb 3\n")),
        ("directives in another order", openvpn_changed(b"proto udp\nremote", b"remote").replace(
            b"nobind\n", b"nobind\nproto udp\n")),
        ("a directive in capitals", openvpn_changed(b"verb 3\n", b"VERB 3\n")),
        ("an argument the desktop does not write", openvpn_changed(b"dev DwexVPN\n", b"dev tun0\n")),
        ("an argument more", openvpn_changed(b"nobind\n", b"nobind x\n")),
        ("double dash", openvpn_with("--up /usr/bin/touch\n")),
        ("quoted name", openvpn_with('"writepid" %s\n' % OWNED)),
        ("single-quoted name", openvpn_with("'up' /usr/bin/touch\n")),
        ("after tabs", openvpn_with("\t\t up\t/usr/bin/touch\n")),
        ("before a carriage return", openvpn_with("log %s\r\n" % OWNED)),
        ("after an escaped blank", openvpn_with("\\ up /usr/bin/touch\n")),
        ("an inline block of a directive", openvpn_with("<up>\n/usr/bin/touch\n</up>\n")),
        ("an inline block the desktop does not write", openvpn_with("<key>\nx\n</key>\n")),
        ("a connection block", openvpn_with("<connection>\nremote a 1194\nup /usr/bin/touch\n</connection>\n")),
        ("a directive behind a closing tag's line", openvpn_changed(b"</ca>\n", b"</ca>x\nup /usr/bin/touch\n")),
        ("inline data that is no certificate", openvpn_changed(b"<ca>\n", b"<ca>\nup /usr/bin/touch\n")),
        ("a third line of credentials", openvpn_changed(b"</auth-user-pass>", b"x\n</auth-user-pass>")),
        ("behind setenv opt", openvpn_with("setenv opt up /usr/bin/touch\n")),
        ("the hook's environment", openvpn_with("setenv LD_PRELOAD %s.so\n" % OWNED)),
        ("the rest of an overlong line", openvpn_with("#" + "a" * 254 + "up /usr/bin/touch\n")),
        ("inline data never closed", openvpn_changed(b"</auth-user-pass>\n", b"")),
        ("a NUL byte", openvpn_with("\0\n")),
        ("another document", b"client\ndev DwexVPN\n"),
    ]
    return [("openvpn: " + name, "openvpn", document) for name, document in cases]


def awg_refused():
    cases = [(line, awg_with(line + "\n")) for line in (
        "PreUp = touch %s" % OWNED, "postup=touch %s" % OWNED, "  POSTDOWN\t=  x", "PreDown = x",
        "SaveConfig = true", "Table = off", "ListenPort = 51820", "FwMark = 51820", "# PostUp = x", "")]
    cases += [
        ("PostUp in [Peer]", DESKTOP["awg-quick"] + b"PostUp = touch %s\n" % OWNED.encode()),
        ("PostUp instead of MTU", awg_changed(b"MTU = 1280\n", b"PostUp = touch %s\n" % OWNED.encode())),
        ("PostUp instead of PresharedKey", re.sub(rb"PresharedKey = [^\n]*", b"PostUp = touch " + OWNED.encode(),
                                                  DESKTOP["awg-quick"])),
        ("a carriage return", awg_changed(b"MTU = 1280\n", b"MTU = 1280\r\n")),
        ("a key in small letters", awg_changed(b"MTU = 1280\n", b"mtu = 1280\n")),
        ("a command in a value", re.sub(rb"DNS = [^\n]*", rb"DNS = 1.1.1.1, $(touch /tmp/dwex-owned)",
                                         DESKTOP["awg-quick"])),
        ("three addresses", re.sub(rb"(Address = [^\n]*)", rb"\1, 10.66.0.3/32", DESKTOP["awg-quick"])),
        ("lines in another order", re.sub(rb"(DNS = [^\n]*\n)(MTU = 1280\n)", rb"\2\1", DESKTOP["awg-quick"])),
        ("a second [Interface]", DESKTOP["awg-quick"] + b"[Interface]\n"),
        ("without the last line feed", DESKTOP["awg-quick"][:-1]),
        ("a NUL byte", awg_with("\0\n")),
    ]
    return [("awg-quick: " + repr(name), "awg-quick", document) for name, document in cases]


def xray_refused():
    def xray(change):
        return json_changed(DESKTOP["xray"], change)

    def log(member, value=OWNED):
        return xray(lambda document: document["log"].__setitem__(member, value))

    def probe(member, value):
        return xray(lambda document: document["inbounds"][1].__setitem__(member, value))

    def tls(member, value):
        return xray(lambda document: document["outbounds"][0]["streamSettings"]["tlsSettings"].__setitem__(
            member, value))

    cases = [
        ("log.access naming a file", log("access")),
        ("log.error naming a file", log("error")),
        ("log.ACCESS", log("ACCESS")),
        ("log.Error", log("Error")),
        # Go matches "ſ" (U+017F) to "s" in member names.
        ("log.acceſs", log("acce\u017fs")),
        ("Log", xray(lambda document: document.__setitem__("Log", {"access": OWNED}))),
        ("LOG", xray(lambda document: document.__setitem__("LOG", {"error": OWNED}))),
        ("log twice", b'{"log":{"access":"%s"},' % OWNED.encode() + DESKTOP["xray"][1:]),
        ("api", xray(lambda document: document.__setitem__("api", {"tag": "api", "services": ["HandlerService"]}))),
        ("metrics", xray(lambda document: document.__setitem__("metrics", {"tag": "metrics"}))),
        ("probe open to all", probe("listen", "0.0.0.0")),
        ("probe without a password", xray(
            lambda document: document["inbounds"][1]["settings"].__setitem__("auth", "noauth"))),
        ("a third inbound", xray(lambda document: document["inbounds"].append(
            {"tag": "door", "port": 1080, "protocol": "dokodemo-door", "settings": {}}))),
        ("TLS keys written to a file", tls("masterKeyLog", OWNED)),
        ("TLS certificates from files", tls("certificates", [{"certificateFile": "/etc/shadow"}])),
        ("a rule from a file", xray(lambda document: document["routing"]["rules"].append(
            {"type": "field", "domain": ["ext:/etc/shadow:x"], "outboundTag": "proxy"}))),
        ("a server at a local socket", xray(lambda document: document["outbounds"][0]["settings"]["vnext"][0]
                                            .__setitem__("address", "/run/docker.sock"))),
        ("an outbound of another protocol", xray(lambda document: document["outbounds"].__setitem__(
            0, {"tag": "proxy", "protocol": "freedom", "settings": {}}))),
        ("1 for true", xray(lambda document: document["inbounds"][1]["settings"].__setitem__("udp", 1))),
        ("a port as text", probe("port", "20555")),
        ("not a number", changed(DESKTOP["xray"], b'"mtu":1400', b'"mtu":NaN')),
        ("not UTF-8", changed(DESKTOP["xray"], b'"dwexvpn"', b'"dwex\xffvpn"')),
        ("a byte-order mark", BOM + DESKTOP["xray"]),
        ("not an object", b"[]"),
        ("nested 100,000 levels", b'{"log":' + b"[" * 100000 + b"]" * 100000 + b"}"),
    ]
    def outbound(row, change):
        """The desktop's document of another connection, its own outbound changed."""
        return json_changed(DESKTOP_ROWS[row]["document"], lambda document: change(document["outbounds"][0]))

    cases += [
        ("wireguard in kernel mode", outbound("wireguard", lambda proxy: proxy["settings"].__setitem__(
            "kernelMode", True))),
        ("wireguard peer at a local socket", outbound("wireguard", lambda proxy: proxy["settings"]["peers"][0]
                                                      .__setitem__("endpoint", "@abstract:1"))),
        ("hysteria server at a local socket", outbound("hysteria2", lambda proxy: proxy["settings"].__setitem__(
            "address", "/run/x.sock"))),
        ("shadowsocks with socket options", outbound("shadowsocks", lambda proxy: proxy.__setitem__(
            "streamSettings", {"sockopt": {"interface": "lo"}}))),
    ]
    return [("xray: " + name, "xray", document) for name, document in cases]


def sing_box_refused():
    def sing_box(change):
        return json_changed(DESKTOP["sing-box"], change)

    cases = [
        ("log.output naming a file", sing_box(lambda document: document["log"].__setitem__("output", OWNED))),
        ("Log", sing_box(lambda document: document.__setitem__("Log", {"output": OWNED}))),
        ("log.Output", sing_box(lambda document: document["log"].__setitem__("Output", OWNED))),
        ("experimental cache file", sing_box(lambda document: document.__setitem__(
            "experimental", {"cache_file": {"enabled": True, "path": OWNED}}))),
        ("experimental clash api", sing_box(lambda document: document.__setitem__(
            "experimental", {"clash_api": {"external_controller": "0.0.0.0:9090"}}))),
        ("a server at a local socket", sing_box(lambda document: document["outbounds"][0].__setitem__(
            "server", "/run/x.sock"))),
        ("socks open to all", sing_box(lambda document: document["inbounds"][1].__setitem__("listen", "0.0.0.0"))),
        ("a rule set from a file", sing_box(lambda document: document["route"].__setitem__(
            "rule_set", [{"type": "local", "tag": "x", "path": "/etc/shadow"}]))),
        ("a second outbound", sing_box(lambda document: document["outbounds"].append(
            {"type": "direct", "tag": "direct"}))),
    ]
    return [("sing-box: " + name, "sing-box", document) for name, document in cases]


def refused_documents():
    """Documents of another shape than the desktop's: all are refused."""
    return openvpn_refused() + awg_refused() + xray_refused() + sing_box_refused()


class HelperRun:
    """The helper as a child process with its answers collected line by line."""

    def __init__(self, arguments=("--run",), helper=INSTALLED_HELPER):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([DESKTOP_PYTHON, helper, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr)
        self.answers = queue.Queue()
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.process.stdout:
            self.answers.put(line.decode())
        self.answers.put(None)

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def answer(self, timeout=10):
        try:
            return self.answers.get(timeout=timeout)
        except queue.Empty:
            return "<no answer>"

    def diagnostics(self):
        self.stderr.seek(0)
        return self.stderr.read().decode()

    def answers_until_quiet(self, seconds=1.0):
        """Every answer up to a pause of the given length."""
        found = []
        while True:
            try:
                line = self.answers.get(timeout=seconds)
            except queue.Empty:
                return found
            if line is None:
                return found
            found.append(line)

    def quiet_for(self, seconds):
        try:
            return self.answers.get(timeout=seconds) is None
        except queue.Empty:
            return True

    def close(self):
        """Ends the helper as the client does (end of input), so that it takes its engine down."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        self.stderr.close()


SLOW_RESOLVCONF_SECONDS = 2
# A resolvconf whose "-a" takes its time; it logs what it does.
SLOW_RESOLVCONF = r'''#!/usr/bin/python3
import sys, time
def log(word):
    with open(%r, "a") as handle:
        handle.write(word + "\n")
if sys.argv[1] == "-a":
    sys.stdin.read()
    log("adding")
    time.sleep(%d)
    log("added")
else:
    log("deleted")
'''


@contextlib.contextmanager
def slow_resolvconf(log):
    """The slow resolvconf at its place, in this mount namespace only, while the block runs."""
    writable_overlay("/usr/sbin")
    try:
        with open("/usr/sbin/resolvconf", "w", encoding="utf-8") as handle:
            handle.write(SLOW_RESOLVCONF % (log, SLOW_RESOLVCONF_SECONDS))
        os.chmod("/usr/sbin/resolvconf", 0o755)
        yield
    finally:
        ctypes.CDLL(None, use_errno=True).umount2(b"/usr/sbin", MNT_DETACH)


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as handle:
        return handle.read().split()


def fill(folder):
    """Writes to the folder until its file system is full."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as handle:
        for size in (65536, 4096, 1):
            try:
                while True:
                    handle.write(b"\0" * size)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise


def take_lock(folder):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(descriptor)
        raise
    return descriptor


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def remove_tunnel_folders():
    """Clears the namespace's own /run/dwexvpn, whatever a test left there."""
    if os.path.isdir(TUNNEL_FOLDERS) and not os.path.islink(TUNNEL_FOLDERS):
        shutil.rmtree(TUNNEL_FOLDERS, ignore_errors=True)
    elif os.path.lexists(TUNNEL_FOLDERS):
        os.remove(TUNNEL_FOLDERS)


def request(backend, engine, document=None, **extra):
    """A request line; the document is the desktop's own for the kind unless one is given."""
    if document is None:
        document = DESKTOP.get(backend, b"{}")
    members = {"backend": backend, "config": base64.b64encode(document).decode(), "engine": engine}
    members.update(extra)
    return json.dumps(members, separators=(",", ":"), sort_keys=True) + "\n"


class HelperCase(unittest.TestCase):
    """Fake engines owned by root, the tunnel folders' parent and one running helper."""

    def setUp(self):
        remove_tunnel_folders()
        self.area = tempfile.mkdtemp(prefix="tunnel-helper-test-")
        os.chmod(self.area, 0o755)
        self.engines = os.path.join(self.area, "core")
        os.mkdir(self.engines, 0o755)
        self.documents = TUNNEL_FOLDERS
        for kind in ("xray", "sing-box", "awg-quick", "openvpn"):
            self.make_engine(os.path.join(self.engines, kind))
        self.behave({})
        self.helper = HelperRun()

    def tearDown(self):
        self.helper.close()
        shutil.rmtree(self.area, ignore_errors=True)
        remove_tunnel_folders()

    def make_engine(self, path, mode=0o755):
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(FAKE_ENGINE)
        os.chmod(path, mode)

    def behave(self, behaviour):
        with open(os.path.join(self.engines, "behaviour.json"), "w", encoding="utf-8") as handle:
            json.dump(behaviour, handle)

    def engine(self, kind):
        return os.path.join(self.engines, kind)

    def engine_events(self):
        return read_events(os.path.join(self.engines, "engine.log"))

    def forget_engine_events(self):
        log = os.path.join(self.engines, "engine.log")
        if os.path.exists(log):
            os.remove(log)

    def document_folders(self):
        return os.listdir(self.documents) if os.path.isdir(self.documents) else []

    def run_next_helper(self):
        """A new helper goes through its start, as after a crash, and answers a stop."""
        second = HelperRun()
        try:
            second.send("stop\n")
            self.assertEqual(second.answer(), "STOPPED\n")
        finally:
            second.close()


@unittest.skipUnless(PRIVATE_MOUNTS is None, PRIVATE_MOUNTS or "")
class TunnelHelperTest(HelperCase):
    def test_xray_runs_from_an_owner_only_document_and_stops(self):
        self.helper.send(request("xray", self.engine("xray")))
        self.assertEqual(self.helper.answer(), "READY\n")
        start = self.engine_events()[0]
        folder = self.document_folders()
        self.assertEqual(len(folder), 1)
        document = os.path.join(self.documents, folder[0], "config.json")
        self.assertEqual(start["argv"], [self.engine("xray"), "run", "-c", document])
        self.assertEqual(start["document"], DESKTOP["xray"].decode())
        self.assertEqual((start["file_mode"], start["file_uid"]), (0o600, 0))
        self.assertEqual((start["folder_mode"], start["folder_uid"]), (0o700, 0))
        self.assertEqual(start["env"].get("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin")
        self.assertNotIn("TMPDIR", start["env"])

        self.helper.send("stop\n")
        self.assertEqual(self.helper.answer(), "STOPPED\n")
        self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})
        self.assertEqual(self.document_folders(), [])

        # The same helper serves the next tunnel.
        self.helper.send(request("sing-box", self.engine("sing-box")))
        self.assertEqual(self.helper.answer(), "READY\n")
        self.assertEqual(self.engine_events()[-1]["argv"][:3], [self.engine("sing-box"), "run", "-c"])
        self.helper.close()
        self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})
        self.assertEqual(self.document_folders(), [])

    def test_engine_arguments_per_kind(self):
        cases = [
            ("sing-box", {}, ["run", "-c"], "config.json"),
            ("openvpn", {"mark": "Initialization Sequence Completed"}, ["--config"], "DwexVPN.ovpn"),
            ("awg-quick", {}, ["up"], "DwexVPN.conf"),
        ]
        for kind, behaviour, arguments, name in cases:
            with self.subTest(kind=kind):
                self.behave(behaviour)
                self.forget_engine_events()
                self.helper.send(request(kind, self.engine(kind)))
                self.assertEqual(self.helper.answer(), "READY\n")
                argv = self.engine_events()[0]["argv"]
                self.assertEqual(argv[:-1], [self.engine(kind)] + arguments)
                self.assertEqual(os.path.basename(argv[-1]), name)
                self.helper.send("stop\n")
                self.assertEqual(self.helper.answer(), "STOPPED\n")
                if kind == "awg-quick":
                    self.assertEqual(self.engine_events()[-1]["argv"], [self.engine(kind), "down", argv[-1]])
                self.assertEqual(self.document_folders(), [])

    def test_openvpn_is_ready_only_once_it_reports_the_tunnel_up(self):
        self.behave({"mark_after": 1.5, "mark": "Initialization Sequence Completed"})
        self.helper.send(request("openvpn", self.engine("openvpn")))
        self.assertTrue(self.helper.quiet_for(1.2))
        self.assertEqual(self.helper.answer(), "READY\n")

    def test_engine_ending_on_its_own_reports_stopped(self):
        cases = [("after it came up", {"exit_after": 1.5}, ["READY\n", "STOPPED\n"]),
                 ("before it came up", {"exit_after": 0}, ["STOPPED\n"])]
        for name, behaviour, answers in cases:
            with self.subTest(name):
                self.behave(behaviour)
                self.helper.send(request("xray", self.engine("xray")))
                self.assertEqual([self.helper.answer() for _ in answers], answers)
                self.assertTrue(self.helper.quiet_for(0.3))
                self.assertEqual(self.document_folders(), [])

    def test_failed_awg_quick_up_reports_stopped_without_down(self):
        self.behave({"up_status": 1})
        self.helper.send(request("awg-quick", self.engine("awg-quick")))
        self.assertEqual(self.helper.answer(), "STOPPED\n")
        self.assertEqual([event["argv"][1] for event in self.engine_events()], ["up"])
        self.assertEqual(self.document_folders(), [])

    def test_stop_without_a_tunnel_is_answered(self):
        self.helper.send("stop\n")
        self.assertEqual(self.helper.answer(), "STOPPED\n")
        self.helper.send("noise\nstop\n")
        self.assertEqual(self.helper.answer(), "STOPPED\n")

    def test_unsafe_or_malformed_requests_are_refused(self):
        xray = self.engine("xray")
        os.symlink(xray, os.path.join(self.area, "xray"))
        open_folder = os.path.join(self.area, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        self.make_engine(os.path.join(open_folder, "xray"))
        sticky_folder = os.path.join(self.area, "sticky")
        os.mkdir(sticky_folder)
        os.chmod(sticky_folder, 0o1777)
        self.make_engine(os.path.join(sticky_folder, "xray"))
        foreign_folder = os.path.join(self.area, "foreign")
        os.mkdir(foreign_folder, 0o755)
        self.make_engine(os.path.join(foreign_folder, "xray"))
        os.chown(foreign_folder, 65534, 0)
        os.symlink(self.engines, os.path.join(self.area, "linked"))

        def variant(folder, mode=0o755, owner=0, name="xray"):
            os.makedirs(os.path.join(self.area, folder), exist_ok=True)
            path = os.path.join(self.area, folder, name)
            self.make_engine(path, mode)
            os.chown(path, owner, 0)
            return path

        cases = [
            ("relative path", request("xray", os.path.relpath(xray, self.area)), "not absolute"),
            ("dot-dot path", request("xray", os.path.join(self.engines, "..", "core", "xray")), "not absolute"),
            ("symbolic link", request("xray", os.path.join(self.area, "xray")), "not a regular file"),
            ("owned by another user", request("xray", variant("other-owner", owner=65534)), "not owned by root"),
            ("group writable", request("xray", variant("group-writable", mode=0o775)), "writable by group"),
            ("others writable", request("xray", variant("others-writable", mode=0o757)), "writable by group"),
            ("not executable", request("xray", variant("not-executable", mode=0o644)), "not executable"),
            ("folder writable by others", request("xray", os.path.join(open_folder, "xray")),
             "folder is writable by others"),
            ("sticky folder writable by others", request("xray", os.path.join(sticky_folder, "xray")),
             "folder is writable by others"),
            ("folder owned by another user", request("xray", os.path.join(foreign_folder, "xray")),
             "folder is not owned by root"),
            ("folder is a symbolic link", request("xray", os.path.join(self.area, "linked", "xray")),
             "folder is not a plain folder"),
            ("kind mismatch", request("xray", self.engine("sing-box")), "does not match backend"),
            ("kind as a prefix only", request("xray", variant("prefix", name="xray2")), "does not match backend"),
            ("version without separator", request("sing-box", variant("bare", name="sing-box1.8")),
             "does not match backend"),
            ("unknown backend", request("bash", "/bin/bash"), "unknown backend"),
            ("missing engine", request("xray", os.path.join(self.area, "absent", "xray")), "cannot be examined"),
            ("extra member", request("xray", xray, extra="1"), "exactly backend, config and engine"),
            ("not base64", request("xray", xray).replace('"config":"', '"config":"*'), "not base64"),
            ("empty document", request("xray", xray, b""), "config is empty"),
            ("not JSON", '{"backend": xray}\n', "not JSON"),
            ("not an object", '{"backend"}\n', "not JSON"),
            ("member not a string", json.dumps({"backend": "xray", "config": 1, "engine": xray}) + "\n",
             "must be strings"),
        ]
        for name, line, reason in cases:
            with self.subTest(name):
                self.helper.send(line)
                self.assertEqual(self.helper.answer(), "STOPPED\n")
                self.assertIn(reason, self.helper.diagnostics().splitlines()[-1])
                self.assertEqual(self.engine_events(), [])
                self.assertEqual(self.document_folders(), [])

    def test_path_with_two_leading_slashes_is_refused(self):
        # Its folders never reach "/": the walk up to the root must still end.
        self.helper.send(request("xray", "/" + self.engine("xray")))
        self.assertEqual(self.helper.answer(), "STOPPED\n")
        self.assertIn("not absolute and plain", self.helper.diagnostics().splitlines()[-1])
        self.helper.send("stop\n")
        self.assertEqual(self.helper.answer(), "STOPPED\n")

    def test_engine_named_with_a_version_is_accepted(self):
        # As the client sends it: the canonical path of core/xray -> xray-1.8.24.
        versioned = os.path.join(self.engines, "xray-1.8.24")
        os.rename(self.engine("xray"), versioned)
        os.symlink("xray-1.8.24", self.engine("xray"))
        self.helper.send(request("xray", versioned))
        self.assertEqual(self.helper.answer(), "READY\n")
        self.assertEqual(self.engine_events()[0]["argv"][0], versioned)

    def test_quit_and_end_of_input_take_the_tunnel_down(self):
        for name in ("quit", "end of input"):
            with self.subTest(name):
                helper = HelperRun()
                try:
                    self.forget_engine_events()
                    helper.send(request("xray", self.engine("xray")))
                    self.assertEqual(helper.answer(), "READY\n")
                    if name == "quit":
                        helper.send("quit\n")
                    else:
                        helper.process.stdin.close()
                    self.assertEqual(helper.process.wait(timeout=15), 0)
                    self.assertIsNone(helper.answer())
                    self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})
                    self.assertEqual(self.document_folders(), [])
                finally:
                    helper.close()

    def test_killed_helper_takes_its_engine_along(self):
        self.helper.send(request("xray", self.engine("xray")))
        self.assertEqual(self.helper.answer(), "READY\n")
        self.helper.process.kill()
        self.helper.process.wait()
        deadline = time.monotonic() + 10
        while self.engine_events()[-1] != {"signal": "TERM"} and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})

    def test_termination_signals_take_the_tunnel_down(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signum.name):
                helper = HelperRun()
                try:
                    helper.send(request("xray", self.engine("xray")))
                    self.assertEqual(helper.answer(), "READY\n")
                    engine = self.engine_events()[-1]["pid"]
                    helper.process.send_signal(signum)
                    self.assertEqual(helper.process.wait(timeout=15), 0)
                    self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})
                    self.assertFalse(process_exists(engine))
                    self.assertEqual(self.document_folders(), [])
                finally:
                    helper.close()

    def test_signal_while_the_engine_stops_still_removes_its_folder(self):
        # The engine takes its time to end; the signal arrives during that wait.
        self.behave({"linger_on_term": 1.5})
        self.helper.send(request("xray", self.engine("xray")))
        self.assertEqual(self.helper.answer(), "READY\n")
        engine = self.engine_events()[-1]["pid"]
        self.helper.send("stop\n")
        deadline = time.monotonic() + 10
        while self.engine_events()[-1] != {"signal": "TERM"} and time.monotonic() < deadline:
            time.sleep(0.02)
        self.helper.process.terminate()
        self.assertEqual(self.helper.process.wait(timeout=15), 0)
        self.assertFalse(process_exists(engine))
        self.assertEqual(self.document_folders(), [])

    def test_leftover_folders_are_told_by_their_lock(self):
        self.helper.send(request("xray", self.engine("xray")))
        self.assertEqual(self.helper.answer(), "READY\n")
        running = self.document_folders()
        self.assertEqual(len(running), 1)
        # The running helper holds its tunnel's folder.
        with self.assertRaises(BlockingIOError):
            take_lock(os.path.join(self.documents, running[0]))
        dead = subprocess.Popen(["true"])
        dead.wait()
        live = self.helper.process.pid
        locks = []

        def folder(name, mode=0o700, owner=0):
            path = os.path.join(self.documents, name)
            os.mkdir(path)
            os.chmod(path, mode)
            with open(os.path.join(path, "DwexVPN.ovpn"), "w", encoding="utf-8") as handle:
                handle.write("auth-user-pass secret\n")
            os.chown(path, owner, 0)
            return name

        def held(name):
            locks.append(take_lock(os.path.join(self.documents, name)))
            return name

        elsewhere = os.path.join(self.area, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        os.symlink(elsewhere, os.path.join(self.documents, "dwexvpn-%d-linked00" % dead.pid))
        # A name that holds the pid of a live helper says nothing, nor does a name without a pid.
        removed = [folder("dwexvpn-%d-a1b2c3d4" % dead.pid), folder("dwexvpn-%d-e5f6g7h8" % live),
                   folder("dwexvpn-x9y8z7w6")]
        kept = running + [held(folder("dwexvpn-%d-held0000" % dead.pid)),
                          folder("dwexvpn-%d-opened00" % dead.pid, mode=0o755),
                          folder("dwexvpn-%d-foreign0" % dead.pid, owner=65534),
                          folder("other-%d-a1b2c3d4" % dead.pid), "dwexvpn-%d-linked00" % dead.pid]
        try:
            self.run_next_helper()
        finally:
            for lock in locks:
                os.close(lock)
        self.assertEqual(sorted(self.document_folders()), sorted(kept))
        self.assertTrue(os.path.isdir(elsewhere))
        for name in removed:
            self.assertNotIn(name, self.document_folders())

    def test_awg_quick_tunnel_of_a_killed_helper_is_taken_down_at_the_next_start(self):
        self.helper.send(request("awg-quick", self.engine("awg-quick")))
        self.assertEqual(self.helper.answer(), "READY\n")
        folder = self.document_folders()
        self.assertEqual(len(folder), 1)
        document = os.path.join(self.documents, folder[0], "DwexVPN.conf")
        self.helper.process.kill()
        self.helper.process.wait()
        self.run_next_helper()
        down = self.engine_events()[-1]
        self.assertEqual(down["argv"], [self.engine("awg-quick"), "down", document])
        self.assertEqual(down["document"], DESKTOP["awg-quick"].decode())
        self.assertEqual(self.document_folders(), [])

    def test_openvpn_fatal_error_ends_the_start_at_once(self):
        cases = [
            ("wrong CA", {"mark": "VERIFY ERROR: depth=0, error=unable to get local issuer certificate"}),
            ("certificate check", {"mark": "OpenSSL: error:0A000086:SSL routines::certificate verify failed"}),
            ("credentials refused", {"mark": "AUTH: Received control message: AUTH_FAILED"}),
            ("fatal exit", {"mark": "Exiting due to fatal error"}),
            ("mark split between reads", {"mark_pieces": ["AUTH: Received control message: AUTH_FA"],
                                          "mark": "ILED"}),
        ]
        for name, behaviour in cases:
            with self.subTest(name):
                self.behave(behaviour)
                self.helper.send(request("openvpn", self.engine("openvpn")))
                # Well before the start time-out.
                self.assertEqual(self.helper.answer(timeout=5), "STOPPED\n")
                self.assertEqual(self.engine_events()[-1], {"signal": "TERM"})
                self.assertEqual(self.document_folders(), [])
                self.assertIn("fatal error", self.helper.diagnostics())


    def refused_without_trace(self, helper, line, reason):
        helper.send(line)
        self.assertEqual(helper.answer(), "STOPPED\n")
        last = helper.diagnostics().splitlines()[-1]
        self.assertTrue(last.startswith("tunnel-helper: "), last)
        self.assertIn(reason, last)
        self.assertEqual(self.engine_events(), [])
        self.assertEqual(self.document_folders(), [])

    def test_documents_of_another_shape_are_refused(self):
        for name, kind, document in refused_documents():
            with self.subTest(name):
                self.refused_without_trace(self.helper, request(kind, self.engine(kind), document),
                                           "request refused: %s document: " % kind)

    def test_the_desktops_openvpn_document_runs_as_sent(self):
        self.behave({"mark": "Initialization Sequence Completed"})
        desktop = DESKTOP["openvpn"]
        # OpenVPN strips a byte-order mark at the very start of the file.
        for name, sent in (("the desktop's document", desktop), ("after a byte-order mark", BOM + desktop)):
            with self.subTest(name):
                self.helper.send(request("openvpn", self.engine("openvpn"), sent))
                self.assertEqual(self.helper.answer(), "READY\n")
                self.assertEqual(self.engine_events()[-1]["document"], sent.decode())
                self.helper.send("stop\n")
                self.assertEqual(self.helper.answer(), "STOPPED\n")

    def test_helper_serves_only_while_its_files_and_hook_are_roots_alone(self):
        def hook(lib):
            return os.path.join(lib, "openvpn-dns")

        def helper(lib):
            return os.path.join(lib, "tunnel-helper.py")

        cases = [
            ("hook writable by group", lambda lib: os.chmod(hook(lib), 0o775), hook),
            ("hook owned by another user", lambda lib: os.chown(hook(lib), 65534, 0), hook),
            ("hook missing", lambda lib: os.remove(hook(lib)), hook),
            ("hook not executable", lambda lib: os.chmod(hook(lib), 0o644), hook),
            ("helper owned by another user", lambda lib: os.chown(helper(lib), 65534, 0), helper),
            ("helper writable by others", lambda lib: os.chmod(helper(lib), 0o757), helper),
            ("helper's folder writable by others", lambda lib: os.chmod(lib, 0o777), lambda lib: lib),
            ("a folder above owned by another user", lambda lib: os.chown(os.path.dirname(lib), 65534, 0),
             lambda lib: os.path.dirname(lib)),
        ]
        for index, (name, spoil, faulty) in enumerate(cases):
            with self.subTest(name):
                lib = os.path.join(self.area, "installed-%d" % index, "lib")
                installed = install_helper(lib)
                spoil(lib)
                run = HelperRun(helper=installed)
                try:
                    self.refused_without_trace(run, request("xray", self.engine("xray")), faulty(lib))
                finally:
                    run.close()
        intact = HelperRun(helper=install_helper(os.path.join(self.area, "intact", "lib")))
        try:
            intact.send(request("xray", self.engine("xray")))
            self.assertEqual(intact.answer(), "READY\n")
        finally:
            intact.close()

    def test_every_request_gets_exactly_one_answer(self):
        xray = self.engine("xray")
        cases = [
            ("NUL byte in the engine path", request("xray", os.path.join(self.area, "a\0b", "xray"))),
            ("lone surrogate in the engine path", request("xray", os.path.join(self.area, "\ud800", "xray"))),
            ("JSON nested 200,000 levels", '{"backend":' + "[" * 200000 + "]" * 200000 + "}\n"),
            ("unknown command", "restart\n"),
            ("overlong line", "x" + " " * (17 * 1024 * 1024) + request("xray", xray)),
        ]
        for name, line in cases:
            with self.subTest(name):
                helper = HelperRun()
                try:
                    helper.send(line)
                    self.assertEqual(helper.answers_until_quiet(2), ["STOPPED\n"])
                    helper.send("stop\n")
                    self.assertEqual(helper.answers_until_quiet(0.5), ["STOPPED\n"])
                    self.assertIsNone(helper.process.poll())
                    self.assertNotIn("Traceback", helper.diagnostics())
                    self.assertTrue(helper.diagnostics().splitlines()[-1].startswith("tunnel-helper: "))
                    self.assertEqual(self.engine_events(), [])
                    self.assertEqual(self.document_folders(), [])
                finally:
                    helper.close()

    def test_a_request_while_one_starts_answers_both(self):
        self.helper.send(request("xray", self.engine("xray")) + request("sing-box", self.engine("sing-box")))
        self.assertEqual(self.helper.answers_until_quiet(2), ["STOPPED\n", "READY\n"])
        starts = [event["argv"][0] for event in self.engine_events() if "argv" in event]
        self.assertEqual(starts[-1], self.engine("sing-box"))
        self.helper.send("stop\n")
        self.assertEqual(self.helper.answers_until_quiet(0.5), ["STOPPED\n"])
        self.assertEqual(self.document_folders(), [])

    def test_a_document_that_cannot_be_written_leaves_nothing(self):
        full = self.documents
        os.makedirs(full, 0o700, exist_ok=True)
        mount("tmpfs", full, "tmpfs", 0, "size=64k,mode=0700")
        elsewhere = set(os.listdir("/tmp"))
        try:
            for name in ("full when the helper starts", "full once it runs"):
                with self.subTest(name):
                    if name.endswith("starts"):
                        fill(full)
                    run = HelperRun()
                    try:
                        if name.endswith("runs"):
                            run.send("stop\n")
                            self.assertEqual(run.answer(), "STOPPED\n")
                            fill(full)
                        run.send(request("xray", self.engine("xray"), xray_document_of(65536)))
                        self.assertEqual(run.answers_until_quiet(2), ["STOPPED\n"])
                        self.assertNotIn("Traceback", run.diagnostics())
                        self.assertEqual(self.engine_events(), [])
                        self.assertEqual([entry for entry in os.listdir(full) if entry != "filler"], [])
                        self.assertEqual({entry for entry in set(os.listdir("/tmp")) - elsewhere
                                          if "dwexvpn" in entry}, set())
                    finally:
                        run.close()
                        os.remove(os.path.join(full, "filler"))
        finally:
            ctypes.CDLL(None, use_errno=True).umount2(full.encode(), MNT_DETACH)


    def test_nothing_beside_the_helper_or_its_hook_is_imported(self):
        # As the desktop starts them: the helper by "/usr/bin/python3 HELPER --run",
        # the hook by OpenVPN as a program. Another user planted json.py beside them.
        mark = os.path.join(self.area, "imported")
        cases = [("a sticky shared folder", 0o1777, "STOPPED\n"), ("root's own folder", 0o755, "READY\n")]
        for index, (name, mode, answer) in enumerate(cases):
            with self.subTest(name):
                lib = os.path.join(self.area, "planted-%d" % index)
                installed = install_helper(lib)
                os.chmod(lib, mode)
                planted = os.path.join(lib, "json.py")
                with open(planted, "w", encoding="utf-8") as handle:
                    handle.write("open(%r, 'w').close()\n" % mark)
                os.chown(planted, 65534, 65534)
                run = HelperRun(helper=installed)
                try:
                    run.send(request("xray", self.engine("xray")))
                    answered, diagnostics = run.answer(), run.diagnostics()
                finally:
                    run.close()
                self.assertFalse(os.path.exists(mark), "the helper imported it")
                self.assertEqual(answered, answer)
                if answer == "STOPPED\n":
                    self.assertIn("helper folder is writable by others: " + lib, diagnostics.splitlines()[-1])
                subprocess.run([os.path.join(lib, "openvpn-dns")], capture_output=True, timeout=30,
                               env={"PATH": "/usr/bin:/bin", "script_type": "down", "dev": "DwexVPN",
                                    "config": os.path.join(self.area, "absent", "DwexVPN.ovpn")})
                self.assertFalse(os.path.exists(mark), "the hook imported it")

    def test_tunnel_folders_live_in_a_parent_of_roots_alone(self):
        elsewhere = os.path.join(self.area, "elsewhere")
        os.mkdir(elsewhere, 0o700)

        def folder(mode, owner=0):
            os.mkdir(TUNNEL_FOLDERS)
            os.chmod(TUNNEL_FOLDERS, mode)
            os.chown(TUNNEL_FOLDERS, owner, owner)

        cases = [
            ("missing", lambda: None, "READY\n"),
            ("root's alone", lambda: folder(0o700), "READY\n"),
            ("a symbolic link to root's folder", lambda: os.symlink(elsewhere, TUNNEL_FOLDERS), "STOPPED\n"),
            ("owned by another user", lambda: folder(0o700, owner=65534), "STOPPED\n"),
            ("others may look in", lambda: folder(0o755), "STOPPED\n"),
            ("sticky and shared", lambda: folder(0o1777), "STOPPED\n"),
            ("a file", lambda: open(TUNNEL_FOLDERS, "w").close(), "STOPPED\n"),
        ]
        self.helper.close()
        for name, prepare, answer in cases:
            with self.subTest(name):
                self.forget_engine_events()
                remove_tunnel_folders()
                prepare()
                run = HelperRun()
                try:
                    run.send(request("xray", self.engine("xray")))
                    self.assertEqual(run.answer(), answer)
                    if answer == "READY\n":
                        info = os.lstat(TUNNEL_FOLDERS)
                        self.assertTrue(stat.S_ISDIR(info.st_mode))
                        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (0, 0o700))
                        self.assertEqual(len(self.document_folders()), 1)
                    else:
                        self.assertIn(TUNNEL_FOLDERS, run.diagnostics().splitlines()[-1])
                        self.assertEqual(self.engine_events(), [])
                        self.assertEqual(os.listdir(elsewhere), [])
                finally:
                    run.close()

    def test_another_user_cannot_make_starts_fail(self):
        # A user's watcher tries to make the parent first, and to take each new
        # tunnel folder's final name before the helper renames the folder to it.
        self.helper.close()
        remove_tunnel_folders()
        watcher = subprocess.Popen([DESKTOP_PYTHON, "-c", NAME_TAKER, TUNNEL_FOLDERS], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, user=65534, group=65534)
        try:
            self.assertEqual(watcher.stdout.readline(), b"watching\n")
            run = HelperRun()
            try:
                answers = []
                for _ in range(30):
                    run.send(request("awg-quick", self.engine("awg-quick")))
                    answers.append(run.answer())
                    run.send("stop\n")
                    self.assertEqual(run.answer(), "STOPPED\n")
            finally:
                run.close()
            watcher.stdin.close()
            taken = watcher.stdout.read().decode()
        finally:
            watcher.kill()
            watcher.wait()
            watcher.stdout.close()
        self.assertEqual(answers, ["READY\n"] * 30)
        self.assertEqual(taken, "0 names taken\n")


# Runs as another user until its input ends, then says how many names it took.
NAME_TAKER = r'''
import os, select, sys
root = sys.argv[1]
taken = 0
print("watching", flush=True)
while not select.select([sys.stdin], [], [], 0)[0]:
    try:
        os.mkdir(root, 0o777)
        taken += 1
    except OSError:
        pass
    try:
        names = os.listdir(root)
    except OSError:
        names = []
    for name in names:
        if name.startswith("."):
            try:
                os.mkdir(os.path.join(root, name[1:]))
                taken += 1
            except OSError:
                pass
print("%d names taken" % taken, flush=True)
'''


@unittest.skipUnless(RESOLV_CONF_ORIGINAL is not None, PRIVATE_MOUNTS or "")
class TunnelHelperDnsTest(HelperCase):
    """The helper undoes the DNS hook's change when OpenVPN ended without its "down"."""

    def resolver_text(self):
        with open("/etc/resolv.conf", "rb") as handle:
            return handle.read()

    def start_openvpn_with_dns(self, helper):
        self.behave({"dns_hook": INSTALLED_HOOK, "mark": "Initialization Sequence Completed"})
        helper.send(request("openvpn", self.engine("openvpn")))
        self.assertEqual(helper.answer(), "READY\n")
        self.assertIn(b"nameserver 198.51.100.53\n", self.resolver_text())

    def test_dns_is_restored_when_the_tunnel_ends(self):
        def stop(helper):
            helper.send("stop\n")
            self.assertEqual(helper.answer(), "STOPPED\n")

        def quit(helper):
            helper.send("quit\n")
            self.assertEqual(helper.process.wait(timeout=15), 0)

        def terminate(helper):
            helper.process.terminate()
            self.assertEqual(helper.process.wait(timeout=15), 0)

        for name, end in (("stop", stop), ("quit", quit), ("SIGTERM", terminate)):
            with self.subTest(name):
                helper = HelperRun()
                try:
                    self.start_openvpn_with_dns(helper)
                    end(helper)
                    self.assertEqual(self.resolver_text(), RESOLV_CONF_ORIGINAL)
                    self.assertEqual(self.document_folders(), [])
                finally:
                    helper.close()

    def test_dns_of_a_killed_helper_is_restored_at_the_next_start(self):
        self.start_openvpn_with_dns(self.helper)
        self.helper.process.kill()
        self.helper.process.wait()
        deadline = time.monotonic() + 10
        while self.engine_events()[-1] != {"signal": "TERM"} and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.document_folders()), 1)
        self.assertIn(b"nameserver 198.51.100.53\n", self.resolver_text())
        self.run_next_helper()
        self.assertEqual(self.resolver_text(), RESOLV_CONF_ORIGINAL)
        self.assertEqual(self.document_folders(), [])

    def test_a_kept_resolver_file_without_its_note_is_put_back_at_the_next_start(self):
        # The helper was killed after the hook kept the original and before its note was whole.
        self.start_openvpn_with_dns(self.helper)
        self.helper.process.kill()
        self.helper.process.wait()
        folder = os.path.join(self.documents, self.document_folders()[0])
        os.remove(os.path.join(folder, "dns.json"))
        self.run_next_helper()
        self.assertEqual(self.resolver_text(), RESOLV_CONF_ORIGINAL)
        self.assertEqual(self.document_folders(), [])

    def test_the_desktops_document_gets_dns_through_the_helpers_hook(self):
        # The engine runs the "up" line of its document, as OpenVPN does.
        self.behave({"hook_from_document": True, "mark": "Initialization Sequence Completed"})
        self.helper.send(request("openvpn", self.engine("openvpn")))
        self.assertEqual(self.helper.answer(), "READY\n")
        self.assertIn(b"nameserver 198.51.100.53\n", self.resolver_text())
        self.helper.send("stop\n")
        self.assertEqual(self.helper.answer(), "STOPPED\n")
        self.assertEqual(self.resolver_text(), RESOLV_CONF_ORIGINAL)

    def test_stop_during_a_slow_up_hook_leaves_no_dns_behind(self):
        # The hook runs in the engine's process group, and its resolvconf takes its time.
        log = os.path.join(self.area, "resolvconf.log")
        with slow_resolvconf(log):
            self.behave({"dns_hook": INSTALLED_HOOK, "hook_in_background": True, "mark_after": 60})
            self.helper.send(request("openvpn", self.engine("openvpn")))
            deadline = time.monotonic() + 10
            while "adding" not in read_lines(log) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(read_lines(log), ["adding"])
            self.helper.send("stop\n")
            self.assertEqual(self.helper.answer(), "STOPPED\n")
            time.sleep(SLOW_RESOLVCONF_SECONDS + 0.5)
            # The record is gone, and nothing adds it after it was taken away.
            self.assertEqual(read_lines(log)[-1], "deleted")
            self.assertNotIn("added", read_lines(log))
            self.assertEqual(self.document_folders(), [])


class UnkillablePopen(subprocess.Popen):
    """Stands in for a process stuck in the kernel: no signal ends it."""
    started = []

    def __init__(self, *arguments, **options):
        options["start_new_session"] = True
        super().__init__(*arguments, **options)
        UnkillablePopen.started.append(self)

    def send_signal(self, signum):
        pass

    def terminate(self):
        pass

    def kill(self):
        pass


@unittest.skipUnless(PRIVATE_MOUNTS is None, PRIVATE_MOUNTS or "")
class TunnelHelperWaitTest(unittest.TestCase):
    """Every wait of the helper has an end, also for a process that does not end."""

    def setUp(self):
        self.area = tempfile.mkdtemp(prefix="tunnel-helper-wait-")
        os.chmod(self.area, 0o755)
        # A copy of the helper whose hook never ends.
        installed = install_helper(os.path.join(self.area, "lib"))
        with open(os.path.join(self.area, "lib", "openvpn-dns"), "w", encoding="utf-8") as handle:
            handle.write("#!/bin/sh\nexec sleep 60\n")
        self.module = load_helper(installed)
        self.module.STOP_GRACE_SECONDS = 0.2
        self.module.KILL_WAIT_SECONDS = 0.3
        self.module.DNS_HOOK_SECONDS = 0.3
        self.module.signal_group = lambda group, signum: None
        self.original_popen = subprocess.Popen

    def tearDown(self):
        subprocess.Popen = self.original_popen
        for process in UnkillablePopen.started:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        UnkillablePopen.started.clear()
        shutil.rmtree(self.area, ignore_errors=True)

    def ends_within(self, work, seconds):
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        worker.join(seconds)
        return not worker.is_alive()

    def test_waits_end_for_a_process_that_does_not(self):
        folder = os.path.join(self.area, "tunnel")
        os.mkdir(folder, 0o700)
        open(os.path.join(folder, "dns.json"), "w").close()
        cases = [
            ("ending an engine", lambda: self.module.end_process(UnkillablePopen(["sleep", "60"]))),
            ("undoing DNS through a hook that hangs", lambda: self.module.undo_dns(folder)),
        ]
        for name, work in cases:
            with self.subTest(name):
                subprocess.Popen = UnkillablePopen
                try:
                    self.assertTrue(self.ends_within(work, 10))
                finally:
                    subprocess.Popen = self.original_popen


class DesktopDocumentsTest(unittest.TestCase):
    """The helper's document check against the desktop's own builders."""

    def test_every_document_the_desktop_writes_passes_the_check(self):
        module = load_helper(os.path.realpath(INSTALLED_HELPER))
        rows = DESKTOP_DOCUMENTS
        self.assertEqual({row["kind"] for row in rows}, {"xray", "sing-box", "awg-quick", "openvpn"})
        self.assertGreater(len(rows), 100)
        for row in rows:
            with self.subTest(row["name"]):
                document = bytearray(row["document"])
                if row["unreadable"]:
                    # OpenVPN itself refuses a line this long: "Maximum option line length (256) exceeded".
                    with self.assertRaisesRegex(module.Refused, "longer than OpenVPN reads"):
                        module.check_document(row["kind"], document)
                else:
                    module.check_document(row["kind"], document)

    def test_documents_of_another_shape_fail_the_check(self):
        module = load_helper(os.path.realpath(INSTALLED_HELPER))
        for name, kind, document in refused_documents():
            with self.subTest(name):
                with self.assertRaisesRegex(module.Refused, "^%s document: " % kind):
                    module.check_document(kind, bytearray(document))


class TunnelHelperCommandLineTest(unittest.TestCase):
    def test_runs_only_with_the_run_option(self):
        for arguments in ([], ["--help"], ["--run", "extra"]):
            with self.subTest(arguments=arguments):
                finished = subprocess.run([sys.executable, HELPER, *arguments], input=b"stop\n",
                                          capture_output=True, timeout=30)
                self.assertEqual(finished.returncode, 2)
                self.assertEqual(finished.stdout, b"")


if __name__ == "__main__":
    unittest.main()
