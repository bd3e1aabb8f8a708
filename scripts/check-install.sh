#!/usr/bin/env bash
# What a user installs: builds quibrel for users (no tests), installs it into a temporary
# prefix and runs the installed programs on the example tree, lints the manual pages, builds
# the Debian package, checks what it holds and has lintian check it (no error, no warning).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}" mandoc:mandoc dpkg-deb:dpkg lintian:lintian readelf:binutils

dir="$root/build-install"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "== user build"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUIBREL_TESTS=OFF -DQUIBREL_WERROR=ON \
  >/dev/null
cmake --build "$dir" -j"${QUIBREL_JOBS:-$(nproc)}"

echo "== install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$dir" --prefix "$prefix"
quibrel="$prefix/bin/quibrel"
[[ -x $quibrel ]] || fail "no $quibrel"
[[ -f $prefix/share/man/man1/quibrel.1.gz ]] || fail "no manual page under $prefix/share/man/man1"
[[ -x $prefix/bin/quibrel-check && -f $prefix/share/man/man1/quibrel-check.1.gz ]] ||
  fail "no quibrel-check, or no manual page of it, under $prefix"
[[ -x $prefix/bin/quibrel-report && -f $prefix/share/man/man1/quibrel-report.1.gz ]] ||
  fail "no quibrel-report, or no manual page of it, under $prefix"
for document in copyright changelog.gz; do
  [[ -f $prefix/share/doc/quibrel/$document ]] || fail "no $document under $prefix/share/doc/quibrel"
done
[[ ! -e $prefix/share/lintian ]] || fail "an install from source got the package's lintian override"

echo "== the installed programs"
cp -r "$root/examples" "$work/tree"
before=$(cd "$work/tree" && find . -type f -exec md5sum {} + | sort)
status=0
(cd "$work/tree" && "$prefix/bin/quibrel-check" quibrel.cfg 'c:\up\file.zip' </dev/null >"$work/out") ||
  status=$?
[[ $status -eq 0 ]] && grep -q '^verdict  *quibrel would log the line: exit code 0$' "$work/out" ||
  fail "quibrel-check on the example tree ended with $status: $(cat "$work/out")"
[[ $(cd "$work/tree" && find . -type f -exec md5sum {} + | sort) == "$before" ]] ||
  fail "quibrel-check changed the example tree"
echo "quibrel-check on the example tree: the line would be logged, the tree unchanged"
status=0
(cd "$work/tree" && "$quibrel" quibrel.cfg 'c:\up\file.zip' </dev/null >"$work/out") || status=$?
[[ $status -eq 0 && ! -s $work/out ]] || fail "the example job ended with $status: $(cat "$work/out")"
line='^Guest uploaded FILE\.ZIP at [0-9]{2}:[0-9]{2}:[0-9]{2} on [0-9]{2}-[0-9]{2}-[0-9]{4}'$'\r''$'
grep -qE "$line" "$work/tree/quibrel.log" || fail "the example log holds: $(cat -A "$work/tree/quibrel.log")"
echo "example job: exit 0, $(tr -d '\r' <"$work/tree/quibrel.log")"
status=0
(cd "$work/tree" && "$prefix/bin/quibrel-report" -f csv -b caller >"$work/out") || status=$?
[[ $status -eq 0 && $(tr -d '\r' <"$work/out" | cut -d, -f2,3 | tail -n 1) == Guest,1 ]] ||
  fail "quibrel-report on the example log ended with $status: $(cat "$work/out")"
echo "quibrel-report on the example log: Guest, 1 upload"
status=0
"$quibrel" </dev/null >"$work/out" || status=$?
[[ $status -eq 0 ]] && grep -q '^Usage:' "$work/out" || fail "no usage screen without arguments ($status)"
echo "no arguments: the usage screen, exit 0"
status=0
(cd "$work/tree" && QUIBREL_DRIVES='C:/nowhere' "$quibrel" quibrel.cfg F.ZIP </dev/null \
  >"$work/out" 2>"$work/err") || status=$?
[[ $status -eq 255 && ! -s $work/out ]] && grep -q '^quibrel: QUIBREL_DRIVES ' "$work/err" ||
  fail "a malformed QUIBREL_DRIVES ended with $status: $(cat "$work/out" "$work/err")"
echo "malformed QUIBREL_DRIVES: exit 255, $(cat "$work/err")"

echo "== manual pages"
pages=("$root"/doc/*.[1-9])
lint=$(mandoc -Tlint -Wwarning "${pages[@]}" 2>&1) || true
[[ -z $lint ]] || fail "mandoc -Tlint -Wwarning:"$'\n'"$lint"
echo "mandoc -Tlint -Wwarning ${pages[*]#"$root/"}: no message"

echo "== Debian package"
rm -f "$dir"/quibrel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
package=$(ls "$dir"/quibrel_*.deb)
contents=$(dpkg-deb -c "$package")
paths=(./usr/bin/quibrel ./usr/bin/quibrel-check ./usr/bin/quibrel-report ./usr/share/doc/quibrel/copyright ./usr/share/doc/quibrel/changelog.gz
  ./usr/share/lintian/overrides/quibrel)
for page in "${pages[@]}"; do
  paths+=("./usr/share/man/man${page##*.}/$(basename "$page").gz")
done
for path in "${paths[@]}"; do
  awk -v path="$path" '$6 == path { found = 1 } END { exit !found }' <<<"$contents" ||
    fail "$package does not hold $path"
done
unpacked="$work/unpacked"
dpkg-deb -x "$package" "$unpacked"
for page in "${pages[@]}"; do
  gzip -dc "$unpacked/usr/share/man/man${page##*.}/$(basename "$page").gz" | cmp -s - "$page" ||
    fail "the package's $(basename "$page") is not doc/$(basename "$page")"
done
for program in "$unpacked"/usr/bin/*; do
  sections=$(readelf -S -W "$program")
  ! grep -qE ' \.(comment|symtab) ' <<<"$sections" ||
    fail "${program#"$unpacked"} keeps its symbols or .comment"
done
[[ $(dpkg-deb -f "$package" Package) == quibrel ]] || fail "the package is not named quibrel"
depends=$(dpkg-deb -f "$package" Depends)
[[ -z $depends ]] || fail "the static program needs no package, yet Depends: $depends"
echo "$(basename "$package"): holds ${#paths[@]} files (${paths[*]#.}), depends on nothing"
# lintian warns on stderr when run as root: that line is left out.
status=0
lintian --pedantic --fail-on error,warning "$package" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian" || true
[[ $status -eq 0 ]] && ! grep -qE '^[EW]: ' "$work/lintian" ||
  fail "lintian --pedantic found errors or warnings (exit $status)"
echo "lintian --pedantic: no error, no warning"
echo "== install check passed"
