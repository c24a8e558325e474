#!/usr/bin/env python3
"""faults: every failure point of the program tried in turn, and each outcome judged.

    faults.py PROGRAM FAILING_ALLOCATION_PROGRAM [--calls CALL,...] [--jobs N]

For each system call the program makes while it starts and serves a scripted session, and each
error number its manual page lists, the N-th call fails (strace's fault injection) for N = 1 up
to the number of such calls one session makes; then the N-th allocation fails, for every N up to
the allocations of one session, in a copy of the program built with failing allocation functions.
Strace counts calls per thread, so the N-th call of each thread fails.

Each run starts the program in a network namespace of its own (the port is fixed), plays the
session, and judges the outcome. A run passes when the outcome is one of:
  serving   the program answers every request of the session byte for byte, or each failure
            ended only the connection it hit (at most one connection a thread); it still answers
            a final query; its error log is empty but for the accept retry lines or a handler's
            failure line that the failure calls for
  fatal     the program ended with status 1 and one error-log line: the date, the time and a
            text naming the failing call and its error number's text
  sigpipe   a console write failed with EPIPE, and SIGPIPE ended the program
Anything else fails the run: a hang (every wait is bounded), another signal, a fatal line
without its text, a program that still runs but no longer answers, a reply with wrong bytes.
Needs root (namespaces) and strace. Prints one line per failed run, a count per call, and
"faults: N passed, N failed"; exits 1 when a run failed.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from replies import CASES, DATE_MASK, IMF_FIXDATE  # noqa: E402

PORT = 8085
WAIT = 2.0  # seconds: the bound of every wait for the program

# The error numbers each call's manual page lists (the network errors of tcp(7) for the socket
# calls), but EAGAIN where the program waits for readiness after it (the sockets, edge-triggered,
# and the wake-up counter): the kernel reports readiness again only when it changes, so an EAGAIN
# made up while the descriptor is ready fakes a state the kernel never leaves it in. futex and
# the other calls the C library makes for itself are left out: the library
# ends the process on results its locks cannot have, which no program can answer.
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
# Calls whose error reaches the fatal line as it was injected, under the call's own name (or
# the name it has in the program); the others fail inside the C library, which reports them
# as another error (a thread's stack that cannot be mapped is EAGAIN, say).
FATAL_NAMES = {"socket": "socket", "setsockopt": "setsockopt", "bind": "bind",
               "listen": "listen", "getsockname": "getsockname", "accept4": "accept4",
               "epoll_create1": "epoll_create1", "epoll_ctl": "epoll_ctl",
               "epoll_wait": "epoll_wait", "eventfd2": "eventfd", "write": "write",
               "clone3": "pthread_create"}
ACCEPT_RETRIED = {"EMFILE", "ENFILE", "ETIMEDOUT"}


def error_text(number):
    """The program's text of an error number: the system's, its first letter in lower case
    unless it starts an all-capital abbreviation."""
    text = os.strerror(number)
    first = text.split(" ", 1)[0]
    return text if first.isupper() and len(first) > 1 else text[:1].lower() + text[1:]


ERROR_TEXTS = {error_text(n) for n in range(1, 134)}
STAMP = rb"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "

# ---- the session ----

RANK, WELCOME = CASES["rank"][0], CASES["welcome"][0]
RANK_REPLY, WELCOME_REPLY = CASES["rank"][1], CASES["welcome"][1]
HEAD_REPLY = RANK_REPLY[:-len(b"18,666")]
VERSION_REPLY = (b"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
                 b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                 b"505 HTTP Version Not Supported: unsupported protocol version")
POSTED_WELCOME = (b"POST /gc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GC-Msg-Type: 4006\r\n"
                  b"Content-Length: 5\r\n\r\nhello")
HEAD = RANK.replace(b"GET", b"HEAD", 1)

# Each connection: the writes it makes, and the replies it expects to them in order.
KEPT_A = ([RANK, RANK], [RANK_REPLY, RANK_REPLY])
KEPT_B = ([RANK, WELCOME], [RANK_REPLY, WELCOME_REPLY])
PIPELINED = ([RANK + WELCOME + HEAD + RANK], [RANK_REPLY, WELCOME_REPLY, HEAD_REPLY, RANK_REPLY])
BODY = ([POSTED_WELCOME, RANK], [WELCOME_REPLY, RANK_REPLY])
BAD_HEAD = ([b"GET /get_rank HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n"], [VERSION_REPLY])
FINAL = ([RANK], [RANK_REPLY])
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
        self.writes, self.replies = plan
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        self.received = b""
        self.ended = False  # the server closed or reset it
        self.is_final = False  # the query after the session

    def exchange(self, index):
        """Sends write 'index' and reads until its replies arrived or the connection ended."""
        try:
            self.sock.sendall(self.writes[index])
        except OSError:
            self.ended = True
            return
        wanted = sum(len(r) for r in self.replies[:self.expected_after(index)])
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

    def expected_after(self, index):
        return len(self.replies) if index == len(self.writes) - 1 else index + 1

    def verdict(self):
        """'exact', 'cut' (a prefix of whole replies, then the end), or what is wrong."""
        got = masked(self.received)
        if got is None:
            return "a Date value of the wrong form"
        prefix = b""
        for reply in self.replies:
            if got == prefix and self.ended:
                return "cut"
            prefix += reply
        if got == prefix:
            return "exact"
        return f"wrong bytes {self.received[:200]!r}" if self.ended or len(got) > len(prefix) \
            else f"no reply within {WAIT} s, connection still open"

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
            for index in range(len(plan[0])):
                peer.exchange(index)
        Peer(([b"GET /get_rank HTTP/1.1\r\nHo"], [])).reset()
        for peer in peers:
            peer.sock.close()
        time.sleep(0.005)  # the program notices the closes before the last query
        # The last query may be the connection a failure hits (one a thread): then another.
        for _ in range(3):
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


def stop(process, is_serving):
    """The program's status: as it ended by itself, else after SIGTERM (-15). A program that
    answered the last query is stopped at once; any other gets WAIT to end by itself first. Under
    strace the signal goes to the program, strace's child, and strace ends as the program did."""
    try:
        return process.wait(timeout=0 if is_serving else WAIT)
    except subprocess.TimeoutExpired:
        try:
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
                pids = [int(pid) for pid in children.read().split()]
        except OSError:
            pids = []
        for pid in pids or [process.pid]:
            os.kill(pid, signal.SIGTERM)
        try:
            return process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait()


