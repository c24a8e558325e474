#!/usr/bin/env python3
"""idle_conns: memory an idle keep-alive connection costs a server.

    idle_conns.py --port PORT --pid PID [--counts 10000,19000]

Reads the server's VmRSS (/proc/PID/status), then opens connections until the
first count have been opened, sends one "GET /get_rank HTTP/1.1" on each, reads its
whole reply and leaves the connection open and idle; after a short settle it
reads VmRSS again and prints one line:

    IDLE conns=10000 rss_before_kb=... rss_kb=... bytes_per_conn=... dropped=0

then goes on to the next count with the connections it already holds. At the
end it closes them all and exits. A connection that the server closes while
idle is counted in 'dropped', is not replaced, and 'conns' (the divisor)
counts only the connections still held. The whole run is bounded by --deadline seconds.

The client raises its own RLIMIT_NOFILE to the hard limit; the server needs
enough descriptors too (run.sh starts it under prlimit).
"""
import argparse
import errno
import resource
import selectors
import socket
import sys
import time

REQUEST = b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for pid %d" % pid)


def reply_complete(data):
    """True once 'data' holds a whole reply head and its Content-Length body."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    for line in data[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(data) - end - 4 >= int(value.strip())
    raise ValueError("reply without Content-Length: %r" % data[:end])


class Pool:
    """Connections to one server; each goes connect -> send -> read reply -> idle."""

    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.idle = {}      # fd -> socket, reply read, waiting
        self.busy = {}      # fd -> [socket, state, received bytes]
        self.opened = 0
        self.dropped = 0

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex(("127.0.0.1", self.port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            raise OSError(err, "connect: " + errno.errorcode.get(err, str(err)))
        self.busy[sock.fileno()] = [sock, "connecting", b""]
        self.opened += 1
        self.sel.register(sock, selectors.EVENT_WRITE)

    def step(self, timeout):
        for key, _ in self.sel.select(timeout):
            fd = key.fd
            if fd in self.idle:
                # An idle connection became readable: the server closed it.
                sock = self.idle.pop(fd)
                self.sel.unregister(sock)
                sock.close()
                self.dropped += 1
                continue
            entry = self.busy[fd]
            sock = entry[0]
            if entry[1] == "connecting":
                err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "connect: " + errno.errorcode.get(err, str(err)))
                sock.sendall(REQUEST)  # 45 bytes into an empty send buffer
                entry[1] = "reading"
                self.sel.modify(sock, selectors.EVENT_READ)
            else:
                chunk = sock.recv(4096)
                if not chunk:
                    raise ConnectionError("server closed a connection before replying")
                entry[2] += chunk
                if reply_complete(entry[2]):
                    del self.busy[fd]
                    self.idle[fd] = sock
                    if not entry[2].startswith(b"HTTP/1.1 200 "):
                        raise ValueError("unexpected reply: %r" % entry[2][:64])

    def grow_to(self, target, window, deadline):
        """Opens connections until 'target' have been opened in all and every one
        has its reply; a connection the server drops is not replaced."""
        while self.opened < target or self.busy:
            if time.monotonic() > deadline:
                raise TimeoutError("deadline passed with %d idle, %d pending, %d dropped"
                                   % (len(self.idle), len(self.busy), self.dropped))
            while len(self.busy) < window and self.opened < target:
                self.open_one()
            self.step(1.0)

    def close_all(self):
        for sock in list(self.idle.values()) + [e[0] for e in self.busy.values()]:
            sock.close()
        self.sel.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--counts", default="10000,19000")
    parser.add_argument("--window", type=int, default=256,
                        help="connections being opened at once")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds to wait before reading VmRSS")
    parser.add_argument("--deadline", type=float, default=120.0)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if max(counts) + 16 > hard:
        print("idle_conns: %d connections need more than the hard limit of %d descriptors"
              % (max(counts), hard), file=sys.stderr)
        return 1

    deadline = time.monotonic() + args.deadline
    time.sleep(args.settle)
    before = vm_rss_kb(args.pid)
    pool = Pool(args.port)
    try:
        for count in counts:
            pool.grow_to(count, args.window, deadline)
            settle_end = time.monotonic() + args.settle
            while time.monotonic() < settle_end:
                pool.step(max(0.0, settle_end - time.monotonic()))
            rss = vm_rss_kb(args.pid)
            held = len(pool.idle)
            print("IDLE conns=%d rss_before_kb=%d rss_kb=%d bytes_per_conn=%.0f dropped=%d"
                  % (held, before, rss, (rss - before) * 1024.0 / max(held, 1), pool.dropped),
                  flush=True)
    finally:
        pool.close_all()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, RuntimeError) as err:
        print("idle_conns: %s" % err, file=sys.stderr)
        sys.exit(1)
