"""deploy/haproxy/haproxy.cfg pointed at replicas whose addresses are known: what the fleet tests
and the simulated fleet run. The bind address and the stats socket are replaced, and the
server-template, which looks the replicas up in DNS, becomes one server line per replica, with
the resolvers section it uses gone, so that no lookup is made."""

import re


def render(text, bind, socket_path, servers):
    """text: the shipped configuration; bind: HOST:PORT to listen on; servers: (name, HOST:PORT,
    metrics port) for each replica. Raises ValueError where the configuration no longer has the
    one line of each kind that this replaces."""
    lines = text.split("\n")

    def one(pattern):
        hits = [i for i, line in enumerate(lines) if re.match(pattern, line)]
        if len(hits) != 1:
            raise ValueError(f"want one line matching {pattern!r}, found {len(hits)}")
        return hits[0]

    lines[one(r"^\s+bind \S+$")] = f"    bind {bind}"
    i = one(r"^\s+stats socket \S+")
    lines[i] = re.sub(r"stats socket \S+", f"stats socket {socket_path}", lines[i])
    i = one(r"^\s+server-template ")
    lines[i:i + 1] = [f"    server {name} {address} check port {metrics_port}"
                      for name, address, metrics_port in servers]
    start = one(r"^resolvers ")
    end = start + 1
    while end < len(lines) and (not lines[end] or lines[end][0] in " \t#"):
        end += 1
    del lines[start:end]
    return "\n".join(lines)
