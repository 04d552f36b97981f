#!/usr/bin/env python3
"""Test target daemon: plays network audio targets on the far ends of the test bed's links.

Runs inside the test bed's target namespace (see README.md). It listens on every given link
for the discovery multicast at the control port, plays the targets that the harness configures
(each one a control endpoint on an address of its own plus Sink outputs on their own ports), and
takes harness commands (JSON over UDP, port 19699, on every link) from the test programs on the
host side.

Message handling lives in handler modules: every handlers_*.py beside this file is imported and
its register(registry) is called, so that new message types are added without touching this
file.
"""

import argparse
import ctypes
import glob
import importlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

HARNESS_PORT = 19699
ALL_NODES = "ff02::1"
SO_BINDTODEVICE = getattr(socket, "SO_BINDTODEVICE", 25)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
# Spare address on every link, for answers from a wrong sender address.
SPARE_ADDRESS = "fe80::eeee"
# Answers kept for commands that their senders send again.
ANSWERS_KEPT = 64
# Offset of the port that answers "from a wrong port".
WRONG_PORT_OFFSET = 7
CLONE_NEWNET = 0x40000000
# More than the kernel counts for one flood datagram in a receive queue (about 830 bytes here).
FLOOD_DATAGRAM_MAX = 2048


def open_socket_table(netns):
    """/proc/net/udp6 of the named network namespace (`ip netns`), opened by a thread that enters
    it: the open file goes on listing that namespace's sockets to every thread of the daemon."""
    out = {}

    def enter():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            ns = os.open(os.path.join("/run/netns", netns), os.O_RDONLY)
            try:
                if libc.setns(ns, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns %s: %s" % (netns, os.strerror(err)))
            finally:
                os.close(ns)
            out["fd"] = os.open("/proc/thread-self/net/udp6", os.O_RDONLY)
        except OSError as e:
            out["error"] = e

    t = threading.Thread(target=enter)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out["fd"]


def link_local_addresses():
    """{interface name: [fe80 addresses]} from /proc/net/if_inet6."""
    out = {}
    with open("/proc/net/if_inet6") as f:
        for line in f:
            hexaddr, _idx, _plen, scope, _flags, name = line.split()
            if int(scope, 16) != 0x20:
                continue
            addr = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(hexaddr))
            out.setdefault(name, []).append(addr)
    return out


def ensure_address(link, address):
    have = link_local_addresses().get(link, [])
    norm = socket.inet_ntop(socket.AF_INET6, socket.inet_pton(socket.AF_INET6, address))
    if norm in have:
        return
    subprocess.run(["ip", "-6", "addr", "add", norm + "/64", "dev", link, "nodad"],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The address is usable once the kernel lists it.
    for _ in range(100):
        if norm in link_local_addresses().get(link, []):
            return
        time.sleep(0.01)
    raise RuntimeError("cannot add %s to %s" % (norm, link))


def udp_socket(link, address, port, join_all_nodes=False):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, link.encode())
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    index = socket.if_nametoindex(link)
    s.bind((address, port, 0, index if address != "::" else 0))
    if join_all_nodes:
        mreq = socket.inet_pton(socket.AF_INET6, ALL_NODES) + struct.pack("@I", index)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
    s.setblocking(False)
    return s


class Registry:
    """Message type -> handler, for the control endpoint and for the Sink outputs.

    A handler is called as handler(ctx, msg) with a Context and a wire.Message, and answers
    through ctx.reply(...). One handler per type and place; a later registration replaces an
    earlier one.

    Besides: tick handlers, called as tick(daemon, now) on every turn of the loop and returning
    the monotonic time at which they want the next call (or None), for what targets send on
    their own; and harness commands, called as command(daemon, cmd, reply) to fill the answer.
    """

    def __init__(self):
        self.control = {}
        self.sink = {}
        self.ticks = []
        self.commands = {}
        self.data = None

    def on_control(self, msg_type, handler):
        self.control[msg_type] = handler

    def on_sink(self, msg_type, handler):
        self.sink[msg_type] = handler

    def on_tick(self, handler):
        self.ticks.append(handler)

    def on_command(self, name, handler):
        self.commands[name] = handler

    def on_data(self, handler):
        """handler(daemon, sock, meaning, data, sender, t_ns) for datagrams on "data" sockets
        (added by a handler module with kind "data"), received with their kernel time."""
        self.data = handler


