"""A client in data-loader processes: workers forked after the parent used its client.

Every case runs in a script of its own under a time-out (the script's process group is killed when
it runs over), so a hang fails the test instead of stalling the run.
"""

import json
import os
import sys
import textwrap
import zlib

import pytest

from connector_env import BUCKET, Env, run_child_process

SPAN = 67108864  # a range whose last byte lies further than this past its first is read in parts
PART = 4194304
LARGE = SPAN + 3 * 1048576 + 7  # read in parts for real: 65 MiB and a bit
SMALL_COUNT = 12
MEDIUM_COUNT = 2
WORKERS = 6
ROUNDS = 3


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def run_script(env, script, *args, timeout=240):
    """Runs the script with the client settings as arguments; its standard output. A script that
    fails or runs over its time-out fails the test, with everything it wrote."""
    argv = [sys.executable, "-c", PRELUDE + textwrap.dedent(script), env.stand_in.endpoint,
            str(env.credentials), str(env.log_path), *map(str, args)]
    code, out, err = run_child_process(argv, timeout)
    assert code == 0, f"exit {code}\nstdout:\n{out}\nstderr:\n{err[-5000:]}"
    return out


PRELUDE = textwrap.dedent("""
    import gc, json, os, random, sys, threading, time, zlib
    import multiprocessing as mp
    import _vek_client_imp as m

    BUCKET = "test-bucket"

    class Config:
        pass

    endpoint, credentials, log_path = sys.argv[1:4]
    args = sys.argv[4:]

    def config(log=None):
        c = Config()
        c.credentials_path, c.log_level, c.log_path = credentials, 1, log or log_path
        c.part_size, c.pool_threads_num, c.max_attempts = 4194304, 4, 1
        return c

    def make_client(shape=(None, None, None, None)):
        return m.VekClientImp("test", config(), endpoint, *shape)

    def crc_of(stream):
        crc, size = 0, 0
        for chunk in stream:
            crc, size = zlib.crc32(chunk, crc), size + len(chunk)
        return size, crc

    def payload(seed, n):
        return random.Random(seed).randbytes(n)

    def listed(client, prefix):
        return [i.key for page in client.list_objects(BUCKET, prefix, "", 5, 0) for i in page.object_info]
""")


def medium_size_unknown(stand_in):
    """A failed head leaves the size of the medium objects unknown: the stream reads them in parts on the pool."""
    stand_in.add_fault(method="HEAD", path="fork/data/medium-", count=-1, status=500)


def put_data_objects(stand_in, small=(SMALL_COUNT, 37000), medium_parts=2, large=True):
    """The objects the workers read: {key: [size, crc, size to give the stream or None]}. `small`: how
    many small objects and by how many bytes each is larger than the one before; `medium_parts`: the
    whole parts in each medium object; `large`: whether the large object is there too."""
    objects = {}

    def put(key, data):
        stand_in.put_raw(BUCKET, key, data)
        objects[key] = [len(data), zlib.crc32(data), None]

    count, step = small
    for i in range(count):
        put(f"fork/data/small-{i:02d}", os.urandom(1000 + step * i))
    medium_size_unknown(stand_in)
    for i in range(MEDIUM_COUNT):
        put(f"fork/data/medium-{i}", os.urandom(medium_parts * PART + 1000 * (i + 1)))
    if large:
        put("fork/data/large", os.urandom(LARGE))
    return objects


