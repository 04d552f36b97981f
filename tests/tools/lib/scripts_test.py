"""tools/build, tools/test and tools/demo as a new user meets them: an argument they do not take,
and a lock file of the 32-bit set-up that cannot be opened."""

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
        wrap = ['unshare', '-m', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                folder]
        probe = subprocess.run([*wrap, 'sh', '-c', '! touch "$0"/probe 2>/dev/null', folder], capture_output=True)
        if probe.returncode != 0:
            self.skipTest('no read-only bind mount in a mount namespace here: %s' % probe.stderr.decode().strip())
        path = os.path.join(folder, 'set-up.lock')
        run = self.lock(path, wrap)
        self.assertEqual((run.returncode, run.stdout), (0, 'not held\n'), run.stderr)
        self.assertIn(f'cannot be opened ({path}: Read-only file system); going on without it', run.stderr)
        # Outside the namespace the folder is writable, and the lock is taken without a word.
        run = self.lock(path)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, 'held\n', ''))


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


if __name__ == '__main__':
    unittest.main()
