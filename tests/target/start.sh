#!/usr/bin/env bash
# Starts the test target daemon in the test bed's target namespace and waits until it listens.
# Run inside `tools/testbed run`; a second start in the same test bed reuses the running daemon.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${TESTBED_TARGET_NS:?run inside tools/testbed run}"
: "${TESTBED_TMP:?run inside tools/testbed run}"
: "${TESTBED_HOST_NS:?run inside tools/testbed run}"
# Its pid and log sit in the bed's own folder too: a bed that ended without stopping it leaves
# nothing that a later bed could take for a running daemon.
state=$TESTBED_TMP/target
pidfile=$state.pid
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  exit 0
fi
rm -f "$pidfile"
# The recordings the tests read back go to the bed's own folder, so that beds side by side (two
# checkouts, or CI beside a developer's run) never read or overwrite each other's.
dumps="$TESTBED_TMP/target-dumps"
mkdir -p "$dumps"
# The daemon stands for devices of their own on the network, which answer the host's requests
# within a millisecond or so whatever the host is doing: on a busy machine it is given a larger
# share of the processors than the host's programs (where it may; else it runs as it is).
# The niceness is -10 whatever this script's own is (a benchmark may run the bed at -10 already).
nice=()
step=$(( -10 - $(nice) ))
if [ "$step" -ge 0 ] || nice -n "$step" true 2>/dev/null; then nice=(nice -n "$step"); fi
ip netns exec "$TESTBED_TARGET_NS" "${nice[@]}" python3 "$here/velmora_target.py" --links tvt0,tvt1 \
  --ready-file "$pidfile" --dump-dir "$dumps" --host-ns "$TESTBED_HOST_NS" </dev/null >"$state.log" 2>&1 &
# Up to a minute: a busy machine can be slow to start it.
for _ in $(seq 1 1200); do
  [ -s "$pidfile" ] && exit 0
  if ! kill -0 $! 2>/dev/null; then
    cat "$state.log" >&2
    exit 1
  fi
  sleep 0.05
done
echo "target daemon did not start" >&2
cat "$state.log" >&2
exit 1
