#!/usr/bin/env python3
"""Pairs each benchmark figure with its reference from one run of the bench
programs (their JSON results in one directory), and writes

  report.md   the table of figures, references, ratios and goals
  stages.dat  the per-record cost of each stage, for the chart
  ratios.json the same table as data

Every time is the median over the repetitions, in wall-clock nanoseconds.
Usage: bench_report.py [--chart PNG] RESULTS_DIR [LOAD_RUN_JSON...]
"""
import json
import os
import subprocess
import sys

GNUPLOT = """set terminal pngcairo size 1100,600 font "DejaVu Sans,10"
set output "%(png)s"
set title "Per-record cost of each stage (median wall-clock time, log scale)"
set ylabel "ns per record"
set logscale y
set grid ytics
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -35 left nomirror
set yrange [10:*]
set key off
plot "%(dat)s" using 1:3:xtic(2) with boxes lc rgb "#4a7ab0", \\
     "" using 1:3:(sprintf("%%.0f", $3)) with labels offset 0,0.8 font ",8"
"""


def draw_chart(dat, png):
    """The chart of stages.dat, drawn by gnuplot (Debian: gnuplot-nox)."""
    subprocess.run(["gnuplot"], input=GNUPLOT % {"png": png, "dat": dat}, text=True, check=True)


