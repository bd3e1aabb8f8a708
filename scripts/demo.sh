#!/usr/bin/env bash
# Builds quibrel and records a demo upload against the example host tree, which it keeps
# in build/demo for a look afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF \
  -DQUIBREL_WERROR=ON >/dev/null
cmake --build "$root/build" -j"${QUIBREL_JOBS:-$(nproc)}" --target quibrel >/dev/null

# The host writes its tree; here a fresh copy of the example stands in for it.
work="$root/build/demo"
rm -rf "$work"
mkdir -p "$work"
cp -r "$root/examples/." "$work/"
cd "$work"
echo "$ cd $work"
echo "$ quibrel quibrel.cfg c:\\up\\file.zip"
status=0
"$root/build/quibrel" quibrel.cfg 'c:\up\file.zip' </dev/null || status=$?
echo "exit code $status; quibrel.log now holds:"
cat quibrel.log
echo "The demo tree is kept in $work (quibrel.cfg, bbs/node.dat, bbs/mwork/whoson.1, quibrel.log)."
