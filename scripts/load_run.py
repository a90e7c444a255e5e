#!/usr/bin/env python3
"""Load run of agent-host (driven by scripts/load-run.sh).

Starts agent-host with its own HALVEX_WINDIR, HALVEX_APPPATH, working
directory and database, then, one queue after the other, has a queue-writer
process push the queue's records as fast as the module takes them (--wait: a
full queue makes the writer wait, never drop), and measures per queue:

  records/s drained   records / (writer start .. writer done and queue empty)
  CPU s per 1,000     the host process's user + system CPU over the phase,
                      that of its busiest thread, and that of the queue's
                      receiver thread (find_receivers)
  peak RSS            VmHWM of the host, reset (clear_refs 5) at phase start
  rows                what the host recorded against what the records must
                      give (nothing may be lost)

Two writers: "queue-writer" (the tool, --wait; the default) and "batch"
(BatchWriter below, a process of its own).

Three more collection phases push the request kinds of
bench/collection_ratio_bench.cc (a URL seen before, a new URL, an
injection; ten values that never repeat), KIND records each; after the
host has ended, ModSecurity (BM_ModSecurity_RecordsFile of that program)
inspects the very same records, and each such phase reports ModSecurity's
CPU per request over the receiver thread's CPU per record (our throughput
over ModSecurity's on one thread).

With LOAD_RUN_PERF set, each phase is profiled with perf (cpu-clock, call
graphs) into OUT_DIR/perf-<phase>.data; the receiver thread's id is in the
results (perf report --tid).

Usage: load_run.py BUILD_DIR OUT_DIR [WEB LOGIN COLLECTION [queue-writer|batch [KIND]]]
Writes OUT_DIR/load-run.json and prints a summary.
"""
import base64
import ctypes
import fcntl
import json
import mmap
import os
import signal
import sqlite3
import struct
import subprocess
import sys
import time

QUEUES = {"web": "WebLogMessageQueue_V2", "login": "LoginLogQueue",
          "collection": "CollectionSharedMemory"}
TICK = os.sysconf("SC_CLK_TCK")


def dotted(a):
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


# 500,000 ranges of 4096 addresses with a gap after each, as in the benchmarks.
STRIDE, WIDTH, RANGES = 8192, 4096, 500000


def hit(k):
    return dotted((k % RANGES) * STRIDE + 77)


def write_ip_table(path):
    with open(path, "w", encoding="utf-8") as f:
        for k in range(RANGES):
            first = k * STRIDE
            province = "省%d" % (k % 34)
            f.write("%s %s 中国 %s %s 电信\n" % (dotted(first), dotted(first + WIDTH - 1),
                                               province, province))


def gbk(text):
    return text.encode("gbk")


def web_records(n):
    """n distinct records of about 600 bytes (GBK url and rule)."""
    out = []
    for i in range(n):
        rec = ('{"localTimestamp":%d,"result":%d,"ip":"%s","http":{"host":"www.example.com:8080",'
               '"url":"/中文/news/%d.php","queryString":"id=%d%%27%%20union%%20select%%201,2,3--'
               'HIGH_RISK_OPERATION:0","referer":"http://www.example.com/news/list.php?page=2",'
               '"userAgent":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 '
               '(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36","method":"GET",'
               '"cookie":"PHPSESSID=abcdef0123456789; lang=zh-cn","x_forwarded":"%s","type":%d,'
               '"proxy_ip":"%s","webPagePhysicalPath":"D:\\\\wwwroot\\\\news\\\\%d.php",'
               '"regexMatch":"union select","ruleDesc":"防SQL注入","reserve1":""}}'
               % (1583985430 + i, i % 2, hit(i * 7), i, i, hit(i * 13), 1 + i % 15, hit(i * 13), i))
        out.append(gbk(rec))
    return out


def login_records(n, brute_every):
    """n distinct records; every brute_every-th a brute-force attack to block."""
    out = []
    for i in range(n):
        if i % brute_every == brute_every - 1:
            rec = ('{"eventId":1048581,"ip":"%s","localTimestamp":%d,"result":0,"port":3389,'
                   '"process":"svchost.exe","login":{"loginUser":"administrator"}}'
                   % (hit(i * 11), 1700000000 + i))
        else:
            rec = ('{"eventId":0,"ip":"%s","localTimestamp":%d,"login":{"loginUser":"user%d"},'
                   '"result":%d,"operationExtra":"密码错误","process":"winlogon.exe","port":3389}'
                   % (hit(i * 11), 1700000000 + i, i, 1 + i % 2))
        out.append(gbk(rec))
    return out


