"""The galvo board through the built bridge: boards emulated by
tools/jcz_board_sim, reached over libusb under umockdev's preload library.

Covers opening, the identity ping, framing with the red guide pointer and
the pointer going off on "jcz_frame_stop", on "close", on a second "open" and
on Ctrl+C, also after a failed light-off and when the connection ends while
the light-off waits. Prints the measured framing figures. A build without galvo
support is checked for refusing to open a board. Under Wine, where umockdev
cannot reach and no USB device is visible, only the case without a board runs.
"""
import asyncio
import contextlib
import math
import os
import time

from bridgelib import WINDOWS, Bridge, expect_silence, recv, recv_text, run, send, wait_until
from jczboards import GET_SERIAL_NO, GET_VERSION, GOTO_XY, LIGHT_OFF, LIGHT_ON, Boards

# minX -10, maxX 10, minY -5, maxY 5 in the default 110 mm field.
BOX = {"minX": -10, "maxX": 10, "minY": -5, "maxY": 5}
BOX_CORNERS = [[GOTO_XY, 26810, 29789], [GOTO_XY, 38726, 29789],
               [GOTO_XY, 38726, 35747], [GOTO_XY, 26810, 35747]]
NO_BOARD = ("No BJJCZ board found. Is the marker plugged in and powered? "
            "On Windows the EZCad driver must be swapped to WinUSB (Zadig).")
ZADIG = "give the board the WinUSB driver with Zadig (Options, List All Devices, USB ID 9588 9899)"


def assert_circuits(cmds, corners):
    """Every corner move follows `corners` in order."""
    moves = [c for c in cmds if c[0] == GOTO_XY]
    assert moves, cmds
    assert moves == [corners[i % 4] for i in range(len(moves))], moves


async def error(ws):
    msg = await recv(ws)
    assert msg["type"] == "error", msg
    return msg["message"]


async def without_a_board():
    async with contextlib.AsyncExitStack() as stack:
        env = {} if WINDOWS else (await stack.enter_async_context(Boards(0))).env()
        bridge = await stack.enter_async_context(Bridge(env=env))
        ws = await bridge.paired()
        await send(ws, {"type": "jcz_ping"})
        assert await error(ws) == "jcz not open"
        await send(ws, {"type": "jcz_frame"})
        assert await error(ws) == "jcz not open"
        await send(ws, {"type": "jcz_frame_stop"})
        await expect_silence(ws)
        await send(ws, {"type": "open", "backend": "jcz"})
        assert await error(ws) == NO_BOARD
        # The console gives the advice for its own platform only.
        await bridge.wait_log("ERROR vantorel_bridge.server: dispatch failed\n"
                              "  request 'open' backend 'jcz' for galvo board\n"
                              "  No BJJCZ board found. Is the marker plugged in and powered?\n  at jcz/usb.cpp:")
        record = bridge.log_text().split("  at jcz/usb.cpp:", 1)[1].split("\n")[1:2]
        assert record == ([f"  hint: {ZADIG}"] if WINDOWS else []), record
        # The controller whose open failed stays in its slot.
        await send(ws, {"type": "jcz_ping"})
        assert await error(ws) == "not open"


async def without_galvo_support():
    async with Bridge() as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "jcz"})
        text = await error(ws)
        assert text.startswith("Galvo support needs the optional jcz dependencies: "), text
        await send(ws, {"type": "jcz_frame"})
        assert await error(ws) == "not open"


def built_with_galvo_support():
    build = os.environ.get("VB_BUILD")
    if not build:
        return True
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return "VB_WITH_JCZ:BOOL=ON" in cache.read()


