"""What a load test should see from the service, worked out from the rules of GET /data alone.

The rules: a request waits in a first-come-first-served line for one of L tokens. Once it holds
one it fails at once (500, token straight back) with probability W / L, W being the number of
requests still waiting at that moment; otherwise it sleeps a uniform whole number of
milliseconds 0-499 and answers 200.

Two ways to the figures: a closed form for closed-loop clients (C of them, each sending its next
request the moment it has an answer), and an event simulation of the same rules for closed and
open loop (Poisson arrivals). The closed form is exact for the simulation; neither describes the
service once C exceeds about 2 L, where the real service collapses (see in_collapse()). There
collapse_aware() adds the costs the rules leave out, as measured by bench/degradation.py.

Standard library only, so that the planner and the tests run anywhere the service builds.
"""

import collections
import heapq
import itertools
import json
import math
import random

MEAN_SLEEP = 0.2495  # seconds: the mean of 0, 1, ..., 499 ms
SLEEP_CHOICES = 500  # whole milliseconds 0..499

COLLAPSE_WARNING = ("beyond about twice the limit in concurrent clients nearly every request "
                    "fails and successes all but stop")


class Figures:
    """What a load test measures: rates in answers per second, latencies in seconds.

    latency maps "all" and "200" to (p50, p90, p99), or is None where only the closed form was
    used. mean_waiting is W as the fault stage sees it, averaged over admissions.
    """

    def __init__(self, answers_per_s, ok_per_s, fail_fraction, mean_waiting, latency=None,
                 answers=None, samples=None):
        self.answers_per_s = answers_per_s
        self.ok_per_s = ok_per_s
        self.fail_fraction = fail_fraction
        self.mean_waiting = mean_waiting
        self.latency = latency
        self.answers = answers  # answers the simulation counted; None for the closed form
        self.samples = samples  # {"all": [...], "200": [...]} latencies, when asked for

    @property
    def fail_per_s(self):
        return self.answers_per_s - self.ok_per_s

    def as_dict(self):
        return dict(answers_per_s=self.answers_per_s, ok_per_s=self.ok_per_s,
                    fail_per_s=self.fail_per_s, fail_fraction=self.fail_fraction,
                    mean_waiting=self.mean_waiting, latency=self.latency, answers=self.answers)

    def __repr__(self):
        return f"Figures({self.as_dict()})"


# ---- closed form (closed loop) ----------------------------------------------------------------

def _chain(limit, clients):
    """Walks the chain of admissions that one finished sleeper starts.

    The finished client is on its way back, so the line holds the C - L - 1 others; the k-th
    request admitted from it (k = 0, 1, ...) sees W = C - L - 1 - k still waiting and fails with
    p_k = min(1, W / L), handing its token to the next. The chain ends at the first success.
    Returns (E[failures per success], E[sum of W over the chain's admissions]).
    """
    reach = 1.0  # probability that admission k happens at all
    failures = waiting_sum = 0.0
    for waiting in range(clients - limit - 1, -1, -1):
        waiting_sum += reach * waiting
        reach *= min(1.0, waiting / limit)
        if reach == 0.0:
            break
        failures += reach
    return failures, waiting_sum


def failures_per_success(limit, clients):
    """E[K]: the 500s answered, on average, for each 200 (closed loop, C > L)."""
    return _chain(limit, clients)[0] if clients > limit else 0.0


def closed_form(limit, clients):
    """The figures for C closed-loop clients at limit L under the ideal rules."""
    _check_limit(limit)
    if clients <= 0:
        return Figures(0.0, 0.0, 0.0, 0.0)
    if clients <= limit:
        # Nobody waits: each client is always asleep on a token of its own.
        rate = clients / MEAN_SLEEP
        return Figures(rate, rate, 0.0, 0.0)
    # All L tokens are always held by sleepers (failures take no time), so 200s come at L / mean
    # sleep; every one of them is preceded by its chain's failures.
    failures, waiting_sum = _chain(limit, clients)
    ok = limit / MEAN_SLEEP
    return Figures(ok * (1 + failures), ok, failures / (1 + failures), waiting_sum / (1 + failures))


# ---- where the rules stop describing the service ---------------------------------------------