WORKERS_SCRIPT = """
    workers, rounds, objects_file = int(args[0]), int(args[1]), args[2]
    objects = json.load(open(objects_file))
    data_keys = sorted(objects)

    def read_all(client, keys, errors, who):
        for key in keys:
            size, crc, given = objects[key]
            try:
                got = crc_of(client.get_object(BUCKET, key, given, None, None))
            except Exception as e:  # noqa: BLE001 - reported to the parent
                errors.append(f"{who}: read {key}: {e!r}")
                continue
            if got != (size, crc):
                errors.append(f"{who}: read {key}: {got} instead of {(size, crc)}")

    def write_one(client, key, seed, errors, who):
        data = payload(seed, 2 * 4194304 + 12345)  # three parts
        try:
            stream = client.put_object(BUCKET, key)
            for at in range(0, len(data), 1000000):
                stream.write(data[at:at + 1000000])
            stream.close()
        except Exception as e:  # noqa: BLE001
            errors.append(f"{who}: write {key}: {e!r}")
            return None
        return [len(data), zlib.crc32(data)]

    def work(task):
        round_, worker = task
        errors, written = [], {}
        who = f"round {round_} worker {worker} pid {os.getpid()}"
        global client
        # Small and medium reads on both clients; the large one on one of them, by turns.
        light = [k for k in data_keys if not k.endswith("large")]
        read_all(client, light + (["fork/data/large"] if worker % 2 == 0 else []), errors, who + " inherited")
        key = f"fork/written/{round_}-{worker}-inherited"
        written[key] = write_one(client, key, 3 + worker, errors, who + " inherited")
        if listed(client, "fork/data/") != data_keys:
            errors.append(f"{who} inherited: listing differs")
        own = make_client((1, 0, workers, worker))
        read_all(own, light + (["fork/data/large"] if worker % 2 == 1 else []), errors, who + " own")
        key = f"fork/written/{round_}-{worker}-own"
        written[key] = write_one(own, key, 50 + worker, errors, who + " own")
        shard = listed(own, "fork/data/")
        # Dropping both clients here waits for no thread of the parent.
        del client, own
        gc.collect()
        return {"errors": errors, "written": written, "shard": shard}

    client = make_client()
    parent_errors = []
    read_all(client, data_keys, parent_errors, "parent before")
    assert listed(client, "fork/data/") == data_keys

    stop = threading.Event()

    def parent_reader():
        # The parent's pool threads, streams and connections are busy whenever a worker is forked.
        n = 0
        while not stop.is_set():
            read_all(client, [data_keys[n % len(data_keys)], "fork/data/medium-0"], parent_errors, "parent")
            n += 1

    reader = threading.Thread(target=parent_reader, daemon=True)
    reader.start()
    ctx = mp.get_context("fork")
    results, expected = [], {}
    for round_ in range(rounds):
        # One task per worker process: after its task a worker is replaced by one forked from the
        # pool's own thread, while the main thread goes on.
        pool = ctx.Pool(workers, maxtasksperchild=1)
        got = pool.map_async(work, [(round_, w) for w in range(workers)]).get(timeout=150)
        pool.close()
        pool.join()
        results += got
    stop.set()
    reader.join(60)
    assert not reader.is_alive(), "the parent's reader hangs"

    errors = parent_errors + [e for r in results for e in r["errors"]]
    for r in results:
        for key, value in r["written"].items():
            if value is None:
                continue
            size, crc = value
            got = crc_of(client.get_object(BUCKET, key, None, None, None))
            if got != (size, crc):
                errors.append(f"written {key}: {got} instead of {(size, crc)}")
    print(json.dumps({"errors": errors, "shards": [r["shard"] for r in results],
                      "written": sorted(k for r in results for k in r["written"])}))
"""


def test_forked_workers_read_write_and_list_through_inherited_and_own_clients(env, tmp_path):
    objects = put_data_objects(env.stand_in)
    objects_file = tmp_path / "objects.json"
    objects_file.write_text(json.dumps(objects))
    out = json.loads(run_script(env, WORKERS_SCRIPT, WORKERS, ROUNDS, objects_file, timeout=480))
    assert out["errors"] == []
    data_keys = sorted(objects)
    assert len(out["shards"]) == WORKERS * ROUNDS
    for round_ in range(ROUNDS):
        shards = out["shards"][round_ * WORKERS:(round_ + 1) * WORKERS]
        # Worker w of w workers gets every listed object j with j mod w == its id; the shards of
        # one round share the listing out exactly.
        assert sorted(k for s in shards for k in s) == data_keys
        # Results come in task order.
        for worker, shard in enumerate(shards):
            assert shard == [k for j, k in enumerate(data_keys) if j % WORKERS == worker]
    assert out["written"] == sorted(f"fork/written/{r}-{w}-{kind}" for r in range(ROUNDS)
                                    for w in range(WORKERS) for kind in ("inherited", "own"))
    stored = {o["key"] for o in env.stand_in.list_raw(BUCKET)}
    assert set(out["written"]) <= stored
    assert env.stand_in.uploads() == []


STREAMS_SCRIPT = """
    # Streams with work under way at the fork: parts in flight, a listing paused, parts uploading.
    objects = json.load(open(args[0]))
    client = make_client()
    reading = client.get_object(BUCKET, "fork/data/medium-0", None, None, None)
    first = next(reading)
    single = client.get_object(BUCKET, "fork/data/small-01", None, None, None)
    listing = client.list_objects(BUCKET, "fork/data/", "", 1, 0)
    first_page = next(listing)
    data = payload(9, 2 * 4194304 + 77)
    writing = client.put_object(BUCKET, "fork/written/parent")
    writing.write(data[:-10])

    def child_uses_them():
        checks = [("read in parts", lambda: next(reading), m.VekException),
                  ("single read", lambda: next(single), m.VekException),
                  ("listing", lambda: next(listing), m.VekException),
                  ("write", lambda: writing.write(b"x"), RuntimeError),
                  ("close", lambda: writing.close(), RuntimeError)]
        for name, call, kind in checks:
            try:
                call()
            except kind as e:
                if "fork" not in str(e):
                    print(f"{name}: unclear error {e!r}", file=sys.stderr, flush=True)
                    return 2
            else:
                print(f"{name}: no error", file=sys.stderr, flush=True)
                return 1
        # The inherited client opens streams of this process.
        size, crc, given = objects["fork/data/medium-1"]
        if crc_of(client.get_object(BUCKET, "fork/data/medium-1", given, None, None)) != (size, crc):
            return 3
        return 0

    def fork_and_wait(child, timeout=60):
        pid = os.fork()
        if pid == 0:
            # Ends through the interpreter's own exit, which drops what is left in this process.
            code = 100
            try:
                code = child()
            finally:
                sys.exit(code)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "timed out"

    def child_drops_them():
        global reading, single, listing, writing, client
        del reading, single, listing, writing, client
        gc.collect()
        return 0

    results = {"uses": fork_and_wait(child_uses_them),
               "drops": fork_and_wait(child_drops_them),
               "exits": fork_and_wait(lambda: 0)}

    # The parent's streams go on where they were.
    rest = b"".join(reading)
    results["parent read"] = [len(first + rest), zlib.crc32(first + rest)] == objects["fork/data/medium-0"][:2]
    results["parent single"] = zlib.crc32(next(single)) == objects["fork/data/small-01"][1]
    keys = [i.key for i in first_page.object_info] + [i.key for p in listing for i in p.object_info]
    results["parent listing"] = keys == sorted(objects)
    writing.write(data[-10:])
    writing.close()
    got = crc_of(client.get_object(BUCKET, "fork/written/parent", None, None, None))
    results["parent write"] = got == (len(data), zlib.crc32(data))
    print(json.dumps(results))
"""


