"""Head benchmark: head_object of the module, one after the other, next to Python's http.client
sending the same HEAD requests with a new connection per request, as a script without a pool would,
from the same nginx.

    python bench/bench_head.py [--rounds N] [--count N]

Goal: at least 2.0 times http.client's requests per second.
"""

import argparse
import http.client
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import BUCKET, entry, make_client, print_ratio, run_child, summary  # noqa: E402
from nginx_server import NginxServer  # noqa: E402

SIZE = 1024
KEY = "head-object"
BLOCK = 250


def head_with_client(client, n):
    start = time.perf_counter()
    for _ in range(n):
        info = client.head_object(BUCKET, KEY)
        if info.size != SIZE:
            raise RuntimeError(f"head_object gave size {info.size}")
    return time.perf_counter() - start


def head_with_http_client(port, n):
    start = time.perf_counter()
    for _ in range(n):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("HEAD", f"/{BUCKET}/{KEY}")
        answer = conn.getresponse()
        answer.read()
        conn.close()
        if answer.status != 200 or int(answer.getheader("Content-Length")) != SIZE:
            raise RuntimeError(f"HEAD gave {answer.status}")
    return time.perf_counter() - start


def measure(args):
    count = args["count"]
    with NginxServer(workers=1) as server, tempfile.TemporaryDirectory(prefix="vek-bench-head-") as folder:
        server.write_file(BUCKET, KEY, SIZE)
        client = make_client(server.endpoint, folder)
        head_with_client(client, 200)  # warm-up
        head_with_http_client(server.port, 200)
        sdk, plain = [], []
        for r in range(args["rounds"]):
            # Turns every BLOCK requests, so that a change in the machine's load falls on both alike.
            sdk_seconds = plain_seconds = 0.0
            for first in range(0, count, BLOCK):
                n = min(BLOCK, count - first)
                sdk_seconds += head_with_client(client, n)
                plain_seconds += head_with_http_client(server.port, n)
            sdk.append(count / sdk_seconds)
            plain.append(count / plain_seconds)
            print(f"round {r + 1}: head_object {sdk[-1]:8.1f} requests/s   http.client {plain[-1]:8.1f} requests/s",
                  flush=True)
    return {"sdk": sdk, "plain": plain}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--count", type=int, default=3000)
    args = p.parse_args()
    figures = run_child(os.path.abspath(__file__), rounds=args.rounds, count=args.count)
    print(f"head_object                       requests/s: {summary(figures['sdk'])}")
    print(f"http.client, new connection each  requests/s: {summary(figures['plain'])}")
    # Figures, not a test: a missed goal is reported, not an error.
    print_ratio("head_vs_http", figures["sdk"], figures["plain"], 2.0, "head_object / http.client requests per second")
    return 0


if __name__ == "__main__":
    sys.exit(entry(measure, main))
