#!/usr/bin/env python3
"""A real OpenVPN server on a host of its own, for the end-to-end tunnel test.

Run as root inside a fresh network namespace ("unshare -n"), with a private
work folder:

  openvpn-server-host.py FOLDER SERVER_NAME USER PASSWORD

It makes throw-away keys with openssl in FOLDER ("ca.pem", the CA the client
must trust, "other-ca.pem", one it must refuse, and "tls-crypt.key"), prints
"pid N" and waits for "linked" on its input: by then the test has put the
veth end "s0" into this namespace. It gives s0 the address 198.18.77.1/30 and
starts openvpn (UDP 1194; tunnel network 198.19.77.0/24 with this side as
198.19.77.1; it pushes the DNS server 198.19.77.1 and the domain dwex.test and
accepts only USER with PASSWORD), prints "serving" once openvpn is up, and
echoes every UDP datagram sent to port 7007. The end of its input or SIGTERM
ends openvpn and the host. Every address is inside the test's own namespaces
(198.18.0.0/15 is set aside for testing).
"""

import os
import select
import selectors
import signal
import socket
import subprocess
import sys
import time

SERVER_ADDRESS = "198.18.77.1"
ECHO_PORT = 7007
START_SECONDS = 30
UP_MARK = b"Initialization Sequence Completed"

SERVER_CONFIG = """\
port 1194
proto udp
local {address}
dev tun
topology subnet
server 198.19.77.0 255.255.255.0
ca {folder}/ca.pem
cert {folder}/server.pem
key {folder}/server.key
dh none
tls-crypt {folder}/tls-crypt.key
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify {folder}/verify.sh via-file
data-ciphers AES-256-GCM:AES-128-GCM
push "dhcp-option DNS 198.19.77.1"
push "dhcp-option DOMAIN dwex.test"
keepalive 5 30
verb 3
"""


def run(*arguments):
    subprocess.run(arguments, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=60)


def make_ca(folder, name, subject):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", os.path.join(folder, name + ".key"), "-out", os.path.join(folder, name + ".pem"),
        "-days", "2", "-subj", "/CN=" + subject,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_keys(folder, server_name):
    make_ca(folder, "ca", "Dwex test CA")
    make_ca(folder, "other-ca", "Someone else's CA")
    request = os.path.join(folder, "server.csr")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", os.path.join(folder, "server.key"), "-out", request, "-subj", "/CN=" + server_name)
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w", encoding="utf-8") as handle:
        handle.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                     "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", os.path.join(folder, "ca.pem"),
        "-CAkey", os.path.join(folder, "ca.key"), "-CAcreateserial", "-days", "2",
        "-extfile", extensions, "-out", os.path.join(folder, "server.pem"))
    run("openvpn", "--genkey", "secret", os.path.join(folder, "tls-crypt.key"))


def write_verifier(folder, user, password):
    path = os.path.join(folder, "verify.sh")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("#!/bin/sh\n{ read -r user; read -r password; } < \"$1\"\n"
                     "[ \"$user\" = '%s' ] && [ \"$password\" = '%s' ]\n" % (user, password))
    os.chmod(path, 0o700)


def say(text):
    print(text, flush=True)


def wait_for_line(stop):
    """The next input line, or None once stopped (a signal does not end readline)."""
    while not stop:
        if select.select([sys.stdin], [], [], 0.2)[0]:
            return sys.stdin.readline()
    return None


def main(folder, server_name, user, password):
    os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
    stop = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.append(True))
    make_keys(folder, server_name)
    write_verifier(folder, user, password)
    config = os.path.join(folder, "server.conf")
    with open(config, "w", encoding="utf-8") as handle:
        handle.write(SERVER_CONFIG.format(address=SERVER_ADDRESS, folder=folder))
    say("pid %d" % os.getpid())
    line = wait_for_line(stop)
    if line is None or line.strip() != "linked":
        return 1
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", SERVER_ADDRESS + "/30", "dev", "s0")
    run("ip", "link", "set", "s0", "up")

    server = subprocess.Popen(["openvpn", "--config", config], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=folder)
    os.set_blocking(server.stdout.fileno(), False)
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("0.0.0.0", ECHO_PORT))
    echo.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    selector.register(server.stdout, selectors.EVENT_READ)
    selector.register(echo, selectors.EVENT_READ)
    seen = b""
    up = False
    started = time.monotonic()
    log = open(os.path.join(folder, "server.log"), "ab")
    try:
        while not stop and server.poll() is None:
            if not up and time.monotonic() - started > START_SECONDS:
                break
            for key, _ in selector.select(timeout=0.2):
                if key.fileobj is sys.stdin:
                    if not sys.stdin.readline():
                        return 0
                elif key.fileobj is server.stdout:
                    chunk = server.stdout.read() or b""
                    log.write(chunk)
                    log.flush()
                    seen = (seen + chunk)[-4096:]
                    if not up and UP_MARK in seen:
                        up = True
                        say("serving")
                else:
                    try:
                        data, peer = echo.recvfrom(65536)
                        echo.sendto(data, peer)
                    except BlockingIOError:
                        pass
        return 0 if stop else 1
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        log.close()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.stderr.write("usage: openvpn-server-host.py FOLDER SERVER_NAME USER PASSWORD\n")
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
