#!/usr/bin/env python3
"""Stand-in privileged helper that follows a script.

Reads "scenario.json" beside itself and logs to "helper.log" beside itself,
one JSON object a line: {"argv": [...], "pid": n, "stderr": target} at start
(target: what its standard error is connected to), {"line": text}
for every line read, {"eof": true} at the end of input.

Scenario members (all optional), each a list of actions:
  "request": list of action lists, one per request line (the last repeats)
  "stop":    list of action lists, one per "stop" (the last repeats)
  "quit":    actions on "quit"             (default: exit 0)
  "eof":     actions at the end of input   (default: exit 0)
Actions: {"write": text} (written as is and flushed), {"sleep": seconds},
{"exit": status}, {"hang": true} (sleep until killed).
"""
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
log = open(os.path.join(here, "helper.log"), "a", encoding="utf-8")


def record(event):
    log.write(json.dumps(event) + "\n")
    log.flush()


def load_scenario():
    path = os.path.join(here, "scenario.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def perform(actions):
    for action in actions:
        if "write" in action:
            sys.stdout.write(action["write"])
            sys.stdout.flush()
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            sys.exit(action["exit"])
        elif "hang" in action:
            while True:
                time.sleep(60)


def nth(lists, index, default):
    if not lists:
        return default
    return lists[min(index, len(lists) - 1)]


def main():
    scenario = load_scenario()
    record({"argv": sys.argv, "pid": os.getpid(), "stderr": os.readlink("/proc/self/fd/2")})
    requests = stops = 0
    while True:
        raw = sys.stdin.buffer.readline()
        if not raw:
            record({"eof": True})
            perform(scenario.get("eof", [{"exit": 0}]))
            return
        line = raw.decode("utf-8", "replace").rstrip("\n")
        record({"line": line})
        if line == "stop":
            perform(nth(scenario.get("stop"), stops, [{"write": "STOPPED\n"}]))
            stops += 1
        elif line == "quit":
            perform(scenario.get("quit", [{"exit": 0}]))
        else:
            perform(nth(scenario.get("request"), requests, [{"write": "READY\n"}]))
            requests += 1


main()
