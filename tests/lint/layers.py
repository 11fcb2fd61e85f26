#!/usr/bin/env python3
"""Checks that the layers of cmd/ include only the headers of the layers below them.

The libraries of CMakeLists.txt make a call across layers a link error, but a header-only include
(a server file reaching limiter/spin_lock.hpp, or the service's http.hpp) compiles all the same.
This reads every '#include "cmd/api/..."' line under cmd/ and fails on an include of a layer that
the including file's layer may not use, and on a file that is in no layer.

    layers.py [--source-dir DIR]

The layers, lowest first, and what each may include besides itself:
    server/    the HTTP layer        nothing
    metrics/   what is counted       server/
    limiter/   the limiter's queues  server/; included only by the limiter (limiter.{hpp,cpp})
    ./         the service           server/, metrics/, limiter/ (the limiter's own files only)
    operator/  the operator side     server/, metrics/, the service
    main.cpp   the entry point       all of the above but limiter/
"""

import argparse
import os
import re
import sys

HTTP = "cmd/api/http/"
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"(?P<path>cmd/[^"]+)"')

MAY_USE = {
    "server": {"server"},
    "metrics": {"metrics", "server"},
    "limiter": {"limiter", "server"},
    "service": {"service", "server", "metrics", "limiter"},
    "operator": {"operator", "service", "server", "metrics"},
    "main": {"main", "operator", "service", "server", "metrics"},
}
# limiter/ holds the limiter's internals: of the service, only the limiter itself includes them.
LIMITER_OWNERS = {HTTP + "limiter.hpp", HTTP + "limiter.cpp"}

def layer_of(path):
    """The layer of a path relative to the source directory, or None for one in no layer."""
    if path == "cmd/api/main.cpp":
        return "main"
    if not path.startswith(HTTP):
        return None
    rest = path[len(HTTP):]
    if "/" not in rest:
        return "service"
    folder = rest.split("/", 1)[0]
    return folder if folder in MAY_USE else None


def may_include(path, header):
    here, there = layer_of(path), layer_of(header)
    if there is None or there not in MAY_USE[here]:
        return False
    if there == "limiter" and here == "service":
        return path in LIMITER_OWNERS
    return True


def check(source_dir):
    """The faults found, one line each."""
    faults = []
    for root, _, names in os.walk(os.path.join(source_dir, "cmd")):
        for name in sorted(names):
            full = os.path.join(root, name)
            path = os.path.relpath(full, source_dir).replace(os.sep, "/")
            if not name.endswith((".hpp", ".cpp")):
                continue
            if layer_of(path) is None:
                faults.append(f"{path}: in no layer (see layers.py for the folders)")
                continue
            with open(full, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE_RE.match(line)
                    if not m:
                        continue
                    header = m.group("path")
                    if not os.path.isfile(os.path.join(source_dir, header)):
                        faults.append(f"{path}:{number}: includes {header}, which does not exist")
                    elif not may_include(path, header):
                        faults.append(f"{path}:{number}: the {layer_of(path)} layer includes "
                                      f"{header} ({layer_of(header) or 'no layer'})")
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(here)))
    args = parser.parse_args()
    faults = check(args.source_dir)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