def collection_records(n, injection_every):
    """n records, each on a URL of its own (every harmless one is a new URL
    with new keys, so each record gives one URL sample; the worst case for the
    baseline store); every injection_every-th carries an SQL injection and
    gives one collection event instead."""
    out = []
    for i in range(n):
        inj = i % injection_every == 0
        query = ("page=2&sort=price&q=%E4%BD%A0%E5%A5%BD&path=%2Fshop%2Fitems%2Flist"
                 + ("&id=1%27%20union%20select%201,2,3--" if inj else "&id=%d" % i))
        rec = ('{"user":"IUSR","process":"w3wp.exe","ip":"203.0.113.9","peerip":"10.0.0.5",'
               '"hostname":"www.example.com","port":"80","method":"POST",'
               '"url":"/shop/item/%d.php","urlfilepath":"","xforwarded":"",'
               '"useragent":"Mozilla/5.0 (Windows NT 10.0; Win64; x64)",'
               '"referer":"http://www.example.com/shop/","query":"%s",'
               '"postdata":"token=dXNlcj1hZG1pbiZyb2xlPTE%%3D&name=张三&email=john.doe%%40example.com&qty=3",'
               '"cookie":"PHPSESSID=abcdef0123456789"}' % (i, query))
        out.append(gbk(rec))
    return out


def collection_request(kind, n):
    """One request of bench/collection_ratio_bench.cc's three kinds ("seen":
    harmless, one URL throughout; "new": harmless, a URL of its own;
    "injection": one SQL injection among the ten values), byte for byte as
    its Generate() makes it: ten parameters whose values all carry n, so that
    no value repeats in a run."""
    k = str(n)
    url = "/shop/search%s.php" % k if kind == "new" else "/shop/search.php"
    ident = k + "%27%20union%20select%201,2,3--" if kind == "injection" else k
    token = base64.b64encode(("user=admin" + k + "&role=1").encode()).decode()
    padded = token.replace("=", "%3D")
    query = ("page=" + k + "&sort=price" + k + "&q=%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C" + k
             + "&path=%2Fshop%2Fitems%2F" + k + "&id=" + ident)
    body = ("token=" + padded + "&name=\u5f20\u4e09" + k + "&email=john.doe" + k
            + "%40example.com&qty=" + k)
    cookie = "PHPSESSID=abcdef" + k
    rec = ('{"user":"IUSR","process":"w3wp.exe","ip":"203.0.113.9","peerip":"10.0.0.5",'
           '"hostname":"www.example.com","port":"80","method":"POST","url":"' + url + '",'
           '"urlfilepath":"","xforwarded":"","useragent":"Mozilla/5.0 (Windows NT 10.0; Win64; x64)",'
           '"referer":"http://www.example.com/shop/","query":"' + query + '","postdata":"' + body
           + '","cookie":"' + cookie + '"}')
    return rec.encode("utf-8")


