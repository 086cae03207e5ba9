"""Streams and clients dropped while the service holds their requests, and items lost to an exception
raised after a stream handed them over."""

import functools
import itertools
import os
import signal
import sys
import threading
import time

import pytest

import _vek_client_imp as m
from connector_env import BUCKET, Env, request_held, run_child_process, wait_for

PART = 4096
SPAN = 67108864  # a range end past this span from its start is read in parts
HOLD_MS = 10000
# Well inside the hold: a cancelled transfer unwinds at libcurl's next wake, about a second at most.
DROP_BOUND = 5.0


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def payload(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


class Counter:
    """Counts on a thread of its own while it runs: it advances only while the others let go of the
    interpreter lock."""

    def __init__(self):
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.count += 1

    def stop(self):
        self.running = False
        self.thread.join(10)


def timed_drop(drop):
    """(seconds the drop took, whether another thread ran meanwhile)."""
    counter = Counter()
    time.sleep(0.05)
    before = counter.count
    began = time.monotonic()
    drop()
    took = time.monotonic() - began
    ran = counter.count > before
    counter.stop()
    return took, ran


def held_object(stand_in, size=100 * PART):
    """An object whose parts are all held by the service but the first."""
    stand_in.put_raw(BUCKET, "obj", payload(size))
    stand_in.add_fault(method="GET", path="/obj$", range=r"^bytes=(?!0-)", gate="held", gate_timeout_ms=HOLD_MS,
                       count=-1)


def read_stream(client, size=100 * PART):
    return client.get_object(BUCKET, "obj", size, 0, SPAN + 2)


def listing_held_after_the_first_page(stand_in, client):
    for key in ("k0", "k1", "k2"):
        stand_in.put_raw(BUCKET, key, b"x")
    stand_in.add_fault(method="GET", path="^/test-bucket$", query="marker=", gate="held",
                       gate_timeout_ms=HOLD_MS, count=-1)
    stream = client.list_objects(BUCKET, "", "", 1, 0)
    assert [o.key for o in next(stream).object_info] == ["k0"]
    return stream


# (case, what is dropped while the service holds a request it made)
DROPS = ["read in parts", "listing", "client with a live read stream"]


@pytest.mark.parametrize("case", DROPS)
def test_drop_while_the_service_holds_requests_returns_promptly(env, case):
    s = env.stand_in
    client = env.client(part_size=PART, pool_threads_num=4, max_attempts=2)
    if case == "listing":
        held, kept = [listing_held_after_the_first_page(s, client)], client
    else:
        held_object(s)
        stream = read_stream(client)
        assert next(stream) == payload(PART)
        held, kept = ([stream], client) if case == "read in parts" else ([client], stream)
        del stream
    del client
    assert wait_for(lambda: request_held(s), 20)
    took, ran = timed_drop(held.clear)
    sent = len(s.requests())
    s.open_gate("held")
    time.sleep(0.3)
    if case != "client with a live read stream":
        assert len(s.requests()) == sent, "a request went out after the drop"
    del kept
    assert took < DROP_BOUND, f"the drop took {took:.1f} s"
    # A drop that waits at all waits without the lock.
    assert ran or took < 0.01, took



def test_drops_stay_prompt_while_the_pool_is_busy(env):
    """The one pool thread serves a held part of a live read, so the parts that the reads opened
    meanwhile queue up behind it. Each drop takes its parts off the queue: otherwise 64 such reads
    filled it, and every later read waited for room in it until its drop, 5 s each."""
    s = env.stand_in
    client = env.client(part_size=PART, pool_threads_num=1)
    s.put_raw(BUCKET, "live", payload(4 * PART))
    s.add_fault(method="GET", path="/live$", range=f"^bytes={PART}-", gate="held", gate_timeout_ms=60000)
    live = client.get_object(BUCKET, "live", 4 * PART, 0, SPAN + 2)
    assert next(live) == payload(PART)
    assert wait_for(lambda: request_held(s), 20)
    s.put_raw(BUCKET, "obj", payload(100 * PART))
    slowest = 0.0
    for _ in range(90):
        stream = read_stream(client)
        time.sleep(0.002)  # its prefetch thread hands its parts over meanwhile
        began = time.monotonic()
        del stream
        slowest = max(slowest, time.monotonic() - began)
    s.open_gate("held")
    assert b"".join(live) == payload(4 * PART)[PART:]
    assert b"".join(read_stream(client)) == payload(100 * PART)
    assert slowest < 2.0, f"a drop took {slowest:.1f} s"


def test_read_stream_outlives_its_client(env):
    s = env.stand_in
    client = env.client(part_size=PART, pool_threads_num=4)
    held_object(s)
    stream = read_stream(client)
    assert next(stream) == payload(PART)
    assert wait_for(lambda: request_held(s), 20)
    del client
    s.open_gate("held")
    # The parts already handed over still come; with the pool closed the read then fails.
    with pytest.raises(m.VekException, match="enqueue download_part task failed"):
        for _ in stream:
            pass
    with pytest.raises(m.VekException, match="enqueue download_part task failed"):
        next(stream)


def upload_records(stand_in, key):
    return [r for r in stand_in.requests() if r["key"] == key and "uploadId" in r["query"]]


@pytest.mark.parametrize("ending", ["close", "drop"])
def test_failed_part_stops_the_parts_behind_it(env, ending):
    """Once a part failed nothing more is sent for the upload: parts queued behind it are dropped and
    the abort follows every part that went out."""
    s = env.stand_in
    s.add_fault(method="PUT", query=r"partNumber=1(&|$)", status=400, delay_ms=500)
    s.add_fault(method="PUT", query=r"partNumber=([2-9]|1[0-9])(&|$)", delay_ms=200, count=-1)
    client = env.client(part_size=PART, pool_threads_num=1)
    stream = client.put_object(BUCKET, "out")
    for _ in range(8):
        stream.write(payload(PART + 1))
    if ending == "close":
        with pytest.raises(RuntimeError, match="part_num:1 status:400"):
            stream.close()
    else:
        held = [stream]
        del stream
        took, _ = timed_drop(held.clear)
        assert took < DROP_BOUND, f"the drop took {took:.1f} s"
    assert wait_for(lambda: all(r["status"] is not None for r in s.requests()), 20)
    records = upload_records(s, "out")
    aborts = [r["seq"] for r in records if r["method"] == "DELETE"]
    parts = [r for r in records if r["method"] == "PUT"]
    assert len(aborts) == 1
    assert all(p["seq"] < aborts[0] for p in parts), [(p["query"], p["seq"]) for p in parts]
    # The one pool thread was sending part 1; the parts queued behind it were never sent.
    assert [p["query"]["partNumber"] for p in parts] == ["1"]
    assert not [r for r in records if r["method"] == "POST"]
    assert s.uploads() == []
    assert s.get_raw(BUCKET, "out") is None


def failed_part(stream):
    stream.write(payload(PART + 1))


def interrupted_write(stream):
    # One part is held and two are queued: the next write waits for room until the handler raises.
    for _ in range(3):
        stream.write(payload(PART + 1))
    previous = raise_after(0.3, 0)
    try:
        with pytest.raises(LookupError):
            stream.write(payload(PART + 1))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# (case, the fault on the parts, what leaves the stream to be aborted)
ABANDONED = [
    ("failed part", dict(status=400, count=-1), failed_part),
    ("interrupted write", dict(gate="parts", gate_timeout_ms=30000, count=-1), interrupted_write),
]


@pytest.mark.parametrize("fault,abandon", [c[1:] for c in ABANDONED], ids=[c[0] for c in ABANDONED])
def test_drop_gives_up_an_abort_the_service_holds(env, fault, abandon):
    """Nobody can interrupt a drop: the abort gets about a second, then the upload is left open and
    logged, so that it can be aborted later."""
    s = env.stand_in
    s.add_fault(method="PUT", query="partNumber", **fault)
    s.add_fault(method="DELETE", query="uploadId", gate="held", gate_timeout_ms=30000)
    client = env.client(part_size=PART, pool_threads_num=1)
    stream = client.put_object(BUCKET, "out")
    abandon(stream)
    held = [stream]
    del stream
    took, ran = timed_drop(held.clear)
    assert took < DROP_BOUND, f"the drop took {took:.1f} s"
    assert ran
    assert [r["status"] for r in upload_records(s, "out") if r["method"] == "DELETE"] == [None]
    [upload] = s.uploads()
    warning = f"abort_multipart_upload failed, key:out upload_id:{upload['uploadId']} ret:1011"
    assert [t for level, t in env.log_lines() if level == "WARN" and t.endswith(warning)], env.log_text()[-3000:]
    s.open_gate("parts")
    s.open_gate("held")
    assert wait_for(lambda: all(r["status"] is not None for r in s.requests()), 20)
    assert not [r for r in upload_records(s, "out") if r["method"] == "POST"]
    assert s.get_raw(BUCKET, "out") is None


# An exception raised after a stream handed an item over.

def raise_after(seconds, busy):
    """Arms SIGALRM: its handler works `busy` seconds, so the awaited item arrives meanwhile, then
    raises LookupError."""

    def handler(signum, frame):
        time.sleep(busy)
        raise LookupError("from the handler")

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    return previous


def read_four_parts(env, second_late=True):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", payload(4 * PART))
    if second_late:
        s.add_fault(method="GET", path="/obj$", range=f"^bytes={PART}-", delay_ms=600)
    env.kept_client = env.client(part_size=PART)
    return env.kept_client.get_object(BUCKET, "obj", 4 * PART, 0, SPAN + 2)


def list_four_pages(env, second_late=True):
    s = env.stand_in
    for key in ("k0", "k1", "k2", "k3"):
        s.put_raw(BUCKET, key, b"x")
    if second_late:
        s.add_fault(method="GET", path="^/test-bucket$", query="marker=k0", delay_ms=600)
    env.kept_client = env.client()
    return env.kept_client.list_objects(BUCKET, "", "", 1, 0)


# (case, the stream, the text every later next raises)
LOST_ITEMS = [
    ("read", read_four_parts, "The read was interrupted"),
    ("listing", list_four_pages, "The listing was interrupted"),
]


@pytest.mark.parametrize("make,text", [c[1:] for c in LOST_ITEMS], ids=[c[0] for c in LOST_ITEMS])
def test_item_lost_to_a_raising_signal_handler_fails_the_stream(env, make, text):
    stream = make(env)
    assert next(stream)
    # The handler runs at the wait's first look, well before the item comes, and raises well after.
    previous = raise_after(0.05, 1.2)
    try:
        with pytest.raises(LookupError):
            next(stream)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    if isinstance(stream, m.GetObjectStream):
        # The second chunk never reached the caller: a read resumed from tell() must get it again.
        assert stream.tell() == PART
        rest = env.kept_client.get_object(BUCKET, "obj", 4 * PART, stream.tell(), SPAN + 2)
        assert b"".join(rest) == payload(4 * PART)[PART:]
    # Going on would skip the item the handler's exception took with it.
    for _ in range(2):
        with pytest.raises(m.VekException, match=text):
            next(stream)


def call_with_a_signal_pending(call):
    """Calls call() from C code, with nothing of the interpreter's loop in between, once SIGALRM has
    come; its handler raises LookupError. The signal goes to a thread of its own, which has taken it
    once pthread_kill returns, so no wait of this thread sees it first."""
    go_read, go_write = os.pipe()
    sent_read, sent_write = os.pipe()

    def send():
        os.read(go_read, 1)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
        signal.pthread_kill(threading.get_ident(), signal.SIGALRM)
        os.write(sent_write, b"x")

    def handler(signum, frame):
        raise LookupError("from the handler")

    previous = signal.signal(signal.SIGALRM, handler)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
    sender = threading.Thread(target=send)
    try:
        sender.start()
        # From here to call() only C code runs on this thread: it lets the sender go, waits for the
        # signal to have come, then calls.
        list(itertools.chain(map(os.write, [go_write], [b"x"]), map(os.read, [sent_read], [1]),
                             itertools.starmap(call, [()])))
    finally:
        sender.join()
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGALRM})
        signal.signal(signal.SIGALRM, previous)
        for fd in (go_read, go_write, sent_read, sent_write):
            os.close(fd)


