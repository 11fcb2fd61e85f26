"""deploy/grafana/loadtarget.json against Grafana's dashboard model, offline (Debian 12 has no
Grafana): the fields a dashboard needs, one Prometheus data source variable that every panel
and every query uses, unique panel ids, grid positions inside the 24 columns without overlaps,
and queries that name only what exists: series the rules record, metrics the README documents;
and every panel's unit is the unit of what its queries show, as the metric names say
(`_seconds`: s). tests/e2e/test_dashboard_rules.py runs every query against a real Prometheus.

Run: python3 -B tests/grafana/test_dashboard.py
"""

import json
import os
import re
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "loadtarget.json")
RULES = os.path.join(ROOT, "deploy", "prometheus", "loadtarget.rules.yml")
README = os.path.join(ROOT, "README.md")

GRID_COLUMNS = 24  # Grafana's grid
PANEL_TYPES = {"timeseries", "stat", "gauge", "table", "bargauge", "text", "row"}
# Names in a query: recorded series (level:metric:operations) and metrics.
NAME_RE = re.compile(r"\b([a-zA-Z_:][a-zA-Z0-9_:]*)\b")
PROMQL_WORDS = {"sum", "count", "max", "min", "avg", "and", "or", "unless", "bool", "rate",
                "histogram_quantile", "abs", "clamp_min", "avg_over_time", "max_over_time"}


# The unit a metric name ends in (Prometheus names carry their unit, in base units: _seconds,
# _bytes; other exporters' series may be in _milliseconds and the like), and the Grafana units
# that show a figure in it.
NAME_UNITS = {
    "seconds": {"s"}, "milliseconds": {"ms"}, "ms": {"ms"}, "microseconds": {"µs"},
    "nanoseconds": {"ns"}, "bytes": {"bytes", "decbytes"},
}
# Grafana's units that draw a time or an amount of memory: on a panel whose queries show neither
# they would mislabel it (a count drawn as milliseconds).
GRAFANA_TIME_UNITS = {"ns", "µs", "ms", "s", "m", "h", "d", "dtdurationms", "dtdurations",
                      "dthms", "dtdhms", "clockms", "clocks", "timeticks"}
GRAFANA_MEMORY_UNITS = {"bits", "bytes", "kbytes", "mbytes", "gbytes", "decbits", "decbytes",
                        "deckbytes", "decmbytes", "decgbytes"}
UNIT_SUFFIX_RE = re.compile(r"_(" + "|".join(NAME_UNITS) + r")$")
# Operations of a recorded series (level:metric:operations) that keep the metric's unit: a
# quantile, a mean, an average, a maximum or minimum. A rate alone does not: seconds a second
# (CPU) or a bucket's counts a second.
KEEPS_UNIT_RE = re.compile(r"^(?:p\d+|mean|avg|max|min)(?:_|$)")


def name_unit(name, expr):
    """The unit (a key of NAME_UNITS) of what `name` contributes to `expr`, or None when it is a
    count, a rate or a ratio."""
    if ":" in name:
        _, metric, operations = name.split(":")
        m = UNIT_SUFFIX_RE.search(metric)
        return m.group(1) if m and KEEPS_UNIT_RE.match(operations) else None
    if name.endswith("_total") or name.endswith("_count"):
        return None
    if name.endswith("_bucket"):
        # Only a quantile of the buckets is in their unit; their rates are counts a second.
        m = UNIT_SUFFIX_RE.search(name[: -len("_bucket")])
        return m.group(1) if m and "histogram_quantile" in expr else None
    if name.endswith("_sum"):
        m = UNIT_SUFFIX_RE.search(name[: -len("_sum")])
        return m.group(1) if m and name[: -len("_sum")] + "_count" in expr else None
    m = UNIT_SUFFIX_RE.search(name)
    return m.group(1) if m else None


def expression_units(expr):
    """The units of what the expression shows, as its names say; empty for counts and ratios."""
    return {u for u in (name_unit(n, expr) for n in query_names(expr)) if u}


