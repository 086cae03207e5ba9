"""A tour of _vek_client_imp: write, list with sharding, read back, head, rename and delete.

    python examples/example.py                  # starts the local stand-in service on a free port
    python examples/example.py --endpoint http://host:port --bucket NAME \
        [--access-key AK --secret-key SK]       # or VEK_ENDPOINT, VEK_BUCKET,
                                                # KRO_ACCESS_KEY_ID, KRO_SECRET_ACCESS_KEY

Everything the client writes locally (credentials file, log) lives in a temporary folder, and
the objects go under a fresh prefix that is removed at the end. Exits 1 when a check fails.
"""

import argparse
import os
import random
import sys
import tempfile
import time
import uuid

import _vek_client_imp as vek

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "service"))

MIB = 1 << 20
PART_SIZE = 1 * MIB  # small, so that the larger objects go up as multipart uploads
SIZES = [1, 4096, 100_000, PART_SIZE - 1, PART_SIZE, PART_SIZE + 1, 3 * MIB + 12345, 9 * MIB]
WRITE_CHUNK = 256 * 1024
PAGE_SIZE = 4  # keys per listing page, so the listing takes several pages
RANKS, WORKERS = 2, 2

failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what)
    if not ok:
        failures.append(what)


class Config:
    """The configuration object: the six attributes the client reads."""

    def __init__(self, folder):
        self.credentials_path = os.path.join(folder, "credentials")
        self.log_level = 2  # WARN
        self.log_path = os.path.join(folder, "log", "sdk.log")
        self.part_size = PART_SIZE
        self.pool_threads_num = 4
        self.max_attempts = 3


def rate(nbytes, seconds):
    return f"{nbytes / MIB / max(seconds, 1e-9):.1f} MiB/s"


def write_objects(client, bucket, objects):
    start = time.perf_counter()
    for key, data in objects.items():
        stream = client.put_object(bucket, key)
        for offset in range(0, len(data), WRITE_CHUNK):
            stream.write(data[offset:offset + WRITE_CHUNK])
        stream.close()
    return time.perf_counter() - start


def list_shards(config, endpoint, bucket, prefix):
    """Lists the prefix once per (rank, worker): each listing needs a client with that place."""
    shards = {}
    for rank in range(RANKS):
        for worker in range(WORKERS):
            client = vek.VekClientImp("example", config, endpoint, RANKS, rank, WORKERS, worker)
            keys, pages = [], 0
            for page in client.list_objects(bucket, prefix, "", PAGE_SIZE, 0):
                pages += 1
                keys += [info.key for info in page.object_info]
            shards[(rank, worker)] = keys
            print(f"  rank {rank} worker {worker}: {len(keys)} keys over {pages} pages")
    return shards


def read_objects(client, bucket, objects):
    start = time.perf_counter()
    for key, data in objects.items():
        stream = client.get_object(bucket, key, len(data), None, None)
        got = b"".join(stream)
        check(got == data and stream.tell() == len(data), f"read {key} ({len(data)} bytes)")
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--endpoint", default=os.environ.get("VEK_ENDPOINT"))
    p.add_argument("--bucket", default=os.environ.get("VEK_BUCKET", "test-bucket"))
    p.add_argument("--access-key", default=os.environ.get("KRO_ACCESS_KEY_ID"))
    p.add_argument("--secret-key", default=os.environ.get("KRO_SECRET_ACCESS_KEY"))
    args = p.parse_args()

    stand_in = None
    if args.endpoint is None:
        from stand_in_client import StandIn
        stand_in = StandIn(buckets=[args.bucket]).start()
        args.endpoint, args.access_key, args.secret_key = stand_in.endpoint, stand_in.access_key, stand_in.secret_key
        print(f"stand-in service on {args.endpoint}")
    if not (args.access_key and args.secret_key):
        p.error("an endpoint needs --access-key and --secret-key (or KRO_ACCESS_KEY_ID, KRO_SECRET_ACCESS_KEY)")

    try:
        with tempfile.TemporaryDirectory(prefix="vek-example-") as folder:
            with open(os.path.join(folder, "credentials"), "w") as f:
                f.write(f"[Defaults]\nAk = {args.access_key}\nSk = {args.secret_key}\n")
            os.chmod(os.path.join(folder, "credentials"), 0o600)
            try:
                run(Config(folder), args.endpoint, args.bucket, stand_in)
            except (RuntimeError, vek.VekException) as e:
                check(False, f"{type(e).__name__}: {e}")
                show_log(os.path.join(folder, "log"))
    finally:
        if stand_in is not None:
            stand_in.stop()
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


