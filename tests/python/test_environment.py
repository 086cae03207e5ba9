"""The environment while requests run: a client reads the variables it needs (credentials, HOME,
proxies, TZ) once, when it is made, with the interpreter lock held. Another Python thread may change
the environment whenever the lock is released (setenv may move the array a concurrent getenv walks),
so nothing the module runs without the lock may read it.

Each case runs in a child process of its own under a time-out (its process group is killed when it
runs over), so a crash or a hang fails the test instead of the run.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import zlib

import _vek_client_imp as m
import pytest

from connector_env import BUCKET, Env, run_child_process

PART = 4096
PARTED_SIZE = 5 * PART + 123
SMALL_SIZE = 1000
WRITE_SIZE = 3 * PART + 77
# Copied in parts, as one batch of part copies.
LARGE_SIZE = 10485760 + 1
CHILD_TIMEOUT = 240


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def put_objects(stand_in):
    """The objects the children read: {key: [size, crc]}. The parted ones' heads fail, so their reads
    go in parts on the client's pool threads; the small ones are read on the calling thread."""
    stand_in.add_fault(method="HEAD", path="env/parted-", count=-1, status=500)
    objects = {}
    for i in range(4):
        for key, size in ((f"env/small-{i}", SMALL_SIZE + i), (f"env/parted-{i}", PARTED_SIZE + i)):
            data = os.urandom(size)
            stand_in.put_raw(BUCKET, key, data)
            objects[key] = [len(data), zlib.crc32(data)]
    stand_in.put_raw(BUCKET, "env/large", os.urandom(LARGE_SIZE))
    return objects


# The children's common part: a client and the work of one thread, which checks every byte.
PRELUDE = f"PART, WRITE_SIZE, LARGE_SIZE = {PART}, {WRITE_SIZE}, {LARGE_SIZE}\n" + textwrap.dedent("""
    import ctypes, json, os, random, sys, threading, zlib
    import _vek_client_imp as m

    endpoint, credentials, log_path, log_level, objects = sys.argv[1:6]
    objects = json.loads(objects)
    args = sys.argv[6:]
    BUCKET = "test-bucket"

    class Config:
        pass

    c = Config()
    c.credentials_path, c.log_level, c.log_path = credentials, int(log_level), log_path
    c.part_size, c.pool_threads_num, c.max_attempts = PART, 4, 1
    client = m.VekClientImp("test", c, endpoint, None, None, None, None)
    errors = []

    def crc_of(stream):
        crc, size = 0, 0
        for chunk in stream:
            crc, size = zlib.crc32(chunk, crc), size + len(chunk)
        return [size, crc]

    def one_round(worker, n):
        # Reads on this thread and on the pool, a write in parts on the pool, a head, a listing, copies
        # (the first round's in a batch of part copies) and a delete: every path a request takes.
        who = f"worker {worker} round {n}"
        for key, expected in objects.items():
            got = crc_of(client.get_object(BUCKET, key, None, None, None))
            if got != expected:
                errors.append(f"{who}: read {key}: {got} instead of {expected}")
        key = f"env/written-{worker}"
        data = random.Random(n * 100 + worker).randbytes(WRITE_SIZE)
        stream = client.put_object(BUCKET, key)
        for at in range(0, len(data), 5000):
            stream.write(data[at:at + 5000])
        stream.close()
        if client.head_object(BUCKET, key).size != len(data):
            errors.append(f"{who}: head of {key}")
        copy = key + "-copy"
        client.copy_object(BUCKET, key, BUCKET, copy)
        if crc_of(client.get_object(BUCKET, copy, len(data), None, None)) != [len(data), zlib.crc32(data)]:
            errors.append(f"{who}: {copy} differs")
        listed = [i.key for page in client.list_objects(BUCKET, key, "", 1000, 0) for i in page.object_info]
        if listed != [key, copy]:
            errors.append(f"{who}: listing {listed}")
        client.delete_object(BUCKET, copy)
        if n == 0:
            client.copy_object(BUCKET, "env/large", BUCKET, copy)
            if client.head_object(BUCKET, copy).size != LARGE_SIZE:
                errors.append(f"{who}: large copy")
            client.delete_object(BUCKET, copy)

    def work(worker, more):
        # Rounds while more(round) says so; a raised error ends them and is reported like any other.
        n = 0
        try:
            while more(n):
                one_round(worker, n)
                n += 1
        except Exception as e:  # noqa: BLE001 - reported through the output
            errors.append(f"worker {worker} round {n}: {e!r}")
""")


