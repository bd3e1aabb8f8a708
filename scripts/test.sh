#!/usr/bin/env bash
# Builds quibrel twice (optimised, and with AddressSanitizer and UBSan) and runs every
# test against both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}" /usr/include/gtest/gtest.h:libgtest-dev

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
