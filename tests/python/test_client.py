"""VekClientImp against the stand-in: configuration, credentials, log, single-object operations,
retries, and the interpreter lock released while a call blocks."""

import gc
import os
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import _vek_client_imp as m
from connector_env import BUCKET, Config, Env, ThreadCall, runs_beside


@pytest.fixture
def env(tmp_path, monkeypatch, stand_in):
    return Env(tmp_path, monkeypatch, stand_in)


def header(record, name):
    values = [v for n, v in record["headers"] if n.lower() == name.lower()]
    return values[0] if values else None


# Configuration.

CONFIG_ERRORS = [
    # (overrides, attribute to leave out, exception, text the message holds)
    ({}, "max_attempts", AttributeError, "max_attempts"),
    ({}, "credentials_path", AttributeError, "credentials_path"),
    ({"log_level": "1"}, None, RuntimeError,
     r"^configuration attribute log_level must be an int within signed 32 bits, got <class 'str'>$"),
    ({"credentials_path": 5}, None, RuntimeError,
     r"^configuration attribute credentials_path must be a str, got <class 'int'>$"),
    ({"log_path": None}, None, RuntimeError, r"^configuration attribute log_path must be a str"),
    ({"part_size": 1.0}, None, RuntimeError, r"^configuration attribute part_size must be an int"),
    ({"part_size": 2**31}, None, RuntimeError, r"^configuration attribute part_size must be an int"),
    ({"pool_threads_num": "8"}, None, RuntimeError, r"^configuration attribute pool_threads_num must be an int"),
    ({"max_attempts": -2**31 - 1}, None, RuntimeError, r"^configuration attribute max_attempts must be an int"),
    ({"part_size": 0}, None, RuntimeError, "part_size"),
    ({"part_size": -1}, None, RuntimeError, "part_size"),
    ({"part_size": 1073741824}, None, RuntimeError, "part_size"),
    ({"pool_threads_num": -1}, None, RuntimeError, "pool_threads_num"),
]


@pytest.mark.parametrize("overrides,missing,error,text", CONFIG_ERRORS)
def test_configuration_errors_leave_nothing_behind(env, overrides, missing, error, text):
    config = env.config(**overrides)
    if missing:
        delattr(config, missing)
    with pytest.raises(error, match=text):
        m.VekClientImp("test", config, env.stand_in.endpoint, None, None, None, None)
    assert not env.log_path.parent.exists()


def test_a_pool_whose_threads_cannot_be_made_names_pool_threads_num(env):
    # Address space capped in a child, so thread stacks run out after a few hundred threads.
    script = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import _vek_client_imp as m
        from connector_env import Config
        resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
        config = Config(credentials_path={str(env.credentials)!r}, log_level=0, log_path={str(env.log_path)!r},
                        part_size=8388608, pool_threads_num=100000, max_attempts=1)
        try:
            m.VekClientImp("test", config, "http://127.0.0.1:1", None, None, None, None)
        except RuntimeError as e:
            print(e)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("pool_threads_num 100000: the worker threads cannot be started: "), done.stdout


def test_log_path_without_folder_is_refused(env):
    with pytest.raises(RuntimeError) as info:
        env.client(log_path="sdk.log")
    assert str(info.value).startswith("Error creating directory:")


@pytest.mark.parametrize("part_size", [1, 1073741823])
def test_part_size_bounds_are_accepted(env, part_size):
    client = env.client(part_size=part_size)
    env.stand_in.put_raw(BUCKET, "obj", b"x")
    assert client.head_object(BUCKET, "obj").size == 1


