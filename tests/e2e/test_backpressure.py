"""A paired browser that stops reading while its serial device floods and a
Ruida job streams: the bridge stops reading the port, so its memory stays
bounded and the device's bytes wait in the system's buffers; the job goes on
and its progress does not pile up. Once the browser reads again, every byte
arrives in order, the progress counts up to the whole job, and the job's end
comes last."""
import array
import asyncio
import base64
import os
import select
import sys
import threading

from bridgelib import Bridge, recv, rss_kib, run, sanitized_build, send
from ruidasim import Sim, job, swizzle
from serial_pty import Pty, held_back

FLOOD = 16 << 20
PAUSE = 3.0
MAX_GROWTH_KIB = 16 << 10




def counting_bytes(n):
    """n bytes of consecutive 32-bit counters: a lost, doubled or moved piece shows."""
    words = array.array("I", range(n // 4))
    if sys.byteorder == "little":
        words.byteswap()
    return words.tobytes()


def write_all(fd, data, progress):
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except BlockingIOError:
            select.select([], [fd], [], 0.05)
            continue
        view = view[n:]
        progress[0] += n


async def stalled_browser_with_flooding_device():
    dev = Pty()
    data = counting_bytes(FLOOD)
    raw_job = job(1, 20000)
    async with Sim("udp", "--default", "ack") as sim, Bridge() as bridge:
        ws = await bridge.paired()
        for request in ({"type": "open", "backend": "serial", "path": dev.path},
                        {"type": "open", "backend": "ruida", "host": "127.0.0.1"}):
            await send(ws, request)
            assert await recv(ws) == {"type": "opened"}, request
        before = rss_kib(bridge.proc.pid)

        ws.transport.pause_reading()
        written = [0]
        writer = threading.Thread(target=write_all, args=(dev.master, data, written), daemon=True)
        writer.start()
        stopped_at = await held_back(lambda: written[0])
        assert stopped_at < FLOOD // 2, f"the device wrote {stopped_at} bytes: the port was read on"
        # A whole job streams while the browser still does not read.
        await send(ws, {"type": "ruida_send_job", "b64": base64.b64encode(swizzle(raw_job)).decode()})
        await asyncio.sleep(PAUSE)  # the test: the bridge's memory while the browser does not read
        growth = rss_kib(bridge.proc.pid) - before
        if not sanitized_build():
            assert growth < MAX_GROWTH_KIB, f"bridge grew by {growth} KiB while the browser did not read"

        ws.transport.resume_reading()
        got, progress, final = bytearray(), [], None
        while len(got) < FLOOD or final is None:
            msg = await recv(ws, timeout=30)
            if msg["type"] == "data":
                got += base64.b64decode(msg["b64"])
            elif msg["type"] == "ruida_progress":
                assert final is None, "progress after the job's end"
                progress.append(msg["sent"])
            else:
                assert msg == {"type": "ruida_job_done"}, msg
                final = msg
        writer.join()
        assert got == data, "the device's bytes did not arrive whole and in order"
        chunks = len(sim.events)
        assert chunks > 300, chunks
        # Of the job's progress, only the newest waited for the browser.
        assert progress == [len(raw_job)], progress
        print(f"grew {growth} KiB in {PAUSE} s unread; device held back after {stopped_at} bytes; "
              f"{len(progress)} progress message for {chunks} chunks")
        await bridge.stop()


run(stalled_browser_with_flooding_device, not_under_wine="it measures the bridge's own memory, which under Wine is shared with Wine's loader")
