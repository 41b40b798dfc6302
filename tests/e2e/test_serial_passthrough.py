"""Serial passthrough through the built bridge, with pseudo-terminals as devices."""
import base64
import fcntl
import itertools
import os
import shutil
import tempfile
import termios

from bridgelib import MISSING_PORT, TEXTS, WINDOWS, Bridge, expect_silence, port_name, recv, run, send, wait_until
from serial_pty import Pty

WARNING = "WARNING vantorel_bridge.serial_backend: serial read failed: "


def b64(data):
    return base64.b64encode(data).decode("ascii")


async def open_port(ws, dev, **fields):
    await send(ws, {"type": "open", "backend": "serial", "path": port_name(dev.path), **fields})
    return await recv(ws)


async def collect(ws, n):
    """The pieces of "data" messages until n bytes have come."""
    pieces = []
    while sum(map(len, pieces)) < n:
        msg = await recv(ws)
        assert list(msg) == ["type", "b64"], msg
        assert msg["type"] == "data", msg
        pieces.append(base64.b64decode(msg["b64"], validate=True))
    return pieces


async def error_of(ws, request):
    await send(ws, request)
    msg = await recv(ws)
    assert msg["type"] == "error", msg
    return msg["message"]


async def bytes_both_ways(bridge):
    ws = await bridge.paired()
    dev = Pty()
    assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "serial not open"
    assert await open_port(ws, dev) == {"type": "opened"}

    ten = bytes([0, 10, 13, 17, 19, 0x7F, 0x80, 0xFE, 0xFF, 3])
    dev.write(ten)
    assert b"".join(await collect(ws, len(ten))) == ten

    # 300 bytes at once: no piece over 256, nothing lost, nothing repeated.
    burst = bytes((i * 7) % 256 for i in range(300))
    dev.write(burst)
    pieces = await collect(ws, len(burst))
    assert all(0 < len(p) <= 256 for p in pieces), [len(p) for p in pieces]
    assert b"".join(pieces) == burst

    # Listing the devices leaves the open port working.
    await send(ws, {"type": "list_devices"})
    devices = await recv(ws)
    assert list(devices) == ["type", "serial", "usb"], devices
    dev.write(b"hi")
    assert b"".join(await collect(ws, 2)) == b"hi"

    every = bytes(range(256))
    await send(ws, {"type": "data", "b64": b64(every)})
    assert await dev.read(256) == every

    # Nothing to write: no reply, nothing reaches the device.
    await send(ws, {"type": "data", "b64": ""})
    await send(ws, {"type": "data"})
    await expect_silence(ws)
    assert await dev.read(1, timeout=0.2) == b""

    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
    dev.write(b"late")
    await expect_silence(ws)
    assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "serial not open"
    await ws.close()


async def baud_readings(bridge):
    ws = await bridge.paired()
    devices = []  # kept open: a closed master would be an unplugged device
    for baud, speed in [(None, termios.B115200), ("9600", termios.B9600), (57600.5, termios.B57600)]:
        dev = Pty()
        devices.append(dev)
        fields = {} if baud is None else {"baud": baud}
        assert await open_port(ws, dev, **fields) == {"type": "opened"}, baud
        assert dev.output_speed() == speed, baud
    # Rates outside the classic table open too; what cannot be a rate fails
    # before the device is opened. (A fraction is cut to its integer above;
    # a number beyond 64 bits reads as an integer too.) The failed session
    # stays in its slot.
    bad_rate = {"type": "error", "message": TEXTS["bad rate"]}
    for baud, reply in [(250000, {"type": "opened"}), (31250, {"type": "opened"}),
                        (0, bad_rate), (-9600, bad_rate), (2**32 + 9600, bad_rate),
                        (2**64, bad_rate), (-2**64, bad_rate), (1e19, bad_rate)]:
        dev = Pty()
        devices.append(dev)
        assert await open_port(ws, dev, baud=baud) == reply, baud
        if reply == bad_rate:
            assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "port not open", baud
    await ws.close()


