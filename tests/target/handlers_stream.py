"""The data side of a Sink: the stream connect request at the output's port, and a data socket
that records every AUDIO_DATA, answers info requests with SINK_STATUS, asks for resends of the
packets it is told to lose, and answers or ignores the end handshake.

Per output, key "stream" (all optional; "streamset" changes them while a stream runs):
  dataPort:     port of the data socket (default 0: one the system picks)
  answerPort:   CONNECT_ANS p0 in place of the data socket's port (0, or another port)
  connectFlags: CONNECT_ANS flags (default 1; 0x101 says the Sink inverts polarity)
  drop:         sequence numbers (0 to 65535) whose first arrival is thrown away; a resend
                request follows at once (SINK_STATUS flags 0x08, p1 = the oldest packet still
                missing, since a request asks for everything from p1 on and replaces an earlier
                one; p2 = the packet just lost)
  dropNext:     count: the first arrivals of the next that many new packets are thrown away
                likewise (set it with "streamset" just before the end of a stream)
  holdResends:  true: the resend requests are not sent at once but as the answer to the next
                info request, in place of its clock feedback; "wait": they are held, and no info
                request is answered at all while they wait, until "streamset" makes the key true
                (then the next info request gets them): the test says when, not a count of
                packets that the stream's pace would decide
  resendStorm:  n (default 0: off): after every AUDIO_DATA it receives, new or sent again, a
                resend request (SINK_STATUS flags 0x08) with p1 = the newest sequence number
                received - n + 1 (16 bits) and p2 = the packet just received: a Sink that asks
                for the last n packets without end, so that the host's resends never drain
  status:       "answer" (default) or "silent": SINK_STATUS to each info request (flags 0x20)
  feedback:     [{"flags", "p0", "p1", "p2"}] answers to the info requests, in turn; after the
                list, or without it, p0 = p1 = p2 = 0; flags default to the polarity bits
                (0x180) of connectFlags
  end:          "answer" (default) or "ignore": DSICONNECT_REQ gets DSICONNECT_ANS or nothing
  endDelayMs:   milliseconds by which each DSICONNECT_ANS comes late (default 0), as a Sink that
                is slow to close its end of the stream: the host's end waits that long
  recordPayload: true (default) records every AUDIO_DATA whole; false keeps only its 16-byte
                header (sequence, flags, length field), receive time and size, so that a long
                stream of large packets does not fill the daemon's memory
The connect request itself obeys the target's answer switches (key "8": refuse, silent, ...),
"delayMs" included: {"8": {"delayMs": 2000}} answers two seconds late (the data socket is opened
at once), {"8": {"mode": "refuse", "delayMs": 2000}} refuses two seconds late.

Harness commands (fields target, output (index, default 1)):
  stream      summary: connects, packets, dsiconnect (count), statuses, resendRequests,
              stormRequests (those of resendStorm), strays (datagrams from the host at the
              data socket that are not valid datagrams), dataPort, infoRequests, recordsAtEnd
              (packets recorded when the first DSICONNECT_REQ came, -1 before)
  streamdump  writes every recorded AUDIO_DATA in arrival order to a new file in the daemon's
              own dump folder (--dump-dir), or to "path" when the command names one, each as
              <u32 seq32, i64 kernel receive time ns, u32 size> and the datagram's bytes
              (with recordPayload false: size 16 and the header; its length field still
              gives the datagram's length); answers the file's "path" and "packets"
  streamset   stream: keys merged into the output's "stream" settings
  streamsave  path: writes the audio of the stream in sequence order (the first arrival of each
              packet) as a WAV file (PCM or float formats) or, for DSD, as the raw words; answers
              format (text), channels, rate, bits, frames, gaps, resendRequests, bytes
  streamsend  sends to the host's stream socket from the data socket ("from": "data", default),
              the output's port ("port") or another address ("addr"): either "hex" (raw bytes)
              or a datagram {type, flags, p0, p1, p2, p3}; "count" copies (default 1)
"""

import socket
import struct
import time

import wire
from wire import (CONNECT_REQ, CONNECT_ANS, AUDIO_DATA, SINK_STATUS, DSICONNECT_REQ,
                  DSICONNECT_ANS)

INFO_REQUEST = 0x20


class Stream:
    """What one output's data socket has seen since the last connect request."""

    def __init__(self, host):
        self.host = host  # the host's stream socket (sender of CONNECT_REQ)
        self.sock = None
        self.records = []  # (seq32, t_ns, datagram or its header alone)
        self.high = -1
        self.dropped = set()
        self.missing = set()  # seq32 of lost packets not yet received again
        self.statuses = 0
        self.info_requests = 0
        self.resend_requests = 0
        self.storm_requests = 0
        self.strays = 0
        self.dsiconnect = 0
        self.feedback_index = 0
        self.held = []  # resend requests waiting for the next info request
        self.records_at_end = None  # packets recorded when the first DSICONNECT_REQ came
        self.connects = 0
        self.format = 0  # the FormatId of the connect request

    def seq32(self, seq16):
        if self.high < 0:
            return seq16
        candidate = (self.high & ~0xFFFF) | seq16
        if candidate < self.high - 0x8000:
            candidate += 0x10000
        elif candidate > self.high + 0x8000 and candidate >= 0x10000:
            candidate -= 0x10000
        return candidate


