"""The console: a log that never holds up the devices, failure records a
user can act on, and a line for each thing that works.

A console that does not read (standard error on a pipe nobody reads, as a
paused terminal or a selection in a Windows console would be) must not slow
a Ruida job or the serial passthrough; the records that did not fit are
counted in the next line written. Prints the job's rate and the serial round
trip with the console read and with it blocked. A console that goes away
(a `tee` ended by Ctrl+C before the bridge, a `less` quit) is no reason to
stop: the bridge serves on, and a stop still switches everything off.
"""
import asyncio
import os
import re
import signal
import socket
import tempfile

from bridgelib import MISSING_PORT, SOURCE, TEXTS, WINDOWS, Bridge, port_name, recv, run, send, wait_until
from busy import BOX, pointer_went_off, port_40200_free
from console import DROPPED, b64, fail_requests, pipe_held, pipe_reader, serial_round_trip, stream_job
from jczboards import Boards
from ruidasim import Sim, collect_job, job, swizzle
from serial_pty import Pty

DIALOUT = "add your user to the dialout group and log in again"
UDP_HELD = "another program holds UDP port 40200 (RDWorks, LightBurn, a second bridge)"
if WINDOWS:
    NO_PORT = ("is the device plugged in? pick its port from the web app's list, or find its COM number in "
               "Device Manager \u2192 Ports (COM & LPT)")
else:
    NO_PORT = "is the device plugged in? pick its port from the web app's list of serial ports"
BAD_RATE = "ask for a bit rate the port takes, such as 115200 (the rate when none is given)"


def records(log):
    """The records of a log: each a list of its lines, the first "LEVEL name: message"."""
    out = []
    for line in log.splitlines():
        if line.startswith("  ") and out:
            out[-1].append(line)
        else:
            out.append([line])
    return out


def assert_readable(log):
    """Nothing in the log is for the developer's eyes only: no exception
    types, no absolute paths of the build, no mangled or qualified names."""
    for bad in ("wrapexcept", "boost::", "vb::", "std::", "_ZN", "/usr/include", os.path.abspath(SOURCE), " in function "):
        assert bad not in log, (bad, log)
    for record in records(log):
        for line in record[1:]:
            if line.startswith("  at "):
                assert re.fullmatch(r"  at [a-z_]+/[a-z_0-9]+\.cpp:\d+", line), line


def failure_record(bridge, context):
    """The lines under the "dispatch failed" record whose first detail is
    `context`, without where it was raised."""
    for record in records(bridge.log_text()):
        if record[0] == "ERROR vantorel_bridge.server: dispatch failed" and record[1] == "  " + context:
            return [line for line in record[2:] if not line.startswith("  at ")]
    return None


