#!/usr/bin/env python3
"""Benchmark, run by hand (not a test): show, dump and showconf of one
interface with 1,000, 10,000 and 100,000 peers served by the fake daemon.

    sudo PEERCTL=build-release/peerctl/peerctl python3 tests/peerctl/benchmark_listings.py [runs]

Prints, per command and size, the best wall time, peerctl's own CPU time
(user + system) and its peak resident memory over the runs, and the ratio
of each figure to the next smaller size. Needs root for a private /run."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_daemon  # noqa: E402

SIZES = (1000, 10000, 100000)
COMMANDS = {
    "show": ["show", "wg0"],
    "dump": ["show", "wg0", "dump"],
    "showconf": ["showconf", "wg0"],
}


def reply(peers):
    lines = ["private_key=" + "77" * 32, "listen_port=51820", "jc=4", "h1=5-9"]
    for n in range(peers):
        lines += [
            "public_key=%064x" % (n + 1),
            "preshared_key=%064x" % (n + 7),
            "endpoint=10.%d.%d.%d:%d" % (n >> 16 & 255, n >> 8 & 255, n & 255, 1024 + n % 60000),
            "allowed_ip=10.%d.%d.0/24" % (n >> 8 & 255, n & 255),
            "allowed_ip=fd00::%x:%x/128" % (n >> 16, n & 0xffff),
            "last_handshake_time_sec=%d" % (1700000000 + n % 5000),
            "last_handshake_time_nsec=%d" % n,
            "rx_bytes=%d" % (n * 1000),
            "tx_bytes=%d" % (n * 3000),
            "persistent_keepalive_interval=25",
        ]
    return "\n".join(lines) + "\nerrno=0\n\n"


def run_once(args):
    """Wall time, CPU time and peak memory of one peerctl run. GNU time forks
    peerctl from its own small process, so Python's pages (which a child
    forked from Python inherits in its peak) are not counted in the peak it
    reports; the CPU time comes from wait4 on GNU time, which holds
    peerctl's (microsecond resolution) plus GNU time's own fraction of a
    millisecond."""
    path = fake_daemon.peerctl_path()
    env = dict(os.environ, WG_COLOR_MODE="never")
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-o", report.name, "-f", "%M", path] + args,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("peerctl %s failed: %s" % (" ".join(args), child.stderr.read().decode()))
        child.stderr.close()
        peak = int(report.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak


def main():
    reason = fake_daemon.enter_private_run()
    if reason:
        raise SystemExit("cannot run: " + reason)
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    results = {}
    for size in SIZES:
        daemon = fake_daemon.FakeDaemon("wg0", get_reply=reply(size).encode()).start()
        try:
            for name, args in COMMANDS.items():
                samples = [run_once(args) for _ in range(runs)]
                results[name, size] = (min(s[0] for s in samples), min(s[1] for s in samples),
                                       max(s[2] for s in samples))
        finally:
            daemon.stop()
    print("%-9s %8s %10s %10s %10s %7s %7s %7s" % ("command", "peers", "wall ms", "cpu ms", "peak KiB",
                                                  "x wall", "x cpu", "x mem"))
    for name in COMMANDS:
        previous = None
        for size in SIZES:
            wall, cpu, rss = results[name, size]
            ratios = ("%7.2f %7.2f %7.2f" % (wall / previous[0], cpu / max(previous[1], 1e-6), rss / previous[2])
                      if previous else "%7s %7s %7s" % ("", "", ""))
            print("%-9s %8d %10.1f %10.1f %10d %s" % (name, size, wall * 1000, cpu * 1000, rss, ratios))
            previous = (wall, cpu, rss)


if __name__ == "__main__":
    main()
