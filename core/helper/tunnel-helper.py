#!/usr/bin/python3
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
engine files under the same rule, with fixed arguments and no shell, refuses
documents that would make an engine run a program or write a file of their
choosing, and keeps the document in an owner-only file inside a root-only,
locked temporary folder for the tunnel's life.
"""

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
    if info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX:
        raise Refused("%s folder is writable by others: %s" % (what, path))


def check_root_owned(path, what):
    """Refuses every file that someone other than root could change, also
    through one of the folders above it."""
    # "//" is a path of its own to POSIX, and its folders would never reach "/".
    if not os.path.isabs(path) or path.startswith("//") or os.path.normpath(path) != path:
        raise Refused("%s path is not absolute and plain: %s" % (what, path))
    try:
        info = os.lstat(path)
        folder = os.path.dirname(path)
        while True:
            check_folder(folder, what)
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


# --- OpenVPN documents -----------------------------------------------------------
# OpenVPN reads its file with fgets into 256 bytes, so a longer line goes on as
# a line of its own; it splits each line into words as below, drops "--" before
# a name, and takes a line of one word "<name>" as the start of inline data that
# ends at the first line starting (after white space) with "</name>".

OPENVPN_LINE_BYTES = 255
OPENVPN_SPACE = b" \t\n\v\f\r"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
# Directives that run a program, load code or open a path for writing.
OPENVPN_REFUSED = frozenset((
    "up", "down", "plugin", "route-up", "route-pre-down", "ipchange", "tls-verify",
    "auth-user-pass-verify", "client-connect", "client-disconnect", "learn-address",
    "tls-crypt-v2-verify", "iproute", "dns-updown", "writepid", "log", "log-append", "status",
    "config", "cd", "chroot", "management", "memstats", "replay-persist", "ifconfig-pool-persist",
    "tmp-dir", "tls-export-cert", "port-share", "genkey", "dev-node", "engine", "providers",
    "pkcs11-providers", "show-pkcs11-ids",
    # Reaches the hook's environment (LD_PRELOAD, PYTHONPATH); "setenv opt" also
    # runs the rest of its line as a directive.
    "setenv",
))
HOOK_DIRECTIVES = ("up", "down")
# The hook needs 2; more lets OpenVPN pass passwords to scripts or run any program.
SCRIPT_SECURITY_ACCEPTED = ("0", "1", "2")


def openvpn_lines(document):
    """The document in the pieces OpenVPN reads one at a time."""
    start = 0
    while start < len(document):
        end = document.find(b"\n", start, start + OPENVPN_LINE_BYTES)
        end = end + 1 if end >= 0 else min(start + OPENVPN_LINE_BYTES, len(document))
        line = bytes(document[start:end])
        start = end
        yield line[len(BYTE_ORDER_MARK):] if line.startswith(BYTE_ORDER_MARK) else line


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
            raise Refused("openvpn document: a backslash before %r" % chr(out))
        backslash = False
        if out:
            word.append(out)
    if state is not None:
        raise Refused("openvpn document: a quotation is not closed")
    return words


def without_dashes(word):
    return word[2:] if len(word) >= 3 and word.startswith(b"--") else word


def directive_name(word):
    return word.decode("utf-8", "replace").lower()


def inline_tag(words):
    """The tag of the inline data a line opens ("ca" for "<ca>"), or None."""
    if len(words) == 1 and len(words[0]) >= 2 and words[0].startswith(b"<") and words[0].endswith(b">"):
        return words[0][1:-1]
    return None


def openvpn_directives(document):
    """Every directive, as (name, arguments); inline data is skipped, except that
    of a <connection> block, which OpenVPN reads as directives again."""
    lines = openvpn_lines(document)
    for line in lines:
        words = openvpn_words(line)
        if not words:
            continue
        words[0] = without_dashes(words[0])
        tag = inline_tag(words)
        if tag is None:
            yield directive_name(words[0]), words[1:]
            continue
        data = read_inline(lines, b"</" + tag + b">")
        name = directive_name(without_dashes(tag))
        yield name, [data]
        if name == "connection":
            yield from openvpn_directives(data)


def read_inline(lines, closing):
    data = bytearray()
    for line in lines:
        if line.lstrip(OPENVPN_SPACE).startswith(closing):
            return bytes(data)
        data += line
    raise Refused("openvpn document: %s is missing" % closing.decode("utf-8", "replace"))


def check_directive(name, arguments, hook):
    if name in HOOK_DIRECTIVES and arguments == [os.fsencode(hook)]:
        return
    if name == "script-security":
        if len(arguments) == 1 and arguments[0].decode("ascii", "replace") in SCRIPT_SECURITY_ACCEPTED:
            return
        raise Refused("openvpn document: script-security above 2")
    if name in OPENVPN_REFUSED:
        raise Refused("openvpn document: the directive %s is not allowed" % name)


def hook_lines(document, present, hook):
    """The lines that make OpenVPN run the helper's own hook, for a document
    that has none."""
    missing = [name for name in HOOK_DIRECTIVES if name not in present]
    if not missing:
        return b""
    if re.search(r"[\s\"'\\#;]", hook):
        raise Refused("the DNS hook's path cannot be named in a document: " + hook)
    lines = ["script-security 2"] + ["%s %s" % (name, hook) for name in missing]
    if "down" in missing:
        lines.append("down-pre")
    separator = b"" if not document or document.endswith(b"\n") else b"\n"
    return separator + ("\n".join(lines) + "\n").encode()


def check_openvpn_document(document, hook):
    """Refuses a document that could run or write anything but the hook; returns
    the hook lines the document lacks."""
    present = set()
    for name, arguments in openvpn_directives(document):
        check_directive(name, arguments, hook)
        if name in HOOK_DIRECTIVES:
            present.add(name)
    return hook_lines(document, present, hook)


# --- AmneziaWG documents ------------------------------------------------------------
# awg-quick runs these keys' values as shell commands (SaveConfig writes the
# file back); it compares keys in any letter case, trimmed, before "=" and "#".

AWG_REFUSED = frozenset(("preup", "postup", "predown", "postdown", "saveconfig"))


def check_awg_document(document):
    for line in bytes(document).decode("utf-8", "replace").split("\n"):
        key = line.split("#", 1)[0].split("=", 1)[0].strip().casefold()
        if key in AWG_REFUSED:
            raise Refused("awg-quick document: the key %s is not allowed" % key)
    return b""


def check_document(kind, document):
    """Returns what the helper adds to the document."""
    if kind == "openvpn" or kind == "awg-quick":
        if b"\0" in document:
            raise Refused("%s document holds a NUL byte" % kind)
    if kind == "openvpn":
        return check_openvpn_document(document, hook_file())
    if kind == "awg-quick":
        return check_awg_document(document)
    return b""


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
        added = check_document(kind, document)
    except Refused:
        document[:] = bytes(len(document))
        raise
    return kind, request["engine"], document, added


def document_name(kind):
    if kind == "awg-quick":
        return INTERFACE + ".conf"  # awg-quick names the interface after the file
    if kind == "openvpn":
        return INTERFACE + ".ovpn"
    return "config.json"


# --- Tunnel folders ------------------------------------------------------------------------
# A helper holds a lock on each of its tunnel folders for as long as the folder
# exists; a folder whose lock can be taken was left by a helper that ended.

FOLDER_PREFIX = "dwexvpn-"
FOLDER_NAME = re.compile(re.escape(FOLDER_PREFIX) + r"[A-Za-z0-9_-]+\Z")
# A folder is made under a name the leftover scan ignores, and renamed once locked.
NEW_FOLDER_PREFIX = "." + FOLDER_PREFIX
AT_FDCWD = -100
RENAME_NOREPLACE = 1
_libc = ctypes.CDLL(None, use_errno=True)


def temporary_root():
    """TMPDIR or /tmp, and nothing else: a full folder fails the tunnel."""
    return os.environ.get("TMPDIR") or "/tmp"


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
    root = temporary_root()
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


def write_document(folder, kind, document, added):
    path = os.path.join(folder, document_name(kind))
    try:
        write_private(path, document, added)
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
    for folder, lock in leftover_folders(temporary_root()):
        note("removing the leftover folder " + folder)
        undo_leftover_engine(folder)
        undo_dns(folder)
        shutil.rmtree(folder, ignore_errors=True)
        os.close(lock)


# --- A tunnel ----------------------------------------------------------------------------------------

class Tunnel:
    """One engine run: its folder, its document, its process and whether it is up."""

    def __init__(self, kind, engine, document, added):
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
        except (OSError, ValueError) as error:
            document[:] = bytes(len(document))
            raise Refused("no tunnel folder in %s: %s" % (temporary_root(), error))
        try:
            self.path = write_document(self.folder, kind, document, added)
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
