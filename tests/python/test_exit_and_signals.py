"""Interpreter exit and Ctrl-C while calls block in the module; each case runs in its own process."""

import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from connector_env import BUCKET, Env, request_held, wait_for

CHILD_TIMEOUT = 60

# Everything a child needs to build a client; the call under test comes after it.
PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    import _vek_client_imp as m

    ENDPOINT, CREDENTIALS, LOG_PATH, CASE = sys.argv[1:5]
    B = "test-bucket"
    PART = 4096
    SPAN = 67108864  # a range end past this span from its start is read in parts

    class Config:
        credentials_path = CREDENTIALS
        log_level = 0
        log_path = LOG_PATH
        part_size = PART
        pool_threads_num = 1
        max_attempts = int(os.environ.get("VEK_TEST_ATTEMPTS", "1"))

    c = m.VekClientImp("test", Config(), ENDPOINT, None, None, None, None)

    def writes(stream):
        while True:
            stream.write(b"w" * 5000)

    def closes():
        s = c.put_object(B, "put")
        s.write(b"small")
        s.close()

    # One stream for every thread that calls writes(SHARED): their calls take turns.
    SHARED = c.put_object(B, "shared")
    # Threads that write to a case's stream; each holds the stream until it ends.
    HOLDERS = []

    def stream_with_a_waiting_write():
        # One part is held and two are queued, so the write of another thread waits for room in its
        # turn: a write of this thread then waits for the turn.
        s = c.put_object(B, "multi")
        for _ in range(3):
            s.write(b"w" * 5000)
        holder = threading.Thread(target=s.write, args=(b"h" * 5000,), daemon=True)
        HOLDERS.append(holder)
        holder.start()
        time.sleep(0.3)
        return s

    # Reads that hold the pool, kept until the process ends.
    READS = []

    def stream_behind_a_full_pool():
        # The pool's one thread is held by a read's part and its queue (1024 tasks) is filled by the
        # parts the reads fetch ahead (16 each, the rest waiting on their prefetch threads): the first
        # part of a write then waits for room there.
        READS.extend(c.get_object(B, "obj", 16 * PART, 0, SPAN + 2) for _ in range(66))
        # Ample time for 66 threads to queue 16 tasks each, also on a slow machine.
        time.sleep(1.0)
        return c.put_object(B, "multi")
""")

# The blocking call of each case, as a Python expression over `c`.
CALLS = {
    "head_object": "c.head_object(B, 'obj')",
    "get_object": "c.get_object(B, 'obj', None, None, None)",
    "next_single": "next(c.get_object(B, 'obj', 100, None, None))",
    "next_prefetch": "next(c.get_object(B, 'obj', 1000, 0, SPAN + 2))",
    "next_page": "next(c.list_objects(B, '', '', 1000, 0))",
    "delete_object": "c.delete_object(B, 'gone')",
    "rename_object": "c.rename_object(B, 'obj', 'obj2')",
    "copy_object": "c.copy_object(B, 'obj', B, 'copy')",
    "write": "writes(c.put_object(B, 'multi'))",
    "write_shared": "writes(SHARED)",
    "close": "closes()",
    # Dropped unclosed: its destructor closes it.
    "drop_write_stream": "c.put_object(B, 'dropped')",
}

EXIT_SCRIPT = PRELUDE + textwrap.dedent("""
    CALL = compile(CALLS[CASE], "call", "eval")
    entered = []

    def loop():
        entered.append(1)
        while True:
            try:
                eval(CALL)
            except Exception:
                pass

    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
    while len(entered) < 3:
        time.sleep(0.01)
    time.sleep(0.3)
    sys.exit(7)
