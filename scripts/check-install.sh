#!/usr/bin/env bash
# What a user installs: builds quibrel for users (no tests), installs it into a temporary
# prefix and runs the installed program on the example tree, lints the manual page, builds
# the Debian package and checks what it holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/ensure-tools.sh"
ensure_packages "${build_tools[@]}" mandoc:mandoc dpkg-deb:dpkg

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

echo "== the installed program"
cp -r "$root/examples" "$work/tree"
status=0
(cd "$work/tree" && "$quibrel" quibrel.cfg 'c:\up\file.zip' </dev/null >"$work/out") || status=$?
[[ $status -eq 0 && ! -s $work/out ]] || fail "the example job ended with $status: $(cat "$work/out")"
line='^Guest uploaded FILE\.ZIP at [0-9]{2}:[0-9]{2}:[0-9]{2} on [0-9]{2}-[0-9]{2}-[0-9]{4}'$'\r''$'
grep -qE "$line" "$work/tree/quibrel.log" || fail "the example log holds: $(cat -A "$work/tree/quibrel.log")"
echo "example job: exit 0, $(tr -d '\r' <"$work/tree/quibrel.log")"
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

echo "== manual page"
lint=$(mandoc -Tlint -Wwarning "$root/doc/quibrel.1" 2>&1) || true
[[ -z $lint ]] || fail "mandoc -Tlint -Wwarning:"$'\n'"$lint"
echo "mandoc -Tlint -Wwarning: no message"

echo "== Debian package"
rm -f "$dir"/quibrel_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
package=$(ls "$dir"/quibrel_*.deb)
contents=$(dpkg-deb -c "$package")
for path in ./usr/bin/quibrel ./usr/share/man/man1/quibrel.1.gz; do
  grep -qE " $path\$" <<<"$contents" || fail "$package does not hold $path"
done
[[ $(dpkg-deb -f "$package" Package) == quibrel ]] || fail "the package is not named quibrel"
depends=$(dpkg-deb -f "$package" Depends)
[[ -z $depends ]] || fail "the static program needs no package, yet Depends: $depends"
echo "$(basename "$package"): holds /usr/bin/quibrel and its manual page, depends on nothing"
echo "== install check passed"
