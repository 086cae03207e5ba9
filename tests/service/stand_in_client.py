"""Starts the stand-in service as a separate process and talks to its control API.

    with StandIn() as s:                      # or s = StandIn(); s.start(); ...; s.stop()
        s.put_raw("test-bucket", "a/b", b"data")
        ... point the client under test at s.endpoint with s.access_key / s.secret_key ...
        assert s.requests()[-1]["method"] == "GET"

Control requests go to 127.0.0.1 with Python's own HTTP client and bypass signatures. With TLS
the control channel verifies the server against its own certificate, which must therefore name
127.0.0.1 (make_certificate makes such a one).
"""

import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from urllib.parse import quote

SERVICE_DIR = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(SERVICE_DIR, "stand_in.py")
DEFAULT_BUCKET = "test-bucket"
DEFAULT_ACCESS_KEY = "test-ak"
DEFAULT_SECRET_KEY = "test-sk"


class ControlError(Exception):
    def __init__(self, status, body):
        super().__init__(f"control request failed with {status}: {body[:500]!r}")
        self.status = status
        self.body = body


def make_certificate(folder, name="stand-in"):
    """A self-signed certificate and key for 127.0.0.1 made with the openssl command."""
    cert = os.path.join(folder, f"{name}.crt")
    key = os.path.join(folder, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class StandIn:
    def __init__(self, *, access_key=DEFAULT_ACCESS_KEY, secret_key=DEFAULT_SECRET_KEY,
                 security_token="", buckets=(DEFAULT_BUCKET,), tls_cert=None, tls_key=None,
                 extra_args=(), python=None, start_timeout=30.0):
        self.access_key = access_key
        self.secret_key = secret_key
        self.security_token = security_token
        self.buckets = list(buckets)
        self.tls_cert = tls_cert
        self.tls_key = tls_key
        self.extra_args = list(extra_args)
        self.python = python or sys.executable
        self.start_timeout = start_timeout
        self.port = None
        self._proc = None
        self._dir = None

    # Process.

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="vek-stand-in-run-")
        port_file = os.path.join(self._dir, "port")
        cmd = [self.python, SCRIPT, "--port-file", port_file, "--exit-with-parent",
               "--access-key", self.access_key, "--secret-key", self.secret_key]
        if self.security_token:
            cmd += ["--security-token", self.security_token]
        for b in self.buckets:
            cmd += ["--bucket", b]
        if self.tls_cert:
            cmd += ["--tls-cert", self.tls_cert, "--tls-key", self.tls_key]
        cmd += self.extra_args
        self._proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                self._cleanup()
                raise RuntimeError(f"the stand-in exited with {self._proc.returncode} at start")
            try:
                with open(port_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.port = int(text)
                    return self
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("the stand-in did not report its port in time")

    def stop(self):
        if self._proc is not None and self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc = None
        self._cleanup()

    def _cleanup(self):
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start() if self._proc is None else self

    def __exit__(self, *exc):
        self.stop()

    @property
    def scheme(self):
        return "https" if self.tls_cert else "http"

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    @property
    def endpoint(self):
        return f"{self.scheme}://{self.host}"

    # Control API.

    def connection(self, timeout=30):
        """A new HTTP(S) connection to the stand-in (the caller closes it)."""
        if self.tls_cert:
            ctx = ssl.create_default_context(cafile=self.tls_cert)
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def control_raw(self, method, path, body=None, headers=None):
        """(status, header list, body bytes) of one control request; path below /__control__."""
        conn = self.connection()
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            conn.request(method, "/__control__" + path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            conn.close()

    def control(self, method, path, body=None, headers=None):
        """The decoded JSON answer of a control request; raises ControlError on failure."""
        status, _, data = self.control_raw(method, path, body, headers)
        if status >= 300:
            raise ControlError(status, data)
        return json.loads(data) if data else None

    def ping(self):
        return self.control("GET", "/ping")

    def reset(self):
        self.control("POST", "/reset")

    def requests(self):
        """Recorded service requests; "body" decoded to bytes (None when not recorded)."""
        records = self.control("GET", "/requests")
        for r in records:
            if r["body"] is not None:
                r["body"] = base64.b64decode(r["body"])
        return records

    def clear_requests(self):
        self.control("DELETE", "/requests")

    def add_fault(self, **spec):
        """Adds one fault (fields as in stand_in.py: method, path, query, status, ...); its id."""
        return self.control("POST", "/faults", spec)["ids"][0]

    def add_faults(self, specs):
        return self.control("POST", "/faults", list(specs))["ids"]

    def faults(self):
        return self.control("GET", "/faults")

    def clear_faults(self):
        self.control("DELETE", "/faults")

    def open_gate(self, name):
        self.control("POST", "/gates/" + quote(name, safe=""))

    def create_bucket(self, name):
        self.control("PUT", "/buckets/" + quote(name, safe=""))

    def delete_bucket(self, name):
        self.control("DELETE", "/buckets/" + quote(name, safe=""))

    def bucket_names(self):
        return self.control("GET", "/buckets")

    def _object_path(self, bucket, key):
        return "/objects/" + quote(bucket, safe="") + "/" + quote(key, safe="")

    def put_raw(self, bucket, key, data, headers=None, last_modified=None):
        """Stores an object without a signature, dated last_modified (seconds since the epoch) when
        given; its entity tag (no quotes)."""
        path = self._object_path(bucket, key)
        if last_modified is not None:
            path += f"?last_modified={int(last_modified)}"
        return self.control("PUT", path, bytes(data), headers)["etag"]

    def get_raw(self, bucket, key):
        """An object's bytes, or None when it does not exist."""
        status, _, data = self.control_raw("GET", self._object_path(bucket, key))
        if status == 404:
            return None
        if status != 200:
            raise ControlError(status, data)
        return data

    def head_raw(self, bucket, key):
        """The headers a get of the object carries ({lower-case name: value}), or None."""
        status, headers, data = self.control_raw("GET", self._object_path(bucket, key))
        if status == 404:
            return None
        if status != 200:
            raise ControlError(status, data)
        return {n.lower(): v for n, v in headers}

    def delete_raw(self, bucket, key):
        self.control("DELETE", self._object_path(bucket, key))

    def list_raw(self, bucket):
        """Every object of the bucket: [{"key", "size", "etag", "last_modified"}] by key."""
        return self.control("GET", "/objects/" + quote(bucket, safe=""))

    def uploads(self):
        return self.control("GET", "/uploads")

    def drop_upload(self, upload_id):
        return self.control("DELETE", "/uploads/" + quote(upload_id, safe=""))

    def add_credential(self, access_key, secret_key, security_token=""):
        self.control("POST", "/credentials", {"access_key": access_key, "secret_key": secret_key,
                                              "security_token": security_token})

    def config(self, **settings):
        """Changes the given settings (none: only reads them); the settings in force."""
        if settings:
            return self.control("POST", "/config", settings)
        return self.control("GET", "/config")