def load_dashboard():
    with open(DASHBOARD) as f:
        return json.load(f)


def recorded_names():
    with open(RULES) as f:
        return set(re.findall(r"^\s*- record:\s*(\S+)\s*$", f.read(), re.M))


def documented_metrics():
    """Metric names in the README's table of metrics (first column), histograms with their
    series."""
    with open(README) as f:
        text = f.read()
    names = set()
    for cell in re.findall(r"^\| (`[^|]*`) \|", text, re.M):
        for name in re.findall(r"`([a-z_]+)(?:\{[^}]*\})?`", cell):
            names.add(name)
            names.update(name + s for s in ("_bucket", "_sum", "_count"))
    return names


def query_names(expr):
    """The series and metric names an expression reads: words outside braces, strings and
    brackets that are neither functions, keywords nor label names."""
    bare = re.sub(r'"[^"]*"', "", expr)
    bare = re.sub(r"\{[^}]*\}", "", bare)
    bare = re.sub(r"\[[^\]]*\]", "", bare)
    bare = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", bare)
    names = set()
    for m in NAME_RE.finditer(bare):
        word = m.group(1)
        if word in PROMQL_WORDS or re.fullmatch(r"[0-9.e]+", word):
            continue
        names.add(word)
    return names


class UnitOfAnExpression(unittest.TestCase):
    # What the unit test of the panels relies on, on the shapes of query a dashboard uses.
    CASES = [
        ("job:loadtarget_data_200_duration_seconds:p99_rate1m", {"seconds"}),
        ("job:loadtarget_limiter_wait_seconds:mean_rate1m", {"seconds"}),
        ("histogram_quantile(0.99, sum by (le) (rate(loadtarget_http_request_duration_seconds_bucket"
         '{route="data",code="200"}[1m])))', {"seconds"}),
        ("sum(rate(x_seconds_sum[1m])) / sum(rate(x_seconds_count[1m]))", {"seconds"}),
        ("histogram_quantile(0.5, rate(rpc_duration_milliseconds_bucket[5m]))", {"milliseconds"}),
        ("process_resident_memory_bytes and on (job, instance) loadtarget_build_info", {"bytes"}),
        # Seconds a second, counts a second, counts and ratios: no unit of time.
        ("instance:loadtarget_process_cpu_seconds:rate1m", set()),
        ("rate(process_cpu_seconds_total[1m])", set()),
        ("job_le:loadtarget_data_200_duration_seconds_bucket:rate1m", set()),
        ("rate(loadtarget_http_request_duration_seconds_count[1m])", set()),
        ("job:loadtarget_data_500:ratio_rate1m", set()),
        ("loadtarget_limiter_waiting", set()),
    ]

    def test_cases(self):
        for expr, units in self.CASES:
            with self.subTest(expr):
                self.assertEqual(expression_units(expr), units)