def in_collapse(limit, clients=None, rate=None):
    """Whether a point lies where the service collapses and the ideal rules stop holding.

    Closed loop: C > 2 L. Then the line a finished sleeper leaves behind holds C - L - 1 >= L
    others, so the first admission fails for certain. The rules have the failed clients wait
    until the chain ends; in the service they are back in line before the chain has worked the
    line below L, W seldom falls below L, and nearly every admission fails (measured: 98 % or
    more of the answers from C = 2.5 L on, and the 200s falling off towards none).

    Open loop: lambda * MEAN_SLEEP > L * L. With all tokens asleep, releases come every
    MEAN_SLEEP / L seconds on average, and the line a chain leaves behind is shorter than L; the
    next release therefore finds W >= L (a certain first failure, as at C > 2 L) once more than L
    requests arrive between two releases. There the 500 fraction, 1 - L / (lambda * MEAN_SLEEP),
    is above 1 - 1 / L. Under the ideal rules 200s still come at L / MEAN_SLEEP, since failed
    requests do not come back; whether the service keeps up with the flood of failures is its
    own speed's business, which the model does not know (at L = 10 and 500/s it did).
    """
    _check_limit(limit)
    if clients is not None:
        return clients > 2 * limit
    if rate is not None:
        return rate * MEAN_SLEEP > limit * limit
    raise ValueError("in_collapse needs clients or rate")


def saturated(limit, rate):
    """Open loop: more arrivals than the limit can serve as 200s; the excess all fails."""
    return rate * MEAN_SLEEP > limit


# ---- event simulation --------------------------------------------------------------------------

# At equal times a client that has its answer is back in line before another token released at
# that time is handed on (it sends "the moment it has an answer"); only the chain in progress
# runs ahead of it. Sleeps are whole milliseconds, so equal finishing times are common; this
# order keeps to the closed form's premise that a release finds every client not asleep in line
# (the other order lowers the 500 fraction by a few thousandths).
_ARRIVE, _FINISH = 0, 1


def simulate(limit, clients=None, rate=None, seconds=100.0, seed=1, warmup=2.0,
             max_events=2_000_000, keep_samples=False):
    """Figures from an event simulation: closed loop with `clients`, or open loop at `rate`/s.

    Counts the answers given in [warmup, warmup + seconds] of simulated time; stops early after
    max_events events and then counts up to where it stopped. keep_samples keeps every latency.
    """
    _check_limit(limit)
    if (clients is None) == (rate is None):
        raise ValueError("simulate needs exactly one of clients and rate")
    if clients is not None and clients <= 0 or rate is not None and rate <= 0:
        return Figures(0.0, 0.0, 0.0, 0.0, {"all": None, "200": None}, 0)
    rng = random.Random(seed)
    end = warmup + seconds
    events = []
    order = itertools.count()
    line = collections.deque()  # arrival times, oldest first
    free = limit
    latencies = {200: [], 500: []}
    admissions = waiting_total = 0

    def answer(now, status, arrived):
        if now >= warmup:
            latencies[status].append(now - arrived)
        if clients is not None:
            heapq.heappush(events, (now, _ARRIVE, next(order)))

    t = 0.0
    if clients is not None:
        for _ in range(clients):
            heapq.heappush(events, (0.0, _ARRIVE, next(order)))
    else:
        heapq.heappush(events, (rng.expovariate(rate), _ARRIVE, next(order)))

    for _ in range(max_events):
        if not events:
            break
        t, kind, _, *arrived = heapq.heappop(events)
        if t >= end:
            t = end
            break
        if kind == _ARRIVE:
            line.append(t)
            if rate is not None:
                heapq.heappush(events, (t + rng.expovariate(rate), _ARRIVE, next(order)))
        else:
            free += 1
            answer(t, 200, arrived[0])
        while free and line:
            came = line.popleft()
            waiting = len(line)
            if t >= warmup:
                admissions += 1
                waiting_total += waiting
            if rng.random() * limit < waiting:  # p = W / L; certain once W >= L
                answer(t, 500, came)
            else:
                free -= 1
                sleep = rng.randrange(SLEEP_CHOICES) / 1000
                heapq.heappush(events, (t + sleep, _FINISH, next(order), came))

    span = t - warmup
    ok, failed = latencies[200], latencies[500]
    answers = len(ok) + len(failed)
    if span <= 0 or answers == 0:
        raise ValueError("simulation too short to count anything; give it more seconds or events")
    samples = {"all": ok + failed, "200": ok}
    latency = {which: percentiles(values) for which, values in samples.items()}
    return Figures(answers / span, len(ok) / span, len(failed) / answers,
                   waiting_total / admissions if admissions else 0.0, latency, answers,
                   samples if keep_samples else None)


