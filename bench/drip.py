#!/usr/bin/env python3
"""drip: server CPU per byte of a head that arrives one byte at a time.

    drip.py --port P --pid PID --shape long|short [--conns 50] [--head-kb 900]
            [--bytes 150000] [--rate 50000] [--timeout 120]

Opens CONNS connections and sends each the start of a head of HEAD_KB KiB that never ends:
the request line, a Host field, then either one field line of that length that has not ended
(shape long) or short field lines of 62 bytes (shape short). Once the server has read it all
(its CPU time stops growing), BYTES more bytes go out one byte per send, a round of one byte to
every connection at a time, RATE bytes a second, so that each byte reaches its connection alone:
long continues each unfinished line, short continues the short lines. Prints one line

    DRIP shape=long conns=50 head_kb=900 bytes=N cpu_ticks=N clk_tck=100 seconds=S

with the server's CPU time (utime+stime of PID, all threads) over the dripping alone. The
heads stay below the server's limit, so no reply is expected; the connections are closed at
the end. Every wait is bounded by --timeout.
"""
import argparse
import os
import socket
import sys
import time

SHORT_LINE = b"X-Drip: " + b"a" * 52 + b"\r\n"  # 62 bytes


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_until_idle(pid, deadline):
    """Waits until the server's CPU time has not grown for half a second."""
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return
    raise TimeoutError("the server kept working past the time limit")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--shape", choices=("long", "short"), required=True)
    parser.add_argument("--conns", type=int, default=50)
    parser.add_argument("--head-kb", type=int, default=900)
    parser.add_argument("--bytes", type=int, default=150000)
    parser.add_argument("--rate", type=int, default=50000)
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout

    start = b"GET /get_rank HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    size = args.head_kb * 1024
    rounds = args.bytes // args.conns
    if args.shape == "long":
        head = start + b"X-Drip: " + b"a" * (size - len(start) - 8)
        drip = b"a" * rounds
    else:
        lines = SHORT_LINE * ((size - len(start)) // len(SHORT_LINE) + 1)
        head = start + lines[: size - len(start)]
        # Each connection's drip goes on with the line its head ended inside.
        cut = (size - len(start)) % len(SHORT_LINE)
        more = SHORT_LINE * (rounds // len(SHORT_LINE) + 2)
        drip = more[cut : cut + rounds]

    conns = []
    try:
        for _ in range(args.conns):
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conns.append(sock)
        for sock in conns:
            sock.sendall(head)
        wait_until_idle(args.pid, deadline)

        before = cpu_ticks(args.pid)
        began = time.monotonic()
        # Each round sends every connection its next byte, then waits for its turn.
        interval = args.conns / args.rate
        next_round = time.monotonic()
        for byte in drip:
            if time.monotonic() > deadline:
                raise TimeoutError("dripping took longer than the time limit")
            one = bytes((byte,))
            for sock in conns:
                sock.send(one)
            next_round += interval
            pause = next_round - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        seconds = time.monotonic() - began
        wait_until_idle(args.pid, deadline)
        after = cpu_ticks(args.pid)
    finally:
        for sock in conns:
            sock.close()
    print("DRIP shape=%s conns=%d head_kb=%d bytes=%d cpu_ticks=%d clk_tck=%d seconds=%.2f" % (
        args.shape, args.conns, args.head_kb, len(drip) * args.conns, after - before,
        os.sysconf("SC_CLK_TCK"), seconds))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, TimeoutError) as err:
        print("drip: %s" % err, file=sys.stderr)
        sys.exit(1)
