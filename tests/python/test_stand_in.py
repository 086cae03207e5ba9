"""The stand-in service: signature check, faults, records and the object store on the wire.

Requests are signed here from the "kro-auth-v1/" rules directly, independently of the stand-in's
own code, and sent with Python's HTTP client or, where the raw bytes matter, a bare socket.
"""

import base64
import hashlib
import hmac
import http.client
import json
import socket
import ssl
import threading
import time
import uuid
import zlib

import pytest

from stand_in_client import DEFAULT_BUCKET as BUCKET, StandIn

TRIM = " \n\t\r\x0b\x0c"


def uri_encode(text, encode_slash):
    out = []
    for b in text.encode():
        c = chr(b)
        if (c.isascii() and c.isalnum()) or c in "-._~" or (c == "/" and not encode_slash):
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def hmac_hex(key, message):
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def authorization(method, path, query, host, ak, sk, token="", presign=False, expiration=1200,
                  when=None):
    """The authorization text; query gains the token in the presigned form."""
    if presign and token:
        query["x-kro-security-token"] = token
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() if when is None else when))
    prefix = f"kro-auth-v1/{ak}/{stamp}/{expiration}"
    entries = sorted({uri_encode(k.strip(TRIM), True) + "=" + uri_encode(v.strip(TRIM), True)
                      for k, v in query.items()})
    lines = [method, uri_encode(path, False), "&".join(entries), "host:" + uri_encode(host, True)]
    signed = "host"
    if token and not presign:
        lines.append("x-kro-security-token:" + uri_encode(token, True))
        signed += ";x-kro-security-token"
    signature = hmac_hex(hmac_hex(sk, prefix), "\n".join(lines))
    return f"{prefix}/{signed}/{signature}"


def target(path, query):
    """Path and query as the client writes them: keys as they are, values encoded."""
    text = uri_encode(path, False)
    if query:
        text += "?" + "&".join(k + ("=" + uri_encode(v, True) if v else "")
                               for k, v in sorted(query.items()))
    return text


def build(s, method, path, query=None, headers=None, body=b"", host=None, sign=True,
          ak=None, sk=None, sign_host=None, sign_path=None, **sign_options):
    """(target, header list) of a signed request; sign_options as for authorization().

    sign_host and sign_path sign for another host or path than the one sent.
    """
    query = dict(query or {})
    host = host or s.host
    extra = [("Host", host), ("x-kro-request-id", str(uuid.uuid4())), *(headers or {}).items()]
    if sign:
        auth = authorization(method, sign_path or path, query, sign_host or host,
                             ak or s.access_key, sk or s.secret_key, **sign_options)
        if sign_options.get("presign"):
            query["authorization"] = auth
        else:
            token = sign_options.get("token")
            extra += ([("x-kro-security-token", token)] if token else []) + \
                [("Authorization", auth)]
    return target(path, query), extra + [("Content-Length", str(len(body)))]


def send(s, method, path, query=None, headers=None, body=b"", **options):
    """(status, {lower-case header: value}, body) of one request over a new connection."""
    url, header_list = build(s, method, path, query, headers, body, **options)
    conn = s.connection()
    try:
        conn.putrequest(method, url, skip_host=True, skip_accept_encoding=True)
        for name, value in header_list:
            conn.putheader(name, value)
        conn.endheaders(body)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def error_code(body):
    return json.loads(body)["code"]


def raw_exchange(s, method, path, **options):
    """Sends one request over a bare socket and reads until the server ends the connection.

    Returns (bytes received, "eof" or "reset", seconds from sending to the end).
    """
    url, header_list = build(s, method, path, **options)
    head = f"{method} {url} HTTP/1.1\r\n" + "".join(f"{n}: {v}\r\n" for n, v in header_list)
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=30)
    got, start = b"", time.monotonic()
    try:
        sock.sendall((head + "Connection: close\r\n\r\n").encode())
        while True:
            data = sock.recv(65536)
            if not data:
                return got, "eof", time.monotonic() - start
            got += data
    except ConnectionResetError:
        return got, "reset", time.monotonic() - start
    finally:
        sock.close()


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], {k.lower(): v for k, v in headers.items()}, body


