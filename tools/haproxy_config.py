#!/usr/bin/env python3
"""deploy/haproxy/haproxy.cfg pointed at replicas whose addresses are known: what the fleet tests
and the simulated fleet run, and what a fleet on one machine runs. The bind address and the stats
socket are replaced, and the server-template, which looks the replicas up in DNS, becomes one
server line per replica, with the resolvers section it uses gone, so that no lookup is made.

    tools/haproxy_config.py render --bind 127.0.0.1:18000 127.0.0.1:18081/19101 127.0.0.1:18082/19102 > haproxy.cfg
"""

import argparse
import os
import re
import sys

SHIPPED = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                       "deploy", "haproxy", "haproxy.cfg")
# The replicas' ports where a REPLICA leaves them out: those of `api --metrics-addr :9100`, as in
# the shipped configuration and scripts/fleet.
DEFAULT_PORT = 8080
DEFAULT_METRICS_PORT = 9100
REPLICA_RE = re.compile(
    r"^(?P<host>\[[0-9A-Fa-f:.]+\]|[^\[\]:/\s]+)(?::(?P<port>\d+))?(?:/(?P<mport>\d+))?$")


def render(text, bind, socket_path, servers):
    """text: the shipped configuration; bind: HOST:PORT to listen on; servers: (name, HOST:PORT,
    metrics port) for each replica. bind or socket_path None keeps the shipped one. Raises
    ValueError where the configuration no longer has the one line of each kind that this
    replaces."""
    lines = text.split("\n")

    def one(pattern):
        hits = [i for i, line in enumerate(lines) if re.match(pattern, line)]
        if len(hits) != 1:
            raise ValueError(f"want one line matching {pattern!r}, found {len(hits)}")
        return hits[0]

    i = one(r"^\s+bind \S+$")
    if bind is not None:
        lines[i] = f"    bind {bind}"
    i = one(r"^\s+stats socket \S+")
    if socket_path is not None:
        lines[i] = re.sub(r"stats socket \S+", f"stats socket {socket_path}", lines[i])
    i = one(r"^\s+server-template ")
    # The template's own comment speaks of its slots, which the server lines do not have.
    first = i
    while first > 0 and lines[first - 1].lstrip().startswith("#"):
        first -= 1
    lines[first:i + 1] = [f"    server {name} {address} check port {metrics_port}"
                      for name, address, metrics_port in servers]
    start = one(r"^resolvers ")
    end = start + 1
    while end < len(lines) and (not lines[end] or lines[end][0] in " \t#"):
        end += 1
    del lines[start:end]
    return "\n".join(lines)


def parse_replica(text, default_port, default_metrics_port):
    """(HOST:PORT, metrics port) of one REPLICA argument; ValueError if it is malformed."""
    m = REPLICA_RE.match(text)
    if not m:
        raise ValueError(f"malformed replica {text!r}: want HOST[:PORT][/METRICS_PORT], "
                         "IPv6 in brackets")
    ports = []
    for group, default in (("port", default_port), ("mport", default_metrics_port)):
        port = int(m.group(group)) if m.group(group) else default
        if not 1 <= port <= 65535:
            raise ValueError(f"bad port {port} in replica {text!r}: want 1 to 65535")
        ports.append(port)
    return f"{m.group('host')}:{ports[0]}", ports[1]


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="haproxy_config.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    render_parser = commands.add_parser(
        "render", help="write the configuration for the replicas given to standard output",
        description="Writes deploy/haproxy/haproxy.cfg with one server line per REPLICA, "
                    "checked on its operator port, in place of the cluster's name lookup.")
    render_parser.add_argument(
        "replicas", metavar="REPLICA", nargs="+",
        help="HOST[:PORT][/METRICS_PORT], as scripts/fleet takes it (IPv6 in brackets)")
    render_parser.add_argument("--bind", metavar="HOST:PORT",
                               help="where HAProxy takes clients (default the shipped :8080)")
    render_parser.add_argument("--stats-socket", metavar="PATH",
                               help="HAProxy's runtime socket (default the shipped "
                                    "/tmp/loadtarget-haproxy.sock)")
    render_parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                               help=f"service port of replicas given without one "
                                    f"(default {DEFAULT_PORT})")
    render_parser.add_argument("--metrics-port", type=int, default=DEFAULT_METRICS_PORT,
                               help=f"operator port of replicas given without one "
                                    f"(default {DEFAULT_METRICS_PORT})")
    render_parser.add_argument("--config", default=SHIPPED,
                               help="the configuration to start from (default the shipped one)")
    args = parser.parse_args(argv)

    servers = []
    seen = set()
    for text in args.replicas:
        try:
            address, metrics_port = parse_replica(text, args.port, args.metrics_port)
        except ValueError as e:
            parser.error(str(e))
        if address in seen:
            parser.error(f"replica {address} given twice")
        seen.add(address)
        servers.append((f"replica{len(servers) + 1}", address, metrics_port))
    with open(args.config, encoding="utf-8") as f:
        text = f.read()
    try:
        sys.stdout.write(render(text, args.bind, args.stats_socket, servers))
    except ValueError as e:
        print(f"haproxy_config.py: {args.config}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
