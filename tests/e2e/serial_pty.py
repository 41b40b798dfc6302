"""A pseudo-terminal standing in for a serial device.

The bridge opens the slave by its path; the test plays the device on the
master side. The slave is made raw before the bridge opens it, so bytes
written early arrive unchanged too.

    dev = Pty()
    dev.write(b"ok\\n")
    got = await dev.read(3)
    dev.unplug()
"""
import asyncio
import os
import select
import termios
import tty

from bridgelib import wait_until


class Pty:
    def __init__(self):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.talked = 0  # bytes that talk() wrote

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                os.set_blocking(self.master, True)
                view = view[os.write(self.master, view):]
                os.set_blocking(self.master, False)

    def talk(self, stop, data=bytes(range(256)) * 16):
        """Writes `data` over and over, a device that never stops talking,
        until `stop` (a threading.Event) is set or nobody holds the port. For
        a thread of its own."""
        while not stop.is_set():
            try:
                self.talked += os.write(self.master, data)
            except BlockingIOError:
                select.select([], [self.master], [], 0.05)
            except OSError:
                return

    async def read(self, n, timeout=5.0):
        """Up to n bytes the bridge wrote; fewer once `timeout` has passed
        (or at once when the bridge does not hold the port open)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        buf = bytearray()
        while len(buf) < n:
            try:
                buf += os.read(self.master, n - len(buf))
                continue
            except BlockingIOError:
                pass
            except OSError:  # EIO: nobody holds the slave open
                break
            ready = loop.create_future()
            loop.add_reader(self.master, lambda: ready.done() or ready.set_result(None))
            try:
                await asyncio.wait_for(ready, max(0.0, deadline - loop.time()))
            except asyncio.TimeoutError:
                break
            finally:
                loop.remove_reader(self.master)
        return bytes(buf)

    def output_speed(self):
        """The slave's output speed as a termios B* constant."""
        return termios.tcgetattr(self.master)[5]

    def unplug(self):
        os.close(self.master)
        self.master = None

    def __del__(self):
        if self.master is not None:
            os.close(self.master)


async def held_back(count, settle=0.5, timeout=20):
    """Waits until a device's writes have stopped going anywhere: `count()`,
    the bytes it wrote so far, has not grown for `settle` seconds; returns
    that count."""
    last = [-1]

    def stalled():
        stopped = count() == last[0]
        last[0] = count()
        return stopped
    await wait_until(stalled, timeout, "the device to be held back", interval=settle)
    return last[0]
