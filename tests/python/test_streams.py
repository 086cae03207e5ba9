"""Reading, writing and listing through the streams, against the stand-in."""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _vek_client_imp as m
from connector_env import BUCKET, Env, request_held, wait_for

PART = 4096
SPAN = 67108864  # a range whose last byte lies at most this far past its first is read at once


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def payload(n):
    return bytes((i * 7 + i // 251) % 256 for i in range(n))


def gets(stand_in):
    return [r for r in stand_in.requests() if r["method"] == "GET"]


def range_of(record):
    return next((v for n, v in record["headers"] if n.lower() == "range"), None)


# Reads.

DATA = payload(10000)
READ_CASES = [
    # (id, size, start, end, bytes expected, chunk count, HEAD sent, one request)
    ("size learnt", None, None, None, DATA, 1, True, True),
    ("size given", 10000, None, None, DATA, 1, False, True),
    # A given size past the object's: the bytes it lacks, or the first answer that shows the object's
    # own size, fail the read after those before them.
    ("whole span at once", SPAN + 1, None, None, b"", 0, False, True),
    ("span plus one in parts", SPAN + 2, None, None, b"", 0, False, False),
    ("explicit range", 10000, 10, 19, DATA[10:20], 1, False, True),
    ("start only", None, 5, None, DATA[5:], 1, True, True),
    ("end at the span", 10000, 0, SPAN, DATA, 1, False, True),
    ("end past the span", 10000, 0, SPAN + 1, DATA, 3, False, False),
    ("negative size learnt", -5, 100, None, DATA[100:], 1, True, True),
]


@pytest.mark.parametrize("size,start,end,expected,chunks,head,single", [c[1:] for c in READ_CASES],
                         ids=[c[0] for c in READ_CASES])
def test_reads_in_both_modes(env, size, start, end, expected, chunks, head, single):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    client = env.client(part_size=PART)
    stream = client.get_object(BUCKET, "obj", size, start, end)
    first = start or 0
    assert stream.tell() == first
    got = []
    if size is not None and size > len(DATA):
        with pytest.raises(m.VekException, match="key:obj (short answer|the answer shows an object of 10000 bytes)"):
            for chunk in stream:
                got.append(chunk)
    else:
        got = list(stream)
    assert b"".join(got) == expected
    assert len(got) == chunks
    assert stream.tell() == first + len(expected)
    # A failed read keeps failing; a whole one stays ended.
    with pytest.raises(m.VekException if size is not None and size > len(DATA) else StopIteration):
        next(stream)
    records = s.requests()
    assert any(r["method"] == "HEAD" for r in records) == head
    if single:
        assert len(gets(s)) == 1
    elif expected:
        assert all(len(c) == PART for c in got[:-1])
        assert {range_of(r) for r in gets(s)} >= {"bytes=0-4095", "bytes=4096-8191", "bytes=8192-12287"}


def test_read_of_unknown_size_goes_until_the_end(env):
    s = env.stand_in
    data = payload(3 * PART)
    s.put_raw(BUCKET, "obj", data)
    s.add_fault(method="HEAD", status=500, count=-1)
    client = env.client(part_size=PART)
    got = list(client.get_object(BUCKET, "obj", None, None, None))
    assert b"".join(got) == data and len(got) == 3
    # Parts past the end come back with 416, which is the normal end.
    assert 416 in {r["status"] for r in gets(s)}


def test_empty_object_reads_as_empty(env):
    env.stand_in.put_raw(BUCKET, "empty", b"")
    client = env.client(part_size=PART)
    assert list(client.get_object(BUCKET, "empty", None, None, None)) == []
    assert list(client.get_object(BUCKET, "empty", 0, None, None)) == []


def test_parts_finishing_out_of_order_come_in_offset_order(env):
    s = env.stand_in
    data = payload(5 * PART)
    s.put_raw(BUCKET, "obj", data)
    # The first part request to arrive is held until the fifth has been answered.
    held = s.add_fault(method="GET", path="/obj$", gate="late", gate_timeout_ms=20000)
    s.add_fault(method="GET", path="/obj$", skip=3, open_gate="late")
    client = env.client(part_size=PART)
    got = list(client.get_object(BUCKET, "obj", len(data), 0, SPAN + 1))
    assert b"".join(got) == data and [len(c) for c in got] == [PART] * 5
    records = gets(s)
    assert len(records) == 5
    assert records[0]["fault"] == held


def test_read_chunks_stay_as_they_were_read(env):
    """Chunks a reader keeps, or holds a view of, never change while later parts arrive; a chunk's
    hash is that of its own bytes even where it was taken of an earlier chunk the reader let go of."""
    s = env.stand_in
    data = payload(70 * PART + 100)
    s.put_raw(BUCKET, "obj", data)
    client = env.client(part_size=PART)
    kept, views, at = {}, [], 0
    for i, chunk in enumerate(client.get_object(BUCKET, "obj", len(data), 0, SPAN + 1)):
        assert chunk == data[at:at + len(chunk)]
        assert hash(chunk) == hash(bytes(bytearray(chunk)))
        if i % 5 == 0:
            kept[at] = chunk
        elif i % 7 == 0:
            views.append((at, memoryview(chunk)))
        at += len(chunk)
    assert at == len(data)
    for start, chunk in kept.items():
        assert chunk == data[start:start + len(chunk)]
    for start, view in views:
        assert view.tobytes() == data[start:start + len(view)]


def test_single_request_reads_hand_out_bytes_of_their_own(env):
    """A read in one request lands in the bytes object it returns: each read gets a new one and the
    reader holds the only reference."""
    s = env.stand_in
    other = DATA[::-1]
    s.put_raw(BUCKET, "obj", DATA)
    s.put_raw(BUCKET, "other", other)
    client = env.client(part_size=PART)
    cases = [("obj", len(DATA), None, None, DATA), ("other", len(DATA), None, None, other),
             ("obj", len(DATA), 10, 19, DATA[10:20]), ("other", None, 1, None, other[1:]),
             ("obj", len(DATA), len(DATA) - 1, None, DATA[-1:])]
    kept = []
    for key, size, start, end, expected in cases:
        chunks = list(client.get_object(BUCKET, key, size, start, end))
        assert chunks == [expected]
        refs = sys.getrefcount(chunks[0])  # outside the assert, which would hold one more
        assert refs == 2  # the list's and the argument's
        kept.append(chunks[0])
    assert kept == [c[-1] for c in cases]
    assert hash(kept[0]) == hash(DATA)
    # A retry after a cut answer writes the bytes object again from its start.
    s.add_fault(method="GET", path="/other$", truncate_body=3000, count=1)
    before = len(gets(s))
    retrying = env.client(part_size=PART, max_attempts=2)
    assert list(retrying.get_object(BUCKET, "other", len(DATA), None, None)) == [other]
    assert len(gets(s)) == before + 2
    # An answer longer than its memory (a 200 that ignored the range) fails; the bytes already
    # handed out stay as they were.
    s.add_fault(method="GET", path="/obj$", status=200, body="x" * 300, count=1)
    with pytest.raises(m.VekException, match="key:obj ret:1000"):
        list(client.get_object(BUCKET, "obj", len(DATA), 0, 99))
    assert kept == [c[-1] for c in cases]


def test_threads_sharing_a_read_stream_each_get_whole_parts_once(env):
    """Two threads iterating one stream between them get every part exactly once, each whole: memory
    a chunk is handed out in is never reused while another thread still hands it out."""
    s = env.stand_in
    count = 300
    data = os.urandom(count * PART)
    s.put_raw(BUCKET, "obj", data)
    offsets = {data[i * PART:(i + 1) * PART]: i for i in range(count)}
    client = env.client(part_size=PART)
    for _ in range(3):
        stream = client.get_object(BUCKET, "obj", len(data), 0, SPAN + 1)
        got, errors = [[], []], []

        def consume(k):
            try:
                got[k].extend(stream)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=consume, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        assert errors == []
        chunks = got[0] + got[1]
        assert all(c in offsets for c in chunks), "a chunk holds bytes of no single part"
        assert sorted(offsets[c] for c in chunks) == list(range(count))


def read_all(stream):
    got = []
    with pytest.raises(m.VekException) as info:
        for chunk in stream:
            got.append(chunk)
    return b"".join(got), str(info.value)


NOT_FOUND = "Service error: The object was not found, key:obj"
READ_FAILURES = [
    # (id, size, end, faults, message part)
    ("single request", 10000, None, [{"method": "GET", "status": 500}], "get_object failed, key:obj ret:500"),
    ("missing object, size learnt", None, None, [], NOT_FOUND),
    ("missing object, size given", 10000, None, [], NOT_FOUND),
    ("missing object, read in parts", 10000, SPAN + 1, [], NOT_FOUND),
    ("failed part", 10000, SPAN + 1, [{"method": "GET", "status": 500, "skip": 1}], "ret:500"),
    ("key naming no object", None, None, [], "ret:1007: argument is illegal"),
]


@pytest.mark.parametrize("size,end,faults,text", [c[1:] for c in READ_FAILURES], ids=[c[0] for c in READ_FAILURES])
def test_read_failures_raise_and_keep_raising(env, size, end, faults, text):
    s = env.stand_in
    missing = text == NOT_FOUND
    key = "/" if "1007" in text else "obj"
    if not missing:
        s.put_raw(BUCKET, "obj", DATA)
    for f in faults:
        s.add_fault(path="/obj$", **f)
    client = env.client(part_size=PART)
    stream = client.get_object(BUCKET, key, size, 0, end)
    got, message = read_all(stream)
    assert (message == text) if missing else (text in message)
    # Whatever came before the failure is the object's beginning, in whole parts.
    assert DATA.startswith(got) and len(got) < len(DATA) and len(got) % PART == 0
    assert any(lv == "FATAL" for lv, _ in env.log_lines()) or missing or key == "/"
    # A loop that goes on must never read the failure as the end of the object.
    for _ in range(2):
        with pytest.raises(m.VekException) as again:
            next(stream)
        assert str(again.value) == message
    with pytest.raises(m.VekException):
        list(stream)


MISSING_BYTES = [
    # (id, size given, end, fault on the object's GETs, bytes before the failure, message part)
    ("single request, short body", 10000, None, {"status": 200, "body": "x" * 1000}, b"", "short answer"),
    ("single request, 206 of five bytes", 10000, None,
     {"status": 206, "body": "abcde", "headers": {"Content-Range": "bytes 0-4/10000"}}, b"", "short answer"),
    ("single request, 416", 10000, None, {"status": 416}, b"", "ret:416"),
    ("prefetch, short middle part", 10000, SPAN + 1,
     {"skip": 1, "status": 206, "body": "0123456789", "headers": {"Content-Range": "bytes 4096-4105/10000"}},
     DATA[:PART], "short answer"),
    ("prefetch, 416 on the third part", 10000, SPAN + 1, {"skip": 2, "status": 416}, DATA[:2 * PART], "ret:416"),
    ("prefetch, part of another version", None, SPAN + 1, {"skip": 1, "headers": {"ETag": '"other"'}}, DATA[:PART],
     "changed during the read"),
    ("single request, another version than the head", None, None, {"headers": {"ETag": '"other"'}}, b"",
     "changed during the read"),
]


@pytest.mark.parametrize("size,end,fault,before,text", [c[1:] for c in MISSING_BYTES],
                         ids=[c[0] for c in MISSING_BYTES])
def test_known_size_read_raises_when_bytes_are_missing(env, size, end, fault, before, text):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    s.add_fault(method="GET", path="/obj$", **fault)
    # One pool thread: parts go out in offset order, so the fault hits the part it names.
    client = env.client(part_size=PART, pool_threads_num=1)
    got, message = read_all(client.get_object(BUCKET, "obj", size, None, end))
    assert got == before
    assert "key:obj" in message and text in message


HEAD_FAILS = {"method": "HEAD", "status": 500, "count": -1}
HEAD_CUT = {"method": "HEAD", "cut_headers": 2, "count": -1}
NOT_THE_RANGE = [
    # (id, size given, start, end, faults on the object, bytes before the failure, message parts)
    ("single request, Content-Range of another range", 10000, 10, 19,
     [{"method": "GET", "headers": {"Content-Range": "bytes 0-9/10000"}}], b"", ["ret:1000", "bytes 0-9/10000"]),
    ("prefetch, part with another part's Content-Range", 10000, 0, SPAN + 1,
     [{"method": "GET", "skip": 1, "headers": {"Content-Range": "bytes 0-4095/10000"}}], DATA[:PART], ["ret:1000"]),
    ("single request, whole object for a range further on", 10000, 9990, 19999,
     [{"method": "GET", "status": 200, "body": "x" * 10}], b"", ["ret:1000"]),
    ("single request, object larger than the size given", 1000, None, None, [], b"", ["10000", "1000"]),
    ("prefetch, object larger than the size given", 2 * PART, 0, SPAN + 1, [], b"", ["10000", "8192"]),
    ("prefetch, size absent, a part of another size", None, 0, SPAN + 1,
     [HEAD_FAILS, {"method": "GET", "skip": 1, "headers": {"Content-Range": "bytes 4096-8191/90000"}}], DATA[:PART],
     ["90000", "10000"]),
    ("prefetch, size absent, 416 inside the object", None, 0, SPAN + 1,
     [HEAD_FAILS, {"method": "GET", "skip": 1, "status": 416}], DATA[:PART], ["ret:416"]),
    # A connection cut inside the headers reads as a 200 with nothing in it.
    ("head and first part cut inside the headers", None, None, None,
     [HEAD_CUT, {"method": "GET", "cut_headers": 2}], b"", ["key:obj"]),
    ("head and second part cut inside the headers", None, None, None,
     [HEAD_CUT, {"method": "GET", "skip": 1, "cut_headers": 2}], DATA[:PART], ["key:obj"]),
]


@pytest.mark.parametrize("size,start,end,faults,before,texts", [c[1:] for c in NOT_THE_RANGE],
                         ids=[c[0] for c in NOT_THE_RANGE])
def test_read_raises_on_answers_that_are_not_the_range(env, size, start, end, faults, before, texts):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    for f in faults:
        s.add_fault(path="/obj$", **f)
    # One pool thread: parts go out in offset order, so the fault hits the part it names.
    client = env.client(part_size=PART, pool_threads_num=1)
    got, message = read_all(client.get_object(BUCKET, "obj", size, start, end))
    assert got == before
    assert "key:obj" in message
    for text in texts:
        assert text in message


@pytest.mark.parametrize("attempts", [1, 3])
def test_failed_part_ends_the_read_at_once(env, attempts):
    """Once a part has failed for good no later part is sent, those under way are cancelled, and the
    reader raises on reaching the failed part instead of waiting for the parts the service holds."""
    s = env.stand_in
    data = payload(40 * PART)
    s.put_raw(BUCKET, "obj", data)
    s.add_fault(method="GET", range=f"^bytes={PART}-{2 * PART - 1}$", status=500, delay_ms=200, count=-1)
    s.add_fault(method="GET", range=f"^bytes=(?!0-{PART - 1}$)", gate="stall", gate_timeout_ms=30000, count=-1)
    threads = 4
    client = env.client(part_size=PART, pool_threads_num=threads, max_attempts=attempts)
    began = time.monotonic()
    stream = client.get_object(BUCKET, "obj", len(data), 0, SPAN + 1)
    got, message = read_all(stream)
    raised_after = time.monotonic() - began
    del stream
    gc.collect()
    gone_after = time.monotonic() - began
    s.open_gate("stall")
    assert got == data[:PART]
    assert f"key:obj ret:500" in message
    # The held parts would answer after 30 s.
    assert raised_after < 10 and gone_after < 15
    sent = {}
    for r in gets(s):
        sent[range_of(r)] = sent.get(range_of(r), 0) + 1
    assert sent.pop(f"bytes={PART}-{2 * PART - 1}") == attempts
    sent.pop(f"bytes=0-{PART - 1}")
    # Besides the failed part only parts the pool's other threads had started, each once.
    assert len(sent) <= threads and set(sent.values()) <= {1}
    assert all(int(r[6:].split("-")[0]) <= (2 + threads) * PART for r in sent)


@pytest.mark.parametrize("start,end", [(-1, None), (-10, 20), (-(2**63), None), (None, -2), (0, -1023),
                                       (None, -(2**63))])
def test_bounds_that_name_no_range_are_refused(env, start, end):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    client = env.client(part_size=PART)
    for size in (None, len(DATA)):
        with pytest.raises(ValueError):
            client.get_object(BUCKET, "obj", size, start, end)
    assert s.requests() == []


@pytest.mark.parametrize("size,start,end,expected", [(None, None, -1, DATA), (None, 10, -1, DATA[10:]),
                                                     (len(DATA), 10, -1, DATA[10:]), (len(DATA), 50, 40, b"")])
def test_open_end_and_reversed_ranges(env, size, start, end, expected):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    client = env.client(part_size=PART)
    stream = client.get_object(BUCKET, "obj", size, start, end)
    assert b"".join(stream) == expected
    assert stream.tell() == (start or 0) + len(expected)
    if not expected:
        assert gets(s) == []


def test_read_ends_with_an_error_once_the_pool_stops(env):
    s = env.stand_in
    data = payload(40 * 1024)
    s.put_raw(BUCKET, "obj", data)
    # Slow answers keep parts in flight while the client goes.
    s.add_fault(method="GET", path="/obj$", delay_ms=200, count=8)
    client = env.client(part_size=1024, pool_threads_num=4)
    stream = client.get_object(BUCKET, "obj", len(data), 0, SPAN + 1)
    del client
    gc.collect()
    got, message = read_all(stream)
    assert "enqueue download_part task failed" in message
    assert data.startswith(got) and len(got) < len(data)


def test_read_in_parts_on_a_pool_of_no_threads_fails_at_once_naming_it(env):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", DATA)
    client = env.client(part_size=PART, pool_threads_num=0)
    # One request needs no pool.
    assert b"".join(client.get_object(BUCKET, "obj", len(DATA), 0, None)) == DATA
    began = time.monotonic()
    got, message = read_all(client.get_object(BUCKET, "obj", len(DATA), 0, SPAN + 1))
    assert got == b"" and message.endswith("(pool_threads_num is 0)")
    # The hand-over's time-out is 5 s; a pool of no threads refuses at once.
    assert time.monotonic() - began < 4


# Writes.

def completions(stand_in):
    return [r for r in stand_in.requests() if r["method"] == "POST" and "uploadId" in r["query"]]


def parts_of(stand_in, key):
    """Part uploads by part number (they arrive in any order)."""
    parts = [r for r in stand_in.requests() if r["key"] == key and "partNumber" in r["query"]]
    return sorted(parts, key=lambda r: int(r["query"]["partNumber"]))


WRITE_CASES = [
    # (id, sizes written, multipart, sizes of the parts)
    ("nothing written", [], False, []),
    ("only empty writes", [0, 0], False, []),
    ("below the part size", [100, 24], False, []),
    ("exactly the part size", [1000, 24], False, []),
    ("one byte over", [1024, 1], True, [1025]),
    ("one large write is one part", [3000], True, [3000]),
    ("parts and a last part", [1000, 100, 10, 1100, 7], True, [1100, 1110, 7]),
]


@pytest.mark.parametrize("sizes,multipart,part_sizes", [c[1:] for c in WRITE_CASES], ids=[c[0] for c in WRITE_CASES])
def test_writes(env, sizes, multipart, part_sizes):
    s = env.stand_in
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    data = payload(sum(sizes))
    offset = 0
    for n in sizes:
        stream.write(data[offset:offset + n])
        offset += n
    stream.close()
    records = s.requests()
    if not data:
        assert records == [] and s.get_raw(BUCKET, "out") is None
        return
    assert s.get_raw(BUCKET, "out") == data
    parts = parts_of(s, "out")
    assert [r["body_size"] for r in parts] == part_sizes
    assert any("uploads" in r["query"] for r in records) == multipart
    for r in parts:
        assert any(n.lower() == "x-kro-content-crc32" and v for n, v in r["headers"])
    if multipart:
        complete = [r for r in records if r["method"] == "POST" and "uploadId" in r["query"]][0]
        numbers = [p["partNumber"] for p in json.loads(complete["body"])["parts"]]
        assert numbers == list(range(1, len(part_sizes) + 1))


def test_parts_finishing_out_of_order_are_completed_in_order(env):
    s = env.stand_in
    held = s.add_fault(method="PUT", query=r"partNumber=1(&|$)", gate="p1", gate_timeout_ms=20000)
    opener = s.add_fault(method="PUT", query=r"partNumber=3(&|$)", open_gate="p1")
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    data = payload(3 * 1025)
    for i in range(3):
        stream.write(data[i * 1025:(i + 1) * 1025])
    stream.close()
    assert s.get_raw(BUCKET, "out") == data
    # The first part was answered only after the third had been.
    assert [r["fault"] for r in parts_of(s, "out")] == [held, None, opener]
    complete = completions(s)[0]
    assert [p["partNumber"] for p in json.loads(complete["body"])["parts"]] == [1, 2, 3]


def test_failed_part_aborts_the_upload(env):
    s = env.stand_in
    s.add_fault(method="PUT", query=r"partNumber=2(&|$)", status=500)
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    for _ in range(3):
        stream.write(payload(1025))
    # The first failed part, with what the service answered.
    failed = "^Upload part failed, key:out part_num:2 status:500: injected fault$"
    with pytest.raises(RuntimeError, match=failed):
        stream.close()
    assert s.get_raw(BUCKET, "out") is None
    assert any(r["method"] == "DELETE" and "uploadId" in r["query"] for r in s.requests())
    assert s.uploads() == []
    # A close that raised keeps raising: a later one that returned would read as the object stored.
    for call in (stream.close, lambda: stream.write(b"x"), stream.close):
        with pytest.raises(RuntimeError, match=failed):
            call()
    assert len([r for r in s.requests() if r["method"] == "DELETE"]) == 1


def drop_the_upload(stand_in):
    """Another client ends the upload first, as a completion the service had received would."""
    [upload] = stand_in.uploads()
    stand_in.drop_upload(upload["uploadId"])


def answer_500(stand_in):
    stand_in.add_fault(method="DELETE", query="uploadId", status=500, count=-1)


# (case, what the abort then meets, whether the log's WARN line names the upload as left open)
ABORTS = [("upload already gone", drop_the_upload, False), ("500 every time", answer_500, True)]


@pytest.mark.parametrize("meet,left_open", [c[1:] for c in ABORTS], ids=[c[0] for c in ABORTS])
def test_abort_warns_only_of_an_upload_left_open(env, meet, left_open):
    s = env.stand_in
    s.add_fault(method="PUT", query=r"partNumber=2(&|$)", status=400)
    client = env.client(part_size=1024, max_attempts=2)
    stream = client.put_object(BUCKET, "out")
    for _ in range(3):
        stream.write(payload(1025))
    assert wait_for(lambda: len([r for r in parts_of(s, "out") if r["status"] is not None]) == 3)
    [upload] = s.uploads()
    named = f"key:out upload_id:{upload['uploadId']}"
    meet(s)
    with pytest.raises(RuntimeError, match="^Upload part failed, key:out part_num:2 "):
        stream.close()
    aborts = [r for r in s.requests() if r["method"] == "DELETE"]
    assert [r["status"] for r in aborts] == ([500, 500] if left_open else [404])
    assert [u["uploadId"] for u in s.uploads()] == ([upload["uploadId"]] if left_open else [])
    lines = env.log_lines()
    warned = [t for level, t in lines if level == "WARN" and "abort_multipart_upload" in t]
    gone = [t for level, t in lines if level == "INFO" and "abort_multipart_upload" in t]
    if left_open:
        assert len(warned) == 1 and warned[0].endswith(f"abort_multipart_upload failed, {named} ret:500"), warned
        assert gone == []
    else:
        assert warned == []
        assert len(gone) == 1 and gone[0].endswith(f"abort_multipart_upload found the upload gone, {named}"), gone


def writes_after_the_failure(stand_in, stream):
    stand_in.open_gate("part 1")
    assert wait_for(lambda: [r["status"] for r in parts_of(stand_in, "out")] == [400])
    return [stream.write(payload(n)) for n in (10, PART + 1, 5 * PART)]


def write_waiting_for_room(stand_in, stream):
    # Part 1 is held and two are queued: the next write waits for room until part 1 fails.
    for _ in range(2):
        stream.write(payload(PART + 1))
    returned = []
    waiting = threading.Thread(target=lambda: returned.append(stream.write(payload(PART + 1))))
    waiting.start()
    assert wait_for(lambda: request_held(stand_in))
    time.sleep(0.2)  # into its wait
    stand_in.open_gate("part 1")
    waiting.join(20)
    assert not waiting.is_alive()
    return returned + [stream.write(payload(PART + 1))]


# (id, writes once part 1 is on its way, which it fails; what they returned)
AFTER_A_FAILED_PART = [("after the failure", writes_after_the_failure),
                       ("waiting for room", write_waiting_for_room)]


@pytest.mark.parametrize("writes", [c[1] for c in AFTER_A_FAILED_PART], ids=[c[0] for c in AFTER_A_FAILED_PART])
def test_writes_after_a_part_failed_on_the_pool_return_and_send_nothing(env, writes):
    """The part's error waits for close: no write raises it, and none sends anything more."""
    s = env.stand_in
    s.add_fault(method="PUT", query=r"partNumber=1(&|$)", status=400, gate="part 1", gate_timeout_ms=20000)
    client = env.client(part_size=PART, pool_threads_num=1)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(PART + 1))
    returned = writes(s, stream)
    assert returned and all(r is None for r in returned), returned
    assert [(r["method"], r["query"].get("partNumber")) for r in s.requests()] == [("POST", None), ("PUT", "1")]
    failed = "^Upload part failed, key:out part_num:1 status:400: injected fault$"
    for _ in range(2):
        with pytest.raises(RuntimeError, match=failed):
            stream.close()
    assert [r["method"] for r in s.requests()] == ["POST", "PUT", "DELETE"]
    assert s.uploads() == []
    assert s.get_raw(BUCKET, "out") is None


COMPLETE_ANSWERS = [
    # (id, body of a 200 answer to the completion)
    ("error code", '{"code": "InternalError"}'),
    ("empty body", ""),
    ("no entity tag", '{"bucket": "test-bucket", "key": "out"}'),
]


@pytest.mark.parametrize("body", [c[1] for c in COMPLETE_ANSWERS], ids=[c[0] for c in COMPLETE_ANSWERS])
@pytest.mark.parametrize("attempts", [1, 3])
def test_completion_answered_200_without_the_object_fails_and_aborts(env, body, attempts):
    s = env.stand_in
    s.add_fault(method="POST", query="uploadId=", status=200, body=body, count=-1)
    client = env.client(part_size=1024, max_attempts=attempts)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    stream.write(payload(10))
    with pytest.raises(RuntimeError, match=r"^complete_multipart_upload failed, key:out (status|ret):\d+"):
        stream.close()
    assert len(completions(s)) == attempts
    assert s.get_raw(BUCKET, "out") is None
    assert s.uploads() == []


def test_completion_answered_200_with_an_error_is_retried(env):
    s = env.stand_in
    s.add_fault(method="POST", query="uploadId=", status=200, body='{"code": "InternalError"}')
    client = env.client(part_size=1024, max_attempts=2)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    stream.close()
    assert s.get_raw(BUCKET, "out") == payload(1025)
    assert s.uploads() == []


# (id, fault on the completion's answer once the service has completed the upload)
LOST_COMPLETION_ANSWERS = [("body cut short", {"truncate_body": 10}), ("headers only", {"truncate_body": 0})]


@pytest.mark.parametrize("cut", [c[1] for c in LOST_COMPLETION_ANSWERS], ids=[c[0] for c in LOST_COMPLETION_ANSWERS])
@pytest.mark.parametrize("attempts", [1, 3])
def test_completion_whose_answer_was_lost_after_it_was_made_stores_the_object(env, cut, attempts):
    s = env.stand_in
    s.add_fault(method="POST", query="uploadId=", **cut)
    client = env.client(part_size=1024, max_attempts=attempts)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    stream.write(payload(10))
    [upload] = s.uploads()
    assert stream.close() is None
    assert s.get_raw(BUCKET, "out") == payload(1025) + payload(10)
    assert stream.close() is None
    assert s.uploads() == []
    assert len(completions(s)) == min(attempts, 2)
    # The abort finds the upload gone, and the head finds its object.
    assert [(r["method"], r["status"]) for r in s.requests()][-2:] == [("DELETE", 404), ("HEAD", 200)]
    stored = [t for level, t in env.log_lines() if level == "INFO" and "complete_multipart_upload" in t]
    assert len(stored) == 1 and stored[0].endswith(
        "complete_multipart_upload failed, but the upload is gone and the object it made is stored, "
        f"key:out upload_id:{upload['uploadId']} size:1035"), stored


def no_object(stand_in):
    return None


def older_object_of_the_same_size(stand_in):
    stand_in.put_raw(BUCKET, "out", b"o" * 2050, last_modified=time.time() - 3600)
    return b"o" * 2050


def new_object_of_another_size(stand_in):
    stand_in.put_raw(BUCKET, "out", b"n" * 2049)
    return b"n" * 2049


def new_object_of_the_same_size(stand_in):
    stand_in.put_raw(BUCKET, "out", b"s" * 2050)
    return b"s" * 2050


# (id, whether another client ended the upload before the completion, what another writer stored
# under the key once the upload had begun (it returns those bytes), the start of close's error)
NOT_MADE = [
    ("gone, no object", True, no_object, "status:404: The specified multipart upload does not exist"),
    ("gone, older object of the same size", True, older_object_of_the_same_size, "status:404: "),
    ("gone, new object of another size", True, new_object_of_another_size, "status:404: "),
    ("still open, new object of the same size", False, new_object_of_the_same_size, "ret:1001: "),
]


@pytest.mark.parametrize("gone,before,error", [c[1:] for c in NOT_MADE], ids=[c[0] for c in NOT_MADE])
def test_completion_lost_unmade_still_fails_whatever_the_key_holds(env, gone, before, error):
    """The first completion is dropped before the service acts on it (every one, while the upload
    stays open): no object under the key is taken for the upload's own unless the upload is gone and
    the object has its size and age."""
    s = env.stand_in
    s.add_fault(method="POST", query="uploadId=", reset="before_headers", count=1 if gone else -1)
    client = env.client(part_size=1024, max_attempts=3)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    there = before(s)
    stream.write(payload(1025))
    # Both parts are in, and close has only the completion to send.
    assert wait_for(lambda: len(s.uploads()[0]["parts"]) == 2)
    if gone:
        s.drop_upload(s.uploads()[0]["uploadId"])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^complete_multipart_upload failed, key:out " + error):
            stream.close()
    assert s.get_raw(BUCKET, "out") == there
    assert s.uploads() == []
    heads = [r for r in s.requests() if r["method"] == "HEAD"]
    assert len(heads) == (1 if gone else 0)


def test_ctrl_c_during_the_head_after_a_lost_completion_answer_interrupts_the_close(env):
    s = env.stand_in
    s.add_faults([dict(method="POST", query="uploadId=", truncate_body=0),
                  dict(method="HEAD", path="/out$", gate="head", gate_timeout_ms=20000)])
    client = env.client(part_size=1024, max_attempts=1)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    stream.write(payload(10))

    def interrupt_the_held_head():
        if wait_for(lambda: request_held(s), 15):
            os.kill(os.getpid(), signal.SIGINT)

    poke = threading.Thread(target=interrupt_the_held_head)
    poke.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            stream.close()
    finally:
        poke.join()
        s.open_gate("head")
    with pytest.raises(RuntimeError, match="^PutObjectStream was interrupted; the upload was abandoned$"):
        stream.close()
    # The completion was made, as the README allows for an interrupted one.
    assert s.get_raw(BUCKET, "out") == payload(1025) + payload(10)
    assert s.uploads() == []


# (id, fault on the initiation's answer once the service has begun the upload)
LOST_INITIATION_ANSWERS = [("body cut short", {"truncate_body": 10}), ("headers only", {"truncate_body": 0})]


@pytest.mark.parametrize("cut", [c[1] for c in LOST_INITIATION_ANSWERS], ids=[c[0] for c in LOST_INITIATION_ANSWERS])
def test_initiation_whose_answer_was_lost_names_the_upload_it_leaves(env, cut):
    s = env.stand_in
    s.add_fault(method="POST", query="uploads", **cut)
    client = env.client(part_size=1024, max_attempts=3)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    stream.close()
    assert s.get_raw(BUCKET, "out") == payload(1025)
    [completed] = completions(s)
    [left] = s.uploads()
    assert left["uploadId"] != completed["query"]["uploadId"] and left["key"] == "out" and not left["parts"]
    warned = [t for level, t in env.log_lines() if level == "WARN" and "init_multipart_upload" in t]
    assert len(warned) == 1 and warned[0].endswith(
        "init_multipart_upload answer lost, key:out attempts:1: an upload the service may have begun for each is left "
        "open"), warned


def test_write_after_close_is_refused(env):
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    stream.write(b"abc")
    stream.close()
    with pytest.raises(RuntimeError):
        stream.write(b"more")
    assert env.stand_in.get_raw(BUCKET, "out") == b"abc"


def test_dropped_stream_is_closed(env):
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(2000))
    stream.write(payload(10))
    del stream
    gc.collect()
    assert env.stand_in.get_raw(BUCKET, "out") == payload(2000) + payload(10)


