#!/usr/bin/env python3
"""differential: the same generated requests sent to two builds of the program, every reply byte
compared, so that a change meant to leave the wire alone (a faster reply path, say) is shown to.

    differential.py --before PROGRAM | --before-commit REV  [--after PROGRAM] [--seed S]
                    [--connections N] [--only INDEX] [--show N]

A tool run by hand, as root; scripts/test-all.sh does not run it, since the build to compare with
is not there in CI. --before names the built program of the earlier build; --before-commit REV
exports that commit of this repository with 'git archive' into a temporary folder and builds its
release preset there. --after defaults to build/release/rank-sync-server of this tree.

Requests. From the seed (default 1) and each connection's index, so every run of a seed sends the
same bytes: 'connections' connections (default 2,000), each carrying 1 to 20 requests, sent either
pipelined in one write, cut at random places into writes a little apart, or one by one, each write
waiting for the reply before it. Three peers in four send what the game may send, the rest what a
hostile peer sends: methods GET, HEAD, POST, OPTIONS, PUT, CONNECT, DELETE and a few odd ones; the
two routes, with a query, with letters as escapes, paths that redirect, unknown paths, "*", full
URLs, authority targets; versions 1.0, 1.1, 1.7 and bad ones; Host present, missing, malformed,
twice; Connection close, keep-alive, mixed or no tokens; Expect 100-continue and others; bodies by
length and chunked of a few sizes, malformed chunk lines, bad lengths and codings, and in a few
connections bodies past the 262,144 bytes a reply may wait for; X-GC-Msg-Type 4006 and near misses;
line ends after a POST; bytes a head may not hold, field lines folded onto the next, and in a few
connections heads past 1 MiB. A connection the server should still keep after its requests ends
with "GET /get_rank" saying "Connection: close", then everything is read until the server closes;
so no timer decides how it ends. After a request whose own Connection field (or version 1.0) says
it is the last, nothing more is sent, except within one small pipelined write: the server may close
at once, and bytes that reach it later would draw a reset that timing decides.

Recording. Each build runs in a network namespace of its own (the port is fixed at 8085): the
script runs itself there through 'unshare -n', starts the program, sends every connection (four at
a time), ends the program with SIGTERM and keeps, per connection, the bytes received until the
server closed and how it closed (end of stream or reset), and the program's console and error-log
lines. A connection the server does not close within 10 s is a hang: it is reported, never passed;
after ten hangs the build's other connections are skipped, and reported as such. --only INDEX
records one connection of the seed alone, as a difference names it.

Comparison. Every Date value must be an IMF-fixdate of a second within its connection's lifetime;
then the value is masked and the bytes of each connection compared, with how it ended. The console
and error-log lines are compared as multisets (lines of different connections interleave), with
the peer's port and the error log's date masked. Prints the counts, the first few differences
(the connection's requests and both builds' replies, readably), and
"differential: N passed, N failed" for the connections; exits 1 on any difference.
"""
import argparse
import base64
import collections
import concurrent.futures
import email.utils
import errno
import json
import math
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PORT = 8085
CONNECTION_BOUND = 10.0  # seconds a connection may take before it counts as a hang
HANGS_BEFORE_GIVING_UP = 10  # then the rest of the run is skipped, and reported as such
PARALLEL = 4
DROP_LIMIT = 262144  # declared body bytes a reply still waits for
HEAD_BUDGET = 1048576 + 4096
FINAL_REQUEST = (b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1:8085\r\n"
                 b"Connection: close\r\n\r\n")
SMALL_WRITE = 3000  # a pipelined write this small reaches the server whole

# ---- requests ----


class Item:
    """One request as sent: its bytes, its method as the server reads it (a reply to HEAD has no
    body), and whether its Connection field or version says it is the peer's last."""

    def __init__(self, data, method=b"GET", says_last=False):
        self.data = data
        self.method = method
        self.says_last = says_last


def pick(rng, weighted):
    """One value of a list of (weight, value)."""
    total = sum(weight for weight, _ in weighted)
    at = rng.uniform(0, total)
    for weight, value in weighted:
        at -= weight
        if at <= 0:
            return value
    return weighted[-1][1]