OBJECT = b"0123456789"


@pytest.fixture
def s(stand_in):
    stand_in.put_raw(BUCKET, "k", OBJECT)
    stand_in.add_credential("token-ak", "token-sk", "tok/en 1")
    return stand_in


# The signature check.

SIGNED = [
    ("get", dict(method="GET", path=f"/{BUCKET}/k")),
    ("put, key with blank, plus and non-ASCII",
     dict(method="PUT", path=f"/{BUCKET}/dir/a b+\u00e9", body=b"x")),
    ("list with query, values trimmed", dict(method="GET", path=f"/{BUCKET}",
                                             query={"prefix": " dir/ ", "maxKeys": "5",
                                                    "delimiter": "/"})),
    ("query key with empty value", dict(method="POST", path=f"/{BUCKET}/up",
                                        query={"uploads": ""})),
    ("presigned", dict(method="GET", path=f"/{BUCKET}/k", presign=True, expiration=60)),
    ("token in header", dict(method="GET", path=f"/{BUCKET}/k", ak="token-ak", sk="token-sk",
                             token="tok/en 1")),
    ("token in presigned query", dict(method="GET", path=f"/{BUCKET}/k", ak="token-ak",
                                      sk="token-sk", token="tok/en 1", presign=True)),
    ("virtual host", dict(method="GET", path="/k", host=f"{BUCKET}.cn-x.vekstore.example:8080")),
]


@pytest.mark.parametrize("case", [c for _, c in SIGNED], ids=[n for n, _ in SIGNED])
def test_correct_signature_is_accepted(s, case):
    status, _, body = send(s, **case)
    assert status == 200, body
    record = s.requests()[-1]
    assert record["auth"] == ("presigned" if case.get("presign") else "header")
    assert (record["bucket"], record["style"]) == (BUCKET, "virtual" if "host" in case else "path")


REFUSED = [
    ("missing", dict(sign=False), "AccessDenied"),
    ("wrong secret", dict(sk="other"), "SignatureDoesNotMatch"),
    ("unknown key", dict(ak="nobody"), "InvalidAccessKeyId"),
    ("signed for another host", dict(sign_host="127.0.0.2:1"), "SignatureDoesNotMatch"),
    ("signed for another path", dict(sign_path=f"/{BUCKET}/other"), "SignatureDoesNotMatch"),
    ("expired", dict(when=time.time() - 100, expiration=10), "RequestExpired"),
    ("expired presigned", dict(presign=True, when=time.time() - 100, expiration=10),
     "RequestExpired"),
    ("token credential without token", dict(ak="token-ak", sk="token-sk"), "InvalidToken"),
    ("wrong token", dict(ak="token-ak", sk="token-sk", token="other"), "InvalidToken"),
    ("malformed", dict(sign=False, headers={"Authorization": "kro-auth-v1/test-ak/x"}),
     "AccessDenied"),
]


@pytest.mark.parametrize("options, code", [(o, c) for _, o, c in REFUSED],
                         ids=[n for n, _, _ in REFUSED])
def test_wrong_or_missing_signature_is_refused(s, options, code):
    status, _, body = send(s, "GET", f"/{BUCKET}/k", **options)
    assert status == 403
    answer = json.loads(body)
    assert answer["code"] == code
    assert answer["requestId"] == dict(s.requests()[-1]["headers"])["x-kro-request-id"]


# Faults.

