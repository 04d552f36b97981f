"""tools/lib/ctest_counts.py on ctest runs as ctest prints them: the counts, and the tests that
passed only on their second try."""

import io
import os
import pathlib
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / 'tools' / 'lib'))
import ctest_counts  # noqa: E402
from ctest_tries_test import block, gtest, log  # noqa: E402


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


# Runs under --repeat until-pass:2 --output-on-failure, as ctest 3.25 prints them.
PASSED_AGAIN = '''Test project /build/x64
    Start 1: Flaky.Once
    Start 2: Good.One
1/2 Test #2: Good.One .........................   Passed    0.00 sec
2/2 Test #1: Flaky.Once .......................***Failed    0.01 sec
first-fail

    Start 1: Flaky.Once
    Test #1: Flaky.Once .......................   Passed    0.00 sec

100% tests passed, 0 tests failed out of 2

Total Test time (real) =   0.01 sec
'''

FAILED_TWICE = '''Test project /build/x64
    Start 1: Bad.Always
    Start 2: Good.One
1/2 Test #1: Bad.Always .......................***Failed    0.00 sec
bad

    Start 1: Bad.Always
1/2 Test #2: Good.One .........................   Passed    0.01 sec
    Test #1: Bad.Always .......................***Failed    0.00 sec
bad


50% tests passed, 1 tests failed out of 2

Total Test time (real) =   0.01 sec

The following tests FAILED:
\t  1 - Bad.Always (Failed)
Errors while running CTest
'''

SKIPPED = '''Test project /build/x64
    Start 1: Skip.Me
    Start 2: Late.Skip
    Start 3: Good.One
1/3 Test #1: Skip.Me ..........................***Skipped   0.01 sec
2/3 Test #3: Good.One .........................   Passed    0.00 sec
3/3 Test #2: Late.Skip ........................***Failed    0.01 sec
late

    Start 2: Late.Skip
    Test #2: Late.Skip ........................***Skipped   0.00 sec

100% tests passed, 0 tests failed out of 3

Total Test time (real) =   0.02 sec

The following tests did not run:
\t  1 - Skip.Me (Skipped)
\t  2 - Late.Skip (Skipped)
'''

# Ten tests and more (the numbers are padded), a name longer than the dotted column and one with
# a space, under --timeout 2 and -j4.
AS_CTEST_PRINTS_IT = '''Test project /build/x64
      Start  6: Slow.once
      Start 12: A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output
      Start  1: Flaky.once
      Start 10: Fail.regex
 1/14 Test #12: A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output ...***Failed    0.01 sec

      Start 12: A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output
 1/14 Test  #1: Flaky.once ...............................................................***Failed    0.01 sec
first-fail

      Start  1: Flaky.once
 1/14 Test #10: Fail.regex ...............................................................***Failed  Error regular expression found in output. Regex=[ERROR]  0.01 sec
ERROR

      Start 10: Fail.regex
    Test #12: A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output ...   Passed    0.01 sec
      Start  2: Good.one
    Test  #1: Flaky.once ...............................................................   Passed    0.01 sec
      Start  8: Seg.once
    Test #10: Fail.regex ...............................................................   Passed    0.01 sec
      Start  3: Bad.always
 4/14 Test  #2: Good.one .................................................................   Passed    0.01 sec
      Start  4: Skip.me
 5/14 Test  #8: Seg.once .................................................................***Exception: SegFault  0.01 sec

      Start  8: Seg.once
 5/14 Test  #3: Bad.always ...............................................................***Failed    0.01 sec
bad

      Start  3: Bad.always
 5/14 Test  #4: Skip.me ..................................................................***Skipped   0.00 sec
      Start  5: Dis.abled
 6/14 Test  #5: Dis.abled ................................................................***Not Run (Disabled)   0.00 sec
      Start  7: Slow.always
    Test  #8: Seg.once .................................................................   Passed    0.01 sec
      Start  9: Missing.cmd
Could not find executable /build/x64/missing.exe
Looked in the following places:
Unable to find executable: /build/x64/missing.exe
 8/14 Test  #9: Missing.cmd ..............................................................***Not Run   0.00 sec
      Start 11: Skip.once
    Test  #3: Bad.always ...............................................................***Failed    0.01 sec
bad

      Start 13: With space
10/14 Test #11: Skip.once ................................................................***Skipped   0.01 sec
      Start 14: Fail.then.skip
11/14 Test #13: With space ...............................................................***Failed    0.01 sec

      Start 13: With space
    Test #13: With space ...............................................................   Passed    0.00 sec
12/14 Test #14: Fail.then.skip ...........................................................***Failed    0.01 sec

      Start 14: Fail.then.skip
    Test #14: Fail.then.skip ...........................................................***Skipped   0.00 sec
13/14 Test  #6: Slow.once ................................................................***Timeout   2.00 sec

      Start  6: Slow.once
    Test  #6: Slow.once ................................................................   Passed    0.00 sec
14/14 Test  #7: Slow.always ..............................................................***Timeout   2.00 sec

      Start  7: Slow.always
    Test  #7: Slow.always ..............................................................***Timeout   2.00 sec


77% tests passed, 3 tests failed out of 13

Total Test time (real) =   4.04 sec

The following tests did not run:
\t  4 - Skip.me (Skipped)
\t  5 - Dis.abled (Disabled)
\t 11 - Skip.once (Skipped)
\t 14 - Fail.then.skip (Skipped)

The following tests FAILED:
\t  3 - Bad.always (Failed)
\t  7 - Slow.always (Timeout)
\t  9 - Missing.cmd (Not Run)
Errors while running CTest
'''

