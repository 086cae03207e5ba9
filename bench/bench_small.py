"""Small-object benchmark: 2000 objects of 64 KiB read one after the other through get_object with
the size given, next to Python's urllib.request fetching the same objects with a plain urlopen per
object, as a user would, from the same nginx.

    python bench/bench_small.py [--rounds N] [--count N]

Goal: at least 2.0 times urllib's objects per second, on a quiet and on a loaded machine. Measured
three times, each time against its own nginx: free, as a user runs it; free again while a few busy
processes that the benchmark starts and stops load the machine; and, for context, with nginx and both
readers pinned to one CPU (see main).
"""

import argparse
import os
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import BUCKET, BusyLoad, entry, make_client, print_ratio, run_child, summary  # noqa: E402
from nginx_server import NginxServer  # noqa: E402

SIZE = 64 * 1024
BLOCK = 100


def read_with_client(client, keys):
    start = time.perf_counter()
    for key in keys:
        n = 0
        for chunk in client.get_object(BUCKET, key, SIZE, None, None):
            n += len(chunk)
        if n != SIZE:
            raise RuntimeError(f"get_object of {key} gave {n} bytes")
    return time.perf_counter() - start


def read_with_urllib(server, keys):
    start = time.perf_counter()
    for key in keys:
        with urllib.request.urlopen(server.url(BUCKET, key)) as answer:
            n = len(answer.read())
        if n != SIZE:
            raise RuntimeError(f"urlopen of {key} gave {n} bytes")
    return time.perf_counter() - start


def measure(args):
    """Rounds of both readers against a fresh nginx; in a pinned pass everything runs on one CPU."""
    if args["cpu"] is not None:
        os.sched_setaffinity(0, {args["cpu"]})  # before nginx starts, so that it inherits the CPU
    count = args["count"]
    with NginxServer(workers=1) as server, tempfile.TemporaryDirectory(prefix="vek-bench-small-") as folder:
        keys = [f"small/{i:05d}" for i in range(count)]
        for key in keys:
            server.write_file(BUCKET, key, SIZE)
        client = make_client(server.endpoint, folder)
        read_with_client(client, keys[:100])  # warm-up: first requests, page cache
        read_with_urllib(server, keys[:100])
        sdk, plain = [], []
        for r in range(args["rounds"]):
            # Both read every object of the round; they take turns every BLOCK objects, so that a
            # change in the machine's load falls on both alike.
            sdk_seconds = plain_seconds = 0.0
            for first in range(0, count, BLOCK):
                sdk_seconds += read_with_client(client, keys[first:first + BLOCK])
                plain_seconds += read_with_urllib(server, keys[first:first + BLOCK])
            sdk.append(count / sdk_seconds)
            plain.append(count / plain_seconds)
            print(f"round {r + 1}: get_object {sdk[-1]:8.1f} objects/s   urllib {plain[-1]:8.1f} objects/s", flush=True)
    return {"sdk": sdk, "plain": plain}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--count", type=int, default=2000)
    args = p.parse_args()

    # On a virtual machine an idle CPU takes long to wake, and a sequential reader waits for several
    # wake-ups per object, so the free figures swing with the rest of the machine's load. The pinned
    # pass runs nginx and both readers on one CPU: no cross-CPU wake-ups, only each reader's own cost.
    # The loaded pass shows what a busy training host does to those wake-ups.
    passes = {}
    for name, cpu, load in (("free", None, False), ("loaded", None, True),
                            ("pinned to one CPU", max(os.sched_getaffinity(0)), False)):
        print(f"-- {name}", flush=True)
        if load:
            with BusyLoad() as busy:
                print(f"   ({busy.count} busy processes)", flush=True)
                passes[name] = run_child(os.path.abspath(__file__), cpu=cpu, rounds=args.rounds, count=args.count)
        else:
            passes[name] = run_child(os.path.abspath(__file__), cpu=cpu, rounds=args.rounds, count=args.count)

    for name, figures in passes.items():
        print(f"{name}: get_object, size given   objects/s: {summary(figures['sdk'])}")
        print(f"{name}: urllib.request.urlopen   objects/s: {summary(figures['plain'])}")
    # Figures, not a test: a missed goal is reported, not an error.
    free, loaded, pinned = passes["free"], passes["loaded"], passes["pinned to one CPU"]
    print_ratio("small_vs_urllib", free["sdk"], free["plain"], 2.0, "get_object / urllib objects per second")
    print_ratio("small_loaded", loaded["sdk"], loaded["plain"], 2.0, "the same, machine loaded")
    print_ratio("small_pinned", pinned["sdk"], pinned["plain"], 2.0, "the same, pinned to one CPU (context)")
    return 0


if __name__ == "__main__":
    sys.exit(entry(measure, main))
