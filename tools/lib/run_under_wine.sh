#!/bin/sh
# Runs a test program under wine: run_under_wine.sh WINE-LOADER PROGRAM ARGS...
# ctest keeps a failed test's output but not its exit status, and a program that wine could not
# start (a DLL missing, say) prints nothing under WINEDEBUG=-all. So a status other than 0 is
# added to the output as one last line, "[   EXIT   ] status N" (N as Linux has it: the low
# 8 bits of the Windows exit code, 53 for 0xc0000135; 128 + its number when a signal ended
# wine), which tools/test reads from ctest's log. An empty line goes before it, so that it
# starts a line of its own after output that did not end its last line.
#
# The listing of a program's tests (--gtest_list_tests, which ctest asks for before it runs any
# test) is no test: one that failed without printing anything, a program that wine did not
# start, is made once more, and said on stderr. Without it ctest could run none of the tests.
case " $* " in
*" --gtest_list_tests "*)
  listing=$("$@")
  status=$?
  if [ "$status" != 0 ] && [ -z "$listing" ]; then
    printf '\n[   EXIT   ] status %s; the listing is made once more\n' "$status" >&2
    listing=$("$@")
    status=$?
  fi
  [ -z "$listing" ] || printf '%s\n' "$listing"
  ;;
*)
  "$@"
  status=$?
  ;;
esac
[ "$status" = 0 ] || printf '\n[   EXIT   ] status %s\n' "$status" >&2
exit "$status"
