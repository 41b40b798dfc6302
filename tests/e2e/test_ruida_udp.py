"""The Ruida link over UDP through the built bridge, against tools/ruida_sim."""
import asyncio
import base64
import json
import socket

from bridgelib import TEXTS, Bridge, expect_silence, recv, run, send
from ruidasim import PAUSE, PROCESS, RESUME, STOP, Sim, check_chunks, collect_job, is_key_press, job, swizzle

OPEN = {"type": "open", "backend": "ruida", "host": "127.0.0.1"}
UNRESOLVED = ["WARNING vantorel_bridge.ruida: Ruida controller at 'no-such-controller.invalid': "
              "its name does not resolve",
              "  hint: check the controller's address in the web app; the IP address its panel shows "
              "needs no name lookup"]
HELD = "INFO vantorel_bridge.ruida: Ruida job held: the link was paused before it; ruida_resume releases it"


def b64(data):
    return base64.b64encode(data).decode()


def send_job(raw):
    return {"type": "ruida_send_job", "b64": b64(swizzle(raw))}


async def opened(bridge, request=OPEN):
    ws = await bridge.paired()
    await send(ws, request)
    assert await recv(ws) == {"type": "opened"}
    return ws


async def after_progress(ws, timeout=5):
    """The next message that is not a job's progress."""
    while (msg := await recv(ws, timeout))["type"] == "ruida_progress":
        pass
    return msg


async def streaming(bridge, sim, raw):
    """A session whose job `raw` streams to a controller that answers each
    chunk after 20 ms, three chunks gone."""
    await sim.command("default ack@0.02")
    ws = await opened(bridge)
    await send(ws, send_job(raw))
    for _ in range(3):
        assert (await recv(ws))["type"] == "ruida_progress"
    return ws


async def finish(ws):
    """Closes what the session holds, so that the next case finds port 40200 free."""
    await send(ws, {"type": "close"})
    msg = await after_progress(ws, 10)
    assert msg == {"type": "closed", "reason": "closed by request"}, msg
    await ws.close()


def job_chunks(sim):
    return [p for p in sim.payloads() if p not in PROCESS]


async def whole_job_arrives_unchanged(bridge, sim):
    # Commands longer than a chunk force full-size cuts inside them.
    raw = job(1, 3000, long_every=200)
    ws = await opened(bridge)
    await send(ws, send_job(raw))
    progress, final = await collect_job(ws, len(raw))
    assert final == {"type": "ruida_job_done"}
    chunks = job_chunks(sim)
    assert all(e["checksum_ok"] for e in sim.events)
    check_chunks(raw, chunks, 1000)
    sizes = [len(c) for c in chunks]
    assert [m["sent"] for m in progress] == [sum(sizes[:i + 1]) for i in range(len(sizes))]
    await finish(ws)


async def job_text_with_escapes_and_huge_numbers(bridge, sim):
    # "b64" as a JSON text may write any character as an escape, and break its
    # lines; members beside it may hold numbers beyond any machine type.
    raw = job(2, 2000)
    text = b64(swizzle(raw))
    lines = "\\r\\n".join(text[i:i + 76] for i in range(0, len(text), 76))
    escaped = lines.replace("/", "\\/").replace("A", "\\u0041")
    ws = await opened(bridge)
    await ws.send('{"big": 123456789012345678901234567890, "huge": 1e999, "type": "ruida_send_job", '
                  '"b64": "%s", "b64": "ignored"}' % escaped)
    progress, final = await collect_job(ws, len(raw))
    assert final == {"type": "ruida_job_done"}
    check_chunks(raw, job_chunks(sim), 1000)
    await finish(ws)


