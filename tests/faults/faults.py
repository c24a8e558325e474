#!/usr/bin/env python3
"""faults: every failure point of the program tried in turn, each run held to the one conduct
that its failed call's site and error number call for.

    faults.py PROGRAM FAILING_ALLOCATION_PROGRAM FAILING_CALLS_PROGRAM [--cpus one|all]
              [--calls CALL,...] [--jobs N]

Runs. The program runs one event loop per CPU it may use, and how many threads a per-thread
count fails calls in follows from that: --cpus pins every program the judge starts to the first
CPU this judge may use (one loop), or to every one of them (the default). A counting run plays
the scripted session (two kept connections at once, a pipelined batch, a /gc welcome with a
body, a 505, a reset mid-request, a last query, tried again on a fresh connection while one is
cut, once per loop and once more) under strace and counts each system call per thread. Then,
for each call the program makes from main() on, each error number its manual page lists
(ERRORS) and each N up to the most calls of that name one thread makes, a run plays the session
while strace fails the N-th call of that name in every thread (strace counts calls per thread,
so one run can fail one call in each thread). The calls that open the listener also fail in
runs of their own from the listener's first such call on, so that the fall-back from Multipath
TCP to plain TCP fails as well. Then the failures strace cannot aim, in a copy of the program
whose calls fail as its environment says (failing_calls.cpp): one further loop's N-th
epoll_wait alone (the only loop's at one CPU), and after an accept4 that backs off with EMFILE,
the listener's un-watch or its re-watch on that accept4's loop; each is held to the conduct
conduct() gives that call (aimed_jobs). Last, the N-th allocation fails, for every N, in a copy
of the program built with failing allocation functions. Each run has a network namespace of its
own (the port is fixed).

Call sites. The conduct depends on where the failed call was made: a console line and a loop's
wake-up are both a write, a listener and a connection are both watched with epoll_ctl. So each
run's own strace writes the call it fails, with its arguments and its descriptors' paths (-y),
and the calls that make the descriptors it can be made on: socket (the start-up probes and the
listener's attempts), eventfd2 (the loops' wake-up counters, the first loop's first) and accept4
(each connection, with its peer's port). conduct() names the site from these: the descriptor
(console, error log, the first loop's wake-up counter or another's, a listening socket of the
Multipath TCP attempt or the plain TCP one, a probe, a connection), the option or flag passed,
and for a new thread's stack the thread. The run's own trace names the site, not the counting
run's, because how often some calls come (epoll_wait, recvfrom) varies from run to run. A site
that conduct() does not know fails the run, naming the call to add.

Conducts. For each failed call, conduct() gives one of:
  silent    serving goes on; every reply exact, the error log empty (a retry, a fall-back, a result
            ignored on purpose)
  back-off  serving goes on; every reply exact, the error log holds the retry line of the
            back-off the failure begins, or none when it came during another loop's back-off
  cut       serving goes on; the connection the call was made for may end early (a prefix of its
            replies, then the close), every other one gets every reply exact; error log empty
  lost      serving goes on; the console line (or error-log line) that write carried is missing
  fatal     exit status 1 after one error-log line, the date, the time and the given text (after
            the lines of the failures before it)
  sigpipe   the program ends by SIGPIPE, its error log empty
The failed calls of one run add up; the first in the trace that ends the program decides how it
ends. A run in which no call failed (its N-th call did not come) must serve exactly. A run fails
when its outcome is not the one expected, with a line saying which was expected and which came,
or when it shows a hang (every wait is bounded), another signal, a program that still runs but
no longer answers, a reply with wrong bytes, a console line of another form, or, while serving
with no connection cut, a console that does not hold one line per logged request.

Allocations fail where the harness cannot see: such a run must serve (each failure ending at most
the connection it hit, at most one a thread, with the handler's failure line) or take the fatal
path for want of memory.

Needs root (namespaces), strace and taskset. Prints one line per failed run, a count per call,
the number of runs and CPUs, and "faults: N passed, N failed"; exits 1 when a run failed.
"""
import argparse
import ctypes
import errno
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import NamedTuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from replies import CASES, DATE_MASK, IMF_FIXDATE  # noqa: E402

PORT = 8085
WAIT = 2.0  # seconds: the bound of every wait for the program
OUTCOMES = ("serving", "fatal", "sigpipe")

