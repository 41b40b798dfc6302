"""Hostile pages: a storm of wrong tokens, guesses from many origins, a
huge message before pairing, and a close frame sent behind the wrong token;
and a web app that retries a stale token."""
import asyncio
import json
import struct
import time

import websockets

from bridgelib import Bridge, recv, rss_kib, run, send, wait_until
from rawclient import CLOSE, RawClient

EVIL = "https://evil.example"
APP = "http://localhost:5173"


async def wrong_token(bridge, i, origin=EVIL):
    """The reply to a "hello" with token `i` and the close code after it."""
    ws = await bridge.connect(origin=origin, open_timeout=30)
    await send(ws, {"type": "hello", "token": f"{i:06d}"})
    reply = await recv(ws, timeout=30)
    try:
        await asyncio.wait_for(ws.recv(), 30)
    except websockets.ConnectionClosed:
        pass
    return reply, ws.close_code


async def token_storm(bridge):
    # 200 connections from one origin, 20 at once (more would meet the bound
    # on unpaired connections), each with a wrong token.
    results = []
    for first in range(0, 200, 20):
        results += await asyncio.gather(*(wrong_token(bridge, i) for i in range(first, first + 20)))
    assert all(r == ({"type": "error", "message": "bad token"}, 4401) for r in results), results[:3]
    warnings = [l for l in bridge.stderr_lines if "WARNING vantorel_bridge.server" in l and EVIL in l]
    assert len(warnings) == 1, warnings
    # The throttle holds: even the right token is refused from that origin...
    ws = await bridge.connect(origin=EVIL)
    await send(ws, {"type": "hello", "token": bridge.token})
    assert await recv(ws) == {"type": "error", "message": "bad token"}
    # ...while another origin pairs at once.
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    ws = await bridge.paired(origin=APP)
    assert loop.time() - t0 < 1.0
    await ws.close()


async def guess(bridge, origin, token):
    ws = await bridge.connect(origin=origin, open_timeout=30)
    await send(ws, {"type": "hello", "token": token})
    reply = await recv(ws, timeout=30)
    await ws.close()
    return reply


async def rotating_origins(bridge):
    # A page guessing from a new subdomain every time: 20 failures spend the
    # budget all origins share, and from then on no guess is looked at, the
    # right one included.
    wrong = "%06d" % ((int(bridge.token) + 1) % 1000000)
    sites = [f"https://g{i}.evil.example" for i in range(300)]
    replies = []
    # In batches smaller than the bound on unpaired connections held at once.
    for start in range(0, len(sites), 20):
        batch = sites[start:start + 20]
        tokens = [bridge.token if start + i == 120 else wrong for i in range(len(batch))]
        replies += await asyncio.gather(*(guess(bridge, o, t) for o, t in zip(batch, tokens)))
    assert all(r == {"type": "error", "message": "bad token"} for r in replies), replies
    warnings = [l for l in bridge.stderr_lines if "refused for every origin" in l]
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith("WARNING vantorel_bridge.server: pairing refused for every origin"), warnings
    assert ".evil.example\"" in warnings[0], warnings
    assert bridge.token not in bridge.log_text()
    # The guessing has stopped: within one step of the budget (8 s) the
    # user's next attempt pairs.
    async def pairs():
        return (await guess(bridge, APP, bridge.token))["type"] == "hello_ok"
    await wait_until(pairs, 9, "the right token to pair after the guessing stopped", interval=0.5)
    assert len([l for l in bridge.stderr_lines if "refused for every origin" in l]) == 1


async def stale_token_reconnects(bridge):
    # A web app reconnecting with the token of the bridge's previous run, 100
    # times: each try is refused as any wrong token is, but they are one
    # guess, so the site is not locked out and the new token pairs at once.
    stale = (int(bridge.token) + 1) % 1000000
    for _ in range(100):
        assert await wrong_token(bridge, stale, origin=APP) == ({"type": "error", "message": "bad token"}, 4401)
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    ws = await bridge.paired(origin=APP)
    print(f"pairing after 100 stale-token retries from one site: {(loop.time() - t0) * 1000:.1f} ms")
    await ws.close()
    assert not [l for l in bridge.stderr_lines if "WARNING" in l], bridge.stderr_lines


async def huge_unpaired_message(bridge):
    before = rss_kib(bridge.proc.pid)
    for _ in range(3):
        ws = await bridge.connect(max_size=None)
        try:
            await ws.send("x" * (10 << 20))
            await asyncio.wait_for(ws.recv(), 10)
            raise AssertionError("a 10 MiB message before pairing got an answer")
        except websockets.ConnectionClosed:
            assert ws.close_code == 1009, ws.close_code
    after = rss_kib(bridge.proc.pid)
    # Refused at the frame header: nothing near 10 MiB was ever held.
    assert after - before < 2048, (before, after)
    ws = await bridge.paired()
    await ws.close()


async def close_behind_frames(bridge):
    # The wrong token, two more messages and a close frame in one packet: the
    # bridge refuses, and its own close frame goes out while its read of the
    # browser's close frame is still under way. Stopping must end the
    # connection within the shutdown's grace all the same.
    client = RawClient(origin=EVIL)
    client.upgrade()
    hello = RawClient.frame(json.dumps({"type": "hello", "token": "wrong"}).encode())
    client.sock.sendall(hello + RawClient.frame(b"{}") * 2 + RawClient.frame(struct.pack("!H", 1000), CLOSE))

    def close_frame():
        while (frame := client.recv_frame())[0] != CLOSE:
            pass
        return frame
    assert await asyncio.to_thread(close_frame) == (CLOSE, struct.pack("!H", 4401) + b"unauthorized")
    t0 = time.monotonic()
    status, out = await bridge.interrupt(timeout=5)
    assert status == 0 and out == "\nBridge stopped.\n", (status, out)
    assert time.monotonic() - t0 < 2.0
    client.close()


async def main():
    async with Bridge() as bridge:
        await stale_token_reconnects(bridge)
        # ...and the bound on guesses across origins holds as before.
        await rotating_origins(bridge)
    async with Bridge() as bridge:
        await token_storm(bridge)
        await huge_unpaired_message(bridge)
        await bridge.stop()
    async with Bridge() as bridge:
        await close_behind_frames(bridge)


run(main)
