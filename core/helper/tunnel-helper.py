#!/usr/bin/python3 -I
"""Privileged tunnel helper of Dwex VPN.

Started once by the desktop client through pkexec as
"/usr/bin/python3 tunnel-helper.py --run". It reads one command a line on
standard input and answers on standard output:

  {"backend": kind, "config": base64 document, "engine": path}
      start the engine with the document; "READY" once it runs,
      "STOPPED" when it cannot be started; a tunnel that is still there
      is taken down first and answered "STOPPED"
  stop      take the tunnel down; always answered with "STOPPED"
  quit      take the tunnel down and exit (so does the end of input)

Every other line (an unknown command, an overlong line) is answered
"STOPPED" and changes nothing. "STOPPED" is also printed when an engine ends
on its own, and when OpenVPN reports a fatal error while it starts. Engine
output goes to standard error, never to the answer channel. SIGTERM, SIGINT
and SIGHUP take the tunnel down before the helper exits.

It runs as root, so it serves requests only while its own file and its DNS
hook are root-owned and nobody else can change them, starts only root-owned
engine files under the same rule, with fixed arguments and no shell, accepts
only documents of the shape the desktop itself writes for the engine, and
keeps the document in an owner-only file inside a root-only, locked folder
under /run/dwexvpn for the tunnel's life.
"""

import sys

# Python puts a script's own folder first on its module path, and root runs
# this one: before anything else is imported it starts itself again isolated
# (-I), which the second start's flags show, so it happens once.
if __name__ == "__main__" and not sys.flags.isolated:
    import os  # already loaded by the interpreter's start, not looked up

    PYTHON = "/usr/bin/python3"
    try:
        os.execv(PYTHON, [PYTHON, "-I", os.path.abspath(__file__)] + sys.argv[1:])
    except OSError as error:
        sys.stderr.write("tunnel-helper: cannot start isolated: %s\n" % error)
        sys.exit(1)

import base64
import binascii
import ctypes
import fcntl
import json
import os
import re
import selectors
import shutil
import signal
import stat
import subprocess
import tempfile
import time

KINDS = ("xray", "sing-box", "awg-quick", "openvpn")
INTERFACE = "DwexVPN"
ENGINE_ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
# An engine that still runs after this long is taken as up.
SETTLE_SECONDS = 1.0
# OpenVPN reports when it is up; one that does not within this time is given up.
OPENVPN_START_SECONDS = 60.0
OPENVPN_UP_MARK = b"Initialization Sequence Completed"
# OpenVPN retries after these on its own; the start is given up at once instead.
OPENVPN_FATAL_MARKS = (b"VERIFY ERROR", b"certificate verify failed", b"AUTH_FAILED",
                       b"Exiting due to fatal error")
STOP_GRACE_SECONDS = 10.0
# How long a process group may take to go after SIGKILL; one stuck in the
# kernel is left behind and the clean-up goes on without it.
KILL_WAIT_SECONDS = 5.0
AWG_QUICK_SECONDS = 60.0
# The hook waits up to 60 s for a run of itself in the same folder.
DNS_HOOK_SECONDS = 90.0
HOOK_NAME = "openvpn-dns"
# What the DNS hook keeps in the tunnel's folder until it is undone: its note
# of what it changed, and the replaced resolver file.
DNS_KEPT = ("dns.json", "resolv.conf.original")
# Where the helper notes the engine that "down" needs after a crash.
ENGINE_NOTE = "engine.json"
MAX_LINE = 4 * 1024 * 1024


class Refused(Exception):
    pass