@pytest.mark.parametrize("worker_id,suffix", [(None, ""), (0, "_0"), (3, "_3"), (-1, "_-1")])
def test_log_file_name_and_modes(env, tmp_path, worker_id, suffix):
    log_path = tmp_path / "a" / "b" / "sdk.log"
    env.client(log_path=str(log_path), shape=(None, None, None, worker_id))
    opened = tmp_path / "a" / "b" / ("sdk.log" + suffix)
    assert opened.exists()
    assert [p.name for p in opened.parent.iterdir()] == [opened.name]
    for folder in (tmp_path / "a", tmp_path / "a" / "b"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE(opened.stat().st_mode) & 0o077 == 0


def test_log_file_symlink_is_not_followed(env, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("untouched\n")
    env.log_path.parent.mkdir()
    env.log_path.symlink_to(victim)
    client = env.client(log_level=0)
    with pytest.raises(m.VekException):
        client.head_object(BUCKET, "missing")
    assert victim.read_text() == "untouched\n"


LOG_LEVELS = [
    # (log_level, WARN lines written, DEBUG lines written)
    (0, True, True),
    (1, True, False),
    (2, True, False),
    (3, False, False),
    (4, False, False),
    (5, True, False),
    (-1, True, False),
]


@pytest.mark.parametrize("level,warn,debug", LOG_LEVELS)
def test_log_levels_and_line_format(env, level, warn, debug):
    client = env.client(log_level=level)
    with pytest.raises(m.VekException):
        client.head_object(BUCKET, "missing key")
    lines = env.log_lines()
    found = [t for lv, t in lines if lv == "WARN" and "Object not found" in t]
    assert bool(found) == warn
    if warn:
        assert found[0].startswith("cpp/src/vek_client_imp.cc:")
        assert found[0].split(" ", 1)[1] == "Object not found, key:missing key status_code: 404"
    assert any(lv == "DEBUG" for lv, _ in lines) == debug


def test_credentials_never_logged(env):
    env.stand_in.add_credential("tok-ak", "tok-secret-value", "tok-token-value")
    env.write_credentials("tok-ak", "tok-secret-value", "tok-token-value")
    env.stand_in.put_raw(BUCKET, "obj", b"abc")
    client = env.client(log_level=0)
    assert client.head_object(BUCKET, "obj").size == 3
    with pytest.raises(m.VekException):
        client.head_object(BUCKET, "missing")
    assert header(env.stand_in.requests()[0], "x-kro-security-token") == "tok-token-value"
    text = env.log_text()
    assert "DEBUG" in text
    assert "tok-secret-value" not in text and "tok-token-value" not in text


# Credentials: the configured file, else the one under HOME, else the environment.

GOOD = object()
BAD = ("bad-ak", "bad-sk")
CREDENTIAL_CASES = [
    # (id, configured file text, HOME file text, environment, outcome: "ok", "denied" or "no keys")
    ("configured file first", GOOD, BAD, BAD, "ok"),
    ("home file next", None, GOOD, BAD, "ok"),
    ("environment last", None, None, GOOD, "ok"),
    ("nothing anywhere", None, None, None, "no keys"),
    ("file wins over environment", BAD, None, GOOD, "denied"),
    ("keys before the section", "Ak = {ak}\nSk = {sk}\n[Defaults]\n", None, GOOD, "no keys"),
    ("carriage returns", "[Defaults]\r\nAk = {ak}\r\nSk = {sk}\r\n", None, BAD, "ok"),
    ("carriage returns, no blanks", "[Defaults]\r\nAk={ak}\r\nSk={sk}\r\n", None, None, "ok"),
    ("later key wins", "[Defaults]\nAk = other\nSk={sk}\nAk = {ak}\n", None, None, "ok"),
    ("empty value dropped", "[Defaults]\nAk = {ak}\nSk =\n", None, GOOD, "no keys"),
    ("blanks and tabs trimmed", "\n \t[Defaults]\t\n\t Ak \t=\t {ak} \t\n  Sk={sk}\n", None, None, "ok"),
    ("other headers are key lines", "[Defaults]\n[Other]\nAk={ak}\nSk={sk}\n", None, None, "ok"),
    ("value keeps later equals signs", "[Defaults]\nAk = eq=ak==\nSk = {sk}\n", None, None, "ok-eq"),
]


@pytest.mark.parametrize("configured,home,environ,outcome", [c[1:] for c in CREDENTIAL_CASES],
                         ids=[c[0] for c in CREDENTIAL_CASES])
def test_credentials_search_order(env, monkeypatch, configured, home, environ, outcome):
    s = env.stand_in
    s.add_credential("eq=ak==", s.secret_key)

    def text(entry):
        if entry is GOOD:
            return f"[Defaults]\nAk = {s.access_key}\nSk = {s.secret_key}\n"
        if isinstance(entry, tuple):
            return f"[Defaults]\nAk = {entry[0]}\nSk = {entry[1]}\n"
        return entry.format(ak=s.access_key, sk=s.secret_key)

    env.credentials.unlink()
    if configured is not None:
        env.credentials.write_text(text(configured))
    if home is not None:
        (env.home / ".go-krocli").mkdir()
        (env.home / ".go-krocli" / "credentials").write_text(text(home))
    if environ is not None:
        ak, sk = (s.access_key, s.secret_key) if environ is GOOD else environ
        monkeypatch.setenv("KRO_ACCESS_KEY_ID", ak)
        monkeypatch.setenv("KRO_SECRET_ACCESS_KEY", sk)
    s.put_raw(BUCKET, "obj", b"12345")

    if outcome == "no keys":
        with pytest.raises(RuntimeError, match="^no ak/sk in config or env!$"):
            env.client()
        return
    client = env.client()
    if outcome == "denied":
        with pytest.raises(m.VekException, match="^client head failed: "):
            client.head_object(BUCKET, "obj")
        assert s.requests()[-1]["status"] == 403
        return
    assert client.head_object(BUCKET, "obj").size == 5
    expected_ak = "eq=ak==" if outcome == "ok-eq" else s.access_key
    assert header(s.requests()[-1], "Authorization").startswith(f"kro-auth-v1/{expected_ak}/")
    assert header(s.requests()[-1], "x-kro-security-token") is None


def test_endpoint_argument(env):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"x")
    assert env.client(endpoint=s.endpoint).head_object(BUCKET, "obj").size == 1
    # An empty endpoint is kept as it is: nothing can be reached.
    with pytest.raises(m.VekException, match="^client head failed: "):
        env.client(endpoint="").head_object(BUCKET, "obj")


# Single-object operations.

def test_head_object(env):
    s = env.stand_in
    s.put_raw(BUCKET, "dir/obj", b"hello")
    client = env.client()
    info = client.head_object(BUCKET, "dir/obj")
    assert (info.key, info.size) == ("dir/obj", 5)
    assert s.requests()[-1]["method"] == "HEAD"
    # Sizes past 2 GiB and 4 GiB are kept whole.
    for size in (3 * 2**30, 4 * 2**30):
        s.add_fault(method="HEAD", headers={"Content-Length": str(size)})
        assert client.head_object(BUCKET, "dir/obj").size == size


HEAD_FAILURES = [
    # (fault, message start, log text)
    (None, "Service error: The object was not found", "Object not found, key:missing status_code: 404"),
    ({"status": 403, "code": "AccessDenied"}, "client head failed: Unknown Error, HTTP status 403, key:missing",
     "head_object failed, key:missing ret:403"),
    ({"status": 500}, "client head failed: Unknown Error, HTTP status 500, key:missing", "head_object failed, key:missing ret:500"),
    ({"status": 503}, "client head failed: Unknown Error, HTTP status 503, key:missing", "head_object failed, key:missing ret:503"),
]


@pytest.mark.parametrize("fault,message,logged", HEAD_FAILURES)
def test_head_object_failures(env, fault, message, logged):
    client = env.client()
    if fault:
        env.stand_in.add_fault(method="HEAD", **fault)
    with pytest.raises(m.VekException) as info:
        client.head_object(BUCKET, "missing")
    assert isinstance(info.value, Exception)
    assert str(info.value).startswith(message)
    assert any(lv == "WARN" and t.endswith(logged) for lv, t in env.log_lines())


@pytest.mark.parametrize("fault", [{"cut_headers": 2}, {"headers": {"Content-Length": None}}],
                         ids=["cut inside the headers", "no Content-Length"])
@pytest.mark.parametrize("attempts", [1, 3])
def test_head_answer_without_a_size_fails_after_its_attempts(env, fault, attempts):
    """A 200 without a usable Content-Length tells no size: it is a failed answer, retried like one,
    never an object of size -1."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"hello")
    s.add_fault(method="HEAD", count=-1, **fault)
    client = env.client(max_attempts=attempts)
    with pytest.raises(m.VekException) as info:
        client.head_object(BUCKET, "obj")
    assert str(info.value).startswith("client head failed: ") and str(info.value).endswith(", key:obj")
    assert [r["method"] for r in s.requests()] == ["HEAD"] * attempts
    assert any(lv == "WARN" and t.endswith("head_object failed, key:obj ret:1000") for lv, t in env.log_lines())
    # Once only: the next attempt gets the size.
    s.clear_faults()
    s.add_fault(method="HEAD", **fault)
    assert env.client(max_attempts=2).head_object(BUCKET, "obj").size == 5


@pytest.mark.parametrize("key", ["", "/", "///"])
def test_head_object_of_a_key_naming_no_object_is_refused(env, key):
    client = env.client()
    with pytest.raises(m.VekException, match="^client head failed: "):
        client.head_object(BUCKET, key)
    assert env.stand_in.requests() == []


# Every object call refuses a key that is empty or only "/" before anything is sent: the request
# would address the bucket (a listing, a bucket creation or deletion).
ILLEGAL = " ret:1007: argument is illegal"
KEY_CALLS = [
    # (call, exception, text the message ends with); put refuses at the call, before any write.
    pytest.param(lambda c, k: c.head_object(BUCKET, k), m.VekException,
                 "client head failed: argument is illegal, key:{key}", id="head"),
    pytest.param(lambda c, k: list(c.get_object(BUCKET, k, None, None, None)), m.VekException, ILLEGAL, id="get"),
    pytest.param(lambda c, k: list(c.get_object(BUCKET, k, 5, None, None)), m.VekException, ILLEGAL,
                 id="get of a told size"),
    pytest.param(lambda c, k: c.put_object(BUCKET, k), RuntimeError, ILLEGAL, id="put"),
    pytest.param(lambda c, k: c.delete_object(BUCKET, k), m.VekException, ILLEGAL, id="delete"),
    pytest.param(lambda c, k: c.rename_object(BUCKET, k, "target"), m.VekException, ILLEGAL, id="rename source"),
    pytest.param(lambda c, k: c.rename_object(BUCKET, "src", k), m.VekException, ILLEGAL, id="rename target"),
    pytest.param(lambda c, k: c.copy_object(BUCKET, k, BUCKET, "dst"), m.VekException, ILLEGAL, id="copy source"),
    pytest.param(lambda c, k: c.copy_object(BUCKET, "src", BUCKET, k), m.VekException, ILLEGAL, id="copy target"),
]


@pytest.mark.parametrize("key", ["", "/", "//"])
@pytest.mark.parametrize("call,error,ending", KEY_CALLS)
def test_object_call_with_a_key_naming_no_object_is_refused_unsent(env, key, call, error, ending):
    s = env.stand_in
    s.put_raw(BUCKET, "src", b"source bytes")
    s.clear_requests()
    client = env.client()
    with pytest.raises(error) as info:
        call(client, key)
    assert type(info.value) is error
    assert str(info.value).endswith(ending.format(key=key)), str(info.value)
    assert s.requests() == []
    assert s.get_raw(BUCKET, "src") == b"source bytes"
    assert BUCKET in s.bucket_names()


def test_head_object_unreachable_endpoint(env):
    client = env.client(endpoint="http://127.0.0.1:1")
    with pytest.raises(m.VekException) as info:
        client.head_object(BUCKET, "obj")
    text = str(info.value)
    assert text.startswith("client head failed: ") and len(text) > len("client head failed: ")


DELETE_CASES = [
    # (object exists, fault, error expected)
    (True, None, False),
    (False, None, False),
    (True, {"status": 500}, True),
    (True, {"status": 403, "code": "AccessDenied", "message": "denied here"}, True),
]


@pytest.mark.parametrize("exists,fault,fails", DELETE_CASES)
def test_delete_object(env, exists, fault, fails):
    s = env.stand_in
    if exists:
        s.put_raw(BUCKET, "a/b", b"data")
    if fault:
        s.add_fault(method="DELETE", **fault)
    client = env.client()
    if not fails:
        assert client.delete_object(BUCKET, "a/b") is None
        assert s.get_raw(BUCKET, "a/b") is None
        return
    with pytest.raises(m.VekException) as info:
        client.delete_object(BUCKET, "a/b")
    assert "a/b" in str(info.value) and str(fault["status"]) in str(info.value)
    if "message" in fault:
        assert str(info.value).endswith(fault["message"])
    assert s.get_raw(BUCKET, "a/b") == b"data"


def test_rename_object(env):
    s = env.stand_in
    s.put_raw(BUCKET, "old name", b"payload")
    client = env.client()
    assert client.rename_object(BUCKET, "old name", "new/name") is None
    assert s.get_raw(BUCKET, "old name") is None
    assert s.get_raw(BUCKET, "new/name") == b"payload"
    record = s.requests()[-1]
    assert (record["method"], record["key"]) == ("POST", "new/name")
    assert header(record, "x-kro-rename-key") == "old%20name"


@pytest.mark.parametrize("level,logged", [(0, True), (2, True), (3, False)])
def test_rename_object_failure(env, level, logged):
    client = env.client(log_level=level)
    with pytest.raises(m.VekException) as info:
        client.rename_object(BUCKET, "missing", "target")
    assert "missing" in str(info.value) and "404" in str(info.value)
    warns = [t.split(" ", 1)[1] for lv, t in env.log_lines() if lv == "WARN" and t.startswith("cpp/src/vek_client_imp")]
    if not logged:
        assert warns == []
        return
    request_id = header(env.stand_in.requests()[-1], "x-kro-request-id")
    assert warns[0] == "client err: 404"
    assert warns[1].startswith("rename_object: status_code = 404message = ")
    assert warns[1].endswith("requestid = " + request_id)


def test_copy_object(env, capfd):
    s = env.stand_in
    s.create_bucket("other")
    s.put_raw(BUCKET, "src key", b"copied bytes")
    client = env.client()
    assert client.copy_object(BUCKET, "src key", "other", "dst/key") is None
    assert s.get_raw("other", "dst/key") == b"copied bytes"
    assert s.get_raw(BUCKET, "src key") == b"copied bytes"
    record = s.requests()[-1]
    assert (record["method"], record["bucket"], record["key"]) == ("PUT", "other", "dst/key")
    assert header(record, "x-kro-copy-source") == "/test-bucket/src%20key"
    with pytest.raises(m.VekException) as info:
        client.copy_object(BUCKET, "missing", "other", "dst2")
    assert "missing" in str(info.value) and "404" in str(info.value)
    assert s.get_raw("other", "dst2") is None
    assert "copy_object" not in capfd.readouterr().out


@pytest.mark.parametrize("max_attempts,attempts", [(0, 1), (1, 1), (2, 2), (4, 4)])
def test_retries_follow_max_attempts_with_one_request_id(env, max_attempts, attempts):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"x")
    s.add_fault(method="HEAD", status=503, count=-1)
    client = env.client(max_attempts=max_attempts)
    with pytest.raises(m.VekException, match="^client head failed: "):
        client.head_object(BUCKET, "obj")
    records = s.requests()
    assert len(records) == attempts
    assert len({header(r, "x-kro-request-id") for r in records}) == 1


@pytest.mark.parametrize("max_attempts", [0, -1, -(2**31)])
def test_max_attempts_below_one_means_one_attempt(env, max_attempts):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"x")
    # A retry would get through after the third refusal.
    s.add_fault(method="HEAD", status=503, count=3)
    client = env.client(max_attempts=max_attempts)
    with pytest.raises(m.VekException, match="^client head failed: "):
        client.head_object(BUCKET, "obj")
    assert len(s.requests()) == 1


def run_on_a_new_thread(call):
    """call()'s result, or what it raised, on a thread of its own: that thread starts with no kept
    connections, whatever earlier tests left on this one."""
    running = ThreadCall(call)
    running.thread.join(60)
    assert not running.thread.is_alive()
    return running.value


def put(client, bucket, key, size):
    stream = client.put_object(bucket, key)
    stream.write(b"w" * size)
    stream.close()


# (kept connections, max_attempts, sends the service sees)
KEPT_RESENDS = [(1, 1, 2), (1, 3, 4), (6, 0, 6), (6, 1, 6), (6, 3, 8), (9, 5, 10)]
# (id, the request that is reset, the call that sends it)
RESET_CALLS = [
    ("head", dict(method="HEAD", path="/obj$"), lambda c: c.head_object(BUCKET, "obj")),
    ("rename", dict(method="POST", path="/renamed$"), lambda c: c.rename_object(BUCKET, "obj", "renamed")),
    ("put", dict(method="PUT", path="/put$"), lambda c: put(c, BUCKET, "put", 3)),
]


@pytest.mark.parametrize("kept,max_attempts,sends", KEPT_RESENDS)
@pytest.mark.parametrize("fault,call", [c[1:] for c in RESET_CALLS], ids=[c[0] for c in RESET_CALLS])
def test_a_request_on_a_reset_kept_connection_is_sent_again_by_libcurl(env, kept, max_attempts, sends, fault, call):
    """Only the first attempt goes on a kept connection; when one dies before its answer libcurl sends
    the request again on the next kept one, else on a new one, up to 5 more times."""
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"x")
    s.put_raw(BUCKET, "warm", b"x")
    warm = env.client(max_attempts=kept)
    client = env.client(max_attempts=max_attempts)

    def keep_then_call():
        # Each 500 is retried on a new connection and leaves the answered one kept.
        if kept > 1:
            s.add_fault(method="HEAD", path="/warm$", status=500, count=kept - 1)
        warm.head_object(BUCKET, "warm")
        s.clear_requests()
        s.add_fault(reset="before_headers", count=-1, **fault)
        return call(client)

    raised = run_on_a_new_thread(keep_then_call)
    assert isinstance(raised, (m.VekException, RuntimeError)), raised
    assert "ret:1001" in str(raised) or "VEK client occurs error" in str(raised), raised
    sent = [r for r in s.requests() if r["method"] == fault["method"]]
    assert len(sent) == sends
    # Each on a connection of its own.
    assert len({r["peer_port"] for r in sent}) == sends


MISSING_BUCKET = [
    # (id, call on the bucket "nobucket", exception, its whole text)
    ("put_object close", lambda c: put(c, "nobucket", "k", 3), RuntimeError,
     "put_object failed, key:k status:404: The specified bucket does not exist: nobucket"),
    ("multipart write", lambda c: put(c, "nobucket", "k", 5000), RuntimeError,
     "init_multipart_upload failed! key:k status:404: The specified bucket does not exist: nobucket"),
    ("list_objects", lambda c: next(c.list_objects("nobucket", "", "", 1000, 0)), m.VekException,
     "list_objects failed, bucket:nobucket ret:404 code:NoSuchBucket message:The specified bucket does not "
     "exist: nobucket"),
    ("rename_object", lambda c: c.rename_object("nobucket", "obj", "k"), m.VekException,
     "rename_object failed, key:obj target:k ret:404: The specified bucket does not exist: nobucket"),
    ("head_object", lambda c: c.head_object("nobucket", "obj"), m.VekException,
     "Service error: The object was not found"),
    ("get_object", lambda c: next(c.get_object("nobucket", "obj", None, None, None)), m.VekException,
     "Service error: The object was not found, key:obj"),
]


@pytest.mark.parametrize("call,kind,text", [c[1:] for c in MISSING_BUCKET], ids=[c[0] for c in MISSING_BUCKET])
def test_what_each_call_says_of_a_missing_bucket(env, call, kind, text):
    client = env.client(part_size=4096, max_attempts=3)
    with pytest.raises(kind) as info:
        call(client)
    assert str(info.value) == text
    # A 404 is not retried.
    assert len(env.stand_in.requests()) == 1


@pytest.mark.parametrize("setting", ["log_path", "credentials_path"])
def test_nul_in_a_path_is_refused(env, tmp_path, setting):
    value = {"log_path": str(tmp_path / "logs" / "a\0b" / "sdk.log"),
             "credentials_path": str(env.credentials) + "\0.old"}[setting]
    with pytest.raises(ValueError, match=setting):
        env.client(**{setting: value})
    assert not (tmp_path / "logs").exists()
    assert not env.log_path.parent.exists()


def log_descriptors(path):
    """How many descriptors of this process are open on the file."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                count += 1
        except OSError:
            pass
    return count


def test_clients_keep_one_log_descriptor_open(env, tmp_path):
    first = tmp_path / "first" / "sdk.log"
    clients = [env.client(log_path=str(first)) for _ in range(20)]
    assert log_descriptors(first) == 1
    second = tmp_path / "second" / "sdk.log"
    clients.append(env.client(log_path=str(second), log_level=2))
    assert (log_descriptors(first), log_descriptors(second)) == (0, 1)
    with pytest.raises(m.VekException):
        clients[0].head_object(BUCKET, "missing")
    assert "Object not found, key:missing" in second.read_text()
    assert "Object not found" not in first.read_text()


BIG = 10 * 1024 * 1024 + 5  # past the SDK's copy part size


def test_copy_object_of_any_size(env):
    s = env.stand_in
    s.create_bucket("other")
    data = os.urandom(BIG)
    s.put_raw(BUCKET, "big", data)
    client = env.client()
    assert client.copy_object(BUCKET, "big", "other", "big copy") is None
    assert s.get_raw("other", "big copy") == data
    parts = [r for r in s.requests() if r["method"] == "PUT" and "partNumber" in r["query"]]
    assert sorted(header(r, "x-kro-copy-source-range") for r in parts) == \
        ["bytes=0-10485759", "bytes=10485760-10485764"]
    assert s.uploads() == []


def test_copy_object_failure_raises_and_leaves_nothing(env):
    s = env.stand_in
    s.create_bucket("other")
    s.put_raw(BUCKET, "big", os.urandom(BIG))
    s.add_fault(method="PUT", query="partNumber=2", status=500)
    client = env.client()
    with pytest.raises(m.VekException) as info:
        client.copy_object(BUCKET, "big", "other", "dst")
    assert "big" in str(info.value) and "dst" in str(info.value)
    assert s.get_raw("other", "dst") is None
    assert s.uploads() == []


# The interpreter lock is released while a call waits for the service.

def _blocking_cases():
    def head(client):
        return lambda: client.head_object(BUCKET, "obj")

    def learn_size(client):
        return lambda: client.get_object(BUCKET, "obj", None, None, None)

    def read(client):
        stream = client.get_object(BUCKET, "obj", 6, None, None)
        return lambda: next(stream)

    def delete(client):
        return lambda: client.delete_object(BUCKET, "obj")

    def rename(client):
        return lambda: client.rename_object(BUCKET, "obj", "renamed")

    def copy(client):
        return lambda: client.copy_object(BUCKET, "obj", BUCKET, "copied")

    def close(client):
        stream = client.put_object(BUCKET, "written")
        stream.write(b"abc")
        return stream.close

    def write(client):
        stream = client.put_object(BUCKET, "written")
        return lambda: stream.write(b"z" * 2048)

    def list_page(client):
        stream = client.list_objects(BUCKET, "", "", 100, 0)
        return lambda: next(stream)

    return [
        ("head_object", "HEAD", "/obj$", head),
        ("get_object head", "HEAD", "/obj$", learn_size),
        ("GetObjectStream.__next__", "GET", "/obj$", read),
        ("delete_object", "DELETE", "/obj$", delete),
        ("rename_object", "POST", "/renamed$", rename),
        ("copy_object", "PUT", "/copied$", copy),
        ("PutObjectStream.close", "PUT", "/written$", close),
        ("PutObjectStream.write", "POST", "/written$", write),
        ("ListObjectStream.__next__", "GET", "^/test-bucket$", list_page),
    ]


@pytest.mark.parametrize("method,path,make_call", [c[1:] for c in _blocking_cases()],
                         ids=[c[0] for c in _blocking_cases()])
def test_other_threads_run_while_a_call_blocks(env, method, path, make_call):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"object")
    client = env.client(part_size=1024)
    s.clear_requests()
    s.add_fault(method=method, path=path, gate="held", gate_timeout_ms=10000)
    call = make_call(client)
    ran, result = runs_beside(s, "held", call)
    assert ran
    assert not isinstance(result, BaseException), result