# The error numbers each call's manual page lists (the network errors of tcp(7) for the socket
# calls), but EAGAIN where the program waits for readiness after it (the sockets, edge-triggered,
# and the wake-up counter): the kernel reports readiness again only when it changes, so an EAGAIN
# made up while the descriptor is ready fakes a state the kernel never leaves it in.
ERRORS = {
    "socket": "EACCES EAFNOSUPPORT EINVAL EMFILE ENFILE ENOBUFS ENOMEM EPROTONOSUPPORT",
    "setsockopt": "EBADF EFAULT EINVAL ENOPROTOOPT ENOTSOCK",
    "bind": "EACCES EADDRINUSE EADDRNOTAVAIL EBADF EINVAL ENOTSOCK",
    "listen": "EADDRINUSE EBADF ENOTSOCK EOPNOTSUPP",
    "getsockname": "EBADF EFAULT EINVAL ENOBUFS ENOTSOCK",
    "accept4": "EAGAIN EBADF ECONNABORTED EFAULT EINTR EINVAL EMFILE ENFILE ENOBUFS ENOMEM "
               "ENOTSOCK EOPNOTSUPP EPERM EPROTO ETIMEDOUT",
    "epoll_create1": "EINVAL EMFILE ENFILE ENOMEM",
    "epoll_ctl": "EBADF EEXIST EINVAL ELOOP ENOENT ENOMEM ENOSPC EPERM",
    "epoll_wait": "EBADF EFAULT EINTR EINVAL",
    "eventfd2": "EINVAL EMFILE ENFILE ENODEV ENOMEM",
    "write": "EBADF EDQUOT EFAULT EFBIG EINTR EINVAL EIO ENOSPC EPERM EPIPE",
    "read": "EAGAIN EBADF EFAULT EINTR EINVAL EIO EISDIR",
    "recvfrom": "EBADF ECONNREFUSED ECONNRESET EFAULT EINTR EINVAL ENOMEM ENOTCONN "
                "ENOTSOCK ETIMEDOUT",
    "sendto": "EACCES EBADF ECONNRESET EDESTADDRREQ EFAULT EINTR EINVAL EISCONN EMSGSIZE "
              "ENOBUFS ENOMEM ENOTCONN ENOTSOCK EOPNOTSUPP EPIPE",
    "shutdown": "EBADF EINVAL ENOTCONN ENOTSOCK",
    "close": "EBADF EINTR EIO ENOSPC EDQUOT",
    "openat": "EACCES EMFILE ENFILE ENOENT ENOMEM",
    "newfstatat": "EACCES EFAULT ENOENT ENOMEM",
    "lseek": "EBADF EINVAL ENXIO EOVERFLOW ESPIPE",
    "clone3": "EAGAIN ENOMEM ENOSPC EPERM",
    "mmap": "EACCES EAGAIN EINVAL ENFILE ENODEV ENOMEM EPERM",
    "munmap": "EINVAL",
    "mprotect": "EACCES EINVAL ENOMEM",
    "brk": "ENOMEM",
    "sched_getaffinity": "EFAULT EINVAL ESRCH",
    "uname": "EFAULT",
    "rt_sigaction": "EFAULT EINVAL",
    "rt_sigprocmask": "EFAULT EINVAL",
}

# The calls a session makes that no run fails, and why. (A call made only before main() needs
# no entry: no run fails it.)
NOT_FAILED = {
    "execve": "starts the program; strace's own, before there is a program to judge",
    "arch_prctl": "the dynamic loader's, before main()",
    "set_tid_address": "the dynamic loader's, before main()",
    "access": "the dynamic loader's, before main()",
    "pread64": "the dynamic loader's, before main()",
    "prlimit64": "the C library reads the stack limit before main()",
    "getrandom": "the C library seeds its allocator before main()",
    "rseq": "the C library registers each new thread; refused, it goes on without",
    "set_robust_list": "the C library registers each new thread; refused, it goes on without",
    "futex": "the C library's locks and joins: it ends the process on results a lock cannot "
             "have, which no program can answer",
    "madvise": "the C library gives pages back on its own; advice that fails changes nothing",
    "exit": "ends a thread; it cannot fail",
    "exit_group": "ends the program; it cannot fail",
}

# The calls that open the listener. A failure of the Multipath TCP attempt makes the program try
# plain TCP, so these also fail from the attempt's first such call on: then plain TCP fails too.
LISTENER_CALLS = ("socket", "setsockopt", "bind", "listen")

LISTEN_PREFIX = "listen tcp :8085"  # the fatal line of a listener that cannot be opened


def error_text(name):
    """The program's text of an error number given by name: the system's, its first letter in
    lower case unless it starts an all-capital abbreviation."""
    text = os.strerror(getattr(errno, name))
    first = text.split(" ", 1)[0]
    return text if len(first) > 1 and not re.search("[a-z]", first) else text[:1].lower() + text[1:]


STAMP = rb"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "

# ---- the session ----

RANK, RANK_REPLY = CASES["rank"]
HEAD, HEAD_REPLY = CASES["rank-head"]
WELCOME, WELCOME_REPLY = CASES["welcome"]
BAD_VERSION, VERSION_REPLY = CASES["version"]
POSTED_WELCOME = (b"POST /gc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GC-Msg-Type: 4006\r\n"
                  b"Content-Length: 5\r\n\r\nhello")
# The console lines each reply's request makes: a rank query its "[LOG]" and "<<<" lines, a
# welcome its "<<<" line, a head that cannot be read none.
CONSOLE_LINES = {RANK_REPLY: 2, HEAD_REPLY: 2, WELCOME_REPLY: 1, VERSION_REPLY: 0}
BANNER_LINES = 4


class Plan(NamedTuple):
    """One connection of the session: the writes it makes, and the replies expected to them."""
    writes: list
    replies: list


KEPT_A = Plan([RANK, RANK], [RANK_REPLY, RANK_REPLY])
KEPT_B = Plan([RANK, WELCOME], [RANK_REPLY, WELCOME_REPLY])
PIPELINED = Plan([RANK + WELCOME + HEAD + RANK],
                 [RANK_REPLY, WELCOME_REPLY, HEAD_REPLY, RANK_REPLY])
BODY = Plan([POSTED_WELCOME, RANK], [WELCOME_REPLY, RANK_REPLY])
BAD_HEAD = Plan([BAD_VERSION], [VERSION_REPLY])
FINAL = Plan([RANK], [RANK_REPLY])
CONSOLE_LINE = re.compile(
    rb"-{42}|  ?Rank Sync Server started on :8085| Endpoint: http://YOUR_IP:8085/get_rank|"
    rb"\[LOG\] \xd0\x97\xd0\xb0\xd0\xbf\xd1\x80\xd0\xbe\xd1\x81 \xd0\xbe\xd1\x82 \xd0\xb8\xd0\xb3"
    rb"\xd1\x80\xd1\x8b! IP: 127\.0\.0\.1:[0-9]+|<<< .*")


def masked(reply):
    """'reply' with every IMF-fixdate Date value masked; None when a Date value has another
    form."""
    out = b""
    while (at := reply.find(b"\r\nDate: ")) >= 0:
        start = at + len(b"\r\nDate: ")
        if not IMF_FIXDATE.fullmatch(reply[start:start + len(DATE_MASK)]):
            return None
        out += reply[:start] + DATE_MASK
        reply = reply[start + len(DATE_MASK):]
    return out + reply