def answer(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def note(text):
    sys.stderr.write("tunnel-helper: " + text + "\n")
    sys.stderr.flush()


# --- Root-owned code ---------------------------------------------------------

def check_folder(path, what):
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise Refused("%s folder is not a plain folder: %s" % (what, path))
    if info.st_uid != 0:
        raise Refused("%s folder is not owned by root: %s" % (what, path))
    # Sticky or not: whoever may add an entry may add a module beside root's code.
    if info.st_mode & 0o022:
        raise Refused("%s folder is writable by others: %s" % (what, path))


def check_folders_above(path, what):
    folder = os.path.dirname(path)
    while True:
        check_folder(folder, what)
        parent = os.path.dirname(folder)
        if parent == folder:
            return
        folder = parent


def check_root_owned(path, what):
    """Refuses every file that someone other than root could change, also
    through one of the folders above it."""
    # "//" is a path of its own to POSIX, and its folders would never reach "/".
    if not os.path.isabs(path) or path.startswith("//") or os.path.normpath(path) != path:
        raise Refused("%s path is not absolute and plain: %s" % (what, path))
    try:
        info = os.lstat(path)
        check_folders_above(path, what)
    except OSError as error:
        raise Refused("%s cannot be examined: %s" % (what, error))
    if not stat.S_ISREG(info.st_mode):
        raise Refused("%s is not a regular file: %s" % (what, path))
    if info.st_uid != 0:
        raise Refused("%s is not owned by root: %s" % (what, path))
    if info.st_mode & 0o022:
        raise Refused("%s is writable by group or others: %s" % (what, path))


def check_root_program(path, what):
    check_root_owned(path, what)
    if not os.lstat(path).st_mode & stat.S_IXUSR:
        raise Refused("%s is not executable: %s" % (what, path))


def helper_file():
    return os.path.realpath(__file__)


def hook_file():
    """The DNS hook beside the helper: the one program a document may name."""
    return os.path.join(os.path.dirname(helper_file()), HOOK_NAME)


def check_own_files():
    """Root runs the helper and its hook: both must be root's alone."""
    check_root_owned(helper_file(), "helper")
    check_root_program(hook_file(), "DNS hook")


def engine_name_matches(name, kind):
    """The file name is the kind, or the kind followed by a version ("xray-1.8.24"):
    the client sends the target of an engine installed as a link named after its kind."""
    return re.fullmatch(re.escape(kind) + r"(?:[-_.][A-Za-z0-9][A-Za-z0-9._+~-]*)?", name) is not None


def check_engine(path, kind):
    if not engine_name_matches(os.path.basename(path), kind):
        raise Refused("engine %s does not match backend %s" % (path, kind))
    check_root_program(path, "engine")


# --- Documents -----------------------------------------------------------------------
# Root accepts only the documents the desktop itself writes: every kind has its
# template below, and a document of any other shape is refused. Values that come
# from a profile or a share link are matched by their form, the rest exactly.

HOST = rb"[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?"
PORT = rb"[1-9][0-9]{0,4}"
IPV4 = rb"[0-9]{1,3}(?:\.[0-9]{1,3}){3}"
IPV6 = rb"[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*"


class DocumentRefused(Refused):
    def __init__(self, kind, text):
        super().__init__("%s document: %s" % (kind, text))


# --- OpenVPN documents -----------------------------------------------------------
# OpenVPN reads its file with fgets into 256 bytes: a longer line of inline
# data goes on as a line of its own, a longer directive line is refused. It
# strips a byte-order mark from the first of these pieces only, splits each
# line into words as below, drops "--" before a name, and takes a line of one
# word "<name>" as the start of inline data that ends at the first line
# starting (after white space) with "</name>".

OPENVPN_LINE_BYTES = 255
OPENVPN_SPACE = b" \t\n\v\f\r"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
OPENVPN_TRAILING_SPACE = rb"[ \t\n\v\f\r]*"
CERTIFICATE = (rb"-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----"
               + OPENVPN_TRAILING_SPACE)
STATIC_KEY = (rb"-----BEGIN OpenVPN Static key V1-----[a-f0-9\r\n]+-----END OpenVPN Static key V1-----"
              + OPENVPN_TRAILING_SPACE)
CREDENTIALS = rb"[a-f0-9]{24}\n[A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12}\n"
HOOK = object()  # stands for the path of the helper's own hook


class Directive:
    """One directive of the desktop's template: its name and the forms of its
    arguments, or the form of its inline data."""

    def __init__(self, name, *arguments, inline=None):
        self.name = name
        self.arguments = arguments
        self.inline = inline

    def shown(self):
        return shown_directive(self.name, self.inline is not None)

    def accepts(self, arguments, hook):
        forms = [self.inline] if self.inline is not None else [
            re.escape(hook) if form is HOOK else form for form in self.arguments]
        return len(arguments) == len(forms) and all(
            re.fullmatch(form, argument) for form, argument in zip(forms, arguments))


def shown_directive(name, inline):
    # A byte-order mark or a control character shows as an escape.
    text = name.decode("utf-8", "backslashreplace").encode("ascii", "backslashreplace").decode("ascii")
    return "<%s>" % text if inline else text


def fixed(*words):
    return [re.escape(word) for word in words]


OPENVPN_TEMPLATE = (
    Directive(b"client"),
    Directive(b"proto", *fixed(b"udp")),
    Directive(b"remote", HOST, PORT),
    Directive(b"nobind"),
    Directive(b"remote-cert-tls", *fixed(b"server")),
    Directive(b"verify-x509-name", HOST, *fixed(b"name")),
    Directive(b"dev-type", *fixed(b"tun")),
    Directive(b"dev", *fixed(b"DwexVPN")),
    Directive(b"disable-dco"),
    Directive(b"auth-nocache"),
    Directive(b"data-ciphers", *fixed(b"AES-256-GCM:AES-128-GCM")),
    Directive(b"reneg-sec", *fixed(b"30")),
    Directive(b"pull-filter", *fixed(b"ignore", b"redirect-gateway")),
    Directive(b"pull-filter", *fixed(b"ignore", b"ping-restart")),
    Directive(b"ping", *fixed(b"5")),
    Directive(b"ping-restart", *fixed(b"15")),
    Directive(b"script-security", *fixed(b"2")),
    Directive(b"up", HOOK),
    Directive(b"down", HOOK),
    Directive(b"down-pre"),
    Directive(b"ifconfig-ipv6", *fixed(b"fdfe:dcba:9876::2/64", b"fdfe:dcba:9876::1")),
    Directive(b"redirect-gateway", *fixed(b"def1", b"ipv6")),
    Directive(b"block-ipv6"),
    Directive(b"verb", *fixed(b"3")),
    Directive(b"ca", inline=CERTIFICATE),
    Directive(b"tls-crypt", inline=STATIC_KEY),
    Directive(b"auth-user-pass", inline=CREDENTIALS),
)


def openvpn_lines(document):
    """The document in the pieces OpenVPN reads one at a time."""
    start = 0
    while start < len(document):
        end = document.find(b"\n", start, start + OPENVPN_LINE_BYTES)
        end = end + 1 if end >= 0 else min(start + OPENVPN_LINE_BYTES, len(document))
        line = bytes(document[start:end])
        if start == 0 and line.startswith(BYTE_ORDER_MARK):
            line = line[len(BYTE_ORDER_MARK):]
        start = end
        yield line


def openvpn_space(char):
    return char == 0 or char in OPENVPN_SPACE


def openvpn_words(line):
    """Splits a line into words as OpenVPN does (quotes, backslashes, comments);
    a line it would reject is refused."""
    words, word, state, backslash = [], bytearray(), None, False
    for char in line + b"\0":
        if not backslash and char == ord("\\") and state != "'":
            backslash = True
            continue
        out, done = None, False
        if state is None:
            if not openvpn_space(char):
                if char in b"#;":
                    break
                if not backslash and char in b"\"'":
                    state = chr(char)
                else:
                    out, state = char, "word"
        elif state == "word":
            done = not backslash and openvpn_space(char)
            out = None if done else char
        else:
            done = char == ord(state) and (state == "'" or not backslash)
            out = None if done else char
        if done:
            words.append(bytes(word))
            word, state = bytearray(), None
        if backslash and out and not (out in b"\\\"" or openvpn_space(out)):
            raise DocumentRefused("openvpn", "a backslash before %r" % chr(out))
        backslash = False
        if out:
            word.append(out)
    if state is not None:
        raise DocumentRefused("openvpn", "a quotation is not closed")
    return words


def without_dashes(word):
    return word[2:] if len(word) >= 3 and word.startswith(b"--") else word


def inline_tag(words):
    """The tag of the inline data a line opens ("ca" for "<ca>"), or None."""
    if len(words) == 1 and len(words[0]) >= 2 and words[0].startswith(b"<") and words[0].endswith(b">"):
        return words[0][1:-1]
    return None


def openvpn_directives(document):
    """Every directive as OpenVPN reads it: (name, arguments, whether the one
    argument is inline data)."""
    lines = openvpn_lines(document)
    for line in lines:
        # OpenVPN 2.6 refuses such a line; older ones read its rest as a line of its own.
        if not line.endswith(b"\n"):
            raise DocumentRefused("openvpn", "a line is longer than OpenVPN reads, or lacks its line feed")
        words = openvpn_words(line)
        if not words:
            continue
        words[0] = without_dashes(words[0])
        tag = inline_tag(words)
        if tag is None:
            yield words[0], words[1:], False
        else:
            yield without_dashes(tag), [read_inline(lines, b"</" + tag + b">")], True


def read_inline(lines, closing):
    data = bytearray()
    for line in lines:
        if line.lstrip(OPENVPN_SPACE).startswith(closing):
            return bytes(data)
        data += line
    raise DocumentRefused("openvpn", "%s is missing" % closing.decode("utf-8", "backslashreplace"))


def check_openvpn_document(document, hook):
    """Every directive, in its place, is the one of the desktop's template, and
    its hook lines name the helper's own hook."""
    hook = os.fsencode(hook)
    read = 0
    for name, arguments, inline in openvpn_directives(document):
        if read == len(OPENVPN_TEMPLATE):
            raise DocumentRefused("openvpn", "%s follows the desktop's last directive"
                                  % shown_directive(name, inline))
        expected = OPENVPN_TEMPLATE[read]
        if name != expected.name or inline != (expected.inline is not None):
            raise DocumentRefused("openvpn", "%s stands where the desktop writes %s"
                                  % (shown_directive(name, inline), expected.shown()))
        if not expected.accepts(arguments, hook):
            raise DocumentRefused("openvpn", "%s holds what the desktop does not write there" % expected.shown())
        read += 1
    if read < len(OPENVPN_TEMPLATE):
        raise DocumentRefused("openvpn", "%s is missing" % OPENVPN_TEMPLATE[read].shown())


# --- AmneziaWG documents ------------------------------------------------------------
# awg-quick runs some keys' values as shell commands and passes others to tools;
# only the lines the desktop writes, each in its place and form, are accepted.

WIREGUARD_KEY = rb"[A-Za-z0-9+/]{43}="
SUBNET = rb"(?:" + IPV4 + rb"|" + IPV6 + rb")/[0-9]{1,3}"
WHOLE_NUMBER = rb"(?:0|[1-9][0-9]{0,9})"
AWG_TEMPLATE = (
    (rb"\[Interface\]", "[Interface]"),
    (rb"PrivateKey = " + WIREGUARD_KEY, "PrivateKey"),
    (rb"Address = " + SUBNET + rb"(?:, " + SUBNET + rb")?", "Address"),
    (rb"DNS = " + IPV4, "DNS"),
    (rb"MTU = 1280", "MTU"),
) + tuple((name.encode() + rb" = " + WHOLE_NUMBER, name)
          for name in ("Jc", "Jmin", "Jmax", "S1", "S2", "H1", "H2", "H3", "H4")) + (
    (rb"\[Peer\]", "[Peer]"),
    (rb"PublicKey = " + WIREGUARD_KEY, "PublicKey"),
    (rb"Endpoint = " + HOST + rb":" + PORT, "Endpoint"),
    (rb"AllowedIPs = 0\.0\.0\.0/0, ::/0", "AllowedIPs"),
    (rb"PersistentKeepalive = 25", "PersistentKeepalive"),
)
AWG_LAST_LINE = (rb"PresharedKey = " + WIREGUARD_KEY, "PresharedKey")


def check_awg_document(document):
    lines = bytes(document).split(b"\n")
    if lines.pop() != b"":
        raise DocumentRefused("awg-quick", "the last line has no line feed")
    template = AWG_TEMPLATE + (AWG_LAST_LINE,)
    if len(lines) < len(AWG_TEMPLATE) or len(lines) > len(template):
        raise DocumentRefused("awg-quick", "%d lines where the desktop writes %d or %d" % (
            len(lines), len(AWG_TEMPLATE), len(template)))
    for number, (line, (form, what)) in enumerate(zip(lines, template), 1):
        if not re.fullmatch(form, line):
            raise DocumentRefused("awg-quick", "line %d is not the desktop's %s line" % (number, what))


# --- xray and sing-box documents -------------------------------------------------------
# JSON documents are matched member by member against the desktop's own. The
# engines read member names without regard to case and let a repeated member
# add to the first, so only the exact names, each once, are accepted.

class Json:
    """The form of one JSON value."""

    def check(self, value, where, kind):
        if not self.accepts(value, where, kind):
            raise DocumentRefused(kind, "%s is not what the desktop writes there" % where)

    def accepts(self, value, where, kind):
        raise NotImplementedError


class Exactly(Json):
    def __init__(self, value):
        self.text = json.dumps(value, sort_keys=True)

    def accepts(self, value, where, kind):
        # As text, so that true is not 1 and 1.0 is not 1.
        return json.dumps(value, sort_keys=True) == self.text


class Text(Json):
    def accepts(self, value, where, kind):
        return isinstance(value, str)


class Pattern(Json):
    def __init__(self, pattern):
        self.pattern = pattern

    def accepts(self, value, where, kind):
        return isinstance(value, str) and re.fullmatch(self.pattern, value) is not None


class Whole(Json):
    def __init__(self, least, most):
        self.least, self.most = least, most

    def accepts(self, value, where, kind):
        return type(value) is int and self.least <= value <= self.most


def member_path(where, name):
    return name if where == JSON_ROOT else "%s.%s" % (where, name)


class Members(Json):
    """An object with exactly these members; those in `optional` may be absent."""

    def __init__(self, members, optional=()):
        self.members = members
        self.optional = frozenset(optional)

    def accepts(self, value, where, kind):
        if not isinstance(value, dict):
            return False
        for name in value:
            if name not in self.members:
                raise DocumentRefused(kind, "%s holds the member %r, which the desktop does not write"
                                      % (where, name))
        for name, form in self.members.items():
            if name in value:
                form.check(value[name], member_path(where, name), kind)
            elif name not in self.optional:
                raise DocumentRefused(kind, "%s lacks the member %s" % (where, name))
        return True


class Items(Json):
    """An array of these values in this order."""

    def __init__(self, *forms):
        self.forms = forms

    def accepts(self, value, where, kind):
        if not isinstance(value, list) or len(value) != len(self.forms):
            return False
        for index, (item, form) in enumerate(zip(value, self.forms)):
            form.check(item, "%s[%d]" % (where, index), kind)
        return True


class EachOf(Json):
    """An array of `least` to `most` values of one form."""

    def __init__(self, form, least, most):
        self.form, self.least, self.most = form, least, most

    def accepts(self, value, where, kind):
        if not isinstance(value, list) or not self.least <= len(value) <= self.most:
            return False
        for index, item in enumerate(value):
            self.form.check(item, "%s[%d]" % (where, index), kind)
        return True


JSON_ROOT = "the document"
TEXT = Text()
JSON_PORT = Whole(1, 65535)
# A host name or an IP address, the zone of an IPv6 one included; never a
# path, which an engine could take for a local socket.
IPV6_TEXT = IPV6.decode() + r"(?:%[^\x00-\x1f\x7f]+)?"
SERVER = Pattern("%s|%s" % (HOST.decode(), IPV6_TEXT))
ENDPOINT = Pattern("%s:%s" % (HOST.decode(), PORT.decode()))
TUN_GATEWAY = ["172.29.255.1/30", "fdfe:dcba:9876::1/126"]


def outbound(protocol, settings, stream=None):
    members = {"tag": Exactly("proxy"), "protocol": Exactly(protocol), "settings": settings}
    if stream:
        members["streamSettings"] = stream
    return Members(members)


def server(**members):
    return Items(Members(dict({"address": SERVER, "port": JSON_PORT}, **members)))


XRAY_TLS_STREAM = Members({"network": Exactly("raw"), "security": Exactly("tls"), "tlsSettings": Members(
    {"serverName": TEXT, "fingerprint": Exactly("chrome"), "allowInsecure": Exactly(False)})})
# The connection's own outbound, by its protocol and its stream's network.
XRAY_PROXIES = {
    ("vless", "xhttp"): outbound(
        "vless",
        Members({"vnext": server(users=Items(Members({"id": TEXT, "encryption": Exactly("none")})))}),
        Members({"network": Exactly("xhttp"), "security": Exactly("tls"),
                 "tlsSettings": Members({"serverName": TEXT, "fingerprint": TEXT, "allowInsecure": Exactly(False)}),
                 "xhttpSettings": Members({"path": TEXT, "mode": TEXT})})),
    ("vless", "raw"): outbound(
        "vless",
        Members({"vnext": server(users=Items(Members({"id": TEXT, "encryption": Exactly("none"), "flow": TEXT})))}),
        Members({"network": Exactly("raw"), "security": Exactly("reality"), "realitySettings": Members(
            {"serverName": TEXT, "fingerprint": TEXT, "publicKey": TEXT, "shortId": TEXT})})),
    ("hysteria", "hysteria"): outbound(
        "hysteria",
        Members({"version": Exactly(2), "address": SERVER, "port": JSON_PORT}),
        Members({"network": Exactly("hysteria"), "security": Exactly("tls"),
                 "hysteriaSettings": Members({"version": Exactly(2), "auth": TEXT}),
                 "tlsSettings": Members({"serverName": TEXT, "allowInsecure": Exactly(False),
                                         "alpn": Exactly(["h3"])})})),
    ("vmess", "raw"): outbound(
        "vmess",
        Members({"vnext": server(users=Items(Members(
            {"id": TEXT, "security": Exactly("auto"), "alterId": Exactly(0)})))}),
        XRAY_TLS_STREAM),
    ("trojan", "raw"): outbound("trojan", Members({"servers": server(password=TEXT)}), XRAY_TLS_STREAM),
    ("shadowsocks", None): outbound("shadowsocks", Members({"servers": server(password=TEXT, method=TEXT)})),
    ("wireguard", None): outbound("wireguard", Members({
        "secretKey": TEXT, "address": EachOf(TEXT, 1, 2), "kernelMode": Exactly(False), "mtu": Exactly(1280),
        "peers": Items(Members({"endpoint": ENDPOINT, "publicKey": TEXT, "allowedIPs": Exactly(["0.0.0.0/0", "::/0"]),
                                "keepAlive": Exactly(25), "preSharedKey": TEXT}, optional=("preSharedKey",)))})),
}


class XrayProxy(Json):
    """One of the desktop's outbounds for a connection."""

    def accepts(self, value, where, kind):
        if not isinstance(value, dict):
            return False
        stream = value.get("streamSettings")
        key = (value.get("protocol"), stream.get("network") if isinstance(stream, dict) else None)
        if not all(part is None or isinstance(part, str) for part in key):
            return False
        form = XRAY_PROXIES.get(key) or XRAY_PROXIES.get((key[0], None))
        return form is not None and form.accepts(value, where, kind)


XRAY_DOCUMENT = Members({
    "log": Exactly({"loglevel": "warning", "access": "none"}),
    "dns": Exactly({"tag": "dns-query", "servers": ["https://1.1.1.1/dns-query"]}),
    "routing": Exactly({"domainStrategy": "AsIs", "rules": [
        {"type": "field", "inboundTag": ["dns-query"], "outboundTag": "proxy"},
        {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"}]}),
    "inbounds": Items(
        Exactly({"tag": "tun-in", "protocol": "tun", "settings": {
            "name": "DwexVPN", "mtu": 1400, "gateway": TUN_GATEWAY, "dns": ["1.1.1.1", "1.0.0.1"],
            "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"], "autoOutboundsInterface": "auto",
            "autoSystemDnsToGateway": True}}),
        Members({"tag": Exactly("probe"), "listen": Exactly("127.0.0.1"), "port": JSON_PORT,
                 "protocol": Exactly("socks"), "settings": Members({
                     "auth": Exactly("password"), "accounts": Items(Members({"user": TEXT, "pass": TEXT})),
                     "udp": Exactly(True)})})),
    "outbounds": Items(XrayProxy(), Exactly({"tag": "dns-out", "protocol": "dns"})),
})

SING_BOX_DOCUMENT = Members({
    "log": Exactly({"level": "error"}),
    "dns": Exactly({"servers": [{"type": "https", "tag": "dns", "server": "1.1.1.1", "detour": "proxy"}],
                    "final": "dns"}),
    "route": Exactly({"auto_detect_interface": True, "final": "proxy",
                      "rules": [{"protocol": "dns", "action": "hijack-dns"}]}),
    "inbounds": Items(
        Exactly({"type": "tun", "tag": "tun-in", "interface_name": "DwexVPN", "address": TUN_GATEWAY, "mtu": 1280,
                 "auto_route": True, "strict_route": True, "dns_mode": "hijack"}),
        Members({"type": Exactly("socks"), "listen": Exactly("127.0.0.1"), "listen_port": JSON_PORT,
                 "users": Items(Members({"username": TEXT, "password": TEXT}))})),
    "outbounds": Items(Members({
        "type": Exactly("tuic"), "tag": Exactly("proxy"), "server": SERVER, "server_port": JSON_PORT, "uuid": TEXT,
        "password": TEXT, "congestion_control": Exactly("bbr"),
        "tls": Members({"enabled": Exactly(True), "server_name": TEXT, "insecure": Exactly(False),
                        "alpn": Exactly(["h3"])})})),
})
JSON_DOCUMENTS = {"xray": XRAY_DOCUMENT, "sing-box": SING_BOX_DOCUMENT}


def unique_members(kind):
    def members(pairs):
        names = [name for name, _ in pairs]
        if len(set(names)) != len(names):
            raise DocumentRefused(kind, "a member is repeated")
        return dict(pairs)
    return members


def no_constant(kind):
    def constant(name):
        raise DocumentRefused(kind, "%s is no JSON number" % name)
    return constant


def read_json_document(kind, document):
    try:
        text = bytes(document).decode("utf-8")
        return json.loads(text, object_pairs_hook=unique_members(kind), parse_constant=no_constant(kind))
    except (ValueError, RecursionError):
        raise DocumentRefused(kind, "not a JSON text")


def check_json_document(kind, document):
    try:
        JSON_DOCUMENTS[kind].check(read_json_document(kind, document), JSON_ROOT, kind)
    except RecursionError:
        raise DocumentRefused(kind, "a value is nested too deeply")


def check_document(kind, document):
    if kind in ("openvpn", "awg-quick") and b"\0" in document:
        raise DocumentRefused(kind, "a NUL byte")
    if kind == "openvpn":
        check_openvpn_document(document, hook_file())
    elif kind == "awg-quick":
        check_awg_document(document)
    else:
        check_json_document(kind, document)


# --- Requests --------------------------------------------------------------------------

def check_path_text(path):
    """A path the system can take at all: no NUL byte, no lone surrogate."""
    try:
        encoded = path.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("engine path is not valid text")
    if b"\0" in encoded:
        raise Refused("engine path holds a NUL byte")


def read_request(line):
    try:
        request = json.loads(line)
    except (ValueError, RecursionError):
        raise Refused("request is not JSON")
    if not isinstance(request, dict) or sorted(request) != ["backend", "config", "engine"]:
        raise Refused("request needs exactly backend, config and engine")
    if not all(isinstance(value, str) for value in request.values()):
        raise Refused("request members must be strings")
    return request


def parse_request(line):
    request = read_request(line)
    kind = request["backend"]
    if kind not in KINDS:
        raise Refused("unknown backend: %r" % kind)
    check_path_text(request["engine"])
    check_engine(request["engine"], kind)
    check_own_files()
    try:
        document = bytearray(base64.b64decode(request["config"], validate=True))
    except (binascii.Error, ValueError):
        raise Refused("config is not base64")
    if not document:
        raise Refused("config is empty")
    try:
        check_document(kind, document)
    except Refused:
        document[:] = bytes(len(document))
        raise
    return kind, request["engine"], document


def document_name(kind):
    if kind == "awg-quick":
        return INTERFACE + ".conf"  # awg-quick names the interface after the file
    if kind == "openvpn":
        return INTERFACE + ".ovpn"
    return "config.json"


# --- Tunnel folders ------------------------------------------------------------------------
# They live in a parent that root alone can enter, so that nobody else can take
# or watch their names. A helper holds a lock on each of its tunnel folders for
# as long as the folder exists; a folder whose lock can be taken was left by a
# helper that ended.

TUNNEL_ROOT = "/run/dwexvpn"

FOLDER_PREFIX = "dwexvpn-"
FOLDER_NAME = re.compile(re.escape(FOLDER_PREFIX) + r"[A-Za-z0-9_-]+\Z")
# A folder is made under a name the leftover scan ignores, and renamed once locked.
NEW_FOLDER_PREFIX = "." + FOLDER_PREFIX
AT_FDCWD = -100
RENAME_NOREPLACE = 1
_libc = ctypes.CDLL(None, use_errno=True)


def tunnel_root():
    """The parent of the tunnel folders, made when missing; what is there must
    be a real folder of root's alone, or no tunnel is started."""
    try:
        check_folders_above(TUNNEL_ROOT, "tunnel")
        try:
            os.mkdir(TUNNEL_ROOT, 0o700)
            os.chmod(TUNNEL_ROOT, 0o700)  # whatever the umask
        except FileExistsError:
            pass
        info = os.lstat(TUNNEL_ROOT)
    except OSError as error:
        raise Refused("%s cannot be used: %s" % (TUNNEL_ROOT, error))
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != 0 or stat.S_IMODE(info.st_mode) != 0o700:
        raise Refused("%s is not a folder of root's alone (owner root, mode 0700)" % TUNNEL_ROOT)
    return TUNNEL_ROOT


def rename_new(source, target):
    if _libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), RENAME_NOREPLACE) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), target)


