"""Stopping whatever the browsers do. SIGINT (Ctrl+C), SIGTERM and SIGHUP
(the terminal closed) each end the bridge within 2 s, with "Bridge stopped."
and status 0, after closing every device, while a paired tab has stopped
reading as its serial device floods it (a Ruida job streaming and a frame
running besides), an unpaired client sends junk and reads nothing, and a
client told "bad token" never answers the close. And a stop that comes
while a closing tab's cleanup is under way waits for it: the pointer goes off
and the board is closed."""
import asyncio
import json
import signal
import threading
import time

from bridgelib import Bridge, recv, run, send
from busy import BOX, Serial, busy_session, pointer_went_off, port_40200_free
from jczboards import Boards
from rawclient import RawClient
from ruidasim import Sim
from serial_pty import held_back


async def stop_with_stuck_browsers(sig):
    serial = Serial()
    stop_flood = threading.Event()
    async with Sim("udp", "--default", "ack@0.02") as sim, Boards(1) as boards, \
            Bridge(env=boards.env()) as bridge:
        tab = await busy_session(bridge, sim, boards, serial)
        tab.transport.pause_reading()
        flood = threading.Thread(target=serial.dev.talk, args=(stop_flood,))
        flood.start()
        junk = RawClient(rcvbuf=4096)
        junk.upgrade()
        assert await asyncio.to_thread(junk.flood, RawClient.frame(b"junk" * 64)) > 0
        refused = RawClient(rcvbuf=4096)
        refused.upgrade()
        refused.send(json.dumps({"type": "hello", "token": "wrong"}).encode())
        await held_back(lambda: serial.dev.talked)  # the tab's share of the flood has piled up

        t0 = time.monotonic()
        status, out = await bridge.interrupt(sig=sig)
        took = time.monotonic() - t0
        stop_flood.set()
        flood.join()
        assert status == 0 and out == "\nBridge stopped.\n", (sig, status, out)
        assert took < 2.0, (sig, took)
        await pointer_went_off(boards)
        assert [e for _, _, e in boards.events][-1] == "release 0", boards.events
        assert not serial.held_open()
        assert port_40200_free()
        for c in (junk, refused):
            c.close()


async def stop_during_a_cleanup(after):
    """A tab that frames on a slow board (each OUT transfer 100 ms) closes
    while a move is under way, and Ctrl+C comes `after` seconds later, while
    its cleanup waits for that move to end or sends the light-off."""
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "jcz"})
        assert await recv(ws) == {"type": "opened"}
        await send(ws, {"type": "jcz_frame", "bounds": BOX})
        await boards.moves(2)
        await boards.slow_out(100)
        await boards.moves(1, len(boards.commands))
        await ws.close()
        await asyncio.sleep(after)  # the test: the stop comes while the cleanup runs
        t0 = time.monotonic()
        status, out = await bridge.interrupt()
        took = time.monotonic() - t0
        assert status == 0 and out == "\nBridge stopped.\n", (after, status, out)
        await pointer_went_off(boards)
        assert boards.events[-1][2] == "release 0", (after, boards.events)
        assert "INFO vantorel_bridge.jcz: galvo board 9588:9899 closed" in bridge.log_text(), after
        print(f"Ctrl+C {after * 1000:.0f} ms after the tab closed, board slowed to 100 ms a transfer: "
              f"stopped in {took * 1000:.0f} ms")


async def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        await stop_with_stuck_browsers(sig)
    for after in (0.0, 0.03, 0.06):
        await stop_during_a_cleanup(after)


run(main, not_under_wine="every device busy needs the board that umockdev emulates, which cannot reach into Wine")
