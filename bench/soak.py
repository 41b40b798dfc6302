"""Soak: mixed traffic on several connections for a long time, reporting the
bridge's memory over time and every lost or reordered message.

    bench/soak.sh [minutes]      (default 30; not part of the test run)

Connections, all at once:
  ruida:  jobs streamed to the simulator, with pause/resume key presses and
          status polls in between; each job's progress must climb to its
          total and end in "ruida_job_done"; the simulator must receive every
          byte sent.
  serial: numbered lines both ways through a pty; every line must arrive,
          in order.
  galvo:  framing started and stopped over and over on an emulated board,
          with pings in between; every ping answered, the pointer always off
          after a stop.
  chat:   requests answered at once, numbered; every reply in order.
"""
import asyncio
import base64
import os
import random
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from bridgelib import Bridge, recv, send  # noqa: E402
from jczboards import LIGHT_OFF, Boards  # noqa: E402
from ruidasim import Sim, job, swizzle  # noqa: E402
from serial_pty import Pty  # noqa: E402

MINUTES = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
problems = []
counts = {"jobs": 0, "job_bytes": 0, "keys": 0, "polls": 0, "serial_lines": 0, "frames": 0,
          "pings": 0, "chat": 0}


def problem(text):
    problems.append(text)
    print("PROBLEM:", text, flush=True)


def b64(data):
    return base64.b64encode(data).decode()


def check_lines(buf, prefix, expect, who):
    """Checks the whole numbered lines in `buf` (prefix and eight digits, in
    order from `expect`); returns the unfinished rest and the next number."""
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        if line != prefix + b"%08d" % expect:
            problem(f"{who} got {line!r}, expected line {expect}")
            expect = int(line[1:]) if line[1:].isdigit() else expect
        expect += 1
    return buf, expect


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


async def ruida(bridge, sim, until):
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
    assert await recv(ws) == {"type": "opened"}
    rng = random.Random(1)
    expected_bytes = 0
    while time.monotonic() < until:
        raw = job(rng.randrange(1 << 30), rng.randrange(200, 3000))
        await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(raw))})
        expected_bytes += len(raw)
        last_sent, done = 0, False
        while not (done and last_sent == len(raw)):
            if rng.random() < 0.05:
                await send(ws, {"type": "ruida_pause"})
                await asyncio.sleep(0.05)
                await send(ws, {"type": "ruida_resume"})
                counts["keys"] += 2
                expected_bytes += 12
            if rng.random() < 0.05:
                await send(ws, {"type": "ruida_status"})
                counts["polls"] += 1
                expected_bytes += 8
            msg = await recv(ws, timeout=60)
            if msg["type"] == "ruida_progress":
                if msg["sent"] <= last_sent or msg["total"] != len(raw):
                    problem(f"progress out of order: {msg} after {last_sent}")
                last_sent = msg["sent"]
            elif msg["type"] == "ruida_job_done":
                done = True
            elif msg["type"] == "ruida_status":
                if (msg["x"], msg["y"]) != (0.0, 0.0):
                    problem(f"bad status {msg}")
            else:
                problem(f"job ended with {msg}")
                break
        counts["jobs"] += 1
        counts["job_bytes"] += len(raw)
    await asyncio.sleep(1)
    received = (await sim.stats())["bytes"]
    if received != expected_bytes:
        problem(f"simulator received {received} bytes, {expected_bytes} were sent")
    await ws.close()


