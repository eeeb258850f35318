#!/usr/bin/env python3
"""Writes the seed corpora of the peerctl fuzz targets under corpus/<target>/.

The seeds are committed; run this again after changing it. Some seeds are
the fuzzing finds that the unit tests replay as fixtures (their names say
what they hold), so keep their names stable.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Netlink message types and flags (linux/netlink.h).
NLMSG_NOOP, NLMSG_ERROR, NLMSG_DONE = 1, 2, 3
NLM_F_MULTI = 0x2
RTM_NEWLINK = 16
FAMILY_TYPE = 0x2A  # any data type; replies are not checked against the family id

KEY1 = bytes(range(1, 33))
KEY2 = bytes(0x40 + i for i in range(32))


def attr(kind, payload=b""):
    length = 4 + len(payload)
    return struct.pack("<HH", length, kind) + payload + b"\0" * (-length % 4)


def nest(kind, *children):
    return attr(kind, b"".join(children))


def message(kind, body, flags=0, seq=0, pid=0, length=None):
    header_len = 16 + len(body)
    return struct.pack("<IHHII", header_len if length is None else length, kind, flags, seq, pid) + body


def genl(cmd, version, *attrs):
    return struct.pack("<BBH", cmd, version, 0) + b"".join(attrs)


def done():
    return message(NLMSG_DONE, struct.pack("<i", 0), NLM_F_MULTI)


def error(code):
    # The error record: the code and the header of the request it answers.
    return message(NLMSG_ERROR, struct.pack("<i", code) + struct.pack("<IHHII", 16, 0, 0, 0, 0))


def device_dump(*attrs):
    return message(FAMILY_TYPE, genl(0, 3, attr(2, b"wg0\0"), *attrs), NLM_F_MULTI) + done()


def text(value):
    return value + b"\0"


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


NETLINK_REPLY = {
    # Found by fuzzing: lengths and codes that libmnl takes on trust.
    "length-above-2gib.bin": message(RTM_NEWLINK, bytes(16) + attr(3, text(b"wg0")) * 3, length=0x80000100),
    "length-wraps.bin": message(NLMSG_NOOP, bytes(12), length=0xFFFFFFFD),
    "error-int-min.bin": error(-(2**31)),
    # Found by fuzzing: values that showconf cannot print as they read back.
    "i1-line-break.bin": device_dump(attr(21, text(b"junk\nListenPort = 4464"))),
    "i5-empty.bin": device_dump(attr(25, text(b""))),
    "h1-range-9-3.bin": device_dump(attr(14, u64(9 | 3 << 32))),
    # Well-formed replies the fuzzer starts from.
    "ack.bin": error(0),
    "family.bin": message(0x10, genl(1, 2, attr(2, text(b"amneziawg")), attr(1, u16(FAMILY_TYPE)), attr(3, u32(3)))) + error(0),
    "link-dump.bin": message(RTM_NEWLINK, bytes(16) + attr(3, text(b"wg0"))
                             + nest(18, attr(1, text(b"amneziawg"))), NLM_F_MULTI) + done(),
    "device-full.bin": device_dump(
        attr(1, u32(7)), attr(3, KEY1), attr(4, KEY2), attr(6, u16(51820)), attr(7, u32(3)),
        attr(9, u16(4)), attr(10, u16(40)), attr(11, u16(70)), attr(12, u16(15)), attr(13, u16(16)),
        attr(14, u64(100 | 200 << 32)), attr(15, u32(2)), attr(16, text(b"3-9")), attr(17, u32(4)),
        attr(19, u16(17)), attr(20, u16(18)), attr(21, text(b"<b 0x01020304>")), attr(26, KEY2),
        attr(27, u32(16 << 16)), attr(28, u32(120)), attr(33, b"\1"), attr(34, b"\0"),
        nest(8, nest(0, attr(1, KEY2), attr(2, KEY1), attr(3, u32(8)), attr(4, struct.pack(
            "<HH4s8x", 2, 0xCA6C, bytes([192, 0, 2, 1]))), attr(5, u32(25)), attr(6, u64(1700000000) + u64(5)),
            attr(7, u64(1536)), attr(8, u64(1048576)), attr(11),
            nest(9, nest(0, attr(1, u16(2)), attr(2, bytes([10, 0, 0, 0])), attr(3, b"\x08")),
                 nest(0, attr(1, u16(10)), attr(2, bytes(16)), attr(3, b"\x00")))))),
    "interrupted-dump.bin": message(FAMILY_TYPE, genl(0, 3, attr(6, u16(1))), NLM_F_MULTI | 0x10) + done(),
}


B64_1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="
B64_2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="

CONFIG_FILE = {
    "full.conf": f"""[Interface]
