"""A private environment for one connector client: HOME, credentials file, log folder and config.

Nothing outside the test's tmp_path is read or written: the configuration object always names a
credentials file and a log path inside it, HOME points into it and the two credential variables
are cleared.
"""

import os
import re
import signal
import subprocess
import threading
import time

import pytest

import _vek_client_imp as m

BUCKET = "test-bucket"
LOG_LINE = re.compile(r"^\[(FATAL|ERROR|WARN|INFO|DEBUG)\] \d{8} \d{2}:\d{2}:\d{2}\.\d{1,3} (.*)$")


class Config:
    """The configuration object: exactly the six attributes the client reads."""

    def __init__(self, **values):
        for name, value in values.items():
            setattr(self, name, value)


class Env:
    def __init__(self, tmp_path, monkeypatch, stand_in):
        self.tmp = tmp_path
        self.stand_in = stand_in
        self.home = tmp_path / "home"
        self.home.mkdir()
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.delenv("KRO_ACCESS_KEY_ID", raising=False)
        monkeypatch.delenv("KRO_SECRET_ACCESS_KEY", raising=False)
        self.credentials = tmp_path / "credentials"
        if stand_in is not None:
            self.write_credentials(stand_in.access_key, stand_in.secret_key)
        self.log_path = tmp_path / "log" / "sdk.log"

    def write_credentials(self, ak, sk, sts=None, path=None):
        lines = ["[Defaults]", f"Ak = {ak}", f"Sk = {sk}"]
        if sts is not None:
            lines.append(f"Sts = {sts}")
        (path or self.credentials).write_text("\n".join(lines) + "\n")

    def config(self, **overrides):
        values = dict(credentials_path=str(self.credentials), log_level=0, log_path=str(self.log_path),
                      part_size=8388608, pool_threads_num=4, max_attempts=1)
        values.update(overrides)
        return Config(**values)

    def client(self, endpoint=None, shape=(None, None, None, None), **overrides):
        if endpoint is None:
            endpoint = self.stand_in.endpoint
        return m.VekClientImp("test", self.config(**overrides), endpoint, *shape)

    def log_lines(self, path=None):
        """(level, text after the time) of every line of the log file."""
        path = path or self.log_path
        if not os.path.exists(path):
            return []
        out = []
        for line in open(path, encoding="utf-8", errors="replace").read().splitlines():
            match = LOG_LINE.match(line)
            if match:
                out.append((match.group(1), match.group(2)))
        return out

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


def wait_for(predicate, timeout=20.0):
    """Polls until predicate() is true; False after timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def request_held(stand_in):
    """True while the stand-in holds an answer at a fault's gate; a request merely on its way (no
    status yet, no fault) does not count."""
    return any(r["status"] is None and r.get("fault") is not None for r in stand_in.requests())


class ThreadCall:
    """call() on a thread of its own, started at once; `value` is its result, or what it raised, once
    `done` is set (None until then)."""

    def __init__(self, call, daemon=False):
        self.done = threading.Event()
        self.value = None

        def run():
            try:
                self.value = call()
            except BaseException as e:  # noqa: BLE001 - handed back to the test
                self.value = e
            self.done.set()

        self.thread = threading.Thread(target=run, daemon=daemon)
        self.thread.start()


def runs_beside(stand_in, gate, blocking_call, timeout=20.0):
    """Runs blocking_call on a thread while the stand-in holds its answer at `gate`.

    Returns (ran_while_blocked, result or exception). The main thread opens the gate only once it
    sees the held request, which takes Python code: if the call kept the interpreter lock, that code
    could not run until the gate timed out and the call had returned.
    """
    running = ThreadCall(blocking_call, daemon=True)
    held = wait_for(lambda: request_held(stand_in), timeout)
    ran_while_blocked = held and not running.done.is_set()
    stand_in.open_gate(gate)
    running.thread.join(60)
    return ran_while_blocked, running.value


def run_child_process(argv, timeout, extra_env=None):
    """(exit code, standard output, standard error) of a child run in a session of its own. A child
    that runs over `timeout` fails the test, with everything it wrote; whatever it forked is killed
    on the way out."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, env=dict(os.environ, **(extra_env or {})))
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the child ran over {timeout} s\nstdout:\n{out}\nstderr:\n{err[-5000:]}")
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return proc.returncode, out, err