METHODS = [(30, b"GET"), (8, b"HEAD"), (20, b"POST"), (4, b"OPTIONS"), (4, b"PUT"),
           (3, b"CONNECT"), (4, b"DELETE"), (1, b"get"), (1, b"M-SEARCH"), (1, b"PATCH")]
TARGETS = [
    (30, b"/get_rank"), (25, b"/gc"), (5, b"/get_rank?x=1"), (2, b"/gc?type=4006&a=b"),
    (2, b"/get%5Frank"), (1, b"/%67c"), (1, b"/%67%63?q"),
    # unclean: a redirect, query kept; escapes, quotes and high bytes in the Location and body
    (3, b"/./get_rank"), (3, b"//gc"), (3, b"/a/../get_rank"), (3, b"/get_rank/"),
    (1, b"//get_rank?x=<a>&b='\"c\""), (1, b"//gc?\xc3\xa9t\xc3\xa9"), (1, b"/get_rank/."),
    (1, b"/.."), (1, b"/a%20b//c"), (1, b"/%2e/gc"), (1, b"//%zz"),
    # unknown or not quite a route
    (2, b"/"), (2, b"/GET_RANK"), (1, b"/get_rank;x"), (1, b"/get_rank%2F"), (1, b"/gcx"),
    (1, b"/get_rank#top"), (1, b"/\xc3\xa9"), (1, b"/favicon.ico"),
    # asterisk, full URLs
    (3, b"*"), (2, b"http://127.0.0.1:8085/get_rank"), (1, b"https://game.example/gc?x"),
    (1, b"http://h//get_rank"), (1, b"http://127.0.0.1:8085"), (1, b"ftp://a/b"),
    # cannot be read: a bad escape, a control byte
    (1, b"/get%zzrank"), (1, b"/get\x01rank"), (1, b"/get\x7frank"),
]
CONNECT_TARGETS = [(3, b"127.0.0.1:8085"), (1, b"/get_rank"), (1, b"/./gc"), (1, b"game:443")]
VERSIONS = [(70, b"HTTP/1.1"), (15, b"HTTP/1.0"), (2, b"HTTP/1.7"), (1, b"HTTP/2.0"),
            (1, b"HTTP/0.9"), (1, b"HTTP/1.10"), (1, b"http/1.1"), (1, b"HTTP/3")]
HOSTS = [(40, [b"127.0.0.1:8085"]), (10, [b"localhost"]), (5, [b"[::1]:8085"]), (8, []),
         (1, [b"bad host"]), (1, [b"a/b"]), (1, [b"<x>"]), (1, [b"h\"q"]), (1, [b""]),
         (2, [b"a", b"b"])]
CONNECTIONS = [(70, None), (6, b"keep-alive"), (6, b"close"), (2, b"Keep-Alive"), (2, b"CLOSE"),
               (2, b"keep-alive, close"), (1, b"close, keep-alive"), (2, b"Upgrade"),
               (1, b"foo,\tkeep-alive"), (1, b" close "), (1, b"closed"), (1, b"keep-alived"),
               (1, b"")]
# What the game's own connections say: mostly nothing, rarely close.
GAME_CONNECTIONS = [(85, None), (8, b"keep-alive"), (2, b"close"), (2, b"Upgrade"),
                    (1, b"foo,\tkeep-alive")]
EXPECTS = [(3, b"100-continue"), (1, b"100-Continue"), (1, b"foo"), (1, b"100-continue, x"),
           (1, b"")]
MESSAGE_TYPES = [(10, b"4006"), (1, b" 4006 "), (1, b"\t4006"), (1, b"04006"), (1, b"+4006"),
                 (1, b"4006.0"), (1, b"4006,4007"), (2, b"4007"), (1, b""), (1, b"4006x")]
MESSAGE_TYPE_NAMES = [(6, b"X-GC-Msg-Type"), (1, b"x-gc-msg-type"), (1, b"X-GC-MSG-TYPE"),
                      (1, b"X_GC_Msg_Type")]
EXTRA_FIELDS = [b"User-Agent: game/1.0", b"Accept: */*", b"Accept-Encoding: gzip",
                b"X-High: \xc3\xa9t\xc3\xa9", b"Cookie: a=b; c=d", b"X-Trim:   spaced value  "]
