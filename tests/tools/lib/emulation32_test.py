"""The decisions of tools/lib/emulation32.py, on sample apt trees and binfmt_misc entries."""

import io
import os
import pathlib
import shutil
import sys
import tempfile
import unittest
from unittest import mock
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / 'tools' / 'lib'))
import emulation32  # noqa: E402

DEBIAN_KEY = '/usr/share/keyrings/debian-archive-keyring.gpg'
DEBIAN_SOURCES = f'''Types: deb
# a comment between the fields
URIs: http://deb.example.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {DEBIAN_KEY}

Types: deb
URIs: http://deb.example.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: {DEBIAN_KEY}
'''
VENDOR_SOURCES = '''Types: deb
URIs: https://vendor.example.com/apt
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
'''


class SourceSelection(unittest.TestCase):
    def run_tool(self, files, lists=None):
        """Runs backports-source on a tree of files under etc/apt and var/lib/apt/lists;
        returns (exit, stdout, stderr, root)."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, 'etc/apt/sources.list.d'))
        os.makedirs(os.path.join(root, 'var/lib/apt/lists'))
        for folder, tree in (('etc/apt', files), ('var/lib/apt/lists', lists or {})):
            for name, text in tree.items():
                with open(os.path.join(root, folder, name), 'w') as f:
                    f.write(text)
        out, err = io.StringIO(), io.StringIO()
        with redirect_stdout(out), redirect_stderr(err):
            code = emulation32.main(['backports-source', '--codename', 'bookworm', '--root', root])
        return code, out.getvalue(), err.getvalue(), root

    def written(self, root):
        path = os.path.join(root, 'etc/apt/sources.list.d/torvanell-bookworm-backports.sources')
        with open(path) as f:
            return f.read()

    def test_the_debian_source_is_chosen_in_both_formats(self):
        vendor_line = 'deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.example.com/apt bookworm main\n'
        cases = [
            # (what, files, the URI and Signed-By expected in the backports source)
            ('deb822 signed with the Debian keyring',
             {'sources.list.d/debian.sources': DEBIAN_SOURCES}, 'http://deb.example.org/debian', DEBIAN_KEY),
            ('a vendor source with the release suite sorting first',
             {'sources.list.d/0vendor.sources': VENDOR_SOURCES, 'sources.list.d/debian.sources': DEBIAN_SOURCES},
             'http://deb.example.org/debian', DEBIAN_KEY),
            ('one-line, signed with the Debian keyring, after a vendor line',
             {'sources.list': vendor_line + f'deb [arch=amd64 signed-by={DEBIAN_KEY}] http://mirror.example.net/debian bookworm main\n'},
             'http://mirror.example.net/debian', DEBIAN_KEY),
            ('one-line without keys: the archive that also serves bookworm-updates',
             {'sources.list': vendor_line.replace('[signed-by=/usr/share/keyrings/vendor.gpg] ', '') +
                              '# deb http://old.example.net/debian bookworm main\n'
                              'deb http://mirror.example.net/debian bookworm main contrib\n'
                              'deb http://mirror.example.net/debian/ bookworm-updates main\n'},
             'http://mirror.example.net/debian', None),
            ('deb822 without keys: the stanza that also lists bookworm-security',
             {'sources.list.d/a.sources': VENDOR_SOURCES.replace('Signed-By: /usr/share/keyrings/vendor.gpg\n', ''),
              'sources.list.d/b.sources': 'Types: deb deb-src\nURIs: http://mirror.example.net/debian\n'
                                          'Suites: bookworm bookworm-security\nComponents: main\n'},
             'http://mirror.example.net/debian', None),
        ]
        for what, files, uri, key in cases:
            with self.subTest(what):
                code, out, _, root = self.run_tool(files)
                self.assertEqual(code, 0)
                self.assertTrue(out.startswith('wrote '))
                text = self.written(root)
                self.assertIn(f'URIs: {uri}\n', text)
                self.assertIn('Suites: bookworm-backports\n', text)
                self.assertIn('Components: main\n', text)
                if key:
                    self.assertIn(f'Signed-By: {key}\n', text)
                else:
                    self.assertNotIn('Signed-By', text)

    def test_enabled_is_read_as_apt_reads_it(self):
        # (the value of Enabled:, whether apt 2.6 reads the stanza, as checked with apt-get
        # --print-uris update). Numbers are read as C's strtol reads them: only 0 and 1 count.
        cases = [('no', False), ('false', False), ('off', False), ('OFF', False), ('0', False),
                 ('without', False), ('disable', False), ('0x0', False), ('-0', False),
                 ('yes', True), ('True', True), ('on', True), ('1', True), ('enable', True),
                 ('', True), ('2', True), ('010', True), ('maybe', True)]
        for value, enabled in cases:
            with self.subTest(value):
                # A Debian stanza with this value, sorting before the enabled one of another mirror.
                _, _, _, root = self.run_tool({
                    'sources.list.d/a.sources': f'Enabled: {value}\n' + DEBIAN_SOURCES.replace('deb.example', 'first.example'),
                    'sources.list.d/b.sources': DEBIAN_SOURCES})
                chosen = 'first.example.org' if enabled else 'deb.example.org'
                self.assertIn(f'URIs: http://{chosen}/debian\n', self.written(root))
                # A backports stanza with this value: the existing backports source, or none.
                _, out, _, _ = self.run_tool({
                    'sources.list.d/debian.sources': DEBIAN_SOURCES,
                    'sources.list.d/bookworm-backports.sources':
                        f'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\nEnabled: {value}\n'})
                self.assertEqual(out.split(' ')[0], 'existing' if enabled else 'wrote')

    def test_without_keys_or_companions_the_downloaded_release_file_tells(self):
        # A sources.list as debootstrap writes it: one line, no keys, no -updates or -security.
        def release(origin, signed=True):
            fields = f'Origin: {origin}\nLabel: {origin}\nSuite: oldstable\nCodename: bookworm\n'
            return ('-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n' + fields +
                    '-----BEGIN PGP SIGNATURE-----\n\n-----END PGP SIGNATURE-----\n') if signed else fields
        mirror = 'deb http://mirror.example.net/debian bookworm main\n'
        vendor = 'deb https://vendor.example.com/apt bookworm main\n'
        cases = [
            # (what, sources.list, lists folder, URI expected or None)
            ('the only line, InRelease of origin Debian', mirror,
             {'mirror.example.net_debian_dists_bookworm_InRelease': release('Debian')},
             'http://mirror.example.net/debian'),
            ('after a vendor line, a plain Release file; the URI with a user and a trailing slash',
             vendor + mirror.replace('http://', 'http://me@').replace('/debian ', '/debian/ '),
             {'vendor.example.com_apt_dists_bookworm_InRelease': release('Vendor'),
              'mirror.example.net_debian_dists_bookworm_Release': release('Debian', signed=False)},
             'http://me@mirror.example.net/debian/'),
            ('characters that apt quotes in the file name', 'deb http://mirror.example.net/deb_ian~1 bookworm main\n',
             {'mirror.example.net_deb%5fian%7e1_dists_bookworm_InRelease': release('Debian')},
             'http://mirror.example.net/deb_ian~1'),
            ('the lists of another origin only', vendor + mirror,
             {'vendor.example.com_apt_dists_bookworm_InRelease': release('Vendor'),
              'mirror.example.net_debian_dists_bookworm_InRelease': release('Debian Backports')}, None),
            ('no lists downloaded', mirror, {}, None),
        ]
        for what, sources_list, lists, uri in cases:
            with self.subTest(what):
                code, out, err, root = self.run_tool({'sources.list': sources_list}, lists)
                if uri is None:
                    self.assertEqual((code, out), (1, ''))
                    self.assertIn('no Debian source of bookworm', err)
                    continue
                self.assertEqual(code, 0)
                self.assertTrue(out.startswith('wrote '))
                self.assertIn(f'URIs: {uri}\n', self.written(root))

    def test_an_inline_key_is_copied_whole(self):
        key = 'Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBF\n -----END PGP PUBLIC KEY BLOCK-----\n'
        stanza = 'Types: deb\nURIs: http://mirror.example.net/debian\nSuites: bookworm bookworm-updates\n' + key
        code, _, _, root = self.run_tool({'sources.list.d/debian.sources': stanza})
        self.assertEqual(code, 0)
        self.assertIn(key, self.written(root))

    def test_an_existing_backports_source_is_kept(self):
        for what, files in [
            ('deb822', {'sources.list.d/debian.sources': DEBIAN_SOURCES,
                        'sources.list.d/bookworm-backports.sources':
                            'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\nComponents: main\n'}),
            ('one-line', {'sources.list': 'deb http://mirror.example.net/debian bookworm main\n'
                                          'deb http://mirror.example.net/debian bookworm-backports main contrib\n'}),
        ]:
            with self.subTest(what):
                code, out, _, root = self.run_tool(files)
                self.assertEqual(code, 0)
                existing = [n for n in files if 'backports' in files[n]][0]
                self.assertEqual(out.strip(), 'existing ' + os.path.join(root, 'etc/apt', existing))
                self.assertEqual(sorted(os.listdir(os.path.join(root, 'etc/apt/sources.list.d'))),
                                 sorted(n.split('/')[1] for n in files if '/' in n))

    def test_only_the_files_that_apt_reads_count(self):
        # apt reads the files of sources.list.d whose names end in .list or .sources, hold
        # nothing but letters, digits, '_', '.', ':' and '-', and do not begin with '.' (checked
        # with apt-get update --print-uris and apt-get indextargets).
        stanza = 'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\nComponents: main\n'
        line = 'deb http://deb.example.org/debian bookworm-backports main\n'
        cases = [
            # (the name of a file with a backports source, read by apt)
            ('bp~old.sources', False), ('bp old.sources', False), ('bp+1.sources', False), ('bp~old.list', False),
            ('.bp.sources', False), ('bp_old-1.2.sources', True), ('Bp.list', True), ('bp:old.sources', True),
        ]
        for name, read in cases:
            with self.subTest(name):
                code, out, _, root = self.run_tool({'sources.list.d/debian.sources': DEBIAN_SOURCES,
                                                    'sources.list.d/' + name: stanza if name.endswith('.sources') else line})
                self.assertEqual(code, 0)
                parts = os.path.join(root, 'etc/apt/sources.list.d')
                self.assertEqual(out.strip(), 'existing ' + os.path.join(parts, name) if read else
                                 'wrote ' + os.path.join(parts, 'torvanell-bookworm-backports.sources'))

    def test_a_disabled_backports_source_is_not_one(self):
        disabled = 'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\nEnabled: no\n'
        code, out, _, root = self.run_tool({'sources.list.d/debian.sources': DEBIAN_SOURCES,
                                            'sources.list.d/bookworm-backports.sources': disabled,
                                            'sources.list': '# deb http://deb.example.org/debian bookworm-backports main\n'})
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith('wrote '))
        with open(os.path.join(root, 'etc/apt/sources.list.d/bookworm-backports.sources')) as f:
            self.assertEqual(f.read(), disabled)

    def test_a_file_at_our_path_is_never_overwritten(self):
        # Our file with its stanza disabled by an administrator, with or without our mark.
        for what, text in [
            ('our mark kept', emulation32.MARK + '\nTypes: deb\nURIs: http://deb.example.org/debian\n'
                              'Suites: bookworm-backports\nComponents: main\nEnabled: no\n'),
            ('our mark dropped', 'Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\n'
                                 'Components: main\nEnabled: no\n'),
            ('our mark kept, disabled with another word', emulation32.MARK + '\nTypes: deb\nURIs: http://deb.example.org/debian\n'
                                                          'Suites: bookworm-backports\nComponents: main\nEnabled: off\n'),
        ]:
            with self.subTest(what):
                code, out, err, root = self.run_tool({'sources.list.d/debian.sources': DEBIAN_SOURCES,
                                                      'sources.list.d/torvanell-bookworm-backports.sources': text})
                self.assertEqual((code, out), (1, ''))
                self.assertIn("left as it is, the administrator's choice", err)
                self.assertEqual(self.written(root), text)

    def test_without_a_debian_source_nothing_is_written(self):
        code, out, err, root = self.run_tool({'sources.list.d/vendor.sources': VENDOR_SOURCES,
                                              'sources.list': 'deb http://mirror.example.net/debian bookworm main\n'})
        self.assertEqual(code, 1)
        self.assertEqual(out, '')
        self.assertIn('no Debian source of bookworm', err)
        self.assertEqual(os.listdir(os.path.join(root, 'etc/apt/sources.list.d')), ['vendor.sources'])

    def test_only_the_file_this_script_wrote_is_removed(self):
        _, out, _, root = self.run_tool({'sources.list.d/debian.sources': DEBIAN_SOURCES})
        ours = out.split(' ', 1)[1].strip()
        # What it wrote is the backports source of the next run, told as ours (an interrupted
        # run's file can still be taken back).
        _, again, _, _ = self.run_tool({'sources.list.d/debian.sources': DEBIAN_SOURCES,
                                        'sources.list.d/torvanell-bookworm-backports.sources': self.written(root)})
        self.assertTrue(again.startswith('ours '))
        other = os.path.join(root, 'etc/apt/sources.list.d/bookworm-backports.sources')
        with open(other, 'w') as f:
            f.write('Types: deb\nURIs: http://deb.example.org/debian\nSuites: bookworm-backports\nComponents: main\n')
        self.assertEqual(emulation32.main(['remove-source', other]), 1)
        self.assertTrue(os.path.exists(other))
        self.assertEqual(emulation32.main(['remove-source', ours]), 0)
        self.assertFalse(os.path.exists(ours))


INTERPRETER = '/usr/libexec/qemu-binfmt/i386-binfmt-P'


def entry(state, interpreter=INTERPRETER, flags='PF', mask='ffffffffffffff00fffffffffffffffffeffffff'):
    """An entry as the kernel shows it; by default the one tools/build registers."""
    return (f'{state}\ninterpreter {interpreter}\nflags: {flags}\noffset 0\n'
            f'magic 7f454c4601010100000000000000000002000300\nmask {mask}\n')


class EntryOwnership(unittest.TestCase):
    def test_decisions(self):
        ours = '1 2 3 4\n' + '\n'.join(entry('enabled').splitlines()[1:]) + '\n'
        cases = [
            # (what, entry, stamp, identity now, action)
            ('no entry', None, ours, '1 2 3 4', 'register'),
            ('ours, interpreter unchanged', entry('enabled'), ours, '1 2 3 4', 'keep'),
            ('ours, interpreter replaced since', entry('enabled'), ours, '1 9 3 4', 'replace'),
            ('ours, disabled', entry('disabled'), ours, '1 2 3 4', 'replace'),
            # Another party's entry is replaced only when it is disabled and exactly ours.
            ('not ours, disabled, the one this script writes', entry('disabled'), None, '1 2 3 4', 'replace'),
            ('not ours, disabled, our interpreter with other flags', entry('disabled', flags='POCF'), None,
             '1 2 3 4', 'foreign'),
            ('not ours, disabled, our interpreter for other files', entry('disabled', mask='ff' * 20), None,
             '1 2 3 4', 'foreign'),
            ('not ours, enabled, the one this script writes', entry('enabled'), None, '1 2 3 4', 'foreign'),
            ('not ours, disabled, another interpreter', entry('disabled', '/usr/bin/qemu-i386-static'), None,
             '1 2 3 4', 'foreign'),
            ('registered by another since ours: other flags', entry('enabled', flags='OCF'), ours, '1 2 3 4',
             'foreign'),
        ]
        for what, text, stamp, identity, action in cases:
            with self.subTest(what):
                self.assertEqual(emulation32.entry_decision(text, stamp, INTERPRETER, identity)[0], action)

    def test_the_stamp_makes_the_registered_entry_ours(self):
        # The command line round trip: the entry as the kernel shows it, the stamp written
        # after the registration, then a replaced interpreter file.
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work)
        interpreter, stamp = os.path.join(work, 'i386-binfmt-P'), os.path.join(work, 'stamp')
        with open(interpreter, 'w') as f:
            f.write('x')
        with open(os.path.join(work, 'qemu-i386'), 'w') as f:
            f.write(entry('enabled', interpreter))
        opts = ['--interpreter', interpreter, '--binfmt', work, '--stamp', stamp]

        def decide():
            out = io.StringIO()
            with redirect_stdout(out):
                emulation32.main(['entry', *opts])
            return out.getvalue().split('\t')[0]

        self.assertEqual(decide(), 'foreign')
        self.assertEqual(emulation32.main(['stamp', *opts]), 0)
        self.assertEqual(decide(), 'keep')
        os.remove(interpreter)
        with open(interpreter, 'w') as f:
            f.write('newer')
        self.assertEqual(decide(), 'replace')


class Containers(unittest.TestCase):
    PID, USER = emulation32.INITIAL_PID_NS, emulation32.INITIAL_USER_NS

    def test_decisions(self):
        own_pid, own_user = 'pid:[4026532290]', 'user:[4026532288]'
        cases = [
            # (what, PID namespace, user namespace, process 1's environment, its root ours, markers,
            #  a container)
            # A virtual machine whose root file system came from a container image, on its own
            # kernel, where even root cannot read process 1's environment or root.
            ('this machine', self.PID, self.USER, None, None, ['/.dockerenv'], False),
            ('a machine of its own', self.PID, self.USER, ['HOME=/', 'TERM=linux'], True, [], False),
            ('a machine from a container image, process 1 readable', self.PID, self.USER, ['HOME=/'], True,
             ['/.dockerenv'], False),
            ('nothing readable, no marker', None, None, None, None, [], False),
            ('a container', own_pid, self.USER, ['PATH=/usr/bin', 'HOSTNAME=c0ffee'], True, ['/.dockerenv'], True),
            ('a rootless container', own_pid, own_user, ['container=podman'], True, ['/run/.containerenv'], True),
            ('a user namespace of its own alone', self.PID, own_user, None, None, [], True),
            ('container= of process 1 in the kernel\'s namespaces', self.PID, self.USER, ['container=lxc'], True,
             [], True),
            ('a privileged container in the host\'s PID namespace', self.PID, self.USER, ['HOME=/'], False,
             ['/.dockerenv'], True),
            ('a chroot', self.PID, self.USER, ['HOME=/'], False, [], True),
        ]
        for what, pid_ns, user_ns, environ, root_ours, markers, inside in cases:
            with self.subTest(what):
                decided, reason = emulation32.container_decision(pid_ns, user_ns, environ, root_ours, markers)
                self.assertEqual(decided, inside, reason)

    def test_the_facts_are_read_from_proc(self):
        def tree(environ, pid1_root):
            base = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, base)
            proc, root, other = (os.path.join(base, n) for n in ('proc', 'root', 'other'))
            for d in (os.path.join(proc, 'self', 'ns'), os.path.join(proc, '1'), root, other):
                os.makedirs(d)
            os.symlink('pid:[4026532290]', os.path.join(proc, 'self', 'ns', 'pid'))
            if environ is None:
                os.mkdir(os.path.join(proc, '1', 'environ'))  # cannot be read as a file
            else:
                with open(os.path.join(proc, '1', 'environ'), 'wb') as f:
                    f.write(environ)
            if pid1_root:
                os.symlink({'ours': root, 'other': other}[pid1_root], os.path.join(proc, '1', 'root'))
            open(os.path.join(root, '.dockerenv'), 'w').close()
            return proc, root

        for what, environ, pid1_root, facts in [
                ('readable, another root', b'container=docker\0HOME=/\0', 'other',
                 ('pid:[4026532290]', None, ['container=docker', 'HOME=/'], False, ['/.dockerenv'])),
                ('readable, this root', b'HOME=/\0', 'ours', ('pid:[4026532290]', None, ['HOME=/'], True, ['/.dockerenv'])),
                ('unreadable', None, None, ('pid:[4026532290]', None, None, None, ['/.dockerenv']))]:
            with self.subTest(what):
                self.assertEqual(emulation32.container_facts(*tree(environ, pid1_root)), facts)
        out = io.StringIO()
        with redirect_stdout(out):
            proc, root = tree(b'HOME=/\0', 'ours')
            self.assertEqual(emulation32.main(['container', '--proc', proc, '--root', root]), 0)
        self.assertTrue(out.getvalue().startswith('container\ta PID namespace of its own (pid:[4026532290])'))


class InstallPlan(unittest.TestCase):
    def test_only_the_allowed_packages_come_from_backports_and_nothing_goes(self):
        bpo = '1:10.0.2+ds-2~bpo12+1'
        backports = {('qemu-user', bpo), ('qemu-user-binfmt', bpo), ('systemd', '254.16-1~bpo12+1'),
                     ('libudev1', '254.16-1~bpo12+1')}
        inst = {
            'qemu-user': f'Inst qemu-user (1:10.0.2+ds-2~bpo12+1 Debian Backports:oldstable-backports [amd64])',
            'binfmt': f'Inst qemu-user-binfmt [1:7.2+dfsg-7] ({bpo} Debian Backports:oldstable-backports [amd64]) []',
            'stable dependency': 'Inst liburing2 (2.3-3 Debian:12.15/oldstable [amd64])',
            'systemd': 'Inst systemd (254.16-1~bpo12+1 Debian Backports:oldstable-backports [amd64])',
            'upgrade': 'Inst libudev1 [252.39-1~deb12u2] (254.16-1~bpo12+1 Debian Backports:oldstable-backports [amd64])',
            'removal': 'Remv qemu-user-binfmt [1:7.2+dfsg-7]',
        }
        cases = [
            # (what, plan lines, allowed, problems expected)
            ('qemu-user alone', ['qemu-user', 'stable dependency'], {'qemu-user'}, []),
            ('an installed qemu-user-binfmt goes along', ['qemu-user', 'binfmt'], {'qemu-user', 'qemu-user-binfmt'}, []),
            ('recommends from backports', ['qemu-user', 'systemd', 'upgrade'], {'qemu-user'},
             ['installs systemd 254.16-1~bpo12+1 from backports', 'installs libudev1 254.16-1~bpo12+1 from backports']),
            ('a removal', ['qemu-user', 'removal'], {'qemu-user'}, ['removes qemu-user-binfmt']),
        ]
        for what, lines, allowed, problems in cases:
            with self.subTest(what):
                plan = '\n'.join(['Reading package lists...'] + [inst[l] for l in lines] +
                                 ['Conf qemu-user (%s Debian Backports:oldstable-backports [amd64])' % bpo])
                self.assertEqual(emulation32.plan_problems(plan, allowed, lambda n, v: (n, v) in backports),
                                 problems)

    def test_the_command_line_refuses_a_plan_naming_the_problem(self):
        for plan, code, printed in [('Remv qemu-user-binfmt [1:7.2+dfsg-7]\n', 1, 'removes qemu-user-binfmt\n'),
                                    ('Inst liburing2 (2.3-3 Debian:12.15/oldstable [amd64])\n', None, '')]:
            with self.subTest(plan), mock.patch.object(emulation32, 'madison_from_backports',
                                                       return_value=lambda n, v: False):
                out = io.StringIO()
                with mock.patch('sys.stdin', io.StringIO(plan)), redirect_stdout(out):
                    result = emulation32.main(['check-plan', '--codename', 'bookworm', '--allow', 'qemu-user'])
                self.assertEqual((result or None, out.getvalue()), (code, printed))

    def test_the_plan_is_refused_when_apt_cache_cannot_tell_the_origin(self):
        plan = 'Inst liburing2 (2.3-3 Debian:12.15/oldstable [amd64])\n'
        stable = ' liburing2 |      2.3-3 | http://deb.example.org/debian bookworm/main amd64 Packages\n'
        backports = ' liburing2 | 2.3-3 | http://deb.example.org/debian bookworm-backports/main amd64 Packages\n'
        for what, madison, code, printed in [
                ('from the stable suite', (0, stable, ''), 0, ''),
                ('from backports', (0, backports, ''), 1, 'installs liburing2 2.3-3 from backports\n'),
                ('apt-cache fails', (100, '', 'E: The package lists or status file could not be parsed or opened.\n'),
                 1, 'installs liburing2 2.3-3, whose origin is not known: apt-cache madison failed (exit 100: '
                    'E: The package lists or status file could not be parsed or opened.)\n')]:
            with self.subTest(what):
                done = mock.Mock(returncode=madison[0], stdout=madison[1], stderr=madison[2])
                out = io.StringIO()
                with mock.patch.object(emulation32.subprocess, 'run', return_value=done) as run, \
                        mock.patch('sys.stdin', io.StringIO(plan)), redirect_stdout(out):
                    result = emulation32.main(['check-plan', '--codename', 'bookworm', '--allow', 'qemu-user'])
                run.assert_called_once()
                self.assertEqual((result, out.getvalue()), (code, printed))


if __name__ == '__main__':
    unittest.main()