def stream_cfg(sink):
    return sink.cfg.setdefault("stream", {})


def on_connect(ctx, msg):
    sink = ctx.sink
    cfg = stream_cfg(sink)
    old = sink.state.get("stream")
    if old is not None and old.sock is not None:
        ctx.daemon.sockets.pop(old.sock, None)
        old.sock.close()
    st = Stream(ctx.sender)
    st.connects = (old.connects if old is not None else 0) + 1
    st.format = msg.value64
    cfg.pop("dropNext", None)
    sink.state["stream"] = st
    switch = ctx.target.answer_switch(msg)
    if switch.get("mode", "good") == "silent":
        return
    sock = ctx.daemon.open_udp(ctx.link, ctx.target.address, int(cfg.get("dataPort", 0)))
    sock.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    st.sock = sock
    ctx.daemon.add(sock, ("data", ctx.target, sink, ctx.link))
    port = int(cfg.get("answerPort", sock.getsockname()[1]))
    ctx.reply(CONNECT_ANS, flags=int(cfg.get("connectFlags", wire.FLAG_GOOD)), p0=port & 0xFFFF)


def send_status(daemon, st, flags, p0=0, p1=0, p2=0):
    st.statuses += 1
    daemon.schedule(0, st.sock, [wire.build(SINK_STATUS, flags, p0, p1, p2)], st.host)


def on_data(daemon, sock, meaning, data, sender, t_ns):
    if meaning is None:
        return
    _kind, _target, sink, _link = meaning
    st = sink.state.get("stream")
    if st is None or st.sock is not sock:
        return
    if sender[:2] != st.host[:2]:
        return
    msg = wire.parse(data)
    if msg is None:
        st.strays += 1
        return
    cfg = stream_cfg(sink)
    if msg.type == AUDIO_DATA:
        seq = st.seq32(msg.p0)
        fresh = seq > st.high
        drop = fresh and seq < 0x10000 and msg.p0 in cfg.get("drop", []) and msg.p0 not in st.dropped
        if fresh and int(cfg.get("dropNext", 0)) > 0:
            cfg["dropNext"] = int(cfg["dropNext"]) - 1
            drop = True
        if drop:
            st.dropped.add(msg.p0)
            st.missing.add(seq)
            st.resend_requests += 1
            first = min(st.missing) & 0xFFFF
            if cfg.get("holdResends"):
                st.held.append(first)
            else:
                send_status(daemon, st, 0x08, 0, first, msg.p0)
            return
        st.missing.discard(seq)
        st.high = max(st.high, seq)
        st.records.append((seq, t_ns, bytes(data) if cfg.get("recordPayload", True) else bytes(data[:16])))
        storm = int(cfg.get("resendStorm", 0))
        if storm > 0:
            st.storm_requests += 1
            send_status(daemon, st, 0x08, 0, (st.high - storm + 1) & 0xFFFF, msg.p0)
        if msg.flags & INFO_REQUEST:
            st.info_requests += 1
            if st.held and cfg.get("holdResends") == "wait":
                pass  # nothing while the requests wait
            elif st.held:
                # The oldest lost packet: the resend covers everything after it as well.
                first = min(st.missing) & 0xFFFF if st.missing else st.held[0]
                st.held = []
                send_status(daemon, st, 0x08, 0, first, first)
            elif cfg.get("status", "answer") == "answer":
                items = cfg.get("feedback", [])
                item = items[st.feedback_index] if st.feedback_index < len(items) else {}
                st.feedback_index += 1
                # The Sink's polarity goes with every feedback, as its connect answer gave it.
                polarity = int(cfg.get("connectFlags", wire.FLAG_GOOD)) & 0x180
                send_status(daemon, st, int(item.get("flags", polarity)) & 0xFFFF, int(item.get("p0", 0)) & 0xFFFF,
                            int(item.get("p1", 0)) & 0xFFFF, int(item.get("p2", 0)) & 0xFFFF)
    elif msg.type == DSICONNECT_REQ:
        st.dsiconnect += 1
        if st.records_at_end is None:
            st.records_at_end = len(st.records)
        if cfg.get("end", "answer") == "answer":
            delay = float(cfg.get("endDelayMs", 0)) / 1000.0
            daemon.schedule(delay, st.sock, [wire.build(DSICONNECT_ANS, wire.FLAG_GOOD)], st.host)


def find_sink(daemon, cmd):
    for t in daemon.targets:
        if t.name == cmd.get("target", t.name):
            sink = t.output(int(cmd.get("output", 1)))
            if sink is not None:
                return t, sink
    raise KeyError("no such output")