async def devices_at_work(bridge, dev, seconds):
    """For `seconds`: jobs stream to the controller one after another while
    the serial device talks, and failed requests and new pairings are
    answered. Gives the jobs' rate in bytes per second and the serial round
    trips."""
    ruida = await bridge.paired()
    await send(ruida, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
    assert await recv(ruida) == {"type": "opened"}
    serial = await bridge.paired()
    await send(serial, {"type": "open", "backend": "serial", "path": port_name(dev.path)})
    assert await recv(serial) == {"type": "opened"}
    raw = job(19, 5000)
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    trips = []

    async def jobs():
        took = sent = 0
        while loop.time() < end:
            took += await stream_job(ruida, raw)
            sent += len(raw)
        return sent / took

    async def talk():
        while loop.time() < end:
            trips.append(await serial_round_trip(serial, dev))

    async def others():
        while loop.time() < end:
            other = await bridge.paired()
            await fail_requests(other, 50)
            await other.close()

    rate, *_ = await asyncio.gather(jobs(), talk(), others())
    for ws in (ruida, serial):
        await ws.close()
    return rate, trips


def figures(what, rate, trips):
    trips = sorted(trips)
    print(f"{what}: Ruida job {rate / 1000:.0f} kB/s; serial round trip of 16 bytes, {len(trips)} trips: "
          f"median {trips[len(trips) // 2] * 1000:.2f} ms, max {trips[-1] * 1000:.2f} ms")


async def console_that_does_not_read():
    dev = Pty()
    async with Sim("udp"):
        async with Bridge() as bridge:
            figures("console read", *await devices_at_work(bridge, dev, 3))
        log_out, log_in = os.pipe()
        async with Bridge(stderr=log_in) as bridge:
            os.close(log_in)
            # The console stops reading: its pipe fills, then the log's queue.
            flood = await bridge.paired()
            failed, held = 0, -1
            while pipe_held(log_out) != held:  # it takes no more
                held = pipe_held(log_out)
                await fail_requests(flood, 500)
                failed += 500
            await fail_requests(flood, 3000)
            failed += 3000
            figures("console blocked for 10 s", *await devices_at_work(bridge, dev, 10))
            assert pipe_held(log_out) == held, "the console was read meanwhile"

            # The console reads again: the records written since the stop say how
            # many were lost, and what comes next is written.
            reader, _ = await pipe_reader(log_out)
            bridge.read_log(reader)
            await send(flood, {"type": "ruida_command", "b64": ""})
            assert await recv(flood) == {"type": "error", "message": "ruida not open"}
            def dropped():
                return sum(int(n) for n in DROPPED.findall(bridge.log_text()))

            def shown():
                return bridge.log_text().count("  request 'ruida_command'\n")

            await wait_until(lambda: shown() + dropped() >= failed + 1, 10,
                             lambda: f"every failure shown or counted: {shown()} shown, {dropped()} dropped, {failed + 1} made")
            print(f"records dropped while the console was blocked: {dropped()} "
                  f"({shown()} of {failed + 1} failure records of the flood shown)")
            assert 0 < dropped() and shown() < failed
            await bridge.stop()
            assert_readable(bridge.log_text())


async def console_killed_at_ctrl_c():
    """`vantorel-bridge 2>&1 | tee bridge.log` while framing, then Ctrl+C,
    which the terminal gives tee as well: tee ends first, and each line of
    the bridge's stop goes into a pipe that nobody reads any more. The stop
    switches the pointer off all the same."""
    console_out, console_in = os.pipe()
    async with Boards(1) as boards:
        tee = await asyncio.create_subprocess_exec("tee", os.devnull, stdin=console_out,
                                                   stdout=asyncio.subprocess.PIPE)
        os.close(console_out)
        async with Bridge(env=boards.env(), stdout=console_in, stderr=console_in) as bridge:
            os.close(console_in)
            await bridge.read_banner(tee.stdout)
            bridge.read_log(tee.stdout)
            ws = await bridge.paired()
            await send(ws, {"type": "open", "backend": "jcz"})
            assert await recv(ws) == {"type": "opened"}
            await send(ws, {"type": "jcz_frame", "bounds": BOX})
            await boards.moves(3)
            tee.send_signal(signal.SIGINT)
            assert await tee.wait() == -signal.SIGINT
            status, _ = await bridge.interrupt()
            assert status == 0, status
            await pointer_went_off(boards)
            assert boards.events[-1][2] == "release 0", boards.events


async def console_closed_mid_job():
    """The reader of standard error goes away (`| head` has its lines, `less`
    is quit) while a job streams whose every chunk is refused once with a
    checksum error, a warning record each: the job goes on to its end, the
    bridge serves on, a closing tab's cleanup lets the link go, and Ctrl+C
    ends the bridge as ever."""
    raw = job(5, 6500)
    log_out, log_in = os.pipe()
    async with Sim("udp", "--answers", ",".join(["checksum", "ack@0.01"] * 400)) as sim, \
            Bridge(stderr=log_in) as bridge:
        os.close(log_in)
        reader, console = await pipe_reader(log_out)
        bridge.read_log(reader)
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}
        await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(raw))})
        await bridge.wait_log("WARNING vantorel_bridge.ruida: Ruida checksum error \u2014 resending")
        console.close()
        received = len(sim.events)
        _, final = await collect_job(ws, len(raw))
        assert final == {"type": "ruida_job_done"}, final
        await sim.caught_up()
        assert len(sim.events) > received + 50, (received, len(sim.events))
        other = await bridge.paired()
        await fail_requests(other, 3)
        await ws.close()
        await wait_until(port_40200_free, 5, "the closed tab's cleanup to let the Ruida link go", interval=0.02)
        await bridge.stop()


async def failure_records():
    """Each failure a user can meet, by what the console says of it."""
    dev = Pty()
    async with Bridge() as bridge:
        ws = await bridge.paired()
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 40200))
        try:
            path = port_name(dev.path)
            cases = [
                # (request, context line, the failure's text and hint as shown)
                ({"type": "open", "backend": "serial", "path": path, "baud": 0},
                 f"request 'open' backend 'serial' for serial port '{path}' at 0 baud",
                 [TEXTS["bad rate"], "hint: " + BAD_RATE]),
                # A value left out is said to be missing, not shown as None.
                ({"type": "open", "backend": "serial"}, "request 'open' backend 'serial' for serial port (none given)",
                 ["Invalid name" if WINDOWS else TEXTS["no such port"], "hint: " + NO_PORT]),
                ({"type": "open", "backend": "serial", "path": MISSING_PORT},
                 f"request 'open' backend 'serial' for serial port '{MISSING_PORT}'",
                 [TEXTS["no such port"], "hint: " + NO_PORT]),
                ({"type": "open", "backend": "ruida", "host": "127.0.0.1"},
                 "request 'open' backend 'ruida' for Ruida controller at '127.0.0.1'",
                 [TEXTS["in use"], "hint: " + UDP_HELD]),
                # The port whose open failed stays in the slot (and names the device).
                ({"type": "data", "b64": "AA=="}, f"request 'data' for serial port '{MISSING_PORT}'",
                 ["port not open"]),
            ]
            for request, context, shown in cases:
                await send(ws, request)
                assert (await recv(ws))["type"] == "error"
                await wait_until(lambda: failure_record(bridge, context), 5, f"the record of {context}")
                assert failure_record(bridge, context) == ["  " + line for line in shown], bridge.log_text()
        finally:
            holder.close()

        # A device that goes away mid-session: the warning names the port.
        await send(ws, {"type": "open", "backend": "serial", "path": path})
        assert await recv(ws) == {"type": "opened"}
        dev.unplug()
        assert await recv(ws) == {"type": "closed", "reason": "device disconnected"}
        await bridge.wait_log(f"WARNING vantorel_bridge.serial_backend: serial read failed: '{path}': ")
        await bridge.stop()
        assert_readable(bridge.log_text())