async def identity_and_framing():
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ws = await bridge.paired()
        await send(ws, {"type": "open", "backend": "jcz"})
        assert await recv(ws) == {"type": "opened"}
        await bridge.wait_log("INFO vantorel_bridge.jcz: galvo board 9588:9899 opened")
        # The board is in its first configuration already: claimed, not set again.
        await boards.until(lambda: len(boards.events) == 1, "the claim")
        assert [e for _, _, e in boards.events] == ["claim 0"], boards.events
        await send(ws, {"type": "jcz_ping"})
        assert await recv_text(ws) == '{"type": "jcz_pong", "serial": 12345, "version": 7}'
        await boards.until(lambda: len(boards.commands) == 2, "the two identity commands")
        assert boards.sent() == [[GET_SERIAL_NO, 0, 0], [GET_VERSION, 0, 0]]

        # Framing: no reply; the pointer goes on, then the corners in turn.
        start = len(boards.commands)
        await send(ws, {"type": "jcz_frame", "bounds": BOX})
        await expect_silence(ws, 0.1)
        await boards.moves(13, start)
        await bridge.wait_log("INFO vantorel_bridge.jcz: galvo frame started: x -10 to 10 mm, y -5 to 5 mm")
        cmds = boards.sent(start)
        assert cmds[0] == LIGHT_ON, cmds
        assert_circuits(cmds[1:], BOX_CORNERS)
        firsts = [t for t, _, c in boards.commands[start:] if c == BOX_CORNERS[0]]
        circuits = [b - a for a, b in zip(firsts, firsts[1:])]
        assert all(c >= 4 * 0.06 for c in circuits), circuits
        print(f"framing circuits on the emulated board: {len(circuits)}, "
              f"min {min(circuits):.4f} s, max {max(circuits):.4f} s, "
              f"mean {sum(circuits) / len(circuits):.4f} s (dwell floor 0.24 s)")

        # A ping during framing goes out between two corner moves.
        waits = []
        for _ in range(20):
            sent_at = time.monotonic()
            await send(ws, {"type": "jcz_ping"})
            assert await recv(ws) == {"type": "jcz_pong", "serial": 12345, "version": 7}
            waits.append(time.monotonic() - sent_at)
            await asyncio.sleep(0.037)  # spreads the pings over the circuit, not a wait
        print(f"jcz_ping during framing, 20 pings: min {min(waits) * 1000:.1f} ms, "
              f"max {max(waits) * 1000:.1f} ms, mean {sum(waits) / len(waits) * 1000:.1f} ms")
        cmds = boards.sent(start)
        assert_circuits(cmds[1:], BOX_CORNERS)
        assert cmds.count([GET_SERIAL_NO, 0, 0]) == 20, cmds

        # Readings that fail leave the frame running.
        for bad in ({"bounds": [1]}, {"bounds": {"minX": "abc"}}, {"field_mm": None}):
            await send(ws, {"type": "jcz_frame", **bad})
            assert (await error(ws)), bad
        mark = len(boards.commands)
        await boards.moves(2, mark)
        assert LIGHT_OFF not in boards.sent(start), boards.sent(start)

        # A second frame replaces the first: off, on, then the new corners. A
        # bound that is absent is 0.0; "80" is read as a number.
        mark = len(boards.commands)
        await send(ws, {"type": "jcz_frame", "bounds": {"minX": -10, "maxX": 10}, "field_mm": "80"})
        await boards.moves(5, mark)
        cmds = boards.sent(mark)
        cmds = cmds[cmds.index(LIGHT_OFF):]
        assert cmds[1] == LIGHT_ON, cmds
        line = [[GOTO_XY, 24576, 32768], [GOTO_XY, 40960, 32768]] * 2
        assert_circuits(cmds[2:], [line[0], line[1], line[1], line[0]])

        # A bad field size stops the frame first, then fails.
        await send(ws, {"type": "jcz_frame", "bounds": BOX, "field_mm": 0})
        assert await error(ws) == "field_mm must be positive"
        await boards.until(lambda: boards.sent()[-1] == LIGHT_OFF, "the pointer switched off")
        mark = len(boards.commands)
        await asyncio.sleep(0.3)  # the test: nothing more goes to the board
        assert boards.sent(mark) == []

        # Frame without bounds: the field centre; stop switches the pointer off.
        await send(ws, {"type": "jcz_frame", "bounds": None})
        await boards.moves(2, mark)
        await send(ws, {"type": "jcz_frame_stop"})
        await expect_silence(ws, 0.3)
        await boards.until(lambda: boards.sent()[-1] == LIGHT_OFF, "the pointer switched off")
        cmds = boards.sent(mark)
        assert cmds[0] == LIGHT_ON and cmds[-1] == LIGHT_OFF, cmds
        assert set(map(tuple, cmds[1:-1])) == {(GOTO_XY, 32768, 32768)}, cmds
        stops = bridge.log_text().count("INFO vantorel_bridge.jcz: galvo frame stopped")
        await send(ws, {"type": "jcz_frame_stop"})
        await expect_silence(ws, 0.2)
        assert len(boards.sent(mark)) == len(cmds), boards.sent(mark)
        # A stop with no frame running stops nothing, and says nothing.
        assert bridge.log_text().count("INFO vantorel_bridge.jcz: galvo frame stopped") == stops

        # "close" while framing: pointer off, then the board is released.
        await send(ws, {"type": "jcz_frame", "bounds": BOX})
        await boards.moves(2, len(boards.commands))
        await send(ws, {"type": "close"})
        assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
        await boards.until(lambda: boards.events[-1][2] == "release 0", "the board released")
        assert boards.sent()[-1] == LIGHT_OFF
        assert boards.events[-1][0] >= boards.commands[-1][0]
        await bridge.wait_log("INFO vantorel_bridge.jcz: galvo frame stopped\n"
                              "INFO vantorel_bridge.jcz: galvo board 9588:9899 closed")

        # Every move of the frames above carried an angle of 0 and then its
        # length in ticks from the one before (the first from the centre),
        # frame changes included.
        head, expected = (32768, 32768), []
        for x, y, _, _ in boards.goto:
            expected.append((x, y, 0, int(math.hypot(x - head[0], y - head[1]))))
            head = (x, y)
        assert boards.goto == expected, boards.goto
        assert {d for *_, d in boards.goto} >= {6661, 11916, 5958, 0}, boards.goto


