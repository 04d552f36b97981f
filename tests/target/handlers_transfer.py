"""Block transfer to numbered channels and the further requests, at a target's control endpoint.

Per target, all optional:
  transfer: {"channels": n (default 2), "batchLimit": XFEROPEN_ANS p1 (default 0xFFFF: none),
             "packetBytes": S, "windowPackets": W, "windows": N (defaults 1000, 4, 10),
             "echoChannel": p0 of the channel's XFEROPEN_ANS in place of the echo,
             "dropData": [packet numbers lost on their first arrival],
             "dropAcks": [packet numbers whose acknowledgement is lost the first time],
             "ackNext": true to acknowledge a complete batch with its last number + 1,
             "ackChannel": p0 of every XFERACK in place of the echo,
             "endCrc": p1 of XFEREND_ANS in place of the echo, "endStatus": its p2}
  query1, query2: the texts of QUERY1_ANS and QUERY2_ANS
The target keeps the packets of each channel by packet number. The last packet of a batch
(0x8000 on p0) is acknowledged with the first number still missing, or, when none is, with its
own number. XFEREND_ANS p2 is 0xFFFF when the packets received so far have no gap and their
CRC equals the request's p1, else 0. The harness command {"cmd": "transferred", "target": name}
answers "channels": {channel: {"bytes", "crc", "packets", "data" (hex of the first 64 bytes)}}
for every channel that was opened.
The target's answer switches apply as everywhere: "26:0", "26:<channel + 1>", "28" (the
acknowledgements), "30", "32", "34", "36".
"""

import wire
from wire import (XFEROPEN_REQ, XFEROPEN_ANS, XFERDATA, XFERACK, XFEREND_REQ, XFEREND_ANS, QUERY1_REQ,
                  QUERY1_ANS, QUERY2_REQ, QUERY2_ANS, BYTECMD_REQ, BYTECMD_ANS)

LAST = 0x8000


def cfg(ctx):
    return ctx.target.cfg.get("transfer", {})


def channels(target):
    # Kept apart from the "transfer" configuration key, so that an update of it keeps the data.
    return target.state.setdefault("channels", {})


def received(ch):
    """The contiguous data from packet 0 and the first missing packet number."""
    data = bytearray()
    n = 0
    while n in ch["packets"]:
        data += ch["packets"][n]
        n += 1
    return bytes(data), n


def on_open(ctx, msg):
    c = cfg(ctx)
    if msg.p0 == 0:
        ctx.reply(XFEROPEN_ANS, p0=int(c.get("channels", 2)) & 0xFFFF, p1=int(c.get("batchLimit", 0xFFFF)) & 0xFFFF)
        return
    channels(ctx.target)[msg.p0 - 1] = {"packets": {}, "droppedData": set(), "droppedAcks": set()}
    ctx.reply(XFEROPEN_ANS, p0=int(c.get("echoChannel", msg.p0)) & 0xFFFF,
              p1=(int(c.get("packetBytes", 1000)) - 1) & 0xFFFF,
              p2=(int(c.get("windowPackets", 4)) - 1) & 0xFFFF,
              p3=(int(c.get("windows", 10)) - 1) & 0xFFFF)


def on_data(ctx, msg):
    c = cfg(ctx)
    wire_channel = msg.p0 & ~LAST
    ch = channels(ctx.target).get(wire_channel - 1)
    if ch is None:
        return
    number = msg.p1
    if number in c.get("dropData", []) and number not in ch["droppedData"]:
        ch["droppedData"].add(number)  # lost on the way: as if it never came
        return
    ch["packets"].setdefault(number, msg.payload)
    if not msg.p0 & LAST:
        return
    if number in c.get("dropAcks", []) and number not in ch["droppedAcks"]:
        ch["droppedAcks"].add(number)
        return
    _data, missing = received(ch)
    if missing <= number:
        acked = missing
    else:
        acked = (number + 1) & 0xFFFF if c.get("ackNext") else number
    ctx.reply(XFERACK, p0=int(c.get("ackChannel", wire_channel)) & 0xFFFF, p1=acked)


def on_end(ctx, msg):
    c = cfg(ctx)
    ch = channels(ctx.target).get(msg.p0 - 1)
    complete = False
    if ch is not None:
        data, missing = received(ch)
        complete = missing == len(ch["packets"]) and wire.crc16(data) == msg.p1
    ctx.reply(XFEREND_ANS, p0=msg.p0, p1=int(c.get("endCrc", msg.p1)) & 0xFFFF,
              p2=int(c.get("endStatus", 0xFFFF if complete else 0)) & 0xFFFF)


def on_query(answer_type, key):
    def handler(ctx, msg):
        ctx.reply(answer_type, payload=ctx.target.cfg.get(key, "").encode("utf-8"))
    return handler


def on_byte_command(ctx, msg):
    ctx.reply(BYTECMD_ANS, p0=msg.p0)


def transferred(daemon, cmd, reply):
    targets = [t for t in daemon.targets if t.name == cmd.get("target")]
    if not targets:
        raise KeyError(cmd.get("target"))
    out = {}
    for number, ch in channels(targets[0]).items():
        data, _missing = received(ch)
        out[str(number)] = {"bytes": len(data), "crc": wire.crc16(data), "packets": len(ch["packets"]),
                            "data": data[:64].hex()}
    reply["channels"] = out


def register(registry):
    registry.on_control(XFEROPEN_REQ, on_open)
    registry.on_control(XFERDATA, on_data)
    registry.on_control(XFEREND_REQ, on_end)
    registry.on_control(QUERY1_REQ, on_query(QUERY1_ANS, "query1"))
    registry.on_control(QUERY2_REQ, on_query(QUERY2_ANS, "query2"))
    registry.on_control(BYTECMD_REQ, on_byte_command)
    registry.on_command("transferred", transferred)