class SinkState:
    """One output of a target: its index, port, name, protocol version and free switches."""

    def __init__(self, target, index, cfg):
        self.target = target
        self.index = index
        self.port = int(cfg.get("port", 0))
        self.name = cfg.get("name", "Output %d" % index)
        self.version = int(cfg.get("version", 1))
        self.cfg = cfg  # everything else, for the handler modules
        self.state = {}  # per-sink state of the handler modules


class TargetState:
    """One target: address, links, identity, outputs and switches.

    Configuration keys (all optional but address):
      name, address, links (list of link names; default all), productId (u64),
      text, outputs (list of {port, name, version, ...}), count (reported output count,
      default len(outputs)), countP2 (p2 of the count answer), answerLinks (links on which it
      answers at all; default links), answers ({"type" or "type:p0": answer switch}).
    An answer switch: {"mode": "good" | "refuse" | "silent" | "echo" | "wrongport" |
      "wrongaddr", "before": [malformed kinds sent before the answer], "delayMs": n,
      "flags": n (the answer's whole flags word, in place of the mode's), "hold": n (the
      answer to the first request of the switch goes just before the n-th later answer of its
      type to the same requester), "lose": n (the answers to the first n requests of the
      switch are never sent)}
    """

    def __init__(self, cfg, links):
        self.cfg = cfg
        self.name = cfg.get("name", "Target")
        self.address = cfg["address"]
        self.links = cfg.get("links", links)
        self.state = {}  # per-target state of the handler modules
        self.reload()

    def reload(self):
        """(Re)reads everything but name, address and links from cfg."""
        cfg = self.cfg
        self.answer_links = cfg.get("answerLinks", self.links)
        self.product_id = int(cfg.get("productId", 0))
        self.text = cfg.get("text", "")
        self.outputs = [SinkState(self, i + 1, o) for i, o in enumerate(cfg.get("outputs", []))]
        self.count = int(cfg.get("count", len(self.outputs)))
        self.count_p2 = int(cfg.get("countP2", 0))
        self.answers = cfg.get("answers", {})

    def answer_switch(self, msg):
        for key in ("%d:%d" % (msg.type, msg.p0), str(msg.type)):
            if key in self.answers:
                return self.answers[key]
        return {}

    def output(self, index):
        if 1 <= index <= len(self.outputs):
            return self.outputs[index - 1]
        return None


