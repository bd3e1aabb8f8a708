#!/bin/sh
# Writes the package's changelog, the Debian changelog of a native package, from
# CHANGELOG.md, compressed as Debian compresses it (gzip -9n: no name, no time stamp):
#   debian-changelog.sh CHANGELOG.md PACKAGE VERSION MAINTAINER OUTPUT
# Each "## X.Y.Z" section becomes the entry for that version, "## Unreleased" an UNRELEASED
# entry for VERSION (VERSION+unreleased when VERSION is a released section already), left
# out while it is empty. A paragraph or a "- " item becomes a "*" item; a "### Title" a
# "* Title:" item with its own as "-" items under it; the text is reflowed to 79 columns.
# An entry is dated by the commit that wrote its heading, the unreleased one by
# SOURCE_DATE_EPOCH or the last commit of CHANGELOG.md; outside git by SOURCE_DATE_EPOCH or
# the file's time. The same sources give the same bytes.
set -eu
changes=$1 package=$2 version=$3 maintainer=$4 output=$5
source_dir=$(dirname -- "$changes")
file_name=$(basename -- "$changes")

# The commit time of the first commit that wrote a line matching $1 into CHANGELOG.md, or
# of its last commit when $1 is empty; nothing when git cannot tell.
commit_time() {
  command -v git >/dev/null 2>&1 || return 0
  if [ -n "$1" ]; then
    git -C "$source_dir" log --reverse --format=%ct -G "$1" -- "$file_name" 2>/dev/null |
      head -n 1
  else
    git -C "$source_dir" log -1 --format=%ct -- "$file_name" 2>/dev/null || true
  fi
}

headings=$(sed -n 's/\r$//; s/^## //p' "$changes")
if [ -z "$headings" ]; then
  echo "$changes: no \"## VERSION\" section" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each heading and its entry's date, a tab between.
printf '%s\n' "$headings" | while IFS= read -r heading; do
  if [ "$heading" = Unreleased ]; then
    time=${SOURCE_DATE_EPOCH:-$(commit_time '')}
  else
    time=$(commit_time "^## $(printf '%s' "$heading" | sed 's/[.[\*^$]/\\&/g')\$")
    time=${time:-${SOURCE_DATE_EPOCH:-}}
  fi
  time=${time:-$(date -r "$changes" +%s)}
  printf '%s\t%s\n' "$heading" "$(LC_ALL=C date -u -d "@$time" '+%a, %d %b %Y %H:%M:%S +0000')"
done >"$work/dates"

awk -v package="$package" -v version="$version" -v maintainer="$maintainer" \
  -v name="$changes" '
  BEGIN { width = 79 }
  FNR == NR { split($0, field, "\t"); date[field[1]] = field[2]; next }
  { sub(/\r$/, "") }
  /^## / { finish(); start(substr($0, 4)); next }
  !in_entry { next }
  /^### / { flush(); add("  * ", "    ", substr($0, 5) ":"); grouped = 1; next }
  /^- / { flush(); text = substr($0, 3); next }
  /^[ \t]*$/ { flush(); next }
  { sub(/^[ \t]+/, ""); text = (text == "" ? $0 : text " " $0) }
  END { finish(); exit failed }

  function fail(message) {
    if (!failed) print name ": " message > "/dev/stderr"
    failed = 1
  }
  function start(heading) {
    if (heading == "Unreleased") {
      entry_version = (version in date) ? version "+unreleased" : version
      distribution = "UNRELEASED"
    } else if (heading ~ /^[0-9][0-9A-Za-z.+~]*$/) {
      entry_version = heading
      distribution = "unstable"
    } else {
      fail("\"## " heading "\" is neither a version nor Unreleased")
    }
    entry_date = date[heading]
    body = ""
    grouped = 0
    in_entry = 1
  }
  function flush() {
    if (text == "") return
    if (grouped) add("    - ", "      ", text)
    else add("  * ", "    ", text)
    text = ""
  }
  # Appends text to the entry, reflowed: the first line begins with lead, the others with
  # indent.
  function add(lead, indent, text,    words, count, i, line) {
    gsub(/\t/, " ", text)
    count = split(text, words, " ")
    line = lead words[1]
    for (i = 2; i <= count; i++) {
      if (length(line) + 1 + length(words[i]) <= width) {
        line = line " " words[i]
      } else {
        body = body line "\n"
        line = indent words[i]
      }
    }
    body = body line "\n"
  }
  function finish() {
    if (!in_entry) return
    flush()
    in_entry = 0
    if (body == "") {
      if (distribution == "UNRELEASED") return
      fail("the section for " entry_version " is empty")
    }
    if (entries++) print ""
    print package " (" entry_version ") " distribution "; urgency=medium\n"
    printf "%s\n", body
    print " -- " maintainer "  " entry_date
  }
' "$work/dates" "$changes" >"$work/changelog"

gzip -9n <"$work/changelog" >"$work/changelog.gz"
mv "$work/changelog.gz" "$output"