def lock_folder(path):
    """The folder's lock, or None when a live helper holds it."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        return None
    except OSError:
        os.close(descriptor)
        raise
    return descriptor


def make_tunnel_folder():
    """A new root-only tunnel folder, locked; returns its path and lock."""
    root = tunnel_root()
    fresh = tempfile.mkdtemp(prefix=NEW_FOLDER_PREFIX, dir=root)
    try:
        lock = lock_folder(fresh)
        path = os.path.join(root, os.path.basename(fresh)[1:])
        rename_new(fresh, path)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    return path, lock


def write_private(path, *parts):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        for part in parts:
            view = memoryview(part)
            while view:
                view = view[os.write(descriptor, view):]
    finally:
        os.close(descriptor)


def write_document(folder, kind, document):
    path = os.path.join(folder, document_name(kind))
    try:
        write_private(path, document)
    finally:
        document[:] = bytes(len(document))
    return path


def leftover_folders(parent):
    """Tunnel folders of helpers that no longer run, each with its lock taken."""
    try:
        names = os.listdir(parent)
    except OSError:
        return []
    found = []
    for name in names:
        path = os.path.join(parent, name)
        if not FOLDER_NAME.match(name) or not private_folder(path):
            continue
        try:
            lock = lock_folder(path)
        except OSError:
            continue
        if lock is not None:
            found.append((path, lock))
    return found


def private_folder(path):
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and not info.st_mode & 0o077


# --- Processes --------------------------------------------------------------------------------

def end_with_parent():
    """Runs in the engine's child before exec: a helper that is killed takes its engine along."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def spawn(arguments, folder, output):
    """Starts a program as the leader of a process group of its own."""
    return subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=output,
                            stderr=subprocess.STDOUT if output == subprocess.PIPE else output,
                            env=ENGINE_ENVIRONMENT, cwd=folder, close_fds=True, start_new_session=True,
                            preexec_fn=end_with_parent)