FAULTS = [
    ("error status and JSON", dict(status=503, code="SlowDown", message="busy"),
     dict(status_line="HTTP/1.1 503 Service Unavailable", error=("SlowDown", "busy"))),
    ("non-JSON body", dict(status=500, body="<html>busy</html>"),
     dict(status_line="HTTP/1.1 500 Internal Server Error", body=b"<html>busy</html>")),
    ("redirect", dict(status=307, headers={"Location": "http://127.0.0.1:1/elsewhere"}),
     dict(status_line="HTTP/1.1 307 Temporary Redirect",
          headers={"location": "http://127.0.0.1:1/elsewhere"})),
    ("status line without reason", dict(reason=None),
     dict(status_line="HTTP/1.1 200", body=OBJECT)),
    ("delay before headers", dict(delay_ms=300), dict(body=OBJECT, at_least=0.3)),
    ("delay mid-body", dict(body_delay_ms=300, body_delay_after=3), dict(body=OBJECT,
                                                                         at_least=0.3)),
    ("reset before headers", dict(reset="before_headers"), dict(end="reset", raw=b"")),
    ("reset after headers", dict(reset="after_headers"), dict(end="reset", body=b"",
                                                              headers_only=True)),
    ("truncated body", dict(truncate_body=4), dict(body=OBJECT[:4], announced=len(OBJECT))),
    ("header left out", dict(headers={"Content-Length": None, "ETag": None}),
     dict(body=OBJECT, no_headers=("content-length", "etag"))),
    ("header replaced", dict(headers={"ETag": '"other"'}),
     dict(body=OBJECT, headers={"etag": '"other"'})),
    ("cut inside the headers", dict(cut_headers=2), dict(cut=2)),
]


@pytest.mark.parametrize("fault, expect", [(f, e) for _, f, e in FAULTS],
                         ids=[n for n, _, _ in FAULTS])
def test_fault_kinds(s, fault, expect):
    fid = s.add_fault(method="GET", path=f"^/{BUCKET}/k$", **fault)
    raw, end, elapsed = raw_exchange(s, "GET", f"/{BUCKET}/k")
    assert end == expect.get("end", "eof")
    if "raw" in expect:
        assert raw == expect["raw"]
    elif "cut" in expect:
        # The status line and the first lines of the header block, with no blank line after them.
        assert b"\r\n\r\n" not in raw and raw.endswith(b"\r\n")
        lines = raw.decode("latin-1").split("\r\n")[:-1]
        assert lines[0] == "HTTP/1.1 200 OK" and len(lines) == 1 + expect["cut"]
    else:
        assert b"\r\n\r\n" in raw
        line, headers, body = split_answer(raw)
        assert line == expect.get("status_line", "HTTP/1.1 200 OK")
        if "error" in expect:
            answer = json.loads(body)
            assert (answer["code"], answer["message"]) == expect["error"]
        if "body" in expect:
            assert body == expect["body"]
        if not expect.get("headers_only") and "no_headers" not in expect:
            assert int(headers["content-length"]) == expect.get("announced", len(body))
        for name, value in expect.get("headers", {}).items():
            assert headers[name] == value
            assert raw.lower().count(f"\r\n{name}:".encode()) == 1
        for name in expect.get("no_headers", ()):
            assert name not in headers
    assert elapsed >= expect.get("at_least", 0)
    record = s.requests()[-1]
    assert record["fault"] == fid
    assert s.faults() == []


def test_faults_match_by_range(s):
    s.add_fault(range=r"^bytes=2-", status=500, count=-1)
    assert send(s, "GET", f"/{BUCKET}/k", headers={"Range": "bytes=0-1"})[0] == 206
    assert send(s, "GET", f"/{BUCKET}/k", headers={"Range": "bytes=2-3"})[0] == 500
    assert send(s, "GET", f"/{BUCKET}/k")[0] == 200
    s.clear_faults()
    s.add_fault(range="^$")
    assert send(s, "GET", f"/{BUCKET}/k", headers={"Range": "bytes=0-1"})[0] == 206
    send(s, "GET", f"/{BUCKET}/k")
    assert [r["fault"] is not None for r in s.requests()][-2:] == [False, True]


def test_faults_match_by_method_path_and_query_with_skip_and_count(s):
    s.add_faults([dict(method="PUT", path="/k$", query="^$", skip=1, count=2, status=500),
                  dict(query="partNumber=2", count=-1, status=503)])
    statuses = [send(s, "PUT", f"/{BUCKET}/k", body=b"x")[0] for _ in range(4)]
    assert statuses == [200, 500, 500, 200]
    assert send(s, "GET", f"/{BUCKET}/k")[0] == 200
    for _ in range(2):
        assert send(s, "PUT", f"/{BUCKET}/k", query={"partNumber": "2", "uploadId": "u"})[0] == 503
    assert [f["hits"] for f in s.faults()] == [2]


