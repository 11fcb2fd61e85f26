#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, where the machine allows
# it (root, unshare and ip), so that a test's servers on port 8080 and the like meet no other
# program of the machine, and no other program meets them. Elsewhere the command runs as it is.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