# Field lines a head cannot be read with, or that only a lenient reader takes.
HOSTILE_FIELDS = [b"X-Bad: a\x01b", b"X-Bad: a\x7fb", b"X-Bad: a\x00b", b"Bad Name: x",
                  b"X-GC-Msg-Type : 4006", b"Bad\x80Name: x", b": no name", b"NoColon",
                  b"Bad\"Name: x", b"X-Tab:\ttabbed\t"]
# Raw heads a hostile or confused peer sends; each is whole, so the server answers it.
RAW_HEADS = [
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    b"GET /get_rank\r\n\r\n",
    b"GET  /get_rank HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /get_rank HTTP/1.1 \r\nHost: a\r\n\r\n",
    b"\r\nGET /get_rank HTTP/1.1\r\nHost: a\r\n\r\n",
    b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n",
    b"G\xc3\xa9T /get_rank HTTP/1.1\r\nHost: a\r\n\r\n",
    b"GET /get_rank HTTP/1.1\r\n Host: a\r\n\r\n",
    b"GET /get_rank HTTP/1.1\r\nHost: a\r\n\x00\r\n\r\n",
    b"GET /get_rank HTTP/1.1\r\nHost: a\nX-GC: 1\r\n\n",
    b"GET /get_rank HTTP/1.1\rHost: a\r\n\r\n",
    b"PRI * HTTP/2.0\r\nHost: a\r\n\r\n",
    b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + b"o" * 5000,
]


def tokens(value):
    return [t.lower() for t in re.split(rb"[ \t,]+", value) if t]


def says_last(version, connection_values):
    """Whether the peer says the request is its last: a close token in any Connection value, or
    version 1.0 without keep-alive in the first."""
    if any(b"close" in tokens(v) for v in connection_values):
        return True
    if version == b"HTTP/1.0":
        return not connection_values or b"keep-alive" not in tokens(connection_values[0])
    return False


def chunked(rng, body):
    """'body' in chunks of random sizes, now and then with an extension, and a trailer."""
    out = b""
    at = 0
    while at < len(body):
        size = min(len(body) - at, rng.choice([1, 7, 100, 4096, 70000]))
        extension = b";ext=v" if rng.random() < 0.1 else b""
        out += b"%x%s\r\n%s\r\n" % (size, extension, body[at:at + size])
        at += size
    return out + (b"0\r\nX-Trailer: t\r\n\r\n" if rng.random() < 0.1 else b"0\r\n\r\n")


