#!/usr/bin/env python3
"""report-scaling: turns the raw lines that scaling.sh collects into a markdown summary.

    report-scaling.py --raw RAW --out FILE   prints the summary and writes it to FILE

Raw lines, space-separated key=value fields after a kind, as report.py reads them:
    run round=1 cores=2 scenario=ka server=ours conns=100 depth=1 cpu_ticks=N clk_tck=100
        warmup_requests=N log_bytes=N requests=N duration_us=N bytes=N p50_us=N p99_us=N ...
    meta NAME free text

The table "Figures per server" is what plot-scaling.py reads; its first columns are the
scenario key, the core count, the server and the runs, then req/s as median [min–max].
"""
import argparse
import statistics
import sys

from report import emit, fmt_num, read_raw, spread, warnings_section

SCENARIOS = {
    "ka": "keep-alive, 50 connections per server core",
    "pipe16": "16 pipelined requests per write, 50 connections per server core",
    "close": "a new connection per request, 50 at once per server core",
}
SERVERS = ("ours", "before", "floor", "nginx")
# Each ratio is ours over this server, taken round by round on the runs that ran side by side.
PEERS = ("floor", "nginx", "before")


def read_runs(path):
    """The runs and meta lines of a raw file; each run also gets its log bytes per request."""
    runs, _, _, _, meta = read_raw(path)
    for run in runs:
        served = int(run["warmup_requests"]) + int(run["requests"])
        run["log_per_request"] = int(run["log_bytes"]) / served if served else 0.0
        run["cores"] = int(run["cores"])
    return runs, meta


class Groups:
    """The runs of each (scenario, cores, server), in round order."""

    def __init__(self, runs):
        self.by_key = {}
        for run in runs:
            self.by_key.setdefault((run["scenario"], run["cores"], run["server"]), []).append(run)
        self.scenarios = [s for s in SCENARIOS if any(k[0] == s for k in self.by_key)]
        self.cores = sorted({k[1] for k in self.by_key})
        self.servers = [s for s in SERVERS if any(k[2] == s for k in self.by_key)]

    def cells(self):
        """(scenario, cores) pairs that were measured."""
        return [(s, c) for s in self.scenarios for c in self.cores
                if any((s, c, server) in self.by_key for server in self.servers)]

    def median(self, scenario, cores, server, key):
        sel = self.by_key.get((scenario, cores, server), [])
        values = [r[key] for r in sel]
        if not values or any(v != v for v in values):
            return None
        return statistics.median(values)

    def paired_ratio(self, scenario, cores, peer, key):
        """Median [min–max] of ours/peer per round, over the rounds that ran both."""
        mine = {r["round"]: r[key] for r in self.by_key.get((scenario, cores, "ours"), [])}
        theirs = {r["round"]: r[key] for r in self.by_key.get((scenario, cores, peer), [])}
        ratios = [mine[n] / theirs[n] for n in mine if n in theirs and theirs[n]]
        if not ratios or any(v != v for v in ratios):
            return "—"
        if len(ratios) == 1:
            return "{:.2f}".format(ratios[0])
        return "{:.2f} [{:.2f}–{:.2f}]".format(statistics.median(ratios), min(ratios), max(ratios))


def table_head(header, out):
    out.append("| " + " | ".join(header) + " |")
    out.append("|---" * len(header) + "|")


def medians_table(groups, out, key, digits, title, note):
    peers = [p for p in PEERS if p in groups.servers and "ours" in groups.servers]
    out.append("## " + title)
    out.append("")
    out.append(note)
    out.append("")
    table_head(["scenario", "cores"] + groups.servers + ["ours/" + p for p in peers], out)
    for scenario, cores in groups.cells():
        cells = [scenario, str(cores)]
        for server in groups.servers:
            value = groups.median(scenario, cores, server, key)
            cells.append(fmt_num(value, digits) if value is not None else "—")
        cells += [groups.paired_ratio(scenario, cores, peer, key) for peer in peers]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")


