"""What a lint test does when its tool is not installed: skip (CTest's SKIP_RETURN_CODE 77), or
fail under CI=true, where the test command has installed every tool and a missing one is a fault
of the set-up, not of this machine."""

import os
import sys

SKIP_EXIT_STATUS = 77


def in_ci():
    return os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")


def exit_status(reason):
    """The exit status for a tool missing for reason, which is printed."""
    if in_ci():
        print(f"CI={os.environ['CI']}: failing instead of skipping, since the test command "
              f"installs it: {reason}", file=sys.stderr)
        return 1
    print(f"skipped: {reason}", file=sys.stderr)
    return SKIP_EXIT_STATUS
