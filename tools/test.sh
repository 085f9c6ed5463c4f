#!/usr/bin/env bash
# Installs what is missing, builds, fuzzes each reader for a bounded time and runs every test.
# The tests run as root: they make network namespaces, firewall tables and private mounts.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh --tests

jobs=$(nproc)
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"

# The release build (what tools/run.sh builds, benchmarks included): -O3 brings warnings of its own.
# Its tests too: a build without automation, as users and packagers make it, must skip the window
# tests (no driver can reach its window) and end them in seconds instead of starting windows.
cmake --preset release-tests >/dev/null
cmake --build --preset release-tests -j "$jobs"
noauto_log=build/release-tests/window-tests.log
ctest --test-dir build/release-tests -R 'WindowTest|FrontendTest|FrontendTunnelTest|WebDriverHarness|WaylandSession' \
  -j "$jobs" --timeout 120 -V >"$noauto_log" 2>&1 || { cat "$noauto_log" >&2; exit 1; }
skipped=$(grep -c 'built without TUNVEXOR_AUTOMATION' "$noauto_log" || true)
if ((skipped == 0)); then
  echo "test: the window tests of a build without automation were not skipped:" >&2
  cat "$noauto_log" >&2
  exit 1
fi
echo "test: a build without automation skipped $skipped window tests ($(grep -m1 'Total Test time' "$noauto_log"))"

# Bounded fuzzing of every outside-input reader (libFuzzer, clang); the test build replays the seeds.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzz_seconds=${TUNVEXOR_FUZZ_SECONDS:-20}
shopt -s nullglob
fuzzers=(build/fuzz/*_fuzz)
for f in "${fuzzers[@]}"; do
  # New finds go into the build's corpus; the checked-in seeds are read as a start, never written.
  corpus=build/fuzz/corpus/$(basename "$f")
  mkdir -p "$corpus"
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "fuzz/corpus/$(basename "$f")" \
    >"build/fuzz/$(basename "$f").log" 2>&1 &
done
fuzz_failed=0
for job in $(jobs -p); do wait "$job" || fuzz_failed=1; done
for f in "${fuzzers[@]}"; do
  if grep -q -E '^==[0-9]+==ERROR|deadly signal|Test unit written' "build/fuzz/$(basename "$f").log"; then
    echo "fuzz: $(basename "$f") found a fault:" >&2
    tail -40 "build/fuzz/$(basename "$f").log" >&2
    fuzz_failed=1
  fi
done
((fuzz_failed)) && exit 1
echo "fuzz: ${#fuzzers[@]} targets ran ${fuzz_seconds}s each without a fault"

ctest --test-dir build/sanitize -j "$jobs" --output-on-failure --timeout 300
