#!/bin/sh
# Runs a command under a virtual X server of its own, on a display number the
# server picks itself (-displayfd): tests started at once each get their own
# display. (xvfb-run -a picks a number by looking for the lock files of the
# running servers, and two starts at the same moment can both pick the same
# one: "cannot open display".)
#
# Usage: own_xvfb.sh "SERVER ARGUMENTS" COMMAND [ARGUMENT...]
# Exits with the command's exit code (1 when the server did not come up).
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 \"server arguments\" command [argument...]" >&2
  exit 2
fi
server_args=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/own-xvfb.XXXXXX") || exit 1
server=
stop_server() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
    server=
  fi
  rm -rf "$work"
}
trap 'stop_server; exit 143' TERM
trap 'stop_server; exit 130' INT
trap 'stop_server; exit 129' HUP

# The server writes its display number, then a newline, once it accepts clients.
# shellcheck disable=SC2086 # the server's arguments are split into words
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$work/display" 2>"$work/server.log" &
server=$!

# Up to 60 s for the server to come up (a loaded machine starts it slowly).
tries=0
while :; do
  if grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null || [ $tries -ge 1200 ]; then
    echo "own_xvfb.sh: the X server did not come up:" >&2
    cat "$work/server.log" >&2
    server=
    stop_server
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done

DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
"$@"
status=$?
stop_server
exit $status