""")


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def child_args(env, script, case):
    return [sys.executable, "-c", script, env.stand_in.endpoint, str(env.credentials), str(env.log_path), case]


def with_calls(script):
    return "CALLS = " + repr(CALLS) + "\n" + script


@pytest.mark.parametrize("case", sorted(CALLS))
def test_exit_with_daemon_threads_inside_calls_keeps_the_script_exit_code(env, case):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * 1000)
    # Every answer comes late, so the daemon threads are nearly always inside a call.
    s.add_fault(delay_ms=5, count=-1)
    for run in range(3):
        done = subprocess.run(child_args(env, with_calls(EXIT_SCRIPT), case), capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT, env=dict(os.environ))
        assert "terminate called" not in done.stderr, (run, done.stderr)
        assert done.returncode == 7, (run, done.returncode, done.stderr)


SIGNAL_SCRIPT = PRELUDE + textwrap.dedent("""
    import json
    import signal
    import traceback

    class Terminated(Exception):
        pass

    def on_term(signum, frame):
        raise Terminated()

    signal.signal(signal.SIGTERM, on_term)

    PREPARE = {
        "next_prefetch": lambda: c.get_object(B, "obj", 1000, 0, SPAN + 2),
        "next_single": lambda: c.get_object(B, "obj", 100, None, None),
        "next_page": lambda: c.list_objects(B, "", "", 1000, 0),
        "write": lambda: c.put_object(B, "multi"),
        "close": lambda: c.put_object(B, "multi"),
        "wait_for_turn": stream_with_a_waiting_write,
        "close_single": lambda: c.put_object(B, "small"),
        "close_last_part": lambda: c.put_object(B, "multi"),
        "close_completion": lambda: c.put_object(B, "multi"),
        "write_init": lambda: c.put_object(B, "multi"),
        "write_full_pool": stream_behind_a_full_pool,
    }
    BLOCK = {
        "next_prefetch": lambda s: next(s),
        "next_single": lambda s: next(s),
        "next_page": lambda s: next(s),
        "head_object": lambda s: c.head_object(B, "obj"),
        "get_object": lambda s: c.get_object(B, "obj", None, None, None),
        "delete_object": lambda s: c.delete_object(B, "obj"),
        "rename_object": lambda s: c.rename_object(B, "obj", "obj2"),
        "copy_object": lambda s: c.copy_object(B, "obj", B, "copy"),
        "write": lambda s: writes(s),
        "close": lambda s: (s.write(b"c" * 5000), s.close()),
        "wait_for_turn": lambda s: s.write(b"m" * 10),
        "close_single": lambda s: (s.write(b"s" * 100), s.close()),
        # Part 1 goes out on the pool; close sends part 2 itself.
        "close_last_part": lambda s: (s.write(b"c" * 5000), s.write(b"c" * 100), s.close()),
        "close_completion": lambda s: (s.write(b"c" * 5000), s.close()),
        "copy_single": lambda s: c.copy_object(B, "obj", B, "copy"),
        "copy_parts": lambda s: c.copy_object(B, "big", B, "copy"),
        "copy_completion": lambda s: c.copy_object(B, "big", B, "copy"),
        # The first write past the part size begins the upload.
        "write_init": lambda s: s.write(b"w" * 5000),
        "write_full_pool": lambda s: s.write(b"w" * 5000),
    }
    # The interrupted stream's next call: must raise, and at once.
    AFTER = {
        "next_prefetch": lambda s: next(s),
        "next_single": lambda s: next(s),
        "next_page": lambda s: next(s),
        "write": lambda s: s.write(b"x"),
        "close": lambda s: s.close(),
        "wait_for_turn": lambda s: s.write(b"x"),
        "close_single": lambda s: s.close(),
        "close_last_part": lambda s: s.close(),
        "close_completion": lambda s: s.close(),
        "write_init": lambda s: s.write(b"x"),
        "write_full_pool": lambda s: s.write(b"x"),
    }

    stream = PREPARE[CASE]() if CASE in PREPARE else None
    result = {}
    print("ready", flush=True)
    try:
        BLOCK[CASE](stream)
        result["outcome"] = "returned"
    except KeyboardInterrupt:
        result["outcome"] = "interrupted"
    except Terminated:
        result["outcome"] = "terminated"
    except BaseException as e:
        result["outcome"] = "other: " + repr(e)
    print("outcome " + result["outcome"], flush=True)
    sys.stdin.readline()  # the parent has opened the gate

    if CASE in AFTER:
        started = time.monotonic()
        try:
            AFTER[CASE](stream)
            result["after"] = "returned"
        except Exception as e:
            result["after"] = type(e).__name__ + ": " + str(e)
        result["after_seconds"] = time.monotonic() - started
    try:
        info = c.head_object(B, "probe")
        data = b"".join(c.get_object(B, "probe", None, None, None))
        result["client"] = [info.size, data.decode()]
    except BaseException:
        result["client"] = traceback.format_exc()
    # The stream goes, and aborts its upload, only once no other thread holds it.
    for holder in HOLDERS:
        holder.join(20)
    del stream
    print(json.dumps(result), flush=True)
