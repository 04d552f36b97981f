"""tools/lib/ctest_counts.py on ctest summaries as ctest prints them."""

import io
import os
import pathlib
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / 'tools' / 'lib'))
import ctest_counts  # noqa: E402


def run_output(summary, did_not_run=(), failed=(), before=''):
    """The tail of a ctest run: what came before, a test's progress line, the summary and the
    two lists."""
    text = (before + '7/7 Test #6: Suite.Six ........................***Skipped   0.03 sec\n\n'
            f'{summary}\n\nTotal Test time (real) =   0.07 sec\n')
    if did_not_run:
        text += '\nThe following tests did not run:\n' + ''.join(f'\t  {l}\n' for l in did_not_run)
    if failed:
        text += '\nThe following tests FAILED:\n' + ''.join(f'\t  {l}\n' for l in failed)
        text += 'Errors while running CTest\n'
    return text


INNER_RUN = ('3/5 Test #3: Suite.Three ......***Failed    0.50 sec\n'
             '100% tests passed, 0 tests failed out of 4\n\n'
             'The following tests did not run:\n\t  2 - Inner.Two (Skipped)\n\t  3 - Inner.Three (Disabled)\n\n')


class Counts(unittest.TestCase):
    def test_summaries(self):
        cases = [
            # (what, ctest output, (passed, skipped, failed))
            ('none skipped', run_output('100% tests passed, 0 tests failed out of 5'), (5, 0, 0)),
            ('skipped only', run_output('100% tests passed, 0 tests failed out of 6',
                                        ['2 - Suite.Two (Skipped)', '5 - Suite.Five (Skipped)']), (4, 2, 0)),
            # Disabled tests are not in ctest's total; they did not run, so they count as skipped.
            ('skipped and disabled interleaved',
             run_output('100% tests passed, 0 tests failed out of 6',
                        ['2 - Suite.Two (Skipped)', '4 - Suite.Four (Disabled)', '6 - Suite.Six (Skipped)']),
             (4, 3, 0)),
            ('failures too, one of them not run for a fault',
             run_output('67% tests passed, 2 tests failed out of 6',
                        ['2 - Suite.Two (Skipped)', '4 - Suite.Four (Disabled)', '6 - Suite.Six (Skipped)'],
                        ['3 - Suite.Three (Failed)', '7 - Suite.Seven (Not Run)']),
             (2, 3, 2)),
            ('failures without skips', run_output('60% tests passed, 2 tests failed out of 5', [],
                                                  ['1 - Suite.One (Failed)', '4 - Suite.Four (Timeout)']),
             (3, 0, 2)),
            ('a single test', run_output('0% tests passed, 1 test failed out of 1', [], ['1 - Only (Failed)']),
             (0, 0, 1)),
            ('no summary: ctest found no tests', 'No tests were found!!!\n', None),
            # A failed test whose output (--output-on-failure) holds a ctest run of its own.
            ('a test\'s own summary and did-not-run block before the run\'s',
             run_output('80% tests passed, 1 test failed out of 5', [], ['3 - Suite.Three (Failed)'],
                        before=INNER_RUN),
             (4, 0, 1)),
            ('a test\'s own summary, then the run cut off before its own',
             '1/5 Test #1: Suite.One ....   Passed    0.02 sec\n' + INNER_RUN +
             '4/5 Test #4: Suite.Four ...   Passed    0.02 sec\n', None),
        ]
        for what, output, expected in cases:
            with self.subTest(what):
                self.assertEqual(ctest_counts.counts(output), expected)

    def test_the_command_line_prints_the_counts_or_fails(self):
        for output, code, printed in [
                (run_output('67% tests passed, 2 tests failed out of 6',
                            ['2 - A (Skipped)', '4 - B (Disabled)', '6 - C (Skipped)'],
                            ['3 - D (Failed)', '7 - E (Not Run)']), 0, '2 3 2\n'),
                ('Errors while running CTest\n', 1, '')]:
            with self.subTest(printed):
                with tempfile.NamedTemporaryFile('w', suffix='.log', delete=False) as f:
                    f.write(output)
                self.addCleanup(os.remove, f.name)
                out = io.StringIO()
                with redirect_stdout(out):
                    self.assertEqual(ctest_counts.main([f.name]), code)
                self.assertEqual(out.getvalue(), printed)


if __name__ == '__main__':
    unittest.main()
