#!/usr/bin/env python3
"""Summarises bench/e2e results: medians per configuration, ratios, targets.

usage: report.py RESULTS.tsv CONFIGS RUNS SIZE_MIB WRK_SECONDS ERRORS
RESULTS.tsv holds one "config<TAB>metric<TAB>value" line per measurement.
"""
import statistics
import sys
from collections import defaultdict

path, configs, runs, size_mib, wrk_secs, errors = sys.argv[1:7]
order = configs.split(",")
vals = defaultdict(list)
with open(path) as f:
    for line in f:
        c, m, v = line.rstrip("\n").split("\t")
        vals[(c, m)].append(float(v))


def med(c, m):
    v = vals.get((c, m))
    return statistics.median(v) if v else None


def fmt(x, d=1):
    return "-" if x is None else f"{x:.{d}f}"


labels = {
    "direct": "(a) direct",
    "ssh": "(b) ssh -R default cipher",
    "ssh-gcm": "(b') ssh -R aes128-gcm",
    "socat": "(c) socat 256 KiB",
    "ws": "(d) vorn-tunnel ws://",
    "wss": "(e) vorn-tunnel wss://",
    "ws-alt": "(d) ws:// other build",
    "wss-alt": "(e) wss:// other build",
}
out = []
p = out.append
p(f"Median of {runs} run(s); bulk {size_mib} MiB; wrk {wrk_secs} s per point; "
  f"failed workloads: {errors}.\n")
p("| config | down MB/s | up MB/s | client CPU s/GiB down | up | server CPU s/GiB down | up "
  "| client peak RSS MiB | server peak RSS MiB |")
p("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for c in order:
    p(f"| {labels.get(c, c)} | {fmt(med(c, 'down_MBps'))} | {fmt(med(c, 'up_MBps'))} "
      f"| {fmt(med(c, 'down_client_cpu'), 2)} | {fmt(med(c, 'up_client_cpu'), 2)} "
      f"| {fmt(med(c, 'down_server_cpu'), 2)} | {fmt(med(c, 'up_server_cpu'), 2)} "
      f"| {fmt(med(c, 'client_hwm_MiB'))} | {fmt(med(c, 'server_hwm_MiB'))} |")
p("")
p("| config | c1 req/s | c1 p50 ms | c1 p99 ms | c16 req/s | c16 p50 | c16 p99 "
  "| c64 req/s | c64 p50 | c64 p99 |")
p("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for c in order:
    cells = []
    for n in (1, 16, 64):
        cells += [fmt(med(c, f"c{n}_rps"), 0), fmt(med(c, f"c{n}_p50"), 3), fmt(med(c, f"c{n}_p99"), 3)]
    p(f"| {labels.get(c, c)} | " + " | ".join(cells) + " |")

metrics = [("down_MBps", "down"), ("up_MBps", "up"), ("c1_rps", "c1 req/s"), ("c16_rps", "c16 req/s"),
           ("c64_rps", "c64 req/s"), ("c1_p99", "c1 p99"), ("c16_p99", "c16 p99"), ("c64_p99", "c64 p99")]
ours = [c for c in ("ws", "wss", "ws-alt", "wss-alt") if c in order]
bases = [c for c in ("direct", "ssh", "ssh-gcm") if c in order]
if ours and bases:
    p("")
    p("Ratios (ours / baseline; for p99 lower is better):\n")
    p("| ratio | " + " | ".join(n for _, n in metrics) + " |")
    p("|---|" + "---:|" * len(metrics))
    for o in ours:
        for b in bases:
            cells = []
            for m, _ in metrics:
                x, y = med(o, m), med(b, m)
                cells.append("-" if x is None or not y else f"{x / y:.2f}")
            p(f"| {o} / {b} | " + " | ".join(cells) + " |")


def check(name, ok):
    if ok is None:
        p(f"- {name}: not measured")
    else:
        p(f"- {name}: {'met' if ok else 'MISSED'}")


def ge(a, b, k=1.0):
    return None if a is None or b is None else a >= k * b


def le(a, b):
    return None if a is None or b is None else a <= b


p("")
p("Targets:\n")
for d in ("down", "up"):
    check(f"ws {d} >= 2x ssh -R default cipher", ge(med("ws", f"{d}_MBps"), med("ssh", f"{d}_MBps"), 2))
    check(f"wss {d} >= 1x ssh -R aes128-gcm", ge(med("wss", f"{d}_MBps"), med("ssh-gcm", f"{d}_MBps")))
for n in (1, 16, 64):
    rps = ge(med("ws", f"c{n}_rps"), med("ssh", f"c{n}_rps"))
    p99 = le(med("ws", f"c{n}_p99"), med("ssh", f"c{n}_p99"))
    check(f"ws c{n} req/s >= ssh -R", rps)
    check(f"ws c{n} p99 <= ssh -R", p99)
check("ws client peak RSS <= ssh client", le(med("ws", "client_hwm_MiB"), med("ssh", "client_hwm_MiB")))
check("wss client peak RSS <= ssh client", le(med("wss", "client_hwm_MiB"), med("ssh", "client_hwm_MiB")))
print("\n".join(out))
