"""The Sink side of the stream negotiation, at the outputs' own ports, and the target log relay
at the control endpoint.

Per output ("outputs" entries), all optional:
  caps:      {"summary": u64, "pcm": u64, "lsb": u64, "msb": u64} - the CAPS_ANS mask for the
             selector 0 (summary), a PCM class (any of bits 8-15), 0x100000 and 0x200000
  latency:   {"current": n, "hw": n, "grant": n} - LATENCY_ANS p0 (current when asked with 0,
             else grant, by default what was asked) and p1, in 100 us units
  datasize:  {"mtu": n, "max": n, "probeSum": n} - DATASIZE_ANS p0, p1; to a probe p2 = payload
             bytes received and p3 = their 16-bit sum (or probeSum when given)
  format:    {"min": n, "max": n, "prof": n} - FORMAT_ANS p0, p1, p2
  prepared:  n - CONNECTPRE_ANS p1 (default: the requested latency, p1 of the request)
Per target:
  logAnswer: text of the LOG_LINE that answers LOG_REQ (default "answer line")
  logLines:  [{"text": s, "p0": 2, "type": 41, "from": "control" | "port" | "addr",
              "delayMs": 50, "malformed": kind}] - sent to the requester after LOG_REQ
The answer switches of the target ("answers", keyed by request type) apply to every answer.
"""

import wire
from wire import (CAPS_REQ, CAPS_ANS, LATENCY_REQ, LATENCY_ANS, DATASIZE_REQ, DATASIZE_ANS,
                  CONNECTPRE_REQ, CONNECTPRE_ANS, FORMAT_REQ, FORMAT_ANS, STREAMNAME_REQ,
                  STREAMNAME_ANS, LOG_REQ, LOG_LINE, NOPBREAK_REQ)


def sink_cfg(ctx, key):
    return ctx.sink.cfg.get(key, {})


def on_caps(ctx, msg):
    caps = sink_cfg(ctx, "caps")
    selector = msg.value64
    if selector == 0:
        mask = caps.get("summary", 0)
    elif selector & 0xFF00:
        mask = caps.get("pcm", 0)
    elif selector == 0x100000:
        mask = caps.get("lsb", 0)
    elif selector == 0x200000:
        mask = caps.get("msb", 0)
    else:
        mask = 0
    ctx.reply(CAPS_ANS, value64=int(mask))


def on_latency(ctx, msg):
    lat = sink_cfg(ctx, "latency")
    hw = int(lat.get("hw", 0))
    if msg.p0 == 0:
        p0 = int(lat.get("current", 0))
    else:
        p0 = int(lat.get("grant", msg.p0))
    ctx.reply(LATENCY_ANS, p0=p0 & 0xFFFF, p1=hw & 0xFFFF)


def on_datasize(ctx, msg):
    ds = sink_cfg(ctx, "datasize")
    mtu = int(ds.get("mtu", 1500)) & 0xFFFF
    mx = int(ds.get("max", 15000)) & 0xFFFF
    if msg.payload:
        total = sum(msg.payload) & 0xFFFF
        ctx.reply(DATASIZE_ANS, p0=mtu, p1=mx, p2=len(msg.payload) & 0xFFFF,
                  p3=int(ds.get("probeSum", total)) & 0xFFFF)
    else:
        ctx.reply(DATASIZE_ANS, p0=mtu, p1=mx)


def on_format(ctx, msg):
    f = sink_cfg(ctx, "format")
    ctx.reply(FORMAT_ANS, p0=int(f.get("min", 0)) & 0xFFFF, p1=int(f.get("max", 0)) & 0xFFFF,
              p2=int(f.get("prof", 0)) & 0xFFFF)


def on_connect_prepare(ctx, msg):
    ctx.reply(CONNECTPRE_ANS, p1=int(ctx.sink.cfg.get("prepared", msg.p1)) & 0xFFFF)


def on_stream_name(ctx, msg):
    ctx.reply(STREAMNAME_ANS)


def on_pre_request(ctx, msg):
    ctx.reply(CAPS_ANS)


def on_log_request(ctx, msg):
    t = ctx.target
    ctx.reply(LOG_LINE, p0=2, payload=t.cfg.get("logAnswer", "answer line").encode())
    for line in t.cfg.get("logLines", []):
        good = wire.build(int(line.get("type", LOG_LINE)), 0, int(line.get("p0", 2)),
                          payload=line.get("text", "").encode("utf-8"))
        if "malformed" in line:
            good = wire.malformed(line["malformed"], good)
        origin = line.get("from", "control")
        sock = ctx.sock
        if origin in ("port", "addr"):
            sock = ctx.daemon.side_socket(t, ctx.link, origin)
        ctx.daemon.schedule(float(line.get("delayMs", 50)) / 1000.0, sock, [good], ctx.sender)


def register(registry):
    registry.on_sink(CAPS_REQ, on_caps)
    registry.on_sink(LATENCY_REQ, on_latency)
    registry.on_sink(DATASIZE_REQ, on_datasize)
    registry.on_sink(FORMAT_REQ, on_format)
    registry.on_sink(CONNECTPRE_REQ, on_connect_prepare)
    registry.on_sink(STREAMNAME_REQ, on_stream_name)
    registry.on_sink(NOPBREAK_REQ, on_pre_request)
    registry.on_control(LOG_REQ, on_log_request)
