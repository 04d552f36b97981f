# The i386 entry in binfmt_misc through which 32-bit programs run under qemu-user where the
# kernel refuses them. Sourced by tools/build, which sets the emulation up, and by tools/test,
# which checks the entry again before the 32-bit tests. Needs $root (the source tree).
#
# The entry is kernel state: a reboot loses it, and on a machine booted with systemd so does a
# restart of systemd-binfmt (a package trigger restarts it), which removes every entry. The
# stamp in /run (also gone at a reboot) records the entry this script registered: only that
# one, or a disabled entry that is exactly the one this script writes, is ever replaced.

binfmt=/proc/sys/fs/binfmt_misc
i386_interpreter=/usr/libexec/qemu-binfmt/i386-binfmt-P
i386_stamp=/run/torvanell-qemu-i386.registered
# What register_i386 said when the stamp of a new entry could not be written; "" otherwise.
i386_stamp_problem=""
binfmt_mounted_here=0

emulation32() { python3 -B "$root/tools/lib/emulation32.py" "$@"; }

# One set-up at a time. The probe entry, the backports source, the i386 entry and its stamp are
# the machine's, not a checkout's: tools/build holds this lock over its 32-bit set-up and
# tools/test over the entry's renewal (as root), so that two runs, of two checkouts say, wait for
# each other. A run that waits says so; after an hour it gives up (emulation_lock fails). That is
# more than the longest set-up waits in all: for a running apt three times, at most 15 minutes
# each (tools/lib/apt_wait.sh), and for wine's 32-bit loader three times, at most 2.5 minutes each
# (wine32_runs, kernel_refuses_32bit); the rest is apt's own work. A lock file that cannot be
# opened (no /run, or a read-only one) keeps nobody out: the run says why and goes on without it.
emulation_lock_file=/run/torvanell-emulation32.lock
emulation_lock_fd=""
emulation_lock() {
  local err
  if ! err=$( { : >>"$emulation_lock_file"; } 2>&1 ); then
    echo "== 32-bit programs: the lock of the 32-bit set-up cannot be opened ($emulation_lock_file: ${err##*: }); going on without it" >&2
    return 0
  fi
  exec {emulation_lock_fd}>>"$emulation_lock_file" || { emulation_lock_fd=""; return 1; }
  flock -n "$emulation_lock_fd" && return 0
  echo "== 32-bit programs: another run on this machine is setting them up ($emulation_lock_file); waiting for it, at most an hour"
  flock -w 3600 "$emulation_lock_fd" && return 0
  emulation_unlock
  return 1
}
emulation_unlock() {
  [ -n "$emulation_lock_fd" ] || return 0
  flock -u "$emulation_lock_fd"
  exec {emulation_lock_fd}>&-
  emulation_lock_fd=""
}