def signal_group(group, signum):
    try:
        os.killpg(group, signum)
    except (ProcessLookupError, PermissionError):
        pass


def group_lives(group):
    """Whether a process of the group still runs (zombies do not count)."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as handle:
                fields = handle.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 2 and fields[0] != b"Z" and int(fields[2]) == group:
            return True
    return False


def wait_bounded(process, seconds):
    try:
        process.wait(seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def ends_within(process, seconds):
    """Whether the process and every other one of its group end within the time."""
    deadline = time.monotonic() + seconds
    if not wait_bounded(process, seconds):
        return False
    while group_lives(process.pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def end_process(process, grace=None):
    """Ends a process and everything in its process group (a hook it runs, say);
    every wait is bounded, and what outlives them is left behind."""
    # A group that is gone may have left its number to another one.
    if process.poll() is not None and not group_lives(process.pid):
        return
    signal_group(process.pid, signal.SIGTERM)
    if ends_within(process, STOP_GRACE_SECONDS if grace is None else grace):
        return
    signal_group(process.pid, signal.SIGKILL)
    if not ends_within(process, KILL_WAIT_SECONDS):
        note("process group %d did not end; going on without it" % process.pid)


def run_bounded(arguments, folder, seconds, environment=ENGINE_ENVIRONMENT):
    """Runs a program to its end, at most for the given time; its exit status or None."""
    process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr,
                               env=environment, cwd=folder, close_fds=True, start_new_session=True)
    if wait_bounded(process, seconds):
        return process.returncode
    note("%s did not end within %d seconds" % (arguments[0], seconds))
    end_process(process, grace=0)
    return None


def run_step(what, arguments, folder, seconds, environment=ENGINE_ENVIRONMENT):
    try:
        status = run_bounded(arguments, folder, seconds, environment)
    except OSError as error:
        note("%s failed: %s" % (what, error))
        return
    if status:
        note("%s ended with status %d" % (what, status))


# --- Undoing a tunnel ------------------------------------------------------------------------------

def undo_dns(folder):
    """Runs the DNS hook's "down" for a folder whose engine ended without it."""
    if not any(os.path.lexists(os.path.join(folder, name)) for name in DNS_KEPT):
        return
    hook = hook_file()
    environment = dict(ENGINE_ENVIRONMENT, script_type="down", dev=INTERFACE,
                       config=os.path.join(folder, document_name("openvpn")))
    try:
        check_root_program(hook, "DNS hook")
    except Refused as error:
        note("DNS could not be restored: %s" % error)
        return
    run_step("DNS restore", [hook], folder, DNS_HOOK_SECONDS, environment)


