"""Local stand-in for the object storage service, for tests, examples and benchmarks.

    python3 tests/service/stand_in.py --port-file F [--tls-cert C --tls-key K]
        [--access-key AK --secret-key SK [--security-token T]] [--bucket NAME ...]
        [--domain vekstore.example] [--spill-dir D] [--spill-threshold BYTES]
        [--record-body-limit BYTES] [--exit-with-parent] [--verbose]

Serves HTTP/1.1 (keep-alive; a Content-Length on every answer but 204) on 127.0.0.1 only, on a
free port unless --port is given; the port is written to the port file (atomically, with a
newline) once the socket listens, and printed as the first line of standard output. With
--tls-cert and --tls-key it serves HTTPS instead. It runs until it gets SIGTERM or SIGINT or a
POST to /__control__/stop; with --exit-with-parent it also ends when its parent process goes away.

Service requests
    Path style ("/bucket/key") and virtual-host style (Host "bucket.<region>.<domain>", any port;
    the bucket may hold dots) are both served. Every service request must carry a valid
    "kro-auth-v1/" signature, in the "Authorization" header or in the query parameter
    "authorization" (presigned form), made with a known credential (default "test-ak" / "test-sk",
    no security token). A credential with a security token requires exactly that token. The
    signature's timestamp plus its expiration must not lie in the past (config "check_expiry").
    A missing, malformed, unknown, wrong or expired signature is answered 403 with one of the codes
    "AccessDenied", "InvalidAccessKeyId", "SignatureDoesNotMatch", "RequestExpired",
    "InvalidToken". Faults (below) are applied before the signature check.

    Errors are answered with the JSON {"code": ..., "message": ..., "requestId": ...};
    "requestId" and the response header "x-kro-request-id" echo the request's "x-kro-request-id"
    (a fresh id when it has none); every answer also carries "x-kro-debug-id".

    GET /bucket (or "/" in virtual-host style): one listing page. Query "prefix", "marker",
        "delimiter", "maxKeys" (default and cap 1000, config "max_keys_cap"; 0 gives an empty,
        untruncated page). Keys are in byte order; keys and common prefixes count together
        towards maxKeys; a truncated page carries "nextMarker" (the last key or common prefix on
        it), an untruncated one none. JSON members: name, prefix, delimiter, marker, nextMarker,
        maxKeys, isTruncated, commonPrefixes [{prefix}], contents [{key, lastModified, eTag, size,
        storageClass, owner {id, displayName}}]; "eTag" without quotes, times as
        "%Y-%m-%dT%H:%M:%SZ" in UTC, the owner always "stand-in".
    HEAD /bucket: 200, or 404 "NoSuchBucket". Other methods on a bucket: 405 "MethodNotAllowed".
    GET and HEAD /bucket/key: the object, whole (200) or one range "bytes=s-e", "bytes=s-",
        "bytes=-n" (206 with "Content-Range: bytes s-e/size"; an end past the object is cut to
        it). A range that starts at or past the end, "bytes=-0" and a suffix range of an empty
        object: 416 "InvalidRange" with "Content-Range: bytes */size". A range header that is not
        one such range, or whose end lies before its start, is ignored (200). Headers: ETag (hex
        MD5 of the body in quotes for a single put; hex MD5 of the parts' binary MD5s, "-" and the
        part count for a multipart object),
        Last-Modified (HTTP date), Content-Type ("application/octet-stream" unless stored),
        Content-Disposition, Content-Encoding, Cache-Control, Expires (as stored),
        x-kro-storage-class ("STANDARD" unless stored), every stored "x-kro-meta-" header,
        Content-MD5 when the put sent one, x-kro-tagging-count when the put sent "x-kro-tagging"
        (number of its "&"-separated pairs), Accept-Ranges, and "x-kro-content-crc32" (CRC-32 of
        the whole object, decimal) on whole-object answers. "versionId" is ignored: there are no
        versions, and no "x-kro-version-id" is ever sent. "x-kro-head-prefix" is ignored.
    PUT /bucket/key: stores the body with the content headers listed above and the user metadata.
        "x-kro-content-crc32" and "x-kro-content-crc32c" (unsigned decimal) and "Content-MD5"
        (base64 of 16 bytes) are checked when sent with a value (an empty value counts as not
        sent): a value that does not parse gives 400 "InvalidDigest", a mismatch 400 "BadDigest",
        and nothing is stored. Answer 200 with ETag, "x-kro-content-crc32" and, when the request
        sent one, "x-kro-content-crc32c".
    PUT with "x-kro-copy-source" ("/bucket/key", percent-encoded, an optional "?versionId=..."
        suffix ignored): copy. With "x-kro-metadata-directive: replace" the new object takes the
        request's metadata, otherwise the source's (with the request's "x-kro-storage-class" when
        sent). The conditions "x-kro-copy-source-if-match", "-if-none-match" (entity tags, quotes
        optional), "-if-unmodified-since" and "-if-modified-since" (HTTP dates; an unparsable one
        is ignored) give 412 "PreconditionFailed". Answer 200 JSON {eTag, lastModified}.
    POST ?uploads: initiate; JSON {bucket, key, uploadId}. Content headers and user metadata sent
        here are kept for the object.
    PUT ?partNumber=N&uploadId=U: upload part (1 <= N <= 10000, else 400 "InvalidArgument"),
        checked like a put; answer 200 with the part's ETag (hex MD5 in quotes). With
        "x-kro-copy-source" it is a part copy of the source's "x-kro-copy-source-range" (same
        forms and 416 rule as a get range; none: the whole source), answered with JSON
        {eTag, lastModified}. Parts may be of any size; a part uploaded again replaces the first.
    POST ?uploadId=U: complete, with the JSON body {"parts": [{"partNumber": N, "eTag": E}, ...]}.
        The list must name uploaded parts (entity tags compared without quotes; else 400
        "InvalidPart") in strictly ascending order (else 400 "InvalidPartOrder"); a missing, empty
        or malformed list gives 400 "InvalidRequest". "x-kro-content-crc32" / "-crc32c" sent
        here are checked against the whole object ("BadDigest"). The object is the listed parts in
        order; "x-kro-meta-" headers sent here replace those of the initiation. Answer JSON
        {bucket, key, location, eTag}.
    DELETE ?uploadId=U: abort, 204. Unknown upload ids (for parts, complete, abort): 404
        "NoSuchUpload".
    POST with "x-kro-rename-key" (the percent-encoded source key): renames the source to the
        request's key, replacing an object of that name; 200, empty body. Other POSTs: 400
        "InvalidRequest".
    DELETE /bucket/key: 200 JSON {"deleteNumber": 1, "isTruncated": false}. With
        "x-kro-delete-recursive: true" it deletes the key and every key under key + "/", at most
        "delete_page_size" (config, default 1000) per request, answering {deleteNumber,
        isTruncated, nextDeleteToken}; the token (the last key deleted) is sent back
        percent-encoded in "x-kro-delete-token". A delete that finds nothing (without a token):
        404 "NoSuchKey".
    A missing bucket gives 404 "NoSuchBucket", a missing key 404 "NoSuchKey" (source keys of
    copies and renames included). Buckets exist only when named with --bucket or created through
    the control API.

Control API (not signature-checked, not recorded, no faults; path style only, since a bucket
name never begins with "_", while a virtual-host request for such a path is an object request).
Bodies are JSON unless said otherwise; errors are 4xx with {"code", "message"}.
    GET    /__control__/ping                 {"ok": true, "port": P}
    POST   /__control__/reset                requests, faults, gates, objects, uploads, buckets
                                             (back to the --bucket list), credentials and config
                                             back to the start state; request numbers restart at 1
    POST   /__control__/stop                 answers, then the server ends
    GET    /__control__/requests             [record, ...] in arrival order; a record is
           {"seq", "time", "method", "target", "path", "raw_query", "query" {name: value},
            "headers" [[name, value], ...] as received, "bucket", "key", "style" ("path" or
            "virtual"), "body_size", "body_crc32", "body" (base64, null past "record_body_limit"
            bytes, --record-body-limit, default 1 MiB), "body_text" (the body when it is UTF-8
            and recorded, else null), "auth" ("header", "presigned" or null), "fault" (id or
            null), "status" (the status sent, null while unanswered or when the connection was
            reset), "error" (the error code answered, or null), "peer_port" (the client's port:
            requests on one connection share it)}
    DELETE /__control__/requests             forgets the records
    POST   /__control__/faults               one fault or a list of them; {"ids": [...]}
    GET    /__control__/faults               the faults not used up, with "id", "hits", "remaining"
    DELETE /__control__/faults               drops every fault
    POST   /__control__/gates/NAME           opens gate NAME (it stays open until reset)
    GET    /__control__/buckets              ["name", ...]
    PUT    /__control__/buckets/NAME         creates the bucket (no error when it exists)
    DELETE /__control__/buckets/NAME         removes it with its objects
    GET    /__control__/objects/BUCKET       [{"key", "size", "etag", "last_modified"}, ...]
    PUT    /__control__/objects/BUCKET/KEY   stores the raw body (KEY percent-encoded), with the
                                             request's content and "x-kro-meta-" headers, and
                                             the query "last_modified" (seconds since the
                                             epoch) as its time when given; {"etag", "size"}
    GET    /__control__/objects/BUCKET/KEY   the raw bytes, with the headers a GET would carry
    DELETE /__control__/objects/BUCKET/KEY   removes the object
    GET    /__control__/uploads              open uploads [{"bucket", "key", "uploadId", "parts"}]
    DELETE /__control__/uploads/ID           ends that upload, as another client's abort would
    GET    /__control__/credentials          ["access key", ...]
    POST   /__control__/credentials          {"access_key", "secret_key", "security_token"?}
    GET    /__control__/config               {"check_expiry", "delete_page_size", "max_keys_cap",
                                              "record_body_limit"}
    POST   /__control__/config               sets any of those

Faults. Each service request is matched, in the order the faults were added, against the faults
not used up; the first that matches applies (one fault per request). Fields:
    "method"           method to match (any when absent)
    "path"             regular expression searched in "/bucket/key" (decoded, the same for both
                       URL styles; "/bucket" for bucket requests)
    "query"            regular expression searched in the raw query string
    "range"            regular expression searched in the request's "Range" header ("" when
                       it has none)
    "skip"             matching requests to let pass before the fault applies (default 0)
    "count"            requests it applies to (default 1; -1: every one until cleared)
    "delay_ms"         wait before the answer's status line
    "gate"             hold the answer until gate NAME opens, or "gate_timeout_ms" (default 30000)
    "open_gate"        open gate NAME once this answer has been written
    "status"           answer with this status instead of the store; the body is "body" (a
                       string is sent as it is, any other JSON value as JSON) or, when absent and
                       the status is 400 or more, the error JSON with "code" (default
                       "InjectedFault") and "message"
    "headers"          headers added to the answer ({name: value} or [[name, value], ...]); a
                       header given here replaces the answer's own of that name ("Content-Length"
                       and "Content-Range" included), and a null value leaves it out. A status
                       below 200 gets no Content-Length and its "body" follows the header block
                       as it is, so it can carry the final answer's status line and headers
    "reason"           the reason phrase; null sends a status line without one ("HTTP/1.1 200")
    "reset"            "before_headers" or "after_headers": close the connection with SO_LINGER 0
                       (a TCP reset) before anything is sent, or right after the header block
    "cut_headers"      send the status line and only the first N header lines, then close the
                       connection in order (no reset), as a connection cut inside the headers
                       looks to the client
    "truncate_body"    send only the first N body bytes, announce at least N + 1, then close
    "body_delay_ms"    pause mid-body, after "body_delay_after" bytes (default half the body)
A fault without "status" lets the store answer (after its delays), so a fault can delay, reset
or truncate ordinary answers too.

CRC-32C is computed in pure Python (a few MB/s), only when a request sends "x-kro-content-crc32c".
Objects larger than the spill threshold (default 8 MiB) are kept in files of a temporary folder,
removed when the server ends.
"""

