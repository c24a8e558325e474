#!/usr/bin/env python3
"""replies: asks a running server for one of its fixed replies and checks it byte for byte, for the
shell tests that run the program from outside (the container image, the scale-out example).

    replies.py HOST PORT rank|rank-head|welcome|version [--count N]

Each query is a connection of its own: the request, a half-close, then everything up to the
server's close. A Date value must be an IMF-fixdate; it is then masked and the whole reply
compared (the reply to a head that cannot be read has no Date). Prints "replies: N of M
byte-exact (NAME)" and the first few wrong replies; exits 1 unless every reply is exact.
"""
import argparse
import re
import socket
import sys

DATE_MASK = b"D" * 29

# The replies to a head that cannot be read: fixed bytes without Date, then the close.
BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
HEAD_TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                  b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                  b"431 Request Header Fields Too Large")
NOT_IMPLEMENTED = (b"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   b"Connection: close\r\n\r\nUnsupported transfer encoding")
VERSION_NOT_SUPPORTED = (b"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol "
                         b"version\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Connection: close\r\n\r\n"
                         b"505 HTTP Version Not Supported: unsupported protocol version")
MISSING_HOST = (b"HTTP/1.1 400 Bad Request: missing required Host header\r\n"
                b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                b"400 Bad Request: missing required Host header")
MALFORMED_HOST = (b"HTTP/1.1 400 Bad Request: malformed Host header\r\n"
                  b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                  b"400 Bad Request: malformed Host header")
INVALID_NAME = (b"HTTP/1.1 400 Bad Request: invalid header name\r\n"
                b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                b"400 Bad Request: invalid header name")

# name: (request, reply with the Date value masked)
CASES = {
    "rank": (b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + DATE_MASK +
             b"\r\nContent-Length: 6\r\n\r\n18,666"),
    # The rank query's head alone: the reply's head, its Content-Length that of the GET.
    "rank-head": (b"HEAD /get_rank HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                  b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + DATE_MASK +
                  b"\r\nContent-Length: 6\r\n\r\n"),
    "welcome": (b"GET /gc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GC-Msg-Type: 4006\r\n\r\n",
                b"HTTP/1.1 200 OK\r\nDate: " + DATE_MASK + b"\r\nContent-Length: 10\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" +
                bytes.fromhex("08011200 1a002200 2801")),
    # A head that cannot be read, for its version.
    "version": (b"GET /get_rank HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", VERSION_NOT_SUPPORTED),
}
IMF_FIXDATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                         rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         rb"[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] GMT")


def matches(name, reply):
    """Whether 'reply' is the fixed reply 'name', with any IMF-fixdate as its Date value."""
    want = CASES[name][1]
    if DATE_MASK not in want:
        return reply == want
    date_at = want.index(DATE_MASK)
    date = reply[date_at:date_at + len(DATE_MASK)]
    masked = reply[:date_at] + DATE_MASK + reply[date_at + len(DATE_MASK):]
    return masked == want and IMF_FIXDATE.fullmatch(date) is not None


def exchange(host, port, source, request):
    """One connection, from address 'source' unless None: sends 'request', half-closes, returns
    all bytes until the server closes."""
    with socket.create_connection((host, port), timeout=5,
                                  source_address=(source, 0) if source else None) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    return reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("name", choices=sorted(CASES))
    parser.add_argument("--count", type=int, default=1)
    args = parser.parse_args()
    request = CASES[args.name][0]
    bad = 0
    for n in range(args.count):
        try:
            reply = exchange(args.host, args.port, None, request)
        except OSError as err:
            reply = repr(err).encode()
        if not matches(args.name, reply):
            bad += 1
            if bad <= 3:
                print(f"reply {n + 1}: {reply!r}")
    print(f"replies: {args.count - bad} of {args.count} byte-exact ({args.name})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
