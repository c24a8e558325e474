#!/usr/bin/env python3
"""keepalive_client: sends GET /get_rank requests one after another over one
keep-alive connection and checks every reply, for the instruction counts that
run.sh takes under callgrind, and as a probe that a server answers correctly.

    keepalive_client.py PORT COUNT [--print-reply]

Each reply must have status 200 and the body "18,666"; anything else, a closed
connection or a reply slower than --timeout seconds ends the run with status 1.
"""
import argparse
import socket
import sys

REQUEST = b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
WANT_BODY = b"18,666"


def read_reply(sock, pending):
    """Reads one reply; returns (head, body, bytes left over after it)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before a whole reply head")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise ValueError("reply without Content-Length: %r" % head)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside a reply body")
        rest += chunk
    return head, rest[:length], rest[length:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--print-reply", action="store_true")
    args = parser.parse_args()
    if args.count == 0:
        return 0
    with socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        for _ in range(args.count):
            sock.sendall(REQUEST)
            head, body, pending = read_reply(sock, pending)
            if not head.startswith(b"HTTP/1.1 200 ") or body != WANT_BODY:
                print("unexpected reply: %r %r" % (head, body), file=sys.stderr)
                return 1
        if args.print_reply:
            sys.stdout.write((head + b"\r\n\r\n" + body).decode("latin-1") + "\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError) as err:
        print("keepalive_client: %s" % err, file=sys.stderr)
        sys.exit(1)