import argparse
import base64
import binascii
import email.utils
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import traceback
import uuid
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, unquote_to_bytes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stand_in_auth as auth  # noqa: E402
import stand_in_store as store_mod  # noqa: E402
from stand_in_store import ServiceError, iso8601, strip_quotes  # noqa: E402

CONTROL_PREFIX = "/__control__"
MIB = 1024 * 1024
DEFAULT_CONFIG = {
    "check_expiry": True,
    "delete_page_size": 1000,
    "max_keys_cap": 1000,
    "record_body_limit": MIB,
}
FAULT_FIELDS = {"method", "path", "query", "range", "skip", "count", "delay_ms", "gate",
                "gate_timeout_ms", "open_gate", "status", "body", "code", "message", "headers",
                "reason", "reset", "cut_headers", "truncate_body", "body_delay_ms",
                "body_delay_after"}
JSON_TYPE = ("Content-Type", "application/json")

# Requests may carry many user metadata headers.
http.client._MAXHEADERS = 1000


def http_date(seconds=None):
    return email.utils.formatdate(seconds, usegmt=True)


def dumps(value):
    return json.dumps(value, separators=(",", ":")).encode()


class Answer:
    """Status, headers and body of one answer; the body is bytes or (Content, start, length)."""

    def __init__(self, status, headers=(), body=b"", error_code=None):
        self.status = status
        self.headers = list(headers)
        self.body = body
        self.error_code = error_code

    def body_length(self):
        return len(self.body) if isinstance(self.body, (bytes, bytearray)) else self.body[2]