ListenPort = 51820
FwMark = 0x10
PrivateKey = {B64_1}
Jc = 4
Jmin = 40
Jmax = 70
S1 = 15
S2 = 16
S3 = 17
S4 = 18
H1 = 5-9
H2 = 2
I1 = <b 0x01020304> <r 16>
HeaderProtectionKey = {B64_2}
ContentPaddingAddition = 0-16
RekeyAfterTime = 120
RandomTrailers = on
DisableCookies = off

[Peer]
PublicKey = {B64_2}
PresharedKey = {B64_1}
AllowedIPs = 10.0.0.0/8, fd00::/64
Endpoint = 127.0.0.1:51820
PersistentKeepalive = 25
AdvancedSecurity = on
""",
    "endpoints.conf": f"[Peer]\nPublicKey = {B64_1}\nEndpoint = [::1]:+70000\nEndpoint = 127.0.0.1:-1\n",
    "unrecognized.conf": f"[Interface]\nPrivatKey = {B64_1}\nPreshared-Key = x\nJc = 5x\n",
}

SET_ARGUMENTS = {
    "device": "\0".join(["listen-port", "51820", "fwmark", "0x10", "jc", "4", "h1", "5-9", "i1", "<b 0x01>",
                          "random-trailers", "on", "private-key", B64_1]),
    "peer": "\0".join(["peer", B64_2, "remove", "endpoint", "127.0.0.1:1", "allowed-ips", "10.0.0.0/8, ::/0",
                        "persistent-keepalive", "25", "preshared-key", "", "advanced-security", "off"]),
    "ports": "\0".join(["listen-port", " 70000", "peer", B64_1, "endpoint", "[::1]:+70000"]),
}

HEX_1 = "01" * 32
SOCKET_REPLY = {
    "full.txt": f"""private_key={HEX_1}
listen_port=51820
fwmark=3
jc=4
h3=100-200
i1=<b 0x01020304>
header_protection_key={"02" * 32}
content_padding_addition=0-16
random_trailers=1
public_key={"03" * 32}
preshared_key={HEX_1}
endpoint=[::1]:51820
allowed_ip=10.0.0.1/32
allowed_ip=fd00::1/128
last_handshake_time_sec=1700000000
last_handshake_time_nsec=5
rx_bytes=1536
tx_bytes=1048576
persistent_keepalive_interval=25
errno=0

""",
    "set-error.txt": "errno=-22\n\n",
    "broken.txt": "listen_port=1\nerrno=0\n",
}

KEY_CODECS = {
    "base64.txt": B64_1,
    "hex.txt": HEX_1,
    "raw.bin": bytes(range(32)),
    "spare-bits.txt": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=",
}


def write_corpus(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def main():
    write_corpus("netlink_reply", NETLINK_REPLY)
    write_corpus("config_file", CONFIG_FILE)
    write_corpus("set_arguments", SET_ARGUMENTS)
    write_corpus("socket_reply", SOCKET_REPLY)
    write_corpus("key_codecs", KEY_CODECS)


if __name__ == "__main__":
    main()
