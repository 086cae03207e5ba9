"""Object store of the stand-in service: buckets, objects, multipart uploads and listings.

Object bytes are immutable blobs, held in memory or, past the spill threshold, in a file of the
spill folder that is removed once no object or part refers to it any more. An object's content is
a list of extents over such blobs, so copies, copy parts and multipart completion share bytes
instead of copying them. Every operation raises `ServiceError` with the status, code and message
of the service's error answer; the caller turns it into the error JSON.
"""

import hashlib
import os
import re
import tempfile
import threading
import time
import uuid
import weakref
import zlib
from bisect import bisect_left, bisect_right
from dataclasses import dataclass, field

MIB = 1024 * 1024
DEFAULT_SPILL_THRESHOLD = 8 * MIB
MAX_PART_NUMBER = 10000
OWNER = {"id": "stand-in", "displayName": "stand-in"}
DEFAULT_STORAGE_CLASS = "STANDARD"
DEFAULT_CONTENT_TYPE = "application/octet-stream"

# Request headers kept with an object and sent back by head and get, under these names.
CONTENT_HEADERS = {
    "content-type": "Content-Type",
    "content-disposition": "Content-Disposition",
    "content-encoding": "Content-Encoding",
    "cache-control": "Cache-Control",
    "expires": "Expires",
    "x-kro-storage-class": "x-kro-storage-class",
}
META_PREFIX = "x-kro-meta-"


class ServiceError(Exception):
    def __init__(self, status, code, message, headers=()):
        super().__init__(f"{status} {code}: {message}")
        self.status = status
        self.code = code
        self.message = message
        self.headers = list(headers)


def no_such_bucket(bucket):
    return ServiceError(404, "NoSuchBucket", f"The specified bucket does not exist: {bucket}")


def no_such_key(key):
    return ServiceError(404, "NoSuchKey", f"The specified key does not exist: {key}")


def invalid_range(size):
    return ServiceError(416, "InvalidRange", "The requested range is not satisfiable",
                        [("Content-Range", f"bytes */{size}")])


# CRC-32C (Castagnoli, reflected polynomial 0x82F63B78); the standard library has no routine for it.
def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return tuple(table)


_CRC32C_TABLE = _crc32c_table()


def crc32c_update(crc, data):
    table = _CRC32C_TABLE
    crc ^= 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


class Blob:
    """Immutable bytes in memory, or in a spill file removed when the blob is dropped."""

    __slots__ = ("size", "data", "path", "__weakref__")

    def __init__(self, size, data=None, path=None):
        self.size = size
        self.data = data
        self.path = path
        if path is not None:
            weakref.finalize(self, _remove_quietly, path)

    def read(self, offset, length):
        if self.data is not None:
            return bytes(self.data[offset:offset + length])
        with open(self.path, "rb") as f:
            return os.pread(f.fileno(), length, offset)


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


class BodyReceiver:
    """Collects a body that arrives in chunks, with its CRC-32 and MD5 computed on the way.

    The bytes stay in memory up to the spill threshold and move to a spill file past it, so a
    large upload never sits in memory whole.
    """

    def __init__(self, spill_dir, threshold):
        self._spill_dir = spill_dir
        self._threshold = threshold
        self._buf = bytearray()
        self._file = None
        self._path = None
        self.size = 0
        self.crc32 = 0
        self.md5 = hashlib.md5()

    def write(self, chunk):
        self.size += len(chunk)
        self.crc32 = zlib.crc32(chunk, self.crc32)
        self.md5.update(chunk)
        if self._file is None:
            self._buf += chunk
            if len(self._buf) > self._threshold:
                fd, self._path = tempfile.mkstemp(prefix="blob-", dir=self._spill_dir)
                self._file = os.fdopen(fd, "wb")
                self._file.write(self._buf)
                self._buf = bytearray()
        else:
            self._file.write(chunk)

    def finish(self):
        if self._file is None:
            return Blob(self.size, data=bytes(self._buf))
        self._file.close()
        return Blob(self.size, path=self._path)

    def discard(self):
        if self._file is not None:
            self._file.close()
            _remove_quietly(self._path)


