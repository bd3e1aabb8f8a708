#!/usr/bin/env bash
# The tally of one or more ctest runs, from each test's own result line in ctest's output
# (ctest's "100% tests passed" counts a skipped test as passed): how many passed, were
# skipped and failed, and why each skipped one was (the reason GTEST_SKIP gave, from the
# run's Testing/Temporary/LastTest.log). Usage: ctest-tally.sh OUTPUT LAST_TEST_LOG
# [OUTPUT LAST_TEST_LOG]..., a LAST_TEST_LOG of - for none. Prints
#   == tally: P passed, S skipped, F failed, of T
#   == skipped N: REASON          (one line a reason, the most frequent first)
set -euo pipefail
(($# > 0 && $# % 2 == 0)) || { echo "usage: $0 OUTPUT LAST_TEST_LOG..." >&2; exit 2; }
outputs=() logs=()
while (($# > 0)); do
  outputs+=("$1")
  [[ $2 == - ]] || logs+=("$2")
  shift 2
done

# "12/433 Test #221: NAME ....***Skipped   0.00 sec": the result is the word after the dots.
awk '
  /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
    total++
    if ($0 ~ /\*\*\*Skipped/) skipped++
    else if ($0 ~ / Passed +[0-9.]+ sec/) passed++
    else failed++
  }
  END { printf "== tally: %d passed, %d skipped, %d failed, of %d\n", passed, skipped, failed, total }
' "${outputs[@]}"

# The skipped tests by name, from the outputs, and each one's reason from the logs: the
# line after gtest's "FILE:LINE: Skipped".
skipped_names=$(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: (.*[^ .]) *\.*\*\*\*Skipped.*/\1/p' \
                "${outputs[@]}" | sort -u)
[[ -n $skipped_names ]] || exit 0
((${#logs[@]} > 0)) || logs=(/dev/null)
awk -v names="$skipped_names" '
  BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
  /^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); test = $0; next }
  after_skip { reason[test] = $0; after_skip = 0; next }
  /: Skipped$/ { after_skip = 1 }
  END {
    for (name in wanted) counts[name in reason && reason[name] != "" ? reason[name] : "no reason given"]++
    for (why in counts) printf "%d\t%s\n", counts[why], why
  }
' "${logs[@]}" | sort -t$'\t' -k1,1nr -k2 | awk -F'\t' '{ printf "== skipped %d: %s\n", $1, $2 }'
