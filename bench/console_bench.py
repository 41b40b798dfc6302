"""The devices while the console does not read, against while it does.

The bridge's standard error is a pipe that a thread drains, or stops
draining (a paused terminal, a pipe nobody reads, a selection in a Windows
console). Under the same load in both cases (a steady stream of failed
requests, each a log record), measures the rate of Ruida jobs streamed to
tools/ruida_sim, the serial round trip of 8 bytes on a pseudo-terminal
(median and 99th percentile), the records dropped, and the bridge's
wake-ups with a port open and idle while the console stays blocked.

Run through bench/console_bench.sh, or by hand inside a network namespace:
    tests/e2e/netns /usr/bin/python3 bench/console_bench.py <bridge binary>
"""
import asyncio
import os
import statistics
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["VB_BRIDGE"] = sys.argv[1]
    os.environ.setdefault("VB_TOOLS", os.path.join(os.path.dirname(sys.argv[1]), "tools"))

from bridgelib import Bridge, recv, send  # noqa: E402
from console import DROPPED, fail_requests, pipe_held, serial_round_trip, stream_job  # noqa: E402
from ruidasim import Sim, job  # noqa: E402
from serial_pty import Pty  # noqa: E402
from serial_bench import context_switches, report  # noqa: E402

JOBS = 20
ROUND_TRIPS = 1000
IDLE_SECONDS = 10.0


class Console:
    """The reading end of the bridge's standard error, drained by a thread
    while `reading` is set."""

    def __init__(self):
        self.out, self.into = os.pipe()
        self.reading = threading.Event()
        self.text = bytearray()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while self.reading.wait() and (chunk := os.read(self.out, 1 << 16)):
            self.text += chunk


async def measure(bridge, ruida, serial, dev):
    """Job rate and serial round trips while another connection keeps failing requests."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()

    async def load():
        other = await bridge.paired()
        while not done.done():
            await fail_requests(other, 20)
        await other.close()

    async def work():
        raw = job(19, 20000)
        took = sum([await stream_job(ruida, raw) for _ in range(JOBS)])
        trips = sorted([await serial_round_trip(serial, dev) for _ in range(ROUND_TRIPS)])
        done.set_result(None)
        return JOBS * len(raw) / took, trips

    (rate, trips), _ = await asyncio.gather(work(), load())
    return rate, statistics.median(trips) * 1000, trips[int(len(trips) * 0.99)] * 1000


async def main():
    console = Console()
    dev = Pty()
    async with Sim("udp", "--quiet"), Bridge(stderr=console.into) as bridge:
        os.close(console.into)
        console.reading.set()
        ruida = await bridge.paired()
        await send(ruida, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ruida) == {"type": "opened"}
        serial = await bridge.paired()
        await send(serial, {"type": "open", "backend": "serial", "path": dev.path})
        assert await recv(serial) == {"type": "opened"}
        report("bridge", os.environ["VB_BRIDGE"])
        rate, median, p99 = await measure(bridge, ruida, serial, dev)
        report("console read", f"Ruida jobs {rate / 1e6:.2f} MB/s; serial round trip (16 B each way) "
                               f"median {median:.3f} ms, p99 {p99:.3f} ms")

        console.reading.clear()
        flood, held = await bridge.paired(), -1
        while pipe_held(console.out) != held:  # the console takes no more
            held = pipe_held(console.out)
            await fail_requests(flood, 500)
        await fail_requests(flood, 3000)
        rate, median, p99 = await measure(bridge, ruida, serial, dev)
        report("console blocked", f"Ruida jobs {rate / 1e6:.2f} MB/s; serial round trip (16 B each way) "
                                  f"median {median:.3f} ms, p99 {p99:.3f} ms")
        assert pipe_held(console.out) == held, "the console was read meanwhile"
        before = context_switches(bridge.proc.pid)
        await asyncio.sleep(IDLE_SECONDS)
        report(f"wake-ups, console blocked, port idle ({IDLE_SECONDS:.0f} s)",
               f"{(context_switches(bridge.proc.pid) - before) / IDLE_SECONDS:.2f} /s")

        console.reading.set()
        await fail_requests(flood, 1)
        while not DROPPED.search(console.text.decode("utf-8", "replace")):
            await asyncio.sleep(0.05)
        dropped = sum(int(n) for n in DROPPED.findall(console.text.decode("utf-8", "replace")))
        report("records dropped while blocked", f"{dropped}")
        for ws in (ruida, serial, flood):
            await ws.close()
        status, _ = await bridge.interrupt()
        assert status == 0


asyncio.run(main())
