#!/usr/bin/env python3
"""report: turns the raw lines that run.sh collects into a markdown summary.

    report.py --raw RAW --out FILE   prints the summary and writes it to FILE
    report.py --line "run ..."       one run's figures on one line (progress output)

Raw lines are space-separated key=value fields after a kind:
    run round=1 scenario=ka50 server=ours-a cpu_ticks=N clk_tck=100 requests=N
        duration_us=N bytes=N p50_us=N p99_us=N max_us=N err_connect=N ...
    idle server=ours conns=N rss_before_kb=N rss_kb=N bytes_per_conn=N dropped=N
    drip server=ours round=1 shape=long conns=N head_kb=N bytes=N cpu_ticks=N clk_tck=100 seconds=S
    cg server=ours warmup=N requests=N ir_none=N ir_warm=N ir_full=N
    meta NAME free text
"""
import argparse
import statistics
import sys

SCENARIOS = {
    "ka50": "keep-alive, 50 connections",
    "ka1000": "keep-alive, 1,000 connections",
    "close": "new connection per request (50 at once)",
    "pipe16": "16 pipelined requests per write, 50 connections",
}
SERVERS = {
    "ours-a": "ours, console to /dev/null",
    "ours-b": "ours, console to a file",
    "base": "ours before (BASE_BIN), console to /dev/null",
    "floor": "floor (bench/floor.cpp)",
    "nginx": "nginx (1 worker)",
}
# The servers measured against the others, and the two they are measured against.
OURS = ("ours-a", "ours-b", "base")
PEERS = (("floor", "the floor"), ("nginx", "nginx"))
NAN = float("nan")
ERROR_KEYS = ("err_connect", "err_read", "err_write", "err_status", "err_timeout")


def parse_fields(tokens):
    fields = {}
    for token in tokens:
        key, _, value = token.partition("=")
        fields[key] = value
    return fields


def run_figures(fields):
    """Derived figures of one wrk run: req/s, latencies (µs), CPU µs per request."""
    requests = int(fields["requests"])
    seconds = int(fields["duration_us"]) / 1e6
    cpu_us = int(fields["cpu_ticks"]) * 1e6 / int(fields["clk_tck"])
    rps = requests / seconds
    depth = int(fields.get("depth", 1))
    # wrk corrects its latency histogram for coordinated omission with an interval
    # of one request per connection; with 16 requests per write that interval is
    # 16 times too short and most of the histogram is made up, so pipelined runs
    # show the mean time per batch instead (closed loop: connections / batches per s).
    pipelined = depth > 1
    return {
        "rps": rps,
        "p50": NAN if pipelined else float(fields["p50_us"]),
        "p99": NAN if pipelined else float(fields["p99_us"]),
        "batch": int(fields.get("conns", 0)) * depth / rps * 1e6 if pipelined and rps else NAN,
        "cpu": cpu_us / requests if requests else float("nan"),
        "errors": sum(int(fields[k]) for k in ERROR_KEYS),
        "bytes_per_reply": int(fields["bytes"]) / requests if requests else 0.0,
    }


def read_raw(path):
    runs, idle, cg, drip, meta = [], [], [], [], {}
    with open(path) as raw:
        for line in raw:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "meta":
                name, _, text = rest.partition(" ")
                meta[name] = text
            elif kind == "run":
                fields = parse_fields(rest.split())
                fields.update(run_figures(fields))
                runs.append(fields)
            elif kind == "idle":
                idle.append(parse_fields(rest.split()))
            elif kind == "cg":
                cg.append(parse_fields(rest.split()))
            elif kind == "drip":
                drip.append(parse_fields(rest.split()))
    return runs, idle, cg, drip, meta


def fmt_num(value, digits=0):
    if value != value:  # NaN
        return "n/a"
    if digits == 0:
        return "{:,.0f}".format(value)
    return "{:,.{}f}".format(value, digits)


def spread(values, digits=0):
    """Median, then min-max in brackets."""
    if any(v != v for v in values):
        return "n/a"
    return "{} [{}–{}]".format(fmt_num(statistics.median(values), digits),
                               fmt_num(min(values), digits), fmt_num(max(values), digits))


