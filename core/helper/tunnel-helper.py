#!/usr/bin/python3
"""Privileged tunnel helper of Dwex VPN.

Started once by the desktop client through pkexec as
"/usr/bin/python3 tunnel-helper.py --run". It reads one command a line on
standard input and answers on standard output:

  {"backend": kind, "config": base64 document, "engine": path}
      start the engine with the document; "READY" once it runs,
      "STOPPED" when it cannot be started
  stop      take the tunnel down; always answered with "STOPPED"
  quit      take the tunnel down and exit (so does the end of input)

"STOPPED" is also printed when an engine ends on its own, and when OpenVPN
reports a fatal error while it starts. Engine output goes to standard error,
never to the answer channel. SIGTERM, SIGINT and SIGHUP take the tunnel down
before the helper exits.

It runs as root, so it starts only root-owned engine files that nobody else
can change, with fixed arguments and no shell, and keeps the document in an
owner-only file inside a root-only temporary folder for the tunnel's life.
"""

import base64
import binascii
import ctypes
import json
import os
import re
import selectors
import shutil
import signal
import stat
import subprocess
import sys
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
AWG_QUICK_SECONDS = 60.0
DNS_HOOK_SECONDS = 60.0
# Where the DNS hook notes what it changed, in the tunnel's folder.
DNS_NOTE = "dns.json"
MAX_LINE = 4 * 1024 * 1024


class Refused(Exception):
    pass


def answer(word):
    sys.stdout.write(word + "\n")
    sys.stdout.flush()


def note(text):
    sys.stderr.write("tunnel-helper: " + text + "\n")
    sys.stderr.flush()


def check_folder(path):
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise Refused("engine folder is not a plain folder: " + path)
    if info.st_uid != 0:
        raise Refused("engine folder is not owned by root: " + path)
    if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
        raise Refused("engine folder is writable by others: " + path)


def engine_name_matches(name, kind):
    """The file name is the kind, or the kind followed by a version ("xray-1.8.24"):
    the client sends the target of an engine installed as a link named after its kind."""
    return re.fullmatch(re.escape(kind) + r"(?:[-_.][A-Za-z0-9][A-Za-z0-9._+~-]*)?", name) is not None


def check_root_program(path, what):
    """Refuses every program file that someone other than root could change."""
    # "//" is a path of its own to POSIX, and its folders would never reach "/".
    if not os.path.isabs(path) or path.startswith("//") or os.path.normpath(path) != path:
        raise Refused("%s path is not absolute and plain: %s" % (what, path))
    try:
        info = os.lstat(path)
        folder = os.path.dirname(path)
        while True:
            check_folder(folder)
            parent = os.path.dirname(folder)
            if parent == folder:
                break
            folder = parent
    except OSError as error:
        raise Refused("%s cannot be examined: %s" % (what, error))
    if not stat.S_ISREG(info.st_mode):
        raise Refused("%s is not a regular file: %s" % (what, path))
    if info.st_uid != 0:
        raise Refused("%s is not owned by root: %s" % (what, path))
    if info.st_mode & 0o022:
        raise Refused("%s is writable by group or others: %s" % (what, path))
    if not info.st_mode & stat.S_IXUSR:
        raise Refused("%s is not executable: %s" % (what, path))


def check_engine(path, kind):
    if not engine_name_matches(os.path.basename(path), kind):
        raise Refused("engine %s does not match backend %s" % (path, kind))
    check_root_program(path, "engine")


def parse_request(line):
    try:
        request = json.loads(line)
    except ValueError:
        raise Refused("request is not JSON")
    if not isinstance(request, dict) or sorted(request) != ["backend", "config", "engine"]:
        raise Refused("request needs exactly backend, config and engine")
    if not all(isinstance(value, str) for value in request.values()):
        raise Refused("request members must be strings")
    kind = request["backend"]
    if kind not in KINDS:
        raise Refused("unknown backend: " + kind)
    check_engine(request["engine"], kind)
    try:
        document = bytearray(base64.b64decode(request["config"], validate=True))
    except (binascii.Error, ValueError):
        raise Refused("config is not base64")
    if not document:
        raise Refused("config is empty")
    return kind, request["engine"], document


def document_name(kind):
    if kind == "awg-quick":
        return INTERFACE + ".conf"  # awg-quick names the interface after the file
    if kind == "openvpn":
        return INTERFACE + ".ovpn"
    return "config.json"


# Tunnel folders carry the pid of their helper, so a later helper can tell
# the leftovers of one that was killed from those of one that still runs.
FOLDER_PREFIX = "dwexvpn-"
FOLDER_NAME = re.compile(re.escape(FOLDER_PREFIX) + r"([0-9]+)-[A-Za-z0-9_]+\Z")


