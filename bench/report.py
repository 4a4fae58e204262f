#!/usr/bin/env python3
"""Turns the raw figures bench/run collected (hyperfine JSON, wrk output, resident-memory peaks)
into bench/RESULTS.md: one row per comparison, the ratio and whether its goal is met. The text of
bench/analysis.md, when there is one, follows the table: what the profile says about the rows."""
import argparse
import json
import os
import re
import statistics
import sys
import time

# id: (what ours is, what theirs is, goal text, test of the ratio, or None while no goal is set)
COMPARISONS = {
    "B1": ("`curl` of a page writing 1M SQLite rows", "`sqlite3 -json DB \"SELECT ...\"`",
           "ours / theirs <= 0.4", lambda r: r <= 0.4),
    "B2": ("the 1M rows through the component into a discarding Response, in-process",
           "a C++ loop stepping the query and reading every column",
           "ours / theirs <= 1.5", lambda r: r <= 1.5),
    "B3": ("`curl` of the 1M-row page from PostgreSQL",
           "`psql -Atc \"SELECT query_to_xml('SELECT ...', true, false, '')\"`",
           "ours / theirs <= 0.1", lambda r: r <= 0.1),
    "B3c": ("`curl` of the 1M-row page from PostgreSQL",
            "`psql -Atc \"COPY (SELECT ...) TO STDOUT\"`",
            "ours / theirs <= 1.0", lambda r: r <= 1.0),
    "B4": ("peak RSS of the host after serving 10,000,000 rows", "after serving 10,000 rows",
           "difference <= 2 MiB", lambda d: d <= 2.0),
    "B5-c64": ("`wrk -t4 -c64 -dSECONDS`, ROUNDS on a 20-row SQLite page",
               "nginx serving the same bytes as a file", "ours / theirs >= 0.8", lambda r: r >= 0.8),
    "B5-c256": ("`wrk -t4 -c256 -dSECONDS`, ROUNDS on a 20-row SQLite page",
                "nginx serving the same bytes as a file", "ours / theirs >= 0.8",
                lambda r: r >= 0.8),
    "B5a": ("`wrk -t4 -c64 -d4s`, median of 5 rounds taking turns, on the 20-row page behind a "
            "Basic-auth access rule", "the same page with no rule over it",
            "ours / theirs >= 0.90", lambda r: r >= 0.90),
    "B5c-c64": ("server CPU per request (all threads, /proc/PID/stat), `wrk -t2 -c64 -dSECONDS`, "
                "ROUNDS",
                "nginx's (master and workers) measured the same way",
                "ours / theirs <= 2.0", lambda r: r <= 2.0),
    "B5c-c16": ("server CPU per request, `wrk -t4 -c16 -dSECONDS`, ROUNDS", "nginx's, the same way",
                "ours / theirs <= 2.0", lambda r: r <= 2.0),
    "B5c-c1": ("server CPU per request, `wrk -t1 -c1 -dSECONDS`, ROUNDS", "nginx's, the same way",
               "ours / theirs <= 2.0", lambda r: r <= 2.0),
    "B5l-p50": ("`wrk -t1 -c1 -dSECONDS --latency` p50 on the 20-row page, ROUNDS",
                "nginx's p50 on the same bytes",
                "ours / theirs <= 1.5", lambda r: r <= 1.5),
    "B5l-p99": ("`wrk -t1 -c1 -dSECONDS --latency` p99 on the 20-row page, ROUNDS",
                "nginx's p99 on the same bytes",
                "ours / theirs <= 2.0", lambda r: r <= 2.0),
    "B8": ("`wrk -t4 -c64 -dSECONDS` over TLS (keep-alive), ROUNDS on the 20-row SQLite page",
           "nginx serving the same bytes as a file over TLS, same certificate",
           "ours / theirs >= 0.30", lambda r: r >= 0.30),
    "B6": ("a `resultpage` page at offset 900,000 of 1M rows, page size 100",
           "`sqlite3 DB \"SELECT ... LIMIT 100 OFFSET 900000\"`",
           "ours / theirs <= 1.2", lambda r: r <= 1.2),
    "B7-gzip": ("`curl --compressed` of the 1M-row page with `Accept-Encoding: gzip`",
                "`sqlite3 -json DB \"SELECT ...\" \\| gzip -1`",
                "ours / theirs <= 1.0", lambda r: r <= 1.0),
    "B7-zstd": ("`curl --compressed` of the 1M-row page with `Accept-Encoding: zstd`",
                "`sqlite3 -json DB \"SELECT ...\" \\| zstd -1`",
                "ours / theirs <= 1.0", lambda r: r <= 1.0),
    "B7-memory": ("peak RSS of the host after serving 10,000,000 rows in zstd",
                  "after serving 10,000 rows in zstd", "difference <= 8 MiB", lambda d: d <= 8.0),
    "B10": ("`curl` of the 1M-row page from MariaDB (`mariadb://`)",
            "`mariadb --batch --quick -e \"SELECT ...\"`", "ours / theirs <= 1.0",
            lambda r: r <= 1.0),
    "B10-memory": ("peak RSS of the host after serving 10,000,000 rows from MariaDB (`mariadb://`)",
                   "after serving 10,000 rows", "difference <= 2 MiB", lambda d: d <= 2.0),
    "B10-paged": ("peak RSS of the host after 8 pages at once of 1000 rows from the middle of the "
                  "1M-row MariaDB query", "after serving 10,000 rows", "difference <= 2 MiB",
                  lambda d: d <= 2.0),
    "B9": ("`aspservice fetch --format csv` of the 1M-row page, from the host",
           "`sqlite3 -csv DB \"SELECT ...\"`", "ours / theirs <= 1.5", lambda r: r <= 1.5),
    "I1": ("instructions per 20-row request, `aspservice serve` (callgrind, 550 requests less 50, "
           "bench/instructions)",
           "`bench/floor serve`: the same bytes from the same cached statement behind Beast",
           "ours / theirs <= 1.4", lambda r: r <= 1.4),
    "B11": ("`curl` of the 1M-row page as JSON, converted by the host (`_aspservice.format=json`)",
            "`sqlite3 -json DB \"SELECT ...\"`", "ours / theirs <= 0.6", lambda r: r <= 0.6),
    "B11-memory": ("peak RSS of the host after converting the 1M-row page to NDJSON",
                   "after converting 10,000 rows", "difference <= 2 MiB", lambda d: d <= 2.0),
    "B12": ("`curl` of the 1M-row page as CSV, converted by the host (`_aspservice.format=csv`)",
            "`sqlite3 -csv DB \"SELECT ...\"`", "ours / theirs <= 0.6", lambda r: r <= 0.6),
    "B12-memory": ("peak RSS of the host after converting the 1M-row page to CSV",
                   "after converting 10,000 rows", "difference <= 2 MiB", lambda d: d <= 2.0),
}