# The output of a test that runs ctest on a project of its own, where Inner.Flaky passes on its
# second try; the test then fails. Tool.Retried passes on its second try, Tool.Broken fails twice.
INNER_REPEATED = '''Internal ctest changing into directory: /tmp/inner
Test project /tmp/inner
    Start 1: Inner.Flaky
1/2 Test #1: Inner.Flaky ......................***Failed    0.00 sec
inner-first-fail

    Start 1: Inner.Flaky
    Test #1: Inner.Flaky ......................   Passed    0.00 sec
    Start 2: Inner.Good
2/2 Test #2: Inner.Good .......................   Passed    0.00 sec

100% tests passed, 0 tests failed out of 2

Total Test time (real) =   0.01 sec

'''
TOOL_RUNS_CTEST = f'''Test project /build/native
    Start 1: Tool.Retried
1/3 Test #1: Tool.Retried .....................***Failed    0.02 sec
{INNER_REPEATED}    Start 1: Tool.Retried
    Test #1: Tool.Retried .....................   Passed    0.00 sec
    Start 2: Tool.Broken
2/3 Test #2: Tool.Broken ......................***Failed    0.02 sec
{INNER_REPEATED}    Start 2: Tool.Broken
    Test #2: Tool.Broken ......................***Failed    0.04 sec
{INNER_REPEATED}    Start 3: Plain.One
3/3 Test #3: Plain.One ........................   Passed    0.00 sec

67% tests passed, 1 tests failed out of 3

Total Test time (real) =   0.08 sec

The following tests FAILED:
\t  2 - Tool.Broken (Failed)
Errors while running CTest
'''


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

    def test_a_test_that_passed_only_on_its_second_try_is_named(self):
        cases = [
            # (what, ctest output under --repeat until-pass:2, (passed, skipped, failed), names)
            ('passed on its second try', PASSED_AGAIN, (2, 0, 0), ['Flaky.Once']),
            ('failed twice: not named, and failed', FAILED_TWICE, (1, 0, 1), []),
            ('skipped on its first try, or on its second after a failure', SKIPPED, (1, 2, 0), []),
            ('a run as ctest prints it: passes again after a failure, a failure by the output, a crash and '
             'a timeout; failed twice, not run, skipped, disabled', AS_CTEST_PRINTS_IT, (7, 4, 3),
             ['Flaky.once', 'Slow.once', 'Seg.once', 'Fail.regex',
              'A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output', 'With space']),
            # A test that runs ctest itself, with a test of its own that passed on its second try,
            # prints that run when it fails (--output-on-failure).
            ('a test\'s own ctest run in its output', TOOL_RUNS_CTEST, (2, 0, 1), ['Tool.Retried']),
            ('a test\'s own ctest run, then the run cut off before its own summary',
             TOOL_RUNS_CTEST[:TOOL_RUNS_CTEST.index('3/3 Test #3')], None, []),
        ]
        for what, output, expected, names in cases:
            with self.subTest(what):
                self.assertEqual(ctest_counts.counts(output), expected)
                self.assertEqual(ctest_counts.second_try_passes(output), names)

    def test_the_command_line_prints_the_counts_or_fails(self):
        for output, code, printed in [
                (run_output('67% tests passed, 2 tests failed out of 6',
                            ['2 - A (Skipped)', '4 - B (Disabled)', '6 - C (Skipped)'],
                            ['3 - D (Failed)', '7 - E (Not Run)']), 0, '2 3 2\n'),
                (AS_CTEST_PRINTS_IT, 0, '7 4 3\nFlaky.once\nSlow.once\nSeg.once\nFail.regex\n'
                 'A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output\nWith space\n'),
                ('Errors while running CTest\n', 1, '')]:
            with self.subTest(printed):
                with tempfile.NamedTemporaryFile('w', suffix='.log', delete=False) as f:
                    f.write(output)
                self.addCleanup(os.remove, f.name)
                out = io.StringIO()
                with redirect_stdout(out):
                    self.assertEqual(ctest_counts.main([f.name]), code)
                self.assertEqual(out.getvalue(), printed)

    def test_the_command_line_says_what_a_first_try_left_in_ctests_log(self):
        # ctest's log of the AS_CTEST_PRINTS_IT run, "\r\n" in a Windows program's output: the
        # first tries, then the second ones; two first tries (Seg.once, Fail.regex) are missing.
        first = [(1, 'Flaky.once', 'first-fail\r\n[   EXIT   ] status 1\n'),
                 (13, 'With space', '[   EXIT   ] status 53\n'),
                 (6, 'Slow.once', ''),
                 (12, 'A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output', 'text\r\n')]
        text = log(*(block(n, 14, name, output, 'Test Failed.') for n, name, output in first),
                   *(block(n, 14, name, gtest(name)) for n, name, output in first))
        names = ['Flaky.once', 'Slow.once', 'Seg.once', 'Fail.regex',
                 'A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output', 'With space']
        with tempfile.TemporaryDirectory() as work:
            output, last = os.path.join(work, 'x64.log'), os.path.join(work, 'LastTest.log')
            with open(output, 'w') as f:
                f.write(AS_CTEST_PRINTS_IT)
            with open(last, 'wb') as f:
                f.write(text.encode().replace(b'first-fail', b'first-fail \xff'))
            for what, argv, printed in [
                    # (what, the arguments, the names printed after the counts)
                    ('with ctest\'s log', [output, last], [
                        'Flaky.once (first try: exit status 1)', 'Slow.once (first try: no output)', 'Seg.once',
                        'Fail.regex', 'A.very.long.test.name.that.goes.past.the.dotted.column.of.ctest.output',
                        'With space (first try: exit status 53, no output)']),
                    ('without one', [output], names),
                    ('a log that is not there: no test ran', [output, os.path.join(work, 'none.log')], names)]:
                with self.subTest(what):
                    out = io.StringIO()
                    with redirect_stdout(out):
                        self.assertEqual(ctest_counts.main(argv), 0)
                    self.assertEqual(out.getvalue().splitlines(), ['7 4 3'] + printed)


if __name__ == '__main__':
    unittest.main()
