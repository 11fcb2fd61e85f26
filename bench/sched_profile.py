"""The report of bench/sched_profile.sh: reads `perf script` (sched_switch, sched_wakeup and
cpu-clock events with stacks) on standard input and the run's files from OUT.

    perf script ... | python3 sched_profile.py OUT PID WRK_START_MONO WRK_START_WALL MS FIRST LAST

For every thread of the service it follows the trace and reports each stretch longer than MS
milliseconds in which the thread
  - waited runnable (woken or preempted) before it ran: with what ran on that CPU meanwhile and
    who woke it;
  - ran without a break: with the stacks of the cpu-clock samples taken inside the stretch;
  - slept in something other than its reactor's epoll_wait (a lock, a page fault): with the stack.
Then the request-log lines FIRST+1..LAST whose elapsed time exceeds 502 ms, per second of the run.
"""

import collections
import re
import sys
import time

out, pid = sys.argv[1], int(sys.argv[2])
wrk_mono, wrk_wall = float(sys.argv[3]), float(sys.argv[4])
limit = float(sys.argv[5]) / 1000
first_line, last_line = int(sys.argv[6]), int(sys.argv[7])

tids = [int(t) for t in open(f"{out}/tids.txt").read().split()]
role = {tids[0]: "main"}
for t in tids[1:-1]:
    role[t] = "worker"
role[tids[-1]] = "accept"
ours = set(tids)

head_re = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(?:\d+\s+)?([\w:-]+):\s*(.*)$")
kv_re = re.compile(r"(\w+)=(\S+)")

# Skipped when a stack is shown: they say nothing about what the thread did.
noise = ("__schedule", "schedule", "[unknown]", "entry_SYSCALL", "do_syscall_64",
         "std::thread::_State_impl", "boost::asio::io_context::run", "boost::asio::detail::scheduler::run")


def short(stack, n=9):
    frames = [f for f in stack if not f.startswith(noise)]
    frames = [re.sub(r"<.*>", "<>", f)[:90] for f in frames]
    return " <- ".join(frames[:n])


def events(stream):
    cur = None
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if cur:
                yield cur
            cur = None
            continue
        m = head_re.match(line)
        if m and not line.startswith(("\t", " " * 8)):
            if cur:
                yield cur
            comm, tid, cpu, t, ev, rest = m.groups()
            cur = dict(comm=comm, tid=int(tid), cpu=int(cpu), t=float(t), ev=ev, rest=rest,
                       stack=[])
        elif cur is not None:
            parts = line.split(None, 1)
            if len(parts) == 2:
                sym = parts[1].rsplit(" (", 1)[0]
                cur["stack"].append(re.sub(r"\+0x[0-9a-f]+$", "", sym))
    if cur:
        yield cur


running = {}       # tid -> start of the current running stretch
runnable = {}      # tid -> (since, why, waker, waker stack)
sleeping = {}      # tid -> (since, stack)
on_cpu = {}        # cpu -> (tid, comm) running now
cpu_log = collections.defaultdict(list)  # cpu -> [(t, comm, tid)] switches in
samples = collections.defaultdict(list)  # tid -> [(t, stack)]
# Every CPU's clock ticks once a millisecond, idle or not, while the host runs that virtual CPU:
# a stretch without ticks is time the host gave to someone else.
ticks = collections.defaultdict(list)    # cpu -> [t]
busy = collections.defaultdict(list)     # cpu -> [(start, end, comm)] of other tasks
waits, runs, sleeps = [], [], []
sleep_total = collections.Counter()
sleep_count = collections.Counter()
sleep_max = collections.Counter()
t_first = t_last = None
switches = collections.Counter()