def run_child(env, script, level, objects, *args, extra_env=None):
    """Runs the script in a child; (exit code, standard output, standard error). A child that runs
    over its time-out fails the test."""
    argv = [sys.executable, "-c", PRELUDE + textwrap.dedent(script), env.stand_in.endpoint,
            str(env.credentials), str(env.log_path), str(level), json.dumps(objects), *map(str, args)]
    return run_child_process(argv, CHILD_TIMEOUT, extra_env)


# Runs the workers while a thread adds new variables to the environment; every read of the
# environment in a thread without the interpreter lock races with that thread's setenv.
GROWING_SCRIPT = """
    names = int(args[0])
    grown = threading.Event()
    started = threading.Barrier(5)

    def grow():
        started.wait()
        for i in range(names):
            os.environ[f"VEK_TEST_GROWN_{i}"] = "x" * (i % 64)
        grown.set()

    def rounds(worker):
        started.wait()
        # At least one round, and rounds until the environment has stopped growing.
        work(worker, lambda n: n == 0 or not grown.is_set())

    threads = [threading.Thread(target=rounds, args=(w,)) for w in range(4)] + [threading.Thread(target=grow)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(errors))
"""


@pytest.mark.parametrize("level", [0, 1], ids=["DEBUG", "INFO"])
def test_new_environment_variables_beside_requests(env, level):
    objects = put_objects(env.stand_in)
    for run in range(3):
        code, out, err = run_child(env, GROWING_SCRIPT, level, objects, 20000)
        assert code == 0, f"run {run}: exit {code}\nstderr:\n{err[-5000:]}"
        assert json.loads(out) == [], f"run {run}"


# Counts, by thread that does not hold the interpreter lock, the calls that read the environment:
# getenv and secure_getenv by variable, and the C library's local-time functions, which read TZ.
INTERPOSER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int armed;
static __thread int inside;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static char names[128][80];
static long counts[128];
static int used;

static void note(const char* what, const char* name) {
  if (!__atomic_load_n(&armed, __ATOMIC_ACQUIRE) || inside) return;
  inside = 1;
  int (*held)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "PyGILState_Check");
  if (held == NULL || !held()) {
    char key[80];
    snprintf(key, sizeof(key), "%s%s%s", what, name ? " " : "", name ? name : "");
    pthread_mutex_lock(&mutex);
    int i = 0;
    while (i < used && strcmp(names[i], key) != 0) ++i;
    if (i == used && used < 128) strcpy(names[used++], key);
    if (i < used) ++counts[i];
    pthread_mutex_unlock(&mutex);
  }
  inside = 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

char* getenv(const char* name) { note("getenv", name); return NEXT(getenv)(name); }
char* secure_getenv(const char* name) { note("secure_getenv", name); return NEXT(secure_getenv)(name); }
void tzset(void) { note("tzset", NULL); NEXT(tzset)(); }
struct tm* localtime_r(const time_t* t, struct tm* out) { note("localtime_r", NULL); return NEXT(localtime_r)(t, out); }
struct tm* localtime(const time_t* t) { note("localtime", NULL); return NEXT(localtime)(t); }
time_t mktime(struct tm* tm) { note("mktime", NULL); return NEXT(mktime)(tm); }

void environment_reads_arm(int on) { __atomic_store_n(&armed, on, __ATOMIC_RELEASE); }