def test_gate_holds_an_answer_until_another_is_written(s):
    s.add_faults([dict(path="/first$", gate="g"), dict(path="/second$", open_gate="g")])
    results = {}
    first = threading.Thread(target=lambda: results.update(
        first=send(s, "PUT", f"/{BUCKET}/first", body=b"1")[0]))
    first.start()
    while not s.requests():
        time.sleep(0.01)
    assert s.requests()[0]["status"] is None  # held at the gate
    assert send(s, "PUT", f"/{BUCKET}/second", body=b"2")[0] == 200
    first.join(30)
    assert results == {"first": 200}


# Records.

def test_records_hold_the_request_as_received(s):
    s.config(record_body_limit=8)
    s.get_raw(BUCKET, "k")  # control requests are not recorded
    send(s, "PUT", f"/{BUCKET}/a b", query={"partNumber": "1", "uploadId": "u/1"}, body=b"small",
         headers={"X-Custom": "1"})
    send(s, "PUT", f"/{BUCKET}/big", body=b"y" * 9)
    small, big = s.requests()
    assert (small["method"], small["path"], small["raw_query"]) == \
        ("PUT", "/test-bucket/a%20b", "partNumber=1&uploadId=u%2F1")
    assert small["query"] == {"partNumber": "1", "uploadId": "u/1"}
    names = [n for n, _ in small["headers"]]
    assert names[:3] == ["Host", "x-kro-request-id", "X-Custom"]
    assert names[-2:] == ["Authorization", "Content-Length"]
    assert (small["body"], small["body_text"], small["status"], small["error"]) == \
        (b"small", "small", 404, "NoSuchUpload")
    assert (big["body"], big["body_size"], big["body_crc32"]) == (None, 9, zlib.crc32(b"y" * 9))


# The object store.

RANGES = [
    (None, 200, OBJECT, None),
    ("bytes=2-4", 206, b"234", "bytes 2-4/10"),
    ("bytes=7-", 206, b"789", "bytes 7-9/10"),
    ("bytes=-3", 206, b"789", "bytes 7-9/10"),
    ("bytes=-30", 206, OBJECT, "bytes 0-9/10"),
    ("bytes=5-100", 206, b"56789", "bytes 5-9/10"),
    ("bytes=4-2", 200, OBJECT, None),
    ("bytes=10-", 416, None, "bytes */10"),
    ("bytes=-0", 416, None, "bytes */10"),
]


@pytest.mark.parametrize("rng, status, body, content_range", RANGES)
def test_get_ranges(s, rng, status, body, content_range):
    got_status, headers, got = send(s, "GET", f"/{BUCKET}/k",
                                    headers={"Range": rng} if rng else None)
    assert got_status == status
    assert headers.get("content-range") == content_range
    if status == 416:
        assert error_code(got) == "InvalidRange"
    else:
        assert got == body
        assert headers["etag"] == '"%s"' % hashlib.md5(OBJECT).hexdigest()
        assert (headers.get("x-kro-content-crc32") == str(zlib.crc32(OBJECT))) == (status == 200)


def test_put_checks_sent_checksums_and_head_reads_metadata_back(s):
    body = b"123456789"
    good = {"x-kro-content-crc32": "3421780262", "x-kro-content-crc32c": "3808858755",
            "Content-MD5": base64.b64encode(hashlib.md5(body).digest()).decode()}
    for name, bad in [("x-kro-content-crc32", "1"), ("x-kro-content-crc32c", "1"),
                      ("Content-MD5", base64.b64encode(b"x" * 16).decode()),
                      ("x-kro-content-crc32", "abc")]:
        status, _, answer = send(s, "PUT", f"/{BUCKET}/c", body=body, headers={**good, name: bad})
        assert (status, error_code(answer)) == (400, "InvalidDigest" if bad == "abc" else
                                                "BadDigest")
    assert s.get_raw(BUCKET, "c") is None
    meta = {"Content-Type": "text/plain", "x-kro-meta-Color": "blue",
            "x-kro-storage-class": "COLD", "x-kro-tagging": "a=1&b=2&"}
    status, headers, _ = send(s, "PUT", f"/{BUCKET}/c", body=body, headers={**good, **meta})
    assert status == 200
    assert headers["x-kro-content-crc32c"] == "3808858755"
    status, headers, got = send(s, "HEAD", f"/{BUCKET}/c")
    assert (status, got) == (200, b"")
    assert headers["content-length"] == "9"
    assert headers["etag"] == '"%s"' % hashlib.md5(body).hexdigest()
    assert headers["last-modified"].endswith(" GMT")
    assert (headers["content-type"], headers["x-kro-meta-color"], headers["x-kro-storage-class"],
            headers["x-kro-tagging-count"]) == ("text/plain", "blue", "COLD", "2")