for e in events(sys.stdin):
    t = e["t"]
    t_first = t if t_first is None else t_first
    t_last = t
    ev = e["ev"]
    if ev == "sched:sched_switch":
        kv = dict(kv_re.findall(e["rest"]))
        prev, nxt = int(kv["prev_pid"]), int(kv["next_pid"])
        state = kv.get("prev_state", "?")
        cpu = e["cpu"]
        if prev in ours:
            switches[prev] += 1
            if prev in running:
                start = running.pop(prev)
                if t - start > limit:
                    runs.append((t - start, prev, start, t, cpu))
            if state.startswith("R"):
                runnable[prev] = (t, "preempted", kv.get("next_comm", "?"), [])
            else:
                sleeping[prev] = (t, e["stack"], state)
        if nxt in ours:
            if nxt in runnable:
                since, why, waker, wstack = runnable.pop(nxt)
                if t - since > limit:
                    # what had this CPU meanwhile
                    others = collections.Counter()
                    for (ts, comm, tid) in cpu_log[cpu][-200:]:
                        if since <= ts <= t:
                            others[comm] += 1
                    waits.append((t - since, nxt, since, t, cpu, why, waker, short(wstack, 5),
                                  kv.get("prev_comm", "?"), dict(others)))
            running[nxt] = t
        if cpu in on_cpu:
            start, comm, tid = on_cpu[cpu]
            if tid != 0:
                busy[cpu].append((start, t, f"{role[tid]} thread" if tid in ours else comm, tid))
        on_cpu[cpu] = (t, kv.get("next_comm", "?"), nxt)
        cpu_log[cpu].append((t, kv.get("next_comm", "?"), nxt))
        if len(cpu_log[cpu]) > 400:
            del cpu_log[cpu][:200]
    elif ev == "sched:sched_wakeup":
        kv = dict(kv_re.findall(e["rest"]))
        woken = int(kv["pid"])
        if woken in ours:
            if woken in sleeping:
                since, stack, state = sleeping.pop(woken)
                sig = short(stack, 7)
                key = "epoll_wait (idle reactor)" if "do_epoll_wait" in sig else sig
                sleep_total[key] += t - since
                sleep_count[key] += 1
                sleep_max[key] = max(sleep_max[key], t - since)
                if t - since > limit and key != "epoll_wait (idle reactor)":
                    sleeps.append((t - since, woken, since, t, state, sig,
                                   f'{e["comm"]}/{e["tid"]}', short(e["stack"], 6)))
            if woken not in runnable:
                runnable[woken] = (t, "woken", f'{e["comm"]}/{e["tid"]}', e["stack"])
    elif ev.startswith("cpu-clock"):
        ticks[e["cpu"]].append(t)
        if e["tid"] in ours:
            samples[e["tid"]].append((t, e["stack"]))


def rel(t):
    return t - wrk_mono


def name(tid):
    return f"{role.get(tid, '?')} {tid}"


span = (t_last - t_first) if t_first is not None else 0
print(f"  trace {span:.2f} s, from {rel(t_first):+.2f} s to {rel(t_last):+.2f} s around wrk's start;"
      f" {sum(switches.values())} switches of the service's {len(tids)} threads"
      if t_first is not None else "  no events in the trace")

import bisect


def present(cpu, a, b):
    """Milliseconds of [a, b] in which the host ran this virtual CPU, from its clock ticks."""
    ts = ticks[cpu]
    lo, hi = bisect.bisect_left(ts, a), bisect.bisect_right(ts, b)
    return hi - lo


def others_ran(cpu, a, b, waiter):
    """Milliseconds of [a, b] that other threads (not idle) had this CPU."""
    total = collections.Counter()
    for (s0, s1, comm, tid) in busy[cpu]:
        if tid == waiter:
            continue
        o = min(s1, b) - max(s0, a)
        if o > 0:
            total[comm] += o * 1000
    return total


print(f"\n  waited runnable > {limit * 1000:.0f} ms: {len(waits)}")
waits.sort(reverse=True)
host_off_total = 0.0
other_total = 0.0
own_total = 0.0
wait_total = 0.0
for w in waits:
    d, tid, since, t, cpu = w[:5]
    wait_total += d * 1000
    host_off_total += max(0.0, d * 1000 - present(cpu, since, t))
    o = others_ran(cpu, since, t, tid)
    other_total += sum(v for k, v in o.items() if not k.endswith(" thread"))
    own_total += sum(v for k, v in o.items() if k.endswith(" thread"))
for d, tid, since, t, cpu, why, waker, wstack, prev_comm, others in waits[:15]:
    o = others_ran(cpu, since, t, tid)
    top = ", ".join(f"{k} {v:.1f} ms" for k, v in o.most_common(3)) or "nothing else"
    print(f"    {d * 1000:7.2f} ms  {name(tid):12s} at {rel(since):+.3f} s cpu {cpu:2d}  {why} "
          f"by {waker}; the host ran that CPU ~{present(cpu, since, t)} of {d * 1000:.0f} ms; "
          f"other programs on it: {top}")
