#!/usr/bin/env python3
"""The repository's .clang-tidy (the naming rules) on every translation unit of cmd/ that a build
compiles, with that build's compile_commands.json; fails on any warning or any file clang-tidy
could not read. Headers under cmd/ are checked through the .clang-tidy's HeaderFilterRegex, each
warning reported once however many files include its header.

    clang_tidy.py --build-dir DIR [--source-dir DIR] [--jobs N]

boost_impl.cpp is left out: it compiles Asio, Beast and Boost.JSON and holds no code of ours, and
parsing it would be the largest part of a run. The other files run in parallel, as many at once as
this process may use CPUs (at most 6), since each one parses Boost's headers again.

Without clang-tidy the test is skipped (exit 77); under CI=true it fails instead, since the test
command installs clang-tidy (scripts/packages.txt, the [test] set), as tests/e2e/harness.py does
for the end-to-end tests' tools.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import time

import missing_tool

NOT_OURS = {"boost_impl.cpp"}
DIAGNOSTIC_RE = re.compile(r"^(?P<where>.+?:\d+:\d+): (?P<kind>warning|error): (?P<text>.*)$")


def sources(build_dir, source_dir):
    """The cmd/ files of compile_commands.json, and the compiler that builds them."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    cmd = os.path.join(os.path.realpath(source_dir), "cmd") + os.sep
    files, compiler = set(), None
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(cmd) and os.path.basename(path) not in NOT_OURS:
            files.add(path)
            compiler = compiler or (e.get("arguments") or e["command"].split())[0]
    return sorted(files), compiler


def unbuilt(files, source_dir):
    """cmd/ sources that no target compiles: they would never be checked."""
    found = []
    for root, _, names in os.walk(os.path.join(source_dir, "cmd")):
        for n in names:
            path = os.path.realpath(os.path.join(root, n))
            if n.endswith(".cpp") and n not in NOT_OURS and path not in files:
                found.append(path)
    return sorted(found)


def gcc_include_dir(compiler):
    """g++'s own include directory, which holds libbacktrace's backtrace.h (Boost.Stacktrace's
    backend). clang does not search it, and without it every file that reaches the stack-trace
    header fails to parse. Searched last, so clang's own intrinsics headers still win."""
    if not compiler or "g++" not in os.path.basename(compiler):
        return None
    try:
        out = subprocess.run([compiler, "-print-file-name=include"], capture_output=True,
                             text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return out if os.path.isdir(out) else None


def tidy(clang_tidy, build_dir, extra_args, path):
    cmd = [clang_tidy, "-p", build_dir, "--quiet"] + [f"--extra-arg={a}" for a in extra_args]
    run = subprocess.run(cmd + [path], capture_output=True, text=True)
    found = [m for m in map(DIAGNOSTIC_RE.match, run.stdout.splitlines()) if m]
    return path, run.returncode, found, run.stderr


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--jobs", type=int, default=min(6, len(os.sched_getaffinity(0))))
    args = parser.parse_args()

    clang_tidy = shutil.which("clang-tidy")
    if not clang_tidy:
        reason = "clang-tidy is not installed (scripts/deps.sh installs it)"
        return missing_tool.exit_status(reason)

    files, compiler = sources(args.build_dir, args.source_dir)
    missing = unbuilt(set(files), args.source_dir)
    if not files or missing:
        print("sources under cmd/ that compile_commands.json does not compile, so that clang-tidy "
              f"cannot check them: {missing or 'all of them'}", file=sys.stderr)
        return 1
    extra = [f"-idirafter{d}" for d in [gcc_include_dir(compiler)] if d]

    start = time.monotonic()
    diagnostics, failed = {}, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, status, found, stderr in pool.map(
                lambda p: tidy(clang_tidy, args.build_dir, extra, p), files):
            for m in found:
                diagnostics.setdefault(m.group("where"), f"{m.group('kind')}: {m.group('text')}")
            if status != 0 and not found:
                failed.append((path, stderr.strip()))
    elapsed = time.monotonic() - start

    for where in sorted(diagnostics, key=lambda w: (w.rsplit(":", 2)[0], w)):
        print(f"{os.path.relpath(where, args.source_dir)}: {diagnostics[where]}")
    for path, stderr in failed:
        print(f"clang-tidy failed on {os.path.relpath(path, args.source_dir)}:\n{stderr}")
    print(f"clang-tidy: {len(files)} files, {args.jobs} at once, {elapsed:.1f} s; "
          f"{len(diagnostics)} warnings or errors")
    return 1 if diagnostics or failed else 0


if __name__ == "__main__":
    sys.exit(main())
