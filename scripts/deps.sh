#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet: those at
# the top of the list, and those of each set named on the command line (`deps.sh bench` adds the
# lines below "[bench]"). Runs `apt-get update` once, and only when something is missing. Uses sudo
# when not root; with neither root nor sudo it prints the command to run and exits 1. Servers it
# installs are not started as system services. A line "PACKAGE ?COMMAND" counts as missing only
# while COMMAND is not on the PATH either.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="${here}/packages.txt"

sets=" $* "
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" |
  awk -v sets="$sets" '/^\[.*\]$/ { set = substr($0, 2, length($0) - 2); next }
                       set == "" || index(sets, " " set " ") { print }')

missing=()
for entry in "${wanted[@]}"; do
  # "PACKAGE ?COMMAND" (spaces are gone by now): wanted only while COMMAND is not on the PATH,
  # for tools that may come from elsewhere (NodeSource's nodejs brings npm and conflicts with
  # Debian's npm package).
  pkg="${entry%%\?*}"
  if [[ "$entry" == *\?* ]] && command -v "${entry#*\?}" >/dev/null 2>&1; then
    continue
  fi
  status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)"
  if [[ "$status" != ii* ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "deps.sh: missing packages: ${missing[*]}"

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "deps.sh: not root and sudo is not available; as root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

# Some of these packages are servers (prometheus, nginx) that Debian would start as system
# services; the project only runs them itself, on ports of its own. While installing, a policy
# that refuses service starts is put in place, unless the machine has one of its own.
policy=/usr/sbin/policy-rc.d
if [[ ! -e "$policy" ]]; then
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
fi

# Others may be installing at the same time. apt-get install waits for the dpkg lock by itself
# (DPkg::Lock::Timeout), but apt-get update gives up at once on a held lock of the package
# lists, so it is tried again for as long.
update_log="$(mktemp)"
for ((waited = 0; ; waited += 10)); do
  if "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update 2>"$update_log"; then
    cat "$update_log" >&2
    break
  fi
  cat "$update_log" >&2
  if ! grep -q 'Could not get lock' "$update_log" || ((waited >= 600)); then
    rm -f "$update_log"
    exit 1
  fi
  echo "deps.sh: the package lists are locked by another apt; trying again in 10 s" >&2
  sleep 10
done
rm -f "$update_log"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
