#!/usr/bin/env bash
# The walls between the layers: recorder/ over runtime/ over dos/, host calls in the back
# ends alone (dos/posix/, dos/windows/), under the DOS rules that hold on every host,
# quibrel-check (check/) beside quibrel over them all, and the recorder's table of file
# numbers naming its files as they are. CMake keeps the walls between the back ends and
# the runtime and quibrel-check too (the layers_wall tests); this one keeps them all.
set -u
src=${1:?source directory}/src
failed=0
fail() { echo "$*"; failed=1; }

host_headers='#include <(unistd|fcntl|termios|poll|signal|dirent|pthread|windows|io)\.h>|#include <sys/'
hits=$(grep -rnE "$host_headers" "$src" --include='*.cc' --include='*.h' |
       grep -vE "^$src/(dos/(posix|windows)/|report/host_(posix|windows)\.cc:)")
[[ -z $hits ]] || fail "host headers outside the back ends:"$'\n'"$hits"

hits=$(grep -rnE '#include "(runtime|recorder|check)/' "$src/dos")
[[ -z $hits ]] || fail "src/dos includes a layer above it:"$'\n'"$hits"
hits=$(grep -rnE '#include "(recorder|check)/' "$src/runtime")
[[ -z $hits ]] || fail "src/runtime includes a layer above it:"$'\n'"$hits"
hits=$(grep -rnE '#include "check/' "$src/recorder" "$src/main.cc")
[[ -z $hits ]] || fail "quibrel includes quibrel-check:"$'\n'"$hits"
# quibrel-check reaches the host through HostServices alone: no back end's header, whatever
# its spelling.
hits=$(grep -rnE '#include "(dos/)?(posix|windows)/|#include "\.\./' "$src/check")
[[ -z $hits ]] || fail "src/check reaches into a back end:"$'\n'"$hits"
# Above src/dos/ the DOS services are the contract and the name rules alone: no back end's
# header, whatever its spelling, and none of the host layer's.
hits=$(grep -rnE '#include "(dos/)?(posix|windows)/|#include "\.\./|#include "dos/(host|handle_table|fault|key_watch|open_rules)\.h"' \
       "$src/runtime" "$src/recorder")
[[ -z $hits ]] || fail "src/runtime or src/recorder reaches under the DOS contract:"$'\n'"$hits"
# The DOS rules stand above the back ends, and the back ends apart from each other.
hits=$(grep -rnE '#include "(dos/)?(posix|windows)/' "$src/dos" --include='*.cc' --include='*.h')
[[ -z $hits ]] || fail "a back end's header included across a wall in src/dos:"$'\n'"$hits"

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

# quibrel-report reads the log through the C++ library and its own host_*.cc: no DOS layer.
hits=$(grep -rnE '#include "(dos|runtime|recorder|check)/' "$src/report")
[[ -z $hits ]] || fail "src/report stands on the DOS layer:"$'\n'"$hits"

exit $failed