class Peer:
    """One client connection of the session; every wait on it is bounded."""

    def __init__(self, plan):
        self.plan = plan
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        self.port = self.sock.getsockname()[1]  # how the program's trace names the connection
        self.received = b""
        self.ended = False  # the server closed or reset it
        self.is_final = False  # the query after the session

    def exchange(self, index):
        """Sends write 'index' and reads until its replies arrived or the connection ended."""
        try:
            self.sock.sendall(self.plan.writes[index])
        except OSError:
            self.ended = True
            return
        is_last = index == len(self.plan.writes) - 1
        wanted = sum(len(r) for r in self.plan.replies[:None if is_last else index + 1])
        deadline = time.monotonic() + WAIT
        while len(self.received) < wanted and not self.ended and time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                chunk = b""
            self.received += chunk
            self.ended = not chunk

    def verdict(self):
        """'exact', 'cut' (a prefix of whole replies, then the end), or what is wrong."""
        got = masked(self.received)
        if got is None:
            return "a Date value of the wrong form"
        prefix = b""
        for reply in self.plan.replies:
            if got == prefix and self.ended:
                return "cut"
            prefix += reply
        if got == prefix:
            return "exact"
        return f"wrong bytes {self.received[:200]!r}" if self.ended or len(got) > len(prefix) \
            else f"no reply within {WAIT} s, connection still open"

    def console_lines(self):
        """The console lines its requests make when every reply arrives."""
        return sum(CONSOLE_LINES[reply] for reply in self.plan.replies)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        self.sock.close()


def wait_until_listening(process):
    """True once port 8085 listens; False when the program exited or WAIT passed."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        for table in ("/proc/net/tcp6", "/proc/net/tcp"):
            with open(table) as rows:
                if any(f":{PORT:04X} " in row and row.split()[3] == "0A" for row in rows):
                    return True
        time.sleep(0.005)
    return False


def play_session(process):
    """Plays the session; returns the peers that made it (the final query last)."""
    peers = []
    if not wait_until_listening(process):
        return peers
    try:
        a, b = Peer(KEPT_A), Peer(KEPT_B)
        peers += [a, b]
        for index in range(2):
            a.exchange(index)
            b.exchange(index)
        for plan in (PIPELINED, BODY, BAD_HEAD):
            peer = Peer(plan)
            peers.append(peer)
            for index in range(len(plan.writes)):
                peer.exchange(index)
        Peer(Plan([b"GET /get_rank HTTP/1.1\r\nHo"], [])).reset()
        for peer in peers:
            peer.sock.close()
        time.sleep(0.005)  # the program notices the closes before the last query
        # The last query may be the connection a failure hits (one a thread, on whichever loop
        # accepts it): then another, until a loop whose failure is spent answers.
        for _ in range(len(CPUS) + 1):
            final = Peer(FINAL)
            final.is_final = True
            peers.append(final)
            final.exchange(0)
            final.sock.close()
            if final.verdict() == "exact":
                break
    except OSError:
        pass  # a connection refused: the program no longer accepts (judged below)
    return peers


def answered_last_query(peers):
    return bool(peers) and peers[-1].is_final and peers[-1].verdict() == "exact"


def program_pid(process):
    """The program's process id: strace's child under strace, else the process's own."""
    try:
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
            return int(children.read().split()[0])
    except (OSError, IndexError):
        return process.pid


EPOLL_WAITS = {"232", "281", "441"}  # x86-64's epoll_wait, epoll_pwait, epoll_pwait2


def waiting_threads(pid):
    """The program's threads when each is blocked waiting for events, else None. A thread that
    strace holds as it enters its wait (state t, not S) may yet see that wait fail."""
    try:
        threads = frozenset(os.listdir(f"/proc/{pid}/task"))
        for thread in threads:
            with open(f"/proc/{pid}/task/{thread}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] != "S":
                    return None
            with open(f"/proc/{pid}/task/{thread}/syscall") as syscall:
                if syscall.read().split(" ", 1)[0] not in EPOLL_WAITS:
                    return None
    except OSError:
        return None
    return threads


def wait_until_idle(process):
    """Waits until the program ended or each of its threads waits for events, the same threads
    in two looks in a row (at most WAIT): then whatever the session set off in it has happened,
    a failure at its last call included."""
    pid = program_pid(process)
    deadline = time.monotonic() + WAIT
    last = None
    while process.poll() is None and time.monotonic() < deadline:
        threads = waiting_threads(pid)
        if threads is not None and threads == last:
            return
        last = threads
        time.sleep(0.001)


def stop(process, is_serving):
    """The program's status: as it ended by itself, else after SIGTERM (-15). A program that
    serves on is stopped at once; any other gets WAIT to end by itself first. Under strace the
    signal goes to the program, strace's child, and strace ends as the program did."""
    try:
        return process.wait(timeout=0 if is_serving else WAIT)
    except subprocess.TimeoutExpired:
        os.kill(program_pid(process), signal.SIGTERM)
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait()


# ---- reading a trace ----

# A descriptor argument: its number, then what -y decoded it to, e.g. "8<socket:[71727]>",
# "4</proc/sys/net/core/somaxconn>", "1</dev/null<char 1:3>>" (nested).
DESCRIPTOR = r"(\d+)(<[^,]*?>)?(?=,|\s|$)"


class TracedCall(NamedTuple):
    """One system call as strace wrote it."""
    tid: int
    name: str
    args: str  # as written, descriptors decoded (-y) where the run asked for it
    result: str  # "?" for a call the program's end interrupted

    @property
    def failed_on_purpose(self):
        return self.result.endswith("(INJECTED)")

    @property
    def error(self):
        return re.match(r"-1 (E[A-Z0-9]+)", self.result).group(1)

    def fd(self):
        """The first argument's descriptor and its decoded text ('' when not decoded); None and
        '' when the first argument is no descriptor."""
        return self._descriptor(re.match(DESCRIPTOR, self.args))

    def epoll_target(self):
        """epoll_ctl's: the descriptor watched or unwatched, and its decoded text."""
        return self._descriptor(re.search(r"EPOLL_CTL_\w+, " + DESCRIPTOR, self.args))

    @staticmethod
    def _descriptor(found):
        return (int(found.group(1)), found.group(2) or "") if found else (None, "")

    def returned_fd(self):
        found = re.match(r"(\d+)", self.result)
        return int(found.group(1)) if found else None


def read_trace(path):
    """The calls in strace's output file up to the SIGTERM that stops the program (what a build
    does then is no part of the session), in the order they ended; a call another thread's line
    split (<unfinished ...>, then <... resumed>) is joined again."""
    calls, pending = [], {}
    with open(path, errors="replace") as lines:
        for line in lines:
            split = re.match(r"(\d+) +(.*)", line.rstrip("\n"))
            if not split:
                continue
            tid, text = int(split.group(1)), split.group(2)
            if text.startswith("--- SIGTERM "):
                break
            resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)", text)
            if resumed and tid in pending:
                name, head = pending.pop(tid)
                text = f"{name}({head}{resumed.group(2)}"
            unfinished = re.match(r"(\w+)\((.*)<unfinished \.\.\.>$", text)
            if unfinished:
                pending[tid] = (unfinished.group(1), unfinished.group(2))
                continue
            call = re.match(r"(\w+)\((.*)\) += (.*)$", text)
            if call:
                calls.append(TracedCall(tid, call.group(1), call.group(2), call.group(3)))
    calls += [TracedCall(tid, name, head, "?") for tid, (name, head) in pending.items()]
    return calls


