"""A controller that never answers: the job's chunk is sent once and waited
for, with the three numbered timeout warnings, and the job fails; the position
poll gives nothing. The console says once that the controller does not answer,
with what to check, and once that it answers again."""
import asyncio
import base64

from bridgelib import Bridge, expect_silence, recv, run, send
from ruidasim import Sim, job, swizzle

SILENT = ["WARNING vantorel_bridge.ruida: Ruida controller at '127.0.0.1' does not answer",
          "  hint: check that the controller is switched on, that its cable or network reaches this computer, "
          "and that its panel shows the address 127.0.0.1"]


def records(bridge, level):
    return [line for line in bridge.log_text().splitlines() if line.startswith(level)]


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
        failed = f"ERROR vantorel_bridge.ruida: Ruida job failed: 0 of {len(raw)} bytes sent"
        await bridge.wait_log(failed)
        log = bridge.log_text().splitlines()
        assert records(bridge, "WARNING") == [
            f"WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt {n})" for n in (1, 2, 3)] + SILENT[:1]
        notice = log.index(SILENT[0])
        assert log[notice:notice + 2] == SILENT, log
        record = log[log.index(failed):][:4]
        assert record[1:3] == ["  Ruida controller at '127.0.0.1'", "  Ruida controller did not acknowledge"], record
        assert record[3].startswith("  at ruida/udp.cpp:"), record

        # The X question is given up after its attempts, which ends the poll:
        # no reply, no error, and nothing more on the console: it was said.
        sim.clear()
        shown = len(bridge.stderr_lines)
        await send(ws, {"type": "ruida_status"})
        await expect_silence(ws, 11)
        assert sim.payloads() == [bytes([0xDA, 0, 4, 0x21])]
        assert bridge.stderr_lines[shown:] == [], bridge.stderr_lines[shown:]

        # It answers again: said once.
        await sim.command("default ack")
        await send(ws, {"type": "ruida_status"})
        assert await recv(ws) == {"type": "ruida_status", "x": 0.0, "y": 0.0}
        await bridge.wait_log("INFO vantorel_bridge.ruida: Ruida controller at '127.0.0.1' answers again")
        await send(ws, {"type": "close"})
        assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
        assert bridge.log_text().count("answers again") == 1 and bridge.log_text().count("does not answer") == 1


run(main)