def ratio(ours, theirs, digits=2):
    if not theirs or theirs != theirs or ours != ours:
        return "n/a"
    return "{:.{}f}".format(ours / theirs, digits)


def throughput_tables(runs, out):
    order = [s for s in SCENARIOS if any(r["scenario"] == s for r in runs)]
    servers = [s for s in SERVERS if any(r["server"] == s for r in runs)]
    medians = {}
    out.append("## Throughput, latency and server CPU per request")
    out.append("")
    out.append("Median [min–max] over the rounds. Latency is wrk's per-request figure "
               "(with its usual coordinated-omission correction); CPU is the serving "
               "process's user+system time during the run divided by the requests completed.")
    out.append("")
    out.append("| scenario | server | runs | req/s | p50 µs | p99 µs | CPU µs/req | errors |")
    out.append("|---|---|---|---|---|---|---|---|")
    warnings = []
    batches = []
    for scenario in order:
        for server in servers:
            sel = [r for r in runs if r["scenario"] == scenario and r["server"] == server]
            if not sel:
                continue
            get = lambda key: [r[key] for r in sel]
            medians[(scenario, server)] = {k: statistics.median(get(k))
                                           for k in ("rps", "p50", "p99", "cpu")}
            if scenario == "pipe16":
                batches.append("{}: {} µs".format(SERVERS[server], spread(get("batch"))))
            errors = sum(get("errors"))
            out.append("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
                SCENARIOS[scenario], SERVERS[server], len(sel), spread(get("rps")),
                spread(get("p50")), spread(get("p99")), spread(get("cpu"), 2), errors))
            if errors:
                warnings.append("{} / {}: {} socket errors, timeouts or error statuses".format(
                    scenario, server, errors))
    out.append("")
    if batches:
        out.append("Pipelined runs: wrk's latency percentiles do not hold when 16 requests "
                   "share a write (its coordinated-omission correction assumes one), so the "
                   "mean time per batch of 16 is given instead: " + "; ".join(batches) + ".")
        out.append("")

    ours = [s for s in servers if s in OURS]
    for peer_name, peer_label in PEERS:
        if peer_name not in servers or not ours:
            continue
        out.append("### Ratios ours/{} of the medians".format(peer_name))
        out.append("")
        out.append("req/s above 1 is faster than {0}; latency and CPU above 1 cost more.".format(
            peer_label))
        out.append("")
        out.append("| scenario | server | req/s | p50 | p99 | CPU/req |")
        out.append("|---|---|---|---|---|---|")
        for scenario in order:
            peer = medians.get((scenario, peer_name))
            for server in ours:
                mine = medians.get((scenario, server))
                if not peer or not mine:
                    continue
                out.append("| {} | {} | {} | {} | {} | {} |".format(
                    SCENARIOS[scenario], SERVERS[server],
                    *(ratio(mine[k], peer[k]) for k in ("rps", "p50", "p99", "cpu"))))
        out.append("")

    # A pipelined run counts replies, so its bytes per reply must match the
    # plain keep-alive run's; a mismatch means the count is off.
    for server in servers:
        plain = [r["bytes_per_reply"] for r in runs if r["server"] == server and r["scenario"] == "ka50"]
        piped = [r["bytes_per_reply"] for r in runs if r["server"] == server and r["scenario"] == "pipe16"]
        if plain and piped and abs(statistics.median(piped) / statistics.median(plain) - 1) > 0.01:
            warnings.append("{}: {:.1f} bytes per pipelined reply against {:.1f} per plain one".format(
                server, statistics.median(piped), statistics.median(plain)))
    return warnings