PERCENTILES = (50, 90, 99)  # the latency percentiles the figures give


def percentiles(samples, points=PERCENTILES):
    """Nearest-rank percentiles of samples; None when there are none."""
    if not samples:
        return None
    ordered = sorted(samples)
    return tuple(ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)] for p in points)


def mixture_percentiles(parts, points=PERCENTILES):
    """Nearest-rank percentiles of a mixture. parts is [(share, samples)]: each part's samples
    stand for its share of the whole however many there are (a replica's share of a fleet's
    answers, from a simulation whose length decides only how many samples it drew). None when no
    part has samples."""
    weighted = sorted((value, share / len(samples))
                      for share, samples in parts if samples for value in samples)
    if not weighted:
        return None
    total = sum(weight for _, weight in weighted)
    out = []
    for p in points:
        # The smallest value whose cumulative share reaches p %; the slack keeps equal weights'
        # rounding from stepping over the rank that percentiles() would take.
        wanted, reached = p / 100 * total * (1 - 1e-12), 0.0
        for value, weight in weighted:
            reached += weight
            if reached >= wanted:
                break
        out.append(value)
    return tuple(out)


# ---- the collapse region: the ideal rules with the service's and the clients' costs -------------

class Costs:
    """What the ideal rules leave out, measured on one binary and machine with its load
    generator (bench/degradation.py --calibrate):
      - the time the service takes to fail a request, from the grant of a token to its next
        grant when the request fails: fail_base_s + fail_per_client_s x C, since it grows with
        the connections the service serves;
      - the clients' turnaround, from a 500 to the client's next request counted in line;
      - the capacity, the most answers a second the service and its clients manage together."""

    def __init__(self, fail_base_s, fail_per_client_s, turnaround_s, capacity_per_s,
                 measured=None, runs=None):
        if not (fail_base_s > 0 and fail_per_client_s >= 0 and turnaround_s > 0
                and capacity_per_s > 0):
            raise ValueError("the costs and the capacity must be above 0, the growth of the "
                             "failure time at least 0")
        self.fail_base_s = fail_base_s
        self.fail_per_client_s = fail_per_client_s
        self.turnaround_s = turnaround_s
        self.capacity_per_s = capacity_per_s
        self.measured = measured  # where and when, in words
        self.runs = runs  # the calibration's runs, for the record

    def fail_time(self, clients):
        return self.fail_base_s + self.fail_per_client_s * clients

    def as_dict(self):
        return dict(fail_base_s=self.fail_base_s, fail_per_client_s=self.fail_per_client_s,
                    turnaround_s=self.turnaround_s, capacity_per_s=self.capacity_per_s,
                    measured=self.measured, runs=self.runs)

    def save(self, path):
        with open(path, "w") as f:
            json.dump(self.as_dict(), f, indent=2)
            f.write("\n")

    @classmethod
    def load(cls, path):
        with open(path) as f:
            d = json.load(f)
        return cls(float(d["fail_base_s"]), float(d["fail_per_client_s"]),
                   float(d["turnaround_s"]), float(d["capacity_per_s"]), d.get("measured"),
                   d.get("runs"))

    def __str__(self):
        return (f"failing a request {self.fail_base_s * 1e6:.0f} us + "
                f"{self.fail_per_client_s * 1e9:.0f} ns per client, turnaround "
                f"{self.turnaround_s * 1e6:.0f} us, capacity {self.capacity_per_s:.0f} "
                f"answers/s")