# ---- the conduct each failed call calls for ----

class Conduct(NamedTuple):
    """What one failed call must lead to: the site in words, its kind (the docstring's list),
    the fatal or log line's text (for 'lost', which stream), and the client port of the
    connection it may cut."""
    site: str
    kind: str
    text: str = ""
    port: int = 0


class Descriptors:
    """What a trace has shown so far, read call by call: the main thread, the sockets made with
    socket() (the start-up probes and the listener's attempts), the accepted connections and
    their peers' ports, the loops' wake-up counters in the order the loops were opened, and how
    many epoll instances and counters were asked for."""

    def __init__(self):
        self.main_tid = None
        self.sockets = {}  # descriptor: the socket() call's arguments
        self.listener = None  # the descriptor of the last listening attempt
        self.connections = {}  # descriptor: the client's port
        self.wake_fds = []
        self.epoll_creates = 0
        self.eventfd_creates = 0

    def note(self, call):
        if self.main_tid is None:
            self.main_tid = call.tid
        fd = call.returned_fd()
        if call.name in ("socket", "accept4", "eventfd2") and fd is not None:
            # A descriptor made now was closed before, whatever it was then: a connection can
            # take the number of a further loop's wake-up counter that was dropped with its loop.
            self.sockets.pop(fd, None)
            self.connections.pop(fd, None)
            self.wake_fds = [wake for wake in self.wake_fds if wake != fd]
        if call.name == "socket" and fd is not None:
            self.sockets[fd] = call.args
            if "SOCK_NONBLOCK" in call.args:
                self.listener = fd
        if call.name == "accept4" and fd is not None:
            self.connections[fd] = int(re.search(r"sin6?_port=htons\((\d+)\)", call.args).group(1))
        self.epoll_creates += call.name == "epoll_create1"
        self.eventfd_creates += call.name == "eventfd2"
        if call.name == "eventfd2" and fd is not None:
            self.wake_fds.append(fd)

    def attempt(self, fd):
        """'mptcp' or 'tcp' for a listening attempt's socket, 'probe' for a start-up probe's,
        None for any other descriptor."""
        made = self.sockets.get(fd)
        if made is None:
            return None
        if "SOCK_NONBLOCK" not in made:
            return "probe"
        return "mptcp" if "IPPROTO_MPTCP" in made else "tcp"

    def listener_text(self):
        """The listener's own address as accept errors name it."""
        made = self.sockets.get(self.listener, "AF_INET6")
        return "[::]:8085" if made.startswith("AF_INET6") else "0.0.0.0:8085"


# The calls the program retries inside its wrapper when a signal interrupts them.
RETRIED_ON_EINTR = ("accept4", "recvfrom", "sendto", "write")


def conduct(call, seen):
    """The conduct the failed 'call' calls for, given what the trace showed before it; None for a
    site this table does not know."""
    if call.error == "EINTR" and call.name in RETRIED_ON_EINTR:
        return Conduct(f"{call.name}, in its retrying wrapper", "silent")
    site = SITES.get(call.name)
    return site(call, seen, error_text(call.error)) if site else None


def accept_site(call, seen, text):
    line = f"accept tcp {seen.listener_text()}: accept4: {text}"
    if call.error == "ECONNABORTED":
        return Conduct("accept loop: accepts again at once", "silent")
    if call.error == "EAGAIN":
        return Conduct("accept loop: waits until a connection is pending", "silent")
    if call.error in ("EMFILE", "ENFILE", "ETIMEDOUT"):
        return Conduct("accept loop: waits out a back-off", "back-off",
                       f"http: Accept error: {line}; retrying in ")
    return Conduct("accept loop", "fatal", line)


def listener_site(call, seen, text):
    """socket, setsockopt, bind and listen: a probe's, the listener's options, or a listening
    attempt's (Multipath TCP first, then plain TCP)."""
    if call.name == "socket":
        attempt = "probe" if "SOCK_NONBLOCK" not in call.args else \
            "mptcp" if "IPPROTO_MPTCP" in call.args else "tcp"
    else:
        attempt = seen.attempt(call.fd()[0])
    if attempt == "probe":
        return Conduct(f"{call.name} of a probe for IPv4 and dual stack", "silent")
    if call.name == "setsockopt" and not re.search(r"IPV6_V6ONLY|SO_REUSEADDR", call.args):
        return Conduct("connection options set on the listener, best effort", "silent")
    if attempt == "mptcp":
        return Conduct(f"{call.name} of the Multipath TCP listener: plain TCP instead", "silent")
    if attempt == "tcp":
        return Conduct(f"{call.name} of the plain TCP listener", "fatal",
                       f"{LISTEN_PREFIX}: {call.name}: {text}")
    return None


