"""Signal handlers that run inside the module's calls: what they find of a stream (its tell(), its next
chunk or page, a call of its own) and what the caller then gets."""

import contextlib
import os
import signal
import struct
import threading

import pytest

import _vek_client_imp as m
from connector_env import BUCKET, Env, wait_for

PART = 4096
N = 200
SPAN = 67108864  # a range end past this span from its start is read in parts
NESTED_CALL = "PutObjectStream is already in a call on this thread"


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def numbered(n):
    """n parts, each filled with its own number, so a chunk tells where it belongs."""
    return b"".join(struct.pack(">I", i) * (PART // 4) for i in range(n))


@contextlib.contextmanager
def signals(signum, handler, first, every=None):
    """Installs `handler`; a thread sends `signum` to the process `first` seconds in (and then every
    `every` seconds) until the block ends."""
    previous = signal.signal(signum, handler)
    stop = threading.Event()

    def send():
        wait = first
        while not stop.wait(wait):
            os.kill(os.getpid(), signum)
            if every is None:
                return
            wait = every

    sender = threading.Thread(target=send)
    sender.start()
    try:
        yield
    finally:
        stop.set()
        sender.join()
        signal.signal(signum, previous)


def slow_read(env, n=N):
    """A read in n parts, each answer 15 ms late, on a pool of one thread."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", numbered(n))
    s.add_fault(method="GET", path="/obj$", delay_ms=15, count=-1)
    env.kept_client = env.client(part_size=PART, pool_threads_num=1)
    return env.kept_client.get_object(BUCKET, "obj", n * PART, 0, SPAN + 2)


def slow_listing(env, n=100):
    """A listing of n pages of one key each, each answer 15 ms late."""
    s = env.stand_in
    for i in range(n):
        s.put_raw(BUCKET, f"k{i:03d}", b"x")
    s.add_fault(method="GET", path="^/test-bucket$", delay_ms=15, count=-1)
    env.kept_client = env.client()
    return env.kept_client.list_objects(BUCKET, "", "", 1, 0)


def for_loop(stream, got):
    for item in stream:
        got.append(item)


# A C consumer never returns to the interpreter between its calls; a for loop does.
CONSUMERS = {"list.extend": lambda stream, got: got.extend(stream), "for loop": for_loop}


@pytest.mark.parametrize("consume", CONSUMERS.values(), ids=CONSUMERS.keys())
def test_checkpoint_handler_saves_the_position_of_the_bytes_received(env, consume):
    """The usual preemption hook saves tell() and exits: a read resumed from what it saved must give
    exactly the rest, whichever call the signal lands in."""
    data = numbered(N)
    for delay in (0.3, 0.45, 0.6):
        stream = slow_read(env)
        saved = []

        def checkpoint(signum, frame):
            saved.append(stream.tell())
            raise SystemExit(0)

        got = []
        with signals(signal.SIGTERM, checkpoint, delay):
            with pytest.raises(SystemExit):
                consume(stream, got)
        received = sum(map(len, got))
        assert 0 < received < len(data)
        assert saved == [received] and stream.tell() == received
        rest = b"".join(env.kept_client.get_object(BUCKET, "obj", len(data), saved[0], None))
        assert b"".join(got) + rest == data
        env.stand_in.reset()


@pytest.mark.parametrize("consume", CONSUMERS.values(), ids=CONSUMERS.keys())
@pytest.mark.parametrize("make", [slow_read, slow_listing], ids=["read", "listing"])
def test_handler_taking_the_next_item_never_overtakes_the_loop(env, make, consume):
    """A handler that takes the stream's next item gets the one after the loop's last: taken together,
    every item comes once, in order."""
    stream = make(env)
    got = []
    taken_by_handler = []
    busy = []

    def take(signum, frame):
        # Handlers nest: one running between this one's next and its append would take the item
        # after it and append it first.
        if busy:
            return
        busy.append(1)
        item = next(stream, None)
        if item is not None:
            got.append(item)
            taken_by_handler.append(item)
        busy.clear()

    with signals(signal.SIGUSR1, take, 0.1, every=0.025):
        consume(stream, got)
    assert len(taken_by_handler) >= 3
    if isinstance(stream, m.GetObjectStream):
        assert b"".join(got) == numbered(N)
    else:
        assert [info.key for page in got for info in page.object_info] == [f"k{i:03d}" for i in range(100)]


def read_in_one_request(env):
    """A read in one request, its answer 600 ms late."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * 1000)
    s.add_fault(method="GET", path="/obj$", delay_ms=600)
    return env.client().get_object(BUCKET, "obj", 1000, None, None)


def test_handler_call_inside_a_one_request_read_is_refused(env):
    """Inside the one request, a handler's next cannot have the chunk and must not be told the read
    ended: it is refused, and the read goes on."""
    stream = read_in_one_request(env)
    refused = []

    def call_next(signum, frame):
        with pytest.raises(RuntimeError) as info:
            next(stream)
        refused.append(str(info.value))

    with signals(signal.SIGUSR1, call_next, 0.2):
        chunks = list(stream)
    assert refused == ["GetObjectStream is already in a call"]
    assert chunks == [b"o" * 1000] and stream.tell() == 1000


def raise_stop_iteration(signum, frame):
    raise StopIteration


# (case, the stream, the C function that drains it, the text of the stream's later next)
DRAINS = [
    ("b''.join over parts", slow_read, b"".join, "The read was interrupted"),
    ("list of one request", read_in_one_request, list, "The read was interrupted"),
    ("list of pages", slow_listing, list, "The listing was interrupted"),
]


@pytest.mark.parametrize("make,drain,text", [d[1:] for d in DRAINS], ids=[d[0] for d in DRAINS])
def test_handler_raising_stop_iteration_never_ends_a_drain_short(env, make, drain, text):
    """list(), join and for loops read a StopIteration out of __next__ as the end: a handler's must
    not pass for it."""
    stream = make(env)
    with signals(signal.SIGALRM, raise_stop_iteration, 0.3):
        with pytest.raises(RuntimeError, match="^a signal handler raised StopIteration$") as info:
            drain(stream)
    assert isinstance(info.value.__cause__, StopIteration)
    with pytest.raises(m.VekException, match=text):
        next(stream)


# (case, the fault that holds the close's request 2 s, the writes before the close)
HELD_CLOSES = [
    ("single put", dict(method="PUT", path="/w/main$", delay_ms=2000), [b"s" * 100]),
    ("multipart", dict(method="PUT", query="partNumber", delay_ms=2000, count=-1), [b"m" * 5000] * 3),
]


@pytest.mark.parametrize("handler_raises", [False, True], ids=["handler logs", "handler raises"])
@pytest.mark.parametrize("fault,writes", [c[1:] for c in HELD_CLOSES], ids=[c[0] for c in HELD_CLOSES])
def test_close_refused_inside_a_handler_changes_nothing(env, fault, writes, handler_raises):
    """A handler that closes the stream whose close it interrupts is refused; the outer close goes on
    to its own outcome: the object stored, or the handler's exception with nothing completed."""
    s = env.stand_in
    s.add_fault(**fault)
    client = env.client(part_size=PART)
    stream = client.put_object(BUCKET, "w/main")
    for data in writes:
        stream.write(data)
    refused = []

    def close_too(signum, frame):
        try:
            stream.close()
        except RuntimeError as e:
            refused.append(str(e))
            if handler_raises:
                raise LookupError("from the handler") from e

    with signals(signal.SIGUSR1, close_too, 0.5):
        if handler_raises:
            with pytest.raises(LookupError):
                stream.close()
        else:
            stream.close()
    assert refused == [NESTED_CALL]
    if handler_raises:
        with pytest.raises(RuntimeError, match="^PutObjectStream was interrupted; the upload was abandoned$"):
            stream.close()
        if len(writes) > 1:
            assert s.get_raw(BUCKET, "w/main") is None
    else:
        assert s.get_raw(BUCKET, "w/main") == b"".join(writes)
        assert stream.close() is None
        with pytest.raises(RuntimeError, match="^write on a closed PutObjectStream$"):
            stream.write(b"x")
    del stream
    assert wait_for(lambda: all(r["status"] is not None for r in s.requests()), 20)
    assert s.uploads() == []
