"""What "list_devices" costs the other connections: the time of one listing,
and a paired round trip on another connection while one connection lists
the devices back to back, against the same round trip with nothing else
going on. The galvo boards are emulated (tools/jcz_board_sim, umockdev), many
of them, since a bus with many devices is where the enumeration is slow.

    VB_BRIDGE=... VB_TOOLS=... VB_VERSION=... tests/e2e/netns python3 bench/list_devices_bench.py [boards]

Run it through bench/list_devices_bench.sh.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from bridgelib import Bridge, recv, send  # noqa: E402
from jczboards import Boards  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", 5))


async def round_trips(ws, until):
    """Milliseconds of each strict request-reply round trip until `until()`."""
    out = []
    while not until():
        t0 = time.perf_counter()
        await send(ws, {"type": "bench_ping"})
        assert (await recv(ws))["type"] == "error"
        out.append((time.perf_counter() - t0) * 1000)
    return out


def stats(ms):
    ms = sorted(ms)
    at = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]  # noqa: E731
    return f"n {len(ms)}, p50 {at(0.5):.2f} ms, p99 {at(0.99):.2f} ms, max {ms[-1]:.2f} ms"


async def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    async with Boards(count) as boards, Bridge(env=boards.env()) as bridge:
        lister, other = await bridge.paired(), await bridge.paired()
        loop = asyncio.get_running_loop()
        end = loop.time() + SECONDS
        alone = await round_trips(other, lambda: loop.time() > end)

        listings = []
        done = False
        last = {}

        async def list_back_to_back():
            nonlocal done
            end = loop.time() + SECONDS
            while loop.time() < end:
                t0 = time.perf_counter()
                await send(lister, {"type": "list_devices"})
                reply = await recv(lister, timeout=60)
                assert len(reply["usb"]) == count, reply
                last.update(reply)
                listings.append((time.perf_counter() - t0) * 1000)
            done = True

        meanwhile, _ = await asyncio.gather(round_trips(other, lambda: done), list_back_to_back())
        print(f"{count} emulated boards, {len(last['serial'])} serial ports listed")
        print(f"list_devices: {stats(listings)}")
        print(f"round trip on another connection, nothing else going on: {stats(alone)}")
        print(f"round trip on another connection, list_devices back to back meanwhile: {stats(meanwhile)}")


asyncio.run(main())
