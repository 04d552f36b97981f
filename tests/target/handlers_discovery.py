"""Discovery messages at a target's control endpoint: find, name, info, text, pre-request."""

import wire


def on_find(ctx, msg):
    t = ctx.target
    ctx.reply(wire.FIND_ANS, value64=t.product_id, payload=t.name.encode())


def on_name(ctx, msg):
    # The host's name arrives in the payload; the request log keeps it for the tests.
    ctx.reply(wire.NAME_ANS)


def on_info(ctx, msg):
    t = ctx.target
    if msg.p0 == 0:
        ctx.reply(wire.INFO_ANS, p0=t.count & 0xFFFF, p2=t.count_p2)
        return
    sink = t.output(msg.p0)
    if sink is None:
        ctx.reply(wire.INFO_ANS, p0=msg.p0, p2=0)
        return
    ctx.reply(wire.INFO_ANS, p0=msg.p0, p2=sink.port, p3=sink.version, payload=sink.name.encode())


def on_text(ctx, msg):
    ctx.reply(wire.TEXT_ANS, payload=ctx.target.text.encode())


def on_nopbreak(ctx, msg):
    # Unless a scenario says otherwise, a target turns the pre-request down.
    switch = ctx.target.answer_switch(msg) or {"mode": "refuse"}
    ctx.reply(wire.CAPS_ANS, switch=switch)


def register(registry):
    registry.on_control(wire.FIND_REQ, on_find)
    registry.on_control(wire.NAME_REQ, on_name)
    registry.on_control(wire.INFO_REQ, on_info)
    registry.on_control(wire.TEXT_REQ, on_text)
    registry.on_control(wire.NOPBREAK_REQ, on_nopbreak)