async def serial(bridge, until):
    dev = Pty()
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "ttySOAK")
    os.symlink(dev.path, path)  # outside /dev, out of umockdev's way
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "serial", "path": path})
    assert await recv(ws) == {"type": "opened"}

    async def browser_to_device():
        n = 0
        while time.monotonic() < until:
            await send(ws, {"type": "data", "b64": b64(b"B%08d\n" % n)})
            n += 1
            await asyncio.sleep(0.002)
        return n

    async def device_reader(total_future):
        buf, expect = b"", 0
        while True:
            chunk = await dev.read(4096, timeout=0.5)
            buf, expect = check_lines(buf + chunk, b"B", expect, "device")
            if total_future.done() and expect >= total_future.result() and not chunk:
                return expect

    async def device_to_browser():
        n = 0
        while time.monotonic() < until:
            dev.write(b"D%08d\n" % n)
            n += 1
            await asyncio.sleep(0.002)
        return n

    sent_total = asyncio.get_running_loop().create_future()
    reader = asyncio.ensure_future(device_reader(sent_total))
    writer = asyncio.ensure_future(device_to_browser())
    b2d = asyncio.ensure_future(browser_to_device())
    got, expect = b"", 0
    while not (writer.done() and b2d.done() and expect >= writer.result()):
        try:
            msg = await recv(ws, timeout=2)
        except asyncio.TimeoutError:
            if writer.done():
                break
            continue
        if msg["type"] != "data":
            problem(f"serial message {msg}")
            continue
        got, expect = check_lines(got + base64.b64decode(msg["b64"]), b"D", expect, "browser")
    sent_total.set_result(b2d.result())
    device_got = await reader
    if expect != writer.result():
        problem(f"browser got {expect} of {writer.result()} device lines")
    if device_got != b2d.result():
        problem(f"device got {device_got} of {b2d.result()} browser lines")
    counts["serial_lines"] = expect + device_got
    await ws.close()


async def galvo(bridge, boards, until):
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "jcz"})
    assert await recv(ws) == {"type": "opened"}
    rng = random.Random(2)
    while time.monotonic() < until:
        await send(ws, {"type": "jcz_frame", "bounds": {"minX": -rng.uniform(1, 50), "maxX": rng.uniform(1, 50)}})
        for _ in range(rng.randrange(1, 5)):
            await asyncio.sleep(rng.uniform(0.05, 0.5))
            await send(ws, {"type": "jcz_ping"})
            msg = await recv(ws, timeout=10)
            if msg != {"type": "jcz_pong", "serial": 12345, "version": 7}:
                problem(f"ping answered with {msg}")
            counts["pings"] += 1
        await send(ws, {"type": "jcz_frame_stop"})
        counts["frames"] += 1
        # Keep the board's log bounded: only the last commands matter here.
        await asyncio.sleep(0.1)
        if boards.sent()[-1] != LIGHT_OFF:
            problem(f"pointer not off after a stop: {boards.sent()[-3:]}")
        del boards.commands[:-10]
        del boards.events[:-10]
    await ws.close()


async def chat(bridge, until, name):
    ws = await bridge.paired()
    n = 0
    while time.monotonic() < until:
        await send(ws, {"type": f"{name}_{n}"})
        msg = await recv(ws, timeout=10)
        if msg != {"type": "error", "message": f"unknown message '{name}_{n}'"}:
            problem(f"{name}: reply {msg} to request {n}")
        n += 1
        counts["chat"] += 1
        await asyncio.sleep(0.001)
    await ws.close()


async def main():
    until = time.monotonic() + MINUTES * 60
    async with Sim("udp", "--default", "ack", "--position", "0,0", "--quiet") as sim, Boards(1) as boards, \
            Bridge(env=boards.env()) as bridge:
        pid = bridge.proc.pid
        curve = []

        async def sample():
            t0 = time.monotonic()
            while time.monotonic() < until:
                curve.append((time.monotonic() - t0, rss_kib(pid)))
                print(f"t={curve[-1][0]:7.0f}s  rss={curve[-1][1]} KiB  {counts}", flush=True)
                await asyncio.sleep(min(30, MINUTES * 6))

        sampler = asyncio.ensure_future(sample())
        await asyncio.gather(ruida(bridge, sim, until), serial(bridge, until), galvo(bridge, boards, until),
                             *(chat(bridge, until, f"chat{i}") for i in range(4)))
        await sampler
        status, out = await bridge.interrupt()
        if status != 0 or out != "\nBridge stopped.\n":
            problem(f"shutdown: status {status}, {out!r}")
    print("\nmemory over time (seconds, KiB):")
    for t, kib in curve:
        print(f"  {t:7.0f}  {kib}")
    warm = [kib for t, kib in curve if t >= 60] or [kib for _, kib in curve]
    print(f"resident memory after the first minute: min {min(warm)} KiB, max {max(warm)} KiB")
    print(f"totals: {counts}")
    print(f"lost or reordered messages and other problems: {len(problems)}")
    sys.exit(1 if problems else 0)


asyncio.run(main())
