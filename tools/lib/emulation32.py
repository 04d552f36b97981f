#!/usr/bin/env python3
"""Decisions of the 32-bit emulation set-up (tools/build, tools/test).

Where 32-bit programs run only through qemu-user, tools/build takes qemu-user from Debian's
backports suite and writes an i386 entry into binfmt_misc. What it may change on the machine
is decided here, from files only, so that every decision can be tried on a tree of sample
files (--root, --binfmt, --stamp):

  backports-source --codename C [--root DIR]
      "existing PATH" when an enabled apt source already names C-backports ("ours PATH" when
      that file carries our mark: an earlier run wrote it); else writes the backports source
      made from the machine's Debian source to DIR/etc/apt/sources.list.d and prints "wrote
      PATH". Exit 1 and a line on stderr when no Debian source is known, or when a file is
      already at that path (one whose source an administrator disabled): it is never
      overwritten.
  remove-source PATH
      Removes PATH when this script wrote it (its first line is our mark); exit 1 otherwise.
  entry --interpreter PATH --binfmt DIR --stamp FILE
      What to do with the i386 entry (DIR/qemu-i386): "keep", "register", "replace" or
      "foreign", a tab and the reason.
  stamp --interpreter PATH --binfmt DIR --stamp FILE
      Records the entry just registered as ours. Exit 1 and "FILE: REASON" on stderr when the
      stamp cannot be written (a read-only /run, say).
  check-plan --codename C --allow PACKAGE...
      Reads `apt-get -s install` from stdin; exit 1, naming them, when the plan removes a
      package or installs from C-backports a package that is not allowed, or when apt-cache
      cannot tell where a package of the plan comes from.
  register-line --interpreter PATH
      Prints what is written to binfmt_misc's register file for the i386 entry.
  container
      Whether this process runs in a container, one that shares its kernel with a host: that
      kernel's binfmt_misc is the host's. "container" or "host", a tab and the reason.
"""

import argparse
import os
import re
import subprocess
import sys

MARK = '# Added by tools/build of torvanell for qemu-user; while this line comes first, tools/build may remove the file.'
ENTRY_NAME = 'qemu-i386'


# --- apt sources ---------------------------------------------------------------------------

class Source:
    """One enabled `deb` entry: a deb822 stanza or a one-line `deb` line."""

    def __init__(self, path, uris, suites, signed_by):
        self.path = path
        self.uris = uris
        self.suites = suites
        self.signed_by = signed_by  # as written: a path, or a key block of several lines

    def keyring_files(self):
        """The file names that the first line of Signed-By lists (an inline key has none)."""
        first = self.signed_by.strip().splitlines()[0] if self.signed_by.strip() else ''
        return [os.path.basename(k) for k in re.split(r'[\s,]+', first) if k.startswith('/')]


_STRTOL_BASE0 = re.compile(r'[+-]?(?:0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)')


def apt_bool(text, default):
    """A boolean field as apt reads it: 0 and 1 as C's strtol reads them in any base (0x0,
    00, -0 ...), or no, false, without, off, disable and yes, true, with, on, enable in any
    case; anything else, and an empty value, is the default."""
    text = text.strip()
    if not text:
        return default
    if _STRTOL_BASE0.fullmatch(text):
        digits = text.lstrip('+-')
        value = int(digits, 16) if digits[:2] in ('0x', '0X') else int(digits, 8) if digits[0] == '0' else int(digits)
        if text[0] == '-':
            value = -value
        if value in (0, 1):
            return bool(value)
    lower = text.lower()
    if lower in ('no', 'false', 'without', 'off', 'disable'):
        return False
    if lower in ('yes', 'true', 'with', 'on', 'enable'):
        return True
    return default


def _deb822_stanzas(text):
    """Stanzas as {field (lower case): value}; continuation lines stay in the value."""
    stanzas, fields, key = [], {}, None
    for line in text.splitlines() + ['']:
        if line.startswith('#'):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, key = {}, None
        elif line[0] in ' \t':
            if key is not None:
                fields[key] += '\n' + line
        elif ':' in line:
            key, value = line.split(':', 1)
            key = key.strip().lower()
            fields[key] = value.strip()
    return stanzas