def h_stream(daemon, cmd, reply):
    _t, sink = find_sink(daemon, cmd)
    st = sink.state.get("stream")
    if st is None:
        reply.update(connects=0, packets=0)
        return
    reply.update(connects=st.connects, packets=len(st.records), dsiconnect=st.dsiconnect,
                 statuses=st.statuses, infoRequests=st.info_requests,
                 resendRequests=st.resend_requests, stormRequests=st.storm_requests,
                 strays=st.strays,
                 recordsAtEnd=st.records_at_end if st.records_at_end is not None else -1,
                 dataPort=st.sock.getsockname()[1] if st.sock is not None else 0)


def h_streamdump(daemon, cmd, reply):
    _t, sink = find_sink(daemon, cmd)
    st = sink.state.get("stream")
    records = st.records if st is not None else []
    path = cmd.get("path") or daemon.new_dump_path()
    with open(path, "wb") as f:
        for seq, t_ns, data in records:
            f.write(struct.pack("<IqI", seq, t_ns, len(data)))
            f.write(data)
    reply.update(path=path, packets=len(records))


CHANNELS = {1: 1, 2: 2, 4: 4, 8: 6, 16: 8, 32: 16}
SAMPLES = {0x100: (8, "PCM", 1), 0x200: (16, "PCM", 1), 0x400: (24, "PCM", 1), 0x800: (32, "PCM", 1),
           0x1000: (64, "PCM", 1), 0x2000: (32, "float", 3), 0x4000: (64, "float", 3)}


def describe_format(value):
    """(text, channels, rate, bits, wav tag or 0 for DSD) of a FormatId."""
    channels = CHANNELS.get(value & 0xFF, 0)
    base = {1: 8000, 2: 44100, 4: 48000}.get((value >> 32) & 7, 0)
    multiplier = (value >> 35) & 0x1FFF
    rate = base * (multiplier if multiplier else 1)
    code = value & 0xFFF00
    if code in SAMPLES:
        bits, kind, tag = SAMPLES[code]
        return "%s %d-bit" % (kind, bits), channels, rate, bits, tag
    order = "MSB first" if value & 0x200000 else "LSB first"
    endian = "big-endian" if value & 0x800000 else "little-endian"
    return "DSD %s %s words" % (order, endian), channels, rate, 1, 0


def h_streamsave(daemon, cmd, reply):
    _t, sink = find_sink(daemon, cmd)
    st = sink.state.get("stream")
    if st is None:
        raise KeyError("no stream")
    first = {}
    for seq, _t_ns, data in st.records:
        first.setdefault(seq, data)
    seqs = sorted(first)
    gaps = (seqs[-1] - seqs[0] + 1 - len(seqs)) if seqs else 0
    audio = bytearray()
    for seq in seqs:
        msg = wire.parse(first[seq])
        if msg is not None:
            audio += msg.payload
    text, channels, rate, bits, tag = describe_format(st.format)
    if tag and channels:
        frame = channels * bits // 8
        audio = audio[:len(audio) - len(audio) % frame]
        frames = len(audio) // frame
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * frame, frame, bits)
        with open(cmd["path"], "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(audio)) + b"WAVE")
            f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
            f.write(b"data" + struct.pack("<I", len(audio)) + bytes(audio))
    else:
        frames = len(audio) * 8 // channels if channels else 0
        with open(cmd["path"], "wb") as f:
            f.write(bytes(audio))
    reply.update(format=text, channels=channels, rate=rate, bits=bits, frames=frames, gaps=gaps,
                 resendRequests=st.resend_requests, stormRequests=st.storm_requests,
                 strays=st.strays, bytes=len(audio), wav=bool(tag))


def h_streamset(daemon, cmd, reply):
    _t, sink = find_sink(daemon, cmd)
    stream_cfg(sink).update(cmd.get("stream", {}))


def h_streamsend(daemon, cmd, reply):
    t, sink = find_sink(daemon, cmd)
    st = sink.state.get("stream")
    if st is None or st.sock is None:
        raise KeyError("no stream")
    if "hex" in cmd:
        datagram = bytes.fromhex(cmd["hex"])
    else:
        datagram = wire.build(int(cmd.get("type", SINK_STATUS)), int(cmd.get("flags", 0)) & 0xFFFF,
                              *(int(cmd.get(k, 0)) & 0xFFFF for k in ("p0", "p1", "p2", "p3")))
    origin = cmd.get("from", "data")
    sock = st.sock
    if origin == "port":
        for s, (kind, _t, sk, _l) in daemon.sockets.items():
            if kind == "sink" and sk is sink:
                sock = s
                break
    elif origin == "addr":
        link = next(l for s, (k, tt, sk, l) in daemon.sockets.items() if s is st.sock)
        sock = daemon.side_socket(t, link, "addr")
    for _ in range(int(cmd.get("count", 1))):
        sock.sendto(datagram, st.host)
    reply["sent"] = int(cmd.get("count", 1))


def register(registry):
    registry.on_sink(CONNECT_REQ, on_connect)
    registry.on_data(on_data)
    registry.on_command("stream", h_stream)
    registry.on_command("streamdump", h_streamdump)
    registry.on_command("streamset", h_streamset)
    registry.on_command("streamsave", h_streamsave)
    registry.on_command("streamsend", h_streamsend)
