#!/usr/bin/env python3
"""The 60 s idle window: agent-host, login-feed and web-feed on empty logs,
and fail2ban-server with its sshd jail on an empty log beside them, all
started in one run directory; after a settling time, each process's CPU
time (all threads, /proc/PID/task/*/schedstat), context switches (voluntary and not,
summed over /proc/PID/task/*/status) and RSS over the same window.

fail2ban runs privately: its own configuration directory (the jail file
written here, Debian's filter.d and action.d linked), socket, pid file and
database under the run directory, banaction "dummy" with its target file
there too, so that it touches no firewall and no system file.

usage: idle_window.py BUILD_DIR OUT [WINDOW_S] [SETTLE_S]
Writes OUT/idle-window.json and prints a table."""
import json
import os
import shutil
import subprocess
import sys
import time

def cpu_seconds(pid):
    """CPU time of every thread, in ns from the scheduler (schedstat), which
    is finer than the clock ticks of /proc/PID/stat."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def sample(pid):
    return {"cpu": cpu_seconds(pid), "switches": switches(pid)}


def fail2ban_conf(out):
    conf = os.path.join(out, "fail2ban")
    os.makedirs(conf, exist_ok=True)
    for d in ("filter.d", "action.d"):
        link = os.path.join(conf, d)
        if not os.path.exists(link):
            os.symlink("/etc/fail2ban/" + d, link)
    with open(os.path.join(conf, "fail2ban.conf"), "w") as f:
        f.write("[Definition]\nloglevel = INFO\nlogtarget = %s\nsocket = %s\npidfile = %s\n"
                "dbfile = %s\ndbpurgeage = 1d\n" % (
                    os.path.join(out, "fail2ban.log"), os.path.join(out, "fail2ban.sock"),
                    os.path.join(out, "fail2ban.pid"), os.path.join(out, "fail2ban.sqlite3")))
    with open(os.path.join(conf, "jail.conf"), "w") as f:
        f.write("[sshd]\nenabled = true\nfilter = sshd\nport = ssh\n"
                "action = dummy[target=\"%s\"]\nlogpath = %s\nbackend = auto\n" % (
                    os.path.join(out, "fail2ban.dummy"), os.path.join(out, "logs/auth-f2b.log")))
    return conf


def main():
    build, out = sys.argv[1], sys.argv[2]
    window = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    settle = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    shutil.rmtree(out, ignore_errors=True)
    for d in ("windir/Temp", "install/runlog", "install/data/collection2", "install/config/other",
              "work/config/other", "logs", "state", "run"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    for name in ("auth.log", "auth-f2b.log", "modsec.json", "access.json"):
        open(os.path.join(out, "logs", name), "w").close()
    env = dict(os.environ, HALVEX_WINDIR=os.path.join(out, "windir"),
               HALVEX_APPPATH=os.path.join(out, "install"))
    procs = {}
    logs = []

    def start(name, args):
        log = open(os.path.join(out, name + ".log"), "wb")
        logs.append(log)
        procs[name] = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT)

    try:
        start("agent-host", [os.path.join(build, "agent-host"),
                             "--install-dir", os.path.join(out, "install"),
                             "--work-dir", os.path.join(out, "work"),
                             "--db", os.path.join(out, "agent.db"),
                             "--run-dir", os.path.join(out, "run"), "--enforce", "none"])
        time.sleep(1.0)
        start("login-feed", [os.path.join(build, "login-feed"),
                             "--file", os.path.join(out, "logs/auth.log"),
                             "--state-dir", os.path.join(out, "state")])
        start("web-feed", [os.path.join(build, "web-feed"),
                           "--modsec-log", os.path.join(out, "logs/modsec.json"),
                           "--access-log", os.path.join(out, "logs/access.json"),
                           "--state-dir", os.path.join(out, "state")])
        if shutil.which("fail2ban-server"):
            conf = fail2ban_conf(out)
            start("fail2ban-server", ["fail2ban-server", "-f", "-x", "-c", conf,
                                      "-s", os.path.join(out, "fail2ban.sock"),
                                      "-p", os.path.join(out, "fail2ban.pid")])
        time.sleep(settle)
        for name, p in procs.items():
            if p.poll() is not None:
                raise SystemExit("idle-window: %s ended (see %s.log)" % (name, name))
        first = {name: sample(p.pid) for name, p in procs.items()}
        time.sleep(window)
        last = {name: sample(p.pid) for name, p in procs.items()}
        rss = {name: rss_mib(p.pid) for name, p in procs.items()}
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.terminate()
        for p in procs.values():
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        for log in logs:
            log.close()

    rows = {}
    for name in procs:
        rows[name] = {"cpu_ms": 1000.0 * (last[name]["cpu"] - first[name]["cpu"]),
                      "switches": last[name]["switches"] - first[name]["switches"],
                      "rss_MiB": rss[name]}
    ours = [n for n in ("agent-host", "login-feed", "web-feed") if n in rows]
    rows["ours together"] = {"cpu_ms": sum(rows[n]["cpu_ms"] for n in ours),
                             "switches": sum(rows[n]["switches"] for n in ours),
                             "rss_MiB": sum(rows[n]["rss_MiB"] for n in ours)}
    result = {"window_s": window, "load": open("/proc/loadavg").read().split()[:3], "rows": rows}
    with open(os.path.join(out, "idle-window.json"), "w") as f:
        json.dump(result, f, indent=2)
    print("idle window of %.0f s, load %s" % (window, " ".join(result["load"])))
    print("| Process | CPU ms | Context switches | per s | RSS MiB |")
    print("|---|---|---|---|---|")
    for name, row in rows.items():
        print("| %s | %.0f | %d | %.1f | %.1f |" % (name, row["cpu_ms"], row["switches"],
                                                  row["switches"] / window, row["rss_MiB"]))


if __name__ == "__main__":
    main()
