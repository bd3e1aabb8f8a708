#!/usr/bin/env bash
# The walls between the layers: recorder/ over runtime/ over dos/, host calls in the back
# ends alone (dos/posix/, dos/windows/), under the DOS rules that hold on every host,
# quibrel-check (check/) beside quibrel over them all, and the reports' addresses taken
# from the recorder's table of steps alone. CMake keeps the walls between the back ends and
# the runtime and quibrel-check too (the layers_wall tests); this one keeps them all.
set -u
src=${1:?source directory}/src
build=${2:-}  # a build directory: its include tree is checked too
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

# A report's address is a fixed value of its step, from the recorder's table of steps:
# nothing in one comes from where a line stands in a file, no Where is made elsewhere (but
# the runtime's own, in termination.cc), no address is given twice, and the runtime names
# none of the recorder's files.
hits=$(grep -rnE '__builtin_LINE|__LINE__|source_location|__builtin_FILE|__FILE__' "$src")
[[ -z $hits ]] || fail "an address from where a line stands:"$'\n'"$hits"
hits=$(grep -rnE '\bWhere( +[a-z_]+)? *(\(\{|\{\{|\((runtime::)?Address)|_step\(0x' "$src" |
       grep -vE "^$src/(recorder/steps\.h|runtime/termination\.cc):|^$src/runtime/errors\.h:.*explicit constexpr Where\(")
[[ -z $hits ]] || fail "a step's address made outside the table of steps:"$'\n'"$hits"
steps=$src/recorder/steps.h
table=$(sed -nE 's/^inline constexpr uint16_t ([a-z_]+) = 0x([0-9A-F]{4});/\1 \2/p' "$steps")
addresses=$(sed -nE 's/.* = ([a-z_]+)_step\(0x([0-9A-F]{4})\);/\1 \2/p' "$steps" |
            while read -r part offset; do
              echo "$(awk -v p="$part" '$1 == p {print $2}' <<<"$table"):$offset"
            done | sort)
[[ -n $addresses ]] || fail "no steps read from $steps"
twice=$(uniq -d <<<"$addresses")
[[ -z $twice ]] || fail "an address given to two steps: $twice"
hits=$(grep -rnE '"(run|words|lookup|log_entry)\.cc"' "$src/runtime")
[[ -z $hits ]] || fail "the runtime names the recorder's files:"$'\n'"$hits"
# Every address the documents and quibrel-check quote is a step's.
quoted=$(grep -ohE '\b1F[0-9A-F]{2}:[0-9A-F]{4}\b' "$src/../README.md" "$src"/../doc/*.1 \
         "$src"/check/*.cc | sort -u)
unknown=$(comm -23 <(echo "$quoted") <(echo "$addresses") | grep .)
[[ -z $unknown ]] || fail "addresses quoted that no step has:"$'\n'"$unknown"

# The build's include tree: every entry a symbolic link to the layer's header of the same
# name, never a copy, which would go stale and rebuild nothing when the header is edited.
if [[ -n $build ]]; then
  entries=0
  while IFS= read -r -d '' entry; do
    entries=$((entries + 1))
    relative=${entry#"$build"/include/*/}
    if [[ ! -L $entry ]]; then
      fail "a copy, not a link, in the include tree: $entry"
    elif [[ $(readlink -f -- "$entry") != "$(readlink -f -- "$src/$relative")" ]]; then
      fail "$entry links to $(readlink -- "$entry"), not to src/$relative"
    fi
  done < <(find "$build/include" -mindepth 3 ! -type d -print0)
  ((entries > 0)) || fail "no include tree in $build/include"
fi

# quibrel-report reads the log through the C++ library and its own host_*.cc: no DOS layer.
hits=$(grep -rnE '#include "(dos|runtime|recorder|check)/' "$src/report")
[[ -z $hits ]] || fail "src/report stands on the DOS layer:"$'\n'"$hits"

exit $failed