def loop_site(call, seen, text):
    """getsockname, epoll_create1 and eventfd2 while the listener and the loops are opened."""
    if call.name == "getsockname":
        return Conduct("the listener's address", "fatal", f"{LISTEN_PREFIX}: getsockname: {text}")
    if (seen.epoll_creates if call.name == "epoll_create1" else seen.eventfd_creates) == 0:
        shown = "eventfd" if call.name == "eventfd2" else call.name
        return Conduct("the first loop", "fatal", f"{LISTEN_PREFIX}: {shown}: {text}")
    return Conduct("a further loop: serving with fewer loops", "silent")


def watch_site(call, seen, text):
    """epoll_ctl: a loop's wake-up counter, the listener, or a connection."""
    target, _ = call.epoll_target()
    if target in seen.wake_fds[:1]:
        return Conduct("the first loop's wake-up counter", "fatal",
                       f"{LISTEN_PREFIX}: epoll_ctl: {text}")
    if target in seen.wake_fds:
        return Conduct("a further loop's wake-up counter: serving with fewer loops", "silent")
    if target == seen.listener:
        if "EPOLL_CTL_DEL" in call.args:
            return Conduct("the listener unwatched for a back-off, ignored", "silent")
        return Conduct("the listener watched", "fatal",
                       f"accept tcp {seen.listener_text()}: epoll_ctl: {text}")
    if target in seen.connections:
        return Conduct("a connection watched", "cut", port=seen.connections[target])
    return None


def wait_site(call, seen, text):
    if call.error == "EINTR":
        return Conduct("a loop's wait, interrupted: it waits again", "silent")
    return Conduct("a loop's wait", "fatal", f"epoll_wait: {text}")


def write_site(call, seen, text):
    """write: a console or error-log line, or a loop's wake-up."""
    fd = call.fd()[0]
    if fd in (1, 2):
        if call.error == "EPIPE":
            return Conduct("a console or error-log line", "sigpipe")
        stream = "console" if fd == 1 else "error log"
        return Conduct(f"a line of the {stream}", "lost", stream)
    if fd in seen.wake_fds:
        return Conduct("a loop's wake-up for the work posted before it runs, which it runs at "
                       "its first round anyway", "silent")
    return None


def descriptor_site(call, seen, text):
    """recvfrom, sendto, shutdown and close of a connection; close of anything else; the files
    read (openat, read, newfstatat, lseek, close) and the wake-up counter read."""
    fd, decoded = call.fd()
    if fd in seen.connections and not decoded.startswith("</"):  # not a file that took its number
        return Conduct(f"{call.name} of a connection", "cut", port=seen.connections[fd])
    where = call.args if call.name == "openat" else decoded
    if call.name == "read" and fd in seen.wake_fds:
        return Conduct("a loop's wake-up counter, read to reset it: drained anyway", "silent")
    if "somaxconn" in where:
        return Conduct("the backlog setting: 128 instead", "silent")
    if "zoneinfo" in where or "localtime" in where:
        return Conduct("the C library's time-zone file: UTC instead", "silent")
    if "/dev/null" in where:
        return Conduct("/dev/null, to hold closed outputs (both are open)", "silent")
    if call.name == "close" and seen.attempt(fd) is not None:
        return Conduct("close of a probe or a listening attempt", "silent")
    return None


def library_site(call, seen, text):
    """The calls the C library makes: a further loop's thread start (clone3, its stack's mmap
    and mprotect, which the main thread makes), memory for another thread, signal set-up."""
    is_stack = call.name == "mmap" and "MAP_STACK" in call.args or \
        call.name == "mprotect" and call.tid == seen.main_tid
    if call.name == "clone3" or is_stack:
        return Conduct("a further loop's thread: serving with fewer loops", "silent")
    if call.name == "mmap" and "MAP_NORESERVE" in call.args:
        return Conduct("the C library's memory arena for a thread: it uses another", "silent")
    if call.name == "munmap":
        return Conduct("the C library trimming an arena", "silent")
    if call.name in ("rt_sigaction", "rt_sigprocmask"):
        return Conduct("signal set-up (SIGTERM's default kept; the C library's around a thread)",
                       "silent")
    if call.name == "sched_getaffinity":
        return Conduct("the usable processors: one loop", "silent")
    return None


# Each call's sites and their conducts.
SITES = {
    "accept4": accept_site,
    **dict.fromkeys(LISTENER_CALLS, listener_site),
    **dict.fromkeys(("getsockname", "epoll_create1", "eventfd2"), loop_site),
    "epoll_ctl": watch_site,
    "epoll_wait": wait_site,
    "write": write_site,
    **dict.fromkeys(("recvfrom", "sendto", "shutdown", "close", "openat", "read", "newfstatat",
                     "lseek"), descriptor_site),
    **dict.fromkeys(("clone3", "mmap", "mprotect", "munmap", "rt_sigaction", "rt_sigprocmask",
                     "sched_getaffinity"), library_site),
}


