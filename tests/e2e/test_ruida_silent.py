"""A controller that never answers: the job's chunk is sent once and waited
for, with the three numbered timeout warnings, and the job fails; the position
poll gives nothing."""
import asyncio
import base64

from bridgelib import Bridge, expect_silence, recv, run, send
from ruidasim import Sim, job, swizzle


async def main():
    async with Sim("udp", "--default", "silent") as sim, Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}

        raw = job(7, 20)
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        await send(ws, {"type": "ruida_send_job", "b64": base64.b64encode(swizzle(raw)).decode()})
        assert await recv(ws, 30) == {"type": "error", "message": "job failed: Ruida controller did not acknowledge"}
        # Three attempts of 5 s each for a job chunk, and no resend: the
        # controller may only be slow, and would then run the chunk twice.
        assert 14.5 < loop.time() - t0 < 20
        assert sim.payloads() == [raw]
        # The log comes through its own pipe and may lag the error.
        await bridge.wait_log("WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt 3)")
        warnings = [line for line in bridge.log_text().splitlines() if line.startswith("WARNING")]
        assert warnings == [f"WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt {n})" for n in (1, 2, 3)], warnings

        # The X question is given up after its attempts, which ends the poll:
        # no reply, no error.
        sim.clear()
        await send(ws, {"type": "ruida_status"})
        await expect_silence(ws, 11)
        assert sim.payloads() == [bytes([0xDA, 0, 4, 0x21])]
        await send(ws, {"type": "close"})
        assert await recv(ws) == {"type": "closed", "reason": "closed by request"}


run(main)
