#!/usr/bin/env bash
# Runs the whole test suite under load: stress-ng keeps every core busy beside ctest -j(cores),
# as on a shared or busy CI machine. Not part of every CI run; its purpose is to show that no
# test hangs or outlives its deadline when the machine is slow. It runs the sanitize build that
# tools/test.sh made. Arguments: extra ctest arguments (for example -R WindowTest).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -x build/sanitize/tests_integration ]] || ! command -v stress-ng >/dev/null; then
  echo "stress: run tools/test.sh first (it installs stress-ng and builds the tests)" >&2
  exit 1
fi
jobs=$(nproc)

stress-ng --cpu "$jobs" --timeout 3h --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null || true; wait "$stress" 2>/dev/null || true' EXIT
log=build/sanitize/stress-ctest.log
start=$SECONDS
status=0
ctest --test-dir build/sanitize -j "$jobs" --timeout 300 --output-on-failure "$@" >"$log" 2>&1 || status=$?
echo "stress: ctest ended with $status after $((SECONDS - start)) s under stress-ng --cpu $jobs (log: $log)"
grep -E '^[0-9]+% tests passed|\*\*\*Timeout|\(Failed\)|\(Timeout\)' "$log" || true
exit "$status"
