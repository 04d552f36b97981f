#!/usr/bin/env python3
"""The counts of a ctest run, read from its output: passed, skipped and failed tests, and the
tests that passed only when they were run again.

ctest's summary line, "N% tests passed, F tests failed out of T", counts a test that skipped
itself among the passed ones, and leaves disabled tests out of T. Both kinds are listed in the
block "The following tests did not run:", one line each ("  2 - Name (Skipped)",
"  4 - Name (Disabled)"), interleaved in the order of their numbers. Neither ran, so neither is
a pass: here both count as skipped. Tests that were not run for a fault ("Not Run") are among
the failed ones already. ctest prints that block after its summary; one that comes before it is
a test's own output (of a test that runs ctest, say) and counts for nothing. So does a summary
that ctest's progress lines follow: it was printed by a test, and the run's own is missing.

Under --repeat until-pass:2 a test that fails is run once more. Its first result has the
progress count in front ("3/11 Test  #6: Name ....***Timeout   2.00 sec"), the result of the
second run has none ("    Test  #6: Name ....   Passed    0.01 sec"); the summary counts only
the last one. A test passed only on its second try when a result without the count says Passed
after a first result of the same number and name whose count is out of the run's own number of
tests (the summary's T and the disabled ones). A test's own ctest output counts out of the
number of tests of its own run, so its results name nobody unless that run has exactly as many
tests and the same name under the same number.

  ctest_counts.py OUTPUT [LOG]
      prints "PASSED SKIPPED FAILED" of the run whose output is OUTPUT, then the name of each
      test that passed only on its second try, one a line, in the order of their numbers; with
      ctest's log of the run, LOG, a name is followed by what is known of its first try, as in
      "Suite.Name (first try: exit status 53, no output)" (see ctest_tries.py); exit 1 when
      OUTPUT holds no summary.
"""

import re
import sys

import ctest_tries

_SUMMARY = re.compile(r'[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)')
_LISTED = re.compile(r'^\s*[0-9]+ - .* \(([A-Za-z ]+)\)$')
_PROGRESS = re.compile(r'^\s*(?:(?:[0-9]+/[0-9]+ +)?Test +#[0-9]+: |Start +[0-9]+: )')
# A test's result: the progress count (left out for a run again), its number, its name and the
# result, after a column of dots that the longest name of the run sets.
_RESULT = re.compile(r'^\s*(?:[0-9]+/([0-9]+) +)?Test +#([0-9]+): (.+?) \.+(?:\*\*\*| +)(\S.*)$')


def _read(output):
    """((passed, skipped, failed) or None without the run's own summary, the names of the tests
    that passed only on their second try)."""
    summary, not_run, listing = None, {}, False
    first_of = {}  # (number, name): the count out of which its last first result was
    again = []     # (number, name, count of its first result) of each pass on a second run
    for line in output.splitlines():
        line = line.rstrip('\r')
        m = _SUMMARY.search(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
            not_run, listing = {}, False
            continue
        if _PROGRESS.match(line):
            summary, not_run, listing = None, {}, False
            m = _RESULT.match(line)
            if m:
                out_of, test = m.group(1), (int(m.group(2)), m.group(3))
                if out_of is not None:
                    first_of[test] = int(out_of)
                elif m.group(4).startswith('Passed') and test in first_of:
                    again.append((*test, first_of[test]))
            continue
        if summary is not None and line.startswith('The following tests did not run:'):
            not_run, listing = {}, True
            continue
        m = _LISTED.match(line) if listing else None
        if m:
            not_run[m.group(1)] = not_run.get(m.group(1), 0) + 1
        else:
            listing = False
    if summary is None:
        return None, []
    failed, total = summary
    skipped, disabled = not_run.get('Skipped', 0), not_run.get('Disabled', 0)
    run_tests = total + disabled
    names = [name for number, name, out_of in sorted(set(again)) if out_of == run_tests]
    return (total - failed - skipped, skipped + disabled, failed), names


def counts(output):
    """(passed, skipped, failed) of the run's own summary in output; None without one."""
    return _read(output)[0]


def second_try_passes(output):
    """The names of the tests of the run's own that passed only on their second try, in the
    order of their numbers; none without the run's own summary."""
    return _read(output)[1]


def main(argv):
    with open(argv[0], errors='replace') as f:
        result, names = _read(f.read())
    if result is None:
        return 1
    first = {}
    if len(argv) > 1:
        try:
            with open(argv[1], errors='replace') as f:
                first = ctest_tries.first_runs(f.read())
        except FileNotFoundError:
            pass
    print('%d %d %d' % result)
    for name in names:
        print('%s (first try: %s)' % (name, first[name]) if first.get(name) else name)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
