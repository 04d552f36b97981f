"""tools/lib/ctest_tries.py on logs as ctest writes them of a run: the tests that tried a step
again inside themselves, and how many times."""

import io
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

LIB = pathlib.Path(__file__).resolve().parents[3] / 'tools' / 'lib'
sys.path.insert(0, str(LIB))
import ctest_tries  # noqa: E402

LINE = '-' * 58


def block(number, total, name, output, result='Test Passed.', command=None):
    """One run of a test in ctest's log (<build folder>/Testing/Temporary/LastTest.log), as
    ctest 3.25 writes it; output ends with a new line, as ctest makes it."""
    command = command or f'"/usr/lib/wine/wine64" "/build/x64/tests/{name}.exe"'
    return (f'{number}/{total} Testing: {name}\n{number}/{total} Test: {name}\nCommand: {command}\n'
            f'Directory: /build/x64/tests\n"{name}" start time: Dec 15 23:28 UTC\nOutput:\n{LINE}\n'
            f'{output}<end of output>\nTest time =   0.42 sec\n{LINE}\n{result}\n'
            f'"{name}" end time: Dec 15 23:28 UTC\n"{name}" time elapsed: 00:00:00\n{LINE}\n\n')


def log(*blocks, between=''):
    """ctest's log of a run whose tests ended in the order of blocks."""
    return (f'Start testing: Dec 15 23:28 UTC\n{LINE}\n' + between.join(blocks) +
            'End testing: Dec 15 23:28 UTC\n')


def gtest(name, *lines):
    return (f'Running main() from gtest_main.cc\n[ RUN      ] {name}\n' + ''.join(l + '\n' for l in lines) +
            f'[       OK ] {name} (754 ms)\n')


AGAIN = '[  AGAIN   ] the exchanges came out otherwise'

# A test that runs ctest on a project of its own, then prints that run's log: both hold a test
# with a try of its own, and the outer test tries once itself.
INNER_RUN = f'''Internal ctest changing into directory: /tmp/inner
Test project /tmp/inner
    Start 1: Inner.Tries
1/1 Test #1: Inner.Tries ......................***Failed    0.01 sec
[  AGAIN   ] inner


0% tests passed, 1 tests failed out of 1

Total Test time (real) =   0.01 sec

The following tests FAILED:
\t  1 - Inner.Tries (Failed)
Errors while running CTest
''' + log(block(1, 1, 'Inner.Tries', '[  AGAIN   ] inner\n', 'Test Failed.')) + '[  AGAIN   ] outer\n'

# Lines of a test's output that look like a block of the log, without the end of one.
LOOKS_LIKE_A_BLOCK = (f'1/4 Testing: Fake.Name\n1/4 Test: Fake.Name\nOutput:\n{LINE}\n[  AGAIN   ] nested\n'
                      '<end of output>\nTest time =   0.00 sec\n')