@dataclass
class Expected:
    """The outcome a run must have and what may differ from an exact session within it."""
    outcomes: tuple = ("serving",)
    fatal_text: str = ""  # fatal: the line after the date and time
    log: bytes = b""  # serving: a pattern for the whole error log, stamps included
    log_texts: list = field(default_factory=list)  # the lines it stands for, to be shown
    may_cut: set = field(default_factory=set)  # client ports of connections that may end early
    any_cut: int = 0  # how many connections the trace cannot name may end early
    lost_console_lines: object = 0  # None: the console's lines are not counted
    sites: list = field(default_factory=list)  # where the failed calls were made, in words

    def add(self, found):
        """Adds the conduct 'found' of a call that failed after those added before; the first
        that ends the program decides how it ends."""
        self.sites.append(found.site)
        if self.outcomes != ("serving",):
            return
        if found.kind in ("fatal", "sigpipe"):
            self.outcomes, self.fatal_text = (found.kind,), found.text
        elif found.kind == "back-off":
            # The first begins a back-off of 5 ms, with its line; a later one comes during a
            # back-off (no line) or begins the next, its delay doubled, or 5 ms after an accept.
            line = STAMP + re.escape(found.text.encode())
            if self.log_texts:
                self.log += b"(" + line + rb"([0-9]+ms|1s)\n)?"
                self.log_texts.append(f"{found.text}... or none")
            else:
                self.log += line + b"5ms\n"
                self.log_texts.append(f"{found.text}5ms")
        elif found.kind == "cut":
            self.may_cut.add(found.port)
        elif found.kind == "lost":
            self.lost_console_lines += found.text == "console"

    def mismatch(self, got):
        """The failure text of a run that came out as 'got'."""
        if self.outcomes == ("fatal",):
            after = "".join(f"{text!r} then " for text in self.log_texts)
            want = f"fatal {after}{self.fatal_text!r}"
        elif self.outcomes != ("serving",):
            want = " or ".join(self.outcomes)
        else:
            cut = f", connection :{min(self.may_cut)} may be cut" if len(self.may_cut) == 1 \
                else f", connections {sorted(self.may_cut)} may be cut" if self.may_cut else ""
            log = " then ".join(repr(text) for text in self.log_texts) or "empty"
            want = f"serving{cut}, error log {log}"
        return f"{'; '.join(self.sites) or 'no call failed'}: expected {want}, got {got}"


def expected_from_trace(calls):
    """The run's Expected from the calls strace failed in it, or a text naming a failed call
    whose site has no conduct."""
    expected, seen = Expected(), Descriptors()
    for call in calls:
        if call.failed_on_purpose:
            found = conduct(call, seen)
            if found is None:
                return f"no conduct known for {call.name}({call.args[:120]}) = {call.result}"
            expected.add(found)
        seen.note(call)
    return expected


# Allocations: the failure line of the handler that could not allocate, and the fatal line.
ALLOCATION = Expected(outcomes=("serving", "fatal"),
                      fatal_text="operator new: cannot allocate memory",
                      log=rb"(" + STAMP + rb"http: panic serving 127\.0\.0\.1:[0-9]+: "
                          rb"std::bad_alloc\n(.*\n)*)*",
                      log_texts=["http: panic serving ... std::bad_alloc (any number)"],
                      any_cut=2, lost_console_lines=None, sites=["an allocation"])


# ---- judging a run ----

def outcome_of(status, peers):
    """'serving', 'fatal' or 'sigpipe' as the run ended; else what went wrong."""
    if status == -signal.SIGPIPE:
        return "sigpipe"
    if status == 1:
        return "fatal"
    if status == -signal.SIGTERM:
        return "serving" if answered_last_query(peers) else "still running, but stopped answering"
    if status < 0:
        return f"ended by signal {-status}"
    return f"exit status {status}"


def judge(expected, status, peers, console, error_log):
    """The run's outcome when it had the expected conduct; else a text saying what was expected
    and what came."""
    got = outcome_of(status, peers)
    if got in OUTCOMES and got not in expected.outcomes:
        got += f" {error_log.decode(errors='replace').strip()!r}" if error_log else \
            ", error log empty"
    if got not in expected.outcomes:
        return expected.mismatch(got)
    bad_lines = [line for line in console.split(b"\n")[:-1] if not CONSOLE_LINE.fullmatch(line)]
    if bad_lines:
        return f"console line {bad_lines[0][:100]!r}"
    verdicts = {peer: peer.verdict() for peer in peers}
    wrong = [v for v in verdicts.values() if v not in ("exact", "cut")]
    if wrong:
        return f"{got}: {wrong[0]}"
    if got == "fatal":
        # The lines of the failures before the one that ended it, then its own.
        before = expected.log if expected.outcomes == ("fatal",) else b""
        line = before + STAMP + re.escape(expected.fatal_text.encode()) + rb"\n"
        if not re.fullmatch(line, error_log):
            return expected.mismatch(f"fatal line {error_log[:200]!r}")
        return got
    if got == "sigpipe":
        return f"sigpipe, but error log {error_log[:200]!r}" if error_log else got
    cut = [peer for peer, v in verdicts.items() if v == "cut"]
    unnamed = [peer for peer in cut if peer.port not in expected.may_cut]
    if len(unnamed) > expected.any_cut:
        return expected.mismatch(f"connection :{unnamed[0].port} cut")
    if not re.fullmatch(expected.log, error_log):
        return expected.mismatch(f"error log {error_log[:200]!r}")
    if not cut and expected.lost_console_lines is not None:
        want = BANNER_LINES + sum(peer.console_lines() for peer in peers) - \
            expected.lost_console_lines
        lines = console.count(b"\n")
        if lines != want:
            return expected.mismatch(f"{lines} console lines instead of {want}")
    return got


# ---- runs ----

class Aim(NamedTuple):
    """A failure the failing-calls program makes: the 'n'-th call 'name' (its name there) of
    loop 'loop' (ANY_LOOP, or SAME_LOOP: the loop of the failure before), counted from the
    failure before on, fails with 'error'; and the conduct that calls for."""
    name: str
    loop: int
    n: int
    error: str
    conduct: Conduct

    def step(self):
        """The step as FAIL_CALLS takes it."""
        return f"{self.name} {self.loop} {self.n} {getattr(errno, self.error)}"

    def label(self):
        loop = {ANY_LOOP: "any loop", SAME_LOOP: "that loop"}.get(self.loop, f"loop {self.loop}")
        return f"{self.name} {self.n} of {loop}: {self.error}"