def test_write_fails_once_the_pool_stops(env):
    s = env.stand_in
    client = env.client(part_size=1024)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(1025))
    del client
    gc.collect()
    not_running = "key:out part_num:2 ret:-1: the worker pool is not running$"
    with pytest.raises(RuntimeError, match="^Failed to enqueue upload part task, " + not_running):
        stream.write(payload(1025))
    with pytest.raises(RuntimeError, match="^Upload part failed, " + not_running):
        stream.close()
    assert s.get_raw(BUCKET, "out") is None


def test_failed_put_names_the_key_and_the_status(env):
    env.stand_in.add_fault(method="PUT", status=503, message="slow down", count=-1)
    stream = env.client(part_size=1024).put_object(BUCKET, "out")
    stream.write(b"small")
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^put_object failed, key:out status:503: slow down$"):
            stream.close()
    assert env.stand_in.get_raw(BUCKET, "out") is None


EARLIER_WRITE = "^PutObjectStream failed in an earlier write; the upload was abandoned$"
FAILED_WRITES = [
    # (id, fault, client options, whether the client goes before the failing write, text of the write
    # that fails, text of every later call, whether an upload was begun)
    ("initiation refused", dict(method="POST", query="uploads", status=503), {}, False,
     "^init_multipart_upload failed! key:out status:503", EARLIER_WRITE, True),
    ("pool stopped", None, {}, True,
     "^Failed to enqueue upload part task, key:out part_num:1 ret:-1: the worker pool is not running$",
     "^Upload part failed, key:out part_num:1 ret:-1: the worker pool is not running$", True),
    # Refused before an upload is begun only to be aborted.
    ("no pool threads", None, dict(pool_threads_num=0), False,
     "^Failed to enqueue upload part task, key:out: pool_threads_num is 0$", EARLIER_WRITE, False),
]


