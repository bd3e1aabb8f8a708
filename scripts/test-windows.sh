#!/usr/bin/env bash
# Cross-builds quibrel.exe and quibrel-check.exe with MinGW-w64 (the windows preset) and the
# contract suite of the Win32 host, and runs them under Wine, headless, in a fresh Wine
# prefix made once for the run and removed after it: the contract suite (the
# windows-contract test preset) and the end-to-end suite against quibrel.exe and
# quibrel-check.exe (the windows test preset: the release build's e2e tests with
# QUIBREL_BINARY and QUIBREL_CHECK_BINARY naming them). Usage: scripts/test-windows.sh [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
cd "$root"

echo "== windows build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
# The suite itself is a Linux program: the release build's.
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target e2e_tests

scratch=$(mktemp -d)
echo "== windows tests (Wine $(wine --version 2>/dev/null))"
source "$root/scripts/wine-prefix.sh"
# One server for every test of the suite; N: a network drive, for the tests of a tree on
# a Windows share; S: one on which a test mounts a tree that Linux runs share through
# sshfs.
export QUIBREL_WINE_NETWORK_DRIVE="$scratch/network" QUIBREL_WINE_SHARED_DRIVE="$scratch/shared"
fresh_wine_prefix "$scratch" n "$QUIBREL_WINE_NETWORK_DRIVE" s "$QUIBREL_WINE_SHARED_DRIVE"

# Wine 8's console stops passing a pseudo-terminal's keys on to a program once a Windows
# program started earlier by the same test process has ended normally (not a fault of
# quibrel.exe: seen with the old binaries too); ctest runs each test in a process of its
# own, so the console tests meet no such program.
export QUIBREL_WINE="$(command -v wine)"
status=0
# Runs ctest in a build directory, its output shown; the output and ctest's log of the run
# kept for the tally at the end.
runs=0
tallied=()
run_ctest() {
  local build=$1 result=0
  shift
  runs=$((runs + 1))
  ctest "$@" 2>&1 | tee "$scratch/run$runs.out" || result=$?
  cp "$build/Testing/Temporary/LastTest.log" "$scratch/run$runs.log" 2>/dev/null ||
    : >"$scratch/run$runs.log"
  tallied+=("$scratch/run$runs.out" "$scratch/run$runs.log")
  return $result
}
run_ctest build-windows --preset windows-contract -j"$jobs" || status=1
# Wine's console drops a key now and then when its test runs beside many other Windows
# programs (a key sent after Ctrl+C never reached the program, in about half the full runs
# that followed the contract suite; never in a run of its own): the console tests run alone,
# after the rest, and one that fails is run once more, said so, and counted by that try.
run_ctest build-release --preset windows -j"$jobs" -E '^e2e\.Console' || status=1
if ! run_ctest build-release --preset windows -R '^e2e\.Console'; then
  echo "== once more, under Wine's console: $(cut -d: -f2- build-release/Testing/Temporary/LastTestsFailed.log | tr '\n' ' ')"
  # The first try's failures are counted by the second try alone.
  sed -i -E '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /{/ Passed +[0-9.]+ sec|\*\*\*Skipped/!d}' \
    "$scratch/run$runs.out"
  run_ctest build-release --preset windows --rerun-failed || status=1
fi
# One tally over the runs, with why tests were skipped, for scripts/test.sh's summary.
"$root/scripts/ctest-tally.sh" "${tallied[@]}"
exit $status
