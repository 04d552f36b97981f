# apt-get for tools/build, which sources this file. Needs $root (the source tree).
#
# apt may be at work already: a fresh machine runs its daily update and unattended upgrades by
# itself in its first minutes. Every apt-get here is tried again while nothing but a lock is in
# the way (apt takes its locks before it changes anything), for at most apt_lock_wait seconds in
# all; an install also waits inside apt for dpkg's lock (DPkg::Lock::Timeout), within what is
# left of those seconds, but not for the lock of its download folder, which a download-only
# upgrade holds alone. Each says once that it waits, and for whom: an update for the lock of the
# package lists, the only one it takes, an install for dpkg's locks and its download folder's.
apt_lock_wait=900
dpkg_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock)
archives_lock=/var/cache/apt/archives/lock
lists_lock=/var/lib/apt/lists/lock
# Who holds one of the lock files (exit 1: none); python3 itself may still be to install.
lock_holder() { command -v python3 >/dev/null && python3 -B "$root/tools/lib/apt_lock.py" "$@" 2>/dev/null; }
apt_waiting() { # the lock files waited for
  local held
  held=$(lock_holder "$@") || held="a lock of apt's is held by another process"
  echo "== apt is busy: $held; waiting for it, at most $((apt_lock_wait / 60)) minutes"
}
# Whether apt-get failed on nothing but its locks: its error file holds errors, every one of them
# about a lock (when its wait for dpkg's lock runs out, apt also says that it could not acquire
# dpkg's frontend lock). The whole file is read, however many errors a failed download left there.
apt_failed_on_locks_only() { # error file
  awk '/^E: / { if (/^E: (Could not get lock|Unable to lock) / ||
                    /^E: Unable to acquire the dpkg frontend lock \(.*\), is another process using it\?$/) locks = 1
                else { other = 1; exit } }
       END { exit other || !locks }' "$1"
}
apt_get_waiting() { # lock files -- apt-get arguments
  local locks=() err rc=1 left said=0 deadline=$((SECONDS + apt_lock_wait))
  while [ "$1" != -- ]; do locks+=("$1"); shift; done
  shift
  if lock_holder "${locks[@]}" >/dev/null; then apt_waiting "${locks[@]}"; said=1; fi
  err=$(mktemp)
  # A try is made only while time is left, and gets what is left.
  while left=$((deadline - SECONDS)); [ $left -gt 0 ]; do
    rc=0
    LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" >/dev/null 2>"$err" ||
      rc=$?
    if [ $rc = 0 ] || ! apt_failed_on_locks_only "$err"; then
      break
    fi
    # SECONDS counts whole seconds, and a pause can end a second later on it than its length:
    # the last pause ends two seconds before the end, so that the try after it still has time.
    # With less left, neither is made.
    left=$((deadline - SECONDS))
    [ $left -gt 2 ] || break
    [ $said = 1 ] || apt_waiting "${locks[@]}"
    said=1
    sleep $((left - 2 < 5 ? left - 2 : 5))
  done
  cat "$err" >&2
  rm -f "$err"
  return $rc
}
# Its output goes nowhere, so dpkg must not ask about a configuration file changed on this
# machine: the machine's own is kept.
apt_install() {
  apt_get_waiting "${dpkg_locks[@]}" "$archives_lock" -- \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold install -y -qq "$@"
}
apt_update() { apt_get_waiting "$lists_lock" -- update -qq; }
