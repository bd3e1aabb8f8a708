#!/usr/bin/env bash
# An edited header rebuilds what includes it: in a copy of the sources, built once, an
# `#error` appended to each header named must fail the next (incremental) build of the
# programs, with the header named in the error. Usage: SOURCE_DIR [HEADER...] (paths under
# src/, as dos/services.h); with none named, every header of the layers' include trees.
set -u
source_dir=${1:?source directory}
shift
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failed=0
fail() { echo "$*"; failed=1; }

source "$(dirname "$0")/source_copy.sh"
copy=$work/src-copy
copy_sources "$source_dir" "$copy" || { echo "cannot copy the sources"; exit 1; }
build=$work/build
jobs=${QUIBREL_JOBS:-6}
targets=(--target quibrel --target quibrel-check --target quibrel-report)

cmake -S "$copy" -B "$build" -DQUIBREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null ||
  { echo "configure failed"; exit 1; }
cmake --build "$build" -j"$jobs" "${targets[@]}" >"$work/first.txt" 2>&1 ||
  { cat "$work/first.txt"; echo "the first build failed"; exit 1; }

headers=("$@")
if ((${#headers[@]} == 0)); then
  mapfile -t headers < <(cd "$build/include" && find . -mindepth 3 ! -type d | cut -d/ -f3- | sort)
fi
((${#headers[@]} > 0)) || { echo "no header to edit"; exit 1; }

for header in "${headers[@]}"; do
  file=$copy/src/$header
  [[ -f $file ]] || { fail "no header src/$header"; continue; }
  cp -p -- "$file" "$work/kept"
  echo '#error edited header' >>"$file"
  if cmake --build "$build" -j"$jobs" "${targets[@]}" >"$work/out.txt" 2>&1; then
    fail "src/$header: the build still succeeds after #error was appended to it"
  elif ! grep -q "$header.*#error edited header\|$header:.*error: #error" "$work/out.txt"; then
    fail "src/$header: the build failed, but not at the header:"$'\n'"$(tail -5 "$work/out.txt")"
  fi
  cp -p -- "$work/kept" "$file"
  touch -- "$file"  # newer than the failed build's view of it
done
((failed)) || echo "${#headers[@]} headers: each edit fails the incremental build"
exit $failed
