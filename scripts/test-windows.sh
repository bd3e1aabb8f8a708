#!/usr/bin/env bash
# Cross-builds quibrel.exe with MinGW-w64 (the windows preset) and the contract suite of the
# Win32 host, and runs both under Wine, headless, in a fresh Wine prefix made once for the
# run and removed after it: the contract suite (the windows-contract test preset) and the
# end-to-end suite against quibrel.exe (the windows test preset: the release build's e2e
# tests with QUIBREL_BINARY naming quibrel.exe). Usage: scripts/test-windows.sh [JOBS]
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
wineserver -p                # one server for every test of the suite, until finish
wineboot -i >/dev/null 2>&1  # takes seconds: once for the run, not for each test

# Wine 8's console stops passing a pseudo-terminal's keys on to a program once a Windows
# program started earlier by the same test process has ended normally (not a fault of
# quibrel.exe: seen with the old binaries too); ctest runs each test in a process of its
# own, so the console tests meet no such program.
export QUIBREL_WINE="$(command -v wine)"
status=0
ctest --preset windows-contract -j"$jobs" || status=1
# Wine's console drops a key at times (once in some ten runs of the suite, a key sent after
# Ctrl+C never reached the program): a console test that fails is run once more, alone, and
# said so; any other failure stands.
if ! ctest --preset windows -j"$jobs"; then
  failed_tests=$(cut -d: -f2- build-release/Testing/Temporary/LastTestsFailed.log)
  if grep -qv '^e2e\.Console' <<<"$failed_tests"; then
    status=1
  else
    echo "== once more, alone, under Wine's console: $(tr '\n' ' ' <<<"$failed_tests")"
    ctest --preset windows --rerun-failed || status=1
  fi
fi
exit $status
