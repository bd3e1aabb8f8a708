#!/usr/bin/env bash
# Builds quibrel twice (the release and asan presets: optimised, and with AddressSanitizer
# and UBSan) and runs every test against both builds, the Windows build under Wine where it
# can (scripts/test-windows.sh), then fuzzes for a short while (scripts/fuzz.sh), and ends
# with one summary of them all. QUIBREL_JOBS sets the parallel jobs (default: every CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
packages=("${build_tools[@]}" /usr/include/gtest/gtest.h:libgtest-dev)
packages+=("${report_test_tools[@]}")
# As root clang and libFuzzer are installed too, strace, which makes faults happen at an
# exact call for the end-to-end suite, and sshd and sshfs for a shared tree; for another
# user those tests are skipped without them.
if [[ $(id -u) -eq 0 ]]; then packages+=("${fuzz_tools[@]}" strace:strace "${shared_tree_tools[@]}"); fi
ensure_packages "${packages[@]}"
# The Windows build is tested under Wine where MinGW-w64 and Wine are there; as root, or
# with QUIBREL_TEST_WINDOWS=1 (.ci/run), they are installed, or their absence is an error.
windows=0
if [[ $(id -u) -eq 0 || ${QUIBREL_TEST_WINDOWS:-0} == 1 ]]; then
  ensure_packages "${windows_tools[@]}"
  windows=1
elif command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  windows=1
fi

jobs=${QUIBREL_JOBS:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
failed=0
cd "$root"

# Runs a step, its output shown and kept: "NAME: passed" or "NAME: FAILED" in the summary,
# with the tally of its tests where it gave one (passed, skipped and failed apart: ctest's
# own line counts a skipped test as passed), and why the skipped ones were.
step() {
  local name=$1 status=0
  shift
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  local tally
  tally=$(sed -n 's/^== tally: //p' "$logs/$name.log" | tail -n 1)
  if [[ $status -eq 0 ]]; then
    summary+=("$name: passed${tally:+ ($tally)}")
  else
    summary+=("$name: FAILED${tally:+ ($tally)}")
    failed=1
  fi
  local reason
  while IFS= read -r reason; do
    summary+=("  skipped $reason")
  done < <(sed -n 's/^== skipped //p' "$logs/$name.log")
}

# A preset's whole suite, then its tally.
suite() {
  local preset=$1 status=0
  ctest --preset "$preset" -j"$jobs" 2>&1 | tee "$logs/ctest-$preset.out" || status=$?
  "$root/scripts/ctest-tally.sh" "$logs/ctest-$preset.out" \
    "build-$preset/Testing/Temporary/LastTest.log"
  return $status
}

for variant in release asan; do
  echo "== $variant build"
  if ! cmake --preset "$variant" >/dev/null || ! cmake --build --preset "$variant" -j"$jobs"; then
    summary+=("$variant: the build FAILED")
    failed=1
    continue
  fi
  echo "== $variant tests"
  step "$variant" suite "$variant"
done

if [[ $windows == 1 ]]; then
  step "windows under Wine" "$root/scripts/test-windows.sh" "$jobs"
else
  summary+=("windows under Wine: skipped (no MinGW-w64 or no Wine)")
fi

if QUIBREL_JOBS=$jobs "$root/scripts/fuzz.sh" 2>&1 | tee "$logs/fuzz.log"; then
  if grep -q '^== fuzzing skipped' "$logs/fuzz.log"; then
    summary+=("fuzzing: skipped (no clang with libFuzzer)")
  else
    summary+=("fuzzing: ${QUIBREL_FUZZ_SECONDS:-30} s for each target, no finding")
  fi
else
  summary+=("fuzzing: FAILED (its output above; findings kept in build-fuzz/findings)")
  failed=1
fi

echo "== summary"
printf '   %s\n' "${summary[@]}"
if [[ $failed -ne 0 ]]; then
  echo "== FAILED"
  exit 1
fi
echo "== all passed"