async def framing(bridge, boards, corners):
    """A session that opened the board and frames BOX, `corners` corner
    moves made."""
    ws = await bridge.paired()
    await send(ws, {"type": "open", "backend": "jcz"})
    assert await recv(ws) == {"type": "opened"}
    await send(ws, {"type": "jcz_frame", "bounds": BOX})
    await boards.moves(corners)
    return ws


async def second_open_releases_the_first():
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ws = await framing(bridge, boards, 2)
        await send(ws, {"type": "open", "backend": "jcz"})
        assert await recv(ws) == {"type": "opened"}
        await boards.until(lambda: len(boards.events) == 3, "a release and a new claim")
        assert boards.sent()[-1] == LIGHT_OFF
        assert [e for _, _, e in boards.events] == ["claim 0", "release 0", "claim 0"], boards.events
        await send(ws, {"type": "jcz_ping"})
        assert (await recv(ws))["type"] == "jcz_pong"


async def ctrl_c_switches_the_pointer_off():
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        await framing(bridge, boards, 3)
        status, out = await bridge.interrupt()
        assert status == 0, status
        assert out.endswith("\nBridge stopped.\n"), out
        await boards.until(lambda: boards.events[-1][2] == "release 0", "the board released")
        assert boards.sent()[-1] == LIGHT_OFF, boards.sent()


def light_off_failed(text):
    return ("WARNING vantorel_bridge.jcz: galvo board 9588:9899: switching the pointer off failed: "
            f"{text}; the pointer may still be on")


async def failed_light_off_is_sent_again():
    """A light-off that fails (the board unplugged for a moment) is sent again
    by each later stop and by the close, until one reaches the board; the
    console warns of each failure, and the browser's replies stay as they are."""
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ws = await framing(bridge, boards, 2)
        await boards.fault("unplugged", True)
        warning = light_off_failed("No such device (it may have been disconnected)")
        for n in (1, 2):
            await send(ws, {"type": "jcz_frame_stop"})
            await wait_until(lambda: bridge.log_text().count(warning) == n, 5, f"warning {n}: {warning!r}")
            await expect_silence(ws, 0.1)
        assert LIGHT_OFF not in boards.sent(), boards.sent()
        await boards.fault("unplugged", False)
        await send(ws, {"type": "close"})
        assert await recv(ws) == {"type": "closed", "reason": "closed by request"}
        await boards.until(lambda: boards.events[-1][2] == "release 0", "the board released")
        assert boards.sent()[-1] == LIGHT_OFF, boards.sent()
        assert bridge.log_text().count(warning) == 2


async def light_off_outlives_its_connection(request):
    """A "jcz_frame_stop" or a "close" whose connection ends while its
    light-off waits behind the frame's last move (the board has stopped
    answering: the move waits out its 1 s time-out): the light-off still
    reaches the board, and the board is released."""
    async with Boards(1) as boards, Bridge(env=boards.env()) as bridge:
        ws = await framing(bridge, boards, 2)
        await boards.fault("silent", True)
        mark = len(boards.commands)
        await boards.moves(1, mark)  # its reply will not come
        await send(ws, {"type": request})
        await ws.close()
        await boards.until(lambda: boards.events[-1][2] == "release 0", "the board released")
        cmds = boards.sent(mark)
        assert cmds[0][0] == GOTO_XY and LIGHT_OFF in cmds, cmds
        await bridge.wait_log(light_off_failed("Operation timed out"))
        await bridge.wait_log("INFO vantorel_bridge.jcz: galvo board 9588:9899 closed")


async def main():
    if not built_with_galvo_support():
        await without_galvo_support()
        return
    await without_a_board()
    if WINDOWS:
        return
    await identity_and_framing()
    await second_open_releases_the_first()
    await ctrl_c_switches_the_pointer_off()
    await failed_light_off_is_sent_again()
    for request in ("jcz_frame_stop", "close"):
        await light_off_outlives_its_connection(request)


run(main)