def _read_deb822(path, text):
    for fields in _deb822_stanzas(text):
        if not apt_bool(fields.get('enabled', ''), True):
            continue
        if 'deb' not in fields.get('types', '').split():
            continue
        yield Source(path, fields.get('uris', '').split(), fields.get('suites', '').split(),
                     fields.get('signed-by', ''))


_ONE_LINE = re.compile(r'^\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)')


def _read_one_line(path, text):
    for line in text.splitlines():
        m = _ONE_LINE.match(line.split('#', 1)[0])
        if not m:
            continue
        options = dict(o.split('=', 1) for o in (m.group(1) or '').split() if '=' in o)
        yield Source(path, [m.group(2)], [m.group(3)], options.get('signed-by', ''))


# The names of the files in sources.list.d that apt reads; it ignores any other (bp~old.sources,
# bp+1.sources, a name with a space, a hidden .bp.sources), but takes a ':' (bp:old.list).
_SOURCE_FILE_NAME = re.compile(r'[A-Za-z0-9_:-][A-Za-z0-9_.:-]*\.(?:list|sources)')


def read_sources(root):
    """Every enabled deb entry, in the order apt reads the files."""
    etc = os.path.join(root, 'etc', 'apt')
    paths = [os.path.join(etc, 'sources.list')]
    parts = os.path.join(etc, 'sources.list.d')
    if os.path.isdir(parts):
        paths += [os.path.join(parts, n) for n in sorted(os.listdir(parts)) if _SOURCE_FILE_NAME.fullmatch(n)]
    sources = []
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        reader = _read_deb822 if path.endswith('.sources') else _read_one_line
        sources += [s for s in reader(path, text) if s.uris and s.suites]
    return sources


def existing_backports(sources, codename):
    for s in sources:
        if codename + '-backports' in s.suites:
            return s.path
    return None


# Characters that apt quotes (%xx) in the names of the files under its lists folder.
_LIST_QUOTED = set(b'\\|{}[]<>"^~_=!@#$%&*')


def release_list_names(uri, suite):
    """The names that apt gives the downloaded InRelease and Release files of a source's URI
    and suite under its lists folder: the URI without its scheme and user, characters quoted,
    and every '/' made '_'."""
    m = re.match(r'^[A-Za-z][A-Za-z0-9+.-]*:(?://([^/]*))?(.*)$', uri)
    if not m:
        return []
    host = (m.group(1) or '').rsplit('@', 1)[-1]
    path = host + m.group(2).rstrip('/') + '/dists/' + suite + '/'
    quoted = ''.join('%%%02x' % b if b in _LIST_QUOTED or b <= 0x20 or b >= 0x7f else chr(b)
                     for b in path.encode())
    return [quoted.replace('/', '_') + name for name in ('InRelease', 'Release')]


def release_origin(lists, uri, suite):
    """The Origin field of the downloaded Release file of URI and suite; None without one."""
    for name in release_list_names(uri, suite):
        text = _read(os.path.join(lists, name))
        if text is None:
            continue
        for line in text.splitlines():
            if line.startswith('Origin:'):
                return line.split(':', 1)[1].strip()
        return None
    return None


def debian_source(sources, codename, lists=None):
    """The entry of the release itself that is Debian's own: signed with the Debian archive
    keyring, or else one whose archive also serves the release's updates or security suite, or
    else one whose Release file, as apt downloaded it to the folder lists, says Origin: Debian."""
    release = [s for s in sources if codename in s.suites]
    for s in release:
        if any(k.startswith('debian-archive-') for k in s.keyring_files()):
            return s
    companions = {codename + '-updates', codename + '-security'}
    for s in release:
        uri = s.uris[0].rstrip('/')
        if any(companions & set(o.suites) for o in sources if uri in (u.rstrip('/') for u in o.uris)):
            return s
    for s in release:
        if lists and release_origin(lists, s.uris[0], codename) == 'Debian':
            return s
    return None