ANY_LOOP, SAME_LOOP = -1, -2


class Job(NamedTuple):
    """One run: the 'when'-th call named 'call' fails with 'error' in each thread ('N', or 'N+'
    for every such call from the N-th on); for call 'allocation', the 'when'-th allocation of
    the failing-allocation program fails; with 'aims', those failures of the failing-calls
    program, 'call' naming them all."""
    program: str
    call: str
    error: str = ""
    when: str = ""
    aims: tuple = ()

    def label(self):
        if self.call == "allocation":
            return f"allocation {self.when}"
        if self.aims:
            return ", then ".join(aim.label() for aim in self.aims)
        return f"{self.call}:{self.error}:when={self.when}"


class Result(NamedTuple):
    job: Job
    outcome: str  # one of OUTCOMES, or what was wrong
    reached: bool  # whether the failure happened at all (each of the aimed ones)


def start(job, work):
    """Starts the program with 'job's failure set up, its console, error log, trace and
    allocation count in the directory 'work'."""
    env = dict(os.environ)
    if job.call == "allocation":
        count = os.path.join(work, "count")
        with open(count, "wb") as f:
            f.write(bytes(8))
        env.update(FAIL_ALLOCATION=job.when, ALLOCATION_COUNT_FILE=count)
        command = [job.program]
    elif job.aims:
        report = os.path.join(work, "report")
        open(report, "wb").close()
        env.update(FAIL_CALLS=",".join(aim.step() for aim in job.aims), FAIL_CALLS_REPORT=report)
        command = [job.program]
    else:
        command = ["strace", "-f", "-qq", "-y", "--seccomp-bpf", "-o", os.path.join(work, "trace"),
                   "-e", f"trace={job.call},socket,eventfd2,accept4",
                   "-e", f"inject={job.call}:error={job.error}:when={job.when}", job.program]
    with open(os.path.join(work, "out"), "wb") as out, open(os.path.join(work, "err"), "wb") as err:
        return subprocess.Popen(pinned(command), stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                env=env)


def expectation(job, work):
    """The run's Expected so far (a text when a failed call's site has no conduct), and whether
    its failure happened."""
    if job.call == "allocation":
        with open(os.path.join(work, "count"), "rb") as f:
            return ALLOCATION, int.from_bytes(f.read(8), sys.byteorder) >= int(job.when)
    if job.aims:
        reached = os.path.getsize(os.path.join(work, "report"))  # a byte per failure made
        expected = Expected()
        for aim in job.aims[:reached]:
            expected.add(aim.conduct)
        return expected, reached == len(job.aims)
    calls = read_trace(os.path.join(work, "trace"))
    return expected_from_trace(calls), any(call.failed_on_purpose for call in calls)


def run(job):
    """Plays the session with 'job's failure and judges it."""
    with tempfile.TemporaryDirectory() as work:
        process = start(job, work)
        peers, is_serving = [], False
        try:
            peers = play_session(process)
            if answered_last_query(peers):
                wait_until_idle(process)
                # A failure that must end the program gets its time to do so.
                expected, _ = expectation(job, work)
                is_serving = isinstance(expected, str) or "serving" in expected.outcomes
        finally:
            status = stop(process, is_serving)
        expected, reached = expectation(job, work)
        if isinstance(expected, str):
            return Result(job, expected, reached)
        with open(os.path.join(work, "out"), "rb") as out, \
                open(os.path.join(work, "err"), "rb") as err:
            outcome = judge(expected, status, peers, out.read(), err.read())
        return Result(job, outcome, reached)


CPUS = []  # the processors the program runs on, one loop each; set in each worker


def pinned(command):
    """'command' run on CPUS."""
    return ["taskset", "-c", ",".join(map(str, CPUS))] + command


def start_worker(cpus):
    """Gives this worker the program's processors and a network namespace of its own with
    loopback up."""
    CPUS[:] = cpus
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class CallRange(NamedTuple):
    """Which N a call's runs fail: from 'first' (the main thread's first call from main() on;
    those before are the dynamic loader's and the C library's, theirs to report) to 'last' (the
    most such calls one thread makes); for the listener's calls also 'N+' from 'listener' on."""
    first: int
    last: int
    listener: object = None