def awg_quick_down(engine, folder):
    run_step("awg-quick down", [engine, "down", os.path.join(folder, document_name("awg-quick"))],
             folder, AWG_QUICK_SECONDS)


def note_engine(folder, kind, engine):
    write_private(os.path.join(folder, ENGINE_NOTE), json.dumps({"backend": kind, "engine": engine}).encode())


def undo_leftover_engine(folder):
    """Takes down the interface of an awg-quick tunnel whose helper was killed."""
    try:
        with open(os.path.join(folder, ENGINE_NOTE), "rb") as handle:
            engine = json.loads(handle.read())
        if engine.get("backend") != "awg-quick":
            return
        check_path_text(engine["engine"])
        check_engine(engine["engine"], "awg-quick")
    except FileNotFoundError:
        return
    except (OSError, ValueError, AttributeError, KeyError, TypeError, Refused) as error:
        note("the leftover engine cannot be taken down: %s" % error)
        return
    awg_quick_down(engine["engine"], folder)


def remove_leftovers():
    """A killed helper cannot clean up; its documents hold credentials, and its
    tunnel's interface or DNS change may still be in place."""
    try:
        root = tunnel_root()
    except Refused as error:
        note("leftovers cannot be looked for: %s" % error)
        return
    for folder, lock in leftover_folders(root):
        note("removing the leftover folder " + folder)
        undo_leftover_engine(folder)
        undo_dns(folder)
        shutil.rmtree(folder, ignore_errors=True)
        os.close(lock)