class Content:
    """The bytes of an object or part: extents (blob, offset, length) read in order."""

    def __init__(self, extents, crc32=None):
        self.extents = [e for e in extents if e[2] > 0]
        self.size = sum(e[2] for e in self.extents)
        self._crc32 = crc32
        self._crc32c = None

    @classmethod
    def of_blob(cls, blob, crc32=None):
        return cls([(blob, 0, blob.size)], crc32)

    def pieces(self, start, length):
        """Yields (blob, offset, count) covering bytes start .. start + length - 1."""
        pos = 0
        end = start + length
        for blob, off, n in self.extents:
            lo, hi = max(start, pos), min(end, pos + n)
            if lo < hi:
                yield blob, off + lo - pos, hi - lo
            pos += n
            if pos >= end:
                break

    def slice(self, start, length):
        return Content(list(self.pieces(start, length)))

    def chunks(self, start=0, length=None, chunk=MIB):
        if length is None:
            length = self.size - start
        for blob, off, n in self.pieces(start, length):
            for o in range(off, off + n, chunk):
                yield blob.read(o, min(chunk, off + n - o))

    def crc32(self):
        if self._crc32 is None:
            crc = 0
            for c in self.chunks():
                crc = zlib.crc32(c, crc)
            self._crc32 = crc
        return self._crc32

    def crc32c(self):
        if self._crc32c is None:
            crc = 0
            for c in self.chunks():
                crc = crc32c_update(crc, c)
            self._crc32c = crc
        return self._crc32c

    def md5(self):
        h = hashlib.md5()
        for c in self.chunks():
            h.update(c)
        return h


@dataclass
class StoredObject:
    content: Content
    etag: str  # hex, without the quotes that headers carry
    last_modified: int
    headers: dict = field(default_factory=dict)  # response header name -> value
    user_meta: list = field(default_factory=list)  # (header name, value) as received
    content_md5: str = None
    tagging_count: int = None

    def storage_class(self):
        return self.headers.get("x-kro-storage-class", DEFAULT_STORAGE_CLASS)


@dataclass
class Part:
    content: Content
    etag: str
    md5: bytes


@dataclass
class Upload:
    bucket: str
    key: str
    upload_id: str
    headers: dict
    user_meta: list
    parts: dict = field(default_factory=dict)


class Bucket:
    def __init__(self, name):
        self.name = name
        self.objects = {}
        self.uploads = {}
        self._sorted = None

    def keys(self):
        if self._sorted is None:
            self._sorted = sorted(self.objects)
        return self._sorted

    def put(self, key, obj):
        if key not in self.objects:
            self._sorted = None
        self.objects[key] = obj

    def remove(self, key):
        if self.objects.pop(key, None) is not None:
            self._sorted = None
            return True
        return False


def metadata_from_headers(headers):
    """Content headers and user metadata of a request's header list [(name, value)]."""
    kept = {}
    user_meta = []
    for name, value in headers:
        lower = name.lower()
        if lower in CONTENT_HEADERS:
            kept[CONTENT_HEADERS[lower]] = value
        elif lower.startswith(META_PREFIX) and len(lower) > len(META_PREFIX):
            user_meta.append((name, value))
    return kept, user_meta


def parse_range(text, size):
    """(start, length) of a "bytes=..." range; None for a whole-object answer."""
    m = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", text or "")
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        n = int(last)
        if n == 0 or size == 0:
            raise invalid_range(size)
        start = max(0, size - n)
        return start, size - start
    start = int(first)
    end = size - 1 if last == "" else int(last)
    if last != "" and end < start:
        return None
    if start >= size:
        raise invalid_range(size)
    return start, min(end, size - 1) - start + 1


