"""A stand-in user-space tunnel daemon on a real unix socket, and helpers that
run peerctl in a private mount namespace with its own /run.

Use it from Python tests:

    import fake_daemon
    SKIP = fake_daemon.enter_private_run()   # at import, before unittest.main
    with fake_daemon.FakeDaemon("wg0", get_reply=...) as daemon:
        result = fake_daemon.run_peerctl("show", "wg0")
        daemon.requests     # every request text received, in order

or as a program (C tests): python3 fake_daemon.py --socket PATH
[--get-reply FILE] [--set-reply FILE] [--log-dir DIR]; every request is
written to DIR/request-N.txt once it is complete (or the peer closed).
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_mounts  # noqa: E402

SOCKET_DIR = "/run/amneziawg"
_MARKER = "PEERCTL_PRIVATE_RUN"
STOP_POLL_S = 0.05


def enter_private_run():
    """Re-runs the calling script in a private mount namespace with a tmpfs
    on /run (so /var/run/amneziawg is its own). Returns None inside it, or
    the reason why that is impossible (the tests then skip)."""
    reason = private_mounts.enter_private_mounts()
    if reason is None and os.environ.get(_MARKER) != "1":
        private_mounts.mount("tmpfs", "/run", "tmpfs")
        os.environ[_MARKER] = "1"  # once per namespace, also for its children
    return reason


def peerctl_path():
    return os.environ["PEERCTL"]


def run_peerctl(*args, input=None, env=None, argv0=None):
    """Runs peerctl with a clean environment (no colour, key or retry
    variables unless given in env) and returns the CompletedProcess with
    bytes output."""
    base = {k: v for k, v in os.environ.items()
            if k not in ("WG_COLOR_MODE", "WG_HIDE_KEYS", "WG_ENDPOINT_RESOLUTION_RETRIES")}
    # Leak reports would change the exit status of a sanitised build.
    base.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    base.update(env or {})
    path = peerctl_path()
    return subprocess.run([argv0 or path] + list(args), executable=path, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base, timeout=120)


def make_stale_socket(name, directory=SOCKET_DIR):
    """A socket file that nobody listens on: connecting is refused."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name + ".sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.close()
    return path


class FakeDaemon:
    """Serves one interface socket. get_reply and set_reply are the reply
    texts (str or bytes), or callables taking the request text. A
    connection that closes without data (a probe) is only counted."""

    def __init__(self, name, get_reply="errno=0\n\n", set_reply="errno=0\n\n", directory=SOCKET_DIR,
                 path=None, on_request=None, hang_up_after=None):
        self.path = path or os.path.join(directory, name + ".sock")
        self.get_reply = get_reply
        self.set_reply = set_reply
        self.on_request = on_request
        # Bytes read before answering and hanging up on a request still
        # being sent (None: read whole requests).
        self.hang_up_after = hang_up_after
        self.requests = []
        self.probes = 0
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(64)
        self._thread = threading.Thread(target=self._serve, args=(self._server,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            try:
                self._server.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._server.close()
            self._server = None
        if self._thread is not None:
            self._thread.join(timeout=10)
            self._thread = None
        if os.path.exists(self.path):
            os.unlink(self.path)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self, server):
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                try:
                    self._handle(conn)
                except OSError:
                    pass  # the client went away mid-exchange

    @staticmethod
    def _read_request(conn):
        # A bytearray grows in place: a request of many peers is read in linear time.
        data = bytearray()
        while not data.endswith(b"\n\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "surrogateescape")

    def _reply_for(self, request):
        reply = self.get_reply if request.startswith("get=1\n") else self.set_reply
        if callable(reply):
            reply = reply(request)
        return reply.encode("utf-8", "surrogateescape") if isinstance(reply, str) else reply

    def _hang_up_midway(self, conn):
        data = bytearray()
        while len(data) < self.hang_up_after:
            chunk = conn.recv(self.hang_up_after - len(data))
            if not chunk:
                break
            data += chunk
        with self._lock:
            self.requests.append(data.decode("utf-8", "surrogateescape"))
        reply = self._reply_for(data.decode("utf-8", "surrogateescape"))
        if reply:
            conn.sendall(reply)
        # Closing with unread data makes the client's next send fail.

    def _handle(self, conn):
        if self.hang_up_after is not None:
            self._hang_up_midway(conn)
            return
        try:
            request = self._read_request(conn)
        except OSError:
            request = ""
        if not request:
            with self._lock:
                self.probes += 1
            return
        with self._lock:
            self.requests.append(request)
        if self.on_request:
            self.on_request(request)
        if not request.endswith("\n\n"):
            return
        try:
            conn.sendall(self._reply_for(request))
        except OSError:
            pass


def _main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--get-reply", help="file holding the reply to get=1")
    parser.add_argument("--set-reply", help="file holding the reply to set=1")
    parser.add_argument("--log-dir", help="folder for request-N.txt files")
    args = parser.parse_args()

    def read(path, default):
        if not path:
            return default
        with open(path, "rb") as f:
            return f.read()

    counter = [0]

    def log(request):
        if not args.log_dir:
            return
        counter[0] += 1
        target = os.path.join(args.log_dir, "request-%d.txt" % counter[0])
        with open(target + ".part", "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(request)
        os.rename(target + ".part", target)

    daemon = FakeDaemon(None, get_reply=read(args.get_reply, "errno=0\n\n"),
                        set_reply=read(args.set_reply, "errno=0\n\n"), path=args.socket, on_request=log)
    # The handler only sets a flag: it runs in the main thread between
    # bytecodes, where taking a lock the main thread may hold deadlocks.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    daemon.start()
    print("ready", flush=True)
    while not stopping:
        time.sleep(STOP_POLL_S)
    daemon.stop()


if __name__ == "__main__":
    _main()