def idle_table(idle, out):
    out.append("## Idle keep-alive connections")
    out.append("")
    out.append("Growth of the serving process's VmRSS, after one request on each "
               "connection, divided by the connections held.")
    out.append("")
    out.append("| server | connections | RSS before KiB | RSS after KiB | bytes per connection | dropped |")
    out.append("|---|---|---|---|---|---|")
    for row in idle:
        out.append("| {} | {} | {} | {} | {} | {} |".format(
            row["server"], fmt_num(int(row["conns"])), fmt_num(int(row["rss_before_kb"])),
            fmt_num(int(row["rss_kb"])), fmt_num(float(row["bytes_per_conn"])), row["dropped"]))
    out.append("")


def cg_table(cg, out):
    out.append("## Instructions per request (callgrind)")
    out.append("")
    out.append("Ir per request = (Ir of a run with warm-up + N requests − Ir of a run with the "
               "warm-up alone) / N, all over one keep-alive connection; start-up is the Ir of a "
               "run that serves nothing (start-up and shutdown).")
    out.append("")
    out.append("| server | start-up Ir | warm-up requests | N | Ir per request | ratio to the floor | ratio to nginx |")
    out.append("|---|---|---|---|---|---|---|")
    per = {}
    for row in cg:
        n = int(row["requests"])
        per[row["server"]] = (int(row["ir_full"]) - int(row["ir_warm"])) / n
    for row in cg:
        server = row["server"]
        shown = [ratio(per[server], per[peer]) if server != peer and peer in per else "—"
                 for peer in ("floor", "nginx")]
        out.append("| {} | {} | {} | {} | {} | {} | {} |".format(
            server, fmt_num(int(row["ir_none"])), fmt_num(int(row["warmup"])),
            fmt_num(int(row["requests"])), fmt_num(per[server]), *shown))
    out.append("")


def drip_figures(drip):
    """Server CPU µs per dripped byte, per (server, shape): a list over the rounds."""
    figures = {}
    for row in drip:
        cpu_us = int(row["cpu_ticks"]) * 1e6 / int(row["clk_tck"])
        figures.setdefault((row["server"], row["shape"]), []).append(cpu_us / int(row["bytes"]))
    return figures


def drip_table(drip, out):
    out.append("## Heads that arrive one byte at a time")
    out.append("")
    row = drip[0]
    out.append("{} connections each hold a {} KiB head that has not ended, then get one byte per "
               "send, a round over all connections at a time, {} bytes in all: continuing one "
               "long unfinished field line, or short field lines of 62 bytes. Server CPU time "
               "(user+system) over the dripping divided by the bytes; median [min–max] over the "
               "rounds.".format(row["conns"], row["head_kb"], fmt_num(int(row["bytes"]))))
    out.append("")
    out.append("| server | runs per shape | short lines: CPU µs/byte | one long line: CPU µs/byte | long/short |")
    out.append("|---|---|---|---|---|")
    figures = drip_figures(drip)
    for server in dict.fromkeys(r["server"] for r in drip):
        short, long_ = figures.get((server, "short"), []), figures.get((server, "long"), [])
        if not short or not long_:
            continue
        out.append("| {} | {} | {} | {} | {} |".format(
            {"ours": "ours", "base": "ours before"}.get(server, server), len(short),
            spread(short, 2), spread(long_, 2),
            ratio(statistics.median(long_), statistics.median(short))))
    out.append("")


