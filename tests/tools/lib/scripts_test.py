"""tools/build, tools/test and tools/demo as a new user meets them: an argument they do not take,
a lock file or an entry's stamp of the 32-bit set-up that cannot be written, a checkout whose
path has a space, a test that passed only on its second try, and one that tried a step again
inside itself."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]

# emulation_lock of tools/lib/emulation32.sh on the lock file $2; prints whether it was taken.
LOCK = '''
set -euo pipefail
root=$1
source "$root/tools/lib/emulation32.sh"
emulation_lock_file=$2
emulation_lock
if [ -n "$emulation_lock_fd" ]; then echo held; else echo 'not held'; fi
emulation_unlock
'''


def read_only(folder):
    """The prefix of a command that runs with folder bound read-only onto itself, in a mount
    namespace of its own: even root cannot write there. Skips the test where that cannot be done."""
    wrap = ['unshare', '-m', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
            folder]
    probe = subprocess.run([*wrap, 'sh', '-c', '! touch "$0"/probe 2>/dev/null', folder], capture_output=True)
    if probe.returncode != 0:
        raise unittest.SkipTest('no read-only bind mount in a mount namespace here: %s' % probe.stderr.decode().strip())
    return wrap


class EmulationLock(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def lock(self, path, wrap=()):
        return subprocess.run([*wrap, 'bash', '-c', LOCK, 'lock', str(ROOT), path], capture_output=True,
                              text=True, timeout=60)

    def test_a_lock_file_that_cannot_be_opened_is_said_so_and_the_run_goes_on(self):
        open(os.path.join(self.work, 'file'), 'w').close()
        cases = [
            # (what, lock file, why it cannot be opened)
            ('its folder is missing', os.path.join(self.work, 'missing', 'set-up.lock'), 'No such file or directory'),
            ('its folder is a file', os.path.join(self.work, 'file', 'set-up.lock'), 'Not a directory'),
        ]
        for what, path, why in cases:
            with self.subTest(what):
                run = self.lock(path)
                self.assertEqual((run.returncode, run.stdout), (0, 'not held\n'), run.stderr)
                self.assertEqual(run.stderr, '== 32-bit programs: the lock of the 32-bit set-up cannot be opened '
                                             f'({path}: {why}); going on without it\n')

    def test_a_read_only_folder(self):
        # Even root cannot open a file for writing on a read-only mount: the folder is bound
        # read-only onto itself in a mount namespace of the test's own.
        folder = os.path.join(self.work, 'run')
        os.mkdir(folder)
        wrap = read_only(folder)
        path = os.path.join(folder, 'set-up.lock')
        run = self.lock(path, wrap)
        self.assertEqual((run.returncode, run.stdout), (0, 'not held\n'), run.stderr)
        self.assertIn(f'cannot be opened ({path}: Read-only file system); going on without it', run.stderr)
        # Outside the namespace the folder is writable, and the lock is taken without a word.
        run = self.lock(path)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, 'held\n', ''))


# register_i386 of tools/lib/emulation32.sh in the binfmt_misc folder $2, with the interpreter $3
# and the stamp $4.
REGISTER = '''
set -euo pipefail
root=$1
source "$root/tools/lib/emulation32.sh"
binfmt=$2 i386_interpreter=$3 i386_stamp=$4
register_i386 register
'''


class EntryStamp(unittest.TestCase):
    def test_an_entry_whose_stamp_cannot_be_written_is_taken_out_again(self):
        # Without its stamp, every later run would take the entry for another party's.
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        interpreter = os.path.join(work, 'i386-binfmt-P')
        with open(interpreter, 'w') as f:
            f.write('#!/bin/sh\n')
        os.chmod(interpreter, 0o755)
        open(os.path.join(work, 'file'), 'w').close()
        os.mkdir(os.path.join(work, 'run'))
        cases = [
            # (what, stamp, why it cannot be written, the folder made read-only)
            ('its folder is missing', os.path.join(work, 'missing', 'stamp'), 'No such file or directory', None),
            ('its folder is a file', os.path.join(work, 'file', 'stamp'), 'Not a directory', None),
            ('its folder is read-only', os.path.join(work, 'run', 'stamp'), 'Read-only file system',
             os.path.join(work, 'run')),
        ]
        for what, stamp, why, read_only_folder in cases:
            with self.subTest(what):
                wrap = read_only(read_only_folder) if read_only_folder else []
                # binfmt_misc as the kernel leaves it after the registration: the entry is there.
                binfmt = tempfile.mkdtemp(dir=work)
                open(os.path.join(binfmt, 'register'), 'w').close()
                with open(os.path.join(binfmt, 'qemu-i386'), 'w') as f:
                    f.write(f'enabled\ninterpreter {interpreter}\nflags: PF\noffset 0\n'
                            'magic 7f454c4601010100000000000000000002000300\nmask ffffffffffffff00fffffffffffffffffeffffff\n')
                run = subprocess.run([*wrap, 'bash', '-c', REGISTER, 'register', str(ROOT), binfmt, interpreter, stamp],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stdout),
                                 (1, f'== 32-bit programs: registering {interpreter} for i386 executables\n'), run.stderr)
                self.assertEqual(run.stderr, f'== 32-bit programs: the stamp of the entry cannot be written ({stamp}: {why}); '
                                             'the entry is taken out again\n')
                with open(os.path.join(binfmt, 'register')) as f:
                    self.assertTrue(f.read().startswith(':qemu-i386:M::'))
                # What takes an entry out of binfmt_misc.
                with open(os.path.join(binfmt, 'qemu-i386')) as f:
                    self.assertEqual(f.read(), '-1\n')


# Stands for a program that installs or builds: records the call and fails, so that a script
# that goes on in spite of its argument stops at its first install.
FAKE = '''#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
exit 1
'''


class Arguments(unittest.TestCase):
    def test_an_argument_the_script_does_not_take_changes_nothing(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        fakes, calls, build = (os.path.join(work, n) for n in ('bin', 'calls', 'build'))
        os.mkdir(fakes)
        for name in ('apt-get', 'apt-cache', 'dpkg', 'dpkg-query', 'cmake'):
            with open(os.path.join(fakes, name), 'w') as f:
                f.write(FAKE)
            os.chmod(os.path.join(fakes, name), 0o755)
        env = dict(os.environ, PATH=fakes + os.pathsep + os.environ['PATH'], CALLS=calls, BUILD_ROOT=build)
        env.pop('HOST_PROGRAM', None)
        cases = [
            # (script, arguments, environment added, exit, what stderr says)
            ('build', ['--help'], {}, 2, 'usage: [BUILD_ROOT=DIR] tools/build'),
            ('build', ['clean'], {}, 2, 'usage: [BUILD_ROOT=DIR] tools/build'),
            ('test', ['--help'], {}, 2, 'usage: [BUILD_ROOT=DIR] [FUZZ_SECONDS=S] [TESTBED_CORES=N] tools/test'),
            ('test', ['-R', 'Socket'], {}, 2, 'usage: [BUILD_ROOT=DIR] [FUZZ_SECONDS=S] [TESTBED_CORES=N] tools/test'),
            ('demo', ['--help'], {}, 2, 'usage: tools/demo [--format'),
            ('demo', ['--format', 'dsd', '--buffer', '64'], {}, 2, 'tools/demo: unknown option --buffer'),
            ('demo', ['--msb', '--seconds'], {}, 2, 'tools/demo: --seconds needs a value'),
            # Known options go on to the next check, which finds no build here.
            ('demo', ['--format', 'dsd', '--msb', '--channels', '2', '--rate', '2822400', '--seconds', '5',
                      '--out', '/tmp/x.dsd'], {}, 1, 'run tools/build first'),
            # tools/bench-driver's options are its host program's.
            ('demo', ['--buffer', '64'], {'HOST_PROGRAM': os.path.join(build, 'bench.exe')}, 1, 'run tools/build first'),
        ]
        for script, args, more, code, said in cases:
            with self.subTest(f'tools/{script} ' + ' '.join(args)):
                open(calls, 'w').close()
                run = subprocess.run([str(ROOT / 'tools' / script), *args], env=dict(env, **more),
                                     capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                self.assertIn(said, run.stderr)
                with open(calls) as f:
                    self.assertEqual(f.read(), '')
                self.assertFalse(os.path.exists(build))


def write_program(path, text):
    with open(path, 'w') as f:
        f.write(text)
    os.chmod(path, 0o755)


# A fuzz target: its arguments one a line in $ARGS/<its name>; like libFuzzer, it fails on a
# corpus folder that is not there.
FAKE_FUZZ_TARGET = '''#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done >"$ARGS/${0##*/}"
for a in "$@"; do
  case $a in -*) ;; *) [ -d "$a" ] || { echo "$a: No such file or directory" >&2; exit 1; } ;; esac
done
'''
# tools/testbed: a machine that runs 32-bit programs (or what $CAN32 says, failing unless it
# says native), and a bed that only runs the command.
FAKE_TESTBED = '''#!/bin/sh
case $1 in can32) echo "${CAN32:-native}"; [ "${CAN32:-native}" = native ] ;; run) shift 2; exec "$@" ;; esac
'''
# ctest: a run of one test that passed.
FAKE_CTEST = '''#!/bin/sh
echo '100% tests passed, 0 tests failed out of 1'
'''
# ctest: prints $LOGS/<the name of the --test-dir folder>.log as its run, and writes
# $LOGS/<that name>.last, when there is one, as its log of the run in the folder.
FAKE_CTEST_LOGS = '''#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" != --test-dir ] || dir=$2; shift; done
if [ -f "$LOGS/${dir##*/}.last" ]; then
  mkdir -p "$dir/Testing/Temporary" && cp "$LOGS/${dir##*/}.last" "$dir/Testing/Temporary/LastTest.log"
fi
cat "$LOGS/${dir##*/}.log"
'''


def fake_checkout(test, ctest):
    """A checkout with the real tools/test and tools/lib, in a path with a space, where the build
    and the test bed pass and ctest is the program ctest; bin holds the fakes to put first on the
    PATH. Not as root: the check of the 32-bit entry before the w32 tests is left out."""
    work = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, work)
    checkout = os.path.join(work, 'a checkout')
    tools, fakes = os.path.join(checkout, 'tools'), os.path.join(checkout, 'bin')
    for d in (tools, fakes):
        os.makedirs(d)
    for name in ('test', 'lib'):
        os.symlink(ROOT / 'tools' / name, os.path.join(tools, name))
    write_program(os.path.join(tools, 'build'), '#!/bin/sh\n')
    write_program(os.path.join(tools, 'testbed'), FAKE_TESTBED)
    write_program(os.path.join(fakes, 'ctest'), ctest)
    write_program(os.path.join(fakes, 'id'), '#!/bin/sh\necho 1000\n')
    return checkout


def repeated_run(passed, passed_again):
    """What ctest prints for a run under --repeat until-pass:2 where the tests passed_again failed
    on their first try and passed on their second, and the tests passed on their first."""
    tests = passed_again + passed
    lines = []
    for k, name in enumerate(tests, 1):
        lines.append(f'    Start {k}: {name}')
        if name in passed_again:
            lines += [f'{k}/{len(tests)} Test #{k}: {name} ....***Failed    0.01 sec', 'first-fail', '',
                      f'    Start {k}: {name}', f'    Test #{k}: {name} ....   Passed    0.01 sec']
        else:
            lines.append(f'{k}/{len(tests)} Test #{k}: {name} ....   Passed    0.01 sec')
    lines += ['', f'100% tests passed, 0 tests failed out of {len(tests)}', '', 'Total Test time (real) =   0.07 sec']
    return '\n'.join(lines) + '\n'


def last_test_log(runs):
    """ctest's log of a run (<build folder>/Testing/Temporary/LastTest.log) where each run of a
    test, (number, out of, name, the lines of its output), ended in the order of runs."""
    line = '-' * 58
    text = f'Start testing: Dec 15 23:28 UTC\n{line}\n'
    for number, total, name, output in runs:
        text += (f'{number}/{total} Testing: {name}\n{number}/{total} Test: {name}\nCommand: "{name}.exe"\n'
                 f'Directory: /build\n"{name}" start time: Dec 15 23:28 UTC\nOutput:\n{line}\n'
                 + ''.join(l + '\n' for l in output) +
                 f'<end of output>\nTest time =   0.42 sec\n{line}\nTest Passed.\n'
                 f'"{name}" end time: Dec 15 23:28 UTC\n"{name}" time elapsed: 00:00:00\n{line}\n\n')
    return text + 'End testing: Dec 15 23:28 UTC\n'


class CheckoutPathWithASpace(unittest.TestCase):
    def test_tools_test_passes_a_fuzz_target_its_seed_folder_whole(self):
        # The build, the test bed and ctest pass, so that only the fuzz runs decide.
        checkout = fake_checkout(self, FAKE_CTEST)
        tools, fakes, args = (os.path.join(checkout, n) for n in ('tools', 'bin', 'args'))
        targets = os.path.join(checkout, 'build', 'fuzz', 'fuzz')
        for d in (args, targets, os.path.join(checkout, 'fuzz', 'seeds', 'fuzz_seeded')):
            os.makedirs(d)
        for name in ('fuzz_seeded', 'fuzz_unseeded'):
            write_program(os.path.join(targets, name), FAKE_FUZZ_TARGET)
        env = dict(os.environ, PATH=fakes + os.pathsep + os.environ['PATH'], ARGS=args, FUZZ_SECONDS='1')
        env.pop('BUILD_ROOT', None)
        run = subprocess.run([os.path.join(tools, 'test')], env=env, capture_output=True, text=True, timeout=120)
        self.assertIn('== fuzz: 2 passed, 0 failed\n', run.stdout, run.stdout + run.stderr)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        for name, seeds in [
                # (the fuzz target, its seed folder or None)
                ('fuzz_seeded', os.path.join(checkout, 'fuzz', 'seeds', 'fuzz_seeded')),
                ('fuzz_unseeded', None)]:
            with self.subTest(name), open(os.path.join(args, name)) as f:
                corpus = os.path.join(checkout, 'build', 'fuzz', 'corpus', name)
                self.assertEqual(f.read().splitlines(), ['-max_total_time=1', '-max_len=70000', '-print_final_stats=0',
                                                         corpus] + ([seeds] if seeds else []))


def checkout_with_logs(test, logs):
    """A fake checkout whose ctest, for each build, prints the first of logs[build] (what ctest
    prints) and leaves the second as ctest's log of the run when it is not None; and the
    environment to run its tools/test in."""
    checkout = fake_checkout(test, FAKE_CTEST_LOGS)
    folder = os.path.join(checkout, 'logs')
    os.mkdir(folder)
    for arch, (printed, last) in logs.items():
        with open(os.path.join(folder, arch + '.log'), 'w') as f:
            f.write(printed)
        if last:
            with open(os.path.join(folder, arch + '.last'), 'w') as f:
                f.write(last)
    env = dict(os.environ, PATH=os.path.join(checkout, 'bin') + os.pathsep + os.environ['PATH'], LOGS=folder)
    env.pop('BUILD_ROOT', None)
    return checkout, env


def check_counted_lines(test, checkout, env, cases, before_each=None):
    """Runs the checkout's tools/test once for each case (what, what the test bed says of 32-bit
    programs, the exit status, the lines that count) and compares its exit status and the lines
    of its counts."""
    for what, can32, code, lines in cases:
        with test.subTest(what):
            if before_each:
                before_each()
            run = subprocess.run([os.path.join(checkout, 'tools', 'test')], env=dict(env, CAN32=can32),
                                 capture_output=True, text=True, timeout=120)
            test.assertEqual(run.returncode, code, run.stdout + run.stderr)
            counted = [l for l in run.stdout.splitlines() if l.startswith(('all:', '== x64:', '== w32:', '== native:'))]
            test.assertEqual(counted, lines, run.stdout + run.stderr)


class SecondTry(unittest.TestCase):
    def test_tools_test_names_a_test_that_passed_only_on_its_second_try(self):
        # Such a test counts as passed, on its build's line and in the sums, and does not fail the
        # run; it is named on both lines, before what was not counted, with what its first try
        # left in ctest's log of its build's run (w32 left none).
        checkout, env = checkout_with_logs(self, {
            'x64': (repeated_run(['Good.One'], ['SyncStreamTest.A', 'SyncStreamTest.B']),
                    last_test_log([(1, 3, 'SyncStreamTest.A', ['[   EXIT   ] status 53']),
                                   (2, 3, 'SyncStreamTest.B', ['[ RUN      ] SyncStreamTest.B', '[   EXIT   ] status 1']),
                                   (3, 3, 'Good.One', []),
                                   (1, 3, 'SyncStreamTest.A', []), (2, 3, 'SyncStreamTest.B', [])])),
            'w32': (repeated_run(['Good.One'], ['Foo.Bar']), None),
            'native': (repeated_run(['Good.One'], []), None)})
        cases = [
            # (what, what the test bed says of 32-bit programs, exit, the lines of tools/test)
            ('both builds run', 'native', 0, [
                '== x64: 3 passed, 0 skipped, 0 failed; passed only on a second try: '
                'SyncStreamTest.A (first try: exit status 53, no output), SyncStreamTest.B (first try: exit status 1)',
                '== w32: 2 passed, 0 skipped, 0 failed; passed only on a second try: Foo.Bar',
                '== native: 1 passed, 0 skipped, 0 failed',
                'all: 6 passed, 0 skipped, 0 failed; passed only on a second try: '
                'x64 SyncStreamTest.A (first try: exit status 53, no output), '
                'x64 SyncStreamTest.B (first try: exit status 1), w32 Foo.Bar']),
            ('the w32 tests not run', 'none: no 32-bit programs here', 1, [
                '== x64: 3 passed, 0 skipped, 0 failed; passed only on a second try: '
                'SyncStreamTest.A (first try: exit status 53, no output), SyncStreamTest.B (first try: exit status 1)',
                '== native: 1 passed, 0 skipped, 0 failed',
                'all: 4 passed, 0 skipped, 0 failed; passed only on a second try: '
                'x64 SyncStreamTest.A (first try: exit status 53, no output), '
                'x64 SyncStreamTest.B (first try: exit status 1); not counted: w32 (not run)']),
        ]
        check_counted_lines(self, checkout, env, cases)



class TriedAgainInside(unittest.TestCase):
    def test_tools_test_names_a_test_that_tried_a_step_again_inside_itself(self):
        # Such a test counts as it ran, and is named with its tries (those of both its runs when
        # ctest ran it twice) on its build's line and on the last line, after the tests that
        # passed only on a second try and before what was not counted. A log that an earlier run
        # left in a build folder names nothing.
        again = '[  AGAIN   ] the exchanges came out otherwise'
        checkout, env = checkout_with_logs(self, {
            'x64': (repeated_run(['Good.One', 'FindTest.A'], ['SyncStreamTest.A']),
                    last_test_log([(3, 3, 'FindTest.A', [again, 'outside a try', again]),
                                   (1, 3, 'SyncStreamTest.A', [again]),
                                   (2, 3, 'Good.One', ['[       OK ] Good.One']),
                                   (1, 3, 'SyncStreamTest.A', [again])])),
            'w32': (repeated_run(['Good.One', 'FindTest.A'], []),
                    last_test_log([(2, 2, 'FindTest.A', [again]), (1, 2, 'Good.One', [])])),
            'native': (repeated_run(['Good.One'], []), None)})
        earlier = os.path.join(checkout, 'build', 'native', 'Testing', 'Temporary', 'LastTest.log')
        cases = [
            # (what, what the test bed says of 32-bit programs, exit, the lines of tools/test)
            ('both builds run', 'native', 0, [
                '== x64: 3 passed, 0 skipped, 0 failed; passed only on a second try: SyncStreamTest.A; '
                'tried again inside: SyncStreamTest.A (2), FindTest.A (2)',
                '== w32: 2 passed, 0 skipped, 0 failed; tried again inside: FindTest.A (1)',
                '== native: 1 passed, 0 skipped, 0 failed',
                'all: 6 passed, 0 skipped, 0 failed; passed only on a second try: x64 SyncStreamTest.A; '
                'tried again inside: x64 SyncStreamTest.A (2), x64 FindTest.A (2), w32 FindTest.A (1)']),
            ('the w32 tests not run', 'none: no 32-bit programs here', 1, [
                '== x64: 3 passed, 0 skipped, 0 failed; passed only on a second try: SyncStreamTest.A; '
                'tried again inside: SyncStreamTest.A (2), FindTest.A (2)',
                '== native: 1 passed, 0 skipped, 0 failed',
                'all: 4 passed, 0 skipped, 0 failed; passed only on a second try: x64 SyncStreamTest.A; '
                'tried again inside: x64 SyncStreamTest.A (2), x64 FindTest.A (2); not counted: w32 (not run)']),
        ]
        def leave_an_earlier_log():
            os.makedirs(os.path.dirname(earlier), exist_ok=True)
            with open(earlier, 'w') as f:
                f.write(last_test_log([(1, 1, 'Good.One', [again])]))

        check_counted_lines(self, checkout, env, cases, before_each=leave_an_earlier_log)


if __name__ == '__main__':
    unittest.main()
