#!/usr/bin/env python3
"""shellcheck on every tracked shell script, or pyflakes on every tracked Python file; fails on
any finding.

    scripts.py --linter shellcheck|pyflakes [--source-dir DIR]

A file is a shell script when its name ends in .sh or its first line is a shebang of sh, bash or
dash (scripts/fleet's neighbours, .ci/run), and Python when its name ends in .py or its shebang
names python (tools/plan). The files are those git tracks; in a tree without git, every file but
the build trees and npm's packages.

Without the linter the test is skipped (exit 77); under CI=true it fails instead, since the test
command installs both (scripts/packages.txt, the [test] set), as tests/lint/clang_tidy.py does.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

import missing_tool

SHEBANG_RE = re.compile(rb"^#!\s*(?:/usr)?/bin/(?:env\s+)?(?P<interpreter>[\w.-]+)")
SHELLS = {"sh", "bash", "dash"}
# What a tree without git holds that is not ours, or not source.
UNTRACKED_DIRS = {".git", "build", "node_modules", "__pycache__"}

LINTERS = {
    # The program (Debian's name), its arguments before the files, and which files it reads.
    "shellcheck": ("shellcheck", ["--format=gcc", "--external-sources"], "shell"),
    "pyflakes": ("pyflakes3", [], "python"),
}


def tracked_files(source_dir):
    try:
        listing = subprocess.run(["git", "-C", source_dir, "ls-files", "-z"], capture_output=True,
                                 check=True, timeout=60).stdout
        return sorted(p for p in listing.decode().split("\0") if p)
    except (OSError, subprocess.CalledProcessError):
        found = []
        for root, dirs, names in os.walk(source_dir):
            dirs[:] = [d for d in dirs if d not in UNTRACKED_DIRS and not d.startswith("build")]
            found += [os.path.relpath(os.path.join(root, n), source_dir) for n in names]
        return sorted(found)


def kind(source_dir, path):
    """"shell", "python" or None."""
    if path.endswith(".sh"):
        return "shell"
    if path.endswith(".py"):
        return "python"
    full = os.path.join(source_dir, path)
    if os.path.islink(full) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        m = SHEBANG_RE.match(f.readline())
    if not m:
        return None
    interpreter = m.group("interpreter").decode()
    if interpreter in SHELLS:
        return "shell"
    if re.fullmatch(r"python[\d.]*", interpreter):
        return "python"
    return None


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--linter", required=True, choices=sorted(LINTERS))
    parser.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(here)))
    args = parser.parse_args()
    program, options, wanted = LINTERS[args.linter]

    if not shutil.which(program):
        reason = f"{program} is not installed (scripts/deps.sh installs it)"
        return missing_tool.exit_status(reason)

    files = [p for p in tracked_files(args.source_dir) if kind(args.source_dir, p) == wanted]
    if not files:
        print(f"no {wanted} files found under {args.source_dir}", file=sys.stderr)
        return 1
    run = subprocess.run([program, *options, *files], cwd=args.source_dir, capture_output=True,
                         text=True, timeout=240)
    output = (run.stdout + run.stderr).strip()
    if run.returncode != 0 or output:
        print(output, file=sys.stderr)
        print(f"{program}: findings in the {len(files)} {wanted} files above (exit status "
              f"{run.returncode})", file=sys.stderr)
        return 1
    print(f"{program}: {len(files)} {wanted} files, no findings:", " ".join(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
