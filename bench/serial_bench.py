"""Serial passthrough through the whole bridge, on a pseudo-terminal.

Measures, in one run: latency device -> browser and browser -> device
(median and 99th percentile of one small message at a time), sustained
throughput both ways with every byte checked, and the bridge's wake-ups
(context switches of all its threads) while a port sits open and idle.
The client is Python's websockets, so each latency includes the client's
own share of the work; they are upper bounds for the bridge.

Run through bench/serial_bench.sh, or by hand inside a network namespace:
    tests/e2e/netns /usr/bin/python3 bench/serial_bench.py <bridge binary>
"""
import asyncio
import base64
import glob
import json
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
if len(sys.argv) > 1:
    os.environ["VB_BRIDGE"] = sys.argv[1]

from bridgelib import Bridge, recv, send  # noqa: E402
from serial_pty import Pty  # noqa: E402

ROUND_TRIPS = 2000
STREAM_BYTES = 16 << 20
IDLE_SECONDS = 10.0


def percentiles(samples_ns):
    ms = sorted(s / 1e6 for s in samples_ns)
    return statistics.median(ms), ms[min(len(ms) - 1, int(len(ms) * 0.99))]


def report(name, value):
    print(f"{name:<44} {value}", flush=True)


def b64(data):
    return base64.b64encode(data).decode("ascii")


async def device_to_browser_latency(ws, dev):
    samples = []
    for i in range(ROUND_TRIPS):
        payload = bytes([i % 256]) * 8
        t0 = time.perf_counter_ns()
        dev.write(payload)
        got = b""
        while len(got) < len(payload):
            got += base64.b64decode((await recv(ws))["b64"])
        samples.append(time.perf_counter_ns() - t0)
        assert got == payload
    return percentiles(samples)


async def browser_to_device_latency(ws, dev):
    samples = []
    for i in range(ROUND_TRIPS):
        payload = bytes([i % 256]) * 8
        message = json.dumps({"type": "data", "b64": b64(payload)})
        t0 = time.perf_counter_ns()
        await ws.send(message)
        got = await dev.read(len(payload))
        samples.append(time.perf_counter_ns() - t0)
        assert got == payload
    return percentiles(samples)


async def device_to_browser_throughput(ws, dev):
    data = random.Random(1).randbytes(STREAM_BYTES)
    loop = asyncio.get_running_loop()
    sent = 0
    done_writing = loop.create_future()

    def write_some():
        nonlocal sent
        try:
            while sent < len(data):
                sent += os.write(dev.master, data[sent:sent + 65536])
        except BlockingIOError:
            return
        loop.remove_writer(dev.master)
        done_writing.set_result(None)

    t0 = time.perf_counter()
    loop.add_writer(dev.master, write_some)
    received = bytearray()
    pieces = 0
    while len(received) < len(data):
        msg = await recv(ws)
        received += base64.b64decode(msg["b64"])
        pieces += 1
    elapsed = time.perf_counter() - t0
    await done_writing
    assert received == data, "bytes lost or changed"
    return len(data) / elapsed, pieces


async def browser_to_device_throughput(ws, dev, chunk):
    data = random.Random(2).randbytes(STREAM_BYTES)

    async def sender():
        for i in range(0, len(data), chunk):
            await ws.send(json.dumps({"type": "data", "b64": b64(data[i:i + chunk])}))

    t0 = time.perf_counter()
    task = asyncio.ensure_future(sender())
    got = await dev.read(len(data), timeout=120)
    elapsed = time.perf_counter() - t0
    await task
    assert got == data, "bytes lost or changed"
    return len(data) / elapsed


def cpu_seconds(pid):
    """User and system time of all the bridge's threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def with_cpu(pid, run):
    """The result of `run`, and the share of one core the bridge used meanwhile."""
    c0, t0 = cpu_seconds(pid), time.perf_counter()
    result = await run
    return result, (cpu_seconds(pid) - c0) / (time.perf_counter() - t0)


def context_switches(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


async def idle_wakeups(pid):
    before = context_switches(pid)
    await asyncio.sleep(IDLE_SECONDS)
    return (context_switches(pid) - before) / IDLE_SECONDS


async def main():
    async with Bridge() as bridge:
        pid = bridge.proc.pid
        ws = await bridge.paired()
        dev = Pty()
        await send(ws, {"type": "open", "backend": "serial", "path": dev.path})
        assert await recv(ws) == {"type": "opened"}
        report("bridge", os.environ["VB_BRIDGE"])

        median, p99 = await device_to_browser_latency(ws, dev)
        report("latency device->browser (8 B)", f"median {median:.3f} ms, p99 {p99:.3f} ms")
        median, p99 = await browser_to_device_latency(ws, dev)
        report("latency browser->device (8 B)", f"median {median:.3f} ms, p99 {p99:.3f} ms")

        (rate, pieces), cpu = await with_cpu(pid, device_to_browser_throughput(ws, dev))
        report(f"throughput device->browser ({STREAM_BYTES >> 20} MiB)",
               f"{rate / 1e6:.1f} MB/s in {pieces} messages, no byte lost; bridge CPU {cpu:.0%}")
        for chunk in (256, 65536):
            rate, cpu = await with_cpu(pid, browser_to_device_throughput(ws, dev, chunk))
            report(f"throughput browser->device ({chunk} B messages)",
                   f"{rate / 1e6:.1f} MB/s, no byte lost; bridge CPU {cpu:.0%}")

        await asyncio.sleep(1.0)  # let the last sends settle
        report(f"wake-ups, port open and idle ({IDLE_SECONDS:.0f} s)", f"{await idle_wakeups(pid):.2f} /s")
        await send(ws, {"type": "close"})
        assert (await recv(ws))["reason"] == "closed by request"
        report(f"wake-ups, nothing open ({IDLE_SECONDS:.0f} s)", f"{await idle_wakeups(pid):.2f} /s")
        await ws.close()
        status, _ = await bridge.interrupt()
        assert status == 0


if __name__ == "__main__":
    asyncio.run(main())