def backports_text(source, codename):
    lines = [MARK, 'Types: deb', 'URIs: ' + source.uris[0], 'Suites: %s-backports' % codename,
             'Components: main']
    if source.signed_by.strip():
        # An inline key starts on the line after the field name.
        value = source.signed_by.rstrip('\n')
        lines.append('Signed-By:' + ('' if value.startswith('\n') else ' ') + value)
    return '\n'.join(lines) + '\n'


def written_by_us(path):
    try:
        with open(path) as f:
            return f.readline().rstrip('\n') == MARK
    except OSError:
        return False


# --- the binfmt_misc entry -----------------------------------------------------------------

def interpreter_identity(interpreter):
    """Changes when the interpreter file is replaced (a new qemu-user); '' when it is missing."""
    try:
        st = os.stat(interpreter)
    except OSError:
        return ''
    return '%d %d %d %d' % (st.st_dev, st.st_ino, st.st_size, int(st.st_mtime))


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


# The i386 entry as this script registers it: 32-bit little-endian ELF executables (ET_EXEC or
# ET_DYN, machine 3), flags P (argv[0] kept) and F (the interpreter opened at registration).
ENTRY_MAGIC = b'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
ENTRY_MASK = b'\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
ENTRY_FLAGS = 'PF'


def register_line(interpreter):
    """What is written to binfmt_misc's register file; the kernel reads the \\x escapes."""
    def escaped(data):
        return ''.join('\\x%02x' % b for b in data)
    return ':%s:M::%s:%s:%s:%s' % (ENTRY_NAME, escaped(ENTRY_MAGIC), escaped(ENTRY_MASK), interpreter, ENTRY_FLAGS)


def our_entry_body(interpreter):
    """The entry that register_line registers, as the kernel shows it after its first line."""
    return ['interpreter ' + interpreter, 'flags: ' + ENTRY_FLAGS, 'offset 0',
            'magic ' + ENTRY_MAGIC.hex(), 'mask ' + ENTRY_MASK.hex()]


def entry_decision(entry_text, stamp_text, interpreter, identity):
    """(action, reason) for the i386 entry. The stamp holds the interpreter's identity at our
    registration and a copy of the entry as it then read (without its enabled line). Another
    party's entry is replaced only when it is disabled and is, to the letter, the one this
    script would write: nothing of its owner's is lost then."""
    if entry_text is None:
        return 'register', 'no %s entry' % ENTRY_NAME
    lines = entry_text.splitlines()
    enabled = bool(lines) and lines[0] == 'enabled'
    body = lines[1:]
    named = next((l.split(' ', 1)[1] for l in body if l.startswith('interpreter ')), '?')
    stamp = (stamp_text or '').splitlines()
    if stamp and stamp[1:] == body and body:
        if not enabled:
            return 'replace', 'the entry this script registered is disabled'
        if stamp[0] != identity:
            return 'replace', '%s was replaced since the registration' % interpreter
        return 'keep', 'registered by this script'
    if not enabled and body == our_entry_body(interpreter):
        return 'replace', 'a disabled entry is the one this script writes'
    return 'foreign', 'an entry %s that this script did not register (%s, interpreter %s)' % (
        ENTRY_NAME, 'enabled' if enabled else 'disabled', named)


# --- containers ----------------------------------------------------------------------------

# The kernel's own PID and user namespaces have these fixed numbers (PROC_PID_INIT_INO and
# PROC_USER_INIT_INO): a process in any other was put there, by a container runtime as a rule.
INITIAL_PID_NS = 'pid:[4026531836]'
INITIAL_USER_NS = 'user:[4026531837]'
CONTAINER_MARKERS = ('/.dockerenv', '/run/.containerenv')


