# Sourced by the scripts that run Windows programs under Wine: a fresh Wine prefix made in
# the scratch directory SCRATCH (from mktemp -d), headless, with one wineserver for all that
# runs in it; when the script ends, that server is ended and SCRATCH removed.
# Usage: fresh_wine_prefix SCRATCH
fresh_wine_prefix() {
  wine_scratch=$1
  export WINEPREFIX="$wine_scratch/prefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko to offer, no prompt for them
  unset DISPLAY WAYLAND_DISPLAY
  trap end_wine_prefix EXIT
  mkdir -p "$WINEPREFIX"
  wineserver -p                # one server for every program, until the end
  wineboot -i >/dev/null 2>&1  # takes seconds: once for the script, not for each program
}

end_wine_prefix() {
  wineserver -k 2>/dev/null || true  # this prefix's server only
  rm -rf "$wine_scratch"
}

# Drive LETTER of the prefix made a network drive (Wine's drive type "network") reaching the
# host directory DIRECTORY, for the tests of a tree on a Windows share; the wineserver is
# started again, so that Wine reads the drive's type.
# Usage: wine_network_drive LETTER DIRECTORY
wine_network_drive() {
  mkdir -p "$2"
  ln -sfn "$2" "$WINEPREFIX/dosdevices/$1:"
  wine reg add 'HKLM\Software\Wine\Drives' /v "$1:" /d network /f >/dev/null 2>&1
  wineserver -k
  wineserver -w
  wineserver -p
}
