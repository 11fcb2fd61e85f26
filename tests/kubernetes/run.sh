#!/usr/bin/env bash
# Runs the manifest tests from WORK_DIR (a directory of the build tree): installs the pinned
# validator packages there with `npm ci` when package.json or the lock file changed since the
# last install, so that later runs need no network, then runs the tests with Node's test runner.
# Usage: run.sh WORK_DIR
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="${1:?usage: run.sh WORK_DIR}"
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing; scripts/deps.sh installs it" >&2; exit 1; }
done
mkdir -p "$work"

# Node resolves packages next to the importing script, so the scripts run from the work
# directory, beside its node_modules; the source tree stays free of installs.
cp "$here"/package.json "$here"/package-lock.json "$here"/*.mjs "$work"/

stamp="$work/node_modules/.installed-from"
if ! cat "$work/package.json" "$work/package-lock.json" | cmp -s - "$stamp"; then
  (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
  cat "$work/package.json" "$work/package-lock.json" >"$stamp"
fi

cd "$work"
LOADTARGET_MANIFESTS="$(cd "$here/../../deploy/kubernetes" && pwd)" exec node --test manifests.test.mjs