def judge(injected, name, status, peers, console, error_log):
    """The run's class ('serving', 'fatal', 'sigpipe'), or a text saying what went wrong."""
    verdicts = [peer.verdict() for peer in peers]
    wrong = [v for v in verdicts if v not in ("exact", "cut")]
    bad_lines = [line for line in console.split(b"\n")[:-1] if not CONSOLE_LINE.fullmatch(line)]
    if bad_lines:
        return f"console line {bad_lines[0][:100]!r}"
    if status == -signal.SIGPIPE:
        return "sigpipe" if injected == ("write", "EPIPE") else "ended by SIGPIPE"
    if status < 0 and status != -signal.SIGTERM:
        return f"ended by signal {-status}"
    if status == 1:
        if wrong:
            return f"before the fatal line: {wrong[0]}"
        match = re.fullmatch(STAMP + rb"(.+)\n", error_log)
        if not match:
            return f"fatal line {error_log[:200]!r}"
        text = match.group(1).decode(errors="replace")
        call, error = injected
        if call in FATAL_NAMES:
            # The C library turns most of clone3's errors into EAGAIN.
            texts = ERROR_TEXTS if call == "clone3" else {error_text(getattr(errno, error))}
            named = any(text.endswith(f"{FATAL_NAMES[call]}: {t}") for t in texts)
            return "fatal" if named else f"fatal line {text!r}"
        if call == "allocation" and text.endswith("cannot allocate memory"):
            return "fatal"
        return "fatal" if any(text.endswith(": " + t) for t in ERROR_TEXTS) else \
            f"fatal line {text!r}"
    if status != -signal.SIGTERM:
        return f"exit status {status}"
    if not peers or not peers[-1].is_final or verdicts[-1] != "exact":
        return "still running, but stopped answering"
    if wrong:
        return wrong[0]
    cut = verdicts.count("cut")
    if cut > 2:
        return f"{cut} connections cut by one failure a thread"
    allowed = b""
    if injected[0] == "accept4" and injected[1] in ACCEPT_RETRIED:
        allowed = (rb"http: Accept error: accept tcp (\[::\]|0\.0\.0\.0):8085: accept4: " +
                   re.escape(error_text(getattr(errno, injected[1])).encode()) +
                   rb"; retrying in 5ms\n")
    if injected[0] == "allocation":
        allowed = rb"http: panic serving 127\.0\.0\.1:[0-9]+: std::bad_alloc\n(.*\n)*"
    if error_log and not (allowed and re.fullmatch(rb"(" + STAMP + allowed + rb")+", error_log)):
        return f"error log {error_log[:200]!r}"
    return "serving"


