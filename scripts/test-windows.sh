#!/usr/bin/env bash
# Cross-builds quibrel.exe with MinGW-w64 and runs the end-to-end suite against it under
# Wine: headless, in a fresh Wine prefix made once for the run and removed after it.
# Usage: scripts/test-windows.sh E2E_TESTS [JOBS]   (E2E_TESTS: a Linux build's e2e_tests)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
e2e=$(realpath "$1")
jobs=${2:-$(nproc)}
build="$root/build-test-windows"

echo "== windows build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUIBREL_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko to offer, no prompt for them
unset DISPLAY WAYLAND_DISPLAY
finish() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$scratch"
}
trap finish EXIT
echo "== windows tests (Wine $(wine --version 2>/dev/null))"
mkdir -p "$WINEPREFIX"
wineserver -p                # one server for every run of the suite, until finish
wineboot -i >/dev/null 2>&1  # takes seconds: once for the run, not for each test

export QUIBREL_BINARY="$build/quibrel.exe" QUIBREL_WINE="$(command -v wine)"
# Wine 8's console stops passing a pseudo-terminal's keys on to a program once a Windows
# program started earlier by the same test process has ended normally (not a fault of
# quibrel.exe: seen with the old binaries too), so the console tests run in a process of
# their own, beside the shards of the rest.
console='*Console*'
pids=()
for ((shard = 0; shard < jobs; ++shard)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard "$e2e" --gtest_filter="${GTEST_FILTER:-*}:-$console" \
    >"$scratch/shard$shard" 2>&1 &
  pids+=($!)
done
"$e2e" --gtest_filter="$console" >"$scratch/shard-console" 2>&1 &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [[ $failed -ne 0 ]]; then cat "$scratch"/shard*; fi
count() { cat "$scratch"/shard* | grep -c "^\[ *$1 *\] .* ms)$" || true; }
echo "windows tests: $(count OK) passed, $(count SKIPPED) skipped (they need a POSIX host), $(count FAILED) failed"
exit $failed