def test_streams_opened_before_fork_raise_in_the_child_and_stay_the_parents(env, tmp_path):
    objects = put_data_objects(env.stand_in, small=(3, 5000), medium_parts=3, large=False)
    objects_file = tmp_path / "objects.json"
    objects_file.write_text(json.dumps(objects))
    out = json.loads(run_script(env, STREAMS_SCRIPT, objects_file, timeout=180))
    assert out == {"uses": 0, "drops": 0, "exits": 0, "parent read": True, "parent single": True,
                   "parent listing": True, "parent write": True}
    assert env.stand_in.uploads() == []


ENDED_SCRIPT = """
    client = make_client()
    parts_end = 67108864 + 2  # past the span read at once: in parts
    streams = {}
    streams["one request, ended"] = client.get_object(BUCKET, "fork/ended", None, None, None)
    b"".join(streams["one request, ended"])
    streams["one request, its chunk returned"] = client.get_object(BUCKET, "fork/ended", None, None, None)
    next(streams["one request, its chunk returned"])
    streams["in parts, ended"] = client.get_object(BUCKET, "fork/ended", None, 0, parts_end)
    b"".join(streams["in parts, ended"])
    streams["in parts, every chunk returned"] = client.get_object(BUCKET, "fork/ended", None, 0, parts_end)
    for _ in range(3):
        next(streams["in parts, every chunk returned"])
    streams["listing, ended"] = client.list_objects(BUCKET, "fork/", "", 1000, 0)
    list(streams["listing, ended"])

    def outcome(stream):
        try:
            next(stream)
            return "returned"
        except StopIteration:
            return "ended"
        except Exception as e:  # noqa: BLE001 - reported to the parent
            return "opened before fork" if "before fork()" in str(e) else repr(e)

    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, json.dumps({name: outcome(s) for name, s in streams.items()}).encode())
        os._exit(0)
    os.close(write)
    got = b""
    while chunk := os.read(read, 65536):
        got += chunk
    os.waitpid(pid, 0)
    print(got.decode())
"""


def test_streams_that_had_ended_before_fork(env):
    """A read that had ended ends in the child too; the other streams opened before the fork raise."""
    env.stand_in.put_raw(BUCKET, "fork/ended", os.urandom(2 * PART + 1000))  # three parts
    assert json.loads(run_script(env, ENDED_SCRIPT, timeout=120)) == {
        "one request, ended": "ended",
        "one request, its chunk returned": "ended",
        "in parts, ended": "ended",
        "in parts, every chunk returned": "opened before fork",
        "listing, ended": "opened before fork",
    }


DROP_SCRIPT = """
    # Clients made before the fork and never used in the child: dropped, or left to the exit.
    client = make_client()
    assert crc_of(client.get_object(BUCKET, "fork/data/medium-0", None, None, None))[0] > 0
    mode = args[0]
    pid = os.fork()
    if pid == 0:
        if mode == "drop":
            del client
            gc.collect()
        # Through the interpreter's exit, or at once as multiprocessing's workers end.
        if mode == "os._exit":
            os._exit(0)
        sys.exit(0)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print(json.dumps(os.waitstatus_to_exitcode(status)))
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        print(json.dumps("timed out"))
"""


@pytest.mark.parametrize("mode", ["drop", "exit", "os._exit"])
def test_child_drops_or_leaves_a_client_made_before_fork(env, mode):
    data = os.urandom(2 * PART + 5)
    env.stand_in.put_raw(BUCKET, "fork/data/medium-0", data)
    assert json.loads(run_script(env, DROP_SCRIPT, mode, timeout=120)) == 0