""")

# (case, the fault that holds the call's answer for 10 s)
HELD = [
    ("next_prefetch", dict(method="GET", path="/obj$", count=-1)),
    ("next_single", dict(method="GET", path="/obj$")),
    ("next_page", dict(method="GET", path="^/test-bucket$")),
    ("head_object", dict(method="HEAD", path="/obj$")),
    ("get_object", dict(method="HEAD", path="/obj$")),
    ("delete_object", dict(method="DELETE", path="/obj$")),
    ("rename_object", dict(method="POST", path="/obj2$")),
    ("copy_object", dict(method="HEAD", path="/obj$")),  # the source's head, before the copy
    ("write", dict(method="PUT", query="partNumber", count=-1)),
    ("close", dict(method="PUT", query="partNumber", count=-1)),
    ("wait_for_turn", dict(method="PUT", query="partNumber", count=-1)),
]


def read_line(proc, deadline):
    """One line of the child's output, or None when none came before the deadline."""
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        byte = os.read(fd, 1)
        if not byte:
            return None
        line += byte
    return line.decode().strip()


@contextlib.contextmanager
def child_with_held_call(env, script, case, stdin=False, attempts=1):
    """The child running `script` for `case` (its client making `attempts` per request), once it is
    ready and its call is held by the stand-in; killed on the way out if it is still running."""
    proc = subprocess.Popen(child_args(env, script, case), stdin=subprocess.PIPE if stdin else None,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, VEK_TEST_ATTEMPTS=str(attempts)))
    try:
        assert read_line(proc, time.monotonic() + 20) == "ready"
        assert wait_for(lambda: request_held(env.stand_in), 20), "no request held"
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def release_child(stand_in, proc):
    """Lets the held request go, tells the child to go on, and gives what it reported once it exited;
    its client must still work."""
    stand_in.open_gate("held")
    proc.stdin.write(b"go\n")
    proc.stdin.flush()
    out, err = proc.communicate(timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, err.decode()
    result = json.loads(out.decode().strip().splitlines()[-1])
    assert result["client"] == [5, "probe"], result
    return result


@pytest.mark.parametrize("case,fault", HELD, ids=[h[0] for h in HELD])
def test_sigint_while_a_call_blocks_raises_keyboard_interrupt_promptly(env, case, fault):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * 1000)
    s.put_raw(BUCKET, "probe", b"probe")
    s.add_fault(gate="held", gate_timeout_ms=10000, **fault)
    with child_with_held_call(env, SIGNAL_SCRIPT, case, stdin=True) as proc:
        time.sleep(0.2)  # well inside the wait
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        # Mostly within milliseconds; but a signal that lands after a transfer last asked and before
        # libcurl waits again is seen at libcurl's next wake, at most a second later.
        outcome = read_line(proc, sent + 2.5)
        assert outcome == "outcome interrupted", outcome
        result = release_child(s, proc)
    if case in ("next_prefetch", "next_single", "next_page", "write", "close", "wait_for_turn"):
        assert "interrupted" in result["after"], result
        assert result["after_seconds"] < 1.0, result
    if case in ("write", "close", "wait_for_turn"):
        # The caller cannot know which bytes went out: the upload is aborted, never completed.
        assert s.uploads() == []
        assert s.get_raw(BUCKET, "multi") is None