def json_answer(value, status=200, headers=()):
    return Answer(status, [JSON_TYPE, *headers], dumps(value))


def error_answer(status, code, message, request_id, headers=()):
    body = {"code": code, "message": message, "requestId": request_id}
    return Answer(status, [JSON_TYPE, *headers], dumps(body), error_code=code)


class Fault:
    def __init__(self, fid, spec):
        unknown = set(spec) - FAULT_FIELDS
        if unknown:
            raise ValueError(f"unknown fault fields: {sorted(unknown)}")
        self.id = fid
        self.spec = spec
        self.method = spec.get("method")
        self.path = re.compile(spec["path"]) if "path" in spec else None
        self.query = re.compile(spec["query"]) if "query" in spec else None
        self.range = re.compile(spec["range"]) if "range" in spec else None
        self.skip = int(spec.get("skip", 0))
        self.remaining = int(spec.get("count", 1))
        if self.remaining == 0 or self.remaining < -1:
            raise ValueError('"count" is 1 or more, or -1 for every request')
        self.hits = 0
        if spec.get("reset") not in (None, "before_headers", "after_headers"):
            raise ValueError('"reset" is "before_headers" or "after_headers"')
        headers = spec.get("headers", [])
        self.headers = list(headers.items()) if isinstance(headers, dict) else \
            [tuple(h) for h in headers]

    def matches(self, ex):
        return ((self.method is None or self.method.upper() == ex.method)
                and (self.path is None or self.path.search(ex.resource))
                and (self.query is None or self.query.search(ex.raw_query))
                and (self.range is None or self.range.search(ex.headers.get("Range") or "")))

    def answer(self, request_id):
        spec = self.spec
        status = int(spec["status"])
        if "body" in spec:
            body = spec["body"]
            body = body.encode() if isinstance(body, str) else dumps(body)
            return Answer(status, [], body)
        if status >= 400:
            return error_answer(status, spec.get("code", "InjectedFault"),
                                spec.get("message", "injected fault"), request_id)
        return Answer(status)

    def describe(self):
        return {**self.spec, "id": self.id, "hits": self.hits, "remaining": self.remaining}


class Exchange:
    """One received request, decoded."""

    def __init__(self, handler, domain):
        self.method = handler.command
        # The raw target: the HTTP layer folds a leading "//" of its own copy of the path.
        words = handler.requestline.split()
        target = words[1] if len(words) >= 2 else "/"
        m = re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]*", target)
        if m:
            target = target[m.end():] or "/"
        self.target = target
        self.raw_path, _, self.raw_query = target.partition("?")
        self.headers = handler.headers
        self.header_list = list(handler.headers.items())
        self.path_bytes = unquote_to_bytes(auth.wire(self.raw_path))
        self.path = self.path_bytes.decode("utf-8", errors="surrogateescape")
        self.query_pairs = auth.parse_query(self.raw_query)
        self.query = {n.decode("utf-8", errors="surrogateescape"):
                      v.decode("utf-8", errors="surrogateescape") for n, v in self.query_pairs}
        self.request_id = handler.headers.get("x-kro-request-id") or str(uuid.uuid4())
        host_bucket = bucket_from_host(handler.headers.get("Host", ""), domain)
        if host_bucket is not None:
            self.style, self.bucket = "virtual", host_bucket
            self.key = self.path[1:] if self.path.startswith("/") else self.path
        else:
            self.style = "path"
            self.bucket, _, self.key = self.path[1:].partition("/") \
                if self.path.startswith("/") else ("", "", "")
        self.resource = "/" + self.bucket + ("/" + self.key if self.key else "")
        self.body = None
        self.receiver = None

    def header(self, name):
        """The header's value, or "" when absent."""
        return self.headers.get(name) or ""

    def is_control(self):
        return self.style == "path" and (self.path == CONTROL_PREFIX
                                         or self.path.startswith(CONTROL_PREFIX + "/"))