def modsecurity_figure(bench_bin, records_file, repetitions=3):
    """ModSecurity (one @detectSQLi rule, as in collection_ratio_bench) over
    the same records, in this process's CPU: median CPU and wall time per
    request (us), and its rule matches per request."""
    out = records_file + ".modsecurity.json"
    subprocess.run([bench_bin, "--benchmark_filter=^BM_ModSecurity_RecordsFile$",
                    "--benchmark_repetitions=%d" % repetitions,
                    "--benchmark_report_aggregates_only=true",
                    "--benchmark_out=" + out, "--benchmark_out_format=json"],
                   check=True, env=dict(os.environ, COLLECTION_RECORDS=records_file),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        runs = json.load(f)["benchmarks"]
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    median = next(b for b in runs if b.get("aggregate_name") == "median")
    unit = scale[median.get("time_unit", "ns")]
    return {"cpu_us_per_request": median["cpu_time"] * unit,
            "wall_us_per_request": median["real_time"] * unit,
            "matches_per_request": median.get("matches_per_request", 0.0)}


def write_lines(path, records):
    with open(path, "wb") as f:
        for r in records:
            f.write(r + b"\n")


class BatchWriter:
    """A writer that follows the placement rules of transport/queue_writer.h
    (walk the waiting records, append after them, move them to the front
    when the end is reached, raise count, signal the event), but appends a
    batch of records under one lock and only while fewer than `low` records
    wait, so that the walk stays short and the lock is held briefly. It shows
    what the module drains when the writer is not the limit."""

    HEADER = 32

    def __init__(self, name, lock_path, low=2000, batch=2000):
        self.lock_fd = os.open(lock_path, os.O_RDWR | os.O_NOFOLLOW)
        self.shm_fd = os.open("/dev/shm/" + name, os.O_RDWR)
        self.mm = mmap.mmap(self.shm_fd, 0)
        self.words = (len(self.mm) - self.HEADER) // 4
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.sem_open.restype = ctypes.c_void_p
        libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        libc.sem_post.argtypes = [ctypes.c_void_p]
        libc.sem_getvalue.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        self.libc = libc
        self.sem = libc.sem_open(("/Global_" + name).encode(), 0)
        self.low, self.batch = low, batch

    def signal(self):
        if self.sem:
            value = ctypes.c_int(0)
            self.libc.sem_getvalue(self.sem, ctypes.byref(value))
            if value.value <= 0:
                self.libc.sem_post(self.sem)

    def write(self, records, repeat):
        total = len(records) * repeat
        written = 0
        mm, H = self.mm, self.HEADER
        while written < total:
            count = struct.unpack_from("<I", mm, 12)[0]
            if count >= self.low:
                self.signal()
                time.sleep(0.0005)
                continue
            fcntl.lockf(self.lock_fd, fcntl.LOCK_EX)
            try:
                count = struct.unpack_from("<I", mm, 12)[0]
                begin = struct.unpack_from("<I", mm, 20)[0] if count else 0
                if count == 0:
                    struct.pack_into("<I", mm, 20, 0)
                at = begin
                for _ in range(count):
                    at += (struct.unpack_from("<I", mm, H + at * 4)[0] + 4 + 3) // 4
                end = at
                n = 0
                while n < self.batch and written < total:
                    rec = records[written % len(records)]
                    need = (len(rec) + 4 + 3) // 4
                    if end + need > self.words:
                        if (end - begin) + need > self.words:
                            break  # full for now
                        mm[H:H + (end - begin) * 4] = mm[H + begin * 4:H + end * 4]
                        end -= begin
                        begin = 0
                        struct.pack_into("<I", mm, 20, 0)
                    pos = H + end * 4
                    struct.pack_into("<I", mm, pos, len(rec))
                    mm[pos + 4:pos + 4 + len(rec)] = rec
                    pad = need * 4 - 4 - len(rec)
                    if pad:
                        mm[pos + 4 + len(rec):pos + 4 + len(rec) + pad] = b"\0" * pad
                    end += need
                    count += 1
                    struct.pack_into("<I", mm, 12, count)
                    n += 1
                    written += 1
            finally:
                fcntl.lockf(self.lock_fd, fcntl.LOCK_UN)
            self.signal()
        return written


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpus(pid):
    cpus = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpus[tid] = (int(fields[11]) + int(fields[12])) / TICK
        except OSError:
            pass
    return cpus


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def queue_count(name):
    """The count word of the queue's header, read without its lock (only a
    progress probe; the module and the writer keep to the lock)."""
    try:
        with open("/dev/shm/" + name, "rb") as f:
            f.seek(12)
            return struct.unpack("<I", f.read(4))[0]
    except OSError:
        return None


def count_rows(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    try:
        q = lambda sql: con.execute(sql).fetchone()[0]
        rows = {t: q("SELECT count(*) FROM %s" % t)
                for t in ("web_events", "login_events", "cloud_events", "url_samples",
                          "ip_controls", "run_log")}
        return rows
    finally:
        con.close()


def settled_rows(db):
    """The row counts once the recorder has written what it holds (no change
    for 1.5 s)."""
    last, stable_since = None, time.monotonic()
    while True:
        rows = count_rows(db) if os.path.exists(db) else {}
        if rows != last:
            last, stable_since = rows, time.monotonic()
        elif time.monotonic() - stable_since >= 1.5:
            return rows
        time.sleep(0.1)


def find_receivers(results):
    """The receiver thread of each queue, by the CPU each thread spent in each
    phase. The host's threads have no names, and the busiest thread of a
    phase need not be its receiver (the recorder's SQLite writer can spend as
    much on a web phase's rows). A queue's receiver works in that queue's
    phases and not in the other queues'; the recorder works in all of them."""
    by_queue = {}
    for r in results:
        spent = by_queue.setdefault(r["queue"].split("-")[0], {})
        for tid, cpu in r["thread_cpu_seconds"].items():
            spent[tid] = spent.get(tid, 0.0) + cpu
    receivers = {}
    for queue, spent in by_queue.items():
        elsewhere = {}
        for other, cpus in by_queue.items():
            if other != queue:
                for tid, cpu in cpus.items():
                    elsewhere[tid] = elsewhere.get(tid, 0.0) + cpu
        # Of the threads that did a good part of the phase's work, the one
        # that did least elsewhere (with short phases of the other queues the
        # recorder too may have done little there).
        most = max(spent.values(), default=0.0)
        candidates = [(elsewhere.get(tid, 0.0) / cpu, -cpu, tid) for tid, cpu in spent.items()
                      if cpu > 0 and cpu >= 0.25 * most and elsewhere.get(tid, 0.0) <= 0.05 * cpu]
        receivers[queue] = min(candidates)[2] if candidates else None
    return receivers


def batch_writer_main(argv):
    name, lock_path, path, repeat = argv[0], argv[1], argv[2], int(argv[3])
    with open(path, "rb") as f:
        records = [line.rstrip(b"\n") for line in f if line.strip()]
    writer = BatchWriter(name, lock_path)
    return 0 if writer.write(records, repeat) == len(records) * repeat else 1


def main():
    if sys.argv[1] == "--batch-writer":
        return batch_writer_main(sys.argv[2:])
    build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    n_web = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    n_login = int(sys.argv[4]) if len(sys.argv) > 4 else 50000
    n_coll = int(sys.argv[5]) if len(sys.argv) > 5 else 50000
    mode = sys.argv[6] if len(sys.argv) > 6 else "queue-writer"
    n_kind = int(sys.argv[7]) if len(sys.argv) > 7 else 20000
    bench_bin = os.path.join(build, "collection_ratio_bench")
    host_bin = os.path.join(build, "agent-host")
    writer_bin = os.path.join(build, "tools/queue_writer/queue-writer")
    ipdb_bin = os.path.join(build, "tools/ipdb_build/ipdb-build")

    for d in ("windir/Temp", "install/runlog", "install/data/collection2", "install/config/other",
              "work/config/other", "records"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    env = dict(os.environ, HALVEX_WINDIR=os.path.join(out, "windir"),
               HALVEX_APPPATH=os.path.join(out, "install"))

    print("load-run: building the IP tables (500,000 ranges) and the records")
    write_ip_table(os.path.join(out, "records/ip-table.txt"))
    subprocess.run([ipdb_bin, "-o", os.path.join(out, "work/config/other"),
                    os.path.join(out, "records/ip-table.txt")], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    brute_every, injection_every = 10, 10
    # 1,000 distinct web and login records, repeated; fewer when fewer are
    # asked for (the count is then rounded down to a multiple of them).
    web_distinct, login_distinct = max(1, min(1000, n_web)), max(1, min(1000, n_login))
    n_web -= n_web % web_distinct
    n_login -= n_login % login_distinct
    brutes = (login_distinct // brute_every) * (n_login // login_distinct)
    phases = [
        ("web", web_records(web_distinct), n_web // web_distinct, n_web,
         {"web_events": n_web, "cloud_events": n_web}),
        ("login", login_records(login_distinct, brute_every), n_login // login_distinct, n_login,
         {"login_events": n_login, "cloud_events": n_login, "ip_controls": brutes}),
        ("collection", collection_records(n_coll, injection_every), 1, n_coll,
         {"url_samples": n_coll - n_coll // injection_every,
          "cloud_events": n_coll // injection_every}),
    ]
    # The three kinds of collection_ratio_bench, each with values of its own:
    # a URL sample for the seen URL's first request and for each new URL, a
    # collection event for each injection (on the seen URL).
    for i, kind in enumerate(("seen", "new", "injection")):
        records = [collection_request(kind, 1 + i * n_kind + j) for j in range(n_kind)]
        expected = {"seen": {"url_samples": 1, "cloud_events": 0},
                    "new": {"url_samples": n_kind, "cloud_events": 0},
                    "injection": {"url_samples": 0, "cloud_events": n_kind}}[kind]
        if n_kind > 0:
            phases.append(("collection-" + kind, records, 1, n_kind, expected))
    phases = [p for p in phases if p[3] > 0]
    for name, records, _, _, _ in phases:
        write_lines(os.path.join(out, "records/%s.jsonl" % name), records)

    for q in QUEUES.values():
        for p in ("/dev/shm/" + q, "/dev/shm/sem.Global_" + q):
            if os.path.exists(p):
                os.remove(p)
    db = os.path.join(out, "agent.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)

    host_log = open(os.path.join(out, "agent-host.log"), "wb")
    # LOAD_RUN_HOST_PREFIX: a command the host runs under (for example
    # "valgrind --tool=callgrind --separate-threads=yes"), for instruction
    # counts per thread that the machine's load does not move.
    prefix = os.environ.get("LOAD_RUN_HOST_PREFIX", "").split()
    host = subprocess.Popen(prefix + [host_bin, "--install-dir", os.path.join(out, "install"),
                             "--work-dir", os.path.join(out, "work"), "--db", db,
                             "--run-dir", os.path.join(out, "run"),
                             "--warning-mask", "0", "--block-timeout", "600"],
                            env=env, stdout=host_log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + (600 if prefix else 20)
        while any(queue_count(q) is None for q in QUEUES.values()):
            if host.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("load-run: agent-host did not open its queues (see agent-host.log)")
            time.sleep(0.05)
        time.sleep(0.5)  # the module's start settles

        results = []
        before = settled_rows(db)
        for name, records, repeat, total, expected in phases:
            reset_ok = reset_peak_rss(host.pid)
            cpu0, threads0 = proc_cpu(host.pid), thread_cpus(host.pid)
            t0 = time.monotonic()
            records_file = os.path.join(out, "records/%s.jsonl" % name)
            queue = name.split("-")[0]
            if mode == "batch":
                lock_dir = os.path.join(out, "windir/Temp" if queue == "login" else "install/runlog")
                command = [sys.executable, os.path.abspath(__file__), "--batch-writer", QUEUES[queue],
                           os.path.join(lock_dir, QUEUES[queue]), records_file, str(repeat)]
            else:
                command = [writer_bin, "--wait", "--repeat", str(repeat), queue, records_file]
            if "--tool=callgrind" in prefix:
                # Each phase's counts in dumps of their own (the counters are
                # zeroed at each dump).
                subprocess.run(["callgrind_control", "--dump=before-" + name, str(host.pid)],
                               check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            profiler = None
            if os.environ.get("LOAD_RUN_PERF"):
                # cpu-clock: a software event, which a virtual machine without
                # a PMU still has.
                profiler = subprocess.Popen(
                    ["perf", "record", "-e", "cpu-clock", "-F", "999", "--call-graph", "dwarf,32768",
                     "-p", str(host.pid),
                     "-o", os.path.join(out, "perf-%s.data" % name)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            writer = subprocess.Popen(command,
                                      env=env, stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(out, "writer-%s.log" % name), "wb"))
            peak_waiting = 0
            writer_cpu = None
            while True:
                c = queue_count(QUEUES[queue]) or 0
                peak_waiting = max(peak_waiting, c)
                if writer_cpu is None:
                    pid, status, usage = os.wait4(writer.pid, os.WNOHANG)
                    if pid != 0:
                        writer.returncode = os.waitstatus_to_exitcode(status)
                        writer_cpu = usage.ru_utime + usage.ru_stime
                if writer_cpu is not None and c == 0:
                    break
                if host.poll() is not None:
                    raise SystemExit("load-run: agent-host ended during the %s phase" % name)
                time.sleep(0.002)
            t1 = time.monotonic()
            cpu1, threads1 = proc_cpu(host.pid), thread_cpus(host.pid)
            if profiler is not None:
                profiler.send_signal(signal.SIGINT)
                profiler.wait()
            if "--tool=callgrind" in prefix:
                subprocess.run(["callgrind_control", "--dump=" + name, str(host.pid)],
                               check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            spent = {t: threads1[t] - threads0.get(t, 0.0) for t in threads1}
            busiest = max(((c, t) for t, c in spent.items()), default=(0, ""))
            seconds = t1 - t0
            results.append({
                "queue": name, "written": total, "writer_exit": writer.returncode,
                "seconds": seconds, "records_per_second": total / seconds,
                "cpu_seconds": cpu1 - cpu0,
                "cpu_seconds_per_1000": (cpu1 - cpu0) * 1000.0 / total,
                "busiest_thread_cpu_seconds_per_1000": busiest[0] * 1000.0 / total,
                "busiest_thread_tid": busiest[1],
                "thread_cpu_seconds": {t: round(c, 3) for t, c in spent.items() if c > 0},
                "peak_rss_kib": peak_rss_kib(host.pid), "peak_rss_reset": reset_ok,
                "peak_waiting_records": peak_waiting, "writer_cpu_seconds": writer_cpu,
                "expected": expected})
            # The rows this phase gave, once the recorder has written them.
            now = settled_rows(db)
            r = results[-1]
            r["rows"] = {k: now[k] - before.get(k, 0) for k in expected}
            r["rows_expected"] = sum(expected.values())
            r["rows_recorded"] = sum(r["rows"].values())
            r["nothing_lost"] = r["rows"] == expected
            before = now
            print("load-run: %-20s %7d records in %6.2f s: %8.0f records/s, %.3f CPU s per 1,000"
                  " (busiest thread %.3f; writer %.2f CPU s)"
                  % (name, total, seconds, total / seconds, (cpu1 - cpu0) * 1000.0 / total,
                     r["busiest_thread_cpu_seconds_per_1000"], writer_cpu))

    finally:
        if host.poll() is None:
            host.send_signal(signal.SIGTERM)
            try:
                host.wait(timeout=60)
            except subprocess.TimeoutExpired:
                host.kill()
                host.wait()
        host_log.close()

    # The receiver's CPU per record: what one receiver thread could drain
    # alone, whatever else the machine runs.
    receivers = find_receivers(results)
    for r in results:
        tid = receivers.get(r["queue"].split("-")[0])
        cpu = r["thread_cpu_seconds"].get(tid, 0.0) if tid else 0.0
        r["receiver_tid"] = tid
        r["receiver_cpu_seconds_per_1000"] = cpu * 1000.0 / r["written"]
        r["receiver_records_per_cpu_second"] = r["written"] / cpu if cpu else None
        print("load-run: %-20s receiver thread %s: %.3f CPU s per 1,000 (%s records per CPU second)"
              % (r["queue"], tid, r["receiver_cpu_seconds_per_1000"],
                 "%.0f" % r["receiver_records_per_cpu_second"] if cpu else "-"))

    # ModSecurity on the very records of each collection kind, after the host
    # has ended (not beside it).
    for r in results:
        if r["queue"].startswith("collection-") and os.path.exists(bench_bin):
            try:
                m = modsecurity_figure(bench_bin, os.path.join(out, "records/%s.jsonl" % r["queue"]))
            except (subprocess.CalledProcessError, OSError, ValueError, KeyError, StopIteration) as e:
                print("load-run: %s: no ModSecurity figure (%s)" % (r["queue"], e))
                continue
            r["modsecurity"] = m
            receiver_us = r["receiver_cpu_seconds_per_1000"] * 1000.0
            if receiver_us == 0:
                continue
            r["modsecurity_over_receiver_cpu"] = m["cpu_us_per_request"] / receiver_us
            r["drained_over_modsecurity_rate"] = r["records_per_second"] * m["wall_us_per_request"] / 1e6
            print("load-run: %-20s ModSecurity %.1f us CPU per request (%.2f matches), receiver %.1f us:"
                  " %.2f times ModSecurity's throughput on the receiver thread, %.2f drained"
                  % (r["queue"], m["cpu_us_per_request"], m["matches_per_request"], receiver_us,
                     r["modsecurity_over_receiver_cpu"], r["drained_over_modsecurity_rate"]))

    rows = count_rows(db)
    lost = any(not r["nothing_lost"] for r in results)
    report = {"writer": mode, "queues": results, "all_rows": rows, "host_exit": host.returncode}
    with open(os.path.join(out, "load-run.json"), "w") as f:
        json.dump(report, f, indent=1)
    for r in results:
        print("load-run: %-20s rows expected %d, recorded %d %s; peak RSS %.1f MiB"
              % (r["queue"], r["rows_expected"], r["rows_recorded"],
                 "(nothing lost)" if r["nothing_lost"] else "(MISMATCH %s)" % r["rows"],
                 r["peak_rss_kib"] / 1024.0))
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