if waits:
    print(f"    over all {len(waits)}: {wait_total:.0f} ms waited; the host did not run the CPU for "
          f"~{host_off_total:.0f} ms of it; other programs had it for {other_total:.0f} ms, the "
          f"service's other threads for {own_total:.0f} ms")
by_sec = collections.Counter(int(rel(w[2]) // 1) for w in waits)
if waits:
    print("    per second of the run: " + ", ".join(f"{s:+d}s: {n}" for s, n in sorted(by_sec.items())))
    why = collections.Counter(w[5] for w in waits)
    print("    " + ", ".join(f"{k} {v}" for k, v in why.items()))

print(f"\n  ran without a break > {limit * 1000:.0f} ms: {len(runs)}")
runs.sort(reverse=True)
for d, tid, start, end, cpu in runs[:10]:
    inside = [s for (ts, s) in samples[tid] if start <= ts <= end]
    stacks = collections.Counter(short(s, 7) for s in inside)
    print(f"    {d * 1000:7.2f} ms  {name(tid):12s} at {rel(start):+.3f} s cpu {cpu:2d}, "
          f"{len(inside)} samples; most common:")
    for s, n in stacks.most_common(3):
        print(f"        {n:3d}  {s}")
if runs:
    # what the long stretches did, over all of them
    leafs = collections.Counter()
    for d, tid, start, end, cpu in runs:
        for ts, s in samples[tid]:
            if start <= ts <= end:
                leafs[short(s, 3)] += 1
    print("    all long stretches, by top frames:")
    for s, n in leafs.most_common(8):
        print(f"        {n:4d}  {s}")
    by_sec = collections.Counter(int(rel(r[2]) // 1) for r in runs)
    print("    per second of the run: " + ", ".join(f"{s:+d}s: {n}" for s, n in sorted(by_sec.items())))

print(f"\n  slept > {limit * 1000:.0f} ms other than in epoll_wait: {len(sleeps)}")
sleeps.sort(reverse=True)
for d, tid, since, t, state, sig, waker, wstack in sleeps[:10]:
    print(f"    {d * 1000:7.2f} ms  {name(tid):12s} at {rel(since):+.3f} s  state {state}, woken by "
          f"{waker}\n        in: {sig}\n        waker: {wstack}")
print("\n  off-CPU time of the service's threads by where they slept (top 8):")
for k, v in sleep_total.most_common(8):
    print(f"    {v * 1000:10.1f} ms  {sleep_count[k]:7d}×  max {sleep_max[k] * 1000:6.2f} ms  {k}")

# ---- the request log ----------------------------------------------------------------------
line_re = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) .* in (\S+)$")


def elapsed_ms(text):
    m = re.fullmatch(r"([0-9.]+)(ns|\u00b5s|ms)", text)
    if m:
        return float(m.group(1)) * {"ns": 1e-6, "\u00b5s": 1e-3, "ms": 1.0}[m.group(2)]
    total = 0.0
    for value, unit in re.findall(r"([0-9.]+)([hms])", text):
        total += float(value) * {"h": 3600e3, "m": 60e3, "s": 1e3}[unit]
    return total


late = []
count = 0
per_sec = collections.Counter()
worst = 0.0
with open(f"{out}/service.out", errors="replace") as f:
    for i, line in enumerate(f):
        if i < first_line or i >= last_line:
            continue
        m = line_re.match(line.rstrip("\n"))
        if not m:
            continue
        count += 1
        ms = elapsed_ms(m.group(2))
        worst = max(worst, ms)
        stamp = time.mktime(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
        sec = int(stamp - int(wrk_wall))
        per_sec[sec] += 1
        if ms > 502:
            late.append((sec, ms, i))
print(f"\n  request log: {count} lines, max elapsed {worst:.1f} ms, {len(late)} over 502 ms")
if late:
    secs = collections.defaultdict(list)
    for sec, ms, _ in late:
        secs[sec].append(ms)
    for sec in sorted(secs):
        v = sorted(secs[sec])
        print(f"    logged in second {sec:+d} of the run (wall clock, whole seconds): {len(v):5d} late "
              f"of {per_sec[sec]} lines, max {v[-1]:.1f} ms, median {v[len(v) // 2]:.1f} ms")
    buckets = collections.Counter(min(int((ms - 500) // 5) * 5, 100) for _, ms, _ in late)
    print("    by lateness over 500 ms: " + ", ".join(
        f"{b}-{b + 5} ms: {n}" if b < 100 else f">=100 ms: {n}" for b, n in sorted(buckets.items())))