def run(job):
    """One run: ('strace', program, call, error, n) or ('allocation', program, n). Returns
    (job, class or failure text, whether the failure point was reached)."""
    with tempfile.TemporaryDirectory() as work:
        out, err = os.path.join(work, "out"), os.path.join(work, "err")
        count_file = os.path.join(work, "count")
        env = dict(os.environ)
        if job[0] == "strace":
            _, program, call, error, n = job
            command = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                       f"trace={call}", "-e", f"inject={call}:error={error}:when={n}", program]
            injected = (call, error)
        else:
            _, program, n = job
            command = [program]
            with open(count_file, "wb") as f:
                f.write(bytes(8))
            env.update(FAIL_ALLOCATION=str(n), ALLOCATION_COUNT_FILE=count_file)
            injected = ("allocation", None)
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            process = subprocess.Popen(command, stdout=stdout, stderr=stderr,
                                       stdin=subprocess.DEVNULL, env=env)
        peers = []
        try:
            peers = play_session(process)
        finally:
            status = stop(process, bool(peers) and peers[-1].is_final and
                          peers[-1].verdict() == "exact")
        with open(out, "rb") as f:
            console = f.read()
        with open(err, "rb") as f:
            error_log = f.read()
        reached = True
        if job[0] == "allocation":
            with open(count_file, "rb") as f:
                reached = int.from_bytes(f.read(8), sys.byteorder) >= n
        return job, judge(injected, job[0], status, peers, console, error_log), reached


def enter_own_network():
    """Gives this worker a network namespace of its own with loopback up."""
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def count_calls(program):
    """How often one session makes each system call, all threads together, and how many of
    those the dynamic loader and the C library make before main() starts (main's first call
    sets SIGTERM's action): a failure there is theirs to report, not the program's."""
    with tempfile.NamedTemporaryFile() as trace:
        process = subprocess.Popen(["strace", "-f", "-qq", "-o", trace.name, program],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stop(process, bool(play_session(process)))
        counts, before_main = {}, None
        for line in open(trace.name):
            call = re.match(r"[0-9]+ +(?:<\.\.\. )?([a-z_0-9]+)", line)
            if not call or "resumed>" in line:
                continue
            if before_main is None and "rt_sigaction(SIGTERM" in line:
                before_main = dict(counts)
            counts[call.group(1)] = counts.get(call.group(1), 0) + 1
        return counts, before_main or {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("allocating_program")
    parser.add_argument("--calls", help="only these calls (and 'allocation'), comma-separated")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    only = set(args.calls.split(",")) if args.calls else None
    started = time.monotonic()
    with multiprocessing.Pool(args.jobs, initializer=enter_own_network) as pool:
        counts, before_main = pool.apply(count_calls, (args.program,))
        # A call made before main only (by the loader, the C library or a coverage build's
        # profile runtime) is never made to fail, so it needs no list.
        after_main = {call for call in counts if counts[call] > before_main.get(call, 0)}
        unknown = sorted(after_main - set(ERRORS) - {"lseek", "futex", "rseq", "set_robust_list",
                                                      "prlimit64", "getrandom", "exit",
                                                      "exit_group", "execve", "arch_prctl",
                                                      "set_tid_address", "access", "pread64",
                                                      "clock_nanosleep", "madvise"})
        if unknown:
            print(f"faults: calls without a list of error numbers: {', '.join(unknown)}")
            return 1
        jobs = [("strace", args.program, call, error, n)
                for call in sorted(counts) if call in ERRORS and (not only or call in only)
                for error in ERRORS[call].split()
                for n in range(before_main.get(call, 0) + 1, counts[call] + 1)]
        results = {}
        failures = []
        for job, outcome, _ in pool.imap_unordered(run, jobs):
            key = job[2]
            results.setdefault(key, {}).setdefault(outcome if outcome in
                                                   ("serving", "fatal", "sigpipe") else
                                                   "FAILED", 0)
            results[key][outcome if outcome in ("serving", "fatal", "sigpipe") else
                         "FAILED"] += 1
            if outcome not in ("serving", "fatal", "sigpipe"):
                failures.append(f"FAIL: {job[2]}:{job[3]}:when={job[4]}: {outcome}")
        if not only or "allocation" in only:
            # Allocations, in batches until a whole batch never reached its failure point.
            n = 1
            while True:
                batch = [("allocation", args.allocating_program, n + i) for i in range(16)]
                reached_any = False
                for job, outcome, reached in pool.imap_unordered(run, batch):
                    reached_any |= reached
                    if not reached:
                        continue
                    tally = results.setdefault("allocation", {})
                    label = outcome if outcome in ("serving", "fatal") else "FAILED"
                    tally[label] = tally.get(label, 0) + 1
                    if label == "FAILED":
                        failures.append(f"FAIL: allocation {job[2]}: {outcome}")
                if not reached_any:
                    break
                n += len(batch)
    for line in sorted(failures):
        print(line)
    for call in sorted(results):
        tally = ", ".join(f"{k} {v}" for k, v in sorted(results[call].items()))
        calls = (f"calls {before_main.get(call, 0) + 1} to {counts[call]}" if call in counts
                 else "every allocation")
        print(f"{call} ({calls} of a session): {tally}")
    total = sum(sum(t.values()) for t in results.values())
    print(f"{total} runs in {time.monotonic() - started:.0f} s")
    print(f"faults: {total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
