"""No datagram is executed twice over UDP: a late acknowledgement, keep-alive
probes and a memory read's reply left at the socket never make the bridge
send a chunk or a command again; a NAK or a checksum error still does, and the
job completes. A stop, pause or resume is the one datagram sent again after a
time-out: twice it does no harm, lost it leaves the machine cutting. Against
tools/ruida_sim, which counts each payload it receives."""
import asyncio
import base64
from collections import Counter

from bridgelib import Bridge, recv, run, send
from ruidasim import (HOME_XY, MEM_READ_X, MEM_READ_Y, PROCESS, STOP, Sim, check_chunks, collect_job, job,
                      swizzle)

OPEN = {"type": "open", "backend": "ruida", "host": "127.0.0.1"}
POSITION = {"type": "ruida_status", "x": 12.5, "y": -3.0}


def b64(data):
    return base64.b64encode(data).decode()


async def run_job(ws, raw):
    await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(raw))})
    _, final = await collect_job(ws, len(raw), 60)
    assert final == {"type": "ruida_job_done"}, final


async def command(ws, data):
    """A raw command; it has no reply, so a status request behind it shows
    that it has been delivered and that the link is still in step."""
    await send(ws, {"type": "ruida_command", "b64": b64(data)})
    await send(ws, {"type": "ruida_status"})
    assert await recv(ws, 15) == POSITION


async def stop_after_the_first_chunk(ws):
    """A "ruida_stop" once the first chunk has gone: the job ends at once
    with "job aborted", and the stop request is answered without a failure
    (the status request behind it gets its reply first)."""
    await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(RAW))})
    assert (await recv(ws))["type"] == "ruida_progress"
    loop = asyncio.get_running_loop()
    t0 = loop.time()
    await send(ws, {"type": "ruida_stop"})
    await send(ws, {"type": "ruida_status"})
    while (msg := await recv(ws, 15))["type"] == "ruida_progress":
        pass
    assert msg == {"type": "closed", "reason": "job aborted"}, msg
    assert loop.time() - t0 < 2
    assert await recv(ws, 15) == POSITION


def warnings(lines):
    return [line.split(": ", 1)[1] for line in lines if line.startswith("WARNING")]


# Each case: the simulator's answers, what the browser does, what the
# simulator must have received given the job's chunks, and the bridge's
# warnings.
RAW = job(11, 200)  # four chunks
TIMEOUT = ["Ruida ACK timeout (attempt 1)"]
CASES = [
    ("a chunk acknowledged 7 s late (5 s time-out)", ["--answers", "ack@7"],
     [lambda ws: run_job(ws, RAW)], lambda chunks: chunks, TIMEOUT),
    ("a command acknowledged 4 s late, as during a home (3 s time-out)", ["--answers", "ack@4"],
     [lambda ws: command(ws, HOME_XY)], lambda chunks: [HOME_XY, MEM_READ_X, MEM_READ_Y], TIMEOUT),
    ("keep-alive probes before every acknowledgement", ["--default", "enq+enq@0.01+ack@0.05"],
     [lambda ws: run_job(ws, RAW)], lambda chunks: chunks, []),
    ("a memory read's reply after its acknowledgement, then a job", [],
     [lambda ws: command(ws, MEM_READ_X), lambda ws: run_job(ws, RAW)],
     lambda chunks: [MEM_READ_X, MEM_READ_X, MEM_READ_Y] + chunks, []),
    ("a NAK, then a checksum error: the chunk goes again", ["--answers", "nak,checksum"],
     [lambda ws: run_job(ws, RAW)], lambda chunks: chunks[:1] * 3 + chunks[1:],
     ["Ruida NAK \u2014 resending", "Ruida checksum error \u2014 resending"]),
    ("a stop lost on the network: sent again after its time-out", ["--default", "ack@0.1", "--once", "d801=silent"],
     [stop_after_the_first_chunk], lambda chunks: chunks + [STOP, STOP, MEM_READ_X, MEM_READ_Y], TIMEOUT),
]


async def main():
    async with Bridge() as bridge:
        for name, sim_args, steps, expected, expected_warnings in CASES:
            async with Sim("udp", "--position", "12500,-3000", *sim_args) as sim:
                log_from = len(bridge.stderr_lines)
                ws = await bridge.paired()
                await send(ws, OPEN)
                assert await recv(ws) == {"type": "opened"}
                for step in steps:
                    await step(ws)
                await sim.caught_up()
                payloads = sim.payloads()
                others = (HOME_XY, MEM_READ_X, MEM_READ_Y, *PROCESS)
                chunks = list(dict.fromkeys(p for p in payloads if p not in others))
                # A stopped job sends its first chunks only.
                assert RAW.startswith(b"".join(chunks)), name
                if b"".join(chunks) == RAW:
                    check_chunks(RAW, chunks, 1000)
                assert payloads == expected(chunks), (name, [p.hex()[:16] for p in payloads])
                # The simulator's own count of what arrived more than once.
                twice = {p: n for p, n in Counter(payloads).items() if n > 1}
                assert sim.repeated() == twice, (name, [(p.hex()[:16], n) for p, n in sim.repeated().items()])
                assert warnings(bridge.stderr_lines[log_from:]) == expected_warnings, (name, bridge.log_text())
                await send(ws, {"type": "close"})
                assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
                await ws.close()


run(main)
