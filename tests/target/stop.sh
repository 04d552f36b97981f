#!/usr/bin/env bash
# Stops the test target daemon that start.sh started in this test bed.
set -uo pipefail
: "${TESTBED_TMP:?run inside tools/testbed run}"
state=$TESTBED_TMP/target
pidfile=$state.pid
if [ -f "$pidfile" ]; then
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null
  # An ended daemon whose parent is gone may linger as a zombie until it is reaped.
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
    sleep 0.05
  done
  rm -f "$pidfile"
fi
if [ -s "$state.log" ]; then cat "$state.log"; fi
rm -f "$state.log"
exit 0