class Context:
    """What a handler needs to answer one request."""

    def __init__(self, daemon, target, sink, link, sock, sender, msg):
        self.daemon = daemon
        self.target = target
        self.sink = sink
        self.link = link
        self.sock = sock
        self.sender = sender
        self.msg = msg

    def reply(self, msg_type, flags=wire.FLAG_GOOD, p0=0, p1=0, p2=0, p3=0, payload=b"",
              value64=None, switch=None):
        """Send an answer, applying the target's answer switch for the request."""
        if switch is None:
            switch = self.target.answer_switch(self.msg)
        if switch.get("_lost", 0) < int(switch.get("lose", 0)):
            # One of the switch's first requests: its answer is lost on the way.
            switch["_lost"] = switch.get("_lost", 0) + 1
            return
        mode = switch.get("mode", "good")
        if mode == "refuse":
            flags &= ~wire.FLAG_GOOD
        if mode == "echo":
            msg_type = self.msg.type
        if "flags" in switch:
            flags = int(switch["flags"]) & 0xFFFF
        good = wire.build(msg_type, flags, p0, p1, p2, p3, payload, value64)
        datagrams = [wire.malformed(k, good) for k in switch.get("before", [])]
        if mode in ("good", "refuse", "echo"):
            datagrams.append(good)
        if "flood" in switch or "floodCount" in switch:
            self.daemon.flood(self.link, self.sender,
                              float(switch["flood"]) / 1000.0 if "flood" in switch else None,
                              int(switch.get("floodRate", 0)), switch.get("floodCount"),
                              switch.get("floodQueue"))
        sock = self.sock
        if mode == "wrongport":
            sock = self.daemon.side_socket(self.target, self.link, "port")
            datagrams.append(good)
        elif mode == "wrongaddr":
            sock = self.daemon.side_socket(self.target, self.link, "addr")
            datagrams.append(good)
        if not datagrams:
            return  # silent
        delay = float(switch.get("delayMs", 0)) / 1000.0
        if "hold" in switch and not switch.get("_holdDone"):
            # Only the first request of the switch: the requester's later tries are answered.
            switch["_holdDone"] = True
            self.daemon.hold(self.target, self.sender, msg_type, int(switch["hold"]), sock, datagrams)
            return
        self.daemon.release_held(self.target, self.sender, msg_type, delay)
        self.daemon.schedule(delay, sock, datagrams, self.sender)