# (case, the fault that holds a request that stores an object, the key of the upload it began)
HELD_STORES = [
    ("close_single", dict(method="PUT", path="/small$"), None),
    ("close_last_part", dict(method="PUT", path="/multi$", query=r"partNumber=2(&|$)"), "multi"),
    ("close_completion", dict(method="POST", path="/multi$", query="uploadId"), "multi"),
    ("copy_single", dict(method="PUT", path="/copy$"), None),
    ("copy_parts", dict(method="PUT", path="/copy$", query="partNumber", count=-1), "copy"),
    ("copy_completion", dict(method="POST", path="/copy$", query="uploadId"), "copy"),
]
# Above the SDK's part size, so a copy of it goes in parts.
BIG = 10485760 + 5


def upload_requests(stand_in, key):
    """(seq of the first abort or None, seqs of the completions) of the uploads of `key`."""
    records = [r for r in stand_in.requests() if r["key"] == key and "uploadId" in r["query"]]
    aborts = [r["seq"] for r in records if r["method"] == "DELETE"]
    return (aborts[0] if aborts else None), [r["seq"] for r in records if r["method"] == "POST"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "raising SIGTERM handler"])
@pytest.mark.parametrize("case,fault,upload", HELD_STORES, ids=[h[0] for h in HELD_STORES])
def test_signal_while_a_store_is_held_stops_it_and_aborts_its_upload(env, case, fault, upload, signum):
    """close and copy_object give up well before the service lets their held request go; an upload
    they began is aborted before the call raises, and nothing completes it afterwards."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * 1000)
    s.put_raw(BUCKET, "probe", b"probe")
    s.put_raw(BUCKET, "big", b"b" * BIG)
    s.add_fault(gate="held", gate_timeout_ms=20000, **fault)
    with child_with_held_call(env, SIGNAL_SCRIPT, case, stdin=True) as proc:
        time.sleep(0.2)  # well inside the wait
        sent = time.monotonic()
        os.kill(proc.pid, signum)
        outcome = read_line(proc, sent + 5.0)
        assert outcome == ("outcome interrupted" if signum == signal.SIGINT else "outcome terminated"), outcome
        if upload is not None:
            # Aborted while the stopped request is still held.
            assert upload_requests(s, upload)[0] is not None
            assert request_held(s)
        result = release_child(s, proc)
    if case.startswith("close"):
        assert result["after"] == "RuntimeError: PutObjectStream was interrupted; the upload was abandoned", result
        assert result["after_seconds"] < 1.0, result
    if upload is not None:
        assert wait_for(lambda: all(r["status"] is not None for r in s.requests()), 20)
        abort, completes = upload_requests(s, upload)
        assert all(seq < abort for seq in completes), (abort, completes)
        assert s.uploads() == []
        assert s.get_raw(BUCKET, upload) is None


def test_sigint_in_close_gives_up_a_held_abort_within_about_a_second(env):
    """The completion is cancelled at once and the abort, which nobody can interrupt once close is
    unwinding, gets about a second: the upload is then left open and logged."""
    s = env.stand_in
    s.put_raw(BUCKET, "probe", b"probe")
    # Gates of their own: the completion and the abort stay held after release_child opens "held".
    s.add_fault(method="POST", path="/multi$", query="uploadId", gate="complete", gate_timeout_ms=30000)
    s.add_fault(method="DELETE", path="/multi$", query="uploadId", gate="abort", gate_timeout_ms=30000)
    with child_with_held_call(env, SIGNAL_SCRIPT, "close_completion", stdin=True) as proc:
        time.sleep(0.2)  # well inside the wait
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        outcome = read_line(proc, sent + 10.0)
        took = time.monotonic() - sent
        assert outcome == "outcome interrupted", outcome
        assert took < 5.0, took
        result = release_child(s, proc)
    assert result["after"] == "RuntimeError: PutObjectStream was interrupted; the upload was abandoned", result
    # The abort went out once, and nothing after it: the service still holds it.
    assert upload_requests(s, "multi")[0] is not None
    assert [r["status"] for r in s.requests() if r["method"] == "DELETE"] == [None]
    [upload] = s.uploads()
    warning = f"abort_multipart_upload failed, key:multi upload_id:{upload['uploadId']} ret:1011"
    assert [t for level, t in env.log_lines() if level == "WARN" and t.endswith(warning)], env.log_text()[-3000:]


# (case, the fault on the upload's initiation, attempts per request, whether the upload is left open:
# no answer came that names it)
INITIATIONS = [
    ("answered 400 ms late", dict(delay_ms=400), 1, False),
    ("answered 400 ms late, 3 attempts", dict(delay_ms=400), 3, False),
    ("held", dict(gate="held", gate_timeout_ms=20000), 1, True),
    ("answer reset 400 ms late", dict(delay_ms=400, reset="after_headers"), 1, True),
    ("answer reset 400 ms late, 3 attempts", dict(delay_ms=400, reset="after_headers"), 3, True),
    ("answer cut short 400 ms late, 3 attempts", dict(delay_ms=400, truncate_body=5), 3, True),
]


@pytest.mark.parametrize("fault,attempts,left_open", [c[1:] for c in INITIATIONS], ids=[c[0] for c in INITIATIONS])
def test_sigint_while_an_upload_is_begun_leaves_none_open_unnamed(env, fault, attempts, left_open):
    """Only the initiation's answer names the upload the service begins: an interrupted write still
    waits about a second for it, sends it no further attempt, and the stream's drop aborts the upload
    it names; when no answer names one, the log names the key of the upload left open."""
    s = env.stand_in
    s.put_raw(BUCKET, "probe", b"probe")
    s.add_fault(method="POST", path="/multi$", query="uploads", **fault)
    with child_with_held_call(env, SIGNAL_SCRIPT, "write_init", stdin=True, attempts=attempts) as proc:
        time.sleep(0.1)
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        outcome = read_line(proc, sent + 2.5)
        assert outcome == "outcome interrupted", outcome
        result = release_child(s, proc)
    assert result["after"] == "RuntimeError: PutObjectStream was interrupted; the upload was abandoned", result
    # A reset initiation is never recorded as answered.
    reset = "reset" in fault
    assert wait_for(lambda: all(r["status"] is not None for r in s.requests()
                                if not (reset and "uploads" in r["query"])), 20)
    initiations = [r for r in s.requests() if r["method"] == "POST" and r["query"] == {"uploads": ""}]
    assert len(initiations) == 1, initiations
    left = "init_multipart_upload interrupted and unanswered, key:multi: an upload the service began is left open"
    warned = [t for level, t in env.log_lines() if level == "WARN" and t.endswith(left)]
    assert [u["key"] for u in s.uploads()] == (["multi"] if left_open else [])
    assert bool(warned) == left_open, env.log_text()[-3000:]
    assert not [r for r in s.requests() if r["method"] == "PUT" and "partNumber" in r["query"]]


def test_sigint_while_a_write_waits_for_room_in_the_pool_raises_promptly(env):
    """A write's part waits for room in the client's pool while reads fetching ahead fill its queue:
    Ctrl-C ends that wait as it ends the write's others, nothing is handed over, and the stream is
    interrupted, its upload aborted when it goes."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * (16 * 4096))
    s.put_raw(BUCKET, "probe", b"probe")
    s.add_fault(method="GET", path="/obj$", count=-1, gate="held", gate_timeout_ms=20000)
    with child_with_held_call(env, SIGNAL_SCRIPT, "write_full_pool", stdin=True) as proc:
        time.sleep(0.3)  # the write began as the child said it was ready
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        outcome = read_line(proc, sent + 1.5)
        assert outcome == "outcome interrupted", outcome
        assert [u["key"] for u in s.uploads()] == ["multi"]
        result = release_child(s, proc)
    assert result["after"] == "RuntimeError: PutObjectStream was interrupted; the upload was abandoned", result
    # Aborted by the stream's drop; its part never went out.
    assert s.uploads() == []
    assert s.get_raw(BUCKET, "multi") is None
    assert not [r for r in s.requests() if r["method"] == "PUT" and "partNumber" in r["query"]]