def body_fields(rng, hostile, heavy):
    """Fields and bytes of a request body: a length, chunked, or one of their faults."""
    if heavy:
        size = rng.choice([DROP_LIMIT - 1, DROP_LIMIT, DROP_LIMIT + 1, 300000])
        body = b"b" * size
        if rng.random() < 0.5:
            return [b"Content-Length: %d" % size], body
        return [b"Transfer-Encoding: chunked"], chunked(rng, body)
    size = rng.choice([0, 1, 6, 300, 4096, 5000])
    body = bytes(rng.randrange(256) for _ in range(min(size, 16))) + b"x" * max(0, size - 16)
    kind = pick(rng, [(10, "length"), (5, "chunked")] + ([(1, "bad chunk"), (1, "bad length"),
                      (1, "bad coding"), (1, "length and chunked")] if hostile else []))
    if kind == "length":
        return [rng.choice([b"Content-Length", b"content-length"]) + b": %d" % size], body
    if kind == "chunked":
        return [rng.choice([b"Transfer-Encoding: chunked", b"transfer-encoding: Chunked"])], \
            chunked(rng, body)
    if kind == "length and chunked":
        return [b"Content-Length: 3", b"Transfer-Encoding: chunked"], chunked(rng, body)
    if kind == "bad chunk":
        return [b"Transfer-Encoding: chunked"], rng.choice([
            b"zz\r\nhello\r\n0\r\n\r\n", b"5\r\nhelloXX\r\n0\r\n\r\n", b"-1\r\n\r\n0\r\n\r\n",
            b"\r\n0\r\n\r\n", b"5 \r\nhello\r\n0\r\n\r\n", b"5\nhello\n0\n\n",
            b"5\r\nhello\r\n0\r\nBad Trailer\r\n\r\n"])
    if kind == "bad length":
        # The body follows as its digits say, so a lenient reader does not wait for more.
        return rng.choice([
            ([b"Content-Length: abc"], b""), ([b"Content-Length: "], b""),
            ([b"Content-Length: -1"], b""), ([b"Content-Length: +5"], b"hello"),
            ([b"Content-Length: 5", b"Content-Length: 6"], b"hello"),
            ([b"Content-Length: 5", b"Content-Length: 5"], b"hello"),
            ([b"Content-Length: 05"], b"hello"), ([b"Content-Length: 5 5"], b"hello"),
            ([b"Content-Length: 99999999999999999999"], b"")])
    return rng.choice([[b"Transfer-Encoding: gzip"], [b"Transfer-Encoding: chunked, gzip"],
                       [b"Transfer-Encoding: identity"],
                       [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"]]), b""


def huge_head(rng):
    """A GET whose head is past the head budget, or just within it."""
    past = rng.random() < 0.6
    total = HEAD_BUDGET + rng.choice([1, 5000]) if past else HEAD_BUDGET - rng.choice([100, 9000])
    start = b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1:8085\r\n"
    line = b"X-Pad: " + b"p" * 1000 + b"\r\n"
    data = start + line * ((total - len(start) - 22) // len(line))
    data += b"X-End: " + b"e" * (total - len(data) - 2 - 9) + b"\r\n"
    return Item(data + b"\r\n")


def request(rng, hostile, heavy=False):
    """One generated request, whole: the server has all it needs to answer it. Unless 'hostile',
    it is one the game may send, which the server answers and keeps the connection for (but for a
    rare close or unmet Expect)."""
    if heavy and rng.random() < 0.35:
        return huge_head(rng)
    if hostile and rng.random() < 0.1:
        data = rng.choice(RAW_HEADS)
        return Item(data, method=b"OPTIONS" if data.startswith(b"OPTIONS") else b"GET")
    method = b"POST" if heavy else pick(rng, METHODS)
    target = pick(rng, CONNECT_TARGETS if method == b"CONNECT" else
                  TARGETS if hostile else TARGETS[:-3])
    if method == b"OPTIONS" and rng.random() < 0.5:
        target = b"*"
    version = pick(rng, VERSIONS if hostile else VERSIONS[:3])
    eol = b"\n" if rng.random() < 0.05 else b"\r\n"
    hosts = pick(rng, HOSTS if hostile else HOSTS[:4 if version == b"HTTP/1.0" else 3])
    fields = [b"Host: " + host for host in hosts]
    connection = pick(rng, CONNECTIONS if hostile else GAME_CONNECTIONS)
    if version == b"HTTP/1.0" and not hostile and rng.random() < 0.8:
        connection = b"keep-alive"
    connection_values = [] if connection is None else [connection]
    if connection is not None:
        fields.append(rng.choice([b"Connection", b"connection"]) + b": " + connection)
    if rng.random() < (0.05 if hostile else 0.01):
        fields.append(b"Expect: " + pick(rng, EXPECTS))
    if rng.random() < (0.6 if b"gc" in target else 0.05):
        for _ in range(2 if rng.random() < 0.1 else 1):
            fields.append(pick(rng, MESSAGE_TYPE_NAMES) + b": " + pick(rng, MESSAGE_TYPES))
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        fields.append(rng.choice(EXTRA_FIELDS))
    body = b""
    if heavy or rng.random() < (0.6 if method in (b"POST", b"PUT") else 0.08):
        more, body = body_fields(rng, hostile, heavy)
        fields += more
    if fields and rng.random() < 0.2:
        head, *rest = fields
        rng.shuffle(rest)
        fields = [head] + rest
    lines = list(fields)
    if hostile and rng.random() < 0.1:
        lines.insert(rng.randrange(len(lines) + 1), rng.choice(HOSTILE_FIELDS))
    if rng.random() < 0.03:
        # Folded onto the next line: a field of its own, or the message type's value.
        fold = rng.choice([b"X-Fold: a" + eol + b"  b", b"X-GC-Msg-Type: 40" + eol + b"\t06",
                           b"X-GC-Msg-Type:" + eol + b" 4006", b"X-Fold: a" + eol + b" "])
        lines.insert(rng.randrange(len(lines) + 1), fold)
    data = method + b" " + target + b" " + version + eol
    data += b"".join(line + eol for line in lines) + eol + body
    if method == b"POST" and rng.random() < 0.3:
        data += rng.choice([b"\r\n", b"\r\n\r\n", b"\n", b"\r\n\r\n\r\n"])
    elif hostile and rng.random() < 0.02:
        data += b"\r\n"
    return Item(data, method, says_last(version, connection_values))


class Connection:
    """One generated connection: its address family, how its requests are written, the requests
    and the writes."""

    def __init__(self, seed, index):
        rng = random.Random(f"{seed}/{index}")
        self.index = index
        self.family = socket.AF_INET6 if rng.random() < 0.2 else socket.AF_INET
        self.mode = rng.choice(["pipelined", "cut", "one by one"])
        # A quarter of the peers are hostile; in a few connections one request is heavy.
        hostile = rng.random() < 0.25
        heavy_at = rng.randrange(20) if rng.random() < 0.012 else None
        self.items = []
        for n in range(rng.randint(1, 20)):
            item = request(rng, hostile, heavy=n == heavy_at)
            self.items.append(item)
            if item.says_last and not self.may_go_on_after_last():
                break
        self.ends_itself = any(item.says_last for item in self.items)
        self.has_final = not self.ends_itself
        data = self.bytes()
        self.cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 8))))
        self.pauses = [rng.choice([0, 0, 0.0002, 0.001]) for _ in self.cuts]

    def may_go_on_after_last(self):
        # Bytes after a request that says it is the last, sent later, may reach a server that
        # has closed already, which then resets: only a small single write leaves no race.
        return self.mode == "pipelined" and sum(len(i.data) for i in self.items) < SMALL_WRITE

    def requests(self):
        return [item.data for item in self.items] + ([FINAL_REQUEST] if self.has_final else [])

    def methods(self):
        return [item.method for item in self.items] + ([b"GET"] if self.has_final else [])

    def bytes(self):
        return b"".join(self.requests())

    def writes(self):
        """(bytes, replies to wait for after them, pause before them)."""
        if self.mode == "pipelined":
            return [(self.bytes(), None, 0)]
        if self.mode == "one by one":
            return [(data, n + 1, 0) for n, data in enumerate(self.requests())]
        data = self.bytes()
        bounds = [0] + self.cuts + [len(data)]
        return [(data[a:b], None, self.pauses[n - 1] if n else 0)
                for n, (a, b) in enumerate(zip(bounds, bounds[1:]))]