class Tries(unittest.TestCase):
    def test_the_tests_that_tried_a_step_again_are_named_with_their_tries(self):
        cases = [
            # (what, ctest's log, [(name, tries)])
            ('a passing test with two tries, beside one with none; a mark that does not begin its line, '
             'or another mark, is no try',
             log(block(1, 2, 'Good.One', gtest('Good.One', 'note: [  AGAIN   ] is printed for a try')),
                 block(2, 2, 'FindTest.A', gtest('FindTest.A', AGAIN, '[ AGAIN ] not this one', AGAIN))),
             [('FindTest.A', 2)]),
            ('the mark outside every output: in a command of several lines, between blocks, after the end',
             log(block(1, 2, 'Multi.Line', 'one\ntwo\n',
                       command='"/usr/bin/sh" "-c" "echo one\n[  AGAIN   ] in the command\necho two"'),
                 block(2, 2, 'Plain.Two', 'two\n'), between='[  AGAIN   ] between\n') + '[  AGAIN   ] after\n',
             []),
            # Under --repeat until-pass:2 both runs of a test that failed are in the log, and both
            # tried: the count is their sum. A test counts as it ran: failed twice, it is named too.
            ('tests that ctest ran twice, with tries in both runs: the sum, in the order of their numbers',
             log(block(3, 3, 'SyncStreamTest.B', gtest('SyncStreamTest.B', AGAIN), 'Test Failed.'),
                 block(1, 3, 'Bad.Always', AGAIN + '\n', 'Test Failed.'),
                 block(2, 3, 'Good.One', gtest('Good.One')),
                 block(1, 3, 'Bad.Always', AGAIN + '\n', 'Test Fail Reason:\nError regular expression found'),
                 block(3, 3, 'SyncStreamTest.B', gtest('SyncStreamTest.B', AGAIN, AGAIN))),
             [('Bad.Always', 2), ('SyncStreamTest.B', 3)]),
            # What a test prints is its own output, however much it looks like the log.
            ('a test\'s own ctest run and its log in its output: no other name, and the next block counts',
             log(block(1, 2, 'Tool.Nested', INNER_RUN), block(2, 2, 'Plain.Two', AGAIN + '\n')),
             [('Tool.Nested', 3), ('Plain.Two', 1)]),
            ('lines of its output that look like a block of the log, without its end',
             log(block(1, 2, 'Header.Like', LOOKS_LIKE_A_BLOCK), block(2, 2, 'Plain.Two', '')),
             [('Header.Like', 1)]),
            ('no test ran', log(), []),
            ('an empty log', '', []),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(ctest_tries.tries(text), expected)

    def test_the_command_line_prints_each_test_with_its_tries(self):
        # A Windows program's lines end in "\r\n"; a name may hold a space.
        text = log(block(2, 2, 'With space', f'{AGAIN}\r\n{AGAIN}\r\n'), block(1, 2, 'FindTest.A', AGAIN + '\r\n'))
        for what, content, printed in [
                # (what, the log's bytes or None for no log, what is printed)
                ('tries', text.encode(), 'FindTest.A (1)\nWith space (2)\n'),
                ('bytes that are no text in an output',
                 text.encode().replace(b'otherwise', b'otherwise \xff\xfe', 1), 'FindTest.A (1)\nWith space (2)\n'),
                ('no log: no test ran', None, '')]:
            with self.subTest(what), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, 'LastTest.log')
                if content is not None:
                    with open(path, 'wb') as f:
                        f.write(content)
                out = io.StringIO()
                with redirect_stdout(out):
                    self.assertEqual(ctest_tries.main([path]), 0)
                self.assertEqual(out.getvalue(), printed)


# Fails without output on its first run in a folder of its own, lists a test on the next.
LISTED_ON_SECOND = 'if [ -e "$RUNNER_MARK" ]; then printf "Suite.\\n  A\\n"; else : > "$RUNNER_MARK"; exit 1; fi'


def runner(*command):
    """What the runner of the wine tests, with command as the wine loader and its arguments, prints
    on its two outputs together, and its exit status."""
    with tempfile.TemporaryDirectory() as folder:
        run = subprocess.run([str(LIB / 'run_under_wine.sh'), *command], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=60,
                             env=dict(os.environ, RUNNER_MARK=os.path.join(folder, 'mark')))
    return run.stdout, run.returncode


