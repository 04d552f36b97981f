#!/usr/bin/env python3
"""The counts of a ctest run, read from its output: passed, skipped and failed tests.

ctest's summary line, "N% tests passed, F tests failed out of T", counts a test that skipped
itself among the passed ones, and leaves disabled tests out of T. Both kinds are listed in the
block "The following tests did not run:", one line each ("  2 - Name (Skipped)",
"  4 - Name (Disabled)"), interleaved in the order of their numbers. Neither ran, so neither is
a pass: here both count as skipped. Tests that were not run for a fault ("Not Run") are among
the failed ones already. ctest prints that block after its summary; one that comes before it is
a test's own output (of a test that runs ctest, say) and counts for nothing. So does a summary
that ctest's progress lines follow: it was printed by a test, and the run's own is missing.

  ctest_counts.py LOG   prints "PASSED SKIPPED FAILED"; exit 1 when LOG holds no summary.
"""

import re
import sys

_SUMMARY = re.compile(r'[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)')
_LISTED = re.compile(r'^\s*[0-9]+ - .* \(([A-Za-z ]+)\)$')
_PROGRESS = re.compile(r'^\s*(?:[0-9]+/[0-9]+ Test +#[0-9]+: |Start +[0-9]+: )')


def counts(output):
    """(passed, skipped, failed) of the run's own summary in output; None without one."""
    summary, not_run, listing = None, {}, False
    for line in output.splitlines():
        line = line.rstrip('\r')
        m = _SUMMARY.search(line)
        if m:
            summary = (int(m.group(1)), int(m.group(2)))
            not_run, listing = {}, False
            continue
        if _PROGRESS.match(line):
            summary, not_run, listing = None, {}, False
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
        return None
    failed, total = summary
    skipped, disabled = not_run.get('Skipped', 0), not_run.get('Disabled', 0)
    return total - failed - skipped, skipped + disabled, failed


def main(argv):
    with open(argv[0], errors='replace') as f:
        result = counts(f.read())
    if result is None:
        return 1
    print('%d %d %d' % result)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