def hyperfine(path):
    with open(path) as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    return results["ours"], results["theirs"]


def seconds(r):
    med = r.get("median", statistics.median(r["times"]))
    return f"{med:.3f} s ({r['min']:.3f}-{r['max']:.3f})"


def non_2xx(path):
    """The answers wrk counted as errors (its "Non-2xx or 3xx responses") in the file, every
    round of it: a row measured over failing pages measures the failure, not the page."""
    return sum(int(n) for n in re.findall(r"Non-2xx or 3xx responses: (\d+)",
                                          "".join(wrk_rounds(path))))


def wrk_rounds(path):
    """The rounds of a wrk file, one text each (a file of one round is one round)."""
    with open(path) as f:
        text = f.read()
    return [r for r in re.split(r"(?m)^(?=Running )", text) if r.strip()]


def spread(values, form):
    """The median of `values` in `form`, with the range when there are several."""
    med = statistics.median(values)
    if len(values) == 1:
        return med, form.format(med)
    return med, f"{form.format(med)} ({form.format(min(values))}-{form.format(max(values))})"


def wrk_rate(path):
    """The median round's requests a second, its text with the range, and a note of failures."""
    text = "".join(wrk_rounds(path))
    rates = [float(r) for r in re.findall(r"Requests/sec:\s+([\d.]+)", text)]
    rate, shown = spread(rates, "{:,.0f}")
    errors = non_2xx(path)
    sockets = re.findall(r"Socket errors: (.*)", text)
    note = []
    if errors:
        note.append(f"{errors} non-2xx")
    if sockets:
        note.append("socket errors: " + "; ".join(sockets))
    return rate, shown, "; ".join(note)


UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0}


def wrk_cpu(path):
    """Microseconds of the server's processor time per request wrk made (the median round, and
    its text with the range), and the requests of all rounds."""
    per_request = []
    total = 0
    for text in wrk_rounds(path):
        requests = int(re.search(r"(\d+) requests in", text).group(1))
        ticks, per_second = re.search(r"server_ticks (\d+) (\d+)", text).groups()
        per_request.append(int(ticks) / int(per_second) / requests * 1e6)
        total += requests
    value, shown = spread(per_request, "{:.1f}")
    return value, shown, total


def wrk_latency(path, percentile):
    """wrk's --latency figure for the percentile in microseconds: the median round's, and its
    text with the range."""
    values = []
    for text in wrk_rounds(path):
        value, unit = re.search(rf"^\s+{percentile}%\s+([\d.]+)(us|ms|s)\b", text, re.M).groups()
        values.append(float(value) * UNITS[unit] * 1e6)
    return spread(values, "{:.0f}")


