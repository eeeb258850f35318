#!/usr/bin/env python3
"""Start to first painted frame of the dwexvpn window, offscreen.

Usage: firstpaint.py <build>/tests/app/bench/app_firstpaint_bench [runs]
Each run starts the program as a smoke run in fresh XDG folders; the program
prints the monotonic clock at the window's first paint. Prints every run and
the median in milliseconds.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(program):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_CACHE_HOME=home + "/cache", QT_QPA_PLATFORM="offscreen")
        env.pop("WAYLAND_DISPLAY", None)
        started = time.monotonic_ns()
        done = subprocess.run([program, "--smoke-test"], env=env, capture_output=True, text=True, timeout=30)
        painted = int(done.stdout.strip().splitlines()[-1])
        return (painted - started) / 1e6


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    one_run(program)  # warm the file cache
    times = [one_run(program) for _ in range(runs)]
    print("runs (ms):", " ".join(f"{t:.1f}" for t in times))
    print(f"median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, max {max(times):.1f} ms")


if __name__ == "__main__":
    main()