def test_streams_outlive_their_client(env):
    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"0123456789")
    client = env.client()
    read = client.get_object(BUCKET, "obj", 10, None, None)
    listing = client.list_objects(BUCKET, "", "", 10, 0)
    write = client.put_object(BUCKET, "small")
    del client
    gc.collect()
    # None of these needs a pool task.
    assert list(read) == [b"0123456789"]
    assert [p.key for page in listing for p in page.object_info] == ["obj"]
    write.write(b"tiny")
    write.close()
    assert s.get_raw(BUCKET, "small") == b"tiny"


def test_clients_built_on_many_threads(env, tmp_path):
    import threading

    s = env.stand_in
    s.put_raw(BUCKET, "obj", b"abc")
    errors = []

    def build(i):
        try:
            client = env.client(log_path=str(tmp_path / f"log{i}" / "sdk.log"))
            assert client.head_object(BUCKET, "obj").size == 3
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all((tmp_path / f"log{i}" / "sdk.log").exists() for i in range(8))


def test_config_object_is_read_attribute_by_attribute(env):
    reads = []

    class Recording(Config):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                reads.append(name)
            return object.__getattribute__(self, name)

    config = Recording(**vars(env.config()))
    m.VekClientImp("test", config, env.stand_in.endpoint, None, None, None, None)
    assert reads == ["credentials_path", "log_level", "log_path", "part_size", "pool_threads_num", "max_attempts"]
    assert os.path.exists(env.log_path)