def headline_table(runs, idle, cg, drip, out):
    """One table of the main medians: ours (console to /dev/null) against the floor and nginx,
    and ours before beside them when it was measured."""
    def median_of(scenario, server, key):
        values = [r[key] for r in runs if r["scenario"] == scenario and r["server"] == server]
        return statistics.median(values) if values and all(v == v for v in values) else None

    servers = ["ours-a"] + [s for s in ("base", "floor", "nginx")
                            if any(r["server"] == s for r in runs)
                            or any(r["server"] == s for r in cg)]
    labels = {"ours-a": "ours", "base": "ours before", "floor": "floor", "nginx": "nginx"}
    # Ratios: ours and ours before, each to the floor and to nginx.
    pairs = [(a, b) for a in ("ours-a", "base") for b in ("floor", "nginx")
             if a in servers and b in servers]
    rows = []

    def add(name, values, digits):
        if values.get("ours-a") is None:
            return
        cells = [fmt_num(values[s], digits) if values.get(s) is not None else "—" for s in servers]
        cells += [ratio(values[a], values[b]) if values.get(a) is not None
                  and values.get(b) is not None else "—" for a, b in pairs]
        rows.append([name] + cells)

    for scenario in SCENARIOS:
        for key, unit, digits in (("rps", "req/s", 0), ("cpu", "CPU µs/req", 2)):
            add(scenario + " " + unit, {s: median_of(scenario, s, key) for s in servers}, digits)
    ir = {r["server"]: (int(r["ir_full"]) - int(r["ir_warm"])) / int(r["requests"]) for r in cg}
    add("Ir per request", {"ours-a": ir.get("ours"), "base": ir.get("base"),
                           "floor": ir.get("floor"), "nginx": ir.get("nginx")}, 0)
    figures = drip_figures(drip)
    for shape, name in (("short", "drip, short lines: CPU µs/byte"),
                        ("long", "drip, one long line: CPU µs/byte")):
        add(name, {"ours-a": statistics.median(figures[("ours", shape)])
                   if ("ours", shape) in figures else None,
                   "base": statistics.median(figures[("base", shape)])
                   if ("base", shape) in figures else None}, 2)
    idle_by = {(r["server"], r["conns"]): float(r["bytes_per_conn"]) for r in idle}
    for conns in sorted({c for _, c in idle_by}, key=int):
        add("idle bytes/connection at " + fmt_num(int(conns)),
            {"ours-a": idle_by.get(("ours", conns)), "nginx": idle_by.get(("nginx", conns))}, 0)
    if not rows:
        return
    header = ([labels[s] for s in servers] +
              ["{}/{}".format(labels[a], labels[b]) for a, b in pairs])
    out.append("## Summary (medians; ours = console to /dev/null)")
    out.append("")
    out.append("| measure | " + " | ".join(header) + " |")
    out.append("|---" * (len(header) + 1) + "|")
    out.extend("| " + " | ".join(row) + " |" for row in rows)
    out.append("")


def summary(path):
    runs, idle, cg, drip, meta = read_raw(path)
    out = ["# rank-sync-server beside the floor of the job and nginx", ""]
    for name, label in (("date", "Date"), ("nproc", "CPUs (nproc)"), ("cpu", "CPU model"),
                        ("kernel", "Kernel"), ("load", "Load average at start"),
                        ("commit", "Commit"), ("wrk", "wrk"), ("nginx", "nginx"),
                        ("valgrind", "valgrind"), ("settings", "Settings")):
        if name in meta:
            out.append("- {}: {}".format(label, meta[name]))
    out.append("")
    headline_table(runs, idle, cg, drip, out)
    warnings = throughput_tables(runs, out) if runs else []
    if drip:
        drip_table(drip, out)
    if idle:
        idle_table(idle, out)
    if cg:
        cg_table(cg, out)
    warnings_section(warnings, out)
    return "\n".join(out)


def warnings_section(warnings, out):
    if warnings:
        out.append("## Warnings")
        out.append("")
        out.extend("- " + w for w in warnings)
        out.append("")


def emit(text, path):
    """Prints the summary and writes it to path, when one is given."""
    print(text)
    if path:
        with open(path, "w") as out:
            out.write(text + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw")
    parser.add_argument("--out")
    parser.add_argument("--line")
    args = parser.parse_args()
    if args.line:
        fields = parse_fields(args.line.split()[1:])
        f = run_figures(fields)
        if f["batch"] == f["batch"]:
            latency = "mean batch {} µs".format(fmt_num(f["batch"]))
        else:
            latency = "p50 {} µs, p99 {} µs".format(fmt_num(f["p50"]), fmt_num(f["p99"]))
        print("{} req/s, {}, CPU {} µs/req{}".format(
            fmt_num(f["rps"]), latency, fmt_num(f["cpu"], 2),
            ", {} errors".format(f["errors"]) if f["errors"] else ""))
        return 0
    emit(summary(args.raw), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