/* "what [name] count" lines of the calls noted while armed. */
void environment_reads_report(char* out, int size) {
  pthread_mutex_lock(&mutex);
  int at = 0;
  out[0] = 0;
  for (int i = 0; i < used && at < size; ++i) at += snprintf(out + at, size - at, "%s %ld\n", names[i], counts[i]);
  pthread_mutex_unlock(&mutex);
}
"""


@pytest.fixture(scope="module")
def interposer(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("interposer")
    (folder / "reads.c").write_text(INTERPOSER)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(folder / "reads.so"), str(folder / "reads.c"),
                    "-ldl", "-lpthread"], check=True)
    return str(folder / "reads.so")


COUNTING_SCRIPT = """
    rounds = int(args[0])
    reads = ctypes.CDLL(os.environ["VEK_TEST_INTERPOSER"])
    # The client is made: from here on nothing without the interpreter lock reads the environment.
    reads.environment_reads_arm(1)
    threads = [threading.Thread(target=work, args=(w, lambda n: n < rounds)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    reads.environment_reads_arm(0)
    report = ctypes.create_string_buffer(1 << 16)
    reads.environment_reads_report(report, len(report))
    counted = {}
    for line in report.value.decode().splitlines():
        what, count = line.rsplit(" ", 1)
        counted[what] = int(count)
    print(json.dumps({"errors": errors, "counted": counted}))
"""


@pytest.mark.parametrize("level", [0, 1], ids=["DEBUG", "INFO"])
@pytest.mark.parametrize("proxies", [{}, {"no_proxy": "127.0.0.1", "all_proxy": "http://127.0.0.1:1"}],
                         ids=["no proxy variables", "proxy bypassed"])
def test_requests_read_no_environment_without_the_lock(env, interposer, level, proxies):
    objects = put_objects(env.stand_in)
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), interposer]))
    code, out, err = run_child(env, COUNTING_SCRIPT, level, objects, 3,
                               extra_env=dict(proxies, LD_PRELOAD=preload, VEK_TEST_INTERPOSER=interposer))
    assert code == 0, f"exit {code}\nstderr:\n{err[-5000:]}"
    result = json.loads(out)
    assert result["errors"] == []
    assert result["counted"] == {}


PROXY_NAMES = ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
               "NO_PROXY"]
REFUSING = "<refusing proxy>"

PROXY_CASES = [
    # (id, variables when the client is made, variables instead of them afterwards, requests proxied)
    ("none, one set later", {}, {"http_proxy": REFUSING}, False),
    ("http_proxy, removed later", {"http_proxy": REFUSING}, {}, True),
    ("HTTP_PROXY is never read", {"HTTP_PROXY": REFUSING}, {}, False),
    ("https_proxy is not for http", {"https_proxy": REFUSING, "HTTPS_PROXY": REFUSING}, {}, False),
    ("all_proxy", {"all_proxy": REFUSING}, {}, True),
    ("ALL_PROXY", {"ALL_PROXY": REFUSING}, {}, True),
    ("an empty http_proxy counts as unset", {"http_proxy": "", "ALL_PROXY": REFUSING}, {}, True),
    ("host in no_proxy", {"http_proxy": REFUSING, "no_proxy": "example.com,127.0.0.1"}, {}, False),
    ("NO_PROXY", {"all_proxy": REFUSING, "NO_PROXY": "*"}, {}, False),
    ("no_proxy set later", {"http_proxy": REFUSING}, {"no_proxy": "*"}, True),
]


@pytest.mark.parametrize("made_with,later,proxied", [c[1:] for c in PROXY_CASES], ids=[c[0] for c in PROXY_CASES])
def test_proxy_variables_are_read_when_the_client_is_made(env, monkeypatch, made_with, later, proxied):
    env.stand_in.put_raw(BUCKET, "k", b"v")
    # Bound but not listening: every connection to it is refused at once.
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))
        proxy = f"http://127.0.0.1:{refusing.getsockname()[1]}"
        for name in PROXY_NAMES:
            monkeypatch.delenv(name, raising=False)
        for name, value in made_with.items():
            monkeypatch.setenv(name, proxy if value == REFUSING else value)
        client = env.client()
        for name in made_with:
            monkeypatch.delenv(name)
        for name, value in later.items():
            monkeypatch.setenv(name, proxy if value == REFUSING else value)
        if proxied:
            with pytest.raises(m.VekException):
                client.head_object(BUCKET, "k")
        else:
            assert client.head_object(BUCKET, "k").size == 1
