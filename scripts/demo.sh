#!/usr/bin/env bash
# Builds quibrel and records a demo upload against the example host tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target quibrel >/dev/null

# The host writes its tree; here a copy of the example stands in for it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/examples/." "$work/"
cd "$work"
echo "$ quibrel quibrel.cfg c:\\up\\file.zip"
status=0
"$root/build/quibrel" quibrel.cfg 'c:\up\file.zip' || status=$?
echo "exit code $status; quibrel.log now holds:"
cat quibrel.log
