#!/usr/bin/env python3
"""plot-scaling: draws requests per second against server cores, one panel per scenario and one
line per server, from the table "Figures per server" of a summary that scaling.sh wrote, with
gnuplot to a PNG.

    plot-scaling.py SUMMARY.md OUT.png
"""
import re
import subprocess
import sys
import textwrap

TITLES = {
    "ka": "keep-alive",
    "pipe16": "16 pipelined per write",
    "close": "new connection per request",
}
# Line style per server: colour, dash type, point type.
STYLES = {
    "ours": ("#c0392b", 1, 7),
    "before": ("#e67e22", 2, 6),
    "floor": ("#7f8c8d", 1, 5),
    "nginx": ("#2471a3", 1, 9),
}


def read_figures(path):
    """{scenario: {server: [(cores, req/s median)]}}, the note and the date and commit lines."""
    figures, note, stamp = {}, "", []
    in_table = False
    with open(path) as summary:
        for line in summary:
            line = line.rstrip("\n")
            if line.startswith("> ") and not note:
                note = line[2:]
            elif line.startswith("- Date: ") or line.startswith("- Commit: "):
                stamp.append(line[2:])
            elif line.startswith("## "):
                in_table = line == "## Figures per server"
            elif in_table and line.startswith("| ") and not line.startswith("| scenario"):
                cells = [c.strip() for c in line.strip("|").split("|")]
                scenario, cores, server, rps = cells[0], int(cells[1]), cells[2], cells[4]
                median = float(re.match(r"[\d,.]+", rps).group(0).replace(",", ""))
                figures.setdefault(scenario, {}).setdefault(server, []).append((cores, median))
    return figures, note, stamp


def enhancedText(text):
    """'text' as gnuplot's enhanced mode prints it as it stands: its own marks (_ ^ @ & ~ { })
    escaped, double quotes made single, as the string is in double quotes."""
    return re.sub(r"([_^@&~{}])", r"\\\\\1", text.replace('"', "'"))


def gnuplot_script(figures, note, stamp, out):
    scenarios = [s for s in TITLES if s in figures]
    cores = sorted({c for by_server in figures.values() for points in by_server.values()
                    for c, _ in points})
    lines = []
    for scenario in scenarios:
        for server, points in figures[scenario].items():
            lines.append("${}_{} << EOD".format(scenario, server))
            lines += ["{} {}".format(c, rps / 1000) for c, rps in sorted(points)]
            lines.append("EOD")
    title = "Requests per second against server cores"
    # The note, wrapped to the width of the picture, then the date and commit on a line of their own.
    subtitle = textwrap.wrap(note, 60 * len(scenarios)) + ["; ".join(stamp)]
    lines += [
        "set terminal pngcairo size {},{} font 'sans,12'".format(
            480 * len(scenarios) + 40, 580 + 20 * len(subtitle)),
        "set output '{}'".format(out),
        "set multiplot layout 1,{} title \"{}\"".format(len(scenarios), "\\n".join(
            [title] + ["{{/*0.8 {}}}".format(enhancedText(line)) for line in subtitle])),
        "set xlabel 'server cores'",
        "set ylabel 'thousand requests per second'",
        "set xtics ({})".format(", ".join(str(c) for c in cores)),
        "set xrange [{}:{}]".format(cores[0] - 0.3, cores[-1] + 0.3),
        "set yrange [0:*]",
        "set grid ytics",
        "set bmargin 6",
        # One key for all panels, in one row along the bottom.
        "set key at screen 0.5, screen 0.04 center center horizontal width 2",
    ]
    for scenario in scenarios:
        plots = []
        for server in STYLES:
            if server not in figures[scenario]:
                continue
            colour, dash, point = STYLES[server]
            plots.append("${}_{} with linespoints lw 2 pt {} ps 1.2 dt {} lc rgb '{}' "
                         "title '{}'".format(scenario, server, point, dash, colour, server))
        lines.append("set title '{}'".format(TITLES[scenario]))
        lines.append("plot " + ", ".join(plots))
        lines.append("unset key")
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    figures, note, stamp = read_figures(sys.argv[1])
    if not figures:
        print("plot-scaling: no figures in " + sys.argv[1], file=sys.stderr)
        return 1
    script = gnuplot_script(figures, note, stamp, sys.argv[2])
    return subprocess.run(["gnuplot"], input=script, text=True).returncode


if __name__ == "__main__":
    sys.exit(main())