def write_document(kind, document):
    folder = tempfile.mkdtemp(prefix="%s%d-" % (FOLDER_PREFIX, os.getpid()))
    path = os.path.join(folder, document_name(kind))
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    try:
        os.write(descriptor, document)
    finally:
        os.close(descriptor)
        document[:] = bytes(len(document))
    return folder, path


def helper_runs(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            return b"tunnel-helper" in handle.read()
    except OSError:
        return False


def leftover_folders(parent):
    """Tunnel folders of helpers that no longer run."""
    try:
        names = os.listdir(parent)
    except OSError:
        return []
    found = []
    for name in names:
        match = FOLDER_NAME.match(name)
        if not match or int(match.group(1)) == os.getpid() or helper_runs(int(match.group(1))):
            continue
        path = os.path.join(parent, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid() and not info.st_mode & 0o077:
            found.append(path)
    return found


def undo_dns(folder):
    """Runs the DNS hook's "down" for a folder whose engine ended without it
    (the hook keeps a note of what it changed there until it is undone)."""
    if not os.path.lexists(os.path.join(folder, DNS_NOTE)):
        return
    hook = os.path.join(os.path.dirname(os.path.realpath(__file__)), "openvpn-dns")
    environment = dict(ENGINE_ENVIRONMENT, script_type="down", dev=INTERFACE,
                       config=os.path.join(folder, document_name("openvpn")))
    try:
        check_root_program(hook, "DNS hook")
        subprocess.run([hook], stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr,
                       env=environment, cwd=folder, timeout=DNS_HOOK_SECONDS, check=False)
    except (Refused, OSError, subprocess.TimeoutExpired) as error:
        note("DNS could not be restored: %s" % error)


def remove_leftovers():
    """A killed helper cannot clean up; its documents hold credentials, and its
    tunnel's DNS change may still be in place."""
    for folder in leftover_folders(tempfile.gettempdir()):
        note("removing the leftover folder " + folder)
        undo_dns(folder)
        shutil.rmtree(folder, ignore_errors=True)


def end_with_parent():
    """Runs in the engine's child before exec: a helper that is killed takes its engine along."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def spawn(arguments, folder):
    return subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=ENGINE_ENVIRONMENT, cwd=folder,
                            close_fds=True, start_new_session=True, preexec_fn=end_with_parent)


def end_process(process):
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(STOP_GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Tunnel:
    """One engine run: its document, its process and whether it is up."""

    def __init__(self, kind, engine, document):
        self.kind = kind
        self.engine = engine
        self.folder, self.path = write_document(kind, document)
        self.ready = False
        self.started = time.monotonic()
        self.tail = b""
        self.up_seen = False
        self.fatal_seen = False
        if kind == "awg-quick":
            arguments = [engine, "up", self.path]
        elif kind == "openvpn":
            arguments = [engine, "--config", self.path]
        else:
            arguments = [engine, "run", "-c", self.path]
        try:
            self.process = spawn(arguments, self.folder)
        except OSError:
            self.remove_document()
            raise
        # Never block on a pipe that a stray child of the engine keeps open.
        os.set_blocking(self.process.stdout.fileno(), False)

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
        if self.process:
            end_process(self.process)

    def finish(self):
        """Undoes what the engine set up and removes the document."""
        if self.kind == "awg-quick" and (self.ready or self.process is not None):
            try:
                subprocess.run([self.engine, "down", self.path], stdin=subprocess.DEVNULL,
                               stdout=sys.stderr, stderr=sys.stderr, env=ENGINE_ENVIRONMENT,
                               cwd=self.folder, timeout=AWG_QUICK_SECONDS, check=False)
            except (OSError, subprocess.TimeoutExpired) as error:
                note("awg-quick down failed: %s" % error)
        if self.kind == "openvpn":
            undo_dns(self.folder)
        self.remove_document()

    def remove_document(self):
        shutil.rmtree(self.folder, ignore_errors=True)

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
        self.close_tunnel()
        try:
            kind, engine, document = parse_request(line)
            self.tunnel = Tunnel(kind, engine, document)
        except (Refused, OSError) as error:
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
            note("unknown command ignored")
        return True

    def read_input(self):
        chunk = os.read(0, 65536)
        if not chunk:
            return False
        self.pending += chunk
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            if not self.handle(line):
                return False
        if len(self.pending) > MAX_LINE:
            self.pending = b""
            note("overlong line dropped")
            answer("STOPPED")
        return True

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
