"""tools/lib/apt_lock.py on lock files held, as apt holds them, by another process."""

import io
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / 'tools' / 'lib'))
import apt_lock  # noqa: E402

# Takes a write lock over the whole file with fcntl, as apt's GetLock does, says so and holds it
# until its standard input closes.
HOLDER = '''
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack('hhqqi4x', fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
print('held', flush=True)
sys.stdin.read()
'''


class Holder(unittest.TestCase):
    def test_the_holder_of_a_lock_is_named(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        locked, free, missing = (os.path.join(work, n) for n in ('lock-frontend', 'lock', 'gone'))
        for path in (locked, free):
            open(path, 'w').close()
        child = subprocess.Popen([sys.executable, '-c', HOLDER, locked], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        self.addCleanup(child.wait)
        self.addCleanup(child.stdin.close)
        self.assertEqual(child.stdout.readline(), 'held\n')

        self.assertEqual([apt_lock.holder(p) for p in (locked, free, missing)], [child.pid, None, None])
        out = io.StringIO()
        with redirect_stdout(out):
            self.assertEqual(apt_lock.main([missing, free, locked]), 0)
        self.assertTrue(out.getvalue().startswith(f'{locked} is held by process {child.pid} ('), out.getvalue())
        with redirect_stdout(io.StringIO()):
            self.assertEqual(apt_lock.main([missing, free]), 1)


if __name__ == '__main__':
    unittest.main()
