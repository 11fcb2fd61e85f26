#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet: those at
# the top of the list, and those of each set named on the command line (`deps.sh bench` adds the
# lines below "[bench]"). Runs `apt-get update` once, and only when something is missing. Uses sudo
# when not root; with neither root nor sudo it prints the command to run and exits 1. Servers it
# installs are not started as system services.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="${here}/packages.txt"

sets=" $* "
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" |
  awk -v sets="$sets" '/^\[.*\]$/ { set = substr($0, 2, length($0) - 2); next }
                       set == "" || index(sets, " " set " ") { print }')

missing=()
for pkg in "${wanted[@]}"; do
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

"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
