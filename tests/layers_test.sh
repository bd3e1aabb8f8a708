#!/usr/bin/env bash
# The walls between the layers: recorder/ over runtime/ over dos/, host calls in dos/ alone,
# and the recorder's table of file numbers naming its files as they are.
set -u
src=${1:?source directory}/src
failed=0
fail() { echo "$*"; failed=1; }

host_headers='#include <(unistd|fcntl|termios|poll|signal|dirent|pthread|windows|io)\.h>|#include <sys/'
hits=$(grep -rnE "$host_headers" "$src" --include='*.cc' --include='*.h' | grep -v "^$src/dos/")
[[ -z $hits ]] || fail "host headers outside src/dos:"$'\n'"$hits"

hits=$(grep -rnE '#include "(runtime|recorder)/' "$src/dos")
[[ -z $hits ]] || fail "src/dos includes a layer above it:"$'\n'"$hits"
hits=$(grep -rnE '#include "recorder/' "$src/runtime")
[[ -z $hits ]] || fail "src/runtime includes the recorder:"$'\n'"$hits"
hits=$(grep -rnE '#include "dos/(posix|windows)_' "$src/runtime" "$src/recorder")
[[ -z $hits ]] || fail "a back end's own header above src/dos:"$'\n'"$hits"

# The recorder speaks to the runtime alone.
hits=$(grep -rnE '#include "dos/|\bdos::|dos_of\(' "$src/recorder")
[[ -z $hits ]] || fail "src/recorder names the DOS services:"$'\n'"$hits"

# Every recorder file is in the table of file numbers, and the table names no other file.
listed=$(grep -oE '\{"[a-z_]+\.cc", 0x[0-9A-F]{4}\}' "$src/recorder/source_files.cc" |
         sed -E 's/\{"([^"]+)".*/\1/' | sort)
present=$(cd "$src/recorder" && ls -- *.cc | grep -vx source_files.cc | sort)
[[ $listed == "$present" ]] ||
  fail "recorder files and their numbers differ:"$'\n'"listed: $listed"$'\n'"present: $present"
codes=$(grep -oE '0x[0-9A-F]{4}\}' "$src/recorder/source_files.cc" | sort | uniq -d)
[[ -z $codes ]] || fail "a file number given twice: $codes"

exit $failed
