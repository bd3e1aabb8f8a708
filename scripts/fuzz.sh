#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the fuzz preset, in build-fuzz) and runs
# each for a short fixed time on a copy of its seed corpus, all at once; any finding fails
# the script, and the input that caused it is kept in build-fuzz/findings. Without clang and
# libFuzzer, fuzzing is skipped. QUIBREL_FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${QUIBREL_FUZZ_SECONDS:-30}
targets=(line_reader name_expansion word_splitter run host_names report_parser)
dir="$root/build-fuzz"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# clang++ with its libFuzzer run-time (Debian: clang and libclang-rt-14-dev).
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v clang++ >/dev/null 2>&1 ||
   ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer,address,undefined -o "$work/probe" - \
       >/dev/null 2>&1; then
  echo "== fuzzing skipped: clang++ with libFuzzer is not installed (clang, libclang-rt-14-dev)"
  exit 0
fi

echo "== fuzz build"
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"${QUIBREL_JOBS:-$(nproc)}")

echo "== fuzzing, ${seconds}s per target"
findings="$dir/findings"
mkdir -p "$findings"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target"
  cp "$root/tests/fuzz/corpus/$target/"* "$work/corpus/$target/"
  rm -f "$findings/$target-"*
  "$dir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work/corpus/$target" \
    >"$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz_$target: ${runs:-?} runs, no finding"
  else
    failed=1
    echo "fuzz_$target: FINDING" >&2
    tail -n 40 "$work/$target.log" >&2
    for artifact in "$findings/$target-"*; do
      [[ -e $artifact ]] || continue
      echo "input $artifact:" >&2
      od -An -tx1 -v "$artifact" | head -n 20 >&2
    done
  fi
done
exit "$failed"
