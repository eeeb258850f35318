"""Re-runs a test script in a private mount namespace, where it may mount
over the host's folders without anyone else seeing it; mounts there; and runs
one piece of work in a namespace of its own (isolated), so that cases with
different mounts stay apart."""
import atexit
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

_MARKER = "DWEX_PRIVATE_MOUNTS"


def enter_private_mounts():
    """Returns None inside the namespace, or the reason why it cannot be
    entered (the tests then skip); the first call re-runs the script."""
    if os.environ.get(_MARKER) == "1":
        return None
    if os.geteuid() != 0:
        return "needs root for a private mount namespace"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return "unshare -m is not permitted here"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
               dict(os.environ, **{_MARKER: "1"}))
    return "unreachable"


CLONE_NEWNS = 0x00020000
MS_RDONLY = 0x1
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)
_area = None  # a tmpfs of the namespace for copies and overlays


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (what, os.strerror(error)))


def mount(source, target, kind=None, flags=0, data=None):
    encode = lambda text: text.encode() if text is not None else None
    _check(_libc.mount(encode(source), encode(target), encode(kind), ctypes.c_ulong(flags), encode(data)),
           "mount %s" % target)


def _leave():
    """Drops the tmpfs; its empty mount point is the one trace on the host."""
    global _area
    if _area:
        _libc.umount2(_area.encode(), MNT_DETACH)
        os.rmdir(_area)
        _area = None


def scratch():
    """A new folder on a tmpfs that only this namespace sees."""
    global _area
    if not _area:
        _area = tempfile.mkdtemp(prefix="dwex-mounts-")
        mount("tmpfs", _area, "tmpfs", 0, "mode=0700")
        atexit.register(_leave)
    return tempfile.mkdtemp(dir=_area)


def own_run_folder():
    """Mounts an empty /run of this namespace (so /var/run too) and keeps the
    script's temporary files there, in folders that root alone can write, as
    root-run code needs, unlike the shared, sticky /tmp. Call it before any
    other mount of this module."""
    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
    folder = "/run/tests"
    os.mkdir(folder, 0o755)
    tempfile.tempdir = folder


def bind_copy(path):
    """Puts a copy of the file at path over it and returns the copy's bytes."""
    with open(path, "rb") as handle:
        original = handle.read()
    copy = os.path.join(scratch(), os.path.basename(path))
    with open(copy, "wb") as handle:
        handle.write(original)
    shutil.copymode(path, copy)
    mount(copy, path, None, MS_BIND)
    return original


def hide_programs(places):
    """Masks whatever this host has there with an empty, non-executable file."""
    empty = os.path.join(scratch(), "empty")
    open(empty, "w").close()
    for place in places:
        if os.path.exists(place):
            mount(empty, place, None, MS_BIND)


def make_read_only(path):
    mount(None, path, None, MS_REMOUNT | MS_BIND | MS_RDONLY)


def writable_overlay(folder):
    """Lets files be added to a system folder (/usr/bin) in this namespace only."""
    area = scratch()
    upper, work = os.path.join(area, "upper"), os.path.join(area, "work")
    os.mkdir(upper)
    os.mkdir(work)
    mount("overlay", folder, "overlay", 0, "lowerdir=%s,upperdir=%s,workdir=%s" % (folder, upper, work))


def isolated(work):
    """Runs work() in a forked child inside a mount namespace of its own and returns
    what it returned (JSON values); its failure comes back as an AssertionError.
    Call it while the process has no threads: the kernel refuses a new mount
    namespace to a process with threads."""
    global _area
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(reader)
        try:
            _area = None
            _check(_libc.unshare(CLONE_NEWNS), "unshare")
            mount(None, "/", None, MS_REC | MS_PRIVATE)
            outcome = {"result": work()}
        except BaseException:  # the child must never return into the test runner
            outcome = {"error": traceback.format_exc()}
        try:
            _leave()
        except OSError:
            pass
        with os.fdopen(writer, "w") as pipe:
            pipe.write(json.dumps(outcome))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as pipe:
        text = pipe.read()
    os.waitpid(child, 0)
    outcome = json.loads(text) if text else {"error": "the child ended without a word"}
    if "error" in outcome:
        raise AssertionError(outcome["error"])
    return outcome["result"]