async def bad_fields_make_nothing(bridge):
    """A failing "baud", or a "path" with a NUL byte (which the system would
    take as the path's end), makes nothing; an open port stays in use."""
    ws = await bridge.paired()
    other = Pty()
    nul_path = {"type": "open", "backend": "serial", "path": other.path + "\0/../../etc/passwd"}
    for bad in [None, [9600], "fast", "9600.5"]:
        reply = await open_port(ws, other, baud=bad)
        assert reply["type"] == "error", reply
    assert await error_of(ws, nul_path) == "NUL byte in path"
    # A path that is not a string is its printed form; one too long for any
    # system fails before it is made ("[0, 0, ...": 90 kB).
    overlong = {"type": "open", "backend": "serial", "path": [0] * 30000}
    assert await error_of(ws, overlong) == "File name too long"
    assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "serial not open"

    dev = Pty()
    assert await open_port(ws, dev) == {"type": "opened"}
    reply = await open_port(ws, other, baud=None)
    assert reply["type"] == "error", reply
    assert await error_of(ws, nul_path) == "NUL byte in path"
    await send(ws, {"type": "data", "b64": b64(b"still here")})
    assert await dev.read(10) == b"still here"
    await ws.close()


async def reopen_replaces_the_port(bridge):
    ws = await bridge.paired()
    first, second = Pty(), Pty()
    assert await open_port(ws, first) == {"type": "opened"}
    assert await open_port(ws, second) == {"type": "opened"}
    first.write(b"old")
    second.write(b"new")
    assert b"".join(await collect(ws, 3)) == b"new"
    await expect_silence(ws)
    await ws.close()


async def failed_open(bridge):
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "serial", "path": MISSING_PORT})
    assert await recv(ws) == {"type": "error", "message": TEXTS["no such port"]}
    assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "port not open"
    await ws.close()


async def unplugged(bridge):
    # Under Wine a pty closed just after its session ended may log a read
    # failure of its own; only this case's warnings count.
    earlier = bridge.log_text().count(WARNING)
    ws = await bridge.paired()
    dev = Pty()
    assert await open_port(ws, dev) == {"type": "opened"}
    dev.write(b"ok\n")
    assert b"".join(await collect(ws, 3)) == b"ok\n"
    dev.unplug()
    assert await recv(ws) == {"type": "closed", "reason": "device disconnected"}
    await bridge.wait_log(WARNING)
    assert await error_of(ws, {"type": "data", "b64": b64(b"x")}) == "port not open"
    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
    await expect_silence(ws)
    assert bridge.log_text().count(WARNING) == earlier + 1, bridge.log_text()
    await ws.close()


async def open_ruida(ws, dev):
    await send(ws, {"type": "open", "backend": "ruida", "port": port_name(dev.path)})
    return await recv(ws)


async def close(ws):
    await send(ws, {"type": "close"})
    assert await recv(ws) == {"type": "closed", "reason": "closed by request"}


async def refused(bridge, ws, request, what):
    """Sends an "open" that the port's holder makes fail; returns the hint line
    of the console's record of it, which names the port (`what`: "serial port"
    or "Ruida controller on serial port") and comes through its own pipe."""
    start = len(bridge.log_text())
    await send(ws, request)
    assert await recv(ws) == {"type": "error", "message": TEXTS["port in use"]}, request
    name = request.get("path", request.get("port"))
    head = f"  request 'open' backend '{request['backend']}' for {what} {name!r}\n  {TEXTS['port in use']}\n"

    def hints():
        log = bridge.log_text()[start:] + "\n"
        if head not in log:
            return []
        record = itertools.takewhile(lambda line: line.startswith("  "), log[log.index(head):].splitlines())
        return [line for line in record if line.startswith("  hint: ")]
    await wait_until(hints, 5, f"the record of {request}")
    assert len(hints()) == 1, bridge.log_text()[start:]
    return hints()[0]