class Dashboard(unittest.TestCase):
    def setUp(self):
        self.dash = load_dashboard()
        self.panels = self.dash["panels"]

    def test_top_level_fields(self):
        d = self.dash
        self.assertIsInstance(d.get("title"), str)
        self.assertTrue(d["title"])
        self.assertRegex(d.get("uid", ""), r"^[A-Za-z0-9_-]{1,40}$")
        self.assertIsInstance(d.get("schemaVersion"), int)
        self.assertIsInstance(d.get("version"), int)
        self.assertIsInstance(d.get("panels"), list)
        self.assertTrue(d["panels"])
        self.assertIsInstance(d.get("templating", {}).get("list"), list)
        self.assertEqual(set(d.get("time", {})), {"from", "to"})
        # An id of its own would clash on import into another Grafana; null lets it choose.
        self.assertIsNone(d.get("id"))

    def test_one_prometheus_data_source_variable(self):
        variables = self.dash["templating"]["list"]
        self.assertEqual([(v["type"], v.get("query")) for v in variables],
                         [("datasource", "prometheus")])
        ref = "${%s}" % variables[0]["name"]
        for p in self.panels:
            with self.subTest(panel=p.get("title")):
                self.assertEqual(p.get("datasource"), {"type": "prometheus", "uid": ref})
                self.assertTrue(p.get("targets"), "a panel without a query")
                refids = [t.get("refId") for t in p["targets"]]
                self.assertEqual(len(set(refids)), len(refids), refids)
                for t in p["targets"]:
                    self.assertEqual(t.get("datasource"), {"type": "prometheus", "uid": ref})
                    self.assertIsInstance(t.get("expr"), str)
                    self.assertTrue(t["expr"].strip())
                    self.assertNotIn("$", t["expr"], "a variable the dashboard does not define")

    def test_panels(self):
        ids = [p.get("id") for p in self.panels]
        self.assertTrue(all(isinstance(i, int) for i in ids), ids)
        self.assertEqual(len(set(ids)), len(ids), ids)
        cells = {}
        for p in self.panels:
            with self.subTest(panel=p.get("title")):
                self.assertIn(p.get("type"), PANEL_TYPES)
                self.assertTrue(p.get("title"))
                g = p.get("gridPos", {})
                self.assertEqual(set(g), {"h", "w", "x", "y"})
                self.assertTrue(all(isinstance(v, int) and v >= 0 for v in g.values()), g)
                self.assertTrue(g["w"] >= 1 and g["h"] >= 1, g)
                self.assertLessEqual(g["x"] + g["w"], GRID_COLUMNS, g)
                for x in range(g["x"], g["x"] + g["w"]):
                    for y in range(g["y"], g["y"] + g["h"]):
                        self.assertNotIn((x, y), cells, f"overlaps {cells.get((x, y))}")
                        cells[(x, y)] = p["title"]

    def test_queries_name_what_exists(self):
        recorded, documented = recorded_names(), documented_metrics()
        self.assertIn("loadtarget_limiter_waiting", documented)  # the table was found
        for p in self.panels:
            for t in p["targets"]:
                for name in query_names(t["expr"]):
                    with self.subTest(panel=p["title"], name=name):
                        if ":" in name:
                            self.assertIn(name, recorded, "not recorded by the rules")
                        else:
                            self.assertIn(name, documented, "not in the README's metrics")

    def test_each_panel_shows_its_figures_in_their_unit(self):
        for p in self.panels:
            with self.subTest(panel=p["title"]):
                config = p.get("fieldConfig", {})
                unit = config.get("defaults", {}).get("unit")
                units = set()
                for t in p["targets"]:
                    units |= expression_units(t["expr"])
                self.assertLessEqual(len(units), 1, f"queries in different units: {units}")
                if units:
                    (shown,) = units
                    self.assertIn(unit, NAME_UNITS[shown],
                                  f"shows _{shown} series, unit {unit!r}")
                else:
                    self.assertNotIn(unit, GRAFANA_TIME_UNITS | GRAFANA_MEMORY_UNITS,
                                     "a unit its series do not have")
                # An override would draw some of the series in another unit.
                for o in config.get("overrides", []):
                    for prop in o.get("properties", []):
                        self.assertNotEqual(prop.get("id"), "unit", o)

    def test_the_figures_asked_for_are_drawn(self):
        exprs = " ".join(t["expr"] for p in self.panels for t in p["targets"])
        for name in ["job_code:loadtarget_data_answers:rate1m",
                     "job:loadtarget_data_500:ratio_rate1m", "job:loadtarget_model_500:ratio",
                     "job:loadtarget_data_200_duration_seconds:p50_rate1m",
                     "job:loadtarget_data_200_duration_seconds:p99_rate1m",
                     "job:loadtarget_limiter_wait_seconds:p99_rate1m",
                     "loadtarget_limiter_waiting", "loadtarget_limiter_limit",
                     "loadtarget_limiter_active_tokens", "loadtarget_http_connections_open",
                     "instance:loadtarget_process_cpu_seconds:rate1m",
                     "process_resident_memory_bytes"]:
            with self.subTest(name):
                self.assertIn(name, query_names(exprs))


if __name__ == "__main__":
    unittest.main(verbosity=2)