@pytest.mark.parametrize("fault,options,drop_client,error,later,begun", [c[1:] for c in FAILED_WRITES],
                         ids=[c[0] for c in FAILED_WRITES])
@pytest.mark.parametrize("ending", ["closed", "dropped"])
def test_failed_write_stores_nothing(env, fault, options, drop_client, error, later, begun, ending):
    """Once a write has raised, every later write and close raises, and neither close nor dropping
    the stream stores anything: no object with the bytes up to the failure, no upload left open."""
    s = env.stand_in
    if fault is not None:
        s.add_fault(**fault)
    client = env.client(part_size=1024, **options)
    stream = client.put_object(BUCKET, "out")
    stream.write(payload(600))
    if drop_client:
        del client
        gc.collect()
    with pytest.raises(RuntimeError, match=error):
        stream.write(payload(600))
    with pytest.raises(RuntimeError, match=later):
        stream.write(payload(10))
    if ending == "closed":
        for _ in range(2):
            with pytest.raises(RuntimeError, match=later):
                stream.close()
    del stream
    gc.collect()
    assert s.get_raw(BUCKET, "out") is None
    assert s.uploads() == []
    assert not any(r["method"] == "PUT" and "partNumber" not in r["query"] for r in s.requests())
    assert any(r["method"] == "POST" and "uploads" in r["query"] for r in s.requests()) == begun


