"""A paired browser that goes silent, or that closes, whatever its request
waits on: the connection's life is bounded in every state. Silent for a
minute (no answer to the bridge's ping), it is dropped with its full
cleanup, its device released, while its reply waits behind device data it
no longer reads, while its request writes to a serial device that does not
drain, and after its request waited for a Ruida controller that does not
answer. When the close handshake starts, from either side, its devices go
at once, even under a request that cannot end; a browser that never closes
TCP has the socket closed 5 s later. The cases share one bridge and run side
by side, so that they wait out the minute together."""
import asyncio
import base64
import fcntl
import json
import os
import struct
import termios
import threading
import time

from bridgelib import Bridge, run, wait_until
from ruidasim import Sim
from rawclient import CLOSE, TEXT, RawClient
from serial_pty import Pty, held_back

RUIDA_LOCAL_PORT = 40200


def holds_path(pid, path):
    """Whether the bridge has `path` open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


def holds_udp_port(pid, port):
    with open(f"/proc/{pid}/net/udp") as f:
        return any(line.split()[1].endswith(f":{port:04X}") for line in list(f)[1:])


def holds_connection(pid, client):
    """Whether the bridge still has a descriptor for `client`'s connection
    (a socket closed by the bridge has none, whatever TCP still does)."""
    port = client.sock.getsockname()[1]
    inodes = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in list(f)[1:]:
            fields = line.split()
            if fields[2].endswith(f":{port:04X}") and fields[9] != "0":
                inodes.add(f"socket:[{fields[9]}]")
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            pass
    return False


def paired_client(token, rcvbuf=None):
    c = RawClient(rcvbuf=rcvbuf)
    c.upgrade(first=RawClient.frame(json.dumps({"type": "hello", "token": token}).encode()))
    assert c.recv_frame()[0] == TEXT
    return c


def request(c, obj):
    c.send(json.dumps(obj).encode())


def opened(c, obj):
    request(c, obj)
    assert c.recv_frame() == (TEXT, b'{"type": "opened"}'), obj


def waiting_on_device(dev):
    """Bytes the bridge has written to `dev` that its side has not read."""
    return struct.unpack("i", fcntl.ioctl(dev.master, termios.FIONREAD, b"\0" * 4))[0]


async def stuck_write(c, dev):
    """Opens `dev` and sends it more than a pseudo-terminal holds, which
    nobody reads on the device's side: the request's write cannot end."""
    opened(c, {"type": "open", "backend": "serial", "path": dev.path})
    request(c, {"type": "data", "b64": base64.b64encode(b"G1 X1\n" * (1 << 18)).decode()})
    assert await held_back(lambda: waiting_on_device(dev)) > 0


async def dropped_within_a_minute(bridge, what, released):
    """Waits for the silent browser's device to be released, from now on."""
    silent_since = time.monotonic()
    await wait_until(released, 90, f"{what}: the device released", interval=0.2)
    took = time.monotonic() - silent_since
    assert 25 <= took <= 65, (what, took)
    return took


async def reply_behind_device_data(bridge):
    dev, stop = Pty(), threading.Event()
    c = paired_client(bridge.token, rcvbuf=4096)
    opened(c, {"type": "open", "backend": "serial", "path": dev.path})
    threading.Thread(target=dev.talk, args=(stop,), daemon=True).start()
    await held_back(lambda: dev.talked)
    request(c, {"type": "list_devices"})  # its reply waits behind the device's data
    pid = bridge.proc.pid
    took = await dropped_within_a_minute(bridge, "reply behind device data", lambda: not holds_path(pid, dev.path))
    await wait_until(lambda: not holds_connection(pid, c), 5, "the connection closed")
    stop.set()
    return f"reply behind device data {took:.0f} s"


async def write_that_does_not_drain(bridge):
    dev = Pty()
    c = paired_client(bridge.token)
    await stuck_write(c, dev)
    pid = bridge.proc.pid
    took = await dropped_within_a_minute(bridge, "undrained write", lambda: not holds_path(pid, dev.path))
    await wait_until(lambda: not holds_connection(pid, c), 5, "the connection closed")
    return f"undrained write {took:.0f} s"


async def ruida_that_does_not_answer(bridge):
    c = paired_client(bridge.token)
    opened(c, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
    request(c, {"type": "ruida_status"})  # asks, waits, asks again: no answer comes
    pid = bridge.proc.pid
    took = await dropped_within_a_minute(bridge, "unanswered Ruida question",
                                         lambda: not holds_udp_port(pid, RUIDA_LOCAL_PORT))
    await wait_until(lambda: not holds_connection(pid, c), 5, "the connection closed")
    return f"unanswered Ruida question {took:.0f} s"


async def browser_closes_during_stuck_write(bridge):
    """The browser's close frame while its write cannot end; it answers
    nothing after that and never closes TCP."""
    dev = Pty()
    c = paired_client(bridge.token)
    await stuck_write(c, dev)
    pid = bridge.proc.pid
    assert holds_path(pid, dev.path)
    t0 = time.monotonic()
    c.send(struct.pack("!H", 1000), CLOSE)
    await wait_until(lambda: not holds_path(pid, dev.path), 1.5, "the device released at the close frame")
    assert c.recv_frame() == (CLOSE, struct.pack("!H", 1000))
    await wait_until(lambda: not holds_connection(pid, c), 8, "the connection closed")
    took = time.monotonic() - t0
    assert 4.5 <= took <= 6.5, took
    return f"browser's close: socket closed after {took:.1f} s"


async def bridge_closes_and_browser_keeps_tcp(bridge):
    """The bridge ends the connection (a message that is not an object); the
    browser answers the close frame and never closes TCP."""
    dev = Pty()
    c = paired_client(bridge.token)
    opened(c, {"type": "open", "backend": "serial", "path": dev.path})
    t0 = time.monotonic()
    c.send(b"[]")
    assert c.recv_frame() == (CLOSE, struct.pack("!H", 1008))
    pid = bridge.proc.pid
    assert not holds_path(pid, dev.path), "the device outlived the close frame"
    c.send(struct.pack("!H", 1008), CLOSE)
    await wait_until(lambda: not holds_connection(pid, c), 8, "the connection closed")
    took = time.monotonic() - t0
    assert 4.5 <= took <= 6.5, took
    return f"bridge's close: socket closed after {took:.1f} s"


async def main():
    async with Sim("udp", "--default", "silent"), Bridge() as bridge:
        idle = await bridge.paired()  # answers every ping: it stays
        results = await asyncio.gather(
            reply_behind_device_data(bridge), write_that_does_not_drain(bridge), ruida_that_does_not_answer(bridge),
            browser_closes_during_stuck_write(bridge), bridge_closes_and_browser_keeps_tcp(bridge))
        print("\n".join(results))
        await idle.send(json.dumps({"type": "close"}))
        assert json.loads(await asyncio.wait_for(idle.recv(), 5)) == {"type": "closed", "reason": "closed by request"}
        await bridge.stop()


run(main, not_under_wine="the bridge's descriptors and sockets are read from /proc, which Wine's do not show")