# ---- one connection on the wire ----


def complete_replies(data, methods):
    """How many whole replies 'data' holds, the n-th framed as an answer to methods[n]; a reply
    without a length runs to the close, so it is never whole here."""
    at = count = 0
    while True:
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            return count
        head = data[at:end]
        status = re.match(rb"HTTP/1\.[01] (\d{3})", head)
        code = int(status.group(1)) if status else 0
        length = re.search(rb"\r\nContent-Length: (\d+)", head)
        method = methods[count] if count < len(methods) else b"GET"
        if method == b"HEAD" or 100 <= code < 200 or code in (204, 304):
            size = 0
        elif length:
            size = int(length.group(1))
        else:
            return count
        if len(data) < end + 4 + size:
            return count
        at = end + 4 + size
        count += 1


def drive(connection):
    """Sends the connection's writes and reads until the server closes; returns what came, how it
    ended ('eof', 'reset', 'hang', 'refused' or another error) and the connection's times."""
    started = time.time()
    deadline = time.monotonic() + CONNECTION_BOUND
    address = ("::1" if connection.family == socket.AF_INET6 else "127.0.0.1", PORT)
    sock = socket.socket(connection.family, socket.SOCK_STREAM)
    try:
        sock.settimeout(CONNECTION_BOUND)
        try:
            sock.connect(address)
        except OSError:
            return b"", "refused", started, time.time()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        received = bytearray()
        end = None
        can_send = True
        methods = connection.methods()

        def pump(pending, wanted_replies):
            """Sends 'pending' while reading, until it is sent and 'wanted_replies' whole replies
            came (any number when None), or the server closed, or the bound passed; returns how
            the connection ended, or None while it goes on."""
            nonlocal can_send
            view = memoryview(pending)
            while True:
                if (not view or not can_send) and (
                        wanted_replies is None or
                        complete_replies(bytes(received), methods) >= wanted_replies):
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    return "hang"
                writers = [sock] if view and can_send else []
                readable, writable, _ = select.select([sock], writers, [], left)
                if readable:
                    try:
                        chunk = sock.recv(65536)
                    except BlockingIOError:
                        chunk = None
                    except ConnectionResetError:
                        return "reset"
                    except OSError as error:
                        return f"error {errno.errorcode.get(error.errno, error.errno)}"
                    if chunk == b"":
                        return "eof"
                    if chunk:
                        received.extend(chunk)
                if writable:
                    try:
                        view = view[sock.send(view):]
                    except BlockingIOError:
                        pass
                    except OSError:
                        can_send = False  # the server is gone: what it sent is still read

        for data, wanted, pause in connection.writes():
            if pause:
                time.sleep(pause)
            end = pump(data if can_send else b"", wanted)
            if end:
                break
        else:
            end = pump(b"", math.inf)  # every request is sent: read until the server closes
        return bytes(received), end, started, time.time()
    finally:
        sock.close()