def load_results(directory):
    """run_name -> median entry (or the single run without repetitions), and
    run_name -> coefficient-of-variation entry (with repetitions)."""
    results, spreads = {}, {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith("_bench.json"):
            continue
        try:
            with open(os.path.join(directory, name)) as f:
                data = json.load(f)
        except ValueError as e:  # a program that was stopped half-way
            print("bench_report: %s left out: %s" % (name, e), file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            run = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    results[run] = b
                elif b.get("aggregate_name") == "cv":
                    spreads[run] = b
            elif run not in results or results[run].get("run_type") != "aggregate":
                results.setdefault(run, b)
    return results, spreads


def ns(entry):
    unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
    return entry["real_time"] * unit


# (group, figure label, figure benchmark, reference label, reference benchmark,
#  how the ratio reads, goal test, goal text)
ROWS = [
    ("Web", "ProcessWebRecord, 600-byte record", "BM_WebProcessRecord",
     "Json::Reader parse of the same bytes", "BM_WebBareParse",
     "figure / reference", lambda r: r <= 1.5, "<= 1.5"),
    ("Login", "ProcessLoginRecord, system login", "BM_LoginProcess_Login",
     "Json::Reader parse", "BM_LoginBareParse_Login",
     "figure / reference", lambda r: r <= 1.5, "<= 1.5"),
    ("Login", "ProcessLoginRecord, brute force blocked over RPC",
     "BM_LoginProcess_BruteForceBlock/real_time",
     "Json::Reader parse", "BM_LoginBareParse_BruteForceBlock",
     "figure / reference", None, ""),
    ("Collection", "CheckHighRisk, 10 parameters", "BM_CheckHighRisk",
     "bare libinjection_sqli on the normalised values", "BM_BareLibinjection",
     "figure / reference", lambda r: r <= 3, "<= 3"),
    ("Collection", "ProcessRecord, 10 parameters", "BM_CollectionProcessRecord",
     "ModSecurity 3.0.9, one @detectSQLi rule", "BM_ModSecurityInspect",
     "reference / figure (throughput)", lambda r: r >= 3, ">= 3"),
    ("Collection", "ProcessRecord, harmless, URL seen before", "BM_CollectionProcess_SeenUrl",
     "ModSecurity, the same requests", "BM_ModSecurity_SeenUrl",
     "reference / figure (throughput)", lambda r: r >= 3, ">= 3"),
    ("Collection", "ProcessRecord, harmless, new URL", "BM_CollectionProcess_NewUrl",
     "ModSecurity, the same requests", "BM_ModSecurity_NewUrl",
     "reference / figure (throughput)", lambda r: r >= 3, ">= 3"),
    ("Collection", "ProcessRecord, one injection", "BM_CollectionProcess_Injection",
     "ModSecurity, the same requests", "BM_ModSecurity_Injection",
     "reference / figure (throughput)", lambda r: r >= 3, ">= 3"),
    ("Queue", "take, 1 KiB record", "BM_Take1KiB",
     "memcpy of 1 KiB", "BM_Memcpy1KiB",
     "figure / reference", None, ""),
    ("Queue", "the receiver's take_batch (16 records a lock hold), per 600-byte web record",
     "BM_WebTakeBatch/16",
     "ProcessWebRecord of that record", "BM_WebProcessRecord",
     "figure / reference (share)", lambda r: r < 0.10, "< 0.10"),
    ("Queue", "count + take, one lock hold per 600-byte web record", "BM_WebCountTake",
     "ProcessWebRecord of that record", "BM_WebProcessRecord",
     "figure / reference (share)", None, ""),
    ("Queue", "count + take, 600-byte web record", "BM_WebCountTake",
     "lock + unlock of the queue's lock file (2 fcntl)", "BM_QueueLockPair",
     "figure / reference", None, ""),
    ("Web feed", "audit document -> web record (SQL injection, 1.5 KB)", "BM_FeedAuditDocument",
     "ProcessWebRecord of the record it makes", "BM_HostWebRecord",
     "reference / figure (throughput)", lambda r: r >= 5, ">= 5"),
    ("Web feed", "the same with the append to the queue", "BM_FeedAuditDocumentToQueue",
     "ProcessWebRecord of the record it makes", "BM_HostWebRecord",
     "reference / figure (throughput)", lambda r: r >= 5, ">= 5"),
    ("Web feed", "JSON access line -> collection record", "BM_FeedAccessLine",
     "collection ProcessRecord of that record", "BM_HostCollectionRecord",
     "reference / figure (throughput)", lambda r: r >= 5, ">= 5"),
    ("Web feed", "combined access line -> collection record", "BM_FeedCombinedLine",
     "collection ProcessRecord of the JSON line's record", "BM_HostCollectionRecord",
     "reference / figure (throughput)", lambda r: r >= 5, ">= 5"),
    ("IP location", "LookupIpLocation miss (falls through to hxarea2)",
     "BM_LookupMiss_SecondaryGap",
     "LookupIpLocation hit", "BM_LookupHit",
     "figure / reference", lambda r: r <= 2, "<= 2"),
    ("IP location", "LookupIpLocation miss (hxip only)", "BM_LookupMiss_PrimaryOnly",
     "LookupIpLocation hit", "BM_LookupHit",
     "figure / reference", lambda r: r <= 2, "<= 2"),
    ("IP location", "LookupIpLocation hit", "BM_LookupHit",
     "bare range search of the same table", "BM_RangeSearchHit_EarlyEnd",
     "figure / reference", None, ""),
    ("Baseline", "keys + TrackNewKeys + UpdateStudyState, new URL", "BM_BaselineNewUrl",
     "the same, URL seen before (caches)", "BM_BaselineSeenUrl",
     "figure / reference", None, ""),
    ("Baseline", "keys + TrackNewKeys + UpdateStudyState, URL seen before",
     "BM_BaselineSeenUrl",
     "BuildBaselineKeys alone (12 + 6 per parameter MD5 keys)", "BM_BuildBaselineKeys",
     "figure / reference", None, ""),
]

# The chart: per-record cost of each stage.
STAGES = [
    ("queue take_batch", "BM_WebTakeBatch/16"),
    ("web JSON parse", "BM_WebBareParse"),
    ("ProcessWebRecord", "BM_WebProcessRecord"),
    ("IP lookup hit", "BM_LookupHit"),
    ("IP lookup miss", "BM_LookupMiss_SecondaryGap"),
    ("login record", "BM_LoginProcess_Login"),
    ("brute-force block", "BM_LoginProcess_BruteForceBlock/real_time"),
    ("libinjection x10", "BM_BareLibinjection"),
    ("CheckHighRisk", "BM_CheckHighRisk"),
    ("ProcessRecord", "BM_CollectionProcessRecord"),
    ("ModSecurity", "BM_ModSecurityInspect"),
    ("baseline keys", "BM_BuildBaselineKeys"),
    ("baseline seen URL", "BM_BaselineSeenUrl"),
    ("baseline new URL", "BM_BaselineNewUrl"),
]


def fmt_ns(v):
    if v >= 1e6:
        return "%.2f ms" % (v / 1e6)
    if v >= 1e3:
        return "%.2f us" % (v / 1e3)
    return "%.0f ns" % v


def find(results, prefix):
    """The run whose name starts with `prefix`, or None."""
    return next((k for k in sorted(results) if k.startswith(prefix)), None)


def forwarding_lines(results, spreads):
    """The forwarding figures (bench/forwarding_bench.cc): what the module's
    receivers pay per record with forwarding off and on through agent-host,
    "within noise" meaning that the medians differ by no more than the runs'
    spread (the larger coefficient of variation of the two); the rows the
    forwarder ships during the flood against the host's recording rate."""
    off = find(results, "BM_ReceiversThroughHost/forwarding:0")
    on = find(results, "BM_ReceiversThroughHost/forwarding:1")
    lines, table = [], []
    if off is None or on is None:
        return ["", "| Forwarding | (BM_ReceiversThroughHost not run: it needs root) |"], table
    lines += ["", "| Forwarding through agent-host | Off | On | On / off | Spread (cv) | Goal | Met |",
              "|---|---|---|---|---|---|---|"]
    for queue in ("web", "login", "collection"):
        for kind, label in (("cpu", "receiver thread's CPU time per record"),
                            ("module", "module's time per record")):
            counter = "%s_%s_ns_per_record" % (queue, kind)
            a, b = results[off].get(counter), results[on].get(counter)
            if a is None or b is None:
                continue
            cv = max(spreads.get(off, {}).get(counter, 0), spreads.get(on, {}).get(counter, 0))
            ratio = b / a
            met = ("yes" if abs(ratio - 1) <= cv else "**no**") if cv > 0 else ""
            lines.append("| %s: %s | %s | %s | %.3f | %.0f%% | within noise | %s |" % (
                queue, label, fmt_ns(a), fmt_ns(b), ratio, 100 * cv, met))
            table.append({"area": "Forwarding", "figure": "%s %s" % (queue, label),
                          "off_ns": a, "on_ns": b, "ratio": ratio, "cv": cv,
                          "goal": "within noise", "met": met})
    f = results[on]
    lines += ["", "| Forwarding rate (forwarding on) | Figure | Goal | Met |", "|---|---|---|---|"]
    forwarded, recorded = f.get("forwarded_rows_per_s"), f.get("recorded_rows_per_s")
    if forwarded is not None and recorded:
        met = "yes" if forwarded >= recorded else "**no**"
        lines.append("| rows the host recorded per s during the flood | %.0f | | |" % recorded)
        lines.append("| rows forwarded per s during the flood | %.0f (%.2f of the recorded) | "
                     ">= the recorded | %s |" % (forwarded, forwarded / recorded, met))
        table.append({"area": "Forwarding", "figure": "forwarded / recorded rows per s",
                      "recorded": recorded, "forwarded": forwarded,
                      "ratio": forwarded / recorded, "goal": ">= 1", "met": met})
    if "lag_at_flood_end" in f:
        lines.append("| lag at the flood's end / its p99 | %.0f / %.0f rows | | |"
                     % (f["lag_at_flood_end"], f["lag_p99"]))
        lines.append("| the lag drained in | %.2f s | | |" % f.get("drain_s", 0))
    backlog = find(results, "BM_ForwardBacklog")
    if backlog is not None:
        lines.append("| a backlog forwarded (steady state, forwarder alone) | %.0f rows/s | | |"
                     % results[backlog]["items_per_second"])
    return lines, table


def main():
    args = sys.argv[1:]
    chart = None
    if args and args[0] == "--chart":
        chart, args = args[1], args[2:]
    sys.argv = [sys.argv[0]] + args
    directory = sys.argv[1]
    results, spreads = load_results(directory)
    table = []
    lines = ["| Area | Figure | Time | Reference | Time | Ratio | Goal | Met |",
             "|---|---|---|---|---|---|---|---|"]
    for group, flabel, fname, rlabel, rname, how, test, goal in ROWS:
        if fname not in results or rname not in results:
            lines.append("| %s | %s | (not run) | %s | | | %s | |" % (group, flabel, rlabel, goal))
            continue
        f, r = ns(results[fname]), ns(results[rname])
        ratio = r / f if how.startswith("reference") else f / r
        met = "" if test is None else ("yes" if test(ratio) else "**no**")
        lines.append("| %s | %s | %s | %s | %s | %.2f (%s) | %s | %s |" % (
            group, flabel, fmt_ns(f), rlabel, fmt_ns(r), ratio, how, goal, met))
        table.append({"area": group, "figure": flabel, "figure_ns": f, "reference": rlabel,
                      "reference_ns": r, "ratio": ratio, "ratio_is": how, "goal": goal,
                      "met": met})
    mem = next((v for k, v in results.items() if k.startswith("BM_BaselineCacheMemory")), None)
    if mem is not None:
        lines.append("| Baseline | cache memory per distinct URL, 100,000 URLs | %.0f bytes | | | | | |"
                     % mem["cache_bytes_per_url"])
        table.append({"area": "Baseline", "figure": "cache bytes per URL",
                      "value": mem["cache_bytes_per_url"]})
    flood = next((v for k, v in results.items() if k.startswith("BM_DistinctUrls/params:10/")), None)
    if flood is not None:
        per_url = flood["bytes_per_url"]
        lines.append("| Baseline | heap per distinct ten-parameter URL, 1,000,000 URLs (RSS at the "
                     "end %.0f MiB) | %.0f bytes | | | | <= 300 bytes | %s |"
                     % (flood["rss_MiB_at_end"], per_url, "yes" if per_url <= 300 else "**no**"))
        table.append({"area": "Baseline", "figure": "heap bytes per ten-parameter URL",
                      "value": per_url, "rss_MiB": flood["rss_MiB_at_end"], "goal": "<= 300",
                      "met": "yes" if per_url <= 300 else "**no**"})
    forwarding, forwarding_table = forwarding_lines(results, spreads)
    lines += forwarding
    table += forwarding_table
    loads = [p for p in sys.argv[2:] if os.path.exists(p)]
    if loads:
        lines.append("")
        lines.append("| Load run: queue | Writer | Records written | Rows expected | Rows recorded | Lost | Drained/s | Host CPU s per 1,000 | Receiver CPU s per 1,000 | Receiver records per CPU s | ModSecurity CPU per request / receiver CPU per record | Peak RSS |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for path in loads:
            with open(path) as f:
                load = json.load(f)
            for q in load["queues"]:
                per_cpu = q.get("receiver_records_per_cpu_second")
                ratio = q.get("modsecurity_over_receiver_cpu")
                lines.append("| %s | %s | %d | %d | %d | %s | %.0f | %.3f | %.3f | %s | %s | %.1f MiB |" % (
                    q["queue"], load.get("writer", ""), q["written"], q["rows_expected"],
                    q["rows_recorded"], "none" if q["nothing_lost"] else "**MISMATCH**",
                    q["records_per_second"], q["cpu_seconds_per_1000"],
                    q.get("receiver_cpu_seconds_per_1000",
                          q["busiest_thread_cpu_seconds_per_1000"]),
                    "%.0f" % per_cpu if per_cpu else "",
                    "%.2f (ModSecurity %.1f us)" % (ratio, q["modsecurity"]["cpu_us_per_request"])
                    if ratio else "",
                    q["peak_rss_kib"] / 1024.0))
                if q["queue"] == "web":
                    table.append({"area": "Load run", "figure": "web records drained per second (%s writer)"
                                  % load.get("writer", ""), "value": q["records_per_second"],
                                  "goal": ">= 50000", "met": q["records_per_second"] >= 50000})
                if q["queue"] == "web" and per_cpu:
                    table.append({"area": "Load run", "figure": "web records per receiver CPU second (%s writer)"
                                  % load.get("writer", ""), "value": per_cpu, "goal": ">= 50000",
                                  "met": per_cpu >= 50000})
                if ratio:
                    table.append({"area": "Load run", "figure": "%s: our throughput over ModSecurity's on one thread (%s writer)"
                                  % (q["queue"], load.get("writer", "")), "value": ratio,
                                  "goal": ">= 3", "met": ratio >= 3})
    with open(os.path.join(directory, "report.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(directory, "ratios.json"), "w") as f:
        json.dump(table, f, indent=1)
    with open(os.path.join(directory, "stages.dat"), "w") as f:
        for i, (label, name) in enumerate(STAGES):
            if name in results:
                f.write('%d "%s" %.1f\n' % (i, label, ns(results[name])))
    print("\n".join(lines))
    if chart is not None:
        draw_chart(os.path.join(directory, "stages.dat"), chart)
        print("chart: %s" % chart)


if __name__ == "__main__":
    main()
