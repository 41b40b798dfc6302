"""Helpers for the Ruida end-to-end tests: the controller simulator
(tools/ruida_sim) as a child process, the byte swizzle written out again from
the protocol's description, and test jobs.

    async with Sim("udp", "--default", "ack@0.02") as sim:
        ...
        await sim.wait_for(lambda events: len(events) >= 3, "three datagrams")
        payloads = sim.payloads()
"""
import asyncio
import json
import random

from bridgelib import recv, tool, wait_until

MAGIC = 0x88


def swizzle_byte(b):
    b ^= b >> 7
    b ^= (b << 7) & 0xFF
    b ^= b >> 7
    b ^= MAGIC
    return (b + 1) & 0xFF


SWIZZLE = bytes(swizzle_byte(b) for b in range(256))
UNSWIZZLE = bytes(SWIZZLE.index(b) for b in range(256))


def swizzle(data):
    return bytes(data).translate(SWIZZLE)


def unswizzle(data):
    return bytes(data).translate(UNSWIZZLE)


# The process commands that pause, resume and stop the controller's job.
STOP, PAUSE, RESUME = bytes([0xD8, 0x01]), bytes([0xD8, 0x02]), bytes([0xD8, 0x03])
PROCESS = {STOP, PAUSE, RESUME}
HOME_XY = bytes([0xD8, 0x2A])
MEM_READ_X, MEM_READ_Y = bytes([0xDA, 0, 4, 0x21]), bytes([0xDA, 0, 4, 0x31])


def is_key_press(payload):
    """A panel key's command (A5 50/51): never sent for pause, resume, stop."""
    return payload[:1] == b"\xa5"


def job(seed, commands, long_every=0):
    """A raw command stream: opcodes (bit 7 set) with arguments (bit 7
    clear); every `long_every`-th command is longer than a chunk."""
    rng = random.Random(seed)
    out = bytearray()
    for i in range(commands):
        # Never A5: no job chunk may look like a panel key's command.
        out.append(rng.choice([b for b in range(0x80, 0x100) if b != 0xA5]))
        n = 1500 if long_every and i % long_every == long_every - 1 else rng.randrange(0, 30)
        out += bytes(rng.randrange(0, 0x80) for _ in range(n))
    return bytes(out)


def check_chunks(raw, chunks, max_chunk):
    """The chunks make up `raw` exactly, none is longer than `max_chunk`, and
    each ends before the last opcode byte within reach of its start."""
    assert b"".join(chunks) == raw
    start = 0
    for c in chunks:
        assert 0 < len(c) <= max_chunk, len(c)
        end = start + len(c)
        if end < len(raw):
            reach = raw[start + 1:start + max_chunk + 1]
            later = raw[end + 1:start + max_chunk + 1]
            if raw[end] >= 0x80:
                assert not any(b >= 0x80 for b in later), (start, end)
            else:
                assert len(c) == max_chunk and not any(b >= 0x80 for b in reach), (start, end)
        start = end


class Sim:
    def __init__(self, mode="udp", *args):
        self.args = [mode, *args]
        self.proc = None
        self.path = None
        self.events = []
        self._reader = None
        self._stats = None

    async def __aenter__(self):
        self.proc = await asyncio.create_subprocess_exec(
            tool("ruida_sim"), *self.args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        ready = (await asyncio.wait_for(self.proc.stdout.readline(), 10)).decode().split()
        assert ready[:2] == ["ready", self.args[0]], ready
        self.path = ready[2]
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def __aexit__(self, *exc):
        self.proc.kill()
        await self.proc.wait()
        self._reader.cancel()

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            event = json.loads(line)
            if "stats" in event:
                self._stats = event["stats"]
            else:
                event["raw"] = bytes.fromhex(event["raw"])
                self.events.append(event)

    async def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        await self.proc.stdin.drain()

    async def stats(self):
        self._stats = None
        await self.command("stats")
        await wait_until(lambda: self._stats is not None, 10, "the simulator's stats")
        return self._stats

    async def caught_up(self):
        """Returns once every datagram sent to the simulator so far is in
        `events`. The simulator reads its socket and its commands on one
        loop: by its answer to a second "stats" it has handled whatever was
        waiting in its socket when the first was sent."""
        await self.stats()
        await self.stats()

    async def wait_for(self, predicate, what, timeout=10):
        """Waits until `predicate(events)` holds."""
        await wait_until(lambda: predicate(self.events), timeout,
                         lambda: f"the simulator to see {what}; its last events: {self.payloads()[-5:]}")

    def payloads(self):
        return [e["raw"] for e in self.events]

    def repeated(self):
        """The payloads that arrived more than once, with their counts."""
        counts = {e["raw"]: e["seen"] for e in self.events}
        return {raw: n for raw, n in counts.items() if n > 1}

    def clear(self):
        self.events.clear()


async def collect_job(ws, total, timeout=30):
    """The progress messages and the final message of one job of `total`
    bytes; progress that trails a "ruida_job_done" is gathered up to the
    total."""
    progress, final = [], None
    while not (final and (final["type"] != "ruida_job_done" or total == 0
                          or (progress and progress[-1]["sent"] == total))):
        msg = await recv(ws, timeout)
        if msg["type"] == "ruida_progress":
            assert msg["total"] == total, msg
            progress.append(msg)
        else:
            assert final is None, msg
            final = msg
    return progress, final
