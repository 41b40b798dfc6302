"""Helpers for measuring the bridge under a console that reads or does not:
requests that fail (each leaves a log record), a serial round trip, a Ruida
job streamed, and what a pipe holds unread.
"""
import asyncio
import base64
import fcntl
import os
import re
import struct
import termios

from bridgelib import recv, send
from ruidasim import swizzle

# The line that tells of records the console did not take; its count.
DROPPED = re.compile(r"WARNING vantorel_bridge: (\d+) log records? dropped: the console did not keep up")


def b64(data):
    return base64.b64encode(data).decode()


async def pipe_reader(fd):
    """A reader of the pipe whose reading end is `fd`, and the transport
    whose close() closes that end."""
    reader = asyncio.StreamReader()
    transport, _ = await asyncio.get_running_loop().connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(fd, "rb", 0))
    return reader, transport


def pipe_held(fd):
    """Bytes written into the pipe whose reading end is `fd` and not read."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


async def fail_requests(ws, n):
    """n requests that fail (nothing is open on `ws`), each leaving a record
    of about a hundred bytes; all sent at once, then every answer awaited."""
    for _ in range(n):
        await send(ws, {"type": "ruida_command", "b64": ""})
    for _ in range(n):
        assert await recv(ws) == {"type": "error", "message": "ruida not open"}


async def serial_round_trip(ws, dev):
    """Device to browser and back: seconds for 16 bytes each way."""
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    dev.write(b"0123456789abcdef")
    got = b""
    while len(got) < 16:
        msg = await recv(ws)
        assert msg["type"] == "data", msg
        got += base64.b64decode(msg["b64"])
    await send(ws, {"type": "data", "b64": b64(got)})
    assert await dev.read(16) == got
    return loop.time() - t0


async def stream_job(ws, raw):
    """Seconds to stream `raw` to the controller, to "ruida_job_done"."""
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(raw))})
    while (msg := await recv(ws, 30))["type"] == "ruida_progress":
        pass
    assert msg == {"type": "ruida_job_done"}, msg
    return loop.time() - t0
