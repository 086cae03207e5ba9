"""Write benchmark: 1 GiB through put_object in writes of 1 MiB (default part size and pool), next to
`curl -s -T` of a 1 GiB file to the same nginx.

    python bench/bench_write.py [--rounds N]

The stream's parts go to the multipart part location, whose body nginx reads and drops; curl is
timed twice: to that same location (the like-for-like figure the goal is measured on) and as a plain
PUT that nginx's dav module writes to a file (for context).

Goals: at least 2.0 times curl's throughput; peak resident memory of the writing process at most
(pool_threads_num + 3) parts plus 128 MiB.
"""

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (BUCKET, DEFAULT_PART_SIZE, DEFAULT_POOL_THREADS, GIB, MIB, entry, curl,  # noqa: E402
                          make_client, mib_per_s, peak_rss_bytes, print_ratio, print_result, run_child, summary)
from nginx_server import UPLOAD_ID, NginxServer, pattern_block  # noqa: E402

SIZE = GIB
WRITE = MIB


def child(args):
    """Only the write: the figures and the peak memory are this process's."""
    # A few different blocks, made before the clock starts, so the data is not one repeated page.
    blocks = [pattern_block(WRITE, seed=0x9E3779B97F4A7C15 + i) for i in range(4)]
    with tempfile.TemporaryDirectory(prefix="vek-bench-write-") as folder:
        client = make_client(args["endpoint"], folder)
        start = time.perf_counter()
        stream = client.put_object(BUCKET, "written-1g")
        for i in range(SIZE // WRITE):
            stream.write(blocks[i % len(blocks)])
        stream.close()
        seconds = time.perf_counter() - start
        del stream
        return {"seconds": seconds, "rss": peak_rss_bytes()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()

    with NginxServer() as server, tempfile.TemporaryDirectory(prefix="vek-bench-write-src-") as folder:
        source = os.path.join(folder, "source-1g")
        with open(source, "wb") as f:
            block = pattern_block(WRITE)
            for _ in range(SIZE // WRITE):
                f.write(block)
        part_url = server.url(BUCKET, f"curl-part?partNumber=1&uploadId={UPLOAD_ID}")
        file_url = server.url(BUCKET, "curl-file")
        curl("-T", source, "-o", "/dev/null", part_url)  # warm up: page cache, server
        sdk, to_part, to_file, rss = [], [], [], []
        for r in range(args.rounds):
            seconds, _, sent = curl("-T", source, "-o", "/dev/null", part_url)
            assert sent == SIZE, sent
            to_part.append(mib_per_s(SIZE, seconds))
            result = run_child(os.path.abspath(__file__), endpoint=server.endpoint)
            sdk.append(mib_per_s(SIZE, result["seconds"]))
            rss.append(result["rss"])
            seconds, _, sent = curl("-T", source, "-o", "/dev/null", file_url)
            to_file.append(mib_per_s(SIZE, seconds))
            print(f"round {r + 1}: put_object {sdk[-1]:8.1f} MiB/s   curl -T (part) {to_part[-1]:8.1f} MiB/s   "
                  f"curl -T (dav file) {to_file[-1]:8.1f} MiB/s   peak RSS {rss[-1] / MIB:6.1f} MiB", flush=True)
        os.remove(source)

    print(f"put_object, 1 MiB writes       MiB/s: {summary(sdk)}")
    print(f"curl -T to the part location   MiB/s: {summary(to_part)}")
    print(f"curl -T written by dav         MiB/s: {summary(to_file)}   (context)")
    limit = (DEFAULT_POOL_THREADS + 3) * DEFAULT_PART_SIZE + 128 * MIB
    print(f"peak RSS of the writing process: {max(rss) / MIB:.1f} MiB "
          f"(limit {limit / MIB:.0f} MiB: {DEFAULT_POOL_THREADS} + 3 parts + 128 MiB)")
    # Figures, not a test: a missed goal is reported, not an error.
    print_ratio("write_vs_curl", sdk, to_part, 2.0, "put_object / curl -T")
    print_result("write_peak_rss", max(rss) / limit, 1.0, "peak RSS / limit", higher_is_better=False)
    return 0


if __name__ == "__main__":
    sys.exit(entry(child, main))
