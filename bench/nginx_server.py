"""A local nginx for the connector benchmarks, as a context manager.

    with NginxServer() as server:
        server.write_file("bench", "big", size)    # objects are files under server.root
        ... point a client at server.endpoint; server.url("bench", "big") for curl or urllib ...

nginx runs from its own configuration in a temporary folder, on 127.0.0.1 and a free port, and
speaks just enough of the service for the benchmarks: path-style objects ("/bucket/key") as files
under its root, GET and HEAD with ranges from the static module, PUT written through the dav
module, fixed JSON answers for initiating and completing a multipart upload, part uploads read and
dropped with an ETag in the answer, and no signature checks. The folder goes when the server stops.
"""

import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

UPLOAD_ID = "vek-bench-upload"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pattern_block(size, seed=0x9E3779B97F4A7C15):
    """Bytes that are cheap to make but not all alike (a xorshift stream)."""
    words = []
    x = seed
    for _ in range((size + 7) // 8):
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        words.append(x.to_bytes(8, "little"))
    return b"".join(words)[:size]


def _die_with_parent():
    # The server must not outlive a benchmark that dies.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class NginxServer:
    """`workers`: nginx's worker_processes. One worker puts every connection of a sequential benchmark
    on the same server process, so that its sides differ only in the client."""

    def __init__(self, folder=None, workers="auto"):
        self.workers = workers
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="vek-bench-nginx-")
        self.root = os.path.join(self.folder, "root")
        self.port = None
        self._proc = None

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def url(self, bucket, key):
        return f"{self.endpoint}/{bucket}/{key}"

    def object_path(self, bucket, key):
        return os.path.join(self.root, bucket, key)

    def write_file(self, bucket, key, size, block_size=1 << 20):
        """Writes `size` pattern bytes as the object; returns its path."""
        path = self.object_path(bucket, key)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        block = pattern_block(min(size, block_size))
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
        return path

    def start(self, attempts=5):
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(os.path.join(self.folder, "temp"), exist_ok=True)
        for _ in range(attempts):
            # A port taken between the probe and nginx's bind is retried with another one.
            self.port = free_port()
            with open(self._config_path(), "w") as f:
                f.write(self._config())
            self._proc = subprocess.Popen(
                ["nginx", "-p", self.folder, "-e", self._error_log(), "-c", self._config_path()],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=_die_with_parent)
            if self._wait_ready():
                return self
            self._terminate()
        with open(self._error_log(), errors="replace") as f:
            log = f.read()
        self.stop()
        raise RuntimeError("nginx did not start; error log:\n" + log)

    def stop(self):
        self._terminate()
        if self._own_folder and os.path.isdir(self.folder):
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _terminate(self):
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None

    def _wait_ready(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                time.sleep(0.01)
        return False

    def _config_path(self):
        return os.path.join(self.folder, "nginx.conf")

    def _error_log(self):
        return os.path.join(self.folder, "error.log")

    def _config(self):
        temp = os.path.join(self.folder, "temp")
        # A root master would hand the workers to "nobody", who cannot read a private temp folder.
        user = f"user {pwd.getpwuid(0).pw_name};\n" if os.geteuid() == 0 else ""
        return user + f"""daemon off;
master_process on;
worker_processes {self.workers};
pid {self.folder}/nginx.pid;
error_log {self._error_log()} warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  client_max_body_size 0;
  client_body_buffer_size 1m;
  default_type application/octet-stream;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  # Multipart steps are told apart by method and query, which locations cannot match on.
  map "$request_method $args" $vek_multipart {{
    default "";
    "~^POST (.*&)?uploads(=[^&]*)?(&|$)" initiate;
    "~^POST (.*&)?uploadId=" complete;
    "~^PUT (.*&)?uploadId=" part;
    "~^DELETE (.*&)?uploadId=" abort;
  }}
  server {{
    listen 127.0.0.1:{self.port};
    server_name _;
    root {self.root};
    location ~ ^/(?<vek_bucket>[^/]+)/(?<vek_key>.+)$ {{
      if ($vek_multipart = initiate) {{ rewrite ^ /.vek/initiate last; }}
      if ($vek_multipart = complete) {{ rewrite ^ /.vek/complete last; }}
      if ($vek_multipart = part) {{ rewrite ^ /.vek/part last; }}
      if ($vek_multipart = abort) {{ rewrite ^ /.vek/abort last; }}
      dav_methods PUT DELETE;
      create_full_put_path on;
      dav_access user:rw group:r all:r;
    }}
    location = /.vek/initiate {{
      internal;
      default_type application/json;
      return 200 '{{"bucket":"$vek_bucket","key":"$vek_key","uploadId":"{UPLOAD_ID}"}}';
    }}
    location = /.vek/complete {{
      internal;
      default_type application/json;
      return 200 '{{"bucket":"$vek_bucket","key":"$vek_key","location":"/$vek_bucket/$vek_key","eTag":"vek-bench-etag"}}';
    }}
    # The part's bytes are read and dropped.
    location = /.vek/part {{
      internal;
      add_header ETag '"vek-bench-part"' always;
      return 200;
    }}
    location = /.vek/abort {{
      internal;
      return 204;
    }}
  }}
}}
"""
