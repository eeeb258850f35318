"""Benchmark, run by hand (not a test): setconf and syncconf of large files
against the fake user-space daemon. Needs root (private /run).

    PEERCTL=build-release/peerctl/peerctl [PEERCTL_BASE=other/peerctl] \
        python3 tests/peerctl/setconf_bench.py [sizes...]

For each size n it writes a file of n peers and serves a live interface of
n peers of which half are in the file, then reports peerctl's CPU time,
wall time, peak memory (medians of three runs, the peak the largest), the
sizes of the file and of the live reply and the bytes of the set request.
With PEERCTL_BASE, the other build runs in turn: its CPU and wall time,
how many times faster this build is, and whether it sent the same request.
Needs GNU time (/usr/bin/time)."""

import base64
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_daemon  # noqa: E402

REASON = fake_daemon.enter_private_run()


def key(index, salt):
    raw = index.to_bytes(4, "big") + bytes([salt]) * 28
    return raw


def config_text(count):
    lines = ["[Interface]", "PrivateKey = " + base64.b64encode(bytes([1]) * 32).decode(), "ListenPort = 51820"]
    for i in range(count):
        lines += ["[Peer]", "PublicKey = " + base64.b64encode(key(i, 0xaa)).decode(),
                  "AllowedIPs = 10.%d.%d.%d/32" % (i >> 16 & 255, i >> 8 & 255, i & 255),
                  "Endpoint = 192.0.2.%d:%d" % (i % 250 + 1, 1024 + i % 60000)]
    return "\n".join(lines) + "\n"


def live_reply(count):
    # Half of the live peers are in the file (even indexes), half are not.
    lines = ["listen_port=51820"]
    for i in range(count):
        salt = 0xaa if i % 2 == 0 else 0xbb
        lines += ["public_key=" + key(i, salt).hex(), "allowed_ip=10.0.0.1/32"]
    return "\n".join(lines) + "\nerrno=0\n\n"


def run_timed(args, folder):
    """CPU seconds, wall seconds and peak KiB of one run. GNU time reports
    the peak (a child forked from this Python process would inherit its
    high-water mark); the CPU time is that of GNU time and the peerctl it
    waited for, to the microsecond."""
    report = os.path.join(folder, "time.txt")
    started = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M"] + args,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("peerctl failed: %s" % args)
    with open(report) as f:
        peak = int(f.read().split()[-1])
    return usage.ru_utime + usage.ru_stime, wall, peak


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main():
    if REASON:
        raise SystemExit("cannot run: " + REASON)
    builds = [os.environ["PEERCTL"]] + ([os.environ["PEERCTL_BASE"]] if os.environ.get("PEERCTL_BASE") else [])
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 10000, 100000]
    print("%-9s %7s %8s %8s %9s %9s %9s %10s" % ("command", "peers", "cpu ms", "wall ms", "peak KiB", "file KiB",
                                                 "reply KiB", "request B"), end="")
    print(" %8s %9s %7s %5s" % ("base cpu", "base wall", "faster", "same") if len(builds) > 1 else "")
    with tempfile.TemporaryDirectory() as folder:
        for count in sizes:
            path = os.path.join(folder, "wg.conf")
            text = config_text(count)
            with open(path, "w") as f:
                f.write(text)
            reply = live_reply(count)
            with fake_daemon.FakeDaemon("wg0", get_reply=reply) as daemon:
                for command in ("setconf", "syncconf"):
                    samples = {build: [] for build in builds}
                    for _ in range(3):
                        for build in builds:  # in turn, so both see the same load
                            cpu, wall, peak = run_timed([build, command, "wg0", path], folder)
                            samples[build].append((cpu, wall, peak, daemon.requests[-1]))
                    figures = [(median(s[0] for s in samples[b]), median(s[1] for s in samples[b]),
                                max(s[2] for s in samples[b]), samples[b][-1][3]) for b in builds]
                    cpu, wall, peak, request = figures[0]
                    print("%-9s %7d %8.1f %8.1f %9d %9d %9d %10d" % (command, count, cpu * 1000, wall * 1000, peak,
                                                                   len(text) // 1024, len(reply) // 1024,
                                                                   len(request.encode())), end="")
                    if len(figures) > 1:
                        base_cpu, base_wall, _, base_request = figures[1]
                        print(" %8.1f %9.1f %6.2fx %5s" % (base_cpu * 1000, base_wall * 1000, base_wall / wall,
                                                          "yes" if request == base_request else "NO"))
                    else:
                        print()


if __name__ == "__main__":
    main()