def ready_read(env):
    stream = read_four_parts(env, second_late=False)
    assert next(stream) == payload(PART)
    return stream, stream.__next__


def ready_listing(env):
    stream = list_four_pages(env, second_late=False)
    assert next(stream)
    return stream, stream.__next__


def write_stream(env):
    env.kept_client = env.client(part_size=PART)
    return env.kept_client.put_object(BUCKET, "obj")


def buffered_write(env):
    stream = write_stream(env)
    return stream, functools.partial(stream.write, b"w" * 100)


def empty_close(env):
    stream = write_stream(env)
    return stream, stream.close


# (case, the stream and its call that returns at once, the stream's next call, what that raises)
PENDING = [
    ("read", ready_read, next, r"^The read was interrupted"),
    ("listing", ready_listing, next, r"^The listing was interrupted"),
    ("write", buffered_write, lambda s: s.write(b"x"), r"^PutObjectStream was interrupted"),
    ("close", empty_close, lambda s: s.close(), r"^PutObjectStream was interrupted"),
]


@pytest.mark.parametrize("make,after,text", [c[1:] for c in PENDING], ids=[c[0] for c in PENDING])
def test_signal_pending_as_a_call_begins_is_raised_there(env, make, after, text):
    """A C function that drains a stream never lets the interpreter run handlers between its calls:
    the next call runs them as it begins, takes nothing, and counts the stream as interrupted."""
    stream, call = make(env)
    time.sleep(0.3)  # the next part or page is in
    with pytest.raises(LookupError):
        call_with_a_signal_pending(call)
    if isinstance(stream, m.GetObjectStream):
        assert stream.tell() == PART
    with pytest.raises((m.VekException, RuntimeError), match=text):
        after(stream)
    if isinstance(stream, m.PutObjectStream):
        assert env.stand_in.get_raw(BUCKET, "obj") is None


