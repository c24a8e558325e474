#!/usr/bin/env python3
"""soak: a long run of mixed, paced load against the server, every reply checked byte for byte.

    python3 bench/soak.py --seconds 3600 --program build/release/rank-sync-server
    python3 bench/soak.py --seconds 600 --pid 1234        # a server already running on the port

With --program it starts the server itself (console read through a pipe and its lines counted,
standard error kept) and ends it with SIGTERM at the end; with --pid it watches a running one.
Port 8085 is fixed, so run it as root in a network namespace of its own:

    unshare -n sh -c 'ip link set lo up && python3 bench/soak.py --seconds 60 --program build/release/rank-sync-server'

Two load processes run these kinds of load together, each loop paced to a fixed rate:

  keep-alive   several connections, one request after another (rank, welcome, a POST with a
               300-byte body), each connection closed by the client after 1,000 to 20,000 requests
  pipelined    batches of requests in one write (every fourth batch opens with a 6 KB head),
               each connection closed by the client after 100 to 2,000 batches
  new-conn     a connection per request: half-close, "Connection: close", HTTP/1.0, welcome
  bad          inputs that cannot be read (malformed heads, a head over the budget, versions, Host,
               header names, transfer codings, differing lengths) and bodies over the drop limit,
               each answered by its one exact reply and then a close
  reset        part of a head, then a close with SO_LINGER 0 (a reset); half of these connections
               first get one whole request answered; no byte may come back for the part

Every reply is compared whole with the reply it must be, its Date value masked after checking that
it is an IMF-fixdate of a second between the send and the receipt (one second's slack each way).
Every --interval seconds one line: the server's VmRSS and open descriptors, the requests in the
interval by kind, exact and wrong replies, errors, and the p99 latency per kind (keep-alive per
request, pipelined per batch, new-conn and bad per connection). At the end a summary, then the
exit status: 0 when every reply was exact, no client call failed, the server ran to the end and
wrote nothing on standard error, its console lines match the requests served, its descriptors at
rest are as many as before the load, and its RSS (the median of the last minute's samples against
that of the minute after the warm-up) grew by no more than the margin;
1 otherwise; 2 when the server could not be started or found.

The default rates make about 1,190 requests a second, which costs the server about 7 % of one CPU
and the two load processes about 16 %, so that the run can share a small machine. Latencies are
measured by Python clients and include their own scheduling, so they bound the server's, no more.
"""
import argparse
import calendar
import math
import multiprocessing
import os
import queue
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import replies  # noqa: E402  (the fixed replies, the Date mask and the IMF-fixdate form)
from replies import (BAD_REQUEST, HEAD_TOO_LARGE, INVALID_NAME, MALFORMED_HOST,  # noqa: E402
                     MISSING_HOST, NOT_IMPLEMENTED, VERSION_NOT_SUPPORTED)

HOST = "127.0.0.1"
PORT = 8085
TIMEOUT = 10.0  # a reply or close slower than this on a loaded machine is an error
HEAD_BUDGET = 1048576 + 4096
KINDS = ("keep-alive", "pipelined", "new-conn", "bad", "reset")

# ---- requests and the replies they must get ----

RANK_REQUEST, RANK_REPLY = replies.CASES["rank"]
WELCOME_REQUEST, WELCOME_REPLY = replies.CASES["welcome"]


def add_field(message, line):
    """'message' with the field line 'line' put last in its head."""
    end = message.index(b"\r\n\r\n")
    return message[:end + 2] + line + b"\r\n" + message[end + 2:]


def as_version_10(message):
    """'message' with its version HTTP/1.1 (request line or status line) written as HTTP/1.0."""
    return message.replace(b"HTTP/1.1", b"HTTP/1.0", 1)


RANK_CLOSE_REPLY = add_field(RANK_REPLY, b"Connection: close")
WELCOME_CLOSE_REPLY = add_field(WELCOME_REPLY, b"Connection: close")
POST_BODY_REQUEST = (b"POST /gc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GC-Msg-Type: 4006\r\n"
                     b"Content-Length: 300\r\n\r\n" + b"b" * 300)
