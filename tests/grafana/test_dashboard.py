"""deploy/grafana/loadtarget.json against Grafana's dashboard model, offline (Debian 12 has no
Grafana): the fields a dashboard needs, one Prometheus data source variable that every panel
and every query uses, unique panel ids, grid positions inside the 24 columns without overlaps,
and queries that name only what exists: series the rules record, metrics the README documents.
tests/e2e/test_dashboard_rules.py runs every query against a real Prometheus.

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