def container_decision(pid_ns, user_ns, pid1_environ, pid1_root_ours, markers):
    """(True when this process shares its kernel with a host outside its own system, reason).

    pid_ns, user_ns: the links /proc/self/ns/pid and /proc/self/ns/user (None: unreadable);
    pid1_environ: the NAME=value entries of process 1's environment (None: unreadable);
    pid1_root_ours: whether process 1's root is this process's root (None: unreadable);
    markers: the CONTAINER_MARKERS that exist.

    Only evidence that the kernel serves another system counts: namespaces other than the
    kernel's own, a container= of process 1, or process 1 in another root. A marker file tells
    a runtime only together with such evidence: a root file system made from a container image
    can run as a machine's own, on its own kernel, marker and all, and there nothing that
    this process cannot see (process 1's environment or root) is taken for a container."""
    if pid_ns is not None and pid_ns != INITIAL_PID_NS:
        return True, 'a PID namespace of its own (%s), not the kernel\'s' % pid_ns
    if user_ns is not None and user_ns != INITIAL_USER_NS:
        return True, 'a user namespace of its own (%s), not the kernel\'s' % user_ns
    said = [e for e in (pid1_environ or []) if e.startswith('container=')]
    if said:
        return True, 'the environment of process 1 says %s' % said[0]
    if pid1_root_ours is False:
        return True, 'process 1 runs in another root%s' % (
            ', and %s is here' % ' and '.join(markers) if markers else ' (a container or chroot)')
    facts = ['the kernel\'s own PID and user namespaces']
    if pid1_environ is not None:
        facts.append('no container= for process 1')
    if pid1_root_ours:
        facts.append('process 1 in this root')
    reason = ', '.join(facts)
    if markers:
        unread = [what for what, value in (('environment', pid1_environ), ('root', pid1_root_ours))
                  if value is None]
        reason += '; %s alone tells nothing%s' % (
            ' and '.join(markers), ' (process 1\'s %s cannot be read)' % ' and '.join(unread) if unread else '')
    return False, reason


def container_facts(proc='/proc', root='/'):
    """The arguments of container_decision, read from proc and root."""
    def link(name):
        try:
            return os.readlink(os.path.join(proc, 'self', 'ns', name))
        except OSError:
            return None
    try:
        with open(os.path.join(proc, '1', 'environ'), 'rb') as f:
            environ = [e.decode(errors='replace') for e in f.read().split(b'\0') if e]
    except OSError:
        environ = None
    try:
        theirs, ours = os.stat(os.path.join(proc, '1', 'root')), os.stat(root)
        root_ours = (theirs.st_dev, theirs.st_ino) == (ours.st_dev, ours.st_ino)
    except OSError:
        root_ours = None
    markers = [m for m in CONTAINER_MARKERS if os.path.lexists(os.path.join(root, m.lstrip('/')))]
    return link('pid'), link('user'), environ, root_ours, markers


# --- the install plan ----------------------------------------------------------------------

_INST = re.compile(r'^Inst (\S+) (?:\[[^\]]*\] )?\((\S+) ')
_REMV = re.compile(r'^Remv (\S+)')


class OriginUnknown(Exception):
    """apt-cache could not tell where a package of the plan comes from."""


def plan_problems(simulation, allowed, from_backports):
    """What in a simulated install is not allowed: any removal, and any package installed
    from backports (from_backports(name, version)) other than the allowed ones. A package
    whose origin cannot be told (from_backports raises OriginUnknown) is not allowed either."""
    problems = []
    for line in simulation.splitlines():
        m = _REMV.match(line)
        if m:
            problems.append('removes %s' % m.group(1))
            continue
        m = _INST.match(line)
        if not m or m.group(1).split(':')[0] in allowed:
            continue
        try:
            if from_backports(m.group(1), m.group(2)):
                problems.append('installs %s %s from backports' % (m.group(1), m.group(2)))
        except OriginUnknown as e:
            problems.append('installs %s %s, whose origin is not known: %s' % (m.group(1), m.group(2), e))
    return problems


