"""Start-up and shutdown of the built binary."""
import asyncio
import os
import socket

import websockets

import wine
from bridgelib import TEXTS, WINDOWS, Bridge, command, lines, recv, run, send

PIPE = asyncio.subprocess.PIPE
# After a failed start, in a console window made for the bridge alone.
PROMPT = "Press Enter to close this window."


# The port taken: what failed, the system's text, and what to try.
IN_USE_REPORT = (f"ERROR vantorel_bridge.server: cannot serve on ws://127.0.0.1:8722\n  {TEXTS['in use']}\n"
                 "  hint: is another Vantorel Bridge already running? open http://127.0.0.1:8722/\n")


def hold_port():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 8722))
    holder.listen()
    return holder


# Standard input no console (a pipe's end, /dev/null), as in CI and under a
# service: a bridge that cannot start ends at once, whatever the platform.
async def failed_bind():
    holder = hold_port()
    proc = await asyncio.create_subprocess_exec(*command(), stdin=asyncio.subprocess.DEVNULL, stdout=PIPE,
                                                stderr=PIPE)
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
        proc = await asyncio.create_subprocess_exec(*command(), stdin=asyncio.subprocess.DEVNULL, stdout=PIPE,
                                                    stderr=PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), 10)
        assert proc.returncode != 0 and "Bridge stopped." not in lines(out)
        assert lines(err) == IN_USE_REPORT, err
        ws = await first.paired()
        await ws.close()


async def failed_start_in_a_console_of_its_own():
    """A terminal for standard input that no shell shares: under Wine the
    console of a double-clicked program on Windows, which closes with it.
    There the bridge that cannot start says so and waits for Enter; on
    POSIX a terminal outlives its programs and it ends at once."""
    holder = hold_port()
    master, slave = os.openpty()
    try:
        proc = await asyncio.create_subprocess_exec(*command(), stdin=slave, stdout=PIPE, stderr=PIPE,
                                                    start_new_session=True)
        os.close(slave)
        said = ""
        if WINDOWS:
            while not said.endswith(PROMPT + "\n"):
                line = await asyncio.wait_for(proc.stderr.readline(), 10)
                assert line, f"the bridge ended without {PROMPT!r}: {said!r}"
                said += lines(line)
            try:
                await asyncio.wait_for(proc.wait(), 0.5)  # a fixed wait that is the test
                raise AssertionError(f"the bridge ended with status {proc.returncode} without Enter")
            except asyncio.TimeoutError:
                pass
            os.write(master, b"\r")
        said += lines(await asyncio.wait_for(proc.stderr.read(), 10))
        assert await asyncio.wait_for(proc.wait(), 10) != 0
        assert TEXTS["in use"] in said.split(PROMPT)[0], said
        assert said.count(PROMPT) == (1 if WINDOWS else 0) and said.endswith("\n"), said
    finally:
        os.close(master)
        holder.close()


async def console_modes_in_a_console():
    """The Windows unit tests of the console's modes need a console, which
    ctest's runs have not: here a terminal gives the test program one."""
    tests = os.path.join(os.environ["VB_BUILD"], "tests", "platform_windows_test.exe")
    master, slave = os.openpty()
    try:
        proc = await asyncio.create_subprocess_exec(
            wine.LOADER, tests, "--gtest_filter=ConsoleModes.*", "--gtest_brief=1", stdin=slave, stdout=PIPE,
            stderr=asyncio.subprocess.STDOUT, start_new_session=True)
        os.close(slave)
        out = lines(await asyncio.wait_for(proc.stdout.read(), 60))
        assert await asyncio.wait_for(proc.wait(), 10) == 0, out
        assert "[  PASSED  ] 2 tests." in out and "SKIPPED" not in out, out
    finally:
        os.close(master)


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
    await failed_start_in_a_console_of_its_own()
    if WINDOWS:
        await console_modes_in_a_console()
    await interrupt_with_connections()
    await interrupt_idle()


run(main)
