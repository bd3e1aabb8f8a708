#!/bin/sh
# A document of the Windows archive, made from its source for Windows readers:
#   windows-document.sh text|manual-text|manual-html MANDOC INPUT OUTPUT
# text: the file with CR LF line ends (Notepad's); manual-text: a manual page as plain text,
# without the overstrikes that mark bold and underline on a terminal, CR LF; manual-html: a
# manual page as one HTML page, its links to the other pages beside it.
set -eu
kind=$1 mandoc=$2 input=$3 output=$4
crlf() { sed -e 's/\r*$/\r/'; }
case $kind in
  text) crlf <"$input" >"$output.new" ;;
  manual-text) "$mandoc" -T ascii "$input" | sed -e 's/.\x08//g' | crlf >"$output.new" ;;
  manual-html) "$mandoc" -T html -O man=%N.%S.html "$input" >"$output.new" ;;
  *) echo "windows-document.sh: no kind $kind" >&2; exit 2 ;;
esac
mv "$output.new" "$output"