def madison_from_backports(codename):
    def check(name, version):
        try:
            run = subprocess.run(['apt-cache', 'madison', name], capture_output=True, text=True)
        except OSError as e:
            raise OriginUnknown('apt-cache could not be run (%s)' % e.strerror)
        if run.returncode != 0:
            said = (run.stderr.strip().splitlines() or [''])[-1]
            raise OriginUnknown('apt-cache madison failed (exit %d%s)' % (run.returncode, ': ' + said if said else ''))
        for row in run.stdout.splitlines():
            cells = [c.strip() for c in row.split('|')]
            if len(cells) >= 3 and cells[1] == version and (' %s-backports/' % codename) in ' ' + cells[2]:
                return True
        return False
    return check


# --- command line --------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(description='Decisions of the 32-bit emulation set-up.')
    sub = parser.add_subparsers(dest='command', required=True)
    p = sub.add_parser('backports-source')
    p.add_argument('--codename', required=True)
    p.add_argument('--root', default='/')
    p = sub.add_parser('remove-source')
    p.add_argument('path')
    for name in ('entry', 'stamp'):
        p = sub.add_parser(name)
        p.add_argument('--interpreter', required=True)
        p.add_argument('--binfmt', required=True)
        p.add_argument('--stamp', required=True)
    p = sub.add_parser('check-plan')
    p.add_argument('--codename', required=True)
    p.add_argument('--allow', nargs='+', required=True)
    p = sub.add_parser('register-line')
    p.add_argument('--interpreter', required=True)
    p = sub.add_parser('container')
    p.add_argument('--proc', default='/proc')
    p.add_argument('--root', default='/')
    args = parser.parse_args(argv)

    if args.command == 'backports-source':
        sources = read_sources(args.root)
        found = existing_backports(sources, args.codename)
        if found:
            print(('ours ' if written_by_us(found) else 'existing ') + found)
            return 0
        out = os.path.join(args.root, 'etc', 'apt', 'sources.list.d',
                           'torvanell-%s-backports.sources' % args.codename)
        if os.path.lexists(out):
            print('%s is there, but apt takes no %s-backports source from it (disabled?): left as '
                  'it is, the administrator\'s choice' % (out, args.codename), file=sys.stderr)
            return 1
        source = debian_source(sources, args.codename, os.path.join(args.root, 'var', 'lib', 'apt', 'lists'))
        if source is None:
            print('no Debian source of %s: none is signed with the Debian archive keyring, also '
                  'lists %s-updates or %s-security, or has a downloaded Release file of origin '
                  'Debian' % ((args.codename,) * 3), file=sys.stderr)
            return 1
        with open(out, 'x') as f:
            f.write(backports_text(source, args.codename))
        print('wrote ' + out)
        return 0
    if args.command == 'remove-source':
        if not written_by_us(args.path):
            return 1
        os.remove(args.path)
        return 0
    if args.command == 'entry':
        action, reason = entry_decision(_read(os.path.join(args.binfmt, ENTRY_NAME)), _read(args.stamp), args.interpreter,
                                        interpreter_identity(args.interpreter))
        print('%s\t%s' % (action, reason))
        return 0
    if args.command == 'stamp':
        path = os.path.join(args.binfmt, ENTRY_NAME)
        entry = _read(path)
        if entry is None:
            print('%s: not there after the registration' % path, file=sys.stderr)
            return 1
        try:
            with open(args.stamp, 'w') as f:
                f.write('\n'.join([interpreter_identity(args.interpreter)] + entry.splitlines()[1:]) + '\n')
        except OSError as e:
            print('%s: %s' % (args.stamp, e.strerror), file=sys.stderr)
            return 1
        return 0
    if args.command == 'check-plan':
        problems = plan_problems(sys.stdin.read(), set(args.allow), madison_from_backports(args.codename))
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    if args.command == 'register-line':
        print(register_line(args.interpreter))
        return 0
    if args.command == 'container':
        inside, reason = container_decision(*container_facts(args.proc, args.root))
        print('%s\t%s' % ('container' if inside else 'host', reason))
        return 0
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