def collapse_aware(limit, clients, costs):
    """The figures for C closed-loop clients at limit L with the costs of failing and turning
    around, where the service collapses (C > 2 L); the ideal rules' figures elsewhere.

    Beyond twice the limit a failed client is back in line before the chain of failures has
    worked the line below L, so the line stays about L long and the fault stage fails nearly
    every admission. Taken as a steady flow, with X answers a second of which a fraction p are
    200s, and f the time a failure holds its token at C clients:
      - tokens: every token is asleep on a 200 or failing a request,
            X p MEAN_SLEEP + X (1 - p) f = L;
      - clients: the C - L not holding a token are in line or turning around, and an admission
        succeeds with 1 - W / L, so W = L (1 - p):
            X turnaround = C - L - W = C - 2 L + L p.
    So the answers come at about (C - 2 L) / turnaround a second, and the 200s at what the
    tokens failing leave asleep. X stays at or below the capacity: clients beyond what it
    serves wait outside the line (in the sockets' queues), and only the tokens' balance holds.

    The ideal rules have every failed client wait until its chain of failures has ended, as if
    it turned around never during one: where their figures fail more (just above 2 L, with a
    long turnaround, the chain still works the line down), they are the figures.
    """
    _check_limit(limit)
    if not in_collapse(limit, clients=clients):
        return closed_form(limit, clients)
    mu = costs.capacity_per_s
    fail = costs.fail_time(clients)

    def success(x):
        return (limit / x - fail) / (MEAN_SLEEP - fail)

    def excess_turnaround(x):
        return x * costs.turnaround_s - (clients - 2 * limit + limit * success(x))

    # p falls from 1 at X = L / MEAN_SLEEP as X grows; the line's balance rises with X. Where p
    # reaches 0 first, every token is failing and X can grow no further.
    low, high = limit / MEAN_SLEEP, mu
    for _ in range(200):
        mid = (low + high) / 2
        if success(mid) < 0 or excess_turnaround(mid) > 0:
            high = mid
        else:
            low = mid
    answers = (low + high) / 2
    p = min(1.0, max(0.0, success(answers)))
    ideal = closed_form(limit, clients)
    if ideal.fail_fraction > 1 - p and ideal.answers_per_s < mu:
        return ideal
    return Figures(answers, answers * p, 1 - p, limit * (1 - p))


# ---- planning ---------------------------------------------------------------------------------

def split(total, parts):
    """total spread over parts as evenly as whole numbers allow: the first total % parts get one
    more."""
    base, extra = divmod(total, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def fleet_fail_fraction(total_limit, clients, replicas=1, costs=None):
    """The 500 fraction of a fleet under the closed form, or with costs the collapse-aware
    model: total_limit and clients split evenly over the replicas, each replica's clients
    talking to it alone."""
    failed = answers = 0.0
    for limit, c in zip(split(total_limit, replicas), split(clients, replicas)):
        f = closed_form(limit, c) if costs is None else collapse_aware(limit, c, costs)
        failed += f.fail_per_s
        answers += f.answers_per_s
    return failed / answers if answers else 0.0


def limit_for(target, clients=None, replicas=1, fail_fraction=None):
    """The smallest (total) limit whose 500 fraction is at most target.

    fail_fraction(total_limit) gives the fraction; by default the closed form for `clients`
    closed-loop clients over `replicas` replicas. It must not grow with the limit, which holds
    for the rules: a larger limit leaves fewer waiting per token.
    """
    if not 0 <= target < 1:
        raise ValueError("target must be in [0, 1)")
    if fail_fraction is None:
        def fail_fraction(total):
            return fleet_fail_fraction(total, clients, replicas)
    low = replicas  # every replica needs a token at least
    if fail_fraction(low) <= target:
        return low
    # Closed loop: at a limit of at least the clients per replica nobody waits. Otherwise double
    # until the target is met.
    high = max(replicas, clients) if clients is not None else 2 * low
    for _ in range(40):
        if fail_fraction(high) <= target:
            break
        low, high = high, 2 * high
    else:
        raise ValueError("no limit meets the target")
    while high - low > 1:  # fail_fraction(low) > target >= fail_fraction(high)
        mid = (low + high) // 2
        if fail_fraction(mid) <= target:
            high = mid
        else:
            low = mid
    return high


def _check_limit(limit):
    if limit < 1:
        raise ValueError("the limit must be at least 1 (the service refuses 0)")