def latency_table(groups, out):
    out.append("## Latency: wrk's 99th percentile, and its timeouts")
    out.append("")
    out.append("Median of the rounds, µs, with the timeouts of all rounds in parentheses. wrk's "
               "percentiles do not hold when 16 requests share a write (its coordinated-omission "
               "correction assumes one), so pipe16 shows the mean time per batch of 16 instead "
               "(connections / batches per second).")
    out.append("")
    table_head(["scenario", "cores"] + groups.servers, out)
    for scenario, cores in groups.cells():
        cells = [scenario, str(cores)]
        for server in groups.servers:
            sel = groups.by_key.get((scenario, cores, server), [])
            if not sel:
                cells.append("—")
                continue
            key = "batch" if scenario == "pipe16" else "p99"
            timeouts = sum(int(r["err_timeout"]) for r in sel)
            cells.append("{} ({})".format(fmt_num(groups.median(scenario, cores, server, key)),
                                          timeouts))
        out.append("| " + " | ".join(cells) + " |")
    out.append("")


def figures_table(groups, out):
    out.append("## Figures per server")
    out.append("")
    out.append("Median [min–max] over the rounds. Log bytes per request: the console or access "
               "log's size at the end of the run over the requests of warm-up and run, which "
               "shows that every server wrote its lines.")
    out.append("")
    table_head(["scenario", "cores", "server", "runs", "req/s", "CPU µs/req", "p99 µs",
                "timeouts", "errors", "log bytes/req"], out)
    warnings = []
    for scenario, cores in groups.cells():
        for server in groups.servers:
            sel = groups.by_key.get((scenario, cores, server), [])
            if not sel:
                continue
            get = lambda key: [r[key] for r in sel]
            errors = sum(get("errors"))
            out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                scenario, cores, server, len(sel), spread(get("rps")), spread(get("cpu"), 2),
                spread(get("p99")), sum(int(r["err_timeout"]) for r in sel), errors,
                spread(get("log_per_request"), 1)))
            if errors:
                warnings.append("{}, {} cores, {}: {} socket errors, timeouts or error statuses"
                                .format(scenario, cores, server, errors))
            if min(get("log_per_request")) < 1:
                warnings.append("{}, {} cores, {}: a run wrote no console or access log lines"
                                .format(scenario, cores, server))
    out.append("")
    return warnings


def summary(path):
    runs, meta = read_runs(path)
    out = ["# rank-sync-server on many cores beside the floor of the job and nginx", ""]
    if "note" in meta:
        out.append("> " + meta["note"])
        out.append("")
    for name, label in (("date", "Date"), ("commit", "Commit"), ("ours", "ours"),
                        ("before", "before"), ("nproc", "CPUs (nproc)"), ("cpu", "CPU model"),
                        ("kernel", "Kernel"), ("load", "Load average at start"), ("wrk", "wrk"),
                        ("nginx", "nginx"), ("settings", "Settings")):
        if name in meta:
            out.append("- {}: {}".format(label, meta[name]))
    out.append("")
    out.append("Scenarios: " + "; ".join("`{}` {}".format(k, v) for k, v in SCENARIOS.items())
               + ". Servers: ours (one event loop per CPU of its affinity); before (an earlier "
               "build, the same way); floor (bench/floor.cpp, one process per core sharing the "
               "listener); nginx (one worker per core, access log on).")
    out.append("")
    if not runs:
        out.append("No runs.")
        return "\n".join(out)
    groups = Groups(runs)
    medians_table(groups, out, "rps", 0, "Requests per second",
                  "Medians of the rounds; ours/X is the median [min–max] of the ratio taken "
                  "round by round, above 1 is faster than X.")
    medians_table(groups, out, "cpu", 2, "Server CPU µs per request",
                  "User and system time of all the server's threads and processes during the "
                  "run over the requests completed; medians of the rounds, ratios round by "
                  "round, above 1 costs more than X.")
    latency_table(groups, out)
    warnings_section(figures_table(groups, out), out)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    emit(summary(args.raw), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