THREADS_SCRIPT = textwrap.dedent("""
    import random, sys, threading, time
    import _vek_client_imp as m

    ENDPOINT, CREDENTIALS, LOG_PATH, ROUNDS = sys.argv[1:5]
    B = "test-bucket"
    BLOCK = 30 * 1024
    WRITES = 100

    class Config:
        credentials_path = CREDENTIALS
        log_level = 0
        log_path = LOG_PATH
        part_size = 256 * 1024
        pool_threads_num = 8
        max_attempts = 1

    c = m.VekClientImp("test", Config(), ENDPOINT, None, None, None, None)

    def block(t, i):
        return (b"<%d:%d>" % (t, i) * BLOCK)[:BLOCK]

    def check_whole_blocks(key, counts):
        # The object holds whole blocks, each thread's in the order written, counts[t] of thread t.
        if not any(counts):
            try:
                c.head_object(B, key)
            except m.VekException:
                return
            raise AssertionError(key + ": stored though no write returned")
        data = b"".join(c.get_object(B, key, None, None, None))
        assert len(data) == BLOCK * sum(counts), (key, len(data), counts)
        nxt = [0] * len(counts)
        for offset in range(0, len(data), BLOCK):
            chunk = data[offset:offset + BLOCK]
            t = next((t for t in range(len(counts)) if nxt[t] < counts[t] and chunk == block(t, nxt[t])), None)
            assert t is not None, (key, offset // BLOCK, chunk[:16])
            nxt[t] += 1

    for r in range(int(ROUNDS)):
        # A close racing a writer: exactly the writes that returned are stored, every later one raises.
        key = "race-%d" % r
        stream = c.put_object(B, key)
        outcomes = []

        def write():
            for i in range(WRITES):
                try:
                    stream.write(block(0, i))
                    outcomes.append(None)
                except RuntimeError as e:
                    outcomes.append(str(e))

        writer = threading.Thread(target=write)
        writer.start()
        time.sleep(random.uniform(0, 0.01))
        stream.close()
        writer.join(60)
        assert not writer.is_alive()
        returned = next((i for i, o in enumerate(outcomes) if o is not None), WRITES)
        assert set(outcomes[returned:]) <= {"write on a closed PutObjectStream"}, outcomes[returned:][:3]
        check_whole_blocks(key, [returned])

        if r % 10 == 0:
            # Two writers: every write stays whole.
            key = "two-writers-%d" % r
            stream = c.put_object(B, key)
            writers = [threading.Thread(target=lambda t=t: [stream.write(block(t, i)) for i in range(WRITES // 2)])
                       for t in range(2)]
            for w in writers:
                w.start()
            for w in writers:
                w.join(60)
            stream.close()
            check_whole_blocks(key, [WRITES // 2, WRITES // 2])
    print("ok")
""")


