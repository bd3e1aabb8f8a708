#!/bin/sh
# Writes the package's copyright file, in Debian's machine-readable format, from the MIT
# licence in LICENSE (Expat is that format's name for it):
#   debian-copyright.sh LICENSE PACKAGE OUTPUT
set -eu
license=$1 package=$2 output=$3

notice=$(sed -n 's/^Copyright (c) //p' "$license")
if [ -z "$notice" ]; then
  echo "$license: no \"Copyright (c) YEAR HOLDER\" line" >&2
  exit 1
fi
{
  printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: %s\n\n' "$package"
  printf 'Files: *\nCopyright: %s\nLicense: Expat\n' "$notice"
  # The licence's text after the copyright line, each line indented by one blank; an empty
  # line between paragraphs is written " .", those at either end are left out.
  awk '/^Copyright \(c\) / { text = 1; next }
       !text { next }
       !NF { if (printed) blanks++; next }
       { while (blanks) { print " ."; blanks-- } print " " $0; printed = 1 }' "$license"
} >"$output.new"
mv "$output.new" "$output"
