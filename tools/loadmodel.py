"""What a load test should see from the service, worked out from the rules of GET /data alone.

The rules: a request waits in a first-come-first-served line for one of L tokens. Once it holds
one it fails at once (500, token straight back) with probability W / L, W being the number of
requests still waiting at that moment; otherwise it sleeps a uniform whole number of
milliseconds 0-499 and answers 200.

Two ways to the figures: a closed form for closed-loop clients (C of them, each sending its next
request the moment it has an answer), and an event simulation of the same rules for closed and
open loop (Poisson arrivals). The closed form is exact for the simulation; neither describes the
service once C exceeds about 2 L, where the real service collapses (see in_collapse()).

Standard library only, so that the planner and the tests run anywhere the service builds.
"""

import collections
import heapq
import itertools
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


def percentiles(samples, points=(50, 90, 99)):
    """Nearest-rank percentiles of samples; None when there are none."""
    if not samples:
        return None
    ordered = sorted(samples)
    return tuple(ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)] for p in points)


# ---- planning ---------------------------------------------------------------------------------

def split(total, parts):
    """total spread over parts as evenly as whole numbers allow: the first total % parts get one
    more."""
    base, extra = divmod(total, parts)
    return [base + (1 if i < extra else 0) for i in range(parts)]


def fleet_fail_fraction(total_limit, clients, replicas=1):
    """The 500 fraction of a fleet under the closed form: total_limit and clients split evenly
    over the replicas, each replica's clients talking to it alone."""
    failed = answers = 0.0
    for limit, c in zip(split(total_limit, replicas), split(clients, replicas)):
        f = closed_form(limit, c)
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
