"""Start-up and shutdown of the built binary."""
import asyncio
import socket

import websockets

from bridgelib import TEXTS, Bridge, command, lines, recv, run, send


# The port taken: what failed, the system's text, and what to try.
IN_USE_REPORT = (f"ERROR vantorel_bridge.server: cannot serve on ws://127.0.0.1:8722\n  {TEXTS['in use']}\n"
                 "  hint: is another Vantorel Bridge already running? open http://127.0.0.1:8722/\n")


async def failed_bind():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 8722))
    holder.listen()
    proc = await asyncio.create_subprocess_exec(
        *command(), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(proc.communicate(), 10)
    holder.close()
    banner = lines(out).splitlines()
    assert len(banner) == 6 and banner[3].startswith("  Pairing token:  "), banner
    assert "Bridge stopped." not in lines(out)
    assert proc.returncode != 0
    assert lines(err) == IN_USE_REPORT, err


async def second_bridge():
    """A second bridge finds the port taken and ends; the first serves on."""
    async with Bridge() as first:
        proc = await asyncio.create_subprocess_exec(
            *command(), stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), 10)
        assert proc.returncode != 0 and "Bridge stopped." not in lines(out)
        assert lines(err) == IN_USE_REPORT, err
        ws = await first.paired()
        await ws.close()


async def interrupt_with_connections():
    async with Bridge() as bridge:
        paired = await bridge.paired()
        unpaired = await bridge.connect()
        await send(paired, {"type": "close"})
        assert (await recv(paired))["reason"] == "closed by request"
        await bridge.stop()
        for ws in (paired, unpaired):
            try:
                await asyncio.wait_for(ws.recv(), 5)
            except websockets.ConnectionClosed:
                pass
            assert ws.close_code == 1001, ws.close_code


async def interrupt_idle():
    async with Bridge() as bridge:
        await bridge.stop()


async def main():
    await failed_bind()
    await second_bridge()
    await interrupt_with_connections()
    await interrupt_idle()


run(main)