# ---- recording one build, inside its own network namespace ----


def listening():
    """True once something listens on the port in this namespace (read from /proc, so that no
    connection is made)."""
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            with open(table) as lines:
                for line in list(lines)[1:]:
                    fields = line.split()
                    if fields[1].endswith(":%04X" % PORT) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def record(program, seed, count, only, output):
    """Runs 'program', sends the generated connections, ends it; writes what came to 'output'."""
    folder = tempfile.mkdtemp(prefix="differential-run-")
    try:
        with open(os.path.join(folder, "out"), "wb") as out, \
                open(os.path.join(folder, "err"), "wb") as err:
            server = subprocess.Popen([program], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        started = time.monotonic()
        while not listening():
            if server.poll() is not None or time.monotonic() - started > 10:
                raise SystemExit(f"differential: {program} does not listen on :{PORT}")
            time.sleep(0.01)
        indexes = [only] if only is not None else list(range(count))
        results = {}
        hangs = 0

        def one(index):
            if hangs >= HANGS_BEFORE_GIVING_UP:
                return index, (b"", "skipped", 0, 0)
            return index, drive(Connection(seed, index))

        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            for index, result in pool.map(one, indexes):
                results[index] = result
                hangs += result[1] == "hang"
        exited = server.poll()
        if exited is None:
            server.send_signal(signal.SIGTERM)
            exited = server.wait(10)
        else:
            exited = f"exited by itself: {exited}"
        seconds = time.monotonic() - started
        with open(os.path.join(folder, "out"), "rb") as out:
            stdout = out.read()
        with open(os.path.join(folder, "err"), "rb") as err:
            stderr = err.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    text = lambda b: base64.b64encode(b).decode()
    with open(output, "w") as file:
        json.dump({"connections": {str(i): [text(r[0]), r[1], r[2], r[3]]
                                   for i, r in results.items()},
                   "stdout": text(stdout), "stderr": text(stderr), "exit": exited,
                   "seconds": seconds}, file)


def record_in_namespace(program, seed, count, only):
    """Records 'program' in a network namespace of its own; returns what record() wrote."""
    with tempfile.NamedTemporaryFile(prefix="differential-", suffix=".json") as output:
        command = [sys.executable, os.path.abspath(__file__), "--record", program,
                   "--seed", str(seed), "--connections", str(count), "--output", output.name]
        if only is not None:
            command += ["--only", str(only)]
        subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
                       + command, check=True)
        with open(output.name) as file:
            run = json.load(file)
    raw = lambda s: base64.b64decode(s)
    run["connections"] = {int(i): (raw(r[0]), r[1], r[2], r[3])
                          for i, r in run["connections"].items()}
    run["stdout"] = raw(run["stdout"])
    run["stderr"] = raw(run["stderr"])
    return run


