"""Stopping whatever the browsers do. SIGINT (Ctrl+C), SIGTERM and SIGHUP
(the terminal closed) each end the bridge within 2 s, with "Bridge stopped."
and status 0, after closing every device, while a paired tab has stopped
reading as its serial device floods it (a Ruida job streaming and a frame
running besides), an unpaired client sends junk and reads nothing, and a
client told "bad token" never answers the close."""
import asyncio
import json
import signal
import threading
import time

from bridgelib import Bridge, run
from busy import Serial, busy_session, pointer_went_off, port_40200_free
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


async def main():
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        await stop_with_stuck_browsers(sig)


run(main, not_under_wine="every device busy needs the board that umockdev emulates, which cannot reach into Wine")
