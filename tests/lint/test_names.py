#!/usr/bin/env python3
"""Every test name that CTest lists for a build (`ctest -N`) reads the same in every build and
says which case it is: no name holds a byte dump of a test parameter or a memory address, and no
parameterized case is known by its index alone.

    test_names.py --build-dir DIR [--ctest PATH]

GoogleTest names a value-parameterized case by printing its parameter, and a struct without a
PrintTo prints as "72-byte object <20-F9 3D-A0 ...>": its pointer and padding bytes, which differ
between the release and the sanitizer builds, and from one build to the next. Such a name cannot be
given to `ctest -R` from one build to another, nor read. A parameter type needs a PrintTo and its
INSTANTIATE_TEST_SUITE_P a name generator (tests/unit/limit_body_test.cpp shows both). Without
the generator, tests/CMakeLists.txt's NO_PRETTY_VALUES leaves the case its index ("Name/7"): stable,
but a number to look up, and one that moves when a case is added above it.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# What GoogleTest prints for a value it has no printer for, and what an address prints as.
UNSTABLE_RE = re.compile(r"\d+-byte object <|\bobject <[0-9A-F]{2}-|\b0x[0-9a-fA-F]{6,}")
# A value-parameterized case that GoogleTest could only number: Prefix/Suite.Test/7.
INDEX_NAME_RE = re.compile(r"^[^ ]+\.[^ /]+/\d+$")
TEST_LINE_RE = re.compile(r"^\s*Test\s+#\d+: (?P<name>.*)$")


def list_tests(ctest, build_dir):
    """`ctest -N` of build_dir, run from a scratch directory that includes it: CTest writes
    Testing/Temporary/LastTest.log wherever it runs, even to list, and in the build directory that
    would replace the log of the very run this test is part of."""
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
            f.write(f'subdirs("{os.path.abspath(build_dir)}")\n')
        return subprocess.run([ctest, "-N", "--test-dir", scratch],
                              capture_output=True, text=True, timeout=120)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--ctest", default="ctest")
    args = parser.parse_args()

    listing = list_tests(args.ctest, args.build_dir)
    if listing.returncode != 0:
        print(f"ctest -N failed ({listing.returncode}):\n{listing.stdout}{listing.stderr}",
              file=sys.stderr)
        return 1
    names = [m.group("name") for m in map(TEST_LINE_RE.match, listing.stdout.splitlines()) if m]
    if not names:
        print(f"ctest -N listed no tests:\n{listing.stdout}", file=sys.stderr)
        return 1
    unstable = [n for n in names if UNSTABLE_RE.search(n)]
    numbered = [n for n in names if INDEX_NAME_RE.match(n)]
    for name in unstable:
        print(f"a name that differs from build to build: {name[:160]}", file=sys.stderr)
    for name in numbered:
        print(f"a case known by its index alone: {name}", file=sys.stderr)
    if unstable or numbered:
        print(f"{len(unstable) + len(numbered)} of {len(names)} test names hold a byte dump, an "
              "address or an index: give the parameter type a PrintTo and its "
              "INSTANTIATE_TEST_SUITE_P a name generator", file=sys.stderr)
        return 1
    print(f"{len(names)} test names, none with a byte dump, an address or a bare index")
    return 0


if __name__ == "__main__":
    sys.exit(main())