def iso8601(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def strip_quotes(etag):
    if len(etag) >= 2 and etag[0] == '"' and etag[-1] == '"':
        return etag[1:-1]
    return etag


class Store:
    """All buckets, guarded by one lock; object bytes never change, so they are read outside it."""

    def __init__(self, spill_dir, spill_threshold=DEFAULT_SPILL_THRESHOLD):
        self.spill_dir = spill_dir
        self.spill_threshold = spill_threshold
        self._lock = threading.Lock()
        self._buckets = {}

    def receiver(self):
        return BodyReceiver(self.spill_dir, self.spill_threshold)

    # Buckets.

    def reset(self, buckets):
        with self._lock:
            self._buckets = {name: Bucket(name) for name in buckets}

    def create_bucket(self, name):
        with self._lock:
            self._buckets.setdefault(name, Bucket(name))

    def delete_bucket(self, name):
        with self._lock:
            if self._buckets.pop(name, None) is None:
                raise no_such_bucket(name)

    def bucket_names(self):
        with self._lock:
            return sorted(self._buckets)

    def _bucket(self, name):
        b = self._buckets.get(name)
        if b is None:
            raise no_such_bucket(name)
        return b

    def has_bucket(self, name):
        with self._lock:
            return name in self._buckets

    # Objects.

    def head(self, bucket, key):
        with self._lock:
            obj = self._bucket(bucket).objects.get(key)
            if obj is None:
                raise no_such_key(key)
            return obj

    def put(self, bucket, key, content, md5_hex, headers, user_meta, content_md5=None,
            tagging_count=None):
        obj = StoredObject(content, md5_hex, int(time.time()), headers, user_meta, content_md5,
                           tagging_count)
        with self._lock:
            self._bucket(bucket).put(key, obj)
        return obj

    def delete(self, bucket, key):
        with self._lock:
            if not self._bucket(bucket).remove(key):
                raise no_such_key(key)

    def delete_recursive(self, bucket, key, token, page_size):
        """Deletes the key and every key below it ("key/..."), at most page_size per step.

        Returns (deleted count, next token or None when done). The token is the last key deleted.
        """
        base = key if key.endswith("/") else key + "/"
        with self._lock:
            b = self._bucket(bucket)
            keys = b.keys()
            candidates = [] if key == base or key not in b.objects else [key]
            i = bisect_left(keys, base)
            while i < len(keys) and keys[i].startswith(base):
                candidates.append(keys[i])
                i += 1
            if token:
                candidates = [k for k in candidates if k > token]
            elif not candidates:
                raise no_such_key(key)
            step = candidates[:max(page_size, 1)]
            for k in step:
                b.remove(k)
            more = len(candidates) > len(step)
            return len(step), (step[-1] if more else None)

    def rename(self, bucket, source_key, key):
        with self._lock:
            b = self._bucket(bucket)
            obj = b.objects.get(source_key)
            if obj is None:
                raise no_such_key(source_key)
            if source_key != key:
                b.remove(source_key)
                b.put(key, obj)

    def copy(self, source_bucket, source_key, bucket, key, headers, user_meta, replace):
        with self._lock:
            src = self._bucket(source_bucket).objects.get(source_key)
            if src is None:
                raise no_such_key(source_key)
            dest = self._bucket(bucket)
            if replace:
                new_headers, new_meta = headers, user_meta
            else:
                new_headers, new_meta = dict(src.headers), list(src.user_meta)
                if "x-kro-storage-class" in headers:
                    new_headers["x-kro-storage-class"] = headers["x-kro-storage-class"]
            obj = StoredObject(src.content, src.etag, int(time.time()), new_headers, new_meta,
                               src.content_md5 if not replace else None, src.tagging_count)
            dest.put(key, obj)
            return obj

    def list(self, bucket, prefix, marker, delimiter, max_keys):
        """One page: (contents [(key, obj)], common prefixes, truncated, next marker)."""
        with self._lock:
            b = self._bucket(bucket)
            if max_keys <= 0:
                return [], [], False, None
            keys = b.keys()
            i = bisect_right(keys, marker) if marker else 0
            i = max(i, bisect_left(keys, prefix))
            contents, prefixes, last = [], [], None
            truncated = False
            while i < len(keys) and keys[i].startswith(prefix):
                k = keys[i]
                i += 1
                entry = k
                if delimiter:
                    cut = k.find(delimiter, len(prefix))
                    if cut >= 0:
                        entry = k[:cut + len(delimiter)]
                        if entry == last or entry <= marker or marker.startswith(entry):
                            continue
                if len(contents) + len(prefixes) >= max_keys:
                    truncated = True
                    break
                if entry == k:
                    contents.append((k, b.objects[k]))
                else:
                    prefixes.append(entry)
                last = entry
            return contents, prefixes, truncated, (last if truncated else None)

    # Multipart uploads.

    def initiate(self, bucket, key, headers, user_meta):
        upload = Upload(bucket, key, uuid.uuid4().hex, headers, user_meta)
        with self._lock:
            self._bucket(bucket).uploads[upload.upload_id] = upload
        return upload

    def _upload(self, bucket, key, upload_id):
        up = self._bucket(bucket).uploads.get(upload_id)
        if up is None or up.key != key:
            raise ServiceError(404, "NoSuchUpload",
                               f"The specified multipart upload does not exist: {upload_id}")
        return up

    def check_upload(self, bucket, key, upload_id):
        with self._lock:
            self._upload(bucket, key, upload_id)

    def put_part(self, bucket, key, upload_id, number, content, md5):
        part = Part(content, md5.hex(), md5)
        with self._lock:
            self._upload(bucket, key, upload_id).parts[number] = part
        return part

    def abort(self, bucket, key, upload_id):
        with self._lock:
            self._upload(bucket, key, upload_id)
            del self._buckets[bucket].uploads[upload_id]

    def drop_upload(self, upload_id):
        """Ends an open upload by its id alone, as another client's abort or completion would."""
        with self._lock:
            for b in self._buckets.values():
                if b.uploads.pop(upload_id, None) is not None:
                    return
        raise ServiceError(404, "NoSuchUpload", f"The specified multipart upload does not exist: {upload_id}")

    def assemble(self, bucket, key, upload_id, parts):
        """(content, etag) of the listed parts [(number, etag)], which must ascend by number."""
        with self._lock:
            up = self._upload(bucket, key, upload_id)
            if not parts:
                raise ServiceError(400, "InvalidRequest", "The part list is empty")
            chosen = []
            previous = 0
            for number, etag in parts:
                if number <= previous:
                    raise ServiceError(400, "InvalidPartOrder",
                                       "The part list is not in ascending order of part number")
                previous = number
                part = up.parts.get(number)
                if part is None or strip_quotes(etag) != part.etag:
                    raise ServiceError(400, "InvalidPart",
                                       f"Part {number} was not uploaded or its entity tag differs")
                chosen.append(part)
        content = Content([e for p in chosen for e in p.content.extents])
        etag = hashlib.md5(b"".join(p.md5 for p in chosen)).hexdigest() + f"-{len(chosen)}"
        return content, etag

    def commit(self, bucket, key, upload_id, content, etag, user_meta):
        """Ends the upload with the assembled object; user_meta, when not empty, replaces the
        initiation's."""
        with self._lock:
            up = self._upload(bucket, key, upload_id)
            obj = StoredObject(content, etag, int(time.time()), dict(up.headers),
                               list(user_meta or up.user_meta))
            b = self._buckets[bucket]
            del b.uploads[upload_id]
            b.put(key, obj)
            return obj

    def uploads(self):
        with self._lock:
            return [{"bucket": u.bucket, "key": u.key, "uploadId": u.upload_id,
                     "parts": sorted(u.parts)}
                    for b in self._buckets.values() for u in b.uploads.values()]

    def objects(self, bucket):
        with self._lock:
            b = self._bucket(bucket)
            return [(k, b.objects[k]) for k in b.keys()]
