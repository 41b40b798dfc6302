"""The upgrade and the bounds on a connection's life, played with raw
sockets: a first message in the upgrade request's packet is answered; a
half-sent upgrade request is cut off after 10 s and an unanswered close
after 5 s; no more than 32 unpaired connections are held, the oldest being
closed for a new one, so the web app pairs at once; the descriptor limit is
raised to the hard limit; and at that limit the bridge says so once, keeps
new connections waiting and serves them as soon as descriptors are free."""
import asyncio
import json
import socket
import struct
import time

from bridgelib import VERSION, WINDOWS, Bridge, run
from rawclient import CLOSE, TEXT, RawClient

MAX_UNPAIRED = 32


def close_frame(code, reason=b""):
    return CLOSE, struct.pack("!H", code) + reason


async def seconds_until_closed(client, since, timeout):
    assert await asyncio.to_thread(client.closed_by_peer, timeout), "still open"
    return time.monotonic() - since


async def hello_in_the_upgrade_packet(bridge):
    c = RawClient()
    c.upgrade(first=RawClient.frame(json.dumps({"type": "hello", "token": bridge.token}).encode()))
    assert c.recv_frame() == (TEXT, b'{"type": "hello_ok", "version": "%s"}' % VERSION.encode())
    c.close()


async def half_sent_upgrade():
    t0 = time.monotonic()
    c = RawClient()
    c.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8722\r\n")
    took = await seconds_until_closed(c, t0, 15)
    assert 9.5 <= took <= 11.5, took


async def unanswered_close():
    c = RawClient()
    c.upgrade()
    c.send(b'{"type": "hello", "token": "000000x"}')
    assert c.recv_frame() == (TEXT, b'{"type": "error", "message": "bad token"}')
    assert c.recv_frame() == close_frame(4401, b"unauthorized")
    t0 = time.monotonic()
    took = await seconds_until_closed(c, t0, 10)  # the client never answers
    assert 4.5 <= took <= 6.5, took


async def deadlines(bridge):
    await asyncio.gather(half_sent_upgrade(), unanswered_close())
    # Neither held the bridge up meanwhile.
    await hello_in_the_upgrade_packet(bridge)


async def unpaired_connections_are_bounded(bridge):
    held = []
    for _ in range(MAX_UNPAIRED + 8):
        c = RawClient()
        c.upgrade()
        held.append(c)
    for c in held[:8]:
        assert c.recv_frame() == close_frame(1013, b"too many unpaired connections")
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    ws = await bridge.paired()
    assert loop.time() - t0 < 0.5
    # The web app's connection took the place of the oldest one still held.
    assert held[8].recv_frame() == close_frame(1013, b"too many unpaired connections")
    for c in held[9:]:
        c.sock.setblocking(False)
        try:
            raise AssertionError(f"a newer unpaired connection got {c.sock.recv(100)!r}")
        except BlockingIOError:
            pass
    for c in held:
        c.close()
    await ws.close()


async def descriptor_limit_is_raised():
    async with Bridge(nofile=(64, 4096)) as bridge:
        with open(f"/proc/{bridge.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        assert line.split()[3:5] == ["4096", "4096"], line
        await bridge.interrupt()


async def out_of_descriptors():
    async with Bridge(nofile=(64, 64)) as bridge:
        # More than the bridge may take: the rest waits in the listen queue.
        idle = [socket.create_connection(("127.0.0.1", 8722)) for _ in range(80)]
        await bridge.wait_log("the most the descriptor limit allows")
        app = asyncio.ensure_future(bridge.paired(open_timeout=20))
        await asyncio.sleep(1)  # the test: the app waits while no descriptor is free
        assert not app.done()
        for s in idle:
            s.close()
        ws = await asyncio.wait_for(app, 5)
        await bridge.wait_log("INFO vantorel_bridge.server: accepting connections again")
        warnings = [l for l in bridge.stderr_lines if l.startswith("WARNING")]
        assert len(warnings) == 1, warnings
        await ws.close()
        await bridge.stop()


async def main():
    async with Bridge() as bridge:
        await deadlines(bridge)
        await unpaired_connections_are_bounded(bridge)
        await bridge.stop()
    if not WINDOWS:  # sockets are handles there, with no descriptor limit
        await descriptor_limit_is_raised()
        await out_of_descriptors()


run(main)
