"""Workers forked while the parent is busy: the client's pool threads downloading small parts, other
threads heading objects, and native threads of other libraries inside the C library's time functions
and OpenSSL's algorithm store (called through ctypes, which lets go of the interpreter lock), whose
locks a child inherits held. Every child's first request is signed, logged and answered.

The script runs under a time-out of its own (its process group is killed when it runs over), and
each child is killed when it runs over its deadline, so a hang fails the test instead of stalling it.
"""

import json
import os
import sys
import textwrap
import zlib

import pytest

from connector_env import BUCKET, Env, run_child_process

FORKS = 1500
PART = 4096


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


SCRIPT = textwrap.dedent("""
    import ctypes, ctypes.util, json, os, signal, sys, threading, time, zlib
    import _vek_client_imp as m

    endpoint, credentials, log_path, forks, part, small = sys.argv[1:7]
    forks, part, small = int(forks), int(part), int(small)
    BUCKET = "test-bucket"

    class Config:
        pass

    c = Config()
    c.credentials_path, c.log_level, c.log_path = credentials, 1, log_path
    c.part_size, c.pool_threads_num, c.max_attempts = part, 8, 1
    client = m.VekClientImp("test", c, endpoint, None, None, None, None)
    parts_crc = json.loads(sys.argv[7])

    stop = threading.Event()
    parent_errors = []

    def reader():
        while not stop.is_set():
            crc, size = 0, 0
            stream = client.get_object(BUCKET, "fork/parts", None, None, None)
            for chunk in stream:
                crc, size = zlib.crc32(chunk, crc), size + len(chunk)
            if [size, crc] != parts_crc:
                parent_errors.append(f"read {size} {crc}")

    def header():
        while not stop.is_set():
            if client.head_object(BUCKET, "fork/small").size != small:
                parent_errors.append("head")

    class Tm(ctypes.Structure):
        _fields_ = [(n, ctypes.c_int) for n in ("sec", "min", "hour", "mday", "mon", "year", "wday", "yday",
                                                 "isdst")] + [("gmtoff", ctypes.c_long), ("zone", ctypes.c_char_p)]

    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    crypto = ctypes.CDLL("libcrypto.so.3")
    crypto.EVP_MD_fetch.restype = ctypes.c_void_p
    crypto.EVP_MD_fetch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    crypto.EVP_MD_free.argtypes = [ctypes.c_void_p]

    def time_functions():
        t, tm, n = ctypes.c_long(int(time.time())), Tm(), 0
        while not stop.is_set():
            libc.localtime_r(ctypes.byref(t), ctypes.byref(tm))
            libc.mktime(ctypes.byref(tm))
            libc.gmtime_r(ctypes.byref(t), ctypes.byref(tm))
            n += 1
            if n % 64 == 0:
                libc.tzset()

    def openssl_fetches():
        n = 0
        while not stop.is_set():
            # Property queries the store has not cached yet take its write lock.
            query = f"?fork{n % 2000}=yes".encode()
            crypto.EVP_MD_free(crypto.EVP_MD_fetch(None, b"SHA256" if n % 2 else b"MD5", query))
            n += 1

    threads = [threading.Thread(target=f, daemon=True)
               for f in (reader, reader, reader, header, time_functions, time_functions, openssl_fetches)]
    for t in threads:
        t.start()
    time.sleep(0.2)

    def child():
        # The main thread never sent a request in the parent: this head is its first, signed and
        # logged here.
        try:
            if client.head_object(BUCKET, "fork/small").size != small:
                return 2
            if len(b"".join(client.get_object(BUCKET, "fork/small", None, None, None))) != small:
                return 3
        except Exception as e:  # noqa: BLE001 - reported through the exit code
            print(f"child {os.getpid()}: {e!r}", file=sys.stderr, flush=True)
            return 4
        return 0

    running, forked, hung, failed = {}, 0, 0, []
    try:
        while forked < forks or running:
            while forked < forks and len(running) < 8 and len(failed) < 5:
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        code = child()
                    finally:
                        os._exit(code)
                running[pid] = time.monotonic() + 20
                forked += 1
            if len(failed) >= 5:
                forks = forked
            for pid, deadline in list(running.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    code = os.waitstatus_to_exitcode(status)
                    if code != 0:
                        failed.append(code)
                elif time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    hung += 1
                    failed.append("hung")
                else:
                    continue
                del running[pid]
            time.sleep(0.0005)
    finally:
        for pid in running:
            os.kill(pid, signal.SIGKILL)
    stop.set()
    for t in threads:
        t.join(30)
    print(json.dumps({"forked": forked, "hung": hung, "failed": failed, "parent_errors": parent_errors[:5],
                      "parent_stuck": [t.name for t in threads if t.is_alive()]}))
""")


def test_children_forked_amid_busy_threads_of_the_parent_and_of_other_libraries_never_hang(env):
    parts = os.urandom(24 * PART + 123)
    env.stand_in.put_raw(BUCKET, "fork/parts", parts)
    small = os.urandom(3000)
    env.stand_in.put_raw(BUCKET, "fork/small", small)
    # A failed head leaves the size unknown: the stream reads in parts on the pool.
    env.stand_in.add_fault(method="HEAD", path="fork/parts", count=-1, status=500)
    argv = [sys.executable, "-c", SCRIPT, env.stand_in.endpoint, str(env.credentials), str(env.log_path),
            str(FORKS), str(PART), str(len(small)), json.dumps([len(parts), zlib.crc32(parts)])]
    code, out, err = run_child_process(argv, timeout=240)
    assert code == 0, f"exit {code}\nstdout:\n{out}\nstderr:\n{err[-5000:]}"
    result = json.loads(out)
    assert result == {"forked": FORKS, "hung": 0, "failed": [], "parent_errors": [], "parent_stuck": []}, err[-3000:]
