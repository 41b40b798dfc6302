"""Misbehaving browsers against the whole bridge.

Measures, in one run:
- stopping: for a tab that stopped reading while its serial device talks, an
  unpaired client that sent junk and reads nothing, and clients that got
  "bad token" and never answer the close, each with SIGINT, SIGTERM and
  SIGHUP: the time from the signal to the exit, the exit status and output,
  and whether the cleanup ran (red pointer off, board released, serial port
  let go). In every case a second tab holds the serial port and runs a frame
  on an emulated galvo board;
- memory: the bridge's resident memory while a serial device sends 256 MiB
  to a paired browser that stops reading for 10 s, then whether every byte
  arrived in order;
- crowding: with 1015 idle unpaired connections held (descriptor limit 1024,
  as a common default), how long the web app waits to pair, and how many of
  the idle ones were closed and how soon;
- descriptors: warnings logged while connections beyond the descriptor limit
  wait for 10 s.

Run through bench/stuck_browsers.sh, or by hand inside a network namespace:
    tests/e2e/netns /usr/bin/python3 bench/stuck_browsers.py <bridge binary> <tools dir>
"""
import array
import asyncio
import base64
import json
import os
import resource
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 2:
    os.environ["VB_BRIDGE"], os.environ["VB_TOOLS"] = sys.argv[1], sys.argv[2]

from bridgelib import Bridge, recv, rss_kib, send  # noqa: E402
from busy import BOX, Serial  # noqa: E402
from jczboards import LIGHT_OFF, LIGHT_ON, Boards  # noqa: E402
from rawclient import RawClient  # noqa: E402

FLOOD_BYTES = 256 << 20
STALL_SECONDS = 10.0
CROWD = 1015




async def tab_with_devices(bridge, boards, serial):
    ws = await bridge.paired()
    for request in ({"type": "open", "backend": "serial", "path": serial.path},
                    {"type": "open", "backend": "jcz"}):
        await send(ws, request)
        assert await recv(ws) == {"type": "opened"}, request
    await send(ws, {"type": "jcz_frame", "bounds": BOX})
    await boards.until(lambda: LIGHT_ON in boards.sent(), "the pointer switched on")
    return ws


async def stuck_tab(bridge, boards, stop):
    serial = Serial()
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "serial", "path": serial.path})
    assert await recv(ws) == {"type": "opened"}
    ws.transport.pause_reading()
    threading.Thread(target=serial.dev.talk, args=(stop,), daemon=True).start()
    await asyncio.sleep(2)
    return [ws, serial]


async def junk_client(bridge, boards, stop):
    c = RawClient(rcvbuf=4096)
    c.upgrade()
    await asyncio.to_thread(c.flood, RawClient.frame(b"junk" * 64))
    return [c]


async def unanswered_4401(bridge, boards, stop):
    clients = []
    for i in range(20):
        c = RawClient(rcvbuf=4096)
        c.upgrade()
        c.send(json.dumps({"type": "hello", "token": f"x{i}"}).encode())
        clients.append(c)
    await asyncio.sleep(0.5)
    return clients


async def stopping(scenario, sig):
    serial = Serial()
    stop = threading.Event()
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        tab = await tab_with_devices(bridge, boards, serial)
        held = [tab] + await scenario(bridge, boards, stop)
        t0 = time.monotonic()
        bridge.proc.send_signal(sig)
        out = await asyncio.wait_for(bridge.proc.stdout.read(), 30)
        status = await bridge.proc.wait()
        took = time.monotonic() - t0
        stop.set()
        await asyncio.sleep(0.3)
        sent = boards.sent()
        pointer_off = LIGHT_OFF in sent[sent.index(LIGHT_ON):]
        released = [e for _, _, e in boards.events][-1] == "release 0"
        print(f"  {scenario.__name__:16} {signal.Signals(sig).name:8} exit after {took:5.2f} s, status {status},"
              f" output {out.decode()!r}, pointer off: {pointer_off}, board released: {released},"
              f" serial port let go: {not serial.held_open()}")
        for h in held:
            if hasattr(h, "transport"):
                h.transport.abort()


def counting_bytes(n):
    words = array.array("I", range(n // 4))
    if sys.byteorder == "little":
        words.byteswap()
    return words.tobytes()


async def memory_while_unread():
    from serial_pty import Pty
    dev = Pty()
    data = counting_bytes(FLOOD_BYTES)
    async with Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "serial", "path": dev.path})
        assert await recv(ws) == {"type": "opened"}
        before = rss_kib(bridge.proc.pid)
        peak = before

        writer = threading.Thread(target=dev.write, args=(data,), daemon=True)
        ws.transport.pause_reading()
        writer.start()
        t_end = time.monotonic() + STALL_SECONDS
        while time.monotonic() < t_end:
            peak = max(peak, rss_kib(bridge.proc.pid))
            await asyncio.sleep(0.1)
        ws.transport.resume_reading()
        got = bytearray()
        t0 = time.monotonic()
        while len(got) < len(data):
            msg = await recv(ws, timeout=60)
            got += base64.b64decode(msg["b64"])
            if len(got) % (1 << 20) < 256:
                peak = max(peak, rss_kib(bridge.proc.pid))
        took = time.monotonic() - t0
        print(f"  256 MiB from the device, browser stalled {STALL_SECONDS:.0f} s: grew by at most"
              f" {(peak - before) / 1024:.1f} MiB; all {len(got) >> 20} MiB in order: {bytes(got) == data};"
              f" delivered in {took:.1f} s once reading again")


async def crowded(nofile):
    async with Bridge(nofile=nofile) as bridge:
        t0 = time.monotonic()
        idle = []
        for _ in range(CROWD):
            c = RawClient()
            c.upgrade()
            c.sock.setblocking(False)
            idle.append(c)
        opened = time.monotonic() - t0
        t1 = time.monotonic()
        ws = await bridge.paired()
        waited = time.monotonic() - t1
        closed = 0
        await asyncio.sleep(0.5)
        for c in idle:
            try:
                closed += bool(c.sock.recv(64))
            except BlockingIOError:
                pass
        print(f"  {CROWD} idle unpaired connections (limit {nofile[0]} soft, {nofile[1]} hard) opened in"
              f" {opened:.1f} s: the web app paired after {waited * 1000:.0f} ms; {closed} of the idle ones had"
              f" been closed (the oldest, each as a newer one came), {CROWD - closed} still held")
        await ws.close()
        for c in idle:
            c.close()


async def descriptors_exhausted():
    async with Bridge(nofile=(64, 64)) as bridge:
        socks = [socket.create_connection(("127.0.0.1", 8722)) for _ in range(200)]
        await asyncio.sleep(10)
        lines = [l for l in bridge.stderr_lines if l.startswith("WARNING") or "accept" in l]
        for s in socks:
            s.close()
        print(f"  200 connections against a limit of 64 for 10 s: {len(lines)} warning lines: {lines}")


async def main():
    print("stopping:")
    for scenario in (stuck_tab, junk_client, unanswered_4401):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            await stopping(scenario, sig)
    print("memory:")
    await memory_while_unread()
    print("crowding:")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    for nofile in ((1024, 1024), (1024, hard)):
        await crowded(nofile)
    print("descriptors:")
    await descriptors_exhausted()


asyncio.run(main())