def test_write_stream_shared_by_threads_takes_turns(env):
    """write and close of one stream called from several threads at once: the object holds whole
    writes in order, or the call raises; never memory corruption. In a process of its own, so that a
    crash fails the test."""
    args = [sys.executable, "-c", THREADS_SCRIPT, env.stand_in.endpoint, str(env.credentials), str(env.log_path), "40"]
    done = subprocess.run(args, capture_output=True, text=True, timeout=240, env=dict(os.environ))
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-3000:])


# Listings.

def keys_of(stream):
    return [[i.key for i in page.object_info] for page in stream]


def test_listing_pages_prefixes_and_max_keys(env):
    s = env.stand_in
    for key in ["a/1", "a/2", "b", "c/3", "d"]:
        s.put_raw(BUCKET, key, b"x" * len(key))
    client = env.client()
    assert keys_of(client.list_objects(BUCKET, "", "", 2, 0)) == [["a/1", "a/2"], ["b", "c/3"], ["d"]]
    pages = list(client.list_objects(BUCKET, "", "/", 1000, 0))
    assert [[i.key for i in p.object_info] for p in pages] == [["b", "d"]]
    assert [p.common_prefixes for p in pages] == [["a/", "c/"]]
    assert [i.size for i in pages[0].object_info] == [1, 1]
    assert keys_of(client.list_objects(BUCKET, "a/", "", -1, 0)) == [["a/1", "a/2"]]
    # A page of prefixes only is still a page.
    only = list(client.list_objects(BUCKET, "a", "/", 1000, 0))
    assert [(p.object_info, p.common_prefixes) for p in only] == [([], ["a/"])]