async def refused_serial(bridge, ws, name):
    return await refused(bridge, ws, {"type": "open", "backend": "serial", "path": name}, "serial port")


async def refused_ruida(bridge, ws, name):
    return await refused(bridge, ws, {"type": "open", "backend": "ruida", "port": name},
                         "Ruida controller on serial port")


HELD_HERE = "  hint: another connection of this bridge holds it"


async def one_owner_per_port(bridge):
    """A port has one owner: while one connection holds it, through the
    passthrough or the Ruida serial link, another's open fails at once with
    the system's text for a port in use, under any name of the same device,
    and the holder keeps every byte of the device. Once the holder lets go,
    by a close or the end of its connection, the port opens again."""
    busy = {"type": "error", "message": TEXTS["port in use"]}
    first, second = await bridge.paired(), await bridge.paired()
    dev = Pty()
    name = port_name(dev.path)
    if WINDOWS:
        others = [name.lower(), "\\\\.\\" + name]
    else:
        others = [os.path.join(tempfile.mkdtemp(), "port")]
        os.symlink(dev.path, others[0])
    assert await open_port(first, dev) == {"type": "opened"}
    for other in [name, *others]:
        assert (await refused_serial(bridge, second, other)).startswith(HELD_HERE), other
    assert (await refused_ruida(bridge, second, name)).startswith(HELD_HERE)
    dev.write(b"all mine")
    assert b"".join(await collect(first, 8)) == b"all mine"
    await send(first, {"type": "data", "b64": b64(b"still mine")})
    assert await dev.read(10) == b"still mine"
    await expect_silence(second)
    await close(first)

    assert await open_ruida(second, dev) == {"type": "opened"}
    assert await open_port(first, dev) == busy
    await close(second)
    assert await open_port(first, dev) == {"type": "opened"}
    # The end of the connection lets go too.
    await first.close()
    third = await bridge.paired()
    assert await wait_open(third, dev) == {"type": "opened"}
    await close(third)
    await third.close()
    await second.close()
    if not WINDOWS:
        shutil.rmtree(os.path.dirname(others[0]))


async def open_named(ws, name):
    await send(ws, {"type": "open", "backend": "serial", "path": name})
    return await recv(ws)


async def wait_open(ws, dev, timeout=5):
    """Opens the port once the connection that held it has ended, which the
    bridge learns a moment after the client has closed."""
    reply = {}

    async def opened():
        reply.update(await open_port(ws, dev))
        return reply.get("type") == "opened"
    await wait_until(opened, timeout, "the port to be given back")
    return reply


async def holder_keeps_its_line(bridge):
    """Another program holds the port with the flock alone, its line cooked
    and echoing: the bridge's refused open leaves every setting as it was,
    and its record says who may hold the port."""
    ws = await bridge.paired()
    dev = Pty()
    fd = os.open(dev.path, os.O_RDWR | os.O_NOCTTY)
    attrs = termios.tcgetattr(fd)
    attrs[3] |= termios.ICANON | termios.ECHO
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    before = termios.tcgetattr(fd)
    elsewhere = "  hint: another program, or another tab of the web app, holds it"
    assert (await refused_serial(bridge, ws, dev.path)).startswith(elsewhere)
    assert termios.tcgetattr(fd) == before
    assert (await refused_ruida(bridge, ws, dev.path)).startswith(elsewhere)
    assert termios.tcgetattr(fd) == before
    os.close(fd)
    assert await open_port(ws, dev) == {"type": "opened"}
    await close(ws)
    await ws.close()


async def main():
    async with Bridge() as bridge:
        await bytes_both_ways(bridge)
        await bad_fields_make_nothing(bridge)
        await baud_readings(bridge)
        await reopen_replaces_the_port(bridge)
        await failed_open(bridge)
        await unplugged(bridge)
        await one_owner_per_port(bridge)
        # The flock is a POSIX lock, which Wine's programs do not take.
        if not WINDOWS:
            await holder_keeps_its_line(bridge)
        await bridge.stop()


run(main)
