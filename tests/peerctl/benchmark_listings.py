#!/usr/bin/env python3
"""Benchmark, run by hand (not a test): the listings of one interface with
1,000, 10,000 and 100,000 peers served by the fake daemon from memory.

    sudo PEERCTL=build-release/peerctl/peerctl [PEERCTL_BASE=other/peerctl] \
        python3 tests/peerctl/benchmark_listings.py [runs]

Prints, per command and size, the median wall time, peerctl's own CPU time
(user + system) and its peak resident memory over the runs, the ratio of
each figure to the next smaller size, and the reply's size. With
PEERCTL_BASE, the other build runs in turn with the same replies: its
median wall and CPU time, how many times faster this build is, and whether
the two printed the same bytes (the human listing is left out of that
check: its handshake ages move with the clock). Needs root for a private
/run."""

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
    "transfer": ["show", "wg0", "transfer"],
    "allowed": ["show", "wg0", "allowed-ips"],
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
        ] + (["allowed_ip=192.168.%d.%d/32" % (n >> 8 & 255, n & 255)] if n % 2 else []) + [
            "last_handshake_time_sec=%d" % (1700000000 + n % 5000),
            "last_handshake_time_nsec=%d" % n,
            "rx_bytes=%d" % (n * 1000),
            "tx_bytes=%d" % (n * 3000),
            "persistent_keepalive_interval=25",
        ]
    return "\n".join(lines) + "\nerrno=0\n\n"


def run_once(path, args):
    """Wall time, CPU time, peak memory and output of one peerctl run. GNU
    time forks peerctl from its own small process, so Python's pages (which
    a child forked from Python inherits in its peak) are not counted in the
    peak it reports; the CPU time comes from wait4 on GNU time, which holds
    peerctl's (microsecond resolution) plus GNU time's own fraction of a
    millisecond."""
    env = dict(os.environ, WG_COLOR_MODE="never")
    with tempfile.NamedTemporaryFile("r") as report, tempfile.TemporaryFile() as output:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-o", report.name, "-f", "%M", path] + args,
                                 stdout=output, stderr=subprocess.PIPE, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit("peerctl %s failed: %s" % (" ".join(args), child.stderr.read().decode()))
        child.stderr.close()
        peak = int(report.read().split()[-1])
        output.seek(0)
        printed = output.read()
    return wall, usage.ru_utime + usage.ru_stime, peak, printed


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def main():
    reason = fake_daemon.enter_private_run()
    if reason:
        raise SystemExit("cannot run: " + reason)
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    builds = [fake_daemon.peerctl_path()] + ([os.environ["PEERCTL_BASE"]] if os.environ.get("PEERCTL_BASE") else [])
    results, reply_sizes = {}, {}
    for size in SIZES:
        text = reply(size).encode()
        reply_sizes[size] = len(text)
        daemon = fake_daemon.FakeDaemon("wg0", get_reply=text).start()
        try:
            for name, args in COMMANDS.items():
                samples = {build: [] for build in builds}
                for _ in range(runs):
                    for build in builds:  # in turn, so both see the same load
                        samples[build].append(run_once(build, args))
                results[name, size] = [(median(s[0] for s in samples[b]), median(s[1] for s in samples[b]),
                                        max(s[2] for s in samples[b]), samples[b][-1][3]) for b in builds]
        finally:
            daemon.stop()
    print("%-9s %7s %8s %8s %9s %9s %6s %6s %6s" % ("command", "peers", "wall ms", "cpu ms", "peak KiB", "reply KiB",
                                                     "x wall", "x cpu", "x mem"), end="")
    print(" %9s %8s %7s %7s %5s" % ("base wall", "base cpu", "faster", "cpu", "same") if len(builds) > 1 else "")
    for name in COMMANDS:
        previous = None
        for size in SIZES:
            (wall, cpu, rss, printed), *base = results[name, size]
            ratios = ("%6.2f %6.2f %6.2f" % (wall / previous[0], cpu / max(previous[1], 1e-6), rss / previous[2])
                      if previous else "%6s %6s %6s" % ("", "", ""))
            print("%-9s %7d %8.1f %8.1f %9d %9d %s" % (name, size, wall * 1000, cpu * 1000, rss,
                                                      reply_sizes[size] // 1024, ratios), end="")
            if base:
                base_wall, base_cpu, _, base_printed = base[0]
                same = "-" if name == "show" else ("yes" if printed == base_printed else "NO")
                print(" %9.1f %8.1f %6.2fx %6.2fx %5s" % (base_wall * 1000, base_cpu * 1000, base_wall / wall,
                                                         base_cpu / max(cpu, 1e-6), same))
            else:
                print()
            previous = (wall, cpu, rss)


if __name__ == "__main__":
    main()