# --- A tunnel ----------------------------------------------------------------------------------------

class Tunnel:
    """One engine run: its folder, its document, its process and whether it is up."""

    def __init__(self, kind, engine, document):
        self.kind = kind
        self.engine = engine
        self.ready = False
        self.started = time.monotonic()
        self.tail = b""
        self.up_seen = False
        self.fatal_seen = False
        self.process = None
        try:
            self.folder, self.lock = make_tunnel_folder()
        except (OSError, ValueError, Refused) as error:
            document[:] = bytes(len(document))
            raise Refused("no tunnel folder in %s: %s" % (TUNNEL_ROOT, error))
        try:
            self.path = write_document(self.folder, kind, document)
            if kind == "awg-quick":
                note_engine(self.folder, kind, engine)
            self.process = spawn(self.arguments(), self.folder, subprocess.PIPE)
        except OSError as error:
            self.remove_folder()
            raise Refused("the tunnel could not be started: %s" % error)
        # Never block on a pipe that a stray child of the engine keeps open.
        os.set_blocking(self.process.stdout.fileno(), False)

    def arguments(self):
        if self.kind == "awg-quick":
            return [self.engine, "up", self.path]
        if self.kind == "openvpn":
            return [self.engine, "--config", self.path]
        return [self.engine, "run", "-c", self.path]

    def pipe(self):
        if self.process and self.process.stdout and not self.process.stdout.closed:
            return self.process.stdout
        return None

    def forward_output(self):
        """Copies what the engine printed so far to standard error; False once its pipe ended."""
        pipe = self.pipe()
        if not pipe:
            return False
        while True:
            try:
                chunk = os.read(pipe.fileno(), 65536)
            except BlockingIOError:
                return True
            except OSError:
                return False
            if not chunk:
                return False
            sys.stderr.buffer.write(chunk)
            sys.stderr.flush()
            self.watch(chunk)

    def watch(self, chunk):
        """Looks for OpenVPN's marks, also where one is split between two reads."""
        seen = self.tail + chunk
        self.tail = seen[-64:]
        if self.kind != "openvpn":
            return
        self.up_seen = self.up_seen or OPENVPN_UP_MARK in seen
        self.fatal_seen = self.fatal_seen or any(mark in seen for mark in OPENVPN_FATAL_MARKS)

    def stop_engine(self):
        """Ends the engine with its whole process group: a hook it still runs
        must not change DNS after the change has been undone."""
        if self.process:
            end_process(self.process)

    def finish(self):
        """Undoes what the engine set up and removes the folder."""
        if self.kind == "awg-quick" and (self.ready or self.process is not None):
            awg_quick_down(self.engine, self.folder)
        if self.kind == "openvpn":
            undo_dns(self.folder)
        self.remove_folder()

    def remove_folder(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.close(self.lock)

    def check(self):
        """Advances the tunnel; returns "READY", "STOPPED" or None."""
        if self.kind == "awg-quick":
            if self.process is None or self.process.poll() is None:
                return None
            succeeded = self.process.returncode == 0
            self.process = None
            self.ready = succeeded
            return "READY" if succeeded else "STOPPED"
        if self.process.poll() is not None:
            return "STOPPED"
        if self.ready:
            return None
        elapsed = time.monotonic() - self.started
        if self.kind == "openvpn":
            if self.fatal_seen:
                note("openvpn reported a fatal error")
                return "STOPPED"
            if self.up_seen:
                self.ready = True
                return "READY"
            return "STOPPED" if elapsed >= OPENVPN_START_SECONDS else None
        if elapsed >= SETTLE_SECONDS:
            self.ready = True
            return "READY"
        return None


class Helper:
    def __init__(self, wakeup):
        self.tunnel = None
        self.selector = selectors.DefaultSelector()
        self.selector.register(0, selectors.EVENT_READ)
        self.wakeup = wakeup
        self.selector.register(wakeup, selectors.EVENT_READ)
        self.pending = b""
        self.discarding = False
        self.signalled = False

    def drop_pipe(self, tunnel):
        pipe = tunnel.pipe()
        if not pipe:
            return
        try:
            self.selector.unregister(pipe)
        except (KeyError, ValueError):
            pass
        pipe.close()

    def close_tunnel(self):
        """Forgets the tunnel only once its engine has ended and its folder is gone,
        so that a signal during the wait still finds it to clean up."""
        tunnel = self.tunnel
        if not tunnel:
            return
        tunnel.stop_engine()
        tunnel.forward_output()
        self.drop_pipe(tunnel)
        tunnel.finish()
        self.tunnel = None

    def start(self, line):
        if self.tunnel:
            # One tunnel at a time: the one still there ends and is answered first.
            note("a new request replaces the tunnel still there")
            self.close_tunnel()
            answer("STOPPED")
        try:
            self.tunnel = Tunnel(*parse_request(line))
        except Refused as error:
            note("request refused: %s" % error)
            answer("STOPPED")
            return
        self.selector.register(self.tunnel.pipe(), selectors.EVENT_READ)

    def handle(self, line):
        """Handles one input line; False when the helper should end."""
        text = line.strip()
        if text == b"quit":
            return False
        if text == b"stop":
            self.close_tunnel()
            answer("STOPPED")
        elif text.startswith(b"{"):
            self.start(text)
        elif text:
            note("unknown command refused")
            answer("STOPPED")
        return True

    def read_input(self):
        chunk = os.read(0, 65536)
        if not chunk:
            return False
        self.pending += chunk
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if self.discarding:
                self.discarding = False
            elif not self.handle(line):
                return False
        if len(self.pending) > MAX_LINE or (self.discarding and self.pending):
            self.drop_overlong_line()
        return True

    def drop_overlong_line(self):
        """The whole of an overlong line is dropped, up to its line feed, and answered once."""
        self.pending = b""
        if not self.discarding:
            self.discarding = True
            note("overlong line dropped")
            answer("STOPPED")

    def advance_tunnel(self):
        tunnel = self.tunnel
        if not tunnel:
            return
        if tunnel.process and tunnel.process.poll() is not None:
            tunnel.forward_output()
            self.drop_pipe(tunnel)
        result = tunnel.check()
        if result == "STOPPED":
            self.close_tunnel()
        if result:
            answer(result)

    def drain_wakeup(self):
        try:
            while os.read(self.wakeup, 512):
                pass
        except BlockingIOError:
            pass

    def run(self):
        while not self.signalled:
            for key, _ in self.selector.select(timeout=0.1):
                if key.fileobj == 0:
                    if not self.read_input():
                        return
                elif key.fileobj == self.wakeup:
                    self.drain_wakeup()
                elif self.tunnel and not self.tunnel.forward_output():
                    self.drop_pipe(self.tunnel)
            if not self.signalled:
                self.advance_tunnel()


def main(arguments):
    if arguments != ["--run"]:
        sys.stderr.write("usage: tunnel-helper.py --run\n")
        return 2
    # The handler only sets a flag; the wake-up pipe ends the wait in select.
    wakeup, wakeup_writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wakeup_writer)
    helper = Helper(wakeup)

    def leave(signum, frame):
        helper.signalled = True

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, leave)
    remove_leftovers()
    try:
        helper.run()
    except BrokenPipeError:
        pass
    finally:
        helper.close_tunnel()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