async def permission_denied():
    """A port the system will not open for this user. The bridge runs in a
    user namespace of its own, where it is nobody and owns nothing: a device
    node with no permissions then fails as /dev/ttyUSB0 fails for a user
    outside the dialout group."""
    with tempfile.NamedTemporaryFile() as node:
        os.chmod(node.name, 0)
        async with Bridge(prefix=["unshare", "-U"]) as bridge:
            ws = await bridge.paired()
            for request, context in [
                    ({"type": "open", "backend": "serial", "path": node.name},
                     f"request 'open' backend 'serial' for serial port '{node.name}'"),
                    ({"type": "open", "backend": "ruida", "port": node.name},
                     f"request 'open' backend 'ruida' for Ruida controller on serial port '{node.name}'")]:
                await send(ws, request)
                assert await recv(ws) == {"type": "error", "message": "Permission denied"}
                await wait_until(lambda: failure_record(bridge, context), 5, f"the record of {context}")
                assert failure_record(bridge, context) == ["  Permission denied", "  hint: " + DIALOUT]
            await bridge.stop()
            assert_readable(bridge.log_text())


async def what_works():
    """A line for each pairing, refusal, device opened and closed, job."""
    dev = Pty()
    async with Sim("udp") as sim, Bridge() as bridge:
        ws = await bridge.paired(origin="https://app.example")
        await bridge.wait_log('INFO vantorel_bridge.server: paired with origin "https://app.example"')
        stranger = await bridge.connect(origin="https://other.example")
        await send(stranger, {"type": "hello", "token": "000000" if bridge.token != "000000" else "111111"})
        assert await recv(stranger) == {"type": "error", "message": "bad token"}
        await bridge.wait_log('INFO vantorel_bridge.server: pairing refused for origin "https://other.example": '
                              "wrong token")

        path = port_name(dev.path)
        await send(ws, {"type": "open", "backend": "serial", "path": path, "baud": 9600})
        assert await recv(ws) == {"type": "opened"}
        await bridge.wait_log(f"INFO vantorel_bridge.serial_backend: serial port '{path}' opened at 9600 baud")
        await send(ws, {"type": "open", "backend": "ruida", "host": "127.0.0.1"})
        assert await recv(ws) == {"type": "opened"}
        await bridge.wait_log("INFO vantorel_bridge.ruida: Ruida controller at '127.0.0.1' opened over UDP")
        raw = job(3, 200)
        await stream_job(ws, raw)
        await bridge.wait_log(f"INFO vantorel_bridge.ruida: Ruida job started: {len(raw)} bytes\n"
                              f"INFO vantorel_bridge.ruida: Ruida job done: {len(raw)} bytes sent")
        # A job the controller never acknowledges, stopped by closing.
        await sim.command("default silent")
        await send(ws, {"type": "ruida_send_job", "b64": b64(swizzle(raw))})
        await bridge.wait_log(f"INFO vantorel_bridge.ruida: Ruida job started: {len(raw)} bytes")
        await send(ws, {"type": "close"})
        while (msg := await recv(ws, 10)) != {"type": "closed", "reason": "closed by request"}:
            assert msg in ({"type": "closed", "reason": "job aborted"},) or msg["type"] == "ruida_progress", msg
        await bridge.wait_log(f"INFO vantorel_bridge.ruida: Ruida job aborted: 0 of {len(raw)} bytes sent")
        await bridge.wait_log(f"INFO vantorel_bridge.serial_backend: serial port '{path}' closed")
        await bridge.wait_log("INFO vantorel_bridge.ruida: Ruida controller at '127.0.0.1' closed")
        await bridge.stop()
        log = bridge.log_text()
        assert bridge.token not in log
        assert_readable(log)
        # One line each: opened and closed once.
        assert log.count(f"serial port '{path}' opened") == 1 and log.count(f"serial port '{path}' closed") == 1


async def main():
    await console_that_does_not_read()
    if not WINDOWS:
        await console_killed_at_ctrl_c()
    await console_closed_mid_job()
    await failure_records()
    if not WINDOWS:
        await permission_denied()
    await what_works()


run(main)
