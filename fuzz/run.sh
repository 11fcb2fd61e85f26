#!/usr/bin/env bash
# Runs every fuzzer for SECONDS (default 30) on a copy of its seed corpus, building the fuzz
# preset first when needed. Prints each fuzzer's executions, rate and coverage, and exits non-zero
# if any of them found a crash, a leak or a time-out. Inputs that fail are kept under
# build/fuzz/artifacts/<fuzzer>/; the grown corpus is thrown away with the temporary directory.
#
#   fuzz/run.sh                       30 seconds each
#   fuzz/run.sh 3600                  an hour each
#   fuzz/run.sh 3600 session_fuzz     an hour, that one only
#
# Environment: FUZZ_JOBS (build parallelism, default 8), FUZZ_ARGS (extra libFuzzer flags).
set -euo pipefail

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS [FUZZER...]]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fuzzers=(limit_body_fuzz session_fuzz)
if [[ $# -gt 0 ]]; then
  for name in "$@"; do
    if [[ ! -d fuzz/corpus/$name ]]; then
      echo "$0: no fuzzer named $name (there are: ${fuzzers[*]})" >&2
      exit 2
    fi
  done
  fuzzers=("$@")
fi
build=build/fuzz
if [[ ! -f $build/build.ninja ]]; then
  cmake --preset fuzz
fi
cmake --build --preset fuzz -j "${FUZZ_JOBS:-8}"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
passed=0
failed=0
summary=()
for name in "${fuzzers[@]}"; do
  corpus=$work/$name
  artifacts=$root/$build/artifacts/$name
  log=$work/$name.log
  mkdir -p "$corpus" "$artifacts"
  cp -R "fuzz/corpus/$name/." "$corpus/"

  echo "== $name: ${seconds}s"
  rc=0
  # libFuzzer stops itself after -max_total_time; the outer bound only guards against a run that
  # cannot stop (its last input may take up to -timeout, and the final leak check some more).
  # shellcheck disable=SC2086
  timeout --kill-after=10 $((seconds + 60)) \
    "$build/fuzz/$name" "$corpus" \
      -max_total_time="$seconds" -dict=fuzz/http.dict -max_len=65536 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} \
      >"$log" 2>&1 || rc=$?

  grep -E '^(INFO: Seed|#[0-9]+[[:space:]]+(INITED|DONE)|stat::)' "$log" || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n1 || true)
  if [[ $rc -ne 0 ]]; then
    status=1
    echo "-- $name FAILED (exit $rc); the end of its log:"
    tail -n 60 "$log"
    grep -E 'Test unit written to|^artifact_prefix' "$log" || true
    summary+=("$name: FAILED (exit $rc) after ${execs:-?} executions; see $build/artifacts/$name/")
    failed=$((failed + 1))
  else
    summary+=("$name: ${execs:-?} executions, ${rate:-?} exec/s, ${cov:-no coverage line}")
    passed=$((passed + 1))
  fi
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
exit $status