# ---- comparing ----

DATE = re.compile(rb"(\r\nDate: )([^\r\n]*)")
IMF_FIXDATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                         rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         rb"[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] GMT")
DATE_MASK = b"<date>"


def masked(received, started, ended):
    """The bytes with each Date value masked, and the faults of those values: not an
    IMF-fixdate, or not a second within the connection's lifetime."""
    faults = []

    def mask(match):
        value = match.group(2)
        if not IMF_FIXDATE.fullmatch(value):
            faults.append(f"Date value {value!r} is not an IMF-fixdate")
        else:
            when = email.utils.parsedate_to_datetime(value.decode()).timestamp()
            if not int(started) <= when <= ended:
                faults.append(f"Date value {value.decode()} is outside the connection's "
                              f"lifetime ({time.strftime('%H:%M:%S', time.gmtime(started))} to "
                              f"{time.strftime('%H:%M:%S', time.gmtime(ended))} GMT)")
        return match.group(1) + DATE_MASK

    return DATE.sub(mask, received), faults


def console_lines(data, kind):
    """The lines of a console ('stdout') or error log ('stderr') with what differs from run to
    run masked: the peer's port, the error log's date and time."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if kind == "stdout":
        return collections.Counter(re.sub(rb"^(\[LOG\] .* IP: (127\.0\.0\.1|\[::1\])):\d+$",
                                          rb"\1:<port>", line) for line in lines)
    return collections.Counter(re.sub(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", b"<date> ", line)
                               for line in lines)


def readable(data, limit=2400):
    """Bytes as lines of escaped text; long runs of one byte and long texts shortened."""
    text = re.sub(rb"(.)\1{63,}", lambda m: b"[%d x %r]" % (len(m.group(0)), m.group(1)), data,
                  flags=re.S)
    shown = text.decode("latin-1").encode("unicode_escape").decode("ascii")
    shown = shown.replace("\\r\\n", "\\r\\n\n").replace("\\n", "\\n\n").replace("\\r\\n\n\n",
                                                                                 "\\r\\n\n")
    if len(shown) > limit:
        shown = shown[:limit] + f"\n... ({len(data)} bytes in all)"
    return "\n".join("      " + line for line in shown.rstrip("\n").split("\n")) or "      (none)"


def describe(seed, index, before, after, notes):
    connection = Connection(seed, index)
    family = "IPv6" if connection.family == socket.AF_INET6 else "IPv4"
    out = [f"connection {index} of seed {seed} ({family}, {connection.mode}, "
           f"{len(connection.requests())} requests"
           f"{', the last a closing GET /get_rank' if connection.has_final else ''}; "
           f"again alone: --seed {seed} --only {index}):"]
    out += [f"  {note}" for note in notes]
    for n, data in enumerate(connection.requests()):
        out.append(f"  request {n + 1}:")
        out.append(readable(data, 600))
    for name, (data, end) in (("before", before), ("after", after)):
        out.append(f"  {name}: {len(data)} bytes, then {end}")
        out.append(readable(data))
    return "\n".join(out)


def compare(seed, indexes, before, after, show):
    """Prints the counts and the first 'show' differences; returns the connections that
    differ."""
    failed = []
    requests = compared = 0
    for index in indexes:
        connection = Connection(seed, index)
        requests += len(connection.requests())
        sides = []
        notes = []
        for name, run in (("before", before), ("after", after)):
            data, end, started, ended = run["connections"][index]
            data, faults = masked(data, started, ended)
            for fault, times in collections.Counter(faults).items():
                notes.append(f"{name}: {fault}" + (f" ({times} times)" if times > 1 else ""))
            if end == "hang":
                notes.append(f"{name}: the server did not close it within {CONNECTION_BOUND:g} s")
            elif end not in ("eof", "reset"):
                notes.append(f"{name}: {end}")
            sides.append((data, end))
        compared += len(sides[0][0])
        if sides[0] != sides[1] and not notes:
            a, b = sides[0][0], sides[1][0]
            at = next((n for n in range(min(len(a), len(b))) if a[n] != b[n]), min(len(a), len(b)))
            notes.append(f"the replies differ from byte {at} on" if a != b else
                         "the replies are the same; how the connection ended differs")
        if notes:
            failed.append(index)
            if len(failed) <= show:
                print(f"\ndifference {len(failed)}: " + describe(seed, index, *sides, notes))
    print(f"\nconnections: {len(indexes)}, requests: {requests}, reply bytes compared: "
          f"{compared}")
    for name in ("stdout", "stderr"):
        a, b = console_lines(before[name], name), console_lines(after[name], name)
        label = "console" if name == "stdout" else "error log"
        print(f"{label} lines: {sum(a.values())} before, {sum(b.values())} after", end="")
        if a == b:
            print(", the same")
            continue
        print(", differing:")
        failed.append(label)
        for side, lines in (("before", a - b), ("after", b - a)):
            for line, times in list(lines.items())[:5]:
                print(f"  only {side} ({times}x): {line.decode('utf-8', 'backslashreplace')}")
    if before["exit"] != after["exit"]:
        print(f"ended by: before {before['exit']}, after {after['exit']}")
        failed.append("exit")
    return failed


# ---- building a commit ----


def build_commit(rev, folder):
    """Exports 'rev' of this repository into 'folder' and builds its release preset there;
    returns the program's path."""
    repository = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)),
                                 "rev-parse", "--show-toplevel"], check=True,
                                capture_output=True, text=True).stdout.strip()
    archive = subprocess.Popen(["git", "-C", repository, "archive", rev], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", folder], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise SystemExit(f"differential: git archive {rev} failed")
    log = os.path.join(folder, "build.log")
    print(f"building {rev} in {folder} (output in {log})", flush=True)
    with open(log, "w") as out:
        for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
            if subprocess.run(step, cwd=folder, stdout=out, stderr=subprocess.STDOUT).returncode:
                raise SystemExit(f"differential: {' '.join(step)} failed for {rev}; see {log}")
    return os.path.join(folder, "build", "release", "rank-sync-server")


def main():
    parser = argparse.ArgumentParser(description="Same requests to two builds, replies compared.")
    before = parser.add_mutually_exclusive_group()
    before.add_argument("--before", help="the earlier build's program")
    before.add_argument("--before-commit", metavar="REV", help="a commit to build as the earlier")
    parser.add_argument("--after", help="the later build's program (default: this tree's "
                                        "build/release/rank-sync-server)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--only", type=int, help="one connection of the seed alone")
    parser.add_argument("--show", type=int, default=3, help="differences shown in full")
    parser.add_argument("--record", metavar="PROGRAM", help=argparse.SUPPRESS)
    parser.add_argument("--output", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.record:
        record(args.record, args.seed, args.connections, args.only, args.output)
        return 0
    if not args.before and not args.before_commit:
        parser.error("name the earlier build: --before PROGRAM or --before-commit REV")
    if os.geteuid() != 0:
        raise SystemExit("differential: needs root, for a network namespace per build")
    after = args.after or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                       "build", "release", "rank-sync-server")
    folder = tempfile.mkdtemp(prefix="differential-build-") if args.before_commit else None
    try:
        before = build_commit(args.before_commit, folder) if folder else args.before
        for program in (before, after):
            if not os.access(program, os.X_OK):
                raise SystemExit(f"differential: no program at {program}")
        runs = {}
        for name, program in (("before", before), ("after", after)):
            runs[name] = record_in_namespace(os.path.abspath(program), args.seed,
                                             args.connections, args.only)
            print(f"{name}: {program}: {len(runs[name]['connections'])} connections in "
                  f"{runs[name]['seconds']:.1f} s", flush=True)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    indexes = sorted(runs["before"]["connections"])
    failed = compare(args.seed, indexes, runs["before"], runs["after"], args.show)
    differing = sum(isinstance(f, int) for f in failed)
    print(f"differential: {len(indexes) - differing} passed, {differing} failed"
          + (f" (and {', '.join(f for f in failed if isinstance(f, str))} differ)"
             if len(failed) > differing else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
