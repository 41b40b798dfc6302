"""One connection with every backend busy: a serial port passing data both
ways, a Ruida job streaming to the simulator and a frame running on an
emulated galvo board; and the checks that all of it was closed.

    serial = Serial()
    async with Sim("udp", "--default", "ack@0.02") as sim, Boards(1) as boards, \\
            Bridge(env=boards.env()) as bridge:
        ws = await busy_session(bridge, sim, boards, serial)
        ...
        await pointer_went_off(boards)
"""
import base64
import os
import socket
import tempfile

from bridgelib import recv, send
from jczboards import GOTO_XY, LIGHT_OFF, LIGHT_ON
from ruidasim import job, swizzle
from serial_pty import Pty

BOX = {"minX": -10, "maxX": 10, "minY": -5, "maxY": 5}


def b64(data):
    return base64.b64encode(data).decode()


class Serial:
    """A pty reached through a path outside /dev: umockdev's preload library,
    which the emulated board needs, leaves such paths alone."""

    def __init__(self):
        self.dev = Pty()
        self._dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self._dir.name, "ttyVB0")
        os.symlink(self.dev.path, self.path)

    def held_open(self):
        """True while someone (the bridge) holds the device open."""
        try:
            os.write(self.dev.master, b"")
            return os.read(self.dev.master, 1) is not None
        except BlockingIOError:
            return True
        except OSError:
            return False


async def busy_session(bridge, sim, boards, serial):
    """One connection with all three backends working."""
    ws = await bridge.paired()
    for request in ({"type": "open", "backend": "serial", "path": serial.path, "baud": 115200},
                    {"type": "open", "backend": "ruida", "host": "127.0.0.1"},
                    {"type": "open", "backend": "jcz"}):
        await send(ws, request)
        assert await recv(ws) == {"type": "opened"}, request
    await send(ws, {"type": "jcz_frame", "bounds": BOX})
    await boards.moves(4)
    await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(job(1, 4000)))})
    await sim.wait_for(lambda events: len(events) >= 2, "two chunks of the job")
    await send(ws, {"type": "data", "b64": b64(b"G0 X10\n")})
    assert await serial.dev.read(7) == b"G0 X10\n"
    serial.dev.write(b"ok\n")
    return ws


async def pointer_went_off(boards):
    await boards.until(lambda: LIGHT_OFF in boards.sent(), "the pointer switched off")
    after = boards.sent()[boards.sent().index(LIGHT_OFF) + 1:]
    assert not any(c[0] == GOTO_XY or c == LIGHT_ON for c in after), after


def port_40200_free():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", 40200))
        return True
    except OSError:
        return False
    finally:
        s.close()
