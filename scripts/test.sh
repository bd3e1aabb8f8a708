#!/usr/bin/env bash
# Builds quibrel twice (optimised, and with AddressSanitizer and UBSan) and runs every
# test against both builds, then fuzzes for a short while (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
packages=("${build_tools[@]}" /usr/include/gtest/gtest.h:libgtest-dev)
# As root clang and libFuzzer are installed too, and strace, which holds a run between two
# writes for the end-to-end suite; for another user those tests are skipped without them.
if [[ $(id -u) -eq 0 ]]; then packages+=("${fuzz_tools[@]}" strace:strace); fi
ensure_packages "${packages[@]}"

jobs=$(nproc)
for variant in release asan; do
  dir="$root/build-test-$variant"
  if [[ $variant == asan ]]; then
    flags=(-DCMAKE_BUILD_TYPE=Debug -DQUIBREL_SANITIZE=ON)
  else
    flags=(-DCMAKE_BUILD_TYPE=Release)
  fi
  echo "== $variant build"
  cmake -S "$root" -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== $variant tests"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done

"$root/scripts/fuzz.sh"
