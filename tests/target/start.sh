#!/usr/bin/env bash
# Starts the test target daemon in the test bed's target namespace and waits until it listens.
# Run inside `tools/testbed run`; a second start in the same test bed reuses the running daemon.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${TESTBED_TARGET_NS:?run inside tools/testbed run}"
: "${TESTBED_TMP:?run inside tools/testbed run}"
state=${TMPDIR:-/tmp}/torvanell-target-$TESTBED_TARGET_NS
pidfile=$state.pid
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
  exit 0
fi
rm -f "$pidfile"
# The recordings the tests read back go to the bed's own folder, so that beds side by side (two
# checkouts, or CI beside a developer's run) never read or overwrite each other's.
dumps="$TESTBED_TMP/target-dumps"
mkdir -p "$dumps"
ip netns exec "$TESTBED_TARGET_NS" python3 "$here/velmora_target.py" --links tvt0,tvt1 \
  --ready-file "$pidfile" --dump-dir "$dumps" </dev/null >"$state.log" 2>&1 &
for _ in $(seq 1 100); do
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