def read_number(path):
    with open(path) as f:
        return float(f.read().split()[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("raw")
    parser.add_argument("results")
    parser.add_argument("--commit", required=True)
    parser.add_argument("--cores", required=True)
    parser.add_argument("--runs", required=True)
    parser.add_argument("--seconds", required=True)
    parser.add_argument("--wrk-seconds", default="10")
    parser.add_argument("--hog", type=int, default=0)
    args = parser.parse_args()
    raw = args.raw
    rounds = f"median of {args.runs} rounds taking turns (range)"

    rows = []
    failing = []  # rows with non-2xx answers in a wrk file
    missed = []  # rows measured against a goal they did not meet
    for cid, (ours_text, theirs_text, goal, test) in COMPARISONS.items():
        ours = theirs = ratio = "not measured"
        met = "not measured"
        wrk_files = []
        try:
            if cid in ("B1", "B2", "B3", "B3c", "B6", "B7-gzip", "B7-zstd", "B9", "B10", "B11",
                       "B12"):
                o, t = hyperfine(os.path.join(raw, f"{cid}.json"))
                value = o["median"] / t["median"]
                ours, theirs, ratio = seconds(o), seconds(t), f"{value:.2f}"
            elif cid in ("B4", "B7-memory", "B10-memory", "B10-paged", "B11-memory",
                         "B12-memory"):
                small = read_number(os.path.join(raw, f"{cid}.10k")) / 1024
                large = read_number(os.path.join(raw, f"{cid}.10m")) / 1024
                took = read_number(os.path.join(raw, f"{cid}.seconds"))
                size = read_number(os.path.join(raw, f"{cid}.bytes")) / 2**20
                value = large - small
                ours = f"{large:.1f} MiB ({size:.0f} MiB sent in {took:.1f} s)"
                theirs = f"{small:.1f} MiB"
                ratio = f"+{value:.1f} MiB"
            elif cid.startswith("B5c-"):
                load = cid[len("B5c-"):]
                wrk_files = [os.path.join(raw, f"B5c-{load}.{side}.txt") for side in ("ours", "theirs")]
                o, oshown, orequests = wrk_cpu(wrk_files[0])
                t, tshown, trequests = wrk_cpu(wrk_files[1])
                value = o / t
                ours = f"{oshown} µs ({orequests:,} requests)"
                theirs = f"{tshown} µs ({trequests:,} requests)"
                ratio = f"{value:.2f}"
            elif cid.startswith("B5l-"):
                percentile = cid[len("B5l-p"):]
                wrk_files = [os.path.join(raw, f"B5c-c1.{side}.txt") for side in ("ours", "theirs")]
                o, oshown = wrk_latency(wrk_files[0], percentile)
                t, tshown = wrk_latency(wrk_files[1], percentile)
                value = o / t
                ours, theirs, ratio = f"{oshown} µs", f"{tshown} µs", f"{value:.2f}"
            elif cid == "I1":
                with open(os.path.join(raw, "I1.txt")) as f:
                    text = f.read()
                o = int(re.search(r"served host \(.*?\)\s+(\d+)", text).group(1))
                t = int(re.search(r"served floor \(.*?\)\s+(\d+)", text).group(1))
                value = o / t
                ours, theirs, ratio = f"{o:,}", f"{t:,}", f"{value:.2f}"
            else:
                wrk_files = [os.path.join(raw, f"{cid}.{side}.txt") for side in ("ours", "theirs")]
                o, oshown, onote = wrk_rate(wrk_files[0])
                t, tshown, tnote = wrk_rate(wrk_files[1])
                value = o / t
                ours = f"{oshown} req/s" + (f" ({onote})" if onote else "")
                theirs = f"{tshown} req/s" + (f" ({tnote})" if tnote else "")
                ratio = f"{value:.2f}"
            if test is None:
                met = "no goal"
            else:
                met = "**met**" if test(value) else "**not met**"
                if not test(value):
                    missed.append(cid)
            errors = sum(non_2xx(f) for f in wrk_files)
            if errors:
                met = f"**not met**: {errors} non-2xx answers"
                failing.append(f"{cid}: {errors}")
        except FileNotFoundError:
            pass
        ours_text = ours_text.replace("SECONDS", f"{args.wrk_seconds}s").replace("ROUNDS", rounds)
        rows.append(f"| {cid} | {ours_text}: {ours} | {theirs_text}: {theirs} | {ratio} | {goal} | {met} |")

    lines = [
        "# Benchmark results",
        "",
        "Written by `bench/run`; every figure of one table comes from one run on one machine, side by "
        "side. Times are hyperfine medians over the runs, with the fastest and slowest run in "
        "brackets; the two commands of a row take turns, one run each. Request rates are wrk's, in "
        "rounds taking turns the same way.",
        "",
        *([f"- every row beside a CPU hog: `stress-ng --cpu {args.hog}`, the same for both sides", ""]
          if args.hog else []),
        f"- commit: {args.commit}",
        f"- machine: {args.cores} cores ({os.uname().machine}), {time.strftime('%Y-%m-%d %H:%M %Z')}",
        f"- hyperfine runs per command: {args.runs}, taking turns (after one warm-up of each); whole run: {args.seconds} s",
        "",
        "| id | ours | against | ratio | goal | |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
    ]
    analysis = os.path.join(os.path.dirname(os.path.abspath(__file__)), "analysis.md")
    if os.path.exists(analysis) and not args.hog:
        with open(analysis) as f:
            lines.append(f.read().rstrip("\n"))
        lines.append("")
    with open(args.results, "w") as f:
        f.write("\n".join(lines))
    if failing:
        print("non-2xx answers in wrk rows (" + ", ".join(failing) + "): see " + args.results,
              file=sys.stderr)
    if missed:
        print("goals not met (" + ", ".join(missed) + "): see " + args.results, file=sys.stderr)
    if failing or missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