async def requests_and_their_answers(bridge, sim):
    ws = await bridge.paired()
    for t in ("ruida_send_job", "ruida_command"):
        await send(ws, {"type": t, "b64": b64(b"\x01")})
        assert await recv(ws) == {"type": "error", "message": "ruida not open"}
    for t in ("ruida_pause", "ruida_resume", "ruida_stop", "ruida_status"):
        await send(ws, {"type": t})
    await expect_silence(ws)

    # A name that does not resolve fails at its first exchange; no host, or an
    # empty one, names no controller and fails at once with the same text,
    # leaving the slot as it was.
    await send(ws, {"type": "open", "backend": "ruida", "host": "no-such-controller.invalid"})
    assert await recv(ws) == {"type": "opened"}
    await send(ws, {"type": "ruida_command", "b64": b64(b"\x01")})
    unresolved = await recv(ws)
    # Which of the two depends on the machine's DNS.
    assert unresolved in ({"type": "error", "message": TEXTS["host not found"]},
                          {"type": "error", "message": TEXTS["host not found, try again"]}), unresolved
    # The console says so plainly, once however many requests fail on it.
    await send(ws, {"type": "ruida_status"})
    await send(ws, {"type": "ruida_command", "b64": b64(b"\x01")})
    assert await recv(ws) == unresolved
    await bridge.wait_log(UNRESOLVED[0])
    log = bridge.log_text().splitlines()
    notice = log.index(UNRESOLVED[0])
    assert log[notice:notice + 3] == [UNRESOLVED[0], "  " + unresolved["message"], UNRESOLVED[1]], log[notice:]
    assert bridge.log_text().count(UNRESOLVED[0]) == 1
    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
    for request in ({"type": "open", "backend": "ruida"}, {"type": "open", "backend": "ruida", "host": ""},
                    {"type": "open", "backend": "ruida", "host": "127.0.0.1\0.evil"},
                    # not a string, and its printed form longer than any name
                    {"type": "open", "backend": "ruida", "host": [0] * 30000}):
        await send(ws, request)
        assert await recv(ws) == {"type": "error", "message": TEXTS["host not found"]}, request
        await send(ws, {"type": "ruida_command", "b64": b64(b"\x01")})
        assert await recv(ws) == {"type": "error", "message": "ruida not open"}

    await send(ws, OPEN)
    assert await recv(ws) == {"type": "opened"}
    for request in ({"type": "ruida_send_job"}, {"type": "ruida_send_job", "b64": ""}):
        await send(ws, request)
        assert await recv(ws) == {"type": "ruida_job_done"}
    await send(ws, {"type": "ruida_send_job", "b64": "QQ"})
    assert await recv(ws) == {"type": "error", "message": "Incorrect padding"}
    await expect_silence(ws)
    assert sim.payloads() == []

    command = bytes([0xD9, 0x10, 0x02, 0, 0, 6, 0x0D, 0x20, 0, 0, 3, 6, 0x50])
    await send(ws, {"type": "ruida_command", "b64": b64(command)})
    await sim.wait_for(lambda e: len(e) == 1, "the command")
    assert sim.payloads() == [command]

    # A second open in the session replaces the link; another session finds
    # the port taken.
    await send(ws, {"type": "open", "backend": "ruida", "port": "", "host": "127.0.0.1"})
    assert await recv(ws) == {"type": "opened"}
    other = await bridge.paired()
    await send(other, OPEN)
    assert await recv(other) == {"type": "error", "message": TEXTS["in use"]}
    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
    await send(other, OPEN)
    assert await recv(other) == {"type": "opened"}
    await finish(other)
    await finish(ws)


async def port_held_by_another_program(bridge, sim):
    # Another laser program's socket, even one that allows address reuse,
    # keeps the link from opening until it lets go.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 40200))
    ws = await bridge.paired()
    await send(ws, OPEN)
    assert await recv(ws) == {"type": "error", "message": TEXTS["in use"]}
    holder.close()
    await send(ws, OPEN)
    assert await recv(ws) == {"type": "opened"}
    await finish(ws)


async def status_gives_the_exact_reply(bridge, sim):
    await sim.command("position 123456 -1000")
    ws = await opened(bridge)
    await send(ws, {"type": "ruida_status"})
    assert await ws.recv() == '{"type": "ruida_status", "x": 123.456, "y": -1.0}'
    await sim.command("position 0 0")
    await send(ws, {"type": "ruida_status"})
    assert await ws.recv() == '{"type": "ruida_status", "x": 0.0, "y": 0.0}'
    await sim.command("position none")
    await send(ws, {"type": "ruida_status"})
    await expect_silence(ws, 3.5)  # the X query's reply wait, then the Y query's begins
    await finish(ws)


async def pause_holds_back_every_chunk_until_resume(bridge, sim):
    raw = job(2, 4000)
    ws = await streaming(bridge, sim, raw)
    await send(ws, {"type": "ruida_pause"})
    await sim.wait_for(lambda e: PAUSE in [x["raw"] for x in e], "the pause command")
    before = len(sim.payloads())
    await asyncio.sleep(0.8)  # the test: nothing follows the pause command
    p = sim.payloads()
    # The chunk in flight, then the pause command, then nothing.
    assert len(p) == before and p[-1] == PAUSE and p[-2] not in PROCESS, p[-3:]

    await send(ws, {"type": "ruida_resume"})
    progress, final = await collect_job(ws, len(raw), 60)
    assert final == {"type": "ruida_job_done"}
    p = sim.payloads()
    assert p[before - 1:before + 1] == [PAUSE, RESUME] and p[before + 1] not in PROCESS, p[before - 2:before + 2]
    assert p.count(PAUSE) == p.count(RESUME) == 1
    assert not any(is_key_press(x) for x in p)
    assert sim.repeated() == {}
    check_chunks(raw, job_chunks(sim), 1000)
    await finish(ws)