def test_listing_failure_raises_after_the_queued_pages(env):
    s = env.stand_in
    for key in "abc":
        s.put_raw(BUCKET, key, b"x")
    s.add_fault(method="GET", path="^/test-bucket$", status=500, skip=1)
    client = env.client()
    stream = client.list_objects(BUCKET, "", "", 1, 0)
    assert [i.key for i in next(stream).object_info] == ["a"]
    for _ in range(2):
        with pytest.raises(m.VekException, match="list_objects failed"):
            next(stream)


@pytest.mark.parametrize("body", ["", "{}"], ids=["empty body", "empty object"])
def test_listing_page_without_a_listing_raises(env, body):
    s = env.stand_in
    for i in range(50):
        s.put_raw(BUCKET, f"k{i:03d}", b"x")
    s.add_fault(method="GET", path="^/test-bucket$", status=200, body=body, skip=2, count=-1)
    stream = env.client(max_attempts=2).list_objects(BUCKET, "", "", 10, 0)
    keys = [i.key for i in next(stream).object_info] + [i.key for i in next(stream).object_info]
    assert keys == [f"k{i:03d}" for i in range(20)]
    with pytest.raises(m.VekException, match="InvalidContent"):
        next(stream)
    assert len([r for r in s.requests() if r["method"] == "GET"]) == 4


