"""Hostile pages: a storm of wrong tokens, guesses from many origins, a
huge message before pairing, a close frame sent behind the wrong token, and
guessing that would flood a slow console; and a web app that retries a stale
token."""
import asyncio
import json
import os
import struct
import time

import websockets

from bridgelib import Bridge, port_name, recv, rss_kib, run, send, wait_until
from console import DROPPED, pipe_held
from rawclient import CLOSE, RawClient
from serial_pty import Pty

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


async def guessing_does_not_flood_the_console():
    """A page guessing as fast as it can from a new origin each time, with
    a console that takes nothing meanwhile (a paused terminal): a serial
    port opened and closed during the guessing is still in the log, and the
    refusals come to a line every few seconds."""
    dev = Pty()
    log_out, log_in = os.pipe()
    async with Bridge(stderr=log_in) as bridge:
        os.close(log_in)
        ws = await bridge.paired()
        path = port_name(dev.path)
        await send(ws, {"type": "open", "backend": "serial", "path": path, "baud": 9600})
        assert await recv(ws) == {"type": "opened"}
        wrong = "%06d" % ((int(bridge.token) + 1) % 1000000)
        # Long origins make long lines: enough of them fill the pipe and the
        # log's queue in a few seconds.
        attempts = 0
        async def guesser(k):
            nonlocal attempts
            while attempts < 2400:
                attempts += 1
                origin = f"https://{attempts:06d}-{'x' * 48}-{k}.evil.example"
                assert await guess(bridge, origin, wrong) == {"type": "error", "message": "bad token"}
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        guessers = [asyncio.ensure_future(guesser(k)) for k in range(24)]
        await wait_until(lambda: attempts >= 1800, 60, "1800 guesses")
        await send(ws, {"type": "close"})
        assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
        await asyncio.gather(*guessers)
        took = loop.time() - t0
        assert pipe_held(log_out) < 64 * 1024, "the console's pipe filled"

        # The console reads again.
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(log_out, "rb", 0))
        bridge.read_log(reader)
        closed = f"INFO vantorel_bridge.serial_backend: serial port '{path}' closed"
        await bridge.wait_log(closed)
        # The last refusals are summed up within a period of the guessing's end.
        await bridge.wait_log("times in the last", timeout=5)
        await bridge.stop()
        log = bridge.log_text()
        assert not DROPPED.search(log), log
        refusals = [l for l in bridge.stderr_lines if "pairing refused" in l]
        print(f"{attempts} guesses in {took:.1f} s: {len(bridge.stderr_lines)} console lines, "
              f"{len(refusals)} of them about refused pairings")
        # One at once, the throttle's warning, then a line each 3 s at most.
        assert len(refusals) <= 3 + took / 3, refusals
        assert [l for l in refusals if "refused for every origin" in l], refusals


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
    await guessing_does_not_flood_the_console()


run(main)