def count_calls(program):
    """Plays the session once under strace: each call's CallRange, and the Descriptors its
    trace shows."""
    with tempfile.NamedTemporaryFile() as trace:
        process = subprocess.Popen(pinned(["strace", "-f", "-qq", "-o", trace.name, program]),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if answered_last_query(play_session(process)):
            wait_until_idle(process)
        stop(process, True)
        calls = read_trace(trace.name)
    main_tid = calls[0].tid
    counts, before_main = {}, None  # (thread, call): how many so far
    for call in calls:
        if before_main is None and call.name == "rt_sigaction" and call.args.startswith("SIGTERM"):
            before_main = {name: n for (tid, name), n in counts.items() if tid == main_tid}
        counts[call.tid, call.name] = counts.get((call.tid, call.name), 0) + 1
    most = {}
    for (_, name), n in counts.items():
        most[name] = max(n, most.get(name, 0))
    starts = listener_starts([call for call in calls if call.tid == main_tid])
    seen = Descriptors()
    for call in calls:
        seen.note(call)
    return {name: CallRange((before_main or {}).get(name, 0) + 1, n, starts.get(name))
            for name, n in most.items()}, seen


def listener_starts(calls):
    """For each of LISTENER_CALLS, the number of the main thread's first such call for the
    listener: the first non-blocking socket(), then the first calls on the socket it made."""
    numbers, starts, listener = {}, {}, None
    for call in calls:
        numbers[call.name] = numbers.get(call.name, 0) + 1
        if call.name not in LISTENER_CALLS or call.name in starts:
            continue
        if call.name == "socket" and "SOCK_NONBLOCK" in call.args:
            starts["socket"], listener = numbers["socket"], call.returned_fd()
        elif call.name != "socket" and listener is not None and call.fd()[0] == listener:
            starts[call.name] = numbers[call.name]
    return starts


def strace_jobs(program, ranges, only):
    """The system-call runs: each call's errors at each N of its range, and from its listener
    start on."""
    return [Job(program, call, error, when)
            for call in sorted(ranges) if call in ERRORS and (not only or call in only)
            for error in ERRORS[call].split()
            for when in [str(n) for n in range(ranges[call].first, ranges[call].last + 1)] +
            ([f"{ranges[call].listener}+"] if ranges[call].listener else [])]


def aimed_jobs(program, ranges, seen):
    """The runs strace cannot aim: the N-th epoll_wait of one further loop alone (the only
    loop's, at one CPU), for each N of epoll_wait's range; and after the first accept4 backs off
    with EMFILE, the listener's un-watch or re-watch on that accept4's loop failing. Each
    conduct is the one conduct() gives that call as a trace would show it (the counting run's
    listener)."""
    def aim(name, traced, loop, n, error, args=""):
        call = TracedCall(seen.main_tid, traced, args, f"-1 {error} (INJECTED)")
        return Aim(name, loop, n, error, conduct(call, seen))

    loop = min(1, len(CPUS) - 1)
    span = ranges["epoll_wait"]
    jobs = [Job(program, f"epoll_wait of loop {loop} alone (calls {span.first} to {span.last})",
                aims=(aim("epoll_wait", "epoll_wait", loop, n, error),))
            for error in ERRORS["epoll_wait"].split() for n in range(span.first, span.last + 1)]
    backoff = aim("accept4", "accept4", ANY_LOOP, 1, "EMFILE")
    unwatch, rewatch = f"EPOLL_CTL_DEL, {seen.listener}", f"EPOLL_CTL_ADD, {seen.listener}"
    jobs += [Job(program, "accept4 backing off, then its loop's un-watch of the listener",
                 aims=(backoff, aim("unwatch_listener", "epoll_ctl", SAME_LOOP, 1, error,
                                    unwatch)))
             for error in ERRORS["epoll_ctl"].split()]
    # Not EEXIST: after an un-watch that worked the kernel never gives it, and the listener,
    # taken for watched, would never be watched there again.
    jobs += [Job(program, "accept4 backing off, then its loop's re-watch of the listener",
                 aims=(backoff, aim("watch_listener", "epoll_ctl", SAME_LOOP, 1, error,
                                    rewatch)))
             for error in ERRORS["epoll_ctl"].split() if error != "EEXIST"]
    return jobs


def allocation_results(pool, program):
    """The allocation runs, in batches until a whole batch never reached its failure point."""
    n, batch_size = 1, 16
    while True:
        batch = [Job(program, "allocation", "", str(n + i)) for i in range(batch_size)]
        results = [result for result in pool.imap_unordered(run, batch) if result.reached]
        yield from results
        if not results:
            return
        n += batch_size


class Report:
    """The outcomes per call and the failed runs."""

    def __init__(self, ranges):
        self.ranges = ranges
        self.tally = {}
        self.failures = []

    def add(self, result):
        label = result.outcome if result.outcome in OUTCOMES else "FAILED"
        if label == "serving" and not result.reached:
            label = "not reached"
        tally = self.tally.setdefault(result.job.call, {})
        tally[label] = tally.get(label, 0) + 1
        if label == "FAILED":
            self.failures.append(f"FAIL: {result.job.label()}: {result.outcome}")

    def print(self, seconds):
        for line in sorted(self.failures):
            print(line)
        for call, tally in sorted(self.tally.items()):
            counts = ", ".join(f"{k} {v}" for k, v in sorted(tally.items()))
            span = self.ranges.get(call)
            calls = " (every allocation)" if call == "allocation" else "" if span is None else \
                f" (calls {span.first} to {span.last} of a thread" + \
                (f", and from call {span.listener} on)" if span.listener else ")")
            print(f"{call}{calls}: {counts}")
        total = sum(sum(tally.values()) for tally in self.tally.values())
        cpus = f"{len(CPUS)} CPU{'s' if len(CPUS) > 1 else ''}"
        print(f"{total} runs in {seconds:.0f} s, the program on {cpus}")
        print(f"faults: {total - len(self.failures)} passed, {len(self.failures)} failed")


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("allocating_program")
    parser.add_argument("aiming_program")
    parser.add_argument("--cpus", choices=("one", "all"), default="all",
                        help="the program on the first or on every CPU this judge may use")
    parser.add_argument("--calls",
                        help="only these calls (and 'allocation', 'aimed'), comma-separated")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    return parser.parse_args()


def main():
    args = parse_arguments()
    only = set(args.calls.split(",")) if args.calls else None
    usable = sorted(os.sched_getaffinity(0))
    CPUS[:] = usable[:1] if args.cpus == "one" else usable
    started = time.monotonic()
    with multiprocessing.Pool(args.jobs, initializer=start_worker, initargs=(CPUS,)) as pool:
        ranges, seen = pool.apply(count_calls, (args.program,))
        # A call made only before main() (first past last) needs no list: no run fails it.
        unknown = sorted(call for call, span in ranges.items() if span.first <= span.last and
                         call not in ERRORS and call not in NOT_FAILED)
        if unknown:
            print(f"faults: calls without a list of error numbers: {', '.join(unknown)}")
            return 1
        report = Report(ranges)
        jobs = strace_jobs(args.program, ranges, only)
        if not only or "aimed" in only:
            jobs += aimed_jobs(args.aiming_program, ranges, seen)
        for result in pool.imap_unordered(run, jobs):
            report.add(result)
        if not only or "allocation" in only:
            for result in allocation_results(pool, args.allocating_program):
                report.add(result)
    report.print(time.monotonic() - started)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