async def job_after_a_pause_is_held_and_says_so(bridge, sim):
    raw = job(9, 200)
    ws = await opened(bridge)
    await send(ws, send_job(raw))
    _, final = await collect_job(ws, len(raw))
    assert final == {"type": "ruida_job_done"}
    assert HELD not in bridge.log_text()
    # A pause with no job running holds the next one until "ruida_resume".
    await send(ws, {"type": "ruida_pause"})
    await sim.wait_for(lambda e: PAUSE in [x["raw"] for x in e], "the pause command")
    await send(ws, send_job(raw))
    await bridge.wait_log(HELD)
    await asyncio.sleep(0.3)  # the test: nothing follows the pause command
    assert sim.payloads()[-1] == PAUSE
    await send(ws, {"type": "ruida_resume"})
    _, final = await collect_job(ws, len(raw))
    assert final == {"type": "ruida_job_done"}
    assert bridge.log_text().count(HELD) == 1
    await finish(ws)


async def stop_ends_the_job_after_the_chunk_in_flight(bridge, sim, paused):
    raw = job(3, 4000)
    ws = await streaming(bridge, sim, raw)
    if paused:
        await send(ws, {"type": "ruida_pause"})
        await sim.wait_for(lambda e: PAUSE in [x["raw"] for x in e], "the pause command")
    await send(ws, {"type": "ruida_stop"})
    assert await after_progress(ws) == {"type": "closed", "reason": "job aborted"}
    await sim.wait_for(lambda e: STOP in [x["raw"] for x in e], "the stop command")
    await asyncio.sleep(0.2)  # the test: nothing follows the stop command
    p = sim.payloads()
    assert p[-1] == STOP, p[-3:]
    assert p[-2] == PAUSE if paused else p[-2] not in PROCESS, p[-3:]
    assert not any(is_key_press(x) for x in p)
    assert len(b"".join(job_chunks(sim))) < len(raw)
    await finish(ws)


async def second_job_while_one_streams_is_refused(bridge, sim):
    await sim.command("default ack@0.005")
    raw = job(4, 3000)
    ws = await opened(bridge)
    await send(ws, send_job(raw))
    assert (await recv(ws))["type"] == "ruida_progress"
    await send(ws, send_job(job(5, 10)))
    assert await after_progress(ws) == {"type": "error", "message": "ruida job already running"}
    progress, final = await collect_job(ws, len(raw), 60)
    assert final == {"type": "ruida_job_done"}
    check_chunks(raw, job_chunks(sim), 1000)
    # Once it has ended, the next job goes.
    await send(ws, send_job(job(5, 10)))
    _, final = await collect_job(ws, len(job(5, 10)))
    assert final == {"type": "ruida_job_done"}
    await finish(ws)


async def close_during_a_job(bridge, sim):
    await sim.command("default ack@0.02")
    ws = await opened(bridge)
    await send(ws, send_job(job(6, 4000)))
    assert (await recv(ws))["type"] == "ruida_progress"
    await send(ws, {"type": "close"})
    finals = []
    while len(finals) < 2:
        msg = await recv(ws)
        if msg["type"] != "ruida_progress":
            finals.append(msg)
    assert sorted(finals, key=json.dumps) == [{"type": "closed", "reason": "closed by request"},
                                              {"type": "closed", "reason": "job aborted"}]
    # A datagram that left before the close may still be on its way to the
    # simulator's log; after that, nothing more.
    await sim.caught_up()
    count = len(sim.payloads())
    await asyncio.sleep(0.3)  # the test: nothing more arrives
    assert len(sim.payloads()) == count
    # The link let go of its port.
    await send(ws, OPEN)
    assert await recv(ws) == {"type": "opened"}
    await expect_silence(ws)
    # A new open during a job ends the job first and takes over the port.
    await send(ws, send_job(job(7, 4000)))
    assert (await recv(ws))["type"] == "ruida_progress"
    await send(ws, OPEN)
    assert await after_progress(ws) == {"type": "closed", "reason": "job aborted"}
    assert await after_progress(ws) == {"type": "opened"}
    await finish(ws)


async def main():
    cases = [whole_job_arrives_unchanged, job_text_with_escapes_and_huge_numbers, requests_and_their_answers,
             port_held_by_another_program, status_gives_the_exact_reply,
             pause_holds_back_every_chunk_until_resume, job_after_a_pause_is_held_and_says_so,
             lambda b, s: stop_ends_the_job_after_the_chunk_in_flight(b, s, paused=False),
             lambda b, s: stop_ends_the_job_after_the_chunk_in_flight(b, s, paused=True),
             second_job_while_one_streams_is_refused, close_during_a_job]
    async with Bridge() as bridge:
        for case in cases:
            async with Sim("udp") as sim:
                await case(bridge, sim)
        # The one warning: the name that does not resolve.
        assert [line for line in bridge.stderr_lines if line.startswith("WARNING")] == UNRESOLVED[:1]


run(main)