HANDLER_SCRIPT = PRELUDE + textwrap.dedent("""
    import signal

    ran = []

    def handler(signum, frame):
        ran.append(time.monotonic())
        if CASE == "raises":
            raise LookupError("from the handler")

    signal.signal(signal.SIGUSR1, handler)
    print("ready", flush=True)
    try:
        outcome = "returned %d" % c.head_object(B, "obj").size
    except LookupError as e:
        outcome = "raised " + str(e)
    returned = time.monotonic()
    # A handler that returns runs while the answer is still held, well before the call returns.
    during = bool(ran) and ran[0] <= returned - (0.2 if CASE == "returns" else 0)
    print("outcome %s, handler ran %d during the call %s" % (outcome, len(ran), during), flush=True)
""")

# (what the handler does, the call's outcome and whether the handler ran while the call waited)
HANDLERS = [
    ("raises", "outcome raised from the handler, handler ran 1 during the call True"),
    ("returns", "outcome returned 1000, handler ran 1 during the call True"),
]


@pytest.mark.parametrize("case,expected", HANDLERS, ids=[h[0] for h in HANDLERS])
def test_signal_handlers_run_while_a_call_blocks(env, case, expected):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * 1000)
    s.add_fault(method="HEAD", path="/obj$", gate="held", gate_timeout_ms=10000)
    with child_with_held_call(env, HANDLER_SCRIPT, case) as proc:
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGUSR1)
        if case == "returns":
            # A handler that returns leaves the call waiting for its answer.
            time.sleep(0.5)
            s.open_gate("held")
        outcome = read_line(proc, sent + (1.0 if case == "raises" else 10.0))
        assert outcome == expected
        s.open_gate("held")
        out, err = proc.communicate(timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, err.decode()


DROP_SCRIPT = PRELUDE + textwrap.dedent("""
    def read_loop():
        for chunk in c.get_object(B, "obj", 100 * PART, 0, SPAN + 2):
            pass

    def write_loop():
        s = c.put_object(B, "multi")
        while True:
            s.write(b"w" * 5000)

    LOOP = {"read": read_loop, "write": write_loop}[CASE]
    print("ready", flush=True)
    try:
        LOOP()
    except KeyboardInterrupt:
        pass
    # The stream went with the loop's frame.
    print("after", flush=True)
""")

# (case, the fault that holds what the stream sends after it began)
HELD_LOOPS = [
    ("read", dict(method="GET", path="/obj$", range="^bytes=(?!0-)", count=-1)),
    ("write", dict(method="PUT", query="partNumber", count=-1)),
]


@pytest.mark.parametrize("case,fault", HELD_LOOPS, ids=[h[0] for h in HELD_LOOPS])
def test_ctrl_c_in_a_loop_over_a_stream_drops_it_promptly(env, case, fault):
    """The stream goes as KeyboardInterrupt leaves the loop; its going cancels what the service holds
    instead of waiting for it, so the handler runs soon after the signal."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"o" * (100 * 4096))
    s.add_fault(gate="held", gate_timeout_ms=20000, **fault)
    with child_with_held_call(env, DROP_SCRIPT, case) as proc:
        time.sleep(0.2)
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        after = read_line(proc, sent + 10.0)
        took = time.monotonic() - sent
        s.open_gate("held")
        assert after == "after", f"{after!r} within 10 s of the signal"
        assert took < 5.0, took
        proc.communicate(timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0
    if case == "write":
        assert wait_for(lambda: all(r["status"] is not None for r in s.requests()), 30)
        assert s.uploads() == []
        assert s.get_raw(BUCKET, "multi") is None


DRAIN_SCRIPT = PRELUDE + textwrap.dedent("""
    import json, os, signal

    N = 100
    DATA = bytes((i * 7 + i // 251) % 256 for i in range(N * PART))
    got = []
    # C functions that call __next__ until the end, never returning to the interpreter's loop.
    DRAINS = {
        "read joined": lambda s: b"".join(s),
        "read listed": list,
        # Keeps what it got when the iteration raises, so tell() can be held against it.
        "read extended": got.extend,
        "listing listed": list,
    }
    listing = CASE.startswith("listing")
    stream = c.list_objects(B, "", "", 1, 0) if listing else c.get_object(B, "obj", N * PART, 0, SPAN + 2)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(1.0, interrupt).start()
    result = {}
    try:
        DRAINS[CASE](stream)
        result["outcome"] = "returned"
    except KeyboardInterrupt:
        result["outcome"] = "interrupted"
    result["late"] = time.monotonic() - sent[0] if sent else None
    try:
        next(stream)
        result["after"] = "returned"
    except Exception as e:
        result["after"] = str(e)
    if not listing:
        told = stream.tell()
        result["tell"] = told
        if CASE == "read extended":
            result["extended_exact"] = b"".join(got) == DATA[:told]
        # Within the span of one request: the rest comes in one answer.
        result["resumed_exact"] = b"".join(c.get_object(B, "obj", N * PART, told, None)) == DATA[told:]
    print(json.dumps(result), flush=True)
""")

DRAINS = ["read joined", "read listed", "read extended", "listing listed"]


@pytest.mark.parametrize("case", DRAINS)
def test_ctrl_c_reaches_a_stream_that_a_c_function_drains(env, case):
    """Each chunk or page comes well within the interrupt check's interval, so no wait of next lasts
    long enough for it to look; the signal must still reach the drain at its next call."""
    s = env.stand_in
    n = 100
    data = bytes((i * 7 + i // 251) % 256 for i in range(n * 4096))
    if case.startswith("listing"):
        for i in range(n):
            s.put_raw(BUCKET, f"k{i:03d}", b"x")
        s.add_fault(method="GET", path="^/test-bucket$", delay_ms=60, count=-1)
    else:
        s.put_raw(BUCKET, "obj", data)
        s.add_fault(method="GET", path="/obj$", delay_ms=60, count=-1)
    done = subprocess.run(child_args(env, DRAIN_SCRIPT, case), capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    # The drain takes some six seconds uninterrupted; the signal comes one second in.
    assert result["outcome"] == "interrupted", result
    assert result["late"] < 1.0, result
    what = "listing" if case.startswith("listing") else "read"
    assert f"The {what} was interrupted" in result["after"], result
    if what == "read":
        assert 0 < result["tell"] < n * 4096 and result["tell"] % 4096 == 0, result
        assert result["resumed_exact"], result
        assert result.get("extended_exact", case != "read extended"), result


INHERIT_SCRIPT = textwrap.dedent("""
    import os, signal, subprocess, sys

    START, TESTS = sys.argv[1:3]
    signal.signal(signal.SIGINT, signal.SIG_IGN if START == "ignored" else signal.default_int_handler)
    sys.path.insert(0, TESTS)
    import conftest  # noqa: F401

    probe = "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"
    spawned = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True).stdout.strip()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if signal.getsignal(signal.SIGINT) is signal.default_int_handler else 1)
    forked = os.waitpid(pid, 0)[1] == 0
    print(spawned, forked)
""")


@pytest.mark.parametrize("start", ["ignored", "default"])
def test_children_of_the_tests_get_keyboard_interrupt_whatever_sigint_the_run_started_with(start):
    """A run started with SIGINT ignored (a background job, nohup) hands the ignoring down to every
    child; the signal tests above would then see no Ctrl-C at all."""
    tests = os.path.dirname(os.path.abspath(__file__))
    # The child sets its own start, so this holds however the run itself was started.
    done = subprocess.run([sys.executable, "-c", INHERIT_SCRIPT, start, tests], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["True", "True"], done.stdout
