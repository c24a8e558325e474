#!/usr/bin/env python3
"""How long a fresh request waits beside peers that keep the server busy.

For each server binary given, in turn: start it on port 8085 (console to /dev/null), let 50 peers
pipeline 2,000 rank queries per write and read the replies back, again and again, and meanwhile
open a fresh connection every 20 ms and time its one rank query from send to the whole reply.
Prints the fresh query's median, 90th percentile and worst wait per server, and how many queries
the peers had answered. Loopback only; every loop is bounded in time. Run it in a network
namespace of its own as root (bench/run.sh does: NETNS=1), or where port 8085 is free.

    python3 bench/fairness.py BINARY [BINARY ...]   # about 8 s per binary
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

PORT = 8085
REQUEST = b"GET /get_rank HTTP/1.1\r\nHost: x\r\n\r\n"
PEERS = 50
BATCH = 2000
SECONDS = 6.0
PROBE_EVERY = 0.02


def reply_size():
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(REQUEST)
        data = b""
        while b"18,666" not in data:
            data += s.recv(4096)
        return len(data)


def peer(stop, answered, size):
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as s:
        batch = REQUEST * BATCH
        while not stop.is_set():
            s.sendall(batch)
            left = size * BATCH
            while left > 0:
                chunk = s.recv(min(left, 1 << 20))
                if not chunk:
                    return
                left -= len(chunk)
            answered[0] += BATCH


def probe(size):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall(REQUEST)
        got = 0
        while got < size:
            chunk = s.recv(size - got)
            if not chunk:
                break
            got += len(chunk)
    return (time.monotonic() - start) * 1000


def wait_listening():
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def measure(binary):
    devnull = open(os.devnull, "wb")
    server = subprocess.Popen([binary], stdout=devnull, stderr=devnull)
    try:
        if not wait_listening():
            return None
        size = reply_size()
        quiet = [probe(size) for _ in range(20)]
        stop = threading.Event()
        answered = [0]
        peers = [threading.Thread(target=peer, args=(stop, answered, size), daemon=True)
                 for _ in range(PEERS)]
        for p in peers:
            p.start()
        time.sleep(0.5)
        waits = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            waits.append(probe(size))
            time.sleep(PROBE_EVERY)
        stop.set()
        for p in peers:
            p.join(timeout=30)
        waits.sort()
        return {
            "quiet": statistics.median(quiet),
            "median": statistics.median(waits),
            "p90": waits[int(len(waits) * 0.9)],
            "worst": waits[-1],
            "probes": len(waits),
            "answered": answered[0],
        }
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    print("| server | fresh query alone: ms | beside 50 pipelining peers: median / p90 / worst ms "
          "| probes | peers' queries answered |")
    print("|---|---|---|---|---|")
    for binary in sys.argv[1:]:
        r = measure(binary)
        if r is None:
            print(f"| {binary} | did not start | | | |")
            continue
        print(f"| {binary} | {r['quiet']:.2f} | {r['median']:.1f} / {r['p90']:.1f} / "
              f"{r['worst']:.1f} | {r['probes']} | {r['answered']:,} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
