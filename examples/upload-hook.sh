#!/bin/sh
# An upload hook for a host (a BBS) to run after each upload: it records the upload with
# quibrel and tells the sysop, not the caller, when that fails.
#
#   upload-hook.sh UPLOADED_FILE [CONFIGURATION_FILE]
#
# UPLOADED_FILE is the file as the host has it (a host path); CONFIGURATION_FILE is
# quibrel's configuration file, relative to BBS_DIR (default quibrel.cfg; on a host of
# several nodes, the node's own: node1/quibrel.cfg). Set in the environment, or here:
#   BBS_DIR          the directory of quibrel.log (default /srv/bbs)
#   FAILURES_LOG     where failures are written down (default $BBS_DIR/quibrel-failures.log)
#   QUIBREL_PROGRAM  the quibrel to run (default: quibrel, from PATH)
# Exit status: 0 when the line is in the log; quibrel's own status (255) after a report;
# 1 when quibrel showed its usage screen (a configuration file it could not open: quibrel
# itself ends that with 0); setsid's when quibrel could not be started (127: not found);
# 2 for a wrong call of this hook.
set -u

bbs_dir=${BBS_DIR:-/srv/bbs}
failures=${FAILURES_LOG:-$bbs_dir/quibrel-failures.log}
quibrel=${QUIBREL_PROGRAM:-quibrel}
upload=${1:-}
config=${2:-quibrel.cfg}
if [ -z "$upload" ]; then
  echo "usage: upload-hook.sh UPLOADED_FILE [CONFIGURATION_FILE]" >&2
  exit 2
fi

# quibrel writes quibrel.log in its working directory, whatever the configuration says.
cd -- "$bbs_dir" || exit 1

# The file's name alone: quibrel cuts the name after its last backslash, and a slash is
# none (a host path would be logged whole). A blank inside the name ends it in the log
# ("my file.zip" is logged as MY), and the command line holds 126 characters at most.
name=$(basename -- "$upload")

# A session of its own (setsid): the run has no controlling terminal, so a caller who
# hangs up sends it no SIGHUP through the host's terminal, and with standard input from
# /dev/null a report never waits for a key. What quibrel prints is a report or the usage
# screen, in CR LF lines: kept for the sysop below, never shown to the caller.
output=$(setsid -w "$quibrel" "$config" "$name" </dev/null 2>&1)
status=$?
if [ "$status" -eq 0 ] && [ -z "$output" ]; then
  exit 0
fi
[ "$status" -ne 0 ] || status=1

# For the sysop: one record a failure, appended (and on standard error, for a host that
# keeps its hooks' output).
record=$(printf '%s upload-hook: quibrel %s %s: exit %s\n%s\n' \
  "$(date '+%Y-%m-%d %H:%M:%S')" "$config" "$name" "$status" "$output" | tr -d '\r')
printf '%s\n' "$record" >>"$failures"
printf '%s\n' "$record" >&2
exit "$status"