SHARD_SCRIPT = textwrap.dedent("""
    import json, sys
    import _vek_client_imp as m

    class Config:
        pass

    endpoint, credentials, log_path, ws, rank, nw, wid = sys.argv[1:]
    c = Config()
    c.credentials_path, c.log_level, c.log_path = credentials, 1, log_path
    c.part_size, c.pool_threads_num, c.max_attempts = 8388608, 2, 1
    shape = [None if v == "None" else int(v) for v in (ws, rank, nw, wid)]
    client = m.VekClientImp("test", c, endpoint, *shape)
    print(json.dumps([i.key for page in client.list_objects("test-bucket", "", "", 7, 0) for i in page.object_info]))
""")


def listed_by(env, shape):
    out = subprocess.run([sys.executable, "-c", SHARD_SCRIPT, env.stand_in.endpoint, str(env.credentials),
                          str(env.log_path), *map(str, shape)], capture_output=True, text=True, check=True,
                         env=dict(os.environ)).stdout
    return json.loads(out)


@pytest.mark.parametrize("world_size,num_workers", [(2, 2), (3, 2), (1, 1)])
def test_sharding_partitions_the_listing(env, world_size, num_workers):
    keys = [f"k{i:03d}" for i in range(30)]
    for key in keys:
        env.stand_in.put_raw(BUCKET, key, b"x")
    seen = []
    for rank in range(world_size):
        for worker in range(num_workers):
            got = listed_by(env, (world_size, rank, num_workers, worker))
            assert got == [k for j, k in enumerate(keys)
                           if j % world_size == rank and (j // world_size) % num_workers == worker]
            seen += got
    assert sorted(seen) == keys
    # Without the whole shape there is no sharding.
    assert listed_by(env, (world_size, 0, num_workers, None)) == keys


@pytest.mark.parametrize("shape", [(0, 0, 1, 0), (2, 2, 1, 0), (2, -1, 1, 0), (2, 0, 0, 0), (2, 0, 2, 2),
                                   (2, 0, 2, -1)])
def test_invalid_shapes_are_refused(env, shape):
    client = env.client(shape=shape)
    with pytest.raises(ValueError):
        client.list_objects(BUCKET, "", "", 10, 0)