PADDED_RANK_REQUEST = add_field(RANK_REQUEST, b"X-Pad: " + b"p" * 6000)


def chunked(size, piece=8192):
    body = b""
    while size > 0:
        n = min(piece, size)
        body += b"%x\r\n" % n + b"c" * n + b"\r\n"
        size -= n
    return body + b"0\r\n\r\n"


# name: (bytes sent, the whole reply up to the server's close)
BAD_CASES = {
    "no-version": (b"GET /get_rank\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "two-spaces": (b"GET  /get_rank HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "control-in-target": (b"GET /get\x01rank HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "bad-escape": (b"GET /get_rank?a=%zz HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "line-without-colon": (b"GET /get_rank HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", BAD_REQUEST),
    "empty-line-first": (b"\r\nGET /get_rank HTTP/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "control-in-value": (b"GET /gc HTTP/1.1\r\nHost: a\r\nX-GC-Msg-Type: 40\x0106\r\n\r\n",
                         BAD_REQUEST),
    "cut-in-head": (b"GET /get_rank HTTP/1.1\r\nHo", BAD_REQUEST),  # then a half-close
    "head-too-large": (b"GET /get_rank HTTP/1.1\r\nHost: a\r\nX-Pad: " + b"x" * HEAD_BUDGET,
                       HEAD_TOO_LARGE),
    "version-2.0": (b"GET /get_rank HTTP/2.0\r\nHost: a\r\n\r\n", VERSION_NOT_SUPPORTED),
    "version-3.1": (b"GET /gc HTTP/3.1\r\nHost: a\r\nX-GC-Msg-Type: 4006\r\n\r\n",
                    VERSION_NOT_SUPPORTED),
    "version-lower-case": (b"GET /get_rank http/1.1\r\nHost: a\r\n\r\n", BAD_REQUEST),
    "missing-host": (b"GET /get_rank HTTP/1.1\r\nX-GC-Msg-Type: 4006\r\n\r\n", MISSING_HOST),
    "malformed-host": (b"GET /get_rank HTTP/1.1\r\nHost: a b\r\n\r\n", MALFORMED_HOST),
    "two-hosts": (b"GET /get_rank HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", BAD_REQUEST),
    "space-in-name": (b"GET /gc HTTP/1.1\r\nHost: a\r\nX-GC-Msg-Type : 4006\r\n\r\n",
                      INVALID_NAME),
    "byte-in-name": (b"GET /get_rank HTTP/1.1\r\nHost: a\r\nX@Y: 1\r\n\r\n", BAD_REQUEST),
    "gzip": (b"POST /get_rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
             NOT_IMPLEMENTED),
    "gzip-chunked": (b"POST /gc HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                     b"0\r\n\r\n", NOT_IMPLEMENTED),
    "two-encodings": (b"POST /gc HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", NOT_IMPLEMENTED),
    "differing-lengths": (b"POST /get_rank HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                          b"Content-Length: 2\r\n\r\nab", BAD_REQUEST),
    # Bodies over the drop limit: served, then the connection ends.
    "length-over-limit": (b"POST /gc HTTP/1.1\r\nHost: a\r\nX-GC-Msg-Type: 4006\r\n"
                          b"Content-Length: 300000\r\n\r\n" + b"d" * 1000, WELCOME_CLOSE_REPLY),
    "chunked-over-limit": (b"POST /get_rank HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked"
                           b"\r\n\r\n" + chunked(300000), RANK_CLOSE_REPLY),
}
HALF_CLOSED = {"cut-in-head"}

# Request sets per kind: (request, reply).
KEEP_ALIVE_SET = [(RANK_REQUEST, RANK_REPLY), (WELCOME_REQUEST, WELCOME_REPLY),
                  (POST_BODY_REQUEST, WELCOME_REPLY)]
# (request, reply, half-close after the request)
NEW_CONN_SET = [
    (RANK_REQUEST, RANK_REPLY, True),
    (add_field(RANK_REQUEST, b"Connection: close"), RANK_CLOSE_REPLY, False),
    (as_version_10(RANK_REQUEST), as_version_10(RANK_REPLY), False),
    (WELCOME_REQUEST, WELCOME_REPLY, True),
]


def console_lines(reply):
    """Console lines the handler writes for a request answered by 'reply': ([LOG], <<< rank,
    welcome)."""
    if reply.endswith(b"18,666"):
        return (1, 1, 0)
    if reply.endswith(WELCOME_REPLY[-10:]):
        return (0, 0, 1)
    return (0, 0, 0)


# ---- checking a reply ----

_date_seconds = {}


def date_second(date):
    second = _date_seconds.get(date)
    if second is None:
        second = calendar.timegm(time.strptime(date.decode(), "%a, %d %b %Y %H:%M:%S GMT"))
        if len(_date_seconds) > 100:
            _date_seconds.clear()
        _date_seconds[date] = second
    return second


def why_wrong(want, got, sent_at, received_at):
    """None when 'got' is 'want' byte for byte, its Date (where 'want' has one) an IMF-fixdate of
    a second from 'sent_at' to 'received_at' (wall clock, one second's slack each way); else why."""
    at = want.find(replies.DATE_MASK)
    if at < 0:
        return None if got == want else "bytes"
    date = got[at:at + len(replies.DATE_MASK)]
    masked = got[:at] + replies.DATE_MASK + got[at + len(replies.DATE_MASK):]
    if masked != want:
        return "bytes"
    if replies.IMF_FIXDATE.fullmatch(date) is None:
        return "date form"
    if not math.floor(sent_at) - 1 <= date_second(date) <= math.floor(received_at) + 1:
        return "date value"
    return None


# ---- per-process counts ----

class Counts:
    """What one load process saw in one interval; a lock because its threads all add to it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.fresh()

    def fresh(self):
        self.requests = {k: 0 for k in KINDS}
        self.exact = {k: 0 for k in KINDS}
        self.wrong = {k: 0 for k in KINDS}
        self.errors = {k: 0 for k in KINDS}
        self.latency = {k: [] for k in KINDS}
        self.bad_cases = {}
        self.resets = 0
        self.lines = [0, 0, 0]
        self.examples = []

    def take(self):
        with self.lock:
            out = {"requests": self.requests, "exact": self.exact, "wrong": self.wrong,
                   "errors": self.errors, "latency": self.latency, "bad_cases": self.bad_cases,
                   "resets": self.resets, "lines": self.lines, "examples": self.examples}
            self.fresh()
        return out

    def reply(self, kind, want, got, sent_at, received_at, what):
        why = why_wrong(want, got, sent_at, received_at)
        with self.lock:
            self.requests[kind] += 1
            if why is None:
                self.exact[kind] += 1
                for i, n in enumerate(console_lines(want)):
                    self.lines[i] += n
            else:
                self.wrong[kind] += 1
                if len(self.examples) < 5:
                    self.examples.append(f"{kind} {what}: wrong {why}: want {want[:300]!r}, "
                                         f"got {got[:300]!r}")
        return why is None

    def error(self, kind, what, err):
        with self.lock:
            self.errors[kind] += 1
            if len(self.examples) < 5:
                self.examples.append(f"{kind} {what}: {err!r}")

    def latency_ms(self, kind, seconds):
        with self.lock:
            self.latency[kind].append(seconds * 1000.0)


class Pacer:
    """Spaces a loop's rounds 1/rate apart; a loop that falls behind does not catch up in a burst.
    Also the loop's bound in time and count."""

    def __init__(self, rate, stop, end):
        self.gap = 1.0 / rate
        self.stop = stop
        self.end = end
        self.next = time.monotonic() + random.random() * self.gap
        self.left = int(rate * (end - time.monotonic()) * 1.1) + 10

    def go(self):
        """Waits for the next round; False when the run is over."""
        self.left -= 1
        now = time.monotonic()
        if self.next > now:
            if self.stop.wait(self.next - now):
                return False
        elif now - self.next > 1.0:
            self.next = now
        self.next += self.gap
        return self.left >= 0 and time.monotonic() < self.end and not self.stop.is_set()


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def receive_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def receive_to_close(sock, limit=1 << 16):
    data = b""
    while len(data) <= limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def closed(sock):
    if sock is not None:
        sock.close()
    return None


# ---- load loops ----

def keep_alive_loop(counts, rate, stop, end):
    pacer = Pacer(rate, stop, end)
    sock, left, turn = None, 0, random.randrange(len(KEEP_ALIVE_SET))
    while pacer.go():
        request, want = KEEP_ALIVE_SET[turn % len(KEEP_ALIVE_SET)]
        turn += 1
        try:
            if sock is None:
                sock, left = connect(), random.randint(1000, 20000)
            sent_at, start = time.time(), time.monotonic()
            sock.sendall(request)
            got = receive_exactly(sock, len(want))
            counts.latency_ms("keep-alive", time.monotonic() - start)
        except OSError as err:
            counts.error("keep-alive", "request", err)
            sock = closed(sock)
            continue
        if not counts.reply("keep-alive", want, got, sent_at, time.time(), "request"):
            sock = closed(sock)  # out of step with the replies now
            continue
        left -= 1
        if left == 0:
            sock = closed(sock)
    closed(sock)


def pipelined_loop(counts, rate, depth, stop, end):
    pacer = Pacer(rate, stop, end)
    sock, left, batch_number = None, 0, 0
    while pacer.go():
        pairs = [KEEP_ALIVE_SET[(batch_number + i) % len(KEEP_ALIVE_SET)] for i in range(depth)]
        if batch_number % 4 == 0:
            pairs[0] = (PADDED_RANK_REQUEST, RANK_REPLY)  # its read buffer grows, then shrinks
        batch_number += 1
        batch = b"".join(request for request, _ in pairs)
        size = sum(len(want) for _, want in pairs)
        try:
            if sock is None:
                sock, left = connect(), random.randint(100, 2000)
            sent_at, start = time.time(), time.monotonic()
            sock.sendall(batch)
            got = receive_exactly(sock, size)
            counts.latency_ms("pipelined", time.monotonic() - start)
        except OSError as err:
            counts.error("pipelined", "batch", err)
            sock = closed(sock)
            continue
        received_at, at, in_step = time.time(), 0, True
        for _, want in pairs:
            in_step &= counts.reply("pipelined", want, got[at:at + len(want)], sent_at,
                                    received_at, "batch")
            at += len(want)
        left -= 1
        if not in_step or left == 0:
            sock = closed(sock)
    closed(sock)


def new_conn_loop(counts, rate, stop, end):
    pacer = Pacer(rate, stop, end)
    turn = random.randrange(len(NEW_CONN_SET))
    while pacer.go():
        request, want, half_closes = NEW_CONN_SET[turn % len(NEW_CONN_SET)]
        turn += 1
        sock = None
        try:
            sent_at, start = time.time(), time.monotonic()
            sock = connect()
            sock.sendall(request)
            if half_closes:
                sock.shutdown(socket.SHUT_WR)
            got = receive_to_close(sock)
            counts.latency_ms("new-conn", time.monotonic() - start)
        except OSError as err:
            counts.error("new-conn", "request", err)
            continue
        finally:
            closed(sock)
        counts.reply("new-conn", want, got, sent_at, time.time(), "request")


def bad_loop(counts, rate, stop, end):
    pacer = Pacer(rate, stop, end)
    names = []
    while pacer.go():
        if not names:
            names = list(BAD_CASES)
            random.shuffle(names)
        name = names.pop()
        request, want = BAD_CASES[name]
        sock = None
        try:
            sent_at, start = time.time(), time.monotonic()
            sock = connect()
            sock.sendall(request)
            if name in HALF_CLOSED:
                sock.shutdown(socket.SHUT_WR)
            got = receive_to_close(sock)
            counts.latency_ms("bad", time.monotonic() - start)
        except OSError as err:
            counts.error("bad", name, err)
            continue
        finally:
            closed(sock)
        if counts.reply("bad", want, got, sent_at, time.time(), name):
            with counts.lock:
                counts.bad_cases[name] = counts.bad_cases.get(name, 0) + 1


def reset_loop(counts, rate, stop, end):
    pacer = Pacer(rate, stop, end)
    heads = [RANK_REQUEST, WELCOME_REQUEST, POST_BODY_REQUEST[:POST_BODY_REQUEST.index(b"\r\n\r\n")]]
    turn = 0
    while pacer.go():
        turn += 1
        head = heads[turn % len(heads)]
        part = head[:random.randint(1, len(head) - 1)]
        sock = None
        try:
            sock = connect()
            if turn % 2 == 0:  # the reset comes on a connection that has been served
                sent_at, start = time.time(), time.monotonic()
                sock.sendall(RANK_REQUEST)
                got = receive_exactly(sock, len(RANK_REPLY))
                if not counts.reply("reset", RANK_REPLY, got, sent_at, time.time(), "first"):
                    continue
            sock.sendall(part)
            if turn % 4 < 2:
                time.sleep(0.002)  # now and then let the server read the part before the reset
            sock.settimeout(0.0)  # a socket with a timeout would wait for the bytes
            try:
                early = sock.recv(4096)
                with counts.lock:
                    counts.requests["reset"] += 1
                    counts.wrong["reset"] += 1
                    if len(counts.examples) < 5:
                        counts.examples.append(f"reset: bytes before the head ended: {early!r}")
                continue
            except BlockingIOError:
                pass
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            sock = None
            with counts.lock:
                counts.resets += 1
        except OSError as err:
            counts.error("reset", "part", err)
        finally:
            closed(sock)


def load_process(name, plan, stop, end, start, interval, reports):
    """One load process: runs its loops in threads and puts its counts on 'reports' at every
    interval's end, (interval number, process name, counts), and a last time with number 0."""
    counts = Counts()
    threads = [threading.Thread(target=loop, args=(counts,) + args + (stop, end), daemon=True)
               for loop, args in plan]
    for thread in threads:
        thread.start()
    number = 1
    while not stop.wait(max(0.0, start + number * interval - time.monotonic())):
        reports.put((number, name, counts.take()))
        number += 1
        if time.monotonic() > end + 60:
            break
    for thread in threads:
        thread.join(TIMEOUT * 3)
    reports.put((0, name, counts.take()))


# ---- the server ----

def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_seconds(pid):
    """User and system CPU time of all the process's threads."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


class Console:
    """Reads the server's standard output and counts its request lines, without keeping them."""
    MARKS = ("[LOG] ".encode(), "<<< Отправлено в игру".encode(), "Welcome (4007)".encode())

    def __init__(self, stream):
        self.stream = stream
        self.counts = [0, 0, 0]
        self.lines = 0
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        rest = b""
        while chunk := os.read(self.stream.fileno(), 1 << 16):
            data = rest + chunk
            cut = data.rfind(b"\n") + 1
            whole, rest = data[:cut], data[cut:]
            self.lines += whole.count(b"\n")
            for i, mark in enumerate(self.MARKS):
                self.counts[i] += whole.count(mark)


class ErrorLog:
    """Keeps the first lines the server writes on standard error and counts them all."""

    def __init__(self, stream):
        self.stream = stream
        self.lines, self.first = 0, []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.stream:
            self.lines += 1
            if len(self.first) < 10:
                self.first.append(line.decode(errors="replace").rstrip())


def wait_listening():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def alive(server, pid):
    if server is not None:
        return server.poll() is None
    return os.path.exists(f"/proc/{pid}")


# ---- figures ----

def p99(values):
    if not values:
        return None
    values = sorted(values)
    return values[max(0, math.ceil(len(values) * 0.99) - 1)]


def median_rss(samples):
    values = sorted(s["rss"] for s in samples if s["rss"] is not None)
    return values[len(values) // 2] if values else None


def ms(value):
    return "-" if value is None else f"{value:.2f}"


def merge(into, report):
    for field in ("requests", "exact", "wrong", "errors"):
        for kind, n in report[field].items():
            into[field][kind] += n
    for kind, values in report["latency"].items():
        into["latency"][kind].extend(values)
    for name, n in report["bad_cases"].items():
        into["bad_cases"][name] = into["bad_cases"].get(name, 0) + n
    into["resets"] += report["resets"]
    into["lines"] = [a + b for a, b in zip(into["lines"], report["lines"])]
    into["examples"].extend(report["examples"][:max(0, 10 - len(into["examples"]))])


def empty_totals():
    return {"requests": {k: 0 for k in KINDS}, "exact": {k: 0 for k in KINDS},
            "wrong": {k: 0 for k in KINDS}, "errors": {k: 0 for k in KINDS},
            "latency": {k: [] for k in KINDS}, "bad_cases": {}, "resets": 0,
            "lines": [0, 0, 0], "examples": []}


SHORT = {"keep-alive": "ka", "pipelined": "pipe", "new-conn": "new", "bad": "bad", "reset": "reset"}


def sample_line(elapsed, rss, fds, interval_totals):
    t = interval_totals
    requests = sum(t["requests"].values())
    by_kind = " ".join(f"{SHORT[k]} {t['requests'][k]}" for k in KINDS)
    latency = " ".join(f"{SHORT[k]} {ms(p99(t['latency'][k]))}" for k in KINDS if k != "reset")
    return (f"t={elapsed:6.0f}s rss={rss}kB fds={fds} requests={requests} ({by_kind}) "
            f"resets={t['resets']} exact={sum(t['exact'].values())} "
            f"wrong={sum(t['wrong'].values())} errors={sum(t['errors'].values())} "
            f"p99ms: {latency}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, required=True, help="how long the load runs")
    which = parser.add_mutually_exclusive_group(required=True)
    which.add_argument("--program", help="the server binary to start")
    which.add_argument("--pid", type=int, help="a server already listening on port 8085")
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    parser.add_argument("--warmup", type=float, default=60.0,
                        help="seconds before the RSS that growth is measured from")
    parser.add_argument("--rss-margin-kb", type=int, default=1024,
                        help="RSS growth after the warm-up that still passes")
    parser.add_argument("--ka-conns", type=int, default=4)
    parser.add_argument("--ka-rate", type=float, default=200.0,
                        help="requests per second per keep-alive connection")
    parser.add_argument("--pipe-conns", type=int, default=2)
    parser.add_argument("--pipe-rate", type=float, default=10.0,
                        help="batches per second per pipelining connection")
    parser.add_argument("--pipe-depth", type=int, default=16, help="requests per batch")
    parser.add_argument("--new-rate", type=float, default=50.0,
                        help="new connections per second (two loops share it)")
    parser.add_argument("--bad-rate", type=float, default=10.0, help="bad inputs per second")
    parser.add_argument("--reset-rate", type=float, default=10.0, help="resets per second")
    args = parser.parse_args()

    server, console, error_log = None, None, None
    if args.program:
        server = subprocess.Popen([args.program], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        console, error_log = Console(server.stdout), ErrorLog(server.stderr)
        pid = server.pid
        if not wait_listening():
            print(f"soak: {args.program} is not listening on port {PORT}")
            server.kill()
            return 2
    else:
        pid = args.pid
        if not alive(None, pid):
            print(f"soak: no process {pid}")
            return 2
    idle_fds = None
    for _ in range(5):  # the fewest over half a second: the probe connection has gone
        time.sleep(0.1)
        fds = descriptors(pid)
        if fds is not None and (idle_fds is None or fds < idle_fds):
            idle_fds = fds
    idle_rss = rss_kb(pid)
    planned = (args.ka_conns * args.ka_rate + args.pipe_conns * args.pipe_rate * args.pipe_depth
               + args.new_rate + args.bad_rate + args.reset_rate)
    print(f"soak: pid {pid}, {args.seconds:.0f} s, sample every {args.interval:.0f} s, warm-up "
          f"{args.warmup:.0f} s; at rest before the load: rss={idle_rss}kB fds={idle_fds}")
    print(f"soak: paced load: keep-alive {args.ka_conns} x {args.ka_rate:g}/s, pipelined "
          f"{args.pipe_conns} x {args.pipe_rate:g} batches/s of {args.pipe_depth}, new-conn "
          f"{args.new_rate:g}/s, bad {args.bad_rate:g}/s, reset {args.reset_rate:g}/s: "
          f"{planned:,.0f} requests/s planned", flush=True)

    server_cpu_before, own_cpu_before = cpu_seconds(pid), os.times()
    context = multiprocessing.get_context("spawn")
    stop, reports = context.Event(), context.Queue()
    start = time.monotonic()
    end = start + args.seconds
    plans = {
        "A": [(keep_alive_loop, (args.ka_rate,))] * args.ka_conns
        + [(pipelined_loop, (args.pipe_rate, args.pipe_depth))] * args.pipe_conns,
        "B": [(new_conn_loop, (args.new_rate / 2,))] * 2
        + [(bad_loop, (args.bad_rate,)), (reset_loop, (args.reset_rate,))],
    }
    processes = [context.Process(target=load_process,
                                 args=(name, plan, stop, end, start, args.interval, reports))
                 for name, plan in plans.items()]
    for process in processes:
        process.start()

    totals, samples, pending = empty_totals(), [], {}
    server_ended, finals = False, set()

    def collect(number, wait_until):
        """Merges reports into the totals until both processes' reports 'number' are in."""
        while len(pending.get(number, {})) < len(processes) and len(finals) < len(processes):
            try:
                got_number, name, report = reports.get(
                    timeout=max(0.01, wait_until - time.monotonic()))
            except queue.Empty:
                return
            merge(totals, report)
            if got_number == 0:
                finals.add(name)
                got_number = number  # a last report belongs to the interval it ends
            pending.setdefault(got_number, {})[name] = report

    number = 1
    while start + number * args.interval <= end + 0.001:
        time.sleep(max(0.0, start + number * args.interval - time.monotonic()))
        rss, fds, running = rss_kb(pid), descriptors(pid), alive(server, pid)
        collect(number, time.monotonic() + 3.0)
        interval_totals = empty_totals()
        for report in pending.pop(number, {}).values():
            merge(interval_totals, report)
        line = sample_line(time.monotonic() - start, rss, fds, interval_totals)
        samples.append({"at": number * args.interval, "rss": rss, "fds": fds, "line": line,
                        "p99": {k: p99(interval_totals["latency"][k]) for k in KINDS}})
        print(line, flush=True)
        if not running:
            server_ended = True
            print("soak: the server has ended", flush=True)
            break
        number += 1

    stop.set()
    collect(-1, time.monotonic() + TIMEOUT * 4)
    for process in processes:
        process.join(TIMEOUT)
        if process.is_alive():
            process.kill()
    while True:  # reports still queued
        try:
            _, _, report = reports.get(timeout=0.5)
            merge(totals, report)
        except queue.Empty:
            break
    elapsed = time.monotonic() - start
    server_cpu, own_cpu = cpu_seconds(pid), os.times()
    if server_cpu is not None and server_cpu_before is not None:
        server_cpu -= server_cpu_before
    load_cpu = (own_cpu.children_user + own_cpu.children_system
                - own_cpu_before.children_user - own_cpu_before.children_system)
    main_cpu = own_cpu.user + own_cpu.system - own_cpu_before.user - own_cpu_before.system

    # At rest again: every connection closed, lingering ones after their 500 ms.
    settle_until = time.monotonic() + 10
    rest_fds = descriptors(pid)
    while rest_fds is not None and idle_fds is not None and rest_fds > idle_fds \
            and time.monotonic() < settle_until:
        time.sleep(0.1)
        rest_fds = descriptors(pid)
    rest_rss = rss_kb(pid)
    if not alive(server, pid):
        server_ended = True

    ended_by = None
    if server is not None:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        ended_by = server.returncode
        console.thread.join(5)
        error_log.thread.join(5)

    # ---- summary ----
    failures = []
    requests = sum(totals["requests"].values())
    wrong = sum(totals["wrong"].values())
    errors = sum(totals["errors"].values())
    if wrong:
        failures.append(f"{wrong} wrong replies")
    if errors:
        failures.append(f"{errors} failed client calls")
    if server_ended:
        failures.append("the server ended during the run")
    if server is not None and not server_ended and ended_by != -signal.SIGTERM:
        failures.append(f"the server did not end by SIGTERM (status {ended_by})")
    # RSS growth: the median of the minute after the warm-up against the median of the last
    # minute (of a third of the samples after the warm-up in a shorter run), since a sample
    # taken while a head of a megabyte is being read stands 1 to 3 MB above the others until its
    # buffer is given back.
    after_warmup = [s for s in samples if s["at"] >= args.warmup] or samples[-1:]
    window = max(1, min(round(60 / args.interval), len(after_warmup) // 3))
    base_rss = median_rss(after_warmup[:window])
    last_rss = median_rss(samples[-window:])
    last = samples[-1] if samples else None
    rss_growth = None
    if base_rss is not None and last_rss is not None:
        rss_growth = last_rss - base_rss
        if rss_growth > args.rss_margin_kb:
            failures.append(f"RSS grew {rss_growth} kB after the warm-up "
                            f"(margin {args.rss_margin_kb} kB)")
    if rest_fds is None or idle_fds is None or rest_fds != idle_fds:
        failures.append(f"descriptors at rest: {idle_fds} before the load, {rest_fds} after")
    if server is not None:
        served = totals["lines"]
        if console.counts != served:
            failures.append(f"console lines [LOG], rank, welcome: {console.counts}, "
                            f"requests served make {served}")
        if error_log.lines:
            failures.append(f"{error_log.lines} lines on standard error: {error_log.first}")

    worst = {}
    for kind in KINDS:
        values = [s["p99"][kind] for s in samples if s["p99"][kind] is not None]
        worst[kind] = max(values) if values else None
    print()
    print(f"summary: {elapsed:.0f} s, {len(samples)} samples")
    print(f"  requests checked: {requests:,} ({requests / elapsed:,.0f}/s; planned "
          f"{planned:,.0f}/s): " + ", ".join(f"{k} {totals['requests'][k]:,}" for k in KINDS))
    print(f"  exact {sum(totals['exact'].values()):,}, wrong {wrong}, client errors {errors} ("
          + ", ".join(f"{k} {totals['wrong'][k]}/{totals['errors'][k]}" for k in KINDS) + ")")
    bad_total = sum(totals["bad_cases"].values())
    print(f"  bad inputs answered exactly: {bad_total:,} in {len(totals['bad_cases'])} cases: "
          + ", ".join(f"{name} {n:,}" for name, n in sorted(totals["bad_cases"].items())))
    print(f"  resets mid-request: {totals['resets']:,}")
    print(f"  p99 latency, worst interval: "
          + ", ".join(f"{k} {ms(worst[k])} ms" for k in KINDS if k != "reset")
          + " (keep-alive per request, pipelined per batch, new-conn and bad per connection)")
    print(f"  p99 latency, whole run: "
          + ", ".join(f"{k} {ms(p99(totals['latency'][k]))} ms" for k in KINDS if k != "reset"))
    if samples:
        print(f"  RSS: at rest before {idle_rss} kB, first sample {samples[0]['rss']} kB, "
              f"median of the minute after the warm-up {base_rss} kB, median of the last minute "
              f"{last_rss} kB, last sample {last['rss']} kB, highest sample "
              f"{max(s['rss'] or 0 for s in samples)} kB, at rest after {rest_rss} kB; growth "
              f"after the warm-up {rss_growth} kB (margin {args.rss_margin_kb} kB)")
        print(f"  descriptors: at rest before {idle_fds}, first sample {samples[0]['fds']}, last "
              f"sample {last['fds']}, highest sample {max(s['fds'] or 0 for s in samples)}, at "
              f"rest after {rest_fds} (must equal the count before)")
    if server is not None:
        print(f"  console lines: {console.lines:,} ([LOG] {console.counts[0]:,}, rank "
              f"{console.counts[1]:,}, welcome {console.counts[2]:,}; requests served make "
              f"{totals['lines']}); standard error: {error_log.lines} lines")
        print(f"  server ended by: " + (f"signal {-ended_by}" if ended_by < 0 else
                                      f"exit status {ended_by}"))
    if server_cpu is not None:
        print(f"  CPU time over the load: server {server_cpu:.1f} s "
              f"({100 * server_cpu / elapsed:.1f} % of one CPU), load processes {load_cpu:.1f} s "
              f"({100 * load_cpu / elapsed:.1f} %), sampling and console {main_cpu:.1f} s "
              f"({100 * main_cpu / elapsed:.1f} %)")
    for example in totals["examples"]:
        print(f"  example: {example}")
    print("result: " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