# Sets i386_action (keep, register, replace or foreign) and i386_reason.
i386_entry_decision() {
  local decision
  decision=$(emulation32 entry --interpreter "$i386_interpreter" --binfmt "$binfmt" --stamp "$i386_stamp")
  i386_action=${decision%%$'\t'*}
  i386_reason=${decision#*$'\t'}
}

i386_entry_enabled() { [ "$(head -n 1 "$binfmt/qemu-i386" 2>/dev/null)" = enabled ]; }

# Whether binfmt_misc may be changed from here. In a container it is the host kernel's: an entry
# written there would hold for the whole host, its F flag keeping the container's interpreter
# open after the container is gone, and its stamp would stay in the container's /run. So in a
# container nothing is written to it, unless TORVANELL_CHANGE_HOST_BINFMT=1 says that the host's
# binfmt_misc may be changed. Else binfmt_refusal says why.
binfmt_ours_to_change() {
  local decision
  binfmt_refusal=""
  [ "${TORVANELL_CHANGE_HOST_BINFMT:-}" != 1 ] || return 0
  decision=$(emulation32 container) || decision=$'container\tthe check failed'
  [ "${decision%%$'\t'*}" = container ] || return 0
  binfmt_refusal="this is a container (${decision#*$'\t'}), whose binfmt_misc is the host's: nothing is written to it (TORVANELL_CHANGE_HOST_BINFMT=1 allows it)"
  return 1
}

# Whether binfmt_misc is mounted (it is mounted here when it is not) and takes an entry: a probe
# entry that matches no file is written and removed. Else binfmt_problem says why, and a mount
# made here is taken back.
binfmt_probe=torvanell-probe
binfmt_usable() {
  local err
  binfmt_problem=""
  if [ ! -f "$binfmt/register" ]; then
    if [ ! -d "$binfmt" ]; then
      binfmt_problem="this kernel has no binfmt_misc ($binfmt is missing)"
      return 1
    fi
    if ! err=$(mount -t binfmt_misc binfmt_misc "$binfmt" 2>&1); then
      err=${err%%$'\n'*}
      binfmt_problem="binfmt_misc cannot be mounted on $binfmt (${err:-mount failed})"
      return 1
    fi
    binfmt_mounted_here=1
  fi
  # A probe left by a run that was killed between its write and its removal would refuse this
  # one ("File exists") until a reboot: it goes first.
  if [ -e "$binfmt/$binfmt_probe" ]; then echo -1 >"$binfmt/$binfmt_probe" 2>/dev/null || true; fi
  if [ "$(cat "$binfmt/status" 2>/dev/null)" != enabled ]; then
    binfmt_problem="binfmt_misc is switched off ($binfmt/status)"
  elif ! err=$( { printf '%s' ":$binfmt_probe:E::$binfmt_probe::/nonexistent/$binfmt_probe:" \
                    >"$binfmt/register"; } 2>&1); then
    binfmt_problem="binfmt_misc takes no entries here (${err##*: })"
  else
    echo -1 >"$binfmt/$binfmt_probe" || true
    return 0
  fi
  binfmt_leave
  return 1
}

# Takes back a mount of binfmt_misc made here when nothing was registered in it.
binfmt_leave() {
  if [ "$binfmt_mounted_here" = 1 ] && [ ! -e "$binfmt/qemu-i386" ]; then
    umount "$binfmt" 2>/dev/null && binfmt_mounted_here=0
  fi
  return 0
}

# Registers the i386 entry as i386_entry_decision found it: "register" writes it, "replace"
# removes the one there first. Flag F opens the interpreter at registration, so that it is found
# in every mount namespace; an upgraded qemu-user is therefore taken only by a new registration.
# An entry whose stamp cannot be written goes again at once: every later run would take it for
# another party's, and leave it alone for good.
register_i386() {
  local line why
  [ -x "$i386_interpreter" ] || { echo "$i386_interpreter is missing" >&2; return 1; }
  line=$(emulation32 register-line --interpreter "$i386_interpreter") || return 1
  if [ "$1" = replace ]; then echo -1 >"$binfmt/qemu-i386" || return 1; fi
  echo "== 32-bit programs: registering $i386_interpreter for i386 executables"
  printf '%s' "$line" >"$binfmt/register" || return 1
  if ! why=$(emulation32 stamp --interpreter "$i386_interpreter" --binfmt "$binfmt" --stamp "$i386_stamp" 2>&1); then
    local gone="the entry is taken out again"
    if [ ! -e "$binfmt/qemu-i386" ]; then
      gone="no entry is there"
    elif ! echo -1 2>/dev/null >"$binfmt/qemu-i386"; then
      gone="the entry cannot be taken out again"
    fi
    i386_stamp_problem="the stamp of the entry cannot be written (${why##*$'\n'}); $gone"
    echo "== 32-bit programs: $i386_stamp_problem" >&2
    return 1
  fi
}

# Takes out the i386 entry and the stamp, and a mount of binfmt_misc made here. Only for the
# entry this script registered (i386_entry_decision found it ours).
unregister_i386() {
  if [ -e "$binfmt/qemu-i386" ]; then echo -1 >"$binfmt/qemu-i386" || return 1; fi
  rm -f "$i386_stamp"
  binfmt_leave
}

# Registers the entry again when the one this script registered has gone or was disabled since,
# or when the interpreter was replaced. Any other entry is left alone. For root.
renew_i386_entry() {
  i386_entry_decision
  case $i386_action in
    keep) return 0 ;;
    foreign) echo "== 32-bit programs: binfmt_misc holds $i386_reason; left alone"; return 0 ;;
  esac
  binfmt_ours_to_change || { echo "== 32-bit programs: $i386_reason; left so: $binfmt_refusal" >&2; return 1; }
  echo "== 32-bit programs: $i386_reason"
  binfmt_usable || { echo "== 32-bit programs: $binfmt_problem" >&2; return 1; }
  register_i386 "$i386_action" || { binfmt_leave; return 1; }
}