def test_missing_bucket_and_key(s):
    assert error_code(send(s, "GET", "/nobucket/k")[2]) == "NoSuchBucket"
    assert error_code(send(s, "GET", f"/{BUCKET}/nokey")[2]) == "NoSuchKey"
    assert error_code(send(s, "DELETE", f"/{BUCKET}/nokey")[2]) == "NoSuchKey"
    assert send(s, "HEAD", f"/{BUCKET}/nokey")[0] == 404


def upload_parts(s, key, parts):
    status, _, body = send(s, "POST", f"/{BUCKET}/{key}", query={"uploads": ""},
                           headers={"Content-Type": "text/x-parts"})
    assert status == 200
    upload_id = json.loads(body)["uploadId"]
    etags = {}
    for number, data in parts:
        status, headers, _ = send(s, "PUT", f"/{BUCKET}/{key}",
                                  query={"partNumber": str(number), "uploadId": upload_id},
                                  body=data)
        assert status == 200
        etags[number] = headers["etag"]
    return upload_id, etags


def complete(s, key, upload_id, part_list, headers=None):
    body = json.dumps({"parts": [{"eTag": e, "partNumber": n} for n, e in part_list]}).encode()
    return send(s, "POST", f"/{BUCKET}/{key}", query={"uploadId": upload_id}, body=body,
                headers=headers)


def test_multipart_upload_completes_in_part_number_order(s):
    upload_id, etags = upload_parts(s, "m", [(2, b"second"), (1, b"first-"), (3, b"unused")])
    for part_list, code in [([(2, etags[2]), (1, etags[1])], "InvalidPartOrder"),
                            ([(1, etags[1]), (2, '"0"')], "InvalidPart"),
                            ([(1, etags[1]), (4, etags[2])], "InvalidPart"),
                            ([], "InvalidRequest")]:
        status, _, body = complete(s, "m", upload_id, part_list)
        assert (status, error_code(body)) == (400, code)
    status, _, body = complete(s, "m", upload_id, [(1, etags[1].strip('"')), (2, etags[2])],
                               headers={"x-kro-meta-k": "v"})
    assert status == 200
    assert json.loads(body)["eTag"].endswith("-2")
    assert s.get_raw(BUCKET, "m") == b"first-second"
    headers = s.head_raw(BUCKET, "m")
    assert (headers["content-type"], headers["x-kro-meta-k"]) == ("text/x-parts", "v")
    assert s.uploads() == []
    status, _, body = send(s, "PUT", f"/{BUCKET}/m", query={"partNumber": "1",
                                                          "uploadId": upload_id}, body=b"x")
    assert (status, error_code(body)) == (404, "NoSuchUpload")


def test_copy_part_and_abort(s):
    upload_id, _ = upload_parts(s, "cp", [])
    status, _, body = send(s, "PUT", f"/{BUCKET}/cp",
                           query={"partNumber": "1", "uploadId": upload_id},
                           headers={"x-kro-copy-source": f"/{BUCKET}/k",
                                    "x-kro-copy-source-range": "bytes=2-5",
                                    "x-kro-copy-source-if-match": hashlib.md5(OBJECT).hexdigest()})
    assert status == 200
    assert json.loads(body)["eTag"] == hashlib.md5(b"2345").hexdigest()
    assert s.uploads()[0]["parts"] == [1]
    assert send(s, "DELETE", f"/{BUCKET}/cp", query={"uploadId": upload_id})[0] == 204
    assert s.uploads() == []