def bucket_from_host(host, domain):
    """The bucket named by a virtual-host Host header ("bucket.region.<domain>[:port]"), or None."""
    name = host.strip()
    if name.startswith("["):
        return None
    name = name.rsplit(":", 1)[0].lower().rstrip(".")
    suffix = "." + domain.lower()
    if not name.endswith(suffix):
        return None
    rest = name[:-len(suffix)]
    bucket, dot, _region = rest.rpartition(".")
    return bucket if dot and bucket else None


def parse_http_date(text):
    try:
        return int(email.utils.parsedate_to_datetime(text).timestamp())
    except (TypeError, ValueError, IndexError):
        return None


def read_body(handler, sink):
    """Reads the request body (Content-Length or chunked) into sink.write."""
    rfile = handler.rfile
    if "chunked" in (handler.headers.get("Transfer-Encoding") or "").lower():
        while True:
            size = int(rfile.readline(65537).split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return
            _read_exact(rfile, size, sink)
            rfile.readline(65537)
    length = int(handler.headers.get("Content-Length") or 0)
    if length < 0:
        raise ValueError("negative Content-Length")
    _read_exact(rfile, length, sink)


def _read_exact(rfile, n, sink):
    while n > 0:
        chunk = rfile.read(min(n, MIB))
        if not chunk:
            raise ConnectionError("the request body ended early")
        sink.write(chunk)
        n -= len(chunk)


class App:
    """State of one stand-in: store, credentials, records, faults, gates and settings."""

    def __init__(self, args, spill_dir):
        self.domain = args.domain
        self.verbose = args.verbose
        self.start_buckets = list(args.bucket or [])
        self.start_credential = auth.Credential(args.access_key, args.secret_key,
                                                args.security_token or "")
        self.start_config = dict(DEFAULT_CONFIG, record_body_limit=args.record_body_limit)
        self.store = store_mod.Store(spill_dir, args.spill_threshold)
        self.lock = threading.Lock()
        self.server = None
        self.reset()

    def reset(self):
        self.store.reset(self.start_buckets)
        with self.lock:
            self.credentials = {self.start_credential.access_key: self.start_credential}
            self.config = dict(self.start_config)
            self.records = []
            self.seq = 0
            self.faults = []
            self.fault_seq = 0
            for gate in getattr(self, "gates", {}).values():
                gate.set()
            self.gates = {}

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    # One request.

    def handle(self, h):
        ex = Exchange(h, self.domain)
        ex.receiver = self.store.receiver()
        try:
            read_body(h, ex.receiver)
        except ValueError:
            ex.receiver.discard()
            h.close_connection = True
            self.write(h, ex, error_answer(400, "InvalidRequest", "The request body is malformed",
                                           ex.request_id))
            return
        except BaseException:
            ex.receiver.discard()
            raise
        ex.body = ex.receiver.finish()
        if ex.is_control():
            try:
                answer = self.control(h, ex)
            except ServiceError as e:
                answer = json_answer({"code": e.code, "message": e.message}, e.status)
            except (ValueError, KeyError, TypeError, re.error) as e:
                answer = json_answer({"code": "InvalidRequest", "message": str(e)}, 400)
            self.write(h, ex, answer)
            if getattr(h, "stop_after", False):
                threading.Thread(target=self.server.shutdown, daemon=True).start()
            return
        record = self.record(ex, h.client_address[1])
        fault = self.match_fault(ex)
        record["fault"] = fault.id if fault else None
        spec = fault.spec if fault else {}
        if spec.get("delay_ms"):
            time.sleep(spec["delay_ms"] / 1000)
        if spec.get("gate"):
            self.gate(spec["gate"]).wait(spec.get("gate_timeout_ms", 30000) / 1000)
        if spec.get("reset") == "before_headers":
            h.reset_connection()
            return
        if fault and "status" in spec:
            answer = fault.answer(ex.request_id)
        else:
            answer = self.service(ex, record)
        record["error"] = answer.error_code
        self.write(h, ex, answer, fault, record)
        if spec.get("open_gate"):
            self.gate(spec["open_gate"]).set()

    def record(self, ex, peer_port):
        with self.lock:
            self.seq += 1
            limit = self.config["record_body_limit"]
            record = {
                "seq": self.seq, "time": time.time(), "method": ex.method, "target": ex.target,
                "path": ex.raw_path, "raw_query": ex.raw_query, "query": ex.query,
                "headers": [[n, v] for n, v in ex.header_list], "bucket": ex.bucket or None,
                "key": ex.key or None, "style": ex.style, "body_size": ex.receiver.size,
                "body_crc32": ex.receiver.crc32,
                "body": ex.body.read(0, ex.body.size) if ex.body.size <= limit else None,
                "auth": None, "fault": None, "status": None, "error": None,
                "peer_port": peer_port,
            }
            self.records.append(record)
        return record

    def match_fault(self, ex):
        with self.lock:
            for fault in self.faults:
                if not fault.matches(ex):
                    continue
                if fault.skip > 0:
                    fault.skip -= 1
                    continue
                fault.hits += 1
                if fault.remaining > 0:
                    fault.remaining -= 1
                    if fault.remaining == 0:
                        self.faults.remove(fault)
                return fault
        return None

    def service(self, ex, record):
        with self.lock:
            credentials = dict(self.credentials)
            check_expiry = self.config["check_expiry"]
        try:
            record["auth"] = auth.verify(ex.method, ex.path_bytes, ex.query_pairs, ex.headers,
                                         credentials, check_expiry)
        except auth.AuthError as e:
            return error_answer(403, e.code, e.message, ex.request_id)
        try:
            return self.route(ex)
        except ServiceError as e:
            return error_answer(e.status, e.code, e.message, ex.request_id, e.headers)

    # Writing answers.

    def write(self, h, ex, answer, fault=None, record=None):
        spec = fault.spec if fault else {}
        reason = spec["reason"] if "reason" in spec else _phrase(answer.status)
        lines = [f"HTTP/1.1 {answer.status}" + ("" if reason is None else f" {reason}")]
        headers = [("Date", http_date()), ("Server", "vek-stand-in")]
        if not ex.is_control():
            headers += [("x-kro-request-id", ex.request_id),
                        ("x-kro-debug-id", f"stand-in-{record['seq'] if record else 0:08x}")]
        replaced = {n.lower() for n, _ in fault.headers} if fault else set()
        extra = [(n, v) for n, v in answer.headers if n.lower() not in replaced] + \
            (fault.headers if fault else [])
        given = {n.lower() for n, _ in extra}
        headers = [(n, v) for n, v in headers if n.lower() not in given]
        headers += [(n, v) for n, v in extra if v is not None]
        length = answer.body_length()
        send = length
        truncate = spec.get("truncate_body")
        if truncate is not None:
            send = min(int(truncate), length)
            h.close_connection = True
        if "content-length" not in given and answer.status >= 200 and \
                answer.status not in (204, 304):
            announced = length if truncate is None else max(length, int(truncate) + 1)
            headers.append(("Content-Length", str(announced)))
        if h.close_connection:
            headers.append(("Connection", "close"))
        lines += [f"{n}: {v}" for n, v in headers]
        if spec.get("cut_headers") is not None:
            lines = lines[:1 + int(spec["cut_headers"])]
            if record is not None:
                record["status"] = None
            h.wfile.write(("\r\n".join(lines) + "\r\n").encode("latin-1", errors="replace"))
            h.close_connection = True
            return
        block = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", errors="replace")
        if ex.method == "HEAD" or spec.get("reset") == "after_headers":
            send = 0
        # Recorded before the answer goes out: a client may have read it all, and a test may ask for
        # the records, before this thread runs again.
        if record is not None:
            record["status"] = answer.status
        if isinstance(answer.body, (bytes, bytearray)) and send <= 65536 and \
                not spec.get("body_delay_ms"):
            h.wfile.write(block + answer.body[:send])
            send = 0
        else:
            h.wfile.write(block)
        if spec.get("reset") == "after_headers":
            if record is not None:
                record["status"] = None
            h.reset_connection()
            return
        if send == 0:
            return
        pause_at = send
        if spec.get("body_delay_ms"):
            pause_at = min(send, int(spec.get("body_delay_after", length // 2)))
        h.send_body(answer.body, 0, pause_at)
        if pause_at < send:
            time.sleep(spec["body_delay_ms"] / 1000)
            h.send_body(answer.body, pause_at, send - pause_at)

    # The object store.

    def route(self, ex):
        if not ex.bucket:
            raise ServiceError(400, "InvalidRequest", "The request names no bucket")
        if not ex.key:
            if ex.method == "GET":
                return self.list_objects(ex)
            if ex.method == "HEAD":
                if not self.store.has_bucket(ex.bucket):
                    raise store_mod.no_such_bucket(ex.bucket)
                return Answer(200)
            raise ServiceError(405, "MethodNotAllowed", f"{ex.method} is not allowed on a bucket")
        q = ex.query
        if ex.method in ("GET", "HEAD"):
            return self.get_object(ex)
        if ex.method == "PUT":
            source = ex.header("x-kro-copy-source")
            if "partNumber" in q or "uploadId" in q:
                return self.copy_part(ex, source) if source else self.upload_part(ex)
            return self.copy_object(ex, source) if source else self.put_object(ex)
        if ex.method == "POST":
            if "uploads" in q:
                return self.initiate(ex)
            if "uploadId" in q:
                return self.complete(ex)
            if ex.headers.get("x-kro-rename-key") is not None:
                return self.rename(ex)
            raise ServiceError(400, "InvalidRequest", "Unknown POST operation")
        if ex.method == "DELETE":
            if "uploadId" in q:
                self.store.abort(ex.bucket, ex.key, q["uploadId"])
                return Answer(204)
            return self.delete_object(ex)
        raise ServiceError(405, "MethodNotAllowed", f"{ex.method} is not allowed on an object")

    def get_object(self, ex):
        obj = self.store.head(ex.bucket, ex.key)
        size = obj.content.size
        rng = store_mod.parse_range(ex.headers.get("Range"), size)
        headers = object_headers(obj)
        if rng is None:
            headers.append(("x-kro-content-crc32", str(obj.content.crc32())))
            return Answer(200, headers, (obj.content, 0, size))
        start, length = rng
        headers.append(("Content-Range", f"bytes {start}-{start + length - 1}/{size}"))
        return Answer(206, headers, (obj.content, start, length))

    def check_digests(self, ex, content, crc32=None):
        """Checks the checksum headers the request sent against content; returns the answer's."""
        crc32 = content.crc32() if crc32 is None else crc32
        answer = [("x-kro-content-crc32", str(crc32))]
        checks = [("x-kro-content-crc32", lambda: crc32)]
        if ex.header("x-kro-content-crc32c"):
            checks.append(("x-kro-content-crc32c", content.crc32c))
            answer.append(("x-kro-content-crc32c", str(content.crc32c())))
        for name, actual in checks:
            value = ex.header(name)
            if not value:
                continue
            if not re.fullmatch(r"\d{1,10}", value) or int(value) > 0xFFFFFFFF:
                raise ServiceError(400, "InvalidDigest", f"{name} is not an unsigned 32-bit number")
            if int(value) != actual():
                raise ServiceError(400, "BadDigest", f"{name} does not match the body")
        return answer

    def check_md5(self, ex):
        value = ex.header("Content-MD5")
        if not value:
            return None
        try:
            digest = base64.b64decode(value, validate=True)
        except binascii.Error:
            digest = b""
        if len(digest) != 16:
            raise ServiceError(400, "InvalidDigest", "Content-MD5 is not the base64 of 16 bytes")
        if digest != ex.receiver.md5.digest():
            raise ServiceError(400, "BadDigest", "Content-MD5 does not match the body")
        return value

    def received(self, ex):
        return store_mod.Content.of_blob(ex.body, ex.receiver.crc32)

    def put_object(self, ex):
        if not self.store.has_bucket(ex.bucket):
            raise store_mod.no_such_bucket(ex.bucket)
        content = self.received(ex)
        answer = self.check_digests(ex, content)
        content_md5 = self.check_md5(ex)
        headers, user_meta = store_mod.metadata_from_headers(ex.header_list)
        tagging = ex.header("x-kro-tagging")
        tags = len([t for t in tagging.split("&") if t]) if tagging else None
        obj = self.store.put(ex.bucket, ex.key, content, ex.receiver.md5.hexdigest(), headers,
                             user_meta, content_md5, tags)
        return Answer(200, [("ETag", f'"{obj.etag}"'), *answer])

    def part_number(self, ex):
        text = ex.query.get("partNumber", "")
        if not re.fullmatch(r"\d{1,5}", text) or not 1 <= int(text) <= store_mod.MAX_PART_NUMBER:
            raise ServiceError(400, "InvalidArgument", "partNumber must lie between 1 and 10000")
        return int(text)

    def upload_part(self, ex):
        number = self.part_number(ex)
        upload_id = ex.query.get("uploadId", "")
        self.store.check_upload(ex.bucket, ex.key, upload_id)
        content = self.received(ex)
        answer = self.check_digests(ex, content)
        self.check_md5(ex)
        part = self.store.put_part(ex.bucket, ex.key, upload_id, number, content,
                                   ex.receiver.md5.digest())
        return Answer(200, [("ETag", f'"{part.etag}"'), *answer])

    def copy_source(self, ex, source):
        text = unquote(source, errors="surrogateescape")
        if "?versionId=" in text:
            text = text.rpartition("?versionId=")[0]
        bucket, _, key = text[1:].partition("/") if text.startswith("/") else ("", "", "")
        if not bucket or not key:
            raise ServiceError(400, "InvalidArgument", "x-kro-copy-source is not /bucket/key")
        obj = self.store.head(bucket, key)
        match = ex.header("x-kro-copy-source-if-match")
        none_match = ex.header("x-kro-copy-source-if-none-match")
        unmodified = parse_http_date(ex.header("x-kro-copy-source-if-unmodified-since"))
        modified = parse_http_date(ex.header("x-kro-copy-source-if-modified-since"))
        if ((match and strip_quotes(match) != obj.etag)
                or (none_match and strip_quotes(none_match) == obj.etag)
                or (unmodified is not None and obj.last_modified > unmodified)
                or (modified is not None and obj.last_modified <= modified)):
            raise ServiceError(412, "PreconditionFailed", "A copy source condition does not hold")
        return bucket, key, obj

    def copy_object(self, ex, source):
        if not self.store.has_bucket(ex.bucket):
            raise store_mod.no_such_bucket(ex.bucket)
        bucket, key, _ = self.copy_source(ex, source)
        headers, user_meta = store_mod.metadata_from_headers(ex.header_list)
        replace = ex.header("x-kro-metadata-directive").lower() == "replace"
        obj = self.store.copy(bucket, key, ex.bucket, ex.key, headers, user_meta, replace)
        return json_answer({"eTag": obj.etag, "lastModified": iso8601(obj.last_modified)})

    def copy_part(self, ex, source):
        number = self.part_number(ex)
        upload_id = ex.query.get("uploadId", "")
        self.store.check_upload(ex.bucket, ex.key, upload_id)
        _, _, obj = self.copy_source(ex, source)
        size = obj.content.size
        rng = store_mod.parse_range(ex.header("x-kro-copy-source-range"), size) or (0, size)
        content = obj.content.slice(*rng)
        part = self.store.put_part(ex.bucket, ex.key, upload_id, number, content,
                                   content.md5().digest())
        return json_answer({"eTag": part.etag, "lastModified": iso8601(time.time())})

    def initiate(self, ex):
        headers, user_meta = store_mod.metadata_from_headers(ex.header_list)
        upload = self.store.initiate(ex.bucket, ex.key, headers, user_meta)
        return json_answer({"bucket": ex.bucket, "key": ex.key, "uploadId": upload.upload_id})

    def complete(self, ex):
        upload_id = ex.query["uploadId"]
        self.store.check_upload(ex.bucket, ex.key, upload_id)
        try:
            doc = json.loads(ex.body.read(0, ex.body.size))
            parts = [(p["partNumber"], p["eTag"]) for p in doc["parts"]]
            if not all(type(n) is int and isinstance(e, str) for n, e in parts):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            raise ServiceError(400, "InvalidRequest",
                               "The part list is missing or malformed") from None
        _, user_meta = store_mod.metadata_from_headers(ex.header_list)
        content, etag = self.store.assemble(ex.bucket, ex.key, upload_id, parts)
        answer = []
        if ex.header("x-kro-content-crc32") or ex.header("x-kro-content-crc32c"):
            answer = self.check_digests(ex, content)
        obj = self.store.commit(ex.bucket, ex.key, upload_id, content, etag, user_meta)
        host = ex.header("Host") or "127.0.0.1"
        location = f"{self.scheme}://{host}/{quote(ex.bucket)}/{quote(ex.key)}"
        return json_answer({"bucket": ex.bucket, "key": ex.key, "location": location,
                            "eTag": obj.etag}, headers=answer)

    def rename(self, ex):
        source = unquote(ex.header("x-kro-rename-key"), errors="surrogateescape")
        if not source:
            raise ServiceError(400, "InvalidArgument", "x-kro-rename-key is empty")
        self.store.rename(ex.bucket, source, ex.key)
        return Answer(200)

    def delete_object(self, ex):
        if ex.header("x-kro-delete-recursive").lower() == "true":
            token = unquote(ex.header("x-kro-delete-token"), errors="surrogateescape")
            with self.lock:
                page = self.config["delete_page_size"]
            n, nxt = self.store.delete_recursive(ex.bucket, ex.key, token, page)
            body = {"deleteNumber": n, "isTruncated": nxt is not None}
            if nxt is not None:
                body["nextDeleteToken"] = nxt
            return json_answer(body)
        self.store.delete(ex.bucket, ex.key)
        return json_answer({"deleteNumber": 1, "isTruncated": False})

    def list_objects(self, ex):
        q = ex.query
        text = q.get("maxKeys", "1000")
        if not re.fullmatch(r"\d{1,9}", text):
            raise ServiceError(400, "InvalidArgument", "maxKeys must be a number of 0 or more")
        with self.lock:
            max_keys = min(int(text), self.config["max_keys_cap"])
        prefix, marker, delimiter = q.get("prefix", ""), q.get("marker", ""), q.get("delimiter", "")
        contents, prefixes, truncated, next_marker = self.store.list(
            ex.bucket, prefix, marker, delimiter, max_keys)
        body = {"name": ex.bucket, "prefix": prefix, "delimiter": delimiter, "marker": marker,
                "maxKeys": max_keys, "isTruncated": truncated,
                "commonPrefixes": [{"prefix": p} for p in prefixes],
                "contents": [{"key": k, "lastModified": iso8601(o.last_modified), "eTag": o.etag,
                              "size": o.content.size, "storageClass": o.storage_class(),
                              "owner": store_mod.OWNER} for k, o in contents]}
        if truncated:
            body["nextMarker"] = next_marker
        return json_answer(body)

    # The control API.

    def control(self, h, ex):
        parts = ex.path[len(CONTROL_PREFIX) + 1:].split("/", 2)
        what, method = parts[0], ex.method
        arg = parts[1] if len(parts) > 1 else None
        rest = parts[2] if len(parts) > 2 else None
        body = ex.body.read(0, ex.body.size) if ex.body.size else b""
        doc = lambda: json.loads(body or b"null")  # noqa: E731
        route = (what, method, arg is not None, rest is not None)
        if route == ("ping", "GET", False, False):
            return json_answer({"ok": True, "port": self.server.server_address[1]})
        if route == ("reset", "POST", False, False):
            self.reset()
            return json_answer({"ok": True})
        if route == ("stop", "POST", False, False):
            h.stop_after = True
            h.close_connection = True
            return json_answer({"ok": True})
        if what == "requests" and arg is None:
            with self.lock:
                if method == "DELETE":
                    self.records = []
                    return json_answer({"ok": True})
                if method == "GET":
                    return json_answer([public_record(r) for r in self.records])
        if what == "faults" and arg is None:
            with self.lock:
                if method == "GET":
                    return json_answer([f.describe() for f in self.faults])
                if method == "DELETE":
                    self.faults = []
                    return json_answer({"ok": True})
                if method == "POST":
                    specs = doc()
                    specs = specs if isinstance(specs, list) else [specs]
                    new = []
                    for spec in specs:
                        self.fault_seq += 1
                        new.append(Fault(self.fault_seq, spec))
                    self.faults += new
                    return json_answer({"ids": [f.id for f in new]})
        if route == ("gates", "POST", True, False):
            self.gate(arg).set()
            return json_answer({"ok": True})
        if what == "buckets":
            if route == ("buckets", "GET", False, False):
                return json_answer(self.store.bucket_names())
            if route == ("buckets", "PUT", True, False) and arg:
                self.store.create_bucket(arg)
                return json_answer({"ok": True})
            if route == ("buckets", "DELETE", True, False):
                self.store.delete_bucket(arg)
                return json_answer({"ok": True})
        if what == "objects" and arg:
            if rest is None and method == "GET":
                return json_answer([{"key": k, "size": o.content.size, "etag": o.etag,
                                     "last_modified": o.last_modified}
                                    for k, o in self.store.objects(arg)])
            if rest:
                return self.control_object(ex, method, arg, rest)
        if route == ("uploads", "GET", False, False):
            return json_answer(self.store.uploads())
        if route == ("uploads", "DELETE", True, False):
            self.store.drop_upload(arg)
            return json_answer({"ok": True})
        if what == "credentials" and arg is None:
            with self.lock:
                if method == "GET":
                    return json_answer(sorted(self.credentials))
                if method == "POST":
                    d = doc()
                    cred = auth.Credential(d["access_key"], d["secret_key"],
                                           d.get("security_token") or "")
                    self.credentials[cred.access_key] = cred
                    return json_answer({"ok": True})
        if what == "config" and arg is None:
            with self.lock:
                if method == "POST":
                    d = doc()
                    unknown = set(d) - set(DEFAULT_CONFIG)
                    if unknown:
                        raise ValueError(f"unknown settings: {sorted(unknown)}")
                    for name, value in d.items():
                        self.config[name] = type(DEFAULT_CONFIG[name])(value)
                if method in ("GET", "POST"):
                    return json_answer(self.config)
        raise ServiceError(404, "NoSuchControl", f"No control operation {method} {ex.path}")

    def control_object(self, ex, method, bucket, key):
        if method == "PUT":
            headers, user_meta = store_mod.metadata_from_headers(ex.header_list)
            obj = self.store.put(bucket, key, self.received(ex), ex.receiver.md5.hexdigest(),
                                 headers, user_meta)
            if "last_modified" in ex.query:
                obj.last_modified = int(ex.query["last_modified"])
            return json_answer({"etag": obj.etag, "size": obj.content.size})
        if method == "GET":
            obj = self.store.head(bucket, key)
            return Answer(200, object_headers(obj), (obj.content, 0, obj.content.size))
        if method == "DELETE":
            self.store.delete(bucket, key)
            return json_answer({"ok": True})
        raise ServiceError(405, "MethodNotAllowed", f"{method} is not allowed here")


def object_headers(obj):
    headers = [("ETag", f'"{obj.etag}"'), ("Last-Modified", http_date(obj.last_modified)),
               ("Content-Type", obj.headers.get("Content-Type", store_mod.DEFAULT_CONTENT_TYPE))]
    for name in ("Content-Disposition", "Content-Encoding", "Cache-Control", "Expires"):
        if name in obj.headers:
            headers.append((name, obj.headers[name]))
    headers.append(("x-kro-storage-class", obj.storage_class()))
    headers += obj.user_meta
    if obj.content_md5:
        headers.append(("Content-MD5", obj.content_md5))
    if obj.tagging_count is not None:
        headers.append(("x-kro-tagging-count", str(obj.tagging_count)))
    headers.append(("Accept-Ranges", "bytes"))
    return headers


def public_record(r):
    out = dict(r)
    body = r["body"]
    out["body"] = base64.b64encode(body).decode() if body is not None else None
    try:
        out["body_text"] = body.decode("utf-8") if body is not None else None
    except UnicodeDecodeError:
        out["body_text"] = None
    return out


def _phrase(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Unknown"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "vek-stand-in"
    disable_nagle_algorithm = True
    # Idle keep-alive connections are dropped after this many seconds.
    timeout = 300

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
        super().setup()

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ""
                self.send_error(HTTPStatus.REQUEST_URI_TOO_LONG)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            if self.server.app.verbose:
                sys.stderr.write(f"stand-in: {self.requestline}\n")
            self.server.app.handle(self)
        except (OSError, ssl.SSLError):
            self.close_connection = True

    def send_body(self, body, offset, count):
        if isinstance(body, (bytes, bytearray)):
            self.wfile.write(memoryview(body)[offset:offset + count])
            return
        content, start, _ = body
        for blob, off, n in content.pieces(start + offset, count):
            if blob.data is not None:
                self.wfile.write(memoryview(blob.data)[off:off + n])
            else:
                with open(blob.path, "rb") as f:
                    self.connection.sendfile(f, off, n)

    def reset_connection(self):
        """Closes the connection with a TCP reset instead of an orderly end."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        # The socket's file descriptor closes once its reader is closed too.
        self.rfile.close()
        self.connection.close()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def log_message(self, format, *args):
        if self.server.app.verbose:
            sys.stderr.write("stand-in: " + (format % args) + "\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        sys.stderr.write(f"stand-in: error serving {client_address}\n")
        traceback.print_exc()


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local stand-in for the object storage service.")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    p.add_argument("--port-file", help="file that receives the port once the server listens")
    p.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    p.add_argument("--tls-key", help="PEM private key of the certificate")
    p.add_argument("--access-key", default="test-ak")
    p.add_argument("--secret-key", default="test-sk")
    p.add_argument("--security-token", default="")
    p.add_argument("--bucket", action="append", help="bucket that exists from the start (repeat)")
    p.add_argument("--domain", default="vekstore.example",
                   help="service domain of virtual-host names")
    p.add_argument("--spill-dir", help="folder for the temporary folder of large objects")
    p.add_argument("--spill-threshold", type=int, default=store_mod.DEFAULT_SPILL_THRESHOLD,
                   help="objects above this many bytes go to files")
    p.add_argument("--record-body-limit", type=int, default=DEFAULT_CONFIG["record_body_limit"],
                   help="request bodies above this many bytes are recorded by length and CRC only")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="end when the parent process goes away")
    p.add_argument("--verbose", action="store_true", help="log each request to standard error")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


def write_port_file(path, port):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def watch_parent(server):
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    server.shutdown()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    spill_dir = tempfile.mkdtemp(prefix="vek-stand-in-", dir=args.spill_dir)
    try:
        app = App(args, spill_dir)
        server = Server(("127.0.0.1", args.port), Handler)
        server.app = app
        app.server = server
        app.scheme = "http"
        if args.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.tls_cert, args.tls_key)
            # The handshake runs on the connection's own thread, not in accept.
            server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
            app.scheme = "https"
        port = server.server_address[1]
        if args.port_file:
            write_port_file(args.port_file, port)
        print(port, flush=True)

        def stop(signum, frame):
            raise SystemExit(0)

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        if args.exit_with_parent:
            threading.Thread(target=watch_parent, args=(server,), daemon=True).start()
        try:
            server.serve_forever(poll_interval=0.2)
        finally:
            server.server_close()
    finally:
        shutil.rmtree(spill_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