class Daemon:
    def __init__(self, links, handler_dir, dump_dir=None, host_ns=None):
        self.links = links
        # The host side's socket table, for floods that keep the requester's queue filled.
        self.host_sockets = open_socket_table(host_ns) if host_ns else None
        self.floods = []  # {"stop": Event, "over": ended by its time or count, "sent": datagrams}
        # Recordings go to a folder of this daemon's own: test beds side by side never share one.
        self.dump_dir = dump_dir
        self.dumps = 0
        self.answered = {}  # (sender address, port, scope, command id) -> the answer sent
        self.registry = Registry()
        self.targets = []
        self.sockets = {}  # socket -> (kind, target, sink, link)
        self.side = {}  # (target name, link, kind) -> socket
        self.pending = []  # (time, socket, datagrams, destination)
        self.held = []  # answers kept back by "hold" switches (hold, release_held)
        self.log = []  # (seq, target name, link, sender port, type, flags, p0..p3, payload)
        self.seq = 0
        self.handler_dir = handler_dir
        for path in sorted(glob.glob(os.path.join(handler_dir, "handlers_*.py"))):
            module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
            module.register(self.registry)
        self.control_listeners = {}
        for link in links:
            self.add(udp_socket(link, "::", wire.CONTROL_PORT, True), ("multicast", None, None, link))
            self.add(udp_socket(link, "::", HARNESS_PORT, True), ("harness", None, None, link))

    def add(self, sock, meaning):
        self.sockets[sock] = meaning

    def new_dump_path(self):
        """A new file name in the daemon's dump folder, for a recording to be read back."""
        if not self.dump_dir:
            raise KeyError("the daemon has no dump folder (--dump-dir)")
        self.dumps += 1
        return os.path.join(self.dump_dir, "rec-%d.bin" % self.dumps)

    def open_udp(self, link, address, port):
        """A socket on one link, for the handler modules."""
        return udp_socket(link, address, port)

    # ---- scenario

    def close_targets(self):
        for sock, (kind, _t, _s, _l) in list(self.sockets.items()):
            if kind in ("control", "sink", "side", "data"):
                del self.sockets[sock]
                sock.close()
        self.side.clear()
        self.pending.clear()
        self.held.clear()
        self.targets = []
        self.stop_floods()

    def configure(self, cfg):
        self.close_targets()
        self.log = []
        for tcfg in cfg.get("targets", []):
            t = TargetState(tcfg, self.links)
            for link in t.links:
                ensure_address(link, t.address)
                self.add(udp_socket(link, t.address, wire.CONTROL_PORT), ("control", t, None, link))
                for sink in t.outputs:
                    if sink.port and sink.port != wire.CONTROL_PORT:
                        self.add(udp_socket(link, t.address, sink.port), ("sink", t, sink, link))
            self.targets.append(t)

    def update(self, name, changes):
        """Changes keys of one target's configuration in place: the request log, the other
        targets and its control sockets stay; its Sink sockets follow the new outputs."""
        matches = [t for t in self.targets if t.name == name]
        if not matches:
            raise KeyError(name)
        t = matches[0]
        for key in ("name", "address", "links"):
            if key in changes:
                raise ValueError("cannot change " + key)
        for sock, (kind, st, _s, _l) in list(self.sockets.items()):
            if kind == "sink" and st is t:
                del self.sockets[sock]
                sock.close()
        t.cfg.update(changes)
        for key in changes:
            t.state.pop(key, None)  # handler state kept under a configuration key starts afresh
        t.reload()
        for link in t.links:
            for sink in t.outputs:
                if sink.port and sink.port != wire.CONTROL_PORT:
                    self.add(udp_socket(link, t.address, sink.port), ("sink", t, sink, link))

    def flood(self, link, destination, seconds=None, rate=0, count=None, queue=None):
        """Sends datagrams of no known type to destination from the spare address, beside the
        daemon's loop, until `seconds` are over, `count` datagrams are sent or stop_floods ends
        it: `rate` a second in bursts every 5 ms, or as fast as it can (0); or, with `queue`,
        whenever the destination's receive queue on the host side holds fewer than `queue`
        bytes as the kernel counts them, as many as fit below that mark: the queue then never
        runs dry for long and never overflows, however fast or slow the host reads it."""
        if queue is not None and self.host_sockets is None:
            print("floodQueue needs the host side's socket table (--host-ns); no flood",
                  file=sys.stderr, flush=True)
            return
        ensure_address(link, SPARE_ADDRESS)
        sock = udp_socket(link, SPARE_ADDRESS, 0)
        sock.setblocking(True)
        junk = wire.build(0x7777, wire.FLAG_GOOD, 1, 2, 3, 4, b"flood")
        state = {"stop": threading.Event(), "over": False, "sent": 0}
        self.floods.append(state)

        tick = 0.005
        burst = max(1, int(rate * tick)) if rate else 100
        count = int(count) if count is not None else None
        queue = int(queue) if queue is not None else None

        def run():
            end = time.monotonic() + seconds if seconds is not None else None
            next_burst = time.monotonic()
            sent = 0
            while not state["stop"].is_set():
                if (end is not None and time.monotonic() >= end) or (count is not None and sent >= count):
                    state["over"] = True
                    break
                n = burst
                if queue is not None:
                    waiting = self.queued(destination[1])
                    if waiting >= queue:
                        time.sleep(0.0002)
                        continue
                    # As many as surely fit below the mark, at least one.
                    n = 1 + (queue - waiting) // FLOOD_DATAGRAM_MAX
                for _ in range(n if count is None else min(n, count - sent)):
                    try:
                        sock.sendto(junk, destination)
                    except OSError:
                        pass
                    sent += 1
                state["sent"] = sent
                if rate and queue is None:
                    next_burst += tick
                    time.sleep(max(0.0, next_burst - time.monotonic()))
            sock.close()

        threading.Thread(target=run, daemon=True).start()

    def queued(self, port):
        """Bytes waiting in the receive queues of the host side's UDP sockets on `port`."""
        chunks = []
        while True:
            chunk = os.pread(self.host_sockets, 65536, sum(len(c) for c in chunks))
            if not chunk:
                break
            chunks.append(chunk)
        table = b"".join(chunks).decode("ascii", "replace").splitlines()
        suffix = ":%04X" % port
        total = 0
        for line in table[1:]:
            fields = line.split()
            if len(fields) > 4 and fields[1].endswith(suffix):
                total += int(fields[4].split(":")[1], 16)
        return total

    def stop_floods(self):
        """Ends every flood: how many of them were still running (not over by time or count),
        and how many datagrams they sent."""
        running = sent = 0
        for state in self.floods:
            running += not state["over"]
            sent += state["sent"]
            state["stop"].set()
        self.floods = []
        return running, sent

    def side_socket(self, target, link, kind):
        key = (target.name, link, kind)
        if key not in self.side:
            if kind == "port":
                s = udp_socket(link, target.address, wire.CONTROL_PORT + WRONG_PORT_OFFSET)
                # Requests that reach this port are served like the control port's.
                self.add(s, ("control", target, None, link))
            else:
                ensure_address(link, SPARE_ADDRESS)
                s = udp_socket(link, SPARE_ADDRESS, 0)
                self.add(s, ("side", target, None, link))
            self.side[key] = s
        return self.side[key]

    def schedule(self, delay, sock, datagrams, destination):
        self.pending.append((time.monotonic() + delay, sock, datagrams, destination))

    def hold(self, target, destination, msg_type, later, sock, datagrams):
        """Keeps an answer back until `target` sends the `later`-th answer of the same type to
        the same destination after it; it then goes just before that one."""
        self.held.append({"target": target, "destination": destination, "type": msg_type,
                          "left": max(1, later), "sock": sock, "datagrams": datagrams})

    def release_held(self, target, destination, msg_type, delay):
        """Counts an answer that `target` is about to send; the held answers whose turn it is go
        first, in the order they were held, with the same delay."""
        for h in list(self.held):
            if h["target"] is target and h["destination"] == destination and h["type"] == msg_type:
                h["left"] -= 1
                if h["left"] == 0:
                    self.held.remove(h)
                    self.schedule(delay, h["sock"], h["datagrams"], destination)

    # ---- requests

    def record(self, target, link, sender, msg, via):
        self.seq += 1
        self.log.append({"seq": self.seq, "target": target.name if target else None,
                         "link": link, "via": via, "port": sender[1], "type": msg.type,
                         "flags": msg.flags, "p": [msg.p0, msg.p1, msg.p2, msg.p3],
                         "payload": msg.payload.decode("utf-8", "replace")})

    def dispatch(self, sock, kind, target, sink, link, data, sender):
        msg = wire.parse(data)
        if msg is None:
            return
        if kind == "multicast":
            # Every target on this link hears the group; each answers from its own socket.
            heard = False
            for t in self.targets:
                if link in t.links:
                    heard = True
                    control = self.control_socket(t, link)
                    self.handle(control, t, None, link, sender, msg, "multicast")
            if not heard:
                self.record(None, link, sender, msg, "multicast")
            return
        self.handle(sock, target, sink, link, sender, msg, kind)

    def control_socket(self, target, link):
        for sock, (kind, t, _s, l) in self.sockets.items():
            if kind == "control" and t is target and l == link and \
                    sock.getsockname()[1] == wire.CONTROL_PORT:
                return sock
        raise KeyError(target.name)

    def handle(self, sock, target, sink, link, sender, msg, via):
        self.record(target, link, sender, msg, via)
        if link not in target.answer_links:
            return
        table = self.registry.sink if sink is not None else self.registry.control
        handler = table.get(msg.type)
        if handler is not None:
            handler(Context(self, target, sink, link, sock, sender, msg), msg)

    # ---- harness

    def harness(self, sock, link, data, sender):
        try:
            cmd = json.loads(data.decode())
        except ValueError:
            return
        # A command sent again (its answer came too late for the sender) is answered from memory,
        # not done twice: a second streamsend would send twice.
        key = (sender[0], sender[1], sender[3] if len(sender) > 3 else 0, cmd.get("id"))
        if cmd.get("id") is not None and key in self.answered:
            sock.sendto(self.answered[key], sender)
            return
        reply = {"id": cmd.get("id"), "ok": True, "link": link}
        try:
            what = cmd.get("cmd")
            if what == "hello":
                reply["addresses"] = link_local_addresses().get(link, [])
                reply["links"] = self.links
            elif what == "configure":
                self.configure(cmd)
            elif what == "log":
                entries = [e for e in self.log
                           if cmd.get("target") is None or e["target"] == cmd["target"]]
                if "type" in cmd:
                    entries = [e for e in entries if e["type"] == cmd["type"]]
                reply["count"] = len(entries)
                reply["entries"] = entries[-int(cmd.get("last", 64)):]
            elif what == "clearlog":
                self.log = []
            elif what == "sendheld":
                # Answers still waiting for their delay go now, in the order they were made.
                reply["sent"] = len(self.pending)
                self.pending = [(0.0,) + p[1:] for p in self.pending]
            elif what == "floodstop":
                reply["running"], reply["sent"] = self.stop_floods()
            elif what == "update":
                self.update(cmd["target"], cmd.get("set", {}))
            elif what in self.registry.commands:
                self.registry.commands[what](self, cmd, reply)
            else:
                reply = {"id": cmd.get("id"), "ok": False, "error": "unknown command"}
        except Exception as e:  # the harness answers every command, also a failed one
            reply = {"id": cmd.get("id"), "ok": False, "error": repr(e)}
        text = json.dumps(reply, separators=(",", ":")).encode()
        # One datagram: drop the oldest log entries until the answer fits.
        while len(text) > 60000 and reply.get("entries"):
            del reply["entries"][:max(1, len(reply["entries"]) // 4)]
            text = json.dumps(reply, separators=(",", ":")).encode()
        if cmd.get("id") is not None:
            self.answered[key] = text
            while len(self.answered) > ANSWERS_KEPT:
                del self.answered[next(iter(self.answered))]
        sock.sendto(text, sender)

    def receive_data(self, sock):
        """Every datagram waiting on a data socket, each with its kernel receive time."""
        while True:
            try:
                data, anc, _flags, sender = sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            t_ns = 0
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
                    sec, nsec = struct.unpack_from("@qq", payload)
                    t_ns = sec * 1000000000 + nsec
            if not t_ns:
                t_ns = time.time_ns()
            if self.registry.data is not None:
                self.registry.data(self, sock, self.sockets.get(sock), data, sender, t_ns)
            if sock not in self.sockets:
                return

    # ---- loop

    def run(self, ready_file=None):
        if ready_file:
            with open(ready_file, "w") as f:
                f.write(str(os.getpid()))
        while True:
            now = time.monotonic()
            due = [p for p in self.pending if p[0] <= now]
            self.pending = [p for p in self.pending if p[0] > now]
            for _when, sock, datagrams, destination in due:
                for d in datagrams:
                    try:
                        sock.sendto(d, destination)
                    except OSError:
                        pass
            wake = [p[0] for p in self.pending]
            for tick in self.registry.ticks:
                when = tick(self, time.monotonic())
                if when is not None:
                    wake.append(when)
            timeout = None
            if wake:
                timeout = max(0.0, min(wake) - time.monotonic())
            readable, _w, _x = select.select(list(self.sockets), [], [], timeout)
            for sock in readable:
                if sock not in self.sockets:
                    continue  # closed by a harness command handled in this round
                kind, target, sink, link = self.sockets[sock]
                if kind == "data":
                    self.receive_data(sock)
                    continue
                try:
                    data, sender = sock.recvfrom(65536)
                except OSError:
                    continue
                if kind == "harness":
                    self.harness(sock, link, data, sender)
                elif kind != "side":
                    self.dispatch(sock, kind, target, sink, link, data, sender)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--links", default="tvt0,tvt1")
    ap.add_argument("--ready-file")
    ap.add_argument("--dump-dir", help="folder of the daemon's own for the recordings it writes (streamdump)")
    ap.add_argument("--host-ns", help="network namespace of the host side (ip netns), whose receive queues "
                                      "floods with floodQueue watch")
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    Daemon(args.links.split(","), here, args.dump_dir, args.host_ns).run(args.ready_file)


if __name__ == "__main__":
    main()
