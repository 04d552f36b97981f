"""Datagram format of the network audio targets, written from the wire description alone.

Every message is one UDP datagram: a 16-byte header of eight little-endian u16 fields
(magic 100, length, type, flags, p0, p1, p2, p3), then the payload and zero padding up to a
multiple of 8 bytes. The length field holds the datagram size with the pad count in its low
three bits.
"""

import struct

MAGIC = 100
HEADER = struct.Struct("<8H")
CONTROL_PORT = 19642

FIND_REQ, FIND_ANS = 0, 1
INFO_REQ, INFO_ANS = 2, 3
CAPS_REQ, CAPS_ANS = 4, 5
LATENCY_REQ, LATENCY_ANS = 6, 7
DATASIZE_REQ, DATASIZE_ANS = 14, 15
TEXT_REQ, TEXT_ANS = 16, 17
CONNECTPRE_REQ, CONNECTPRE_ANS = 18, 19
FORMAT_REQ, FORMAT_ANS = 20, 21
NAME_REQ, NAME_ANS = 22, 23
STREAMNAME_REQ, STREAMNAME_ANS = 24, 25
XFEROPEN_REQ, XFEROPEN_ANS = 26, 27
XFERDATA, XFERACK = 28, 29
XFEREND_REQ, XFEREND_ANS = 30, 31
QUERY1_REQ, QUERY1_ANS = 32, 33
QUERY2_REQ, QUERY2_ANS = 34, 35
BYTECMD_REQ, BYTECMD_ANS = 36, 37
LOG_REQ, LOG_LINE = 40, 41
NOPBREAK_REQ = 42
ALIVE_NOTIFY = 0x8001

# The host's port for keep-alives.
NOTIFY_PORT = 19643

FLAG_GOOD = 0x0001


def length_field(n):
    """The length field for a payload of n bytes."""
    return (((n + 23) & 0xFFF8) | ((-n) & 7)) & 0xFFFF


def crc16(data):
    """CRC-16 with the reflected polynomial 0xA001, initial value 0xFFFF, final XOR 0xFFFF."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def build(msg_type, flags=0, p0=0, p1=0, p2=0, p3=0, payload=b"", value64=None):
    """One well-formed datagram. value64, when given, fills p0..p3 low word first."""
    if value64 is not None:
        p0, p1, p2, p3 = ((value64 >> s) & 0xFFFF for s in (0, 16, 32, 48))
    n = len(payload)
    size = (n + 23) & 0xFFF8
    head = HEADER.pack(MAGIC, length_field(n), msg_type, flags, p0, p1, p2, p3)
    return head + payload + bytes(size - 16 - n)


class Message:
    """A received datagram that passed the validity test."""

    def __init__(self, data):
        (self.magic, self.length, self.type, self.flags,
         self.p0, self.p1, self.p2, self.p3) = HEADER.unpack_from(data, 0)
        self.data = data
        n = (self.length & 0xFFF8) - (self.length & 7) - 16
        self.payload = data[16:16 + n] if n > 0 else b""

    @property
    def value64(self):
        return self.p0 | (self.p1 << 16) | (self.p2 << 32) | (self.p3 << 48)


def parse(data):
    """A Message, or None for a datagram that a receiver drops."""
    if len(data) < 16:
        return None
    magic, length = struct.unpack_from("<2H", data, 0)
    if magic != MAGIC or len(data) < (length & 0xFFF8):
        return None
    return Message(data)


def malformed(kind, good):
    """A damaged copy of the datagram `good`, for the misbehaviour switches:
    truncated  - the first 12 bytes only (less than a header)
    badmagic   - magic 101
    badlength  - the length field claims 16 bytes more than the datagram holds
    negative   - length field 0x0017: size 16 with pad 7, a payload length below zero
    oversized  - a well-formed datagram of 1600 bytes (larger than the host's receive size)
    """
    if kind == "truncated":
        return good[:12]
    if kind == "badmagic":
        return struct.pack("<H", MAGIC + 1) + good[2:]
    if kind == "badlength":
        length = (len(good) + 16) & 0xFFF8
        return good[:2] + struct.pack("<H", length) + good[4:]
    if kind == "negative":
        return good[:2] + struct.pack("<H", 0x0017) + good[4:16]
    if kind == "oversized":
        m = parse(good)
        extra = 1600 - 16 - len(m.payload)
        return build(m.type, m.flags, m.p0, m.p1, m.p2, m.p3, m.payload + b"X" * extra)
    raise ValueError("unknown malformed kind " + kind)


MALFORMED_KINDS = ("truncated", "badmagic", "badlength", "negative", "oversized")

CONNECT_REQ, CONNECT_ANS = 8, 9
AUDIO_DATA, SINK_STATUS = 10, 11
DSICONNECT_REQ, DSICONNECT_ANS = 12, 13