@pytest.mark.parametrize("ending", ["close", "drop"])
def test_close_with_a_signal_pending_leaves_the_abort_to_the_next_close_or_drop(env, ending):
    """The handler's exception fails the close before it sends anything, the abort included; the upload
    is still aborted, by the next close or the drop."""
    s = env.stand_in
    stream = write_stream(env)
    for _ in range(3):
        stream.write(payload(PART + 1))
    assert wait_for(lambda: len(s.requests()) == 4 and all(r["status"] == 200 for r in s.requests()))
    with pytest.raises(LookupError):
        call_with_a_signal_pending(stream.close)
    assert len(s.requests()) == 4
    [upload] = s.uploads()
    assert upload["parts"] == [1, 2, 3]
    if ending == "close":
        with pytest.raises(RuntimeError, match="^PutObjectStream was interrupted; the upload was abandoned$"):
            stream.close()
    else:
        del stream
    aborts = [r for r in upload_records(s, "obj") if r["method"] == "DELETE"]
    assert [(r["query"]["uploadId"], r["status"]) for r in aborts] == [(upload["uploadId"], 204)]
    assert s.uploads() == []
    assert s.get_raw(BUCKET, "obj") is None


def stored_write(env):
    stream = write_stream(env)
    stream.write(b"w" * 100)
    stream.close()
    return stream, stream.close


