#!/usr/bin/env bash
# Builds quibrel twice (optimised, and with AddressSanitizer and UBSan) and runs every
# test against both builds, then fuzzes for a short while (scripts/fuzz.sh), and ends with
# one summary of them all. QUIBREL_JOBS sets the parallel jobs (default: every CPU).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
packages=("${build_tools[@]}" /usr/include/gtest/gtest.h:libgtest-dev)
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
for variant in release asan; do
  dir="$root/build-test-$variant"
  if [[ $variant == asan ]]; then
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUIBREL_SANITIZE=ON)
  else
    flags=(-DCMAKE_BUILD_TYPE=Release)
  fi
  echo "== $variant build"
  if ! cmake -S "$root" -B "$dir" "${flags[@]}" -DQUIBREL_WERROR=ON >/dev/null ||
     ! cmake --build "$dir" -j"$jobs"; then
    summary+=("$variant: the build failed")
    failed=1
    continue
  fi
  echo "== $variant tests"
  status=0
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" 2>&1 | tee "$logs/$variant.log" || status=$?
  counts=$(grep -E '^[0-9]+% tests passed' "$logs/$variant.log" | tail -n 1)
  summary+=("$variant: ${counts:-no test ran}")
  [[ $status -eq 0 && -n $counts ]] || failed=1
done

if [[ $windows == 1 ]]; then
  status=0
  "$root/scripts/test-windows.sh" "$root/build-test-release/e2e_tests" "$jobs" 2>&1 |
    tee "$logs/windows.log" || status=$?
  counts=$(grep -E '^windows tests: ' "$logs/windows.log" | tail -n 1)
  summary+=("windows under Wine: ${counts:-the build failed, or Wine}")
  summary[-1]=${summary[-1]/windows tests: /}
  [[ $status -eq 0 && -n $counts ]] || failed=1
else
  summary+=("windows under Wine: skipped (no MinGW-w64 or no Wine)")
fi

status=0
QUIBREL_JOBS=$jobs "$root/scripts/fuzz.sh" 2>&1 | tee "$logs/fuzz.log" || status=$?
fuzzing=$(grep -cE '^fuzz_[a-z_]+: [0-9?]+ runs, no finding' "$logs/fuzz.log" || true)
if grep -q '^== fuzzing skipped' "$logs/fuzz.log"; then
  summary+=("fuzzing: skipped (no clang with libFuzzer)")
elif [[ $status -eq 0 ]]; then
  summary+=("fuzzing: $fuzzing targets, no finding")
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
