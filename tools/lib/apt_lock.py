#!/usr/bin/env python3
"""Who holds apt's locks: tools/build says so before it waits for them.

apt and dpkg lock their files with fcntl record locks over the whole file, which F_GETLK reports
with the holder's process id without taking anything.

  apt_lock.py [FILE...]   prints "FILE is held by process PID (NAME)" for the first of the files
                          (by default apt's and dpkg's) that another process holds; exit 1 when
                          none is held.
"""

import fcntl
import os
import struct
import sys

APT_LOCKS = ('/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock', '/var/lib/apt/lists/lock',
             '/var/cache/apt/archives/lock')

# struct flock on 64-bit Linux: l_type, l_whence, l_start, l_len, l_pid (and padding).
_FLOCK = 'hhqqi4x'


def holder(path):
    """The id of a process that holds a lock on path, or None (no lock, or no such file)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        asked = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        l_type, _, _, _, pid = struct.unpack(_FLOCK, fcntl.fcntl(fd, fcntl.F_GETLK, asked))
    except OSError:
        return None
    finally:
        os.close(fd)
    return None if l_type == fcntl.F_UNLCK else pid


def process_name(pid):
    try:
        with open('/proc/%d/comm' % pid) as f:
            return f.read().strip()
    except OSError:
        return '?'


def main(argv):
    for path in argv or APT_LOCKS:
        pid = holder(path)
        if pid is not None:
            print('%s is held by process %d (%s)' % (path, pid, process_name(pid)))
            return 0
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
