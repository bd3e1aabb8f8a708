#!/usr/bin/env bash
# A report's address is a fixed value of its step: quibrel built from a copy of the sources
# with a comment line added at the top of every recorder file gives, over the end-to-end
# suite's failing runs and quibrel-check's cases, the very output of the build's own
# quibrel, byte for byte (QUIBREL_E2E_RECORD, the two records compared). Usage:
# SOURCE_DIR E2E_TESTS_BINARY.
set -u
source_dir=${1:?source directory}
e2e_tests=${2:?the e2e_tests binary}
work=$(mktemp -d)
chmod 755 "$work"  # the runs as another user start the patched quibrel too
trap 'rm -rf -- "$work"' EXIT
source "$(dirname "$0")/source_copy.sh"
copy=$work/src-copy
copy_sources "$source_dir" "$copy" || { echo "cannot copy the sources"; exit 1; }
for file in "$copy"/src/recorder/*.cc; do
  { echo '// A comment line added at the top: it moves every line below it.'; cat "$file"; } \
    >"$work/patched" && mv "$work/patched" "$file"
done
cmake -S "$copy" -B "$work/build" -DQUIBREL_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build "$work/build" -j"${QUIBREL_JOBS:-6}" --target quibrel >"$work/build.txt" 2>&1 ||
  { cat "$work/build.txt"; echo "the patched copy does not build"; exit 1; }

# The failing runs and the check's cases, but those that wait 10 s for what never answers.
filter='e2e/Failure.*:e2e.ReportAddress*:e2e/Check.*-*fifo*:*locked*:*still_runs*'
failed=0
for build in own patched; do
  mkdir "$work/$build"
  binary=()
  [[ $build == patched ]] && binary=(QUIBREL_BINARY="$work/build/quibrel")
  if ! env "${binary[@]}" QUIBREL_E2E_RECORD="$work/$build" "$e2e_tests" \
         --gtest_filter="$filter" >"$work/$build.txt" 2>&1; then
    echo "the suite fails with the $build quibrel:"; grep -E '^\[  FAILED  \]' "$work/$build.txt"
    failed=1
  fi
done
# The sandbox's DOS name, the process numbers and the clock differ from one run to the next.
mask() {
  sed -E 's/QE[A-Z0-9]{6}/QEXXXXXX/g; s/(process( |\\x0A +))[0-9]+/\1N/g
          s/\b[0-9]{2}:[0-9]{2}:[0-9]{2}\b/hh:mm:ss/g' "$1"
}
runs=0
for record in "$work"/own/*; do
  runs=$((runs + 1))
  name=$(basename -- "$record")
  if ! cmp -s <(mask "$record") <(mask "$work/patched/$name"); then
    echo "$name: the patched quibrel's output differs:"
    diff <(mask "$record") <(mask "$work/patched/$name") | head -6
    failed=1
  fi
done
((runs > 0)) || { echo "no run recorded"; exit 1; }
((failed)) || echo "$runs tests' runs: the same output from the patched quibrel"
exit $failed