def test_copy_rename_and_recursive_delete(s):
    s.put_raw(BUCKET, "src", b"abc", headers={"x-kro-meta-a": "1"})
    copy = {"x-kro-copy-source": f"/{BUCKET}/src"}
    status, _, body = send(s, "PUT", f"/{BUCKET}/dir/copy", headers=copy)
    assert status == 200 and json.loads(body)["eTag"] == hashlib.md5(b"abc").hexdigest()
    assert s.head_raw(BUCKET, "dir/copy")["x-kro-meta-a"] == "1"
    status, _, _ = send(s, "PUT", f"/{BUCKET}/dir/new", headers={
        **copy, "x-kro-metadata-directive": "replace", "x-kro-meta-b": "2"})
    assert status == 200 and "x-kro-meta-a" not in s.head_raw(BUCKET, "dir/new")
    status, _, body = send(s, "PUT", f"/{BUCKET}/x", headers={
        **copy, "x-kro-copy-source-if-none-match": hashlib.md5(b"abc").hexdigest()})
    assert (status, error_code(body)) == (412, "PreconditionFailed")
    assert send(s, "POST", f"/{BUCKET}/dir/sub/renamed",
                headers={"x-kro-rename-key": "src"})[0] == 200
    assert (s.get_raw(BUCKET, "src"), s.get_raw(BUCKET, "dir/sub/renamed")) == (None, b"abc")

    s.config(delete_page_size=2)
    recursive = {"x-kro-delete-recursive": "true"}
    deleted, token = 0, ""
    while True:
        status, _, body = send(s, "DELETE", f"/{BUCKET}/dir",
                               headers={**recursive, "x-kro-delete-token": token} if token
                               else recursive)
        assert status == 200
        answer = json.loads(body)
        deleted += answer["deleteNumber"]
        if not answer["isTruncated"]:
            break
        token = uri_encode(answer["nextDeleteToken"], True)
    assert deleted == 3
    assert [o["key"] for o in s.list_raw(BUCKET)] == ["k"]


def test_listing_pages_with_delimiter(s):
    for key in ["a/1", "a/2", "b", "c/1", "d"]:
        s.put_raw(BUCKET, key, b"")
    pages, marker = [], ""
    while True:
        query = {"delimiter": "/", "maxKeys": "2", **({"marker": marker} if marker else {})}
        status, _, body = send(s, "GET", f"/{BUCKET}", query=query)
        assert status == 200
        page = json.loads(body)
        pages.append(([c["key"] for c in page["contents"]],
                      [p["prefix"] for p in page["commonPrefixes"]], page.get("nextMarker")))
        if not page["isTruncated"]:
            break
        marker = page["nextMarker"]
    assert pages == [(["b"], ["a/"], "b"), (["d"], ["c/"], "d"), (["k"], [], None)]
    status, _, body = send(s, "GET", f"/{BUCKET}", query={"prefix": "a/", "maxKeys": "0"})
    assert json.loads(body)["contents"] == [] and not json.loads(body)["isTruncated"]
    entry = json.loads(send(s, "GET", f"/{BUCKET}", query={"prefix": "k"})[2])["contents"][0]
    assert entry["size"] == 10 and entry["eTag"] == hashlib.md5(OBJECT).hexdigest()
    assert entry["lastModified"].endswith("Z") and entry["storageClass"] == "STANDARD"


def test_tls(tls_certificate):
    cert, key = tls_certificate
    with StandIn(tls_cert=cert, tls_key=key) as server:
        server.put_raw(BUCKET, "k", OBJECT)
        assert server.endpoint.startswith("https://")
        assert send(server, "GET", f"/{BUCKET}/k")[2] == OBJECT
        conn = http.client.HTTPSConnection(
            "127.0.0.1", server.port, context=ssl.create_default_context(), timeout=10)
        with pytest.raises(ssl.SSLCertVerificationError):
            conn.request("GET", "/__control__/ping")
        conn.close()
