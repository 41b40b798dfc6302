"""Faults with every backend busy at once: Ctrl+C and a dropped browser while
a Ruida job streams, a serial port passes data both ways and a frame runs on
an emulated galvo board; a controller that falls silent in the middle of a
job; a serial device unplugged while data flows both ways. Under Wine, where
umockdev's emulated board cannot reach, only the last two run."""
import asyncio
import base64
import os
import time

from bridgelib import WINDOWS, Bridge, port_name, recv, run, send, wait_until
from busy import Serial, b64, busy_session, pointer_went_off, port_40200_free
from jczboards import Boards
from ruidasim import Sim, job, swizzle


async def interrupt_with_everything_busy():
    serial = Serial()
    async with Sim("udp", "--default", "ack@0.02") as sim, Boards(1) as boards, \
            Bridge(env=boards.env()) as bridge:
        await busy_session(bridge, sim, boards, serial)
        t0 = time.monotonic()
        status, out = await bridge.interrupt()
        took = time.monotonic() - t0
        assert status == 0 and out == "\nBridge stopped.\n", (status, out)
        assert took < 2.0, took
        await pointer_went_off(boards)
        assert [e for _, _, e in boards.events][-1] == "release 0", boards.events
        assert not serial.held_open()
        assert port_40200_free()


async def browser_drops_with_everything_busy():
    serial = Serial()
    async with Sim("udp", "--default", "ack@0.02") as sim, Boards(1) as boards, \
            Bridge(env=boards.env()) as bridge:
        ws = await busy_session(bridge, sim, boards, serial)
        ws.transport.abort()  # the tab is gone, no closing handshake
        await pointer_went_off(boards)
        await wait_until(lambda: not serial.held_open() and port_40200_free(), 5,
                         "the serial port and the UDP socket to be let go", interval=0.02)
        stats = await sim.stats()
        await asyncio.sleep(0.3)  # the test: no more of the job arrives meanwhile
        assert (await sim.stats())["received"] == stats["received"], "job went on after the browser left"
        # The bridge goes on serving: a new tab opens the same devices again.
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}
        await send(ws, {"type": "open", "backend": "jcz"})
        assert await recv(ws) == {"type": "opened"}
        await bridge.stop()


async def controller_falls_silent_mid_job():
    async with Sim("udp", "--answers", ",".join(["ack"] * 3), "--default", "silent") as sim, \
            Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}
        await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(job(2, 2000)))})
        sent = []
        while True:
            msg = await recv(ws, timeout=30)
            if msg["type"] != "ruida_progress":
                break
            sent.append(msg["sent"])
            # The connection keeps answering while the job waits for the controller.
            if len(sent) == 3:
                await send(ws, {"type": "list_devices"})
        assert len(sent) == 3, sent
        if msg["type"] == "devices":
            msg = await recv(ws, timeout=30)
        assert msg == {"type": "error", "message": "job failed: Ruida controller did not acknowledge"}, msg
        # The log comes through its own pipe: the last warning may still be on
        # its way when the error has arrived.
        for n in (1, 2, 3):
            await bridge.wait_log(f"WARNING vantorel_bridge.ruida: Ruida ACK timeout (attempt {n})")
        # The link stays open: a later command reaches the controller again.
        await sim.command("default ack")
        await send(ws, {"type": "ruida_command", "b64": b64(bytes([0xD8, 0x2A]))})

        async def reached():
            # Three chunks acknowledged, the fourth sent once and waited for, the command.
            return (await sim.stats())["received"] >= 3 + 1 + 1
        await wait_until(reached, 5, "the command to reach the controller", interval=0.05)


async def serial_unplugged_while_data_flows():
    serial = Serial()
    async with Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "serial", "path": port_name(serial.path)})
        assert await recv(ws) == {"type": "opened"}
        from_device = bytes(range(256)) * 64  # 16 KiB
        got, written = bytearray(), 0

        async def browser_writes():
            nonlocal written
            for i in range(200):
                await send(ws, {"type": "data", "b64": b64(b"x" * 64)})
                written += 64
                await asyncio.sleep(0.001)  # a browser that writes steadily, not a wait

        writer = asyncio.ensure_future(browser_writes())
        serial.dev.write(from_device)
        # Data flows both ways: the browser's writes reach the device.
        assert await serial.dev.read(640) == b"x" * 640
        os.close(serial.dev.master)  # unplugged
        closed = None
        while closed is None:
            msg = await recv(ws)
            if msg["type"] == "data":
                got += base64.b64decode(msg["b64"])
            elif msg == {"type": "closed", "reason": "device disconnected"}:
                closed = msg
            else:  # a write that met the unplug fails with the system's text
                assert msg["type"] == "error" and msg["message"], msg
        await writer
        # Everything read before the unplug arrived, in order, then one "closed".
        assert from_device.startswith(bytes(got)) and len(got) > 0, len(got)
        await bridge.wait_log("WARNING vantorel_bridge.serial_backend: serial read failed: ")
        await send(ws, {"type": "data", "b64": b64(b"late")})
        while (msg := await recv(ws)) != {"type": "error", "message": "port not open"}:
            assert msg["type"] == "error", msg  # replies to writes still queued
        assert bridge.log_text().count("serial read failed") == 1


async def main():
    if not WINDOWS:
        await interrupt_with_everything_busy()
        await browser_drops_with_everything_busy()
    await controller_falls_silent_mid_job()
    await serial_unplugged_while_data_flows()


run(main)