class Runner(unittest.TestCase):
    def test_the_runner_adds_a_status_other_than_0_as_a_last_line(self):
        for what, command, printed, status in [
                # (what, the loader and its arguments, what the runner prints, its exit status)
                ('a program that could not start: its status alone', ['sh', '-c', 'exit 53'],
                 '\n[   EXIT   ] status 53\n', 53),
                ('a program that failed: its output first', ['sh', '-c', 'echo "$1"; exit 1', 'sh', 'a  b'],
                 'a  b\n\n[   EXIT   ] status 1\n', 1),
                ('a last line left open: the status on a line of its own', ['sh', '-c', 'printf ab; exit 2'],
                 'ab\n[   EXIT   ] status 2\n', 2),
                ('a program that passed: nothing added', ['sh', '-c', 'echo "$1"', 'sh', 'a  b'], 'a  b\n', 0),
                # A listing of the tests that was not made: made once more.
                ('a listing that failed without output, then was made', ['sh', '-c', LISTED_ON_SECOND, 'sh',
                                                                         '--gtest_list_tests'],
                 '\n[   EXIT   ] status 1; the listing is made once more\nSuite.\n  A\n', 0),
                ('a listing that failed twice', ['sh', '-c', 'exit 53', 'sh', '--gtest_list_tests'],
                 '\n[   EXIT   ] status 53; the listing is made once more\n\n[   EXIT   ] status 53\n', 53),
                ('a listing that failed with output: not made again',
                 ['sh', '-c', 'echo broken; exit 1', 'sh', '--gtest_list_tests'],
                 'broken\n\n[   EXIT   ] status 1\n', 1)]:
            with self.subTest(what):
                self.assertEqual(runner(*command), (printed, status))


class FirstRuns(unittest.TestCase):
    def test_the_first_run_of_a_test_run_twice_is_told_by_its_status_and_whether_it_printed(self):
        started_not, status = runner('sh', '-c', 'exit 53')
        self.assertEqual(status, 53)
        cases = [
            # (what, ctest's log, {name: what is said of its first run})
            ('a program that wine did not start, then passed: the status the runner added, and no output',
             log(block(1, 1, 'TransferPlan.A', started_not, 'Test Failed.'), block(1, 1, 'TransferPlan.A', gtest('TransferPlan.A'))),
             {'TransferPlan.A': 'exit status 53, no output'}),
            # The runner's line comes last, but ctest may read the program's last output after it.
            ('a test that failed with output, its status among it; then failed again', log(
                block(1, 1, 'Bad.Twice', '[ RUN      ] Bad.Twice\n[   EXIT   ] status 1\n[  FAILED  ] Bad.Twice\n', 'Test Failed.'),
                block(1, 1, 'Bad.Twice', 'other\n[   EXIT   ] status 3\n', 'Test Failed.')),
             {'Bad.Twice': 'exit status 1'}),
            ('a first run with neither (ended at its time-out), and one with no status and no output', log(
                block(2, 2, 'Slow.One', '[ RUN      ] Slow.One\n', 'Test Failed.'),
                block(1, 2, 'Quiet.One', '', 'Test Failed.'),
                block(2, 2, 'Slow.One', gtest('Slow.One')), block(1, 2, 'Quiet.One', gtest('Quiet.One'))),
             {'Slow.One': '', 'Quiet.One': 'no output'}),
            # Only a whole line of the runner's form is a status; the last of them counts.
            ('lines that are not the runner\'s, and two of its lines', log(
                block(1, 1, 'Odd.Lines', 'note: [   EXIT   ] status 9\n[   EXIT   ] status 9 later\n'
                      '[  EXIT  ] status 9\n[   EXIT   ] status 7\n[   EXIT   ] status 5\n', 'Test Failed.'),
                block(1, 1, 'Odd.Lines', '')),
             {'Odd.Lines': 'exit status 5'}),
            ('tests that ran once, passed or failed, with a status: none', log(
                block(1, 2, 'Good.One', gtest('Good.One')), block(2, 2, 'Bad.Once', started_not, 'Test Failed.')),
             {}),
            # What a test prints is its own output: a log in it neither ends it nor makes a run.
            ('a test\'s own ctest run and its log in its output', log(
                block(1, 1, 'Tool.Nested', INNER_RUN + '[   EXIT   ] status 1\n', 'Test Failed.'),
                block(1, 1, 'Tool.Nested', gtest('Tool.Nested'))),
             {'Tool.Nested': 'exit status 1'}),
        ]
        for what, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(ctest_tries.first_runs(text), expected)


if __name__ == '__main__':
    unittest.main()
