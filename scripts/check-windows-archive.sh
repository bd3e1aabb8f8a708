#!/usr/bin/env bash
# What a Windows sysop downloads: builds the release archive (the windows preset's package
# target), lists it, checks that it holds every program and document (the text ones with
# CR LF line ends) and that its programs need no DLL beside them, unpacks it into a fresh
# directory whose name has a blank, and in a fresh Wine prefix runs every program there,
# from the unpacked directory, on its example tree: quibrel-check.exe foresees the line and
# writes nothing, quibrel.exe logs it, the example hook.bat logs the next, and --help and
# --version where the program has them. Usage: scripts/check-windows-archive.sh [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${windows_tools[@]}"
jobs=${1:-${QUIBREL_JOBS:-$(nproc)}}
cd "$root"
fail() {
  echo "check-windows-archive: $*" >&2
  exit 1
}

echo "== windows archive"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" --target package >/dev/null
version=$(sed -n 's/^project(quibrel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
name=quibrel-$version-windows-x86_64
archive=$root/build-windows/$name.zip
[[ -f $archive ]] || fail "no $archive"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

listing=$(cmake -E tar tvf "$archive")
echo "$listing"
programs=(quibrel quibrel-check)
grep -q "$name/quibrel-report.exe\$" <<<"$listing" && programs+=(quibrel-report)
paths=(README.txt LICENSE.txt CHANGELOG.txt example/quibrel.cfg example/bbs/node.dat
       example/bbs/mwork/whoson.1 example/hook.bat)
for program in "${programs[@]}"; do
  paths+=("$program.exe" "doc/$program.1.html" "doc/$program.1.txt")
done
for path in "${paths[@]}"; do
  grep -q " $name/$path\$" <<<"$listing" || fail "$(basename "$archive") does not hold $name/$path"
done
[[ -f $root/build-windows/quibrel-report.exe ]] && [[ ! " ${programs[*]} " =~ " quibrel-report " ]] &&
  fail "quibrel-report.exe was built but is not in the archive"

unpacked="$work/Sysop Tools"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$archive")
dir="$unpacked/$name"
for text in README.txt LICENSE.txt CHANGELOG.txt doc/*.txt example/hook.bat; do
  (cd "$dir" && ! grep -q $'[^\r]$\|^$' $text) || fail "$text has a line without CR LF"
done
for pair in README.txt:README.md LICENSE.txt:LICENSE CHANGELOG.txt:CHANGELOG.md; do
  cmp -s <(tr -d '\r' <"$dir/${pair%%:*}") "${pair#*:}" || fail "${pair%%:*} is not ${pair#*:}"
done
for program in "${programs[@]}"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$dir/$program.exe" | sed -n 's/^\s*DLL Name: //p')
  ! grep -qiE 'libstdc|libgcc|winpthread' <<<"$dlls" || fail "$program.exe needs $dlls"
done
echo "$(basename "$archive"): ${#paths[@]} files, text with CR LF, programs without DLLs of their own"

echo "== the unpacked programs under Wine $(wine --version 2>/dev/null)"
source "$root/scripts/wine-prefix.sh"
fresh_wine_prefix "$work"
tree="$dir/example"
before=$(cd "$tree" && find . -type f -exec md5sum {} + | sort)
status=0
(cd "$tree" && wine ../quibrel-check.exe quibrel.cfg 'c:\up\file.zip' </dev/null >"$work/out") ||
  status=$?
[[ $status -eq 0 ]] && grep -q '^verdict  *quibrel would log the line: exit code 0$' "$work/out" ||
  fail "quibrel-check.exe on the example tree ended with $status: $(cat "$work/out")"
[[ $(cd "$tree" && find . -type f -exec md5sum {} + | sort) == "$before" ]] ||
  fail "quibrel-check.exe changed the example tree"
foreseen=$(sed -n 's/^line  *"\([^"]*\) at [0-9:]* on [0-9-]*".*/\1/p' "$work/out")
echo "quibrel-check.exe: the line would be logged (\"$foreseen ...\"), the tree unchanged"
status=0
(cd "$tree" && wine ../quibrel.exe quibrel.cfg 'c:\up\file.zip' </dev/null >"$work/out") ||
  status=$?
[[ $status -eq 0 && ! -s $work/out ]] || fail "quibrel.exe ended with $status: $(cat "$work/out")"
line='^Guest uploaded FILE\.ZIP at [0-9]{2}:[0-9]{2}:[0-9]{2} on [0-9]{2}-[0-9]{2}-[0-9]{4}'$'\r''$'
grep -qE "$line" "$tree/quibrel.log" || fail "the example log holds: $(cat -A "$tree/quibrel.log")"
[[ $foreseen == "Guest uploaded FILE.ZIP" ]] || fail "quibrel-check.exe foresaw \"$foreseen\""
echo "quibrel.exe: exit 0, $(tr -d '\r' <"$tree/quibrel.log")"
status=0
(cd "$tree" && wine cmd /c hook.bat quibrel.cfg 'C:\UP\NEXT.ZIP' </dev/null >"$work/out") ||
  status=$?
[[ $status -eq 0 ]] && grep -qE "${line/FILE/NEXT}" "$tree/quibrel.log" ||
  fail "hook.bat ended with $status: $(cat "$work/out"; cat -A "$tree/quibrel.log")"
echo "hook.bat: exit 0, $(tr -d '\r' <"$tree/quibrel.log" | tail -1)"
status=0
(cd "$tree" && wine ../quibrel.exe </dev/null >"$work/out") || status=$?
[[ $status -eq 0 ]] && grep -q '^Usage:' "$work/out" || fail "no usage screen from quibrel.exe ($status)"
echo "quibrel.exe without arguments: the usage screen, exit 0"
for program in "${programs[@]:1}"; do
  for option in --help --version; do
    status=0
    (cd "$tree" && wine "../$program.exe" "$option" </dev/null >"$work/out") || status=$?
    [[ $status -eq 0 && -s $work/out ]] || fail "$program.exe $option ended with $status"
    echo "$program.exe $option: exit 0, $(head -1 "$work/out" | tr -d '\r')"
  done
done
echo "== windows archive check passed"
