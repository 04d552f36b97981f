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


if __name__ == '__main__':
    unittest.main()
