"""Read benchmark: a 1 GiB object through get_object (prefetch mode, default part size and pool),
consumed by a Python loop that only counts bytes, next to 16 concurrent `curl -r` processes that each
fetch one slice of the same object from the same nginx (what the machine can do in parallel), with
one plain curl beside them for context.

    python bench/bench_read.py [--rounds N]

Goals: at least 0.9 times the ranged curls' throughput; peak resident memory of the reading process
at most 24 parts plus 128 MiB.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (BUCKET, DEFAULT_PART_SIZE, GIB, MIB, entry, curl, make_client, mib_per_s,  # noqa: E402
                          peak_rss_bytes, print_ratio, print_result, round_ratio, run_child, summary)
from nginx_server import NginxServer  # noqa: E402

KEY = "large-1g"
SIZE = GIB
RANGES = 16


def child(args):
    """Only the read: the figures and the peak memory are this process's."""
    with tempfile.TemporaryDirectory(prefix="vek-bench-read-") as folder:
        client = make_client(args["endpoint"], folder)
        start = time.perf_counter()
        stream = client.get_object(BUCKET, KEY, None, None, None)
        total = 0
        for chunk in stream:
            total += len(chunk)
        seconds = time.perf_counter() - start
        del stream
        return {"bytes": total, "seconds": seconds, "rss": peak_rss_bytes()}


def curl_ranges(url):
    """Wall time of RANGES concurrent curl processes, each fetching its slice to /dev/null."""
    step = SIZE // RANGES
    start = time.perf_counter()
    procs = [subprocess.Popen(["curl", "-s", "-f", "-o", "/dev/null", "-r", f"{i * step}-{(i + 1) * step - 1}", url])
             for i in range(RANGES)]
    codes = [p.wait() for p in procs]
    seconds = time.perf_counter() - start
    if any(codes):
        raise RuntimeError(f"ranged curl failed: {codes}")
    return seconds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()

    with NginxServer() as server:
        server.write_file(BUCKET, KEY, SIZE)
        url = server.url(BUCKET, KEY)
        curl("-o", "/dev/null", url)  # warm the page cache and the server
        sdk, single, ranged, rss = [], [], [], []
        for r in range(args.rounds):
            seconds, nbytes, _ = curl("-o", "/dev/null", url)
            assert nbytes == SIZE, nbytes
            single.append(mib_per_s(SIZE, seconds))
            result = run_child(os.path.abspath(__file__), endpoint=server.endpoint)
            if result["bytes"] != SIZE:
                raise RuntimeError(f"get_object returned {result['bytes']} bytes of {SIZE}")
            sdk.append(mib_per_s(SIZE, result["seconds"]))
            rss.append(result["rss"])
            ranged.append(mib_per_s(SIZE, curl_ranges(url)))
            print(f"round {r + 1}: get_object {sdk[-1]:8.1f} MiB/s   curl {single[-1]:8.1f} MiB/s   "
                  f"{RANGES} x curl -r {ranged[-1]:8.1f} MiB/s   peak RSS {rss[-1] / MIB:6.1f} MiB", flush=True)

    print(f"get_object (Python loop)     MiB/s: {summary(sdk)}")
    print(f"curl -o /dev/null            MiB/s: {summary(single)}   (context)")
    print(f"{RANGES} concurrent curl -r       MiB/s: {summary(ranged)}")
    limit = 24 * DEFAULT_PART_SIZE + 128 * MIB
    print(f"peak RSS of the reading process: {max(rss) / MIB:.1f} MiB (limit {limit / MIB:.0f} MiB: 24 parts + 128 MiB)")
    # Figures, not a test: a missed goal is reported, not an error.
    print_ratio("read_vs_ranges", sdk, ranged, 0.9, f"get_object / {RANGES} x curl -r")
    print(f"for context: get_object / one curl, median of rounds {round_ratio(sdk, single):.2f}")
    print_result("read_peak_rss", max(rss) / limit, 1.0, "peak RSS / limit", higher_is_better=False)
    return 0


if __name__ == "__main__":
    sys.exit(entry(child, main))