def run(config, endpoint, bucket, stand_in):
    client = vek.VekClientImp("example", config, endpoint, None, None, None, None)
    prefix = f"example-{uuid.uuid4().hex[:8]}/"
    rng = random.Random(7)
    objects = {f"{prefix}object-{i:02d}": rng.randbytes(size) for i, size in enumerate(SIZES)}
    total = sum(len(d) for d in objects.values())

    print(f"writing {len(objects)} objects ({total} bytes, part size {PART_SIZE}) under {prefix}")
    write_seconds = write_objects(client, bucket, objects)
    if stand_in is not None:
        parts = [r for r in stand_in.requests() if "partNumber" in r["query"]]
        big = sum(1 for d in objects.values() if len(d) > PART_SIZE)
        check(len({r["key"] for r in parts}) == big,
              f"{big} objects above the part size went up as multipart uploads ({len(parts)} parts)")

    print(f"listing {PAGE_SIZE} keys a page, sharded over {RANKS} ranks x {WORKERS} workers")
    shards = list_shards(config, endpoint, bucket, prefix)
    listed = [k for keys in shards.values() for k in keys]
    check(sorted(listed) == sorted(objects), "the shards partition the keys (each key in exactly one shard)")

    print("reading every object back")
    read_seconds = read_objects(client, bucket, objects)
    some_key = f"{prefix}object-{SIZES.index(3 * MIB + 12345):02d}"
    part = b"".join(client.get_object(bucket, some_key, None, 1000, 1999))
    check(part == objects[some_key][1000:2000], "ranged read of bytes 1000-1999 (size learnt by a head)")

    print("head, rename and delete")
    info = client.head_object(bucket, some_key)
    check(info.key == some_key and info.size == len(objects[some_key]), f"head gives size {info.size}")
    renamed = some_key + ".renamed"
    client.rename_object(bucket, some_key, renamed)
    check(client.head_object(bucket, renamed).size == info.size, "renamed object has the same size")
    check(missing(client, bucket, some_key), "old name is gone after the rename")
    client.delete_object(bucket, renamed)
    check(missing(client, bucket, renamed), "deleted object is gone")

    for key in objects:
        if key != some_key:
            client.delete_object(bucket, key)
    remaining = sum(len(page.object_info) for page in client.list_objects(bucket, prefix, "", 1000, 0))
    check(remaining == 0, "clean-up left no object under the prefix")

    print("summary")
    print(f"  wrote {len(objects)} objects, {total / MIB:.1f} MiB in {write_seconds:.2f} s ({rate(total, write_seconds)})")
    print(f"  read  {len(objects)} objects, {total / MIB:.1f} MiB in {read_seconds:.2f} s ({rate(total, read_seconds)})")
    print(f"  listed {len(listed)} keys in {len(shards)} shards")


def show_log(folder):
    """The last lines of the client's log files, which go away with the temporary folder."""
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            lines = f.read().splitlines()[-5:]
        print(f"  last lines of {name}:", *lines, sep="\n    ")


def missing(client, bucket, key):
    try:
        client.head_object(bucket, key)
    except vek.VekException as e:
        return "not found" in str(e)
    return False


if __name__ == "__main__":
    sys.exit(main())
