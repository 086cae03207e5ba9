"""What the connector benchmarks share: a client set up in a temporary folder, measurements in a
child process (so that its peak resident memory is the measured work's alone), curl timings and
the closing RESULT lines."""

import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
GIB = 1 << 30
BUCKET = "bench"
# The client's defaults: what a user gets without tuning.
DEFAULT_PART_SIZE = 8388608
DEFAULT_POOL_THREADS = 16


class Config:
    """The configuration object the client reads: the defaults, with credentials and log in `folder`."""

    def __init__(self, folder, **overrides):
        self.credentials_path = os.path.join(folder, "credentials")
        self.log_level = 1
        self.log_path = os.path.join(folder, "log", "sdk.log")
        self.part_size = DEFAULT_PART_SIZE
        self.pool_threads_num = DEFAULT_POOL_THREADS
        self.max_attempts = 3
        for name, value in overrides.items():
            setattr(self, name, value)
        if not os.path.exists(self.credentials_path):
            # nginx checks no signature; the client only needs keys to sign with.
            with open(self.credentials_path, "w") as f:
                f.write("[Defaults]\nAk = bench-ak\nSk = bench-sk\n")


# A busy process: spins in short bursts with brief sleeps, so the scheduler keeps moving threads
# between CPUs as on a shared machine; it stops by itself at its deadline.
_BUSY = """
import os, sys, time
deadline = time.monotonic() + float(sys.argv[1])
while time.monotonic() < deadline:
    end = time.perf_counter() + 0.005
    while time.perf_counter() < end:
        pass
    time.sleep(0.0005)
"""


class BusyLoad:
    """`count` busy processes for at most `seconds`, stopped when the block ends."""

    def __init__(self, count=None, seconds=600):
        self.count = count if count is not None else max(2, (os.cpu_count() or 2) // 2)
        self.seconds = seconds
        self._procs = []

    def __enter__(self):
        for _ in range(self.count):
            self._procs.append(subprocess.Popen([sys.executable, "-c", _BUSY, str(self.seconds)],
                                                stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent))
        time.sleep(0.2)  # let them get going before anything is measured
        return self

    def __exit__(self, *exc):
        for p in self._procs:
            p.terminate()
        for p in self._procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._procs = []


def _die_with_parent():
    # A load process must not outlive a benchmark that dies.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def make_client(endpoint, folder, **overrides):
    import _vek_client_imp as vek
    return vek.VekClientImp("bench", Config(folder, **overrides), endpoint, None, None, None, None)


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_child(script, **args):
    """Runs `script --child JSON`, echoes its output and returns the JSON object of its last line."""
    proc = subprocess.Popen([sys.executable, script, "--child", json.dumps(args)], stdout=subprocess.PIPE, text=True)
    last = None
    for line in proc.stdout:
        if last is not None:
            print(last, end="", flush=True)
        last = line
    if proc.wait() != 0 or last is None:
        raise RuntimeError(f"{os.path.basename(script)} child failed ({proc.returncode}): {last!r}")
    return json.loads(last)


def child_args():
    """The child's arguments when this process runs as one, else None."""
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return json.loads(sys.argv[2])
    return None


def entry(child, main):
    """A benchmark script's exit code: run as a child by run_child, it prints child(args) as JSON on
    its last line; else it runs main()."""
    args = child_args()
    if args is not None:
        print(json.dumps(child(args)))
        return 0
    return main()


def curl(*args):
    """Seconds of one curl transfer and its byte count, as curl itself measured them."""
    out = subprocess.run(["curl", "-s", "-S", "-f", "-w", "%{time_total} %{size_download} %{size_upload}", *args],
                         stdout=subprocess.PIPE, check=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), int(out[2])


def mib_per_s(nbytes, seconds):
    return nbytes / MIB / seconds


def summary(values):
    return f"best {max(values):8.1f}  median {statistics.median(values):8.1f}"


def round_ratio(ours, theirs):
    """The median of the rounds' ratios: each round measures both back to back, so drifting load on
    the machine cancels out better than in a ratio of bests."""
    return statistics.median(a / b for a, b in zip(ours, theirs))


def print_ratio(name, ours, theirs, goal, what):
    print(f"{what}: per-round ratios " + " ".join(f"{a / b:.2f}" for a, b in zip(ours, theirs))
          + f"; ratio of bests {max(ours) / max(theirs):.2f}")
    return print_result(name, round_ratio(ours, theirs), goal, what + ", median of rounds")


def print_result(name, ratio, goal, what, higher_is_better=True):
    met = ratio >= goal if higher_is_better else ratio <= goal
    print(f"RESULT {name:<16} ratio {ratio:.3f} ({what}), goal {'>=' if higher_is_better else '<='} {goal:.2f}: "
          f"{'met' if met else 'MISSED'}", flush=True)
    return met