def ended_read(env):
    stream = read_four_parts(env, second_late=False)
    assert b"".join(stream) == payload(4 * PART)
    return stream, stream.__next__


def ended_listing(env):
    stream = list_four_pages(env, second_late=False)
    assert len(list(stream)) == 4
    return stream, stream.__next__


def still_stored(env, stream):
    assert stream.close() is None
    with pytest.raises(RuntimeError, match="^write on a closed PutObjectStream$"):
        stream.write(b"x")
    assert env.stand_in.get_raw(BUCKET, "obj") == b"w" * 100


def still_ended(env, stream):
    with pytest.raises(StopIteration):
        next(stream)
    if isinstance(stream, m.GetObjectStream):
        assert stream.tell() == 4 * PART


# (case, a finished stream and a call on it, what the stream must still do)
FINISHED = [
    ("stored write", stored_write, still_stored),
    ("ended read", ended_read, still_ended),
    ("ended listing", ended_listing, still_ended),
]


@pytest.mark.parametrize("make,check", [c[1:] for c in FINISHED], ids=[c[0] for c in FINISHED])
def test_signal_pending_at_a_finished_stream_leaves_it_finished(env, make, check):
    """The handler's exception fails the call, but a stream with nothing left to do was not
    interrupted: a stored object stays stored and an ended stream stays ended."""
    stream, call = make(env)
    with pytest.raises(LookupError):
        call_with_a_signal_pending(call)
    check(env, stream)


INTERRUPTED_READS = """
import signal, sys
import _vek_client_imp as m

ENDPOINT, CREDENTIALS, LOG_PATH, ROUNDS, PART, SPAN = sys.argv[1:7]
PART, SPAN = int(PART), int(SPAN)


class Config:
    credentials_path = CREDENTIALS
    log_level = 0
    log_path = LOG_PATH
    part_size = PART
    pool_threads_num = 16
    max_attempts = 1


def handler(signum, frame):
    raise LookupError("from the handler")


signal.signal(signal.SIGALRM, handler)
c = m.VekClientImp("test", Config(), ENDPOINT, None, None, None, None)
for _ in range(int(ROUNDS)):
    stream = c.get_object("test-bucket", "obj", 60 * PART, 0, SPAN + 2)
    next(stream)
    # The handler raises at the wait's first look, 100 ms in, while the second part is held 150 ms.
    signal.setitimer(signal.ITIMER_REAL, 0.01)
    try:
        next(stream)
    except LookupError:
        pass
    del stream
print("done", flush=True)
"""


def test_reads_interrupted_while_their_parts_pour_in_never_hang(env):
    """The handler raises while the second part is held and the later parts fill the read-ahead, so
    the prefetch thread is busy with the stream's locks as the interrupted next stops the fetching.
    A lock taken against the stream's order hung one round in about thirty."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", payload(60 * PART))
    s.add_fault(method="GET", path="/obj$", range=f"^bytes={PART}-", delay_ms=150, count=-1)
    argv = [sys.executable, "-c", INTERRUPTED_READS, s.endpoint, str(env.credentials), str(env.log_path),
            "200", str(PART), str(SPAN)]
    code, out, err = run_child_process(argv, timeout=180)
    assert (code, out) == (0, "done\n"), err[-3000:]
