"""tools/lib/apt_wait.sh with a fake apt-get: which failures are waited out, for how long, and
which locks an update or an install names while it waits."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from apt_lock_test import HOLDER

ROOT = pathlib.Path(__file__).resolve().parents[3]

# Records when it ran and its arguments, prints the error file it is given and fails as told.
FAKE_APT_GET = '''#!/bin/sh
printf '%s %s\\n' "$(date +%s.%N)" "$*" >>"$FAKE_LOG"
cat "$FAKE_ERRORS" >&2
exit "$FAKE_RC"
'''

# tools/build's shell options, the helpers sourced, then the locks and the wait made the test's.
HARNESS = '''
set -euo pipefail
root=$1 apt_wait=$2 locks=$3
shift 3
source "$root/tools/lib/apt_wait.sh"
apt_lock_wait=$apt_wait
dpkg_locks=("$locks/lock-frontend" "$locks/lock")
archives_lock=$locks/archives-lock
lists_lock=$locks/lists-lock
"$@"
'''

LISTS_LOCKED = ('E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)\n'
                'E: Unable to lock directory /var/lib/apt/lists/\n')
ARCHIVES_LOCKED = ('E: Could not get lock /var/cache/apt/archives/lock. It is held by process 4243 (apt-get)\n'
                   'E: Unable to lock directory /var/cache/apt/archives/\n')
# An install whose wait inside apt for dpkg's lock (DPkg::Lock::Timeout) ran out.
FRONTEND_LOCKED = ('E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4244 (unattended-upgr)\n'
                   'N: Be aware that removing the lock file is not a solution and may break your system.\n'
                   'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?\n')
# A first install on a machine whose downloads fail: one error for each of 6,000 packages.
FETCH_FAILED = ''.join(f'E: Failed to fetch http://deb.example.org/debian/pool/main/p/pkg{n}/pkg{n}_1.0-1_amd64.deb'
                       f'  404  Not Found [IP: 192.0.2.1 80]\n' for n in range(6000)) + \
               'E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?\n'


class AptWait(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.bin, self.locks = os.path.join(self.work, 'bin'), os.path.join(self.work, 'locks')
        os.makedirs(self.bin)
        os.makedirs(self.locks)
        with open(os.path.join(self.bin, 'apt-get'), 'w') as f:
            f.write(FAKE_APT_GET)
        os.chmod(os.path.join(self.bin, 'apt-get'), 0o755)
        for name in ('lock-frontend', 'lock', 'archives-lock', 'lists-lock'):
            open(os.path.join(self.locks, name), 'w').close()

    def run_helper(self, errors, rc, apt_wait, *command):
        """Runs a helper of apt_wait.sh with apt-get failing (or not) with errors; returns its exit,
        stdout, stderr and the tries as (seconds after the first, their arguments)."""
        log, err_file = os.path.join(self.work, 'log'), os.path.join(self.work, 'errors')
        with open(err_file, 'w') as f:
            f.write(errors)
        open(log, 'w').close()
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ['PATH'],
                   FAKE_LOG=log, FAKE_ERRORS=err_file, FAKE_RC=str(rc))
        run = subprocess.run(['bash', '-c', HARNESS, 'harness', str(ROOT), str(apt_wait), self.locks, *command],
                             env=env, capture_output=True, text=True, timeout=60)
        with open(log) as f:
            tries = [line.rstrip('\n').split(' ', 1) for line in f]
        first = float(tries[0][0]) if tries else 0.0
        return run.returncode, run.stdout, run.stderr, [(float(t) - first, args) for t, args in tries]

    def test_only_lock_errors_are_waited_out(self):
        cases = [
            # (what, apt's errors, tried again)
            ('many real errors (600 KB)', FETCH_FAILED, False),
            ('a real error after lock errors', ARCHIVES_LOCKED + 'E: Unable to locate package wine32:i386\n', False),
            ('a real error before lock errors', 'E: Sub-process /usr/bin/dpkg returned an error code (1)\n' +
             ARCHIVES_LOCKED, False),
            ('no error line at all', 'W: Some index files failed to download.\n', False),
            ('lock errors only', ARCHIVES_LOCKED, True),
            ('lock errors only, among warnings', 'W: an unrelated warning\n' + ARCHIVES_LOCKED, True),
            ("dpkg's lock, after apt's own wait for it ran out", FRONTEND_LOCKED, True),
        ]
        for what, errors, waited in cases:
            with self.subTest(what):
                # 5 s: time for a pause and the try after it, on a slow machine too.
                code, out, err, tries = self.run_helper(errors, 100, 5, 'apt_install', 'wine')
                self.assertEqual(code, 100)
                self.assertEqual(len(tries) > 1, waited, [t for t, _ in tries])
                self.assertEqual('== apt is busy:' in out, waited, out)
                # apt's own errors are shown, those of the last try.
                self.assertTrue(err.endswith(errors), err[-300:])

    def test_every_try_gets_only_what_is_left_of_the_wait(self):
        cases = [
            # (what, helper, apt's errors, the wait in seconds, tried again)
            # A pause of up to 5 s after the first try would end on the end itself: no try is
            # made then, none with no time left.
            ('an update, a wait of 2 s', 'apt_update', LISTS_LOCKED, 2, False),
            ('an install, a wait of 8 s: a whole pause and a shorter one', 'apt_install', ARCHIVES_LOCKED, 8, True),
        ]
        for what, helper, errors, apt_wait, again in cases:
            with self.subTest(what):
                started = time.monotonic()
                # Who holds the lock is not asked here: on a busy machine starting python3 to ask
                # can take seconds of the wait, and the tries are what is counted.
                code, out, _, tries = self.run_helper(errors, 100, apt_wait, 'eval',
                                                      'lock_holder() { return 1; }; %s wine' % helper)
                self.assertLess(time.monotonic() - started, apt_wait + 3)
                self.assertEqual(code, 100)
                self.assertEqual(len(tries) > 1, again, tries)
                self.assertEqual(out.count('== apt is busy:'), 1 if again else 0, out)
                for at, args in tries:
                    timeout = int(args.split('DPkg::Lock::Timeout=', 1)[1].split()[0])
                    self.assertGreater(timeout, 0, tries)
                    # The wait inside apt ends by the end of the whole wait (SECONDS counts whole
                    # seconds).
                    self.assertLessEqual(at + timeout, apt_wait + 1, tries)

    def test_update_and_install_name_only_the_locks_they_take(self):
        cases = [
            # (what, helper, lock held, the lock named, or None: nothing said)
            ('update, the lists lock', 'apt_update', 'lists-lock', 'lists-lock'),
            ('update, dpkg\'s lock', 'apt_update', 'lock-frontend', None),
            ('update, the download folder\'s lock', 'apt_update', 'archives-lock', None),
            ('install, dpkg\'s lock', 'apt_install', 'lock-frontend', 'lock-frontend'),
            ('install, the download folder\'s lock', 'apt_install', 'archives-lock', 'archives-lock'),
            ('install, the lists lock', 'apt_install', 'lists-lock', None),
        ]
        for what, helper, held, named in cases:
            with self.subTest(what):
                path = os.path.join(self.locks, held)
                holder = subprocess.Popen([sys.executable, '-c', HOLDER, path], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(holder.stdout.readline(), 'held\n')
                    code, out, _, tries = self.run_helper('', 0, 2, helper, 'wine')
                finally:
                    holder.stdin.close()
                    holder.wait()
                    holder.stdout.close()
                self.assertEqual((code, len(tries)), (0, 1))
                if named is None:
                    self.assertEqual(out, '')
                else:
                    self.assertRegex(out, '^== apt is busy: %s is held by process %d \\([^)]*\\); waiting for it, '
                                          'at most 0 minutes\n$' % (re.escape(os.path.join(self.locks, named)), holder.pid))

    def test_an_install_keeps_the_machine_s_changed_configuration_files(self):
        # Its output goes nowhere: dpkg must not ask whether to replace such a file.
        _, _, _, tries = self.run_helper('', 0, 2, 'apt_install', 'wine')
        self.assertIn('-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold', tries[0][1])


if __name__ == '__main__':
    unittest.main()
