"""The Ruida link over the controller's USB serial port, played by
tools/ruida_sim on a pseudo-terminal."""
import asyncio
import base64

from bridgelib import MISSING_PORT, TEXTS, Bridge, expect_silence, port_name, recv, run, send
from ruidasim import MEM_READ_X, MEM_READ_Y, PAUSE, RESUME, Sim, check_chunks, collect_job, job, swizzle, unswizzle


async def main():
    # A controller takes a moment over each reply, and answers one question at a time.
    async with Sim("pty", "--position", "123456,-1000", "--reply-time", "0.02") as sim, Bridge() as bridge:
        ws = await bridge.paired()
        # A port wins over a host.
        await send(ws, {"type": "open", "backend": "ruida", "port": port_name(sim.path), "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}

        raw = job(8, 3000, long_every=300)
        rd_file = swizzle(raw)
        await send(ws, {"type": "ruida_send_job", "b64": base64.b64encode(rd_file).decode()})
        progress, final = await collect_job(ws, len(raw))
        assert final == {"type": "ruida_job_done"}
        await sim.wait_for(lambda e: sum(len(x["raw"]) for x in e) >= len(raw), "the whole job")
        # On the line: the file's own bytes, in order, nothing added.
        assert swizzle(b"".join(sim.payloads())) == rd_file
        sent = [m["sent"] for m in progress]
        sizes = [b - a for a, b in zip([0] + sent, sent)]
        chunks, start = [], 0
        for n in sizes:
            chunks.append(raw[start:start + n])
            start += n
        check_chunks(raw, chunks, 512)

        sim.clear()
        # A memory read passed on as a command has its reply read with it: the
        # poll's questions get their own replies, not that one.
        await send(ws, {"type": "ruida_command", "b64": base64.b64encode(MEM_READ_X).decode()})
        await send(ws, {"type": "ruida_status"})
        assert await ws.recv() == '{"type": "ruida_status", "x": 123.456, "y": -1.0}'
        await send(ws, {"type": "ruida_pause"})
        await sim.wait_for(lambda e: b"".join(x["raw"] for x in e).endswith(PAUSE), "the pause command")
        questions = MEM_READ_X + MEM_READ_Y
        assert b"".join(sim.payloads()) == MEM_READ_X + questions + PAUSE

        # No reply: nothing, after the serial link's short reply time-outs.
        await sim.command("position none")
        sim.clear()
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        await send(ws, {"type": "ruida_status"})
        await send(ws, {"type": "ruida_resume"})  # handled once the poll has given up
        await sim.wait_for(lambda e: b"".join(x["raw"] for x in e).endswith(questions + RESUME),
                           "the questions, then the resume command")
        assert 0.75 < loop.time() - t0 < 2
        await expect_silence(ws)

        # One reply 600 ms late, past the 0.4 s reply time-out: that poll
        # gives nothing, and the link keeps its place for the ten that follow,
        # made one by one as a web app polls.
        await sim.command("position 123456 -1000")
        await sim.command("late-reply 0.6")
        await send(ws, {"type": "ruida_status"})
        await expect_silence(ws, 1)  # the test: the late reply comes meanwhile
        answered = 0
        for _ in range(10):
            await send(ws, {"type": "ruida_status"})
            try:
                assert await recv(ws, 1.5) == {"type": "ruida_status", "x": 123.456, "y": -1.0}
                answered += 1
            except asyncio.TimeoutError:
                pass
        assert answered == 10, f"{answered} of 10 polls answered"

        # A port that is not there fails at open; the link stays in the slot.
        await send(ws, {"type": "open", "backend": "ruida", "port": MISSING_PORT})
        assert await recv(ws) == {"type": "error", "message": TEXTS["no such port"]}
        await send(ws, {"type": "ruida_command", "b64": "AQ=="})
        assert await recv(ws) == {"type": "error", "message": "not open"}
        await send(ws, {"type": "ruida_send_job", "b64": base64.b64encode(rd_file[:10]).decode()})
        assert await recv(ws) == {"type": "error", "message": "job failed: not open"}
        await send(ws, {"type": "ruida_status"})
        await expect_silence(ws)


run(main)
