"""Keep-alives: what a target sends on its own to the hosts' notify port.

Per target, optional:
  alive: {"intervalMs": n, "seq": first sequence number (default 1), "step": added after each
          keep-alive (default 1; 0 repeats the same number), "payload": text carried along,
          "flags": the flags word, "before": [malformed kinds of wire.malformed sent ahead of
          each keep-alive]}
A target with "alive" and an interval above 0 sends ALIVE_NOTIFY (p0 = the sequence number)
from its control endpoint to [ff02::1]:19643 on each link it answers on, every intervalMs.
Changing "alive" through the harness command "update" starts the numbering afresh, so that
{"alive": {"intervalMs": 100, "seq": 0}} plays a restart and {"alive": {}} silence.
"""

import socket
import time

import wire

ALL_NODES = "ff02::1"


def send_keepalives(daemon, now):
    due = None
    for t in daemon.targets:
        cfg = t.cfg.get("alive")
        if not cfg:
            continue
        interval = float(cfg.get("intervalMs", 0)) / 1000.0
        if interval <= 0:
            continue
        state = t.state.setdefault("alive", {"seq": int(cfg.get("seq", 1)) & 0xFFFF, "next": now})
        if now >= state["next"]:
            good = wire.build(wire.ALIVE_NOTIFY, int(cfg.get("flags", 0)) & 0xFFFF, state["seq"],
                              payload=cfg.get("payload", "").encode("utf-8"))
            datagrams = [wire.malformed(k, good) for k in cfg.get("before", [])] + [good]
            for link in t.answer_links:
                if link not in t.links:
                    continue
                destination = (ALL_NODES, wire.NOTIFY_PORT, 0, socket.if_nametoindex(link))
                for data in datagrams:
                    try:
                        daemon.control_socket(t, link).sendto(data, destination)
                    except OSError:
                        pass
            state["seq"] = (state["seq"] + int(cfg.get("step", 1))) & 0xFFFF
            state["next"] = max(state["next"] + interval, time.monotonic())
        due = state["next"] if due is None else min(due, state["next"])
    return due


def register(registry):
    registry.on_tick(send_keepalives)
