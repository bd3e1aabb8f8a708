# Sourced by the scripts that run Windows programs under Wine: a fresh Wine prefix made in
# the scratch directory SCRATCH (from mktemp -d), headless, with one wineserver for all that
# runs in it; when the script ends, that server is ended and SCRATCH removed. With LETTER and
# DIRECTORY (one pair or more), the prefix's drive LETTER is a network drive (Wine's drive
# type "network") reaching the host directory DIRECTORY, for the tests of a tree on a
# Windows share. Usage: fresh_wine_prefix SCRATCH [LETTER DIRECTORY]...
fresh_wine_prefix() {
  wine_scratch=$1
  export WINEPREFIX="$wine_scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko to offer, no prompt for them
  unset DISPLAY WAYLAND_DISPLAY
  trap end_wine_prefix EXIT
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1  # takes seconds: once for the script, not for each program
  shift
  while [[ $# -ge 2 ]]; do
    mkdir -p "$2"
    ln -sfn "$2" "$WINEPREFIX/dosdevices/$1:"
    wine reg add 'HKLM\Software\Wine\Drives' /v "$1:" /d network /f >/dev/null 2>&1
    shift 2
  done
  wineserver -w  # the set-up's server ends, so that the next reads the drives anew
  wineserver -p  # one server for every program, until the end
  # Wine's services started now, writing nowhere: started by a program of the caller's,
  # they would hold its output open (ctest would wait for them).
  wineboot </dev/null >/dev/null 2>&1
}

end_wine_prefix() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$wine_scratch"
}
