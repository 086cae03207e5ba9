"""Checks the "kro-auth-v1/" signature of a request, in its header form and its presigned form.

The authorization text is "kro-auth-v1/" access key "/" timestamp "/" expiration "/" signed
headers "/" signature. The signing key is the lower-case hex HMAC-SHA256 of the text up to the
expiration under the secret key; the signature is the hex HMAC-SHA256 of the canonical request
under the signing key's hex text. The canonical request is the method, the encoded path, the
sorted encoded query entries, "host:" and the encoded host, and, in the header form with a
security token, "x-kro-security-token:" and the encoded token, joined by newlines. A presigned
request carries the text in the query parameter "authorization", which is not itself signed.

All texts here are bytes as they came off the wire (header values and the request target are
decoded as ISO-8859-1 by the HTTP layer and encoded back the same way).
"""

import calendar
import hashlib
import hmac
import time
from dataclasses import dataclass
from urllib.parse import unquote_to_bytes

SCHEME = b"kro-auth-v1/"
TOKEN_NAME = b"x-kro-security-token"
_UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
_TRIM = b" \n\t\r\x0b\x0c"


@dataclass
class Credential:
    access_key: str
    secret_key: str
    security_token: str = ""


class AuthError(Exception):
    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


def uri_encode(data: bytes, encode_slash: bool) -> str:
    return "".join(chr(b) if b in _UNRESERVED or (b == 0x2F and not encode_slash) else "%%%02X" % b
                   for b in data)


def wire(text: str) -> bytes:
    return text.encode("latin-1", errors="replace")


def parse_query(raw_query: str):
    """[(name, value)] of a raw query string, both percent-decoded to bytes, in order."""
    pairs = []
    for part in raw_query.split("&"):
        if part:
            name, _, value = part.partition("=")
            pairs.append((unquote_to_bytes(wire(name)), unquote_to_bytes(wire(value))))
    return pairs


def canonical_request(method: str, path: bytes, query, host: bytes, token: bytes = None) -> str:
    entries = sorted({uri_encode(n.strip(_TRIM), True) + "=" + uri_encode(v.strip(_TRIM), True)
                      for n, v in query})
    lines = [method, uri_encode(path, False), "&".join(entries), "host:" + uri_encode(host, True)]
    if token is not None:
        lines.append("x-kro-security-token:" + uri_encode(token, True))
    return "\n".join(lines)


def _hmac_hex(key: bytes, message: bytes) -> str:
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def verify(method, path, query, headers, credentials, check_expiry=True, now=None):
    """Checks one request; returns "header" or "presigned", or raises AuthError.

    path: the decoded path as bytes; query: parse_query's pairs; headers: the request's header
    message; credentials: access key (str) -> Credential.
    """
    header = headers.get("Authorization")
    if header is not None:
        form, auth = "header", wire(header)
    else:
        found = [v for n, v in query if n == b"authorization"]
        if not found:
            raise AuthError("AccessDenied", "The request carries no authorization")
        form, auth = "presigned", found[-1]
        query = [(n, v) for n, v in query if n != b"authorization"]
    if not auth.startswith(SCHEME):
        raise AuthError("AccessDenied", "The authorization does not use the kro-auth-v1 scheme")
    fields = auth[len(SCHEME):].rsplit(b"/", 4)
    if len(fields) != 5:
        raise AuthError("AccessDenied", "The authorization text is malformed")
    access_key, timestamp, expiration, signed_headers, signature = fields
    try:
        signed_at = calendar.timegm(time.strptime(timestamp.decode("ascii"), "%Y-%m-%dT%H:%M:%SZ"))
        lifetime = int(expiration.decode("ascii"))
    except (UnicodeDecodeError, ValueError):
        raise AuthError("AccessDenied", "The authorization text is malformed") from None
    cred = credentials.get(access_key.decode("utf-8", errors="replace"))
    if cred is None:
        raise AuthError("InvalidAccessKeyId", "The access key id is not known")

    if form == "presigned":
        if signed_headers != b"host":
            raise AuthError("AccessDenied", "A presigned request signs the host alone")
        tokens = [v for n, v in query if n == TOKEN_NAME]
        token, token_line = (tokens[-1] if tokens else None), None
    elif signed_headers == b"host":
        token = token_line = None
    elif signed_headers == b"host;x-kro-security-token":
        value = headers.get("x-kro-security-token")
        if value is None:
            raise AuthError("AccessDenied", "The signed security token header is missing")
        token = token_line = wire(value)
    else:
        raise AuthError("AccessDenied", "The signed headers are not supported")

    prefix = auth[:len(auth) - len(signed_headers) - len(signature) - 2]
    signing_key = _hmac_hex(cred.secret_key.encode(), prefix)
    canonical = canonical_request(method, path, query, wire(headers.get("Host", "")), token_line)
    expected = _hmac_hex(signing_key.encode(), canonical.encode())
    if not hmac.compare_digest(expected.encode(), signature):
        raise AuthError("SignatureDoesNotMatch",
                        "The request signature does not match the one computed by the service")
    if check_expiry and int(time.time() if now is None else now) > signed_at + lifetime:
        raise AuthError("RequestExpired", "The request signature has expired")
    if (token or b"") != cred.security_token.encode():
        raise AuthError("InvalidToken", "The security token is missing or does not match")
    return form
