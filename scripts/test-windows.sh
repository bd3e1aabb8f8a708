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
# a Windows share.
export QUIBREL_WINE_NETWORK_DRIVE="$scratch/network"
fresh_wine_prefix "$scratch" n "$QUIBREL_WINE_NETWORK_DRIVE"

# Wine 8's console stops passing a pseudo-terminal's keys on to a program once a Windows
# program started earlier by the same test process has ended normally (not a fault of
# quibrel.exe: seen with the old binaries too); ctest runs each test in a process of its
# own, so the console tests meet no such program.
export QUIBREL_WINE="$(command -v wine)"
status=0
counts=$scratch/counts
# Runs ctest, its output shown, its "N% tests passed, F tests failed out of T" line kept.
run_ctest() {
  local result=0
  ctest "$@" 2>&1 | tee "$scratch/ctest.out" || result=$?
  grep -E '^[0-9]+% tests passed' "$scratch/ctest.out" >>"$counts" || true
  return $result
}
run_ctest --preset windows-contract -j"$jobs" || status=1
# Wine's console drops a key now and then when its test runs beside many other Windows
# programs (a key sent after Ctrl+C never reached the program, in about half the full runs
# that followed the contract suite; never in a run of its own): the console tests run alone,
# after the rest, and one that fails is run once more, said so, and counted by that try.
run_ctest --preset windows -j"$jobs" -E '^e2e\.Console' || status=1
if ! ctest --preset windows -R '^e2e\.Console' 2>&1 | tee "$scratch/console.out"; then
  echo "== once more, under Wine's console: $(cut -d: -f2- build-release/Testing/Temporary/LastTestsFailed.log | tr '\n' ' ')"
  run_ctest --preset windows --rerun-failed || status=1
  passed_first=$(grep -cE 'Test +#[0-9]+: .* Passed' "$scratch/console.out" || true)
  [[ $passed_first -eq 0 ]] || echo "100% tests passed, 0 tests failed out of $passed_first" >>"$counts"
else
  grep -E '^[0-9]+% tests passed' "$scratch/console.out" >>"$counts" || true
fi
# One line in ctest's form over the three runs, for scripts/test.sh's summary.
awk '{failed += $4; total += $NF} END {
  printf "%d%% tests passed, %d tests failed out of %d\n", total ? int(100 * (total - failed) / total) : 0, failed, total
}' "$counts"
exit $status
