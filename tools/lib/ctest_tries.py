#!/usr/bin/env python3
"""The tests that tried a step again inside themselves, and what the first run of a test that
ctest ran twice left, read from the log that ctest writes of a run (<build folder>/Testing/
Temporary/LastTest.log, written anew by each run).

A test that tries a step again from a fresh start (when a busy machine made it come out
otherwise) prints one line for each such try that begins with "[  AGAIN   ]". ctest shows a
test's output only when it fails; its log holds the whole output of every test, one block for
each run of a test, as each run ends:

    2/8 Testing: Suite.Name
    2/8 Test: Suite.Name
    Command: ...
    Directory: ...
    "Suite.Name" start time: ...
    Output:
    ----------------------------------------------------------
    <the test's output>
    <end of output>
    Test time =   0.02 sec
    ----------------------------------------------------------
    Test Passed.
    "Suite.Name" end time: ...

Only the lines of a test's output count, and only those that begin with "[  AGAIN   ]"; the
count of a test is that of all its blocks, so a test that ctest ran twice (--repeat
until-pass:2) counts the tries of both runs. What a test's output holds is its own, even when it
looks like a block of the log (a test that prints a log of a ctest run of its own, say): the
output ends only at the "<end of output>" after which ctest names the same test's end.

ctest's log does not hold a run's exit status ("Test Failed." is all it says). The wine tests run
through run_under_wine.sh, which adds a status other than 0 to the output as its last line,
"[   EXIT   ] status N"; the last such line of a run's output is its status. Of the first
run of a test that ran twice, what is known is said: "exit status N" and, when it printed nothing
but that line (and the empty line before it), "no output" (a program that wine could not start
prints nothing under WINEDEBUG=-all).

  ctest_tries.py LOG   prints "NAME (COUNT)" for each test that tried a step again, one a line,
                       in the order of their numbers; nothing when LOG is missing (no test ran).
"""

import re
import sys

_BLOCK = re.compile(
    r'^([0-9]+)/[0-9]+ Testing: (?P<name>[^\n]*)\n'
    r'(?:(?![0-9]+/[0-9]+ Testing: )[^\n]*\n)*?'        # its command, folder and start
    r'Output:\n-+\n'
    r'(?P<output>.*?)'
    r'^<end of output>\nTest time = *[0-9.]+ sec\n-+\n'
    r'(?:(?!<end of output>$)[^\n]*\n)*?'              # its result
    r'"(?P=name)" end time:',
    re.M | re.S)
_AGAIN = re.compile(r'^\[  AGAIN   \]', re.M)
_EXIT = re.compile(r'^\[   EXIT   \] status ([0-9]+)$\n?', re.M)


def _runs(log):
    """(number, name, output) of each run of a test in log, in the order the runs ended."""
    for block in _BLOCK.finditer(log):
        yield int(block.group(1)), block.group('name'), block.group('output')


def tries(log):
    """[(name, count)] of the tests of log that tried a step again, in the order of their
    numbers."""
    counts = {}
    for number, name, output in _runs(log):
        found = len(_AGAIN.findall(output))
        if found:
            counts[(number, name)] = counts.get((number, name), 0) + found
    return [(name, count) for (number, name), count in sorted(counts.items())]


def first_runs(log):
    """{name: what is known of its first run} of each test that ran more than once in log:
    "exit status N", "no output", both ("exit status 53, no output") or "" when neither is."""
    first, again = {}, set()  # (number, name): the output of its first run; those run again
    for number, name, output in _runs(log):
        if (number, name) in first:
            again.add((number, name))
        else:
            first[(number, name)] = output
    described = {}
    for test in sorted(again):
        name, output = test[1], first[test]
        said = []
        statuses = _EXIT.findall(output)
        if statuses:
            said.append('exit status ' + statuses[-1])
        if not _EXIT.sub('', output).strip():
            said.append('no output')
        described[name] = ', '.join(said)
    return described


def main(argv):
    try:
        # Universal newlines: a Windows program's "\r\n" ends a line as "\n" does.
        with open(argv[0], errors='replace') as f:
            log = f.read()
    except FileNotFoundError:
        return 0
    for name, count in tries(log):
        print('%s (%d)' % (name, count))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
